#include "lib/platform/csv.hpp"

namespace halvoren::platform {

std::string csv_formula_guard(std::string_view text) {
  std::string cell;
  if (!text.empty()) {
    char c = text.front();
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') cell += '\'';
  }
  cell.append(text);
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
  out += '"';
  if (!text.empty()) {
    const char c = text.front();
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') out += '\'';
  }
  for (std::size_t at = 0;;) {
    const std::size_t q = text.find('"', at);
    if (q == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, q + 1 - at));
    out += '"';
    at = q + 1;
  }
  out += '"';
}

std::string csv_quoted_field(std::string_view text) {
  std::string out;
  append_csv_quoted_field(out, text);
  return out;
}

}  // namespace halvoren::platform
