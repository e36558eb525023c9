#pragma once
// The review-import window's state for the whole run (closing the window
// keeps the workbook, the column choices, the results and a running job)
// and the work of a frame that needs no drawing: the workbook and matching
// jobs drained, the filter ticks and the rows to match kept up to date
// (rebuilt only when what they are made of changed), the results list's
// entries and tick commands.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/review_import/marking.hpp"
#include "src/review_import/match_job.hpp"
#include "src/review_import/rows.hpp"
#include "src/review_import/workbook.hpp"

namespace halvoren::review_import_feature {

using review_import::ColumnMapping;
using review_import::MatchJobEvent;
using review_import::ReviewRow;
using review_import::ReviewWorkbook;
using review_import::RowMatch;

// The workbook job's answer: the workbook read, or the reader's text.
struct WorkbookRead {
  std::filesystem::path path;
  std::optional<ReviewWorkbook> workbook;
  std::string error;
};

struct ReviewImportState {
  bool window_open = false;
  // Workbook.
  std::optional<std::filesystem::path> workbook_path;
  std::optional<ReviewWorkbook> workbook;
  std::optional<platform::Job<WorkbookRead>> workbook_job;  // "Loading…" while present
  std::uint64_t workbook_serial = 0;                         // raised per workbook loaded
  std::size_t sheet_index = 0;
  std::size_t header_row = 0;
  ColumnMapping columns;
  std::optional<std::optional<std::size_t>> filter_ticks_key;  // outer none: never built
  std::map<std::string, bool> filter_ticks;
  std::string sheet_time_zone = std::string(review_import::kDefaultSheetZone);
  // Further archives.
  std::vector<std::filesystem::path> extra_archives;
  // The run.
  std::optional<platform::Job<MatchJobEvent>> job;
  std::string progress_text;
  std::vector<RowMatch> results;
  std::uint64_t messages_scanned = 0;
  review_import::RunArchives run;  // the archives of the last run (slot 0, slots 1..)
  bool run_known = false;           // a run was started (run.open holds its open archive)
  std::uint8_t shown_outcome = 0;
  // Lines.
  std::optional<std::string> error;
  std::string notice;
  // The rows to match, kept until what they are built from changes.
  struct RowsKey {
    std::uint64_t workbook = 0;
    std::size_t sheet = 0, header = 0;
    ColumnMapping columns;
    std::map<std::string, bool> ticks;
    std::string zone;
    int language = -1;
    bool operator==(const RowsKey&) const = default;
  };
  std::optional<RowsKey> rows_key;
  std::vector<ReviewRow> rows;
  std::size_t unreadable = 0;
  std::map<std::string, std::uint64_t> filter_values;
};

const review_import::ReviewSheet* current_sheet(const ReviewImportState& s);
// Sheet index clamped, header row found, columns detected.
void select_sheet(ReviewImportState& s, std::size_t index);
// Columns from the header row; ticks rebuilt next; results emptied.
void detect_columns(ReviewImportState& s);
// A workbook read: it replaces the old one (sheet 0); a failure keeps it.
void take_workbook(ReviewImportState& s, WorkbookRead read);
// Ticks for a changed filter column, and the rows to match (cached).
void refresh_rows(ReviewImportState& s);
// The matching job's events; returns whether a final event came.
void poll_match_job(ReviewImportState& s);
// The open archive is no longer the one the results came from.
void check_open_archive(ReviewImportState& s, const std::optional<std::filesystem::path>& open);
// Match is offered: a workbook, an archive open, rows, subject and a time
// mapped, no job running.
bool can_match(const ReviewImportState& s, bool archive_open);
bool job_running(const ReviewImportState& s);

// Results list.
enum class EntryKind : std::uint8_t { Header, Candidate, Note };
struct ResultEntry {
  EntryKind kind = EntryKind::Header;
  std::size_t row = 0;
  std::uint64_t value = 0;  // candidate index, or the number not listed
};
std::vector<ResultEntry> build_result_entries(const std::vector<RowMatch>& results, std::uint8_t shown);
void untick_all(std::vector<RowMatch>& results);
void tick_best_in_ambiguous(std::vector<RowMatch>& results);
void tick_all_confident(std::vector<RowMatch>& results);
// Confident rows per archive slot (first candidate's), for the summary line.
std::vector<std::uint64_t> confident_by_slot(const std::vector<RowMatch>& results, std::size_t slots);

}  // namespace halvoren::review_import_feature
