#pragma once
// The reviewer's sheet as rows to match: the header row, each column's role
// from the header words, the filter column's values and ticks, and the
// ReviewRow list with its unreadable times.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/review_import/sheet_time.hpp"
#include "src/review_import/workbook.hpp"

namespace halvoren::review_import {

enum class ColumnRole : std::uint8_t { ItemNumber, Subject, From, To, SentTime, ReceivedTime, AttachmentNames, Filter };
inline constexpr std::size_t kRoleCount = 8;
// The role texts (translation keys); the subject's is "Subject (required)".
extern const std::array<std::string_view, kRoleCount> kRoleTexts;

struct ColumnMapping {
  std::array<std::optional<std::size_t>, kRoleCount> column;
  std::optional<std::size_t>& operator[](ColumnRole r) { return column[static_cast<std::size_t>(r)]; }
  const std::optional<std::size_t>& operator[](ColumnRole r) const { return column[static_cast<std::size_t>(r)]; }
  bool operator==(const ColumnMapping&) const = default;
};

struct ReviewRow {
  std::uint64_t sheet_row = 0;  // 1-based row number in the sheet
  std::string item_number, subject, from, to, sent_text, received_text, attachment_names;
  std::optional<SheetTime> sent, received;
  bool unreadable_time = false;
};

// "A", "Z", "AA", ... for a 0-based column.
std::string column_letters(std::size_t column);
bool row_is_blank(const std::vector<std::string>& row);
// The first row with three or more non-blank cells, else 0.
std::size_t find_header_row(const ReviewSheet& sheet);
// Each role's first column whose normalised header passes its test.
ColumnMapping detect_columns(const ReviewSheet& sheet, std::size_t header_row);
// The first non-blank row below the header row.
std::optional<std::size_t> sample_row(const ReviewSheet& sheet, std::size_t header_row);
// Filter value (trimmed cell, byte order) → number of non-blank rows below the header.
std::map<std::string, std::uint64_t> collect_filter_values(const ReviewSheet& sheet, std::size_t header_row,
                                                           std::optional<std::size_t> filter_column);
// "no" and "partial" ticked when any value is one of them, else every value.
std::map<std::string, bool> default_filter_ticks(const std::map<std::string, std::uint64_t>& values);

struct RowsInput {
  const ReviewSheet* sheet = nullptr;
  bool date1904 = false;
  std::size_t header_row = 0;
  ColumnMapping columns;
  const std::map<std::string, bool>* filter_ticks = nullptr;
  const date::time_zone* zone = nullptr;
};
std::vector<ReviewRow> build_review_rows(const RowsInput& in);

}  // namespace halvoren::review_import
