// The reviewer's workbook reader on hand-made parts: cells, strings, rows,
// columns, sheets and every refusal.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/review_import/tests/xlsx_builder.hpp"
#include "src/review_import/workbook.hpp"

using namespace halvoren::review_import;
using namespace halvoren::review_import::testing;
namespace fs = std::filesystem;

namespace {

// The default namespace, with no space around it, to be spliced into a start tag.
const std::string kMain = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";

// The data is raw markup and is not escaped, so a test can write any cell or row by hand.
std::string sheet(const std::string& data) {
  return "<?xml version=\"1.0\"?><worksheet " + kMain + "><sheetData>" + data + "</sheetData></worksheet>";
}

// The smallest set of parts that reads as a workbook: the sheet S is tied by rId1 to sheet1.xml.
// Tests add, replace or erase entries in the returned map before it is written.
Parts one_sheet(const std::string& data) {
  return {{"xl/workbook.xml", workbook_xml({"S"})},
          {"xl/_rels/workbook.xml.rels", rels_xml(1)},
          {"xl/worksheets/sheet1.xml", sheet(data)}};
}

// Goes through a real file, so the archive handling is tested along with the XML. The workbook
// returned is held in memory and stays usable after the directory object is gone.
std::expected<ReviewWorkbook, std::string> read_parts(const Parts& parts) {
  halvoren::testing::TempDir dir;
  const fs::path p = dir / "w.xlsx";
  write_zip(p, parts);
  return read_review_workbook(p);
}

}  // namespace

// The index in B1 is trimmed before use, and index 7 in C1 is past the two shared strings and
// gives an empty cell. A boolean without a value is FALSE. For a formula the stored result counts
// and the formula text is ignored, and the lower-case reference i1 is still the ninth column.
TEST(ReviewWorkbook, CellsOfEveryKind) {
  Parts parts = one_sheet(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v> 1 </v></c><c r=\"C1\" t=\"s\"><v>7</v></c>"
      "<c r=\"D1\" t=\"b\"><v>1</v></c><c r=\"E1\" t=\"b\"/><c r=\"F1\"><v>45306.5</v></c>"
      "<c r=\"G1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r><rPh><t>X</t></rPh></is></c>"
      "<c r=\"H1\" t=\"e\"><v>#N/A</v></c><c r=\"i1\" t=\"str\"><f>A1</f><v>calc</v></c></row>");
  // The second item is split into two runs that must join to "Q3 plan", without the phonetic text.
  parts["xl/sharedStrings.xml"] = "<?xml version=\"1.0\"?><sst " + kMain +
                                  "><si><t>Budget</t></si><si><r><t>Q3 </t></r><r><t>plan</t></r>"
                                  "<rPh sb=\"0\" eb=\"1\"><t>phonetic</t></rPh></si></sst>";
  auto wb = read_parts(parts);
  ASSERT_TRUE(wb) << wb.error();
  ASSERT_EQ(wb->sheets.size(), 1u);
  EXPECT_EQ(wb->sheets[0].name, "S");
  const std::vector<std::string> want = {"Budget", "Q3 plan", "", "TRUE", "FALSE", "45306.5", "inline", "#N/A", "calc"};
  ASSERT_EQ(wb->sheets[0].rows.size(), 1u);
  EXPECT_EQ(wb->sheets[0].rows[0], want);
  EXPECT_FALSE(wb->date1904);
}

TEST(ReviewWorkbook, RowsAndColumns) {
  // Gaps in row numbers, a row without a number, references missing or in
  // lower case, and the last column kept.
  auto wb = read_parts(one_sheet(
      "<row r=\"2\"><c><v>a</v></c><c><v>b</v></c><c r=\"D2\"><v>d</v></c><c><v>e</v></c></row>"
      "<row><c r=\"b9\"><v>x</v></c></row>"
      "<row r=\"5\"><c r=\"XFE5\"><v>last</v></c><c r=\"XFF5\"><v>beyond</v></c><c r=\"A5\"><v>1</v></c>"
      "<c r=\"A5\"><v>2</v></c></row>"));
  ASSERT_TRUE(wb) << wb.error();
  const auto& rows = wb->sheets[0].rows;
  // Row 1 is never written and becomes an empty row, the unnumbered row follows row 2 as the
  // third, and the jump to row 5 leaves the fourth empty.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].empty());
  // a and b take columns 0 and 1, D2 jumps to 3 and leaves 2 empty, and e continues after it at 4.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"a", "b", "", "d", "e"}));
  // Just the letters of a reference place the cell: b9 is column 1, and its 9 does not move the
  // row.
  EXPECT_EQ(rows[2], (std::vector<std::string>{"", "x"}));
  EXPECT_TRUE(rows[3].empty());
  // XFE is 24 * 676 + 6 * 26 + 5 = 16385, so its index is 16384, the last one kept. XFF is one
  // further and is dropped without an error. Of the two cells for A5 the later one stands.
  ASSERT_EQ(rows[4].size(), 16385u);
  EXPECT_EQ(rows[4][16384], "last");
  EXPECT_EQ(rows[4][0], "2");
}

// Row 1000000 has index 999999 and is the last allowed; the rows before it are filled in empty.
// One more row refuses the whole workbook rather than cutting the sheet short.
TEST(ReviewWorkbook, RowLimit) {
  auto at_limit = read_parts(one_sheet("<row r=\"1000000\"><c><v>x</v></c></row>"));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->sheets[0].rows.size(), 1000000u);
  auto beyond = read_parts(one_sheet("<row r=\"1000001\"><c><v>x</v></c></row>"));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "S has more than 1000000 rows.");
}

