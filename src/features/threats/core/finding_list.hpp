#pragma once
// The finding list of the Scan Threats window without drawing: which
// findings the toggles and the filter let through, their order, their mark
// keys, and what a click or a key does to the cursor, the anchor and the
// marks. Row positions refer to the shown list.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/features/threats/core/workspace_state.hpp"

namespace halvoren::threats {

// What a click or a key did.
struct ListEffect {
  bool cursor_moved = false;
  bool marks_changed = false;
  bool operator==(const ListEffect&) const = default;
};

// The findings that pass the severity toggles and the filter text (trimmed
// of Unicode white space, then lower-cased), ascending; empty without
// results. The filter looks in the filename, the message label, the title
// and the detail, never in the location or the explanation lines.
std::vector<std::size_t> filtered_threat_findings(const ThreatWorkspaceState& s);
// The indices whose finding holds `needle` (already lower-cased) in one of
// its four lower-cased searched texts, in their order.
std::vector<std::size_t> filter_findings_by_text(const std::vector<std::size_t>& indices,
                                                 const std::vector<ScanFinding>& findings, std::string_view needle);
// Whether finding a sorts before finding b: Severity ascending lists the
// highest first; the texts compare as bytes.
bool finding_sort_is_less(const std::vector<ScanFinding>& findings, FindingSortColumn column, bool ascending,
                          std::size_t a, std::size_t b);
std::vector<FindingMarkKey> collect_finding_mark_keys(const std::vector<std::size_t>& indices,
                                                      const std::vector<ScanFinding>& findings);
// The sort box's labels.
std::string_view sort_column_label(FindingSortColumn c);

// The shown list of one frame: finding indices in display order and the
// mark key of each row.
struct ShownFindings {
  std::vector<std::size_t> rows;
  std::vector<FindingMarkKey> keys;
};

// The shown list, kept until the results, the filter, a toggle or the sort
// changes (the lower-cased texts until the results change).
class ShownFindingsCache {
 public:
  const ShownFindings& get(const ThreatWorkspaceState& s);
  // How many times the list was built (the window test and the bench read it).
  std::uint64_t builds() const { return builds_; }

 private:
  std::shared_ptr<const ThreatScanResults> results_;
  // Per finding: its filename, label, title and detail lower-cased, joined
  // by NUL (which no trimmed filter text holds).
  std::vector<std::string> lowered_;
  std::string filter_;
  bool critical_ = false, warnings_ = false, informational_ = false;
  FindingSortColumn sort_ = FindingSortColumn::Severity;
  bool ascending_ = true;
  bool valid_ = false;
  ShownFindings shown_;
  std::uint64_t builds_ = 0;
};

// Marking by key; marking never unmarks.
void set_finding_mark(FindingListState& list, const FindingMarkKey& key, bool on);
void toggle_finding_mark(FindingListState& list, const FindingMarkKey& key);
// Marks rows min(a, b) to min(max(a, b), last).
void mark_finding_range(FindingListState& list, const std::vector<FindingMarkKey>& keys, std::size_t a, std::size_t b);

// A click on shown row `row` (Ctrl and Shift as held).
ListEffect click_finding_row(FindingListState& list, const std::vector<FindingMarkKey>& keys, std::size_t row,
                             bool ctrl, bool shift);
// The list keys of a frame, as the window's key reader gives them (the
// same commands in the same order), with Shift held or not.
enum class ListNavCommand : std::uint8_t { Up, Down, Home, End, PageUp, PageDown, ToggleMark, SelectAll };
struct ListNavReading {
  std::vector<ListNavCommand> commands;
  bool shift = false;
};
// This frame's list keys, in the reader's order; `page_rows` at least 1.
ListEffect apply_list_nav_keys(FindingListState& list, const ListNavReading& keys,
                               const std::vector<FindingMarkKey>& row_keys, std::size_t page_rows);

// The text a line of a row shows: at most `limit` characters, a longer one
// cut to limit - 1 characters and "…".
std::string limit_line(std::string_view text, std::size_t limit);
// L of a row line: max(3, (max(0, row width - 54) - 8) / (size * 0.55)).
std::size_t row_line_limit(float row_width, float size);

// "%d %b %Y · %H:%M UTC" of ms since 1970 (English month); empty beyond
// the calendar's range.
std::string saved_scan_when(std::uint64_t ms);

}  // namespace halvoren::threats
