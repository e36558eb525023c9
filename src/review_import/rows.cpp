/*
 * Turns a raw sheet into the list of rows to match. The header row is found by counting filled
 * cells, its words assign columns to roles, and the filter column's values get default ticks.
 * build_review_rows then combines the mapping, the ticks and the time zone into ReviewRow entries.
 * Filter values are trimmed the same way when collected and when looked up, and the two must stay
 * alike or ticked rows would be dropped.
 */
#include "src/review_import/rows.hpp"

#include "lib/uicore/translate.hpp"
#include "src/review_import/text.hpp"

namespace halvoren::review_import {

// The order follows ColumnRole, so a role's numeric value is the index of its text.
const std::array<std::string_view, kRoleCount> kRoleTexts = {
    uicore::translatable("Item number"),   uicore::translatable("Subject (required)"),
    uicore::translatable("From"),          uicore::translatable("To"),
    uicore::translatable("Sent time"),     uicore::translatable("Received time"),
    uicore::translatable("Attachment names"), uicore::translatable("Filter rows by"),
};

namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An unset column or a row shorter than the column reads as an empty cell. The result refers into
// `row` or to the static string, so it must not outlive `row`.
const std::string& cell(const std::vector<std::string>& row, std::optional<std::size_t> col) {
  static const std::string empty;
  return col && *col < row.size() ? row[*col] : empty;
}

}  // namespace

// Letters come from the right, and there is no zero digit, hence the - 1: 27 gives "B", then 27 /
// 26 - 1 = 0 gives "A", making "AB". 26 gives "AA".
std::string column_letters(std::size_t n) {
  std::string out;
  for (;;) {
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    if (n < 26) break;
    n = n / 26 - 1;
  }
  return out;
}

bool row_is_blank(const std::vector<std::string>& row) {
  for (const auto& c : row)
    if (!is_blank(c)) return false;
  return true;
}

// Title lines with one or two filled cells above the table are passed over. An empty sheet also
// yields 0, so callers must still check the index against the row count.
std::size_t find_header_row(const ReviewSheet& sheet) {
  for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
    std::size_t n = 0;
    for (const auto& c : sheet.rows[i])
      if (!is_blank(c)) ++n;
    if (n >= 3) return i;
  }
  return 0;
}

// A header row outside the sheet leaves every role unset. Roles are tested independently, so one
// column may serve two: "received attachments" is both ReceivedTime and AttachmentNames.
ColumnMapping detect_columns(const ReviewSheet& sheet, std::size_t header_row) {
  ColumnMapping m;
  if (header_row >= sheet.rows.size()) return m;
  const auto& header = sheet.rows[header_row];
  std::vector<std::string> h;
  h.reserve(header.size());
  for (const auto& c : header) h.push_back(normalize_text(c));
  auto first = [&](auto test) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < h.size(); ++i)
      if (test(h[i])) return i;
    return std::nullopt;
  };
  m[ColumnRole::ItemNumber] = first([](std::string_view s) { return starts(s, "item no") || s == "item #" || s == "item"; });
  m[ColumnRole::Subject] = first([](std::string_view s) { return starts(s, "subject"); });
  m[ColumnRole::From] = first([](std::string_view s) { return s == "from" || starts(s, "from ") || starts(s, "sender"); });
  // The space in "to " keeps a heading such as "total" from being taken for the recipients.
  m[ColumnRole::To] = first([](std::string_view s) { return s == "to" || starts(s, "to ") || starts(s, "recipient"); });
  m[ColumnRole::SentTime] = first([](std::string_view s) { return starts(s, "sent") || starts(s, "date sent"); });
  m[ColumnRole::ReceivedTime] =
      first([](std::string_view s) { return starts(s, "received") || starts(s, "date received"); });
  m[ColumnRole::AttachmentNames] = first([](std::string_view s) { return s.find("attachment") != std::string_view::npos; });
  // The longer heading is sought across the whole row first, so it wins even when another "found
  // in" column stands to its left.
  m[ColumnRole::Filter] = first([](std::string_view s) { return starts(s, "found in zarivivudizuvere"); });
  if (!m[ColumnRole::Filter]) m[ColumnRole::Filter] = first([](std::string_view s) { return starts(s, "found in"); });
  return m;
}

std::optional<std::size_t> sample_row(const ReviewSheet& sheet, std::size_t header_row) {
  for (std::size_t i = header_row + 1; i < sheet.rows.size(); ++i)
    if (!row_is_blank(sheet.rows[i])) return i;
  return std::nullopt;
}

std::map<std::string, std::uint64_t> collect_filter_values(const ReviewSheet& sheet, std::size_t header_row,
                                                           std::optional<std::size_t> filter_column) {
  std::map<std::string, std::uint64_t> out;
  if (!filter_column) return out;
  for (std::size_t i = header_row + 1; i < sheet.rows.size(); ++i) {
    if (row_is_blank(sheet.rows[i])) continue;
    // Rows with an empty filter cell are counted too, under the empty value, which can then be
    // ticked like the others.
    ++out[trim_text(cell(sheet.rows[i], filter_column))];
  }
  return out;
}

// With the values "yes" and "no", "no" alone is ticked; with "yes" and "maybe" both are, so that
// rows are not all filtered out by default.
std::map<std::string, bool> default_filter_ticks(const std::map<std::string, std::uint64_t>& values) {
  auto special = [](const std::string& v) {
    const std::string n = normalize_text(v);
    return n == "no" || n == "partial";
  };
  bool any = false;
  for (const auto& [v, n] : values) any = any || special(v);
  std::map<std::string, bool> ticks;
  for (const auto& [v, n] : values) ticks[v] = any ? special(v) : true;
  return ticks;
}

std::vector<ReviewRow> build_review_rows(const RowsInput& in) {
  std::vector<ReviewRow> out;
  if (!in.sheet) return out;
  const auto& rows = in.sheet->rows;
  const auto filter = in.columns[ColumnRole::Filter];
  for (std::size_t i = in.header_row + 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row_is_blank(row)) continue;
    if (filter) {
      // A filter column without ticks yields no rows, whereas having no filter column lets every
      // non-blank row through.
      if (!in.filter_ticks) continue;
      auto it = in.filter_ticks->find(trim_text(cell(row, filter)));
      if (it == in.filter_ticks->end() || !it->second) continue;
    }
    ReviewRow r;
    // `i` counts from 0: with the header at index 0, the first data row has index 1 and sheet row
    // 2.
    r.sheet_row = i + 1;
    auto take = [&](ColumnRole role) { return trim_text(cell(row, in.columns[role])); };
    r.item_number = take(ColumnRole::ItemNumber);
    r.subject = take(ColumnRole::Subject);
    r.from = take(ColumnRole::From);
    r.to = take(ColumnRole::To);
    r.sent_text = take(ColumnRole::SentTime);
    r.received_text = take(ColumnRole::ReceivedTime);
    r.attachment_names = take(ColumnRole::AttachmentNames);
    r.sent = parse_sheet_time(r.sent_text, in.zone, in.date1904);
    r.received = parse_sheet_time(r.received_text, in.zone, in.date1904);
    // A blank time cell is not unreadable; the flag is set when either cell has text that did not
    // parse.
    r.unreadable_time = (!r.sent_text.empty() && !r.sent) || (!r.received_text.empty() && !r.received);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace halvoren::review_import
