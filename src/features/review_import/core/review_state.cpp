/*
 * Turns a loaded spreadsheet into rows to match, takes in the matching job's events and shapes its
 * results into list entries, with ReviewImportState as the shared state. Loading runs from
 * take_workbook through select_sheet to detect_columns, which drops the old results. refresh_rows
 * then has to run before can_match, because that tests the rows it builds. poll_match_job fills
 * the results, which the entry and tick functions work on, and check_open_archive empties them
 * once they belong to another archive.
 */
#include "src/features/review_import/core/review_state.hpp"

#include "lib/uicore/translate.hpp"
#include "src/marks/parked_marks.hpp"

namespace halvoren::review_import_feature {

namespace ri = review_import;

// Null without a workbook or with an index past its sheets. The pointer goes into s.workbook, so
// it dangles once a new workbook is taken.
const ri::ReviewSheet* current_sheet(const ReviewImportState& s) {
  if (!s.workbook || s.sheet_index >= s.workbook->sheets.size()) return nullptr;
  return &s.workbook->sheets[s.sheet_index];
}

// Clearing the ticks key makes refresh_rows rebuild the ticks even when detection lands on the
// same filter column as before, since its values may differ under a new sheet or header row.
void detect_columns(ReviewImportState& s) {
  const ri::ReviewSheet* sheet = current_sheet(s);
  s.columns = sheet ? ri::detect_columns(*sheet, s.header_row) : ColumnMapping{};
  s.filter_ticks_key.reset();
  s.results.clear();
}

void select_sheet(ReviewImportState& s, std::size_t index) {
  if (!s.workbook || s.workbook->sheets.empty()) return;
  s.sheet_index = std::min(index, s.workbook->sheets.size() - 1);
  s.header_row = ri::find_header_row(s.workbook->sheets[s.sheet_index]);
  detect_columns(s);
}

void take_workbook(ReviewImportState& s, WorkbookRead read) {
  if (!read.workbook) {
    s.error = read.error;
    return;
  }
  s.workbook = std::move(read.workbook);
  s.workbook_path = read.path;
  // The serial is part of RowsKey, so loading the same file again still rebuilds the rows when
  // sheet, header and columns come out equal.
  ++s.workbook_serial;
  select_sheet(s, 0);
}

void refresh_rows(ReviewImportState& s) {
  const ri::ReviewSheet* sheet = current_sheet(s);
  const auto filter = s.columns[ri::ColumnRole::Filter];
  if (!s.filter_ticks_key || *s.filter_ticks_key != filter) {
    s.filter_ticks_key = filter;
    s.filter_values = sheet ? ri::collect_filter_values(*sheet, s.header_row, filter) : decltype(s.filter_values){};
    s.filter_ticks = ri::default_filter_ticks(s.filter_values);
    s.rows_key.reset();
  }
  ReviewImportState::RowsKey key{s.workbook_serial, s.sheet_index, s.header_row, s.columns, s.filter_ticks,
                                 s.sheet_time_zone, static_cast<int>(uicore::current_ui_language())};
  if (s.rows_key && *s.rows_key == key) return;
  // A changed tick, zone or language leaves these four fields equal, so the filter values are not
  // collected again and just the rows are rebuilt.
  if (!s.rows_key || s.rows_key->workbook != key.workbook || s.rows_key->sheet != key.sheet ||
      s.rows_key->header != key.header || s.rows_key->columns != key.columns)
    s.filter_values = sheet ? ri::collect_filter_values(*sheet, s.header_row, filter) : decltype(s.filter_values){};
  s.rows_key = key;
  ri::RowsInput in{sheet, s.workbook && s.workbook->date1904, s.header_row, s.columns, &s.filter_ticks,
                   ri::resolve_sheet_zone(s.sheet_time_zone)};
  s.rows = ri::build_review_rows(in);
  s.unreadable = 0;
  for (const auto& r : s.rows) s.unreadable += r.unreadable_time;
}

bool job_running(const ReviewImportState& s) { return s.job.has_value(); }

void poll_match_job(ReviewImportState& s) {
  if (!s.job) return;
  bool over = false;
  for (;;) {
    auto r = s.job->events.try_recv();
    if (r.status == platform::RecvStatus::Empty) break;
    if (!r.has_value()) {  // closed
      // A closed channel is normal after a final event taken in this same call; without one the
      // job ended before giving a result.
      if (!over) {
        s.error = std::string(uicore::translate("Matching ended unexpectedly. Nothing was marked."));
        s.progress_text.clear();
      }
      over = true;
      break;
    }
    if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
      s.error = failed->text;
      s.progress_text.clear();
      over = true;
      continue;
    }
    auto& e = std::get<MatchJobEvent>(*r.value);
    if (auto* p = std::get_if<ri::MatchProgress>(&e)) {
      s.progress_text = p->text;
    } else if (auto* d = std::get_if<ri::MatchDone>(&e)) {
      s.results = std::move(d->matches);
      s.messages_scanned = d->scanned;
      s.progress_text.clear();
      s.shown_outcome = 0;
      over = true;
    } else if (auto* f = std::get_if<ri::MatchFailed>(&e)) {
      s.error = f->text;
      s.progress_text.clear();
      over = true;
    }
  }
  // The job is dropped after the loop because the loop still reads from its channel.
  if (over) s.job.reset();
}

