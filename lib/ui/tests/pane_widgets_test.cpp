// The labelled value rows and the one-line fitting: blank values leave no
// row and the fill alternates over the rows drawn; a long value is cut with
// "…" at the widest prefix that fits.
#include "lib/ui/pane_widgets.hpp"

#include <gtest/gtest.h>

#include "lib/uicore/text_util.hpp"

using namespace halvoren::ui;

namespace {
// Ten points a character ("…" too).
float tens(std::string_view t) { return 10.f * static_cast<float>(halvoren::uicore::utf8_char_count(t)); }
}  // namespace

TEST(PaneWidgets, BlankValuesAreSkippedAndTheFillAlternatesOverTheRest) {
  const std::vector<KeyValueRow> rows = {
      {"a", "From"}, {"   ", "Sender"}, {"b", "To"}, {"\u3000\t", "Cc"}, {"c", "Date"}, {"d", "Size"}};
  EXPECT_EQ(drawn_rows(rows), (std::vector<std::size_t>{0, 2, 4, 5}));
  // The fill goes by drawn position: To is the second row drawn.
  EXPECT_FALSE(row_filled(0));
  EXPECT_TRUE(row_filled(1));
  EXPECT_FALSE(row_filled(2));
  EXPECT_TRUE(row_filled(3));
}

TEST(PaneWidgets, LabelColumnIsThirtyPercentClamped) {
  EXPECT_EQ(label_column_width(200), 96.f);
  EXPECT_FLOAT_EQ(label_column_width(400), 120.f);
  EXPECT_EQ(label_column_width(1000), 160.f);
}

TEST(PaneWidgets, FitLineText) {
  struct Case {
    std::string text;
    float max;
    std::string want;
  } cases[] = {
      {"short", 100, "short"},
      {"  two \n\t words  ", 100, "two words"},
      {"abcdefghij", 100, "abcdefghij"},  // exactly fits
      {"abcdefghijk", 100, "abcdefghi…"},
      {"ŁódźŁódźŁódź", 50, "Łódź…"},   // whole characters, never half of one
      {"abcdef", 5, "…"},               // not even the ellipsis fits
      {"abcdef", 10, "…"},
      {"abcdef", 20, "a…"},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_line_text(c.text, tens, c.max), c.want) << c.text << " " << c.max;
}
