#pragma once
// Which recovered items the results table shows: "Hide low-quality
// fragments" drops items whose fields carry no meaningful text, "Merge
// same-heap hits" keeps the first hit of each 8 KB stretch of the file.
// Both change only what is shown. Diagnostics are never rows.
//
// Intact items (from deleted-item folders) carry no file offset: their
// offset 0 is a placeholder, so the merge passes them through and their
// marks are keyed by their place among the intact items, not by offset.
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "src/recovery/contract.hpp"

namespace halvoren::recovery {

// At least `min` alphanumeric characters and at least 70% of the characters
// alphanumeric, blank or common punctuation (or Latin-1/Latin Extended).
bool text_is_meaningful(std::string_view text, std::size_t min);
bool item_passes_filter(const RecoveredItem& item, bool hide_low_quality);
// An item of a deleted-item folder, listed intact (not carved).
bool is_intact_item(const RecoveredItem& item);

// What a mark is tied to: a carved item's source offset, or an intact
// item's method and position among the intact items of the result, so
// marks survive a Re-scan of the same file.
struct MarkKey {
  bool intact = false;
  std::uint64_t value = 0;  // carved: the offset; intact: the position
  RecoveryMethod method = RecoveryMethod::UnallocatedSpaceScrape;
  auto operator<=>(const MarkKey&) const = default;
};
// The mark key of every item, by index.
std::vector<MarkKey> mark_keys(const RecoveredItemList& items);

struct VisibleRows {
  std::vector<std::size_t> visible;  // item indexes shown, in order
  std::vector<MarkKey> keys;         // their mark keys, same order
  std::uint64_t merged_count = 0;
  std::uint64_t hidden_count = 0;
  // The inputs the lists were built from.
  struct Key {
    std::uint64_t items = 0;
    bool hide = false, merge = false;
    std::uint64_t result_serial = 0;
    bool operator==(const Key&) const = default;
  };
  std::optional<Key> built_from;
};

// Rebuilds the lists when (item count, hide, merge, result serial) changed.
void rebuild_visible_rows(VisibleRows& rows, const RecoveredItemList& items, bool hide_low_quality,
                          bool merge_same_heap, std::uint64_t result_serial = 0);
// How many items switching "Hide low-quality fragments" on would remove.
std::uint64_t hidden_when_on(const RecoveredItemList& items);

}  // namespace halvoren::recovery
