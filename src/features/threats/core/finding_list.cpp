/*
 * Works out which scan findings the list shows, in what order, and how clicks and list keys change
 * the cursor, the anchor and the marks. There are two ways to a list: filtered_threat_findings
 * makes a fresh one in result order, while ShownFindingsCache::get returns a sorted one and reuses
 * whatever its last call left valid. Both read the severity toggles and the trimmed, lower-cased
 * filter through the same helpers. The selection functions take row positions in the shown list
 * but store marks by key, so a mark holds when sorting or filtering moves its row.
 */
#include "src/features/threats/core/finding_list.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::threats {

using threat_findings::ThreatSeverity;
using uicore::translatable;

namespace {

// A severity outside the three named ones is hidden whatever the toggles say.
bool severity_shown(const ThreatWorkspaceState& s, ThreatSeverity v) {
  switch (v) {
    case ThreatSeverity::Info: return s.show_informational;
    case ThreatSeverity::Warning: return s.show_warnings;
    case ThreatSeverity::Critical: return s.show_critical;
  }
  return false;
}

std::vector<std::size_t> by_toggles(const ThreatWorkspaceState& s) {
  std::vector<std::size_t> out;
  if (!s.threat_results) return out;
  const auto& f = s.threat_results->findings;
  out.reserve(f.size());
  for (std::size_t i = 0; i < f.size(); ++i)
    if (severity_shown(s, f[i].item.severity)) out.push_back(i);
  return out;
}

// Lower-cased as unicode_lower does, with a quick road for ASCII text.
void append_lower(std::string& out, std::string_view t) {
  // The scan ends before anything is appended, so a text with a non-ASCII byte goes whole through
  // unicode_lower and never half by each road.
  for (unsigned char c : t)
    if (c >= 0x80) {
      out += uicore::unicode_lower(t);
      return;
    }
  // `out` may already hold other texts; only the part added here is folded.
  const std::size_t at = out.size();
  out.append(t);
  for (std::size_t i = at; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
}

// ORs all bytes together: the result reaches 0x80 only if some byte has its top bit set. An empty
// text counts as ASCII.
bool is_ascii(std::string_view t) {
  unsigned char any = 0;
  for (unsigned char c : t) any |= c;
  return any < 0x80;
}

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Whether ASCII `text`, lower-cased, holds `needle` (lower-cased ASCII).
bool contains_ascii_folded(std::string_view text, std::string_view needle) {
  const std::size_t m = needle.size();
  if (m == 0) return true;
  if (text.size() < m) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* n = reinterpret_cast<const unsigned char*>(needle.data());
  const unsigned char first = n[0];
  // The first byte is compared in both cases, so most positions are rejected without folding: for
  // "pdf" only 'p' or 'P' goes on to the inner loop.
  const unsigned char other = first >= 'a' && first <= 'z' ? static_cast<unsigned char>(first - 32) : first;
  // Cannot wrap, as shorter texts returned above. A text of 5 bytes and a needle of 3 give starts
  // 0 to 2.
  const std::size_t last = text.size() - m;
  for (std::size_t i = 0; i <= last; ++i) {
    if (t[i] != first && t[i] != other) continue;
    std::size_t j = 1;
    while (j < m && ascii_lower(t[i + j]) == n[j]) ++j;
    if (j == m) return true;
  }
  return false;
}

// A filter of white space alone trims to an empty needle, which the callers take as no text
// filter.
std::string needle_of(const ThreatWorkspaceState& s) {
  return uicore::unicode_lower(uicore::trim_unicode(s.finding_filter));
}

void sort_rows(std::vector<std::size_t>& rows, const std::vector<ScanFinding>& f, FindingSortColumn c, bool asc) {
  if (rows.size() < 2) return;
  if (c == FindingSortColumn::Severity) {
    // Three severities: a stable pass per severity, highest first when
    // ascending.
    std::vector<std::size_t> out;
    out.reserve(rows.size());
    bool other = false;
    for (int k = 0; k < 3; ++k) {
      // Ascending wants 2, 1, 0 and descending 0, 1, 2. Rows 0, 1, 2 with severities 1, 2, 1 come
      // out ascending as 1, 0, 2: equal severities keep their order.
      const int want = asc ? 2 - k : k;
      for (std::size_t i : rows) {
        const int v = static_cast<int>(f[i].item.severity);
        if (v == want) out.push_back(i);
        // A value above 2 matches no pass and would drop out of the list, so its presence sends
        // all the rows to the general sort below.
        other = other || v > 2;
      }
    }
    if (!other) {
      rows = std::move(out);
      return;
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [&](std::size_t a, std::size_t b) { return finding_sort_is_less(f, c, asc, a, b); });
}

// Bytewise order of two texts (a proper prefix first).
bool bytes_less(std::string_view a, std::string_view b) {
  // Compared as unsigned so that UTF-8 bytes from 0x80 up sort after ASCII even where char is
  // signed.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

// Lowers each text afresh on every call, which is why the cache uses it only for cases its block
// or the ASCII search can't serve. Each index must be valid in `findings`; an empty needle matches
// every one.
std::vector<std::size_t> filter_findings_by_text(const std::vector<std::size_t>& indices,
                                                 const std::vector<ScanFinding>& findings, std::string_view needle) {
  std::vector<std::size_t> out;
  for (std::size_t i : indices) {
    const ScanFinding& f = findings[i];
    for (const std::string* t : {&f.filename, &f.message_label, &f.item.title, &f.item.detail}) {
      std::string lowered;
      append_lower(lowered, *t);
      if (lowered.find(needle) != std::string::npos) {
        out.push_back(i);
        // One hit is enough; going on could list the same finding twice.
        break;
      }
    }
  }
  return out;
}

std::vector<std::size_t> filtered_threat_findings(const ThreatWorkspaceState& s) {
  std::vector<std::size_t> rows = by_toggles(s);
  const std::string needle = needle_of(s);
  // by_toggles gives no rows without results, so past this line threat_results is set.
  if (needle.empty() || rows.empty()) return rows;
  return filter_findings_by_text(rows, s.threat_results->findings, needle);
}

// A strict order in both directions, as std::stable_sort requires: equal values are never less, so
// ties stay in result order whether ascending or descending.
bool finding_sort_is_less(const std::vector<ScanFinding>& f, FindingSortColumn column, bool ascending, std::size_t a,
                          std::size_t b) {
  const ScanFinding& x = f[a];
  const ScanFinding& y = f[b];
  if (column == FindingSortColumn::Severity) {
    const auto sx = static_cast<int>(x.item.severity), sy = static_cast<int>(y.item.severity);
    return ascending ? sx > sy : sx < sy;
  }
  const std::string_view tx = column == FindingSortColumn::Detection  ? x.item.title
                              : column == FindingSortColumn::Filename ? x.filename
                                                                      : x.message_label;
  const std::string_view ty = column == FindingSortColumn::Detection  ? y.item.title
                              : column == FindingSortColumn::Filename ? y.filename
                                                                      : y.message_label;
  // Descending swaps the two sides; negating the ascending answer would make equal texts less than
  // each other.
  return ascending ? bytes_less(tx, ty) : bytes_less(ty, tx);
}

std::vector<FindingMarkKey> collect_finding_mark_keys(const std::vector<std::size_t>& indices,
                                                      const std::vector<ScanFinding>& findings) {
  std::vector<FindingMarkKey> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(mark_key_of(findings[i]));
  return out;
}

std::string_view sort_column_label(FindingSortColumn c) {
  switch (c) {
    case FindingSortColumn::Severity: return translatable("Severity");
    case FindingSortColumn::Detection: return translatable("Detection");
    case FindingSortColumn::Filename: return translatable("Filename");
    case FindingSortColumn::Message: return translatable("Message");
  }
  return "";
}

// Goes from row to finding index to key, and makes the key on each call. There is no range check,
// so `row` must be below size(), and the vectors behind the pointers must still be alive.
FindingMarkKey RowKeys::operator[](std::size_t row) const {
  if (keys_) return (*keys_)[row];
  return mark_key_of((*findings_)[(*rows_)[row]]);
}

std::vector<FindingMarkKey> RowKeys::all() const {
  std::vector<FindingMarkKey> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

// Continues where the last slice stopped. Needs results_ to be set.
void ShownFindingsCache::lower_more(std::size_t count) {
  const auto& f = results_->findings;
  const std::size_t from = lowered_findings(), to = std::min(f.size(), from + count);
  // The first slice reserves for all findings, 4 bytes of each being the NULs. It is an estimate,
  // since lower-casing non-ASCII text can change its length.
  if (from == 0) {
    std::size_t bytes = 0;
    for (const auto& x : f) bytes += x.filename.size() + x.message_label.size() + x.item.title.size() + x.item.detail.size() + 4;
    lowered_.reserve(bytes);
    lowered_start_.reserve(f.size() + 1);
  }
  for (std::size_t i = from; i < to; ++i) {
    const auto& x = f[i];
    for (const std::string* t : {&x.filename, &x.message_label, &x.item.title, &x.item.detail}) {
      append_lower(lowered_, *t);
      // The NUL keeps a match from running out of one text into the next: "ab" must not be found
      // in a name ending in "a" before a label starting with "b".
      lowered_ += '\0';
    }
    // The end of this finding is the start of the next. Texts "A", "B", "" and "C" take 7 bytes
    // with their NULs, so the starts become 0, 7.
    lowered_start_.push_back(lowered_.size());
  }
}

// `keep` has one entry per finding. Entries already 0 stay 0, so this only narrows what the
// toggles let through.
void ShownFindingsCache::keep_matching(std::vector<std::uint8_t>& keep, std::string_view needle) const {
  const auto& f = results_->findings;
  if (needle.find('\0') != std::string_view::npos) {
    // A NUL in the filter: the texts as the filter reads them.
    for (std::size_t i = 0; i < keep.size(); ++i)
      if (keep[i]) keep[i] = !filter_findings_by_text({i}, f, needle).empty();
    return;
  }
  // The block in one pass: after a hit, on to the next finding.
  const std::size_t in_block = lowered_findings();
  std::vector<std::uint8_t> hit(in_block, 0);
  const std::string_view block(lowered_.data(), lowered_start_[in_block]);
  for (std::size_t at = 0, finding = 0; finding < in_block;) {
    const std::size_t pos = block.find(needle, at);
    if (pos == std::string_view::npos) break;
    // The hit belongs to the last finding starting at or before `pos`. With starts 0, 7, 12 and a
    // hit at 8, upper_bound gives index 2, less 1 is finding 1, and the search goes on at 12.
    finding = static_cast<std::size_t>(std::upper_bound(lowered_start_.begin() + static_cast<std::ptrdiff_t>(finding),
                                                        lowered_start_.end(), pos) -
                                       lowered_start_.begin()) -
              1;
    hit[finding] = 1;
    at = lowered_start_[++finding];
  }
  for (std::size_t i = 0; i < in_block; ++i) keep[i] &= hit[i];
  // The rest where they are: ASCII texts folded as they are read.
  const bool ascii_needle = is_ascii(needle);
  for (std::size_t i = in_block; i < keep.size(); ++i) {
    if (!keep[i]) continue;
    const auto& x = f[i];
    // ASCII text stays ASCII when lowered, so a needle with a non-ASCII byte can't be in it. If
    // any of the four texts isn't ASCII, the finding takes the slower road with full Unicode
    // lowering.
    if (is_ascii(x.filename) && is_ascii(x.message_label) && is_ascii(x.item.title) && is_ascii(x.item.detail))
      keep[i] = ascii_needle && (contains_ascii_folded(x.filename, needle) ||
                                 contains_ascii_folded(x.message_label, needle) ||
                                 contains_ascii_folded(x.item.title, needle) ||
                                 contains_ascii_folded(x.item.detail, needle));
    else
      keep[i] = !filter_findings_by_text({i}, f, needle).empty();
  }
}

const ShownFindings& ShownFindingsCache::get(const ThreatWorkspaceState& s) {
  // Comparing pointers is enough because results_ shares ownership: the old set's address can't be
  // reused while it is held here. A changed result set must therefore arrive as a new object.
  if (s.threat_results != results_) {
    results_ = s.threat_results;
    lowered_.clear();
    lowered_.shrink_to_fit();
    // The leading 0 must stay, as lowered_findings() is the size less 1 and would wrap on an empty
    // vector.
    lowered_start_.assign(1, 0);
    lowered_start_.shrink_to_fit();
    order_.clear();
    order_valid_ = false;
    valid_ = false;
    shown_.by_severity = {};
    if (results_)
      for (const auto& f : results_->findings) ++shown_.by_severity[std::min<std::size_t>(static_cast<std::size_t>(f.item.severity), 2)];
  }
  if (valid_ && filter_ == s.finding_filter && critical_ == s.show_critical && warnings_ == s.show_warnings &&
      informational_ == s.show_informational && sort_ == s.finding_sort && ascending_ == s.finding_sort_ascending) {
    // With 25000 findings, three unchanged calls fill the block: 10000, 10000, then 5000.
    if (results_ && lowered_findings() < results_->findings.size()) lower_more(kLowerSlice);
    return shown_;
  }
  filter_ = s.finding_filter;
  critical_ = s.show_critical;
  warnings_ = s.show_warnings;
  informational_ = s.show_informational;
  sort_ = s.finding_sort;
  ascending_ = s.finding_sort_ascending;
  valid_ = true;
  ++builds_;
  shown_.rows.clear();
  // The old keys may point into a result set released above, so they go before the early return.
  shown_.keys = RowKeys();
  if (!results_) return shown_;
  const auto& f = results_->findings;
  std::vector<std::uint8_t> keep(f.size(), 0);
  bool any = false;
  // The assignment inside is meant: it stores each finding's toggle result and notes whether any
  // passed, so that the text search can be skipped when none did.
  for (std::size_t i = 0; i < f.size(); ++i) any |= (keep[i] = severity_shown(s, f[i].item.severity));
  const std::string needle = needle_of(s);
  if (any && !needle.empty()) keep_matching(keep, needle);
  // Filtering keeps the relative order, so the stable order of every
  // finding, filtered, is the stable order of the filtered ones.
  if (!order_valid_ || order_sort_ != sort_ || order_ascending_ != ascending_) {
    order_.resize(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) order_[i] = i;
    sort_rows(order_, f, sort_, ascending_);
    order_valid_ = true;
    order_sort_ = sort_;
    order_ascending_ = ascending_;
  }
  std::vector<std::size_t> rows;
  for (std::size_t i : order_)
    if (keep[i]) rows.push_back(i);
  shown_.rows = std::move(rows);
  // Made only after the rows are in shown_, since RowKeys keeps a pointer to that vector and not a
  // copy. The caller's reference shows new contents after a later rebuild.
  shown_.keys = RowKeys(f, shown_.rows);
  return shown_;
}

void set_finding_mark(FindingListState& list, const FindingMarkKey& key, bool on) {
  if (on) list.marks.insert(key);
  else list.marks.erase(key);
}

void toggle_finding_mark(FindingListState& list, const FindingMarkKey& key) {
  // erase returns how many keys it removed; 0 means the key was not marked, so it is added.
  if (!list.marks.erase(key)) list.marks.insert(key);
}

void mark_finding_range(FindingListState& list, const RowKeys& keys, std::size_t a, std::size_t b) {
  if (keys.empty()) return;
  const std::size_t last = keys.size() - 1;
  // Only the upper end is clamped. With 5 rows, 2 and 9 mark rows 2 to 4, while 7 and 9 mark
  // nothing.
  const std::size_t lo = std::min(a, b), hi = std::min(std::max(a, b), last);
  for (std::size_t i = lo; i <= hi; ++i) list.marks.insert(keys[i]);
}

ListEffect click_finding_row(FindingListState& list, const RowKeys& keys, std::size_t row,
                             bool ctrl, bool shift) {
  if (row >= keys.size()) return {};
  // Shift wins over Ctrl. The anchor is left alone, so further Shift clicks measure from the same
  // row; without an anchor only the clicked row is marked.
  if (shift) {
    const std::size_t from = list.anchor.value_or(row);
    list.cursor = row;
    mark_finding_range(list, keys, from, row);
    return {true, true};
  }
  // A plain click moves the cursor and the anchor but leaves the marks as they are.
  if (!ctrl) {
    list.cursor = list.anchor = row;
    return {true, false};
  }
  toggle_finding_mark(list, keys[row]);
  list.cursor = list.anchor = row;
  return {true, true};
}

ListEffect apply_list_nav_keys(FindingListState& list, const ListNavReading& keys,
                               const RowKeys& row_keys, std::size_t page_rows) {
  ListEffect out;
  const std::size_t n = row_keys.size();
  if (n == 0) return out;
  const std::size_t last = n - 1, page = std::max<std::size_t>(1, page_rows);
  // Comparing counts is enough for range marking, which only adds. Toggles set the flag
  // themselves, since marking one row and unmarking another leaves the count equal.
  const auto marks_before = list.marks.size();
  for (const ListNavCommand c : keys.commands) {
    // Commands apply one after another, so each starts from the cursor the one before left.
    const std::optional<std::size_t> old = list.cursor;
    switch (c) {
      case ListNavCommand::Up:
      case ListNavCommand::Down:
      case ListNavCommand::PageUp:
      case ListNavCommand::PageDown: {
        const bool up = c == ListNavCommand::Up || c == ListNavCommand::PageUp;
        const std::size_t step = (c == ListNavCommand::Up || c == ListNavCommand::Down) ? 1 : page;
        // Without a cursor the first key only places it, at the last row going up and the first
        // going down, and marks nothing even with Shift.
        if (!old) {
          list.cursor = list.anchor = up ? last : 0;
          out.cursor_moved = true;
          break;
        }
        // The cursor can lie past the end once the list has become shorter; it is pulled back
        // before stepping.
        const std::size_t cur = std::min(*old, last);
        // The test before subtracting keeps the unsigned value from wrapping: from row 3 a page of
        // 10 up lands on 0. Down stops at the last row.
        const std::size_t next = up ? (cur > step ? cur - step : 0) : std::min(last, cur + step);
        if (keys.shift) {
          const std::size_t from = list.anchor.value_or(cur);
          list.cursor = next;
          mark_finding_range(list, row_keys, from, next);
          out.cursor_moved = out.cursor_moved || next != *old;
        } else if (next != *old) {
          list.cursor = list.anchor = next;
          out.cursor_moved = true;
        }
        break;
      }
      case ListNavCommand::Home:
      case ListNavCommand::End: {
        const bool home = c == ListNavCommand::Home;
        const std::size_t to = home ? 0 : last;
        if (keys.shift) {
          // Marks from the cursor, not the anchor: with the cursor on row 4, Shift+Home marks rows
          // 0 to 4. Without a cursor only the target row is marked.
          const std::size_t from = old ? std::min(*old, last) : to;
          list.cursor = to;
          mark_finding_range(list, row_keys, from, to);
        } else {
          list.cursor = list.anchor = to;
        }
        out.cursor_moved = out.cursor_moved || old != list.cursor;
        break;
      }
      case ListNavCommand::ToggleMark:
        // A cursor past the end is ignored here, not clamped, so no row is toggled that the cursor
        // wasn't on.
        if (old && *old <= last) toggle_finding_mark(list, row_keys[*old]), out.marks_changed = true;
        break;
      case ListNavCommand::SelectAll:
        mark_finding_range(list, row_keys, 0, last);
        break;
    }
  }
  if (list.marks.size() != marks_before) out.marks_changed = true;
  return out;
}

std::string limit_line(std::string_view text, std::size_t limit) {
  const std::size_t n = uicore::utf8_char_count(text);
  if (n <= limit) return std::string(text);
  // One character is given up for the ellipsis: "abcdefg" at limit 5 becomes "abcd…". A limit of 0
  // still yields the ellipsis alone.
  std::string out(text.substr(0, uicore::utf8_prefix_bytes(text, limit > 0 ? limit - 1 : 0)));
  out += "\xe2\x80\xa6";
  return out;
}

std::size_t row_line_limit(float row_width, float size) {
  const float room = std::max(0.f, row_width - 54.f) - 8.f;
  const float l = room / (size * 0.55f);
  // Compared as a float before the cast, because a narrow row makes `l` negative and that can't be
  // converted to size_t. Width 400 at size 12 gives 338 / 6.6, so 51.
  return l < 3.f ? 3 : static_cast<std::size_t>(l);
}

namespace {

// Milliseconds are cut off, not rounded. An empty string means the time could not be shown.
std::string scan_when(std::uint64_t ms, bool seconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::uint64_t secs = ms / 1000;
  if (secs > 253402300799ull) return {};  // after 9999-12-31
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  // Month names come from the table, so they stay English in every locale; tm_mon counts from 0
  // and tm_year from 1900.
  std::string out = fmt::format("{:02} {} {} \xc2\xb7 {:02}:{:02}", tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  if (seconds) out += fmt::format(":{:02}", tm.tm_sec);
  return out + " UTC";
}

}  // namespace

std::string saved_scan_when(std::uint64_t ms) { return scan_when(ms, false); }
std::string scan_finished_when(std::uint64_t ms) { return scan_when(ms, true); }

}  // namespace halvoren::threats
