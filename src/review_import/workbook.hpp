#pragma once
// The reviewer's workbook (.xlsx / .xlsm): every worksheet as its name and
// a grid of cell texts, and the workbook's 1904 date system flag. Nothing is
// evaluated or formatted: a cell's text is its value as stored, shared and
// inline strings resolved, booleans spelled out.
//
// The file is opened read-only; each part is inflated by libzip and parsed
// as it streams through libxml2's reader (no network, no entity
// substitution, no DTD: a document type declaration ends the read).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::review_import {

inline constexpr std::size_t kMaxRows = 1000000;
inline constexpr std::size_t kMaxColumn = 16384;                 // column indices above are ignored
inline constexpr std::uint64_t kMaxPartBytes = 268435456;        // 256 MiB per part
inline constexpr std::uint64_t kMaxCells = 8 * 1024 * 1024;      // cell slots of one sheet, blanks included

struct ReviewSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // row i: spreadsheet row i + 1; entry j: column j (A = 0)
};

struct ReviewWorkbook {
  std::vector<ReviewSheet> sheets;  // never empty
  bool date1904 = false;
};

// The workbook, or the error text (translated, filled).
std::expected<ReviewWorkbook, std::string> read_review_workbook(const std::filesystem::path& path);

// "1" or any casing of "true".
bool parse_date1904(std::string_view text);
// A relationship target as a part name: "/x" gives "x", anything else "xl/" + it.
std::string sheet_part_path(std::string_view target);

}  // namespace halvoren::review_import
