/*
 * Checks how report text is split into lines by display width, where a Chinese character takes two
 * columns, and which characters count as white space.
 */
#include "src/report/text_wrap.hpp"

#include <gtest/gtest.h>

namespace halvoren::report {
namespace {

using Lines = std::vector<std::string>;

// Four columns hold two Chinese characters. The 200-letter word is cut into 96, 96 and 8, and the
// next word joins the last piece.
TEST(TextWrap, WrapCases) {
  const std::string w200(200, 'x');
  struct Case {
    std::string text;
    std::size_t cols;
    Lines lines;
  } cases[] = {
      {"中文字", 4, {"中文", "字"}},
      {"abc中def", 10, {"abc中def"}},
      {"abcd efgh", 8, {"abcd", "efgh"}},
      {"abcd efgh", 9, {"abcd efgh"}},
      {w200 + " tail", 96, {std::string(96, 'x'), std::string(96, 'x'), std::string(8, 'x') + " tail"}},
      {"", 10, {}},
      {"   ", 10, {}},
      {"\n\n", 10, {}},
      {"a\n\nb", 10, {"a", "b"}},
      {"one\r\ntwo", 10, {"one", "two"}},
      {"a\u3000b", 10, {"a b"}},
      {"中文 字", 3, {"中", "文", "字"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.cols), c.lines) << c.text << " @" << c.cols;
}

TEST(TextWrap, BreakToColumnsAndDisplayColumns) {
  // A character wider than the limit still gets its own line.
  EXPECT_EQ(break_to_columns("中", 1), Lines{"中"});
  EXPECT_EQ(break_to_columns("", 3), Lines{});
  EXPECT_EQ(break_to_columns("abcdefg", 3), (Lines{"abc", "def", "g"}));
  EXPECT_EQ(break_to_columns("a中b", 2), (Lines{"a", "中", "b"}));
  // 1 + 2 + 2 + 2 + 1: the tab counts as one column.
  EXPECT_EQ(display_columns("a中\U00020000\uAC00\t"), 8u);
  EXPECT_TRUE(is_report_white_space(U'\u205F'));
  EXPECT_FALSE(is_report_white_space(U'\u200B'));
}

}  // namespace
}  // namespace halvoren::report
