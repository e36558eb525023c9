#pragma once
// CSV and manifest cells. The one cell guard: a cell that begins with
// "-", "=", "+" or "@" gets a leading single quote so a spreadsheet never
// runs it as a formula (no other first character is guarded), and no cell
// holds a control character: a line break (CRLF, CR or LF) becomes one
// U+2424 "\u2424", TAB one space, every other C0 control character and DEL
// its Unicode picture (NUL is U+2400 "\u2400", DEL U+2421), so a CSV reader
// never meets one and every record is one line. A cell with a comma or
// quote is quoted with inner quotes doubled.
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::platform {

// What a line break inside a cell becomes.
inline constexpr std::string_view kCsvLineBreakMark = "\u2424";

// The guard followed by quoting where needed.
std::string csv_field(std::string_view text);
// The guard alone: the text with a single quote in front when its first
// character is "-", "=", "+" or "@", and its control characters replaced
// as above. Every CSV writer guards its cells through this function.
std::string csv_formula_guard(std::string_view text);
// The cell between double quotes, inner quotes doubled.
std::string csv_quoted(std::string_view cell);
// A cell that is always quoted: the guarded value between double quotes
// with inner quotes doubled (`"'=1+1"`), so a spreadsheet takes it as text.
std::string csv_quoted_field(std::string_view text);
// The same appended to `out` (for writers of many cells).
void append_csv_quoted_field(std::string& out, std::string_view text);
// Fields joined by commas, ended by CRLF.
std::string csv_row(const std::vector<std::string>& fields);

}  // namespace halvoren::platform
