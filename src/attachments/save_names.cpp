/*
 * Builds names and text for saved attachments. unique_save_path probes the folder for a free name,
 * using split_file_name to put the number before the extension; the other functions only format
 * strings. custody_detail joins pairs whose values custody_value quotes where needed.
 */
#include "src/attachments/save_names.hpp"

#include <system_error>

#include <fmt/format.h>

#include "lib/platform/csv.hpp"
#include "lib/platform/quote.hpp"

namespace halvoren::attachments {

namespace fs = std::filesystem;

// "a.tar.gz" gives "a.tar" and "gz". A final dot gives an empty extension, so "a." is numbered as
// "a_1".
std::pair<std::string, std::string> split_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

namespace {
bool taken(const fs::path& p) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link also counts as taken.
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}
}  // namespace

// With "a.pdf" and "a_1.pdf" present the result is "a_2.pdf". Nothing is created or reserved: a
// second call before the file is written gives the same path.
std::optional<fs::path> unique_save_path(const fs::path& folder, std::string_view name) {
  fs::path candidate = folder / fs::path(std::string(name));
  if (!taken(candidate)) return candidate;
  const auto [stem, ext] = split_file_name(name);
  for (unsigned n = 1; n <= kMaxNumberedName; ++n) {
    candidate = folder / fs::path(ext.empty() ? fmt::format("{}_{}", stem, n) : fmt::format("{}_{}.{}", stem, n, ext));
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string link_placeholder_text(std::string_view original_name, std::string_view method, std::string_view target) {
  std::string s;
  s += "[Halvoren PST Viewer - attachment link placeholder]\n";
  s += fmt::format("Original filename: {}\n", original_name);
  s += fmt::format("Method:            {}\n", method);
  s += fmt::format("Target:            {}\n", target);
  s += "\n";
  s += "No byte content for this attachment exists inside the source PST:\n";
  s += "it was stored as a reference, or only its name and size were kept\n";
  s += "(as when a mail client strips an attachment). Nothing was omitted\n";
  s += "by the export.\n";
  return s;
}

std::string custody_value(std::string_view v) {
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not compare as below 0x20 and
  // force quotes.
  for (const unsigned char c : v)
    if (c == ' ' || c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return platform::quoted_for_message(v);
  return std::string(v);
}

// Keys are written as they are, so they must hold no space or "=".
std::string custody_detail(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += ' ';
    out += k;
    out += '=';
    out += custody_value(v);
  }
  return out;
}

std::string manifest_cell(std::string_view v) {
  // The TSV's own escapes first (a TAB stays readable as \t), then the
  // guard every cell writer shares (other control characters).
  std::string escaped;
  for (const char c : v) {
    switch (c) {
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      case '\n': escaped += "\\n"; break;
      // Doubling the backslash keeps a name that holds a backslash and a "t" distinct from one
      // that holds a real TAB.
      case '\\': escaped += "\\\\"; break;
      default: escaped += c;
    }
  }
  return platform::csv_formula_guard(escaped);
}

}  // namespace halvoren::attachments
