#pragma once
// A store of the 4 KB page layout of newer offline stores is read by the
// same panes as every other store; its custody lines are those of that
// layout: OPEN_FOLDER_MODERN_OST (once the folder's rows are read, with
// "messages={n}") and VIEW_MESSAGE_MODERN_OST in place of VIEW_FOLDER and
// VIEW_MESSAGE, their targets "nid=0x" and eight upper-case hex digits.
#include <cstdint>
#include <string>

#include "src/evidence/model/open_evidence.hpp"

namespace halvoren::browser {

bool shows_4k_layout(const OpenEvidence& ev);
std::string modern_node_target(std::uint32_t node_id);

}  // namespace halvoren::browser
