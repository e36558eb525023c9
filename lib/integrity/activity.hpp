#pragma once
// The window-free part of the activity window: reading the rows of every
// custody segment, keeping them sorted, and turning a chain verification
// into the report and status texts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/integrity/custody_seal.hpp"

namespace halvoren::integrity {

struct ActivityRow {
  std::string time;
  std::string action;
  std::string target;  // recorded text, escapes undone
  std::string detail;
  unsigned segment = 0;  // 1-based position in the segment list
};

// "{segment}|{time}|{action}|{target}": marks are kept by this key.
std::string activity_row_key(const ActivityRow& row);

// Rows of every segment in list order; unreadable or non-UTF-8 files add
// none. Comment, FINALIZE and footer lines never become rows.
std::vector<ActivityRow> read_activity_rows(const std::vector<std::filesystem::path>& segments);
// Each file's size (0 when it cannot be examined): re-read when it changes.
std::vector<std::uint64_t> segment_stamp(const std::vector<std::filesystem::path>& segments);

enum class ActivityColumn { Time = 0, Action = 1, Target = 2, Detail = 3 };
struct ActivitySort {
  ActivityColumn column = ActivityColumn::Time;
  bool ascending = false;
};
// The same column flips the direction; another becomes the sort column,
// ascending for TIME and descending for the others.
void click_activity_column(ActivitySort& sort, ActivityColumn column);
void sort_activity_rows(std::vector<ActivityRow>& rows, const ActivitySort& sort);

struct VerifyReport {
  std::string report;  // one line per segment, after a summary when any failed
  std::string status;  // for the main status line
  std::size_t failures = 0;
  std::size_t unprotected = 0;  // unsealed, found without a seal, or signed by an unknown key
  bool no_log = false;          // no segment file, and no recorded head that names one
};
// "No chain-of-custody log was found for this evidence file.", translated.
std::string no_custody_log_text();
VerifyReport build_verify_report(const ChainVerdict& verdict);

}  // namespace halvoren::integrity
