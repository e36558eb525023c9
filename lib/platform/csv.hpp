#pragma once
// CSV and manifest cells. A cell that begins with =, +, -, @, TAB or CR gets
// a leading single quote so a spreadsheet never runs it as a formula; a cell
// with a comma, quote or line break is quoted with inner quotes doubled.
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::platform {

std::string csv_field(std::string_view text);
// The cell with only the formula guard: a leading single quote before =, +,
// -, @, TAB or CR.
std::string csv_formula_guard(std::string_view text);
// The cell between double quotes, inner quotes doubled.
std::string csv_quoted(std::string_view cell);
// A cell that is always quoted: the value between double quotes with inner
// quotes doubled, and a value beginning with =, +, -, @, TAB or CR given a
// single quote inside the quotes (`"'=1+1"`), so a spreadsheet takes it as
// text (the same guard as csv_field).
std::string csv_quoted_field(std::string_view text);
// The same appended to `out` (for writers of many cells).
void append_csv_quoted_field(std::string& out, std::string_view text);
// Fields joined by commas, ended by CRLF.
std::string csv_row(const std::vector<std::string>& fields);

}  // namespace halvoren::platform
