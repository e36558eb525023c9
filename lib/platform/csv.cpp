#include "lib/platform/csv.hpp"

namespace halvoren::platform {

std::string csv_formula_guard(std::string_view text) {
  std::string cell;
  if (!text.empty()) {
    const char c = text.front();
    if (c == '-' || c == '=' || c == '+' || c == '@') cell += '\'';
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n') {
      // A line break (CRLF, CR or LF): one visible mark, no control byte.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      cell += kCsvLineBreakMark;
    } else if (c == '\t') {
      cell += ' ';
    } else if (c < 0x20) {
      // U+2400 + c: the control character's picture, 3 bytes of UTF-8.
      cell += '\xE2';
      cell += '\x90';
      cell += static_cast<char>(0x80 + c);
    } else if (c == 0x7F) {
      cell += "\u2421";
    } else {
      cell += ch;
    }
  }
  return cell;
}

std::string csv_field(std::string_view text) {
  std::string cell = csv_formula_guard(text);
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  return csv_quoted(cell);
}

std::string csv_quoted(std::string_view cell) {
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string csv_row(const std::vector<std::string>& fields) {
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) row += ',';
    row += csv_field(fields[i]);
  }
  row += "\r\n";
  return row;
}

void append_csv_quoted_field(std::string& out, std::string_view text) {
  const std::string cell = csv_formula_guard(text);
  out += '"';
  for (const char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_quoted_field(std::string_view text) {
  std::string out;
  append_csv_quoted_field(out, text);
  return out;
}

}  // namespace halvoren::platform
