#pragma once
// A text shown inside an error or log message, quoted so its end and any
// control characters are visible: "a\"b\n" for a"b and a line break.
#include <string>
#include <string_view>

namespace halvoren::platform {

// Double quotes around the text; `"` and `\` escaped with `\`, line breaks,
// tabs and NUL as \n \r \t \0, other control characters as \u{hex}.
std::string quoted_for_message(std::string_view text);

}  // namespace halvoren::platform
