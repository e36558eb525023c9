// Sheet times in a chosen zone, the header row, column roles, filter
// values and ticks, and the rows built for matching.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "src/review_import/rows.hpp"
#include "src/review_import/sheet_time.hpp"
#include "src/review_import/text.hpp"

using namespace halvoren::review_import;

namespace {

// Seconds since the Unix epoch for a wall time in UTC; sys_days makes the date a day count and the
// rest is added to it. For 1970-01-05 10:00:00 that is 4 * 86400 + 36000 = 381600.
std::int64_t utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return duration_cast<seconds>((date::sys_days(date::year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s))
                                    .time_since_epoch())
      .count();
}

}  // namespace

// Each row gives a text, a zone and the day-number system, and the result it must read as. The
// second number of a result is 2 when a text writes its seconds, even as :00, and 60 when it does
// not; a serial gives 60 here when it falls on a whole minute.
TEST(SheetTime, Vectors) {
  struct V {
    const char* text;
    const char* zone;
    bool date1904;
    // nullopt marks a text that must be refused rather than read as some nearby time.
    std::optional<SheetTime> want;
  };
  // Day 1 is 1899-12-31, or 1904-01-02 in the 1904 system, and numbers below 1 are refused in
  // both. The .00001 of 45306.50001 is 0.864 s and rounds to 12:00:01. A two-digit year is taken
  // in the slash form, where 70 is 1970 and 69 is 2069. In New York 02:30 on 2024-03-10 is skipped
  // by the clock change and gives nothing, while 01:30 on 2024-11-03 happens twice and the earlier
  // one, at UTC-4, counts: 05:30.
  const V vectors[] = {
      {"45306.5", "UTC", false, SheetTime{utc(2024, 1, 15, 12, 0, 0), 60}},
      {"45306.50001", "UTC", false, SheetTime{utc(2024, 1, 15, 12, 0, 1), 2}},
      {"1", "UTC", false, SheetTime{utc(1899, 12, 31, 0, 0, 0), 60}},
      {"0.5", "UTC", false, std::nullopt},
      {"2958466", "UTC", false, std::nullopt},
      {"inf", "UTC", false, std::nullopt},
      {"NaN", "UTC", false, std::nullopt},
      {"0", "UTC", true, std::nullopt},
      {"1", "UTC", true, SheetTime{utc(1904, 1, 2, 0, 0, 0), 60}},
      {"2024-01-15 10:00:00", "America/Phoenix", false, SheetTime{utc(2024, 1, 15, 17, 0, 0), 2}},
      {"2024-01-15 10:00", "America/Phoenix", false, SheetTime{utc(2024, 1, 15, 17, 0, 0), 60}},
      {"2024-01-15T10:00:00", "UTC", false, SheetTime{utc(2024, 1, 15, 10, 0, 0), 2}},
      {"2024-01-15t10:00", "UTC", false, SheetTime{utc(2024, 1, 15, 10, 0, 0), 60}},
      {"1/15/2024 10:00 AM", "UTC", false, SheetTime{utc(2024, 1, 15, 10, 0, 0), 60}},
      {"1/15/2024 10:00 AM (MST)", "UTC", false, SheetTime{utc(2024, 1, 15, 10, 0, 0), 60}},
      {"1/15/2024 10:00 AM MST", "UTC", false, SheetTime{utc(2024, 1, 15, 10, 0, 0), 60}},
      {"1/15/2024 10:00 AM (Arizona) MST", "UTC", false, SheetTime{utc(2024, 1, 15, 10, 0, 0), 60}},
      {"1/15/2024 10:00 MST (Arizona)", "UTC", false, std::nullopt},
      {"Mon, Jan 15, 2024 3:04:05 PM", "UTC", false, SheetTime{utc(2024, 1, 15, 15, 4, 5), 2}},
      {"Monday January 15 2024 3:04 pm", "UTC", false, SheetTime{utc(2024, 1, 15, 15, 4, 0), 60}},
      {"15-Jan-2024 10:00", "UTC", false, SheetTime{utc(2024, 1, 15, 10, 0, 0), 60}},
      {"15 Jan 2024 10:00", "UTC", false, std::nullopt},
      {"2024-01-15", "UTC", false, std::nullopt},
      {"10:00", "UTC", false, std::nullopt},
      {"2024-01-15 10:00:00.500", "UTC", false, std::nullopt},
      {"2024-01-15 10:00:00 +0200", "UTC", false, std::nullopt},
      {"1/5/70 10:00", "UTC", false, SheetTime{utc(1970, 1, 5, 10, 0, 0), 60}},
      {"1/5/69 10:00", "UTC", false, SheetTime{utc(2069, 1, 5, 10, 0, 0), 60}},
      {"1/5/2024 9:30", "UTC", false, SheetTime{utc(2024, 1, 5, 9, 30, 0), 60}},
      {"24-01-15 10:00", "UTC", false, std::nullopt},
      {"15-Jan-24 10:00", "UTC", false, std::nullopt},
      {"2/30/2024 10:00", "UTC", false, std::nullopt},
      {"2024-03-10 02:30", "America/New_York", false, std::nullopt},
      {"2024-11-03 01:30", "America/New_York", false, SheetTime{utc(2024, 11, 3, 5, 30, 0), 60}},
      {"2024-01-15 10:00", "Not/AZone", false, SheetTime{utc(2024, 1, 15, 10, 0, 0), 60}},
      {"45306,5", "UTC", false, std::nullopt},
      {"  \u00a02024-01-15\u00a010:00  ", "UTC", false, SheetTime{utc(2024, 1, 15, 10, 0, 0), 60}},
      {"", "UTC", false, std::nullopt},
  };
  // A zone name that does not exist is no failure: the Not/AZone row must come out as UTC.
  for (const auto& v : vectors)
    EXPECT_EQ(parse_sheet_time(v.text, resolve_sheet_zone(v.zone), v.date1904), v.want) << v.text << " in " << v.zone;
}

