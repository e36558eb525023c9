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

std::string csv_quoted_field(std::string_view text) { return csv_quoted(csv_formula_guard(text)); }

}  // namespace halvoren::platform
