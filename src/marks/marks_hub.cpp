/*
 * Adds up the marks of the open archive, the loose source and the parked stores, leaving out a
 * parked entry for the open path.
 */
#include "src/marks/marks_hub.hpp"

namespace halvoren::marks {

std::uint64_t marked_count(const MarksHub& hub) {
  std::uint64_t n = hub.open_path ? hub.open.marked.size() : 0;
  if (hub.loose) n += loose_marked_listed(*hub.loose);
  std::optional<std::filesystem::path> open = hub.open_path;
  if (!open && hub.loose) open = hub.loose->opened_path;
  return n + marks_in_other_archives(hub.parked, open);
}

}  // namespace halvoren::marks