void check_open_archive(ReviewImportState& s, const std::optional<std::filesystem::path>& open) {
  if (s.results.empty()) return;
  const auto& was = s.run.open;
  const bool changed = (!was && open) || (was && !open) || (was && open && !marks::same_archive_path(*was, *open));
  if (!changed) return;
  s.results.clear();
  s.notice = std::string(uicore::translate("The open archive changed. Match again."));
}

bool can_match(const ReviewImportState& s, bool archive_open) {
  return s.workbook && archive_open && !s.rows.empty() && s.columns[ri::ColumnRole::Subject] &&
         (s.columns[ri::ColumnRole::SentTime] || s.columns[ri::ColumnRole::ReceivedTime]) && !s.job;
}

std::vector<ResultEntry> build_result_entries(const std::vector<RowMatch>& results, std::uint8_t shown) {
  std::vector<ResultEntry> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const RowMatch& r = results[i];
    if (static_cast<std::uint8_t>(r.outcome) != shown) continue;
    out.push_back({EntryKind::Header, i, 0});
    std::uint64_t hidden = 0;
    for (std::size_t c = 0; c < r.candidates.size(); ++c) {
      const bool ticked = c < r.ticked.size() && r.ticked[c];
      const auto& cand = r.candidates[c];
      // For a confident row whose candidates match on subject and time, subject alone, subject and
      // time, and time alone, with the first ticked, candidates 0 and 2 are listed and the note
      // carries 2.
      const bool listed = c == 0 || r.outcome != ri::MatchOutcome::Confident || ticked ||
                          (cand.subject_match && cand.time_match);
      if (listed) out.push_back({EntryKind::Candidate, i, c});
      else ++hidden;
    }
    if (hidden > 0) out.push_back({EntryKind::Note, i, hidden});
  }
  return out;
}

void untick_all(std::vector<RowMatch>& results) {
  for (auto& r : results) r.ticked.assign(r.ticked.size(), false);
}

namespace {
// Candidate 0 is taken as the best, so ticks {false, true} become {true, false}. Rows with no
// ticks are skipped, as there is no element 0 to set.
void tick_best(std::vector<RowMatch>& results, ri::MatchOutcome o) {
  for (auto& r : results) {
    if (r.outcome != o || r.ticked.empty()) continue;
    r.ticked.assign(r.ticked.size(), false);
    r.ticked[0] = true;
  }
}
}  // namespace

void tick_best_in_ambiguous(std::vector<RowMatch>& results) { tick_best(results, ri::MatchOutcome::Ambiguous); }
void tick_all_confident(std::vector<RowMatch>& results) { tick_best(results, ri::MatchOutcome::Confident); }

// Counts by outcome and first candidate, whatever is ticked. A slot number at or above slots is
// left out, which keeps the index inside the vector.
std::vector<std::uint64_t> confident_by_slot(const std::vector<RowMatch>& results, std::size_t slots) {
  std::vector<std::uint64_t> out(slots, 0);
  for (const auto& r : results)
    if (r.outcome == ri::MatchOutcome::Confident && !r.candidates.empty() && r.candidates[0].message->archive_slot < slots)
      ++out[r.candidates[0].message->archive_slot];
  return out;
}

}  // namespace halvoren::review_import_feature
