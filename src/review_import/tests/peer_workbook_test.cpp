// A reviewer's workbook as another program writes it: libxlsxwriter, an
// independent writer of the format, makes the file (its shared strings, or
// inline strings in its constant-memory mode; a rich string, a formula with
// its cached text, numbers, a boolean, a date-time with a number format, a
// second sheet), and the reader, the column detection and the rows to match
// take it as they take the tests' own files.
#include <gtest/gtest.h>

#include <xlsxwriter.h>

#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "src/review_import/rows.hpp"
#include "src/review_import/sheet_time.hpp"
#include "src/review_import/workbook.hpp"

using namespace halvoren::review_import;
namespace fs = std::filesystem;

namespace {

// Writes the workbook; false when libxlsxwriter refused it.
bool write_peer_workbook(const fs::path& path, const fs::path& scratch, bool constant_memory) {
  std::string tmp = scratch.string();
  lxw_workbook_options options{};
  options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  options.tmpdir = tmp.data();
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  if (!wb) return false;
  lxw_worksheet* review = workbook_add_worksheet(wb, "Review list");
  lxw_worksheet* notes = workbook_add_worksheet(wb, "Notes");
  lxw_format* when = workbook_add_format(wb);
  format_set_num_format(when, "yyyy-mm-dd hh:mm:ss");
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  // Constant-memory mode writes row by row: every cell of a row before the next.
  const char* head[] = {"Item #", "Subject", "Sender", "Date Sent", "Attachment names", "Reviewed"};
  for (lxw_col_t c = 0; c < 6; ++c) worksheet_write_string(review, 0, c, head[c], nullptr);
  worksheet_write_number(review, 1, 0, 1001, nullptr);
  worksheet_write_string(review, 1, 1, "\xc3\x9c" "berweisung \xe2\x80\x93 M\xc3\xa4rz \xe2\x9c\x93", nullptr);
  worksheet_write_string(review, 1, 2, "Ann Example <ann@example.com>", nullptr);
  lxw_datetime sent = {2024, 3, 5, 14, 7, 30};
  worksheet_write_datetime(review, 1, 3, &sent, when);
  worksheet_write_string(review, 1, 4, "plan.pdf; budget.xlsx", nullptr);
  worksheet_write_boolean(review, 1, 5, 1, nullptr);
  worksheet_write_string(review, 2, 0, "1002", nullptr);
  if (constant_memory) {
    worksheet_write_string(review, 2, 1, "Lunch  on Friday", nullptr);
  } else {
    lxw_rich_string_tuple lunch = {bold, const_cast<char*>("Lunch ")};
    lxw_rich_string_tuple rest = {nullptr, const_cast<char*>(" on Friday")};
    lxw_rich_string_tuple* runs[] = {&lunch, &rest, nullptr};
    worksheet_write_rich_string(review, 2, 1, runs, nullptr);
  }
  worksheet_write_formula_str(review, 2, 2, "=C2", nullptr, "Ann Example <ann@example.com>");
  worksheet_write_string(review, 2, 3, "3/6/2024 9:15 AM", nullptr);
  worksheet_write_boolean(review, 2, 5, 0, nullptr);
  worksheet_write_string(notes, 0, 0, "checked by", nullptr);
  worksheet_write_string(notes, 0, 1, "R. Viewer", nullptr);
  return workbook_close(wb) == LXW_NO_ERROR;
}

}  // namespace

