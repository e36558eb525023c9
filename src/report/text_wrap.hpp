#pragma once
// Word wrap by display columns, shared by the report's drawing primitives
// and its section writers: wide East Asian characters count two columns,
// every other character one; white space is the Unicode White_Space set.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::report {

bool is_report_white_space(char32_t c);
// 2 for a wide character, else 1 (tabs, controls and combining marks too).
std::size_t display_columns(char32_t c);
std::size_t display_columns(std::string_view utf8);

// Lines of at most max_columns (a single character wider than that stands
// alone), broken at white space and between wide characters; blank lines of
// the input give no line.
std::vector<std::string> wrap_text(std::string_view text, std::size_t max_columns);
// Cuts a text into pieces of at most max_columns, character by character.
std::vector<std::string> break_to_columns(std::string_view text, std::size_t max_columns);

}  // namespace halvoren::report
