#pragma once
// The source of a newer-layout OST that only that layout's own reader opens
// (the store reader refused the file): its folder tree, the rows of a
// folder's contents table, a message with its recipients and attachments,
// and the counts of its node B-tree, all read by the modern_ost reader
// through the ModernOst opened with the evidence (its descriptor, never the
// path). The reader keeps one read at a time on its stream, so sources of
// several workers share it.
#include <memory>

#include "src/evidence/context/evidence_source.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::evidence {

std::unique_ptr<EvidenceSource> make_newer_ost_source(std::shared_ptr<const modern_ost::ModernOst> ost,
                                                      std::vector<modern_ost::ModernOstFolder> folders);
// What a source of that file is made by, on any thread.
SourceOpener newer_ost_opener(std::shared_ptr<const modern_ost::ModernOst> ost,
                              std::vector<modern_ost::ModernOstFolder> folders);

// A message of the file as the reading pane opens it: its fields, its
// recipients, and its attachments with their bytes (an attachment whose
// bytes do not read is marked not read).
reading_pane::MessageSource newer_ost_message_source(const modern_ost::ModernOst& ost,
                                                     const modern_ost::ModernOstMessage& message);

}  // namespace halvoren::evidence