// A serial date-time cell is shown as the date it is, in UTC, read in the
// sheet's zone as the matching reads it (the instants checked with Python's
// datetime and zoneinfo); a whole number of days as the date alone; text
// cells and numbers that are no time stay as written.
TEST(SheetTime, SerialCellsAreShownAsDates) {
  // The fraction .57688657408 of a day is 49843 s, or 13:50:43; Phoenix is seven hours behind UTC,
  // hence 20:50:43. The 1904 count is 1462 days lower for the same date, so 35728 and 37190 are
  // both 2001-10-26.
  const struct {
    const char* text;
    const char* zone;
    bool date1904;
    const char* want;
  } cases[] = {
      {"37190.57688657408", "America/Phoenix", false, "2001-10-26 20:50:43 UTC"},
      {"37190.57688657408", "UTC", false, "2001-10-26 13:50:43 UTC"},
      {" 35728.5 ", "UTC", true, "2001-10-26 12:00:00 UTC"},
      // A date cell without a time: the date, no made-up midnight.
      {"37190", "America/Phoenix", false, "2001-10-26"},
      {"35728", "UTC", true, "2001-10-26"},
      {"10/26/2001 1:50 PM", "America/Phoenix", false, "10/26/2001 1:50 PM"},
      {"0.5", "UTC", false, "0.5"},
      {"not a time", "UTC", false, "not a time"},
      {"", "UTC", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sheet_time_display(c.text, resolve_sheet_zone(c.zone), c.date1904), c.want) << c.text << " in " << c.zone;
}

// The list holds one entry with an empty zone, so 20 entries give 19 named zones. Adding or
// removing a zone means changing both counts.
TEST(SheetTime, ZoneList) {
  EXPECT_EQ(kSheetZones.size(), 20u);
  std::size_t offered = 0;
  for (const auto& z : kSheetZones) {
    if (z.zone.empty()) continue;
    ++offered;
    // The resolved zone must carry the very name listed, so a name that worked just through a
    // substitute zone would fail here.
    EXPECT_EQ(resolve_sheet_zone(z.zone)->name(), z.zone);
  }
  EXPECT_EQ(offered, 19u);
  EXPECT_EQ(resolve_sheet_zone("")->name(), "UTC");
}

// The umlaut and the wide spaces send the first two texts through the Unicode path. A lone tab
// becomes a space, a mixed run of white space becomes one, and trimming leaves inner spaces alone.
TEST(ReviewText, NormalizeAndTrim) {
  EXPECT_EQ(normalize_text("  RE:\tBudget \u2003 ÄPFEL\n"), "re: budget äpfel");
  EXPECT_EQ(trim_text("\u00a0 x y \u3000"), "x y");
  EXPECT_TRUE(is_blank(" \u00a0\t"));
  EXPECT_FALSE(is_blank(" a"));
}

// One column may fill two roles: "Subject / Attachment" is column 2 for both. When two headings
// begin with "Found in", the one with the known name wins over an earlier "Found in X", which is
// taken when it stands alone.
TEST(ReviewColumns, HeaderWordsToRoles) {
  struct Case {
    std::vector<std::string> header;
    // The place in the array is the role and the value is the zero-based column; nullopt means
    // that no heading matched.
    std::array<std::optional<std::size_t>, kRoleCount> want;
  };
  const Case cases[] = {
      {{"Item #", "Subject", "From", "To", "Date Sent", "Date Received", "Attachments", "Found in ZariVivuDizuvere"},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {{"Sender", "Recipients", "Subject:", "Sent:", "Received date"},
       {std::nullopt, 2, 0, 1, 3, 4, std::nullopt, std::nullopt}},
      {{"From:", "To:", "Subject / Attachment", "x"},
       {std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2, std::nullopt}},
      {{"Found in X", "Found in ZariVivuDizuvere", "Item No."},
       {2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1}},
      {{"Found in X", "subject", "item"}, {2, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    ReviewSheet s{"S", {c.header}};
    EXPECT_EQ(detect_columns(s, 0).column, c.want) << c.header[0];
  }
  // A header row past the end of the sheet must give the empty mapping and not read out of range.
  ReviewSheet empty{"S", {}};
  EXPECT_EQ(detect_columns(empty, 3).column, ColumnMapping{}.column);
}

// Row 2 is the first with three filled cells; the rows above it hold one and two. In the second
// sheet no row has three, and the answer falls back to row 0.
TEST(ReviewColumns, HeaderRowAndLetters) {
  ReviewSheet titled{"S", {{"Review of custodian"}, {"Batch", "", "2"}, {"Subject", "Sent", "From"}, {"a", "b", "c"}}};
  EXPECT_EQ(find_header_row(titled), 2u);
  ReviewSheet thin{"S", {{"a"}, {"b", "c"}}};
  EXPECT_EQ(find_header_row(thin), 0u);
  // Letters have no zero digit, so one and two letters cover 26 + 26 * 26 = 702 columns, 0 to 701,
  // and 702 is the first with three.
  for (auto [n, want] : {std::pair<std::size_t, const char*>{0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {701, "ZZ"},
                         {702, "AAA"}})
    EXPECT_EQ(column_letters(n), want);
}

TEST(ReviewColumns, FilterValuesTicksAndRows) {
  // The rows cover a time that cannot be read, a wholly blank row, a value with spaces around it
  // and a row that ends before the filter column.
  ReviewSheet s{"S",
                {{"Subject", "Sent", "Found in X"},
                 {"A", "n/a", "Yes"},
                 {"B", "2024-01-15 10:00", "No"},
                 {"", "", ""},
                 {"C", "", " Partial "},
                 {"D"},
                 {"E", "", "no"}}};
  ColumnMapping m = detect_columns(s, 0);
  const auto values = collect_filter_values(s, 0, m[ColumnRole::Filter]);
  // The single count for "" comes from row D, which has no filter cell; the blank row is not
  // counted. Values are trimmed but keep their case, so "No" and "no" stay apart.
  const std::map<std::string, std::uint64_t> want_values = {{"", 1}, {"No", 1}, {"Partial", 1}, {"Yes", 1}, {"no", 1}};
  EXPECT_EQ(values, want_values);
  const auto ticks = default_filter_ticks(values);
  const std::map<std::string, bool> want_ticks = {{"", false}, {"No", true}, {"Partial", true}, {"Yes", false}, {"no", true}};
  EXPECT_EQ(ticks, want_ticks);
  // Without any "No" among the values, "Yes" starts ticked as well, so the default does not hide
  // those rows.
  EXPECT_EQ(default_filter_ticks({{"Yes", 2}, {"Maybe", 1}}), (std::map<std::string, bool>{{"Maybe", true}, {"Yes", true}}));
  // The input points at the sheet and the ticks, so both must outlive the calls below.
  RowsInput in{&s, false, 0, m, &ticks, resolve_sheet_zone("UTC")};
  auto rows = build_review_rows(in);
  // B, C and E remain; A and D carry unticked values and the blank row is dropped.
  ASSERT_EQ(rows.size(), 3u);
  // Row numbers are those of the sheet, counted from 1 with the header: B has index 2 and is row
  // 3.
  EXPECT_EQ(rows[0].sheet_row, 3u);
  EXPECT_EQ(rows[0].subject, "B");
  EXPECT_TRUE(rows[0].sent.has_value());
  EXPECT_EQ(rows[1].subject, "C");
  // An empty time cell is a missing time and not an unreadable one.
  EXPECT_FALSE(rows[1].unreadable_time);
  // Without the filter every non-blank row; "n/a" is an unreadable time.
  m[ColumnRole::Filter].reset();
  in.columns = m;
  rows = build_review_rows(in);
  // The ticks are still set, but with no filter column they leave nothing out: A to E are all
  // built.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].unreadable_time);
  EXPECT_EQ(rows[3].subject, "D");
  // D's row ends before the time column, which counts as an empty cell.
  EXPECT_FALSE(rows[3].unreadable_time);
  EXPECT_EQ(sample_row(s, 0), 1u);
}
