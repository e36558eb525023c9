#pragma once
// Marking from the message list, GUI-free: what one command changes in the
// open archive's mark store and the custody lines it owes. Every change
// names its messages: a toggle (mark box, Space, the reading pane) writes
// MARK_MESSAGE or UNMARK_MESSAGE for its message, also when nothing
// changed; a range (Shift+click, Shift with a move) or Ctrl+A writes one
// MARK_RANGE / UNMARK_RANGE summary with the count, then one line per
// message whose mark changed. Positions in the list are never recorded.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/evidence/model/node_id_set.hpp"
#include "src/marks/mark_store.hpp"

namespace halvoren::browser {

struct MarkLine {
  std::string action, target, detail;
};

struct ListMarkChange {
  std::size_t changed = 0;
  std::vector<MarkLine> custody;
};

// One message's mark set to `mark` (saved when it changed).
ListMarkChange toggle_message_mark(marks::MarkStore& store, std::uint32_t node, bool mark);
// Several messages set to `mark` in one change (one save). `how` names the
// command in the summary's detail ("range", "keys", "select-all").
ListMarkChange mark_messages(marks::MarkStore& store, const std::vector<std::uint32_t>& nodes, bool mark,
                             std::string_view how);

// How many of the marked messages are in `folder_nodes`.
std::size_t marked_in(const marks::MarkStore& store, const NodeIdSet& folder_nodes);

}  // namespace halvoren::browser