TEST(ReviewWorkbook, SheetsByRelationshipOrPosition) {
  // Three sheets: the first's relationship names sheet9.xml, the second has
  // no relationship and no part (left out), the third is read from its
  // position (sheet3.xml). date1904 "True" counts.
  Parts parts = {
      {"xl/workbook.xml",
       "<workbook " + kMain + " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                              "<workbookPr date1904=\"True\"/><workbookPr date1904=\"0\"/><sheets>"
                              "<sheet name=\"One\" r:id=\"rA\"/><sheet name=\"Two\" r:id=\"rB\"/><sheet r:id=\"rC\"/>"
                              "<sheet name=\"NoNs\" id=\"rA\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rA\" Target=\"worksheets/sheet9.xml\"/><Relationship Id=\"rB\"/>"
       "</Relationships>"},
      {"xl/worksheets/sheet9.xml", sheet("<row><c><v>nine</v></c></row>")},
      {"xl/worksheets/sheet3.xml", sheet("<row><c><v>three</v></c></row>")},
      {"xl/worksheets/sheet4.xml", sheet("<row><c><v>four</v></c></row>")},
  };
  auto wb = read_parts(parts);
  ASSERT_TRUE(wb) << wb.error();
  // Four sheets are listed and the second is dropped. It still counts as a position, so the third
  // looks for sheet3.xml and not sheet2.xml.
  ASSERT_EQ(wb->sheets.size(), 3u);
  EXPECT_EQ(wb->sheets[0].name, "One");
  EXPECT_EQ(wb->sheets[0].rows[0][0], "nine");
  // The sheet has no name attribute and gets the default name.
  EXPECT_EQ(wb->sheets[1].name, "Sheet");
  EXPECT_EQ(wb->sheets[1].rows[0][0], "three");
  // An id attribute without the relationships namespace is no relationship.
  EXPECT_EQ(wb->sheets[2].name, "NoNs");
  EXPECT_EQ(wb->sheets[2].rows[0][0], "four");
  // The first workbookPr decides; the "0" of the second must not undo it.
  EXPECT_TRUE(wb->date1904);
}

// Errors are compared as the full text shown to the user, or by their fixed ends where libzip or
// libxml2 supplies the middle.
TEST(ReviewWorkbook, Refusals) {
  halvoren::testing::TempDir dir;
  {
    auto r = read_review_workbook(dir / "missing.xlsx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not open " + (dir / "missing.xlsx").string() + ": No such file or directory");
  }
  {
    const fs::path p = dir / "text.xlsx";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is read.
    std::ofstream(p) << "name,subject\n";
    auto r = read_review_workbook(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Not an .xlsx workbook (")) << r.error();
    EXPECT_TRUE(r.error().ends_with("). Save the spreadsheet as Excel Workbook (.xlsx) and try again.")) << r.error();
  }
  struct Case {
    const char* what;
    Parts parts;
    std::string error;
  };
  // The entity is declared and used in a cell, so a reader that accepted the declaration would
  // return "x" instead of an error.
  const std::string doctype = "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"x\">]><worksheet " + kMain +
                              "><sheetData><row><c><v>&a;</v></c></row></sheetData></worksheet>";
  // Each broken workbook starts from a valid one and has one part changed, so the error can come
  // from nothing else.
  Parts with_doctype = one_sheet("");
  with_doctype["xl/worksheets/sheet1.xml"] = doctype;
  Parts broken = one_sheet("");
  broken["xl/sharedStrings.xml"] = "<sst><si><t>open";
  Parts no_sheet_part = one_sheet("");
  // The sheet is still listed, but a listed sheet without its part is skipped, which leaves none.
  no_sheet_part.erase("xl/worksheets/sheet1.xml");
  const Case cases[] = {
      {"no workbook part", {{"xl/other.xml", "<x/>"}}, "Not an .xlsx workbook: xl/workbook.xml is missing."},
      {"a document type declaration", with_doctype, "S is not valid XML: a document type declaration is not allowed"},
      {"no sheet part left", no_sheet_part, "The workbook contains no worksheets."},
  };
  for (const auto& c : cases) {
    auto r = read_parts(c.parts);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The parser's own message and line number follow the prefix, so this case is kept out of the
  // exact table.
  auto b = read_parts(broken);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with("sharedStrings.xml is not valid XML: ")) << b.error();
}

// The flag is matched without trimming, so " true" is false. A target with a leading slash counts
// from the root of the archive and others from xl/, and ".." is kept as written.
TEST(ReviewWorkbook, SmallHelpers) {
  for (auto [t, want] : {std::pair{"1", true}, {"true", true}, {"TrUe", true}, {"0", false}, {"false", false},
                         {" true", false}, {"", false}})
    EXPECT_EQ(parse_date1904(t), want) << t;
  EXPECT_EQ(sheet_part_path("/xl/worksheets/a.xml"), "xl/worksheets/a.xml");
  EXPECT_EQ(sheet_part_path("worksheets/a.xml"), "xl/worksheets/a.xml");
  EXPECT_EQ(sheet_part_path("../a.xml"), "xl/../a.xml");
}
