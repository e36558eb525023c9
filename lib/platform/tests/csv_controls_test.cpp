// The one cell guard every CSV writer shares: no cell keeps a control
// character (a line break, CRLF, CR or LF, is one U+2424), and the formula
// guard still comes first.
#include <gtest/gtest.h>

#include "lib/platform/csv.hpp"

namespace halvoren::platform {
namespace {

TEST(CsvControls, ControlCharactersBecomeBlanksMarksOrTheirPictures) {
  struct Case {
    std::string in, guarded;
  };
  for (const Case& c : {Case{std::string("a\0b", 3), "a\u2400b"},
                        Case{"line one\r\nline two\tend", "line one\u2424line two end"},
                        Case{"a\rb\nc\r\n\r\nd", "a\u2424b\u2424c\u2424\u2424d"},
                        Case{"\x01\x1f\x7f", "\u2401\u241f\u2421"},
                        Case{"=SUM(A1)\x07", "'=SUM(A1)\u2407"},
                        Case{"\tlead", " lead"},
                        Case{"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"}}) {
    EXPECT_EQ(csv_formula_guard(c.in), c.guarded);
    for (const std::string& cell : {csv_field(c.in), csv_quoted_field(c.in)})
      for (const char ch : cell) {
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(b >= 0x20 && b != 0x7f) << cell;
      }
  }
}

}  // namespace
}  // namespace halvoren::platform
