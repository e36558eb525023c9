// The evidence context's answers about marks: the run's hub, and the mark
// stores of the evidence open now.
#include "src/evidence/context/evidence_context.hpp"
#include "src/marks/marks_hub.hpp"

namespace halvoren::evidence {

marks::MarkStore* EvidenceContext::store_marks() const {
  if (!marks_ || !marks_->open_path || !store_.path || !marks::same_archive_path(*marks_->open_path, *store_.path))
    return nullptr;
  return &marks_->open;
}

marks::LooseMarkStore* EvidenceContext::loose_marks() const {
  return marks_ && marks_->loose ? &*marks_->loose : nullptr;
}

}  // namespace halvoren::evidence