TEST(ReviewWorkbook, PeerWrittenWorkbookIsReadAsItsOwn) {
  struct Case {
    const char* name;
    bool constant_memory;
  };
  const Case cases[] = {{"shared strings", false}, {"inline strings", true}};
  for (const Case& c : cases) {
    halvoren::testing::TempDir dir;
    const fs::path file = dir / "review.xlsx";
    ASSERT_TRUE(write_peer_workbook(file, dir.path(), c.constant_memory)) << c.name;
    auto wb = read_review_workbook(file);
    ASSERT_TRUE(wb) << c.name << ": " << wb.error();
    EXPECT_FALSE(wb->date1904) << c.name;
    ASSERT_EQ(wb->sheets.size(), 2u) << c.name;
    EXPECT_EQ(wb->sheets[0].name, "Review list") << c.name;
    EXPECT_EQ(wb->sheets[1].name, "Notes") << c.name;
    EXPECT_EQ(wb->sheets[1].rows, (std::vector<std::vector<std::string>>{{"checked by", "R. Viewer"}})) << c.name;
    const ReviewSheet& s = wb->sheets[0];
    ASSERT_EQ(s.rows.size(), 3u) << c.name;
    EXPECT_EQ(s.rows[0], (std::vector<std::string>{"Item #", "Subject", "Sender", "Date Sent", "Attachment names",
                                                   "Reviewed"}))
        << c.name;
    ASSERT_EQ(s.rows[1].size(), 6u) << c.name;
    EXPECT_EQ(s.rows[1][0], "1001") << c.name;
    EXPECT_EQ(s.rows[1][1], "\xc3\x9c" "berweisung \xe2\x80\x93 M\xc3\xa4rz \xe2\x9c\x93") << c.name;
    EXPECT_EQ(s.rows[1][4], "plan.pdf; budget.xlsx") << c.name;
    EXPECT_EQ(s.rows[1][5], "TRUE") << c.name;
    ASSERT_EQ(s.rows[2].size(), 6u) << c.name;
    EXPECT_EQ(s.rows[2][1], "Lunch  on Friday") << c.name;  // a rich string's runs joined
    EXPECT_EQ(s.rows[2][2], "Ann Example <ann@example.com>") << c.name;  // the formula's cached text
    EXPECT_EQ(s.rows[2][4], "") << c.name;
    EXPECT_EQ(s.rows[2][5], "FALSE") << c.name;
    // The date-time is stored as its serial number: read as an instant.
    const auto sent = parse_sheet_time(s.rows[1][3], resolve_sheet_zone("UTC"), false);
    ASSERT_TRUE(sent) << c.name << ": " << s.rows[1][3];
    EXPECT_EQ(sent->utc_seconds, 1709647650) << c.name;  // 2024-03-05 14:07:30 UTC
    EXPECT_EQ(sent->tolerance_secs, 2) << c.name;

    // The header words give the columns; both rows are matched, their times read.
    const std::size_t header = find_header_row(s);
    EXPECT_EQ(header, 0u) << c.name;
    const ColumnMapping cols = detect_columns(s, header);
    EXPECT_EQ(cols[ColumnRole::ItemNumber], 0u) << c.name;
    EXPECT_EQ(cols[ColumnRole::Subject], 1u) << c.name;
    EXPECT_EQ(cols[ColumnRole::From], 2u) << c.name;
    EXPECT_EQ(cols[ColumnRole::SentTime], 3u) << c.name;
    EXPECT_EQ(cols[ColumnRole::AttachmentNames], 4u) << c.name;
    EXPECT_FALSE(cols[ColumnRole::Filter]) << c.name;
    RowsInput in;
    in.sheet = &s;
    in.header_row = header;
    in.columns = cols;
    in.zone = resolve_sheet_zone("UTC");
    const auto rows = build_review_rows(in);
    ASSERT_EQ(rows.size(), 2u) << c.name;
    EXPECT_EQ(rows[0].sheet_row, 2u) << c.name;
    EXPECT_EQ(rows[0].item_number, "1001") << c.name;
    ASSERT_TRUE(rows[0].sent) << c.name;
    EXPECT_EQ(rows[0].sent->utc_seconds, 1709647650) << c.name;
    ASSERT_TRUE(rows[1].sent) << c.name;
    EXPECT_EQ(rows[1].sent->utc_seconds, 1709716500) << c.name;  // 2024-03-06 09:15 UTC
    EXPECT_EQ(rows[1].sent->tolerance_secs, 60) << c.name;
    EXPECT_FALSE(rows[0].unreadable_time || rows[1].unreadable_time) << c.name;
  }
}
