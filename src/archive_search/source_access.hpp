#pragma once
// The search's way into an archive over the evidence context's own source
// (evidence::EvidenceSource): every reader opens a source of its own through
// the opener, lists its folders and their rows, and opens a message as the
// reading pane opens it. Backs the search of a newer-layout OST that only
// that layout's own reader opens.
#include <string>

#include "src/archive_search/archive_access.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::archive_search {

SharedAccess source_archive_access(evidence::SourceOpener open, std::string describe);

}  // namespace halvoren::archive_search
