#pragma once
// The text comparison of the review import: white-space runs become one
// space, the ends are trimmed and the text is lower-cased (Unicode).
#include <string>
#include <string_view>

namespace halvoren::review_import {

std::string normalize_text(std::string_view text);
// Unicode white space trimmed at both ends.
std::string trim_text(std::string_view text);
// Empty after trim_text.
bool is_blank(std::string_view text);

}  // namespace halvoren::review_import
