#include "src/features/custody/core/activity_model.hpp"

#include <algorithm>

#include "lib/integrity/custody_seal.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::custody {

namespace fs = std::filesystem;
using uicore::translate;
using uicore::translate_fill;

namespace {
using platform::is_valid_utf8;

void rebuild_keys(ActivityModel& m) {
  m.row_keys.clear();
  m.row_keys.reserve(m.rows.size());
  for (const auto& r : m.rows) m.row_keys.push_back(integrity::activity_row_key(r));
}

// Cursor and anchor index rows; after a re-read they may point past the end.
void clamp_selection(ActivityModel& m) {
  auto& s = m.selection;
  if (m.rows.empty()) {
    s.has_cursor = s.has_anchor = false;
    return;
  }
  if (s.has_cursor && s.cursor >= m.rows.size()) s.cursor = m.rows.size() - 1;
  if (s.has_anchor && s.anchor >= m.rows.size()) s.anchor = m.rows.size() - 1;
}
}  // namespace

void refresh_activity(ActivityModel& m, const evidence::CustodySink* log) {
  m.segments.clear();
  m.refused = log ? log->refused() + log->unwritten() : 0;
  const auto key = log ? log->log_key() : std::nullopt;
  if (key) m.segments = integrity::custody_segment_paths(*key);
  auto stamp = integrity::segment_stamp(m.segments);
  // The paths are compared too: another evidence file's log may happen to
  // have segments of the same sizes. A seal changes the newest segment's
  // size, so the sealed flag is read again only with the rows.
  if (stamp == m.segment_sizes && m.segments == m.read_paths && m.reads > 0) return;
  // Sealed: the newest segment of the log can no longer be appended to.
  m.sealed = key && !integrity::current_custody_segment(*key);
  m.rows = integrity::read_activity_rows(m.segments);
  integrity::sort_activity_rows(m.rows, m.sort);
  rebuild_keys(m);
  clamp_selection(m);
  m.segment_sizes = std::move(stamp);
  m.read_paths = m.segments;
  ++m.reads;
}

void click_activity_header(ActivityModel& m, integrity::ActivityColumn column) {
  integrity::click_activity_column(m.sort, column);
  integrity::sort_activity_rows(m.rows, m.sort);
  rebuild_keys(m);
}

void verify_activity(ActivityModel& m, shell::AppState& state) {
  auto report = integrity::build_verify_report(integrity::verify_custody_chain(m.segments));
  m.verify_report = std::move(report.report);
  m.verify_failed = report.failures > 0;
  state.status_text = std::move(report.status);
}

std::string no_segments_text(bool evidence_open) {
  if (!evidence_open) return std::string(translate("No evidence file is open, so there is no log for this session yet."));
  return std::string(
      translate("Hashing this evidence file to key its log - the log appears when that finishes. Actions you take "
                "now are being recorded and will be written in order, not lost."));
}

std::string chain_banner_title(std::size_t segments) {
  if (segments == 1) return std::string(translate("CUSTODY CHAIN · 1 SEGMENT"));
  return translate_fill("CUSTODY CHAIN · {n} SEGMENTS, JOINED BY SIGNATURE", {{"n", std::to_string(segments)}});
}

std::string segment_display_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::string(translate("(unnamed)"));
  return name;
}

std::size_t rows_in_segment(const ActivityModel& m, unsigned segment) {
  return static_cast<std::size_t>(
      std::count_if(m.rows.begin(), m.rows.end(), [&](const auto& r) { return r.segment == segment; }));
}

bool segment_is_open(const ActivityModel& m, std::size_t index) {
  return !m.sealed && index + 1 == m.segments.size();
}

std::string sealed_notice_text(std::size_t segments) {
  return translate_fill(
      "The newest segment is sealed. The next recorded action opens segment {p0} automatically, carrying this "
      "one's signature - nothing is lost and nothing already signed is touched.",
      {{"p0", std::to_string(segments + 1)}});
}

std::string refused_warning_text(std::uint64_t refused) {
  return translate_fill(
      "{refused} action(s) could NOT be written to any segment. This is a filesystem failure, not a seal - work "
      "on this evidence is not fully covered by the entries below.",
      {{"refused", std::to_string(refused)}});
}

std::string counts_text(std::size_t rows) {
  return translate_fill("{n} action(s) across the whole chain", {{"n", std::to_string(rows)}});
}

std::string marked_text(std::size_t marked) {
  return translate_fill("·  {nm} marked", {{"nm", std::to_string(marked)}});
}

std::string header_label(const ActivityModel& m, integrity::ActivityColumn column) {
  std::string label;
  switch (column) {
    case integrity::ActivityColumn::Time: label = translate("TIME"); break;
    case integrity::ActivityColumn::Action: label = translate("ACTION"); break;
    case integrity::ActivityColumn::Target: label = translate("TARGET"); break;
    case integrity::ActivityColumn::Detail: label = translate("DETAIL"); break;
  }
  if (m.sort.column == column) label += m.sort.ascending ? " ▴" : " ▾";
  return label;
}

}  // namespace halvoren::custody
