#pragma once
// One message of a walk opened the way walk_opened_messages opens it, for a
// reader that pulls its messages one at a time (a report asks for the next
// message when its writer is ready for it).
#include <cstddef>
#include <optional>

#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::evidence {

// A message that does not open is counted in `summary` (not_read,
// messages_not_opened) with "{folder path}: {subject}: {error}" and gives
// none; each mark of one that opened is counted (not_read, message_marks)
// with its note. `folder` indexes folders_from(from).
std::optional<reading_pane::MessageSource> open_walked_message(EvidenceSource& source, WalkFrom from,
                                                               std::size_t folder, const SourceRow& row,
                                                               WalkSummary& summary);

}  // namespace halvoren::evidence
