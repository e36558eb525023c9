#pragma once
// The finding list of the Scan Threats window without drawing: which
// findings the toggles and the filter let through, their order, their mark
// keys, and what a click or a key does to the cursor, the anchor and the
// marks. Row positions refer to the shown list.
#include <array>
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

// The mark keys of a list's rows, made when asked: either a list of keys
// or the shown rows of a result set (so a long list holds no copies).
class RowKeys {
 public:
  RowKeys() = default;  // no rows
  RowKeys(const std::vector<FindingMarkKey>& keys) : keys_(&keys) {}  // NOLINT: a list of keys is row keys
  RowKeys(const std::vector<ScanFinding>& findings, const std::vector<std::size_t>& rows)
      : findings_(&findings), rows_(&rows) {}
  std::size_t size() const { return keys_ ? keys_->size() : rows_ ? rows_->size() : 0; }
  bool empty() const { return size() == 0; }
  FindingMarkKey operator[](std::size_t row) const;
  std::vector<FindingMarkKey> all() const;

 private:
  const std::vector<FindingMarkKey>* keys_ = nullptr;
  const std::vector<ScanFinding>* findings_ = nullptr;
  const std::vector<std::size_t>* rows_ = nullptr;
};

// The shown list of one frame: finding indices in display order and the
// mark key of each row.
// The cache keeps it; its keys refer to its own rows, so it is not copied.
struct ShownFindings {
  ShownFindings() = default;
  ShownFindings(const ShownFindings&) = delete;
  ShownFindings& operator=(const ShownFindings&) = delete;
  std::vector<std::size_t> rows;
  RowKeys keys;
  // How many findings of each severity the results hold (Info, Warning,
  // Critical), whatever the toggles.
  std::array<std::uint64_t, 3> by_severity{};
};

// The shown list, kept until the results, the filter, a toggle or the sort
// changes. Per result set it keeps the severity counts, the order of every
// finding by the chosen sort (until the sort changes) and the lower-cased
// searched texts of the findings in one block, so a keystroke searches
// that block and walks the kept order. The block is filled a slice at a
// time on frames where nothing changed (a new result set shows at once);
// findings not yet in it are searched where they are.
class ShownFindingsCache {
 public:
  ShownFindingsCache() = default;
  ShownFindingsCache(const ShownFindingsCache&) = delete;
  ShownFindingsCache& operator=(const ShownFindingsCache&) = delete;
  const ShownFindings& get(const ThreatWorkspaceState& s);
  // How many times the list was built (the window test and the bench read it).
  std::uint64_t builds() const { return builds_; }

 private:
  // Lowers the texts of up to `count` more findings into the block.
  void lower_more(std::size_t count);
  // Clears `keep` for the findings whose lower-cased texts lack `needle`.
  void keep_matching(std::vector<std::uint8_t>& keep, std::string_view needle) const;

  std::shared_ptr<const ThreatScanResults> results_;
  // Findings 0 to lowered_start_.size() - 2: each one's filename, label,
  // title and detail lower-cased, each ended by NUL (which no trimmed
  // filter text holds), finding i's from lowered_start_[i].
  std::string lowered_;
  std::vector<std::size_t> lowered_start_{0};
  // Every finding's index in the order of order_sort_ / order_ascending_.
  std::vector<std::size_t> order_;
  bool order_valid_ = false;
  FindingSortColumn order_sort_ = FindingSortColumn::Severity;
  bool order_ascending_ = true;
  std::string filter_;
  bool critical_ = false, warnings_ = false, informational_ = false;
  FindingSortColumn sort_ = FindingSortColumn::Severity;
  bool ascending_ = true;
  bool valid_ = false;
  ShownFindings shown_;
  std::uint64_t builds_ = 0;

 public:
  // Findings lowered per unchanged frame (each call of get).
  static constexpr std::size_t kLowerSlice = 10000;
  // How many findings' texts the block holds (the tests read it).
  std::size_t lowered_findings() const { return lowered_start_.size() - 1; }
};

// Marking by key; marking never unmarks.
void set_finding_mark(FindingListState& list, const FindingMarkKey& key, bool on);
void toggle_finding_mark(FindingListState& list, const FindingMarkKey& key);
// Marks rows min(a, b) to min(max(a, b), last).
void mark_finding_range(FindingListState& list, const RowKeys& keys, std::size_t a, std::size_t b);

// A click on shown row `row` (Ctrl and Shift as held).
ListEffect click_finding_row(FindingListState& list, const RowKeys& keys, std::size_t row,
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
                               const RowKeys& row_keys, std::size_t page_rows);

// The text a line of a row shows: at most `limit` characters, a longer one
// cut to limit - 1 characters and "…".
std::string limit_line(std::string_view text, std::size_t limit);
// L of a row line: max(3, (max(0, row width - 54) - 8) / (size * 0.55)).
std::size_t row_line_limit(float row_width, float size);

// "%d %b %Y · %H:%M UTC" of ms since 1970 (English month); empty beyond
// the calendar's range.
std::string saved_scan_when(std::uint64_t ms);
// The same to the second: "14 Nov 2023 · 22:13:20 UTC".
std::string scan_finished_when(std::uint64_t ms);

}  // namespace halvoren::threats
