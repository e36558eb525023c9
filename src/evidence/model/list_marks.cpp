/*
 * Turns marking commands into changes of the mark store and returns the custody lines they owe;
 * writing those lines is left to the caller. A toggle sets and saves in one call, while a batch
 * sets its marks first, collects the nodes that changed and saves once. The collected nodes then
 * drive both the count in the summary and the lines after it.
 */
#include "src/evidence/model/list_marks.hpp"

#include <algorithm>

#include "lib/integrity/custody_actions.hpp"

namespace halvoren::browser {

namespace {
std::string node_target(std::uint32_t node) { return "node_id=" + std::to_string(node); }
}  // namespace

ListMarkChange toggle_message_mark(marks::MarkStore& store, std::uint32_t node, bool mark) {
  ListMarkChange r;
  r.changed = marks::set_mark_and_save(store, node, mark) ? 1 : 0;
  r.custody.push_back({std::string(mark ? integrity::kActionMarkMessage : integrity::kActionUnmarkMessage),
                       node_target(node), ""});
  return r;
}

ListMarkChange mark_messages(marks::MarkStore& store, const std::vector<std::uint32_t>& nodes, bool mark,
                             std::string_view how) {
  ListMarkChange r;
  std::vector<std::uint32_t> changed;
  for (std::uint32_t n : nodes)
    if (marks::set_mark(store, n, mark)) changed.push_back(n);
  // A batch that changes nothing skips the save and the counter step, but its summary line is
  // still returned. Marking 5 nodes of which 2 were marked already gives "count=5", "changed=3"
  // and three message lines after the summary.
  if (!changed.empty()) {
    ++store.change_count;
    marks::save_marks(store);
  }
  r.changed = changed.size();
  r.custody.push_back({std::string(mark ? integrity::kActionMarkRange : integrity::kActionUnmarkRange),
                       "count=" + std::to_string(nodes.size()),
                       "changed=" + std::to_string(changed.size()) + " from=" + std::string(how)});
  for (std::uint32_t n : changed)
    r.custody.push_back({std::string(mark ? integrity::kActionMarkMessage : integrity::kActionUnmarkMessage),
                         node_target(n), "from=" + std::string(how)});
  return r;
}

std::size_t marked_in(const marks::MarkStore& store, const NodeIdSet& folder_nodes) {
  if (store.marked.empty()) return 0;
  // The smaller side is walked, the larger one asked.
  if (store.marked.size() < folder_nodes.size())
    return static_cast<std::size_t>(
        std::count_if(store.marked.begin(), store.marked.end(), [&](std::uint32_t n) { return folder_nodes.contains(n); }));
  return static_cast<std::size_t>(
      std::count_if(folder_nodes.begin(), folder_nodes.end(), [&](std::uint32_t n) { return store.marked.contains(n); }));
}

}  // namespace halvoren::browser
