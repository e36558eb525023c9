/*
 * Builds and refreshes the state behind a view of one evidence file's custody log: its rows, a
 * labelled line per segment, key and chain head texts, and verification results. refresh_activity
 * pulls the key, session and segment paths from the sink, and re-reads the rest only when the
 * segments changed; the text functions then turn that state into translated wording. The listing
 * labels come from two passes, first each file alone and then the signature chain. Row keys and
 * the selection refer to rows by position, so whatever reorders or replaces the rows has to bring
 * the keys along.
 */
#include "src/features/custody/core/activity_model.hpp"

#include <algorithm>
#include <map>

#include "lib/integrity/custody_key.hpp"
#include "lib/uicore/settings.hpp"

#include "lib/integrity/custody_seal.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::custody {

namespace fs = std::filesystem;
using uicore::translate;
using uicore::translate_fill;

namespace {
using platform::is_valid_utf8;

// Keeps row_keys parallel to rows: key i belongs to row i. It has to run after each sort or
// re-read, or a key would name a different row.
void rebuild_keys(ActivityModel& m) {
  m.row_keys.clear();
  m.row_keys.reserve(m.rows.size());
  for (const auto& r : m.rows) m.row_keys.push_back(integrity::activity_row_key(r));
}

// Cursor and anchor index rows; after a re-read they may point past the end.
void clamp_selection(ActivityModel& m) {
  auto& s = m.selection;
  // With no rows there is no valid index to clamp to, so both flags are dropped. Otherwise an
  // index past the end moves to the last row: cursor 9 with 4 rows becomes 3.
  if (m.rows.empty()) {
    s.has_cursor = s.has_anchor = false;
    return;
  }
  if (s.has_cursor && s.cursor >= m.rows.size()) s.cursor = m.rows.size() - 1;
  if (s.has_anchor && s.anchor >= m.rows.size()) s.anchor = m.rows.size() - 1;
}
}  // namespace

// Returns 0 when there are no segments. The number comes from the last path's name; if that name
// yields none, the count of paths stands in, so four paths with an unreadable last number give 4.
unsigned newest_segment_number(const ActivityModel& m) {
  if (m.segments.empty()) return 0;
  return integrity::custody_segment_number(m.segments.back()).value_or(static_cast<unsigned>(m.segments.size()));
}

namespace {
// The banner's lines, the key and the head: read with the rows.
void read_listing(ActivityModel& m) {
  m.listing.clear();
  m.sealed = false;
  // Without a key the listing stays empty and sealed stays false, because both missing segment
  // names and the chain check need the key.
  if (!m.key) return;
  std::map<unsigned, fs::path> files;
  for (const auto& p : m.segments) {
    std::error_code ec;
    // The error_code overload turns a filesystem error into false, so a path that cannot be
    // examined is left out here and its gap is listed as missing below. A name without a number
    // counts as segment 1, and emplace keeps the first path seen for a number.
    if (fs::is_regular_file(p, ec)) files.emplace(integrity::custody_segment_number(p).value_or(1), p);
  }
  const unsigned newest = files.empty() ? 0 : files.rbegin()->first;
  using L = ActivityModel::SegmentLabel;
  for (unsigned n = 1; n <= newest; ++n) {
    ActivityModel::SegmentLine line;
    line.number = n;
    auto it = files.find(n);
    if (it == files.end()) {
      line.name = integrity::custody_segment_file_name(*m.key, n);
      line.label = L::Missing;
      m.listing.push_back(std::move(line));
      continue;
    }
    line.name = segment_display_name(it->second);
    const auto scan = integrity::scan_custody_segment(it->second);
    switch (scan.state) {
      case integrity::SegmentSealState::Sealed: line.label = L::Sealed; break;
      case integrity::SegmentSealState::ChangedAfterSeal: line.label = L::ChangedAfterSeal; break;
      case integrity::SegmentSealState::BrokenSeal: line.label = L::SealBroken; break;
      case integrity::SegmentSealState::FooterCut: line.label = L::FooterCut; break;
      case integrity::SegmentSealState::Unreadable: line.label = L::Unreadable; break;
      case integrity::SegmentSealState::Missing: line.label = L::Missing; break;
      case integrity::SegmentSealState::Unsealed:
        // An unsealed segment is Open only if it is the newest and belongs to the session now
        // writing. One left by another session is NotSealed, which unsealed_notices reports.
        line.label = n == newest && !m.writing_session.empty() &&
                             integrity::is_own_open_segment(it->second, m.writing_session)
                         ? L::Open
                         : L::NotSealed;
        break;
    }
    // This is decided from the file scan alone, before the chain pass can change the label. A
    // segment changed after its seal still counts as sealed here, so segment_is_open does not show
    // it as open.
    if (n == newest) m.sealed = line.label == L::Sealed || line.label == L::ChangedAfterSeal;
    m.listing.push_back(std::move(line));
  }
  // The seals checked, and the chain with them: a seal that does not hold
  // or does not join is never listed as SEALED, and segments deleted from
  // the end of the log are listed as such.
  integrity::ChainCheckOptions options;
  options.writing_session = m.writing_session;
  options.use_installation_head = true;
  const auto verdict = integrity::verify_custody_chain(*m.key, std::nullopt, std::nullopt, options);
  for (const auto& r : verdict.segments) {
    // Numbers beyond the listing are segments with no file up to the newest one found. They get a
    // line only when the verdict says they were deleted after the recorded head; other such
    // entries are skipped.
    if (r.number > m.listing.size()) {
      if (!r.deleted_after_head) continue;
      ActivityModel::SegmentLine line;
      line.number = r.number;
      line.name = integrity::custody_segment_file_name(*m.key, r.number);
      m.listing.push_back(std::move(line));
    }
    // Segment numbers start at 1 and the listing at 0, so segment 3 is at index 2.
    auto& line = m.listing[r.number - 1];
    using S = integrity::ChainSegmentState;
    if (r.state == S::Missing) {
      line.label = r.deleted_after_head ? L::Deleted : L::Missing;
    } else if (r.state == S::Invalid) {
      // The chain pass replaces only Sealed, Open and NotSealed. Labels such as ChangedAfterSeal
      // or FooterCut already name a more specific fault in the file and are kept.
      if (line.label == L::Sealed || line.label == L::Open || line.label == L::NotSealed) line.label = L::SignatureInvalid;
    } else if (r.chain_problem && (line.label == L::Sealed || line.label == L::Open || line.label == L::NotSealed)) {
      line.label = L::ChainBroken;
    } else if ((r.state == S::UnknownKey || r.state == S::OtherKey) && line.label == L::Sealed) {
      // Reached only when no chain problem was reported, so a broken chain takes precedence over
      // an unknown or different key.
      line.label = L::ForeignKey;
    }
  }
}

// Uses m.key, so refresh_activity has to set it first. The identity read has three outcomes: an
// error fills key_problem, an identity fills the fingerprint, and no identity leaves both empty,
// which key_line_text words as no key yet.
void read_identity(ActivityModel& m, const evidence::CustodySink* sink) {
  m.key_fingerprint.reset();
  m.key_problem.reset();
  auto id = integrity::read_custody_identity();
  if (!id) {
    m.key_problem = id.error();
  } else if (*id) {
    m.key_fingerprint = (*id)->fingerprint;
  }
  m.chain_head = m.key ? integrity::custody_chain_head(*m.key) : std::nullopt;
  m.opening_report.reset();
  if (m.key && sink)
    if (auto found = sink->found_chain(*m.key)) m.opening_report = opening_report_text(*found);
  auto settings = uicore::load_shared_settings();
  // An empty address in the settings is treated as none, so apply_timestamp_choice only has to
  // test whether tsa_url is set.
  m.tsa_url = settings.tsa_url && !settings.tsa_url->empty() ? settings.tsa_url : std::nullopt;
}
}  // namespace

// Brings the model up to date with the log; a null log clears the key, session and segments. The
// counters, timestamp error, key and paths are refreshed on every call, while the files' contents
// are read again only if the stamp or the paths differ from the last read. The reads counter
// forces the first read even when there are no segments to compare.
void refresh_activity(ActivityModel& m, const evidence::CustodySink* log) {
  m.segments.clear();
  m.refused = log ? log->refused() + log->unwritten() : 0;
  m.timestamp_error = log ? log->last_timestamp_error() : std::nullopt;
  m.key = log ? log->log_key() : std::nullopt;
  m.writing_session = log ? log->session_id() : std::string();
  if (m.key) m.segments = integrity::custody_segment_paths(*m.key);
  auto stamp = integrity::segment_stamp(m.segments);
  // The paths are compared too: another evidence file's log may happen to
  // have segments of the same sizes. A seal changes the newest segment's
  // size, so the seal states are read again only with the rows.
  if (stamp == m.segment_sizes && m.segments == m.read_paths && m.reads > 0) return;
  // Listing and identity both depend on the key set above, and the listing also on
  // writing_session. The rows are sorted before their keys are built, and the selection is clamped
  // once the new row count is known.
  read_listing(m);
  read_identity(m, log);
  m.rows = integrity::read_activity_rows(m.segments);
  integrity::sort_activity_rows(m.rows, m.sort);
  rebuild_keys(m);
  clamp_selection(m);
  // The stamp was taken before the files were read, so a segment that grows during the read
  // differs from it on the next call and is read again.
  m.segment_sizes = std::move(stamp);
  m.read_paths = m.segments;
  ++m.reads;
}

void click_activity_header(ActivityModel& m, integrity::ActivityColumn column) {
  integrity::click_activity_column(m.sort, column);
  integrity::sort_activity_rows(m.rows, m.sort);
  rebuild_keys(m);
}

// Splits the text on whitespace and commas and accepts at most one fingerprint and one chain head,
// in either order. Empty text is valid and leaves both unset. The first token that fits neither
// open slot ends the parse with an error, so a second fingerprint is not silently ignored.
std::expected<VerifyAgainst, std::string> parse_verify_against(std::string_view text) {
  VerifyAgainst out;
  std::size_t start = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; };
  while (start < text.size()) {
    while (start < text.size() && is_space(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end == start) break;
    std::string token(text.substr(start, end - start));
    start = end;
    // Matching uses a copy with A to F lowered, so upper-case hex is accepted, while the error
    // message quotes the token as it was typed.
    std::string lower = token;
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    // A token of 32 hex digits is taken as the fingerprint only while none is set; a later one
    // falls through to the chain head test.
    if (!out.fingerprint && lower.size() == 32 && lower.find_first_not_of("0123456789abcdef") == std::string::npos) {
      out.fingerprint = lower;
      continue;
    }
    if (!out.head) {
      if (auto head = integrity::parse_chain_head(lower)) {
        out.head = *head;
        continue;
      }
    }
    return std::unexpected(translate_fill(
        "Verify against…: {p0} is neither a key fingerprint (32 hexadecimal digits) nor a chain head "
        "(segment:digest).",
        {{"p0", token}}));
  }
  return out;
}

// Checks the chain on request, against what the examiner entered. If that text does not parse,
// only the error is set and the previous report stays. Without a key the result counts as failed,
// since nothing could be verified.
void verify_activity(ActivityModel& m, shell::AppState& state) {
  auto against = parse_verify_against(m.verify_against);
  if (!against) {
    m.verify_against_error = against.error();
    return;
  }
  m.verify_against_error.reset();
  if (!m.key) {
    m.verify_report = no_segments_text(false);
    m.verify_failed = true;
    state.status_text = *m.verify_report;
    return;
  }
  integrity::ChainCheckOptions options;
  options.writing_session = m.writing_session;
  // Without a head given, this installation's own record of the log finds
  // a log deleted or cut back since it sealed it.
  options.use_installation_head = true;
  const auto verdict = integrity::verify_custody_chain(*m.key, against->fingerprint, against->head, options);
  auto report = integrity::build_verify_report(verdict);
  m.verify_report = std::move(report.report);
  // Unprotected entries and an absent log count as failure too, not just checks that failed
  // outright.
  m.verify_failed = report.failures > 0 || report.unprotected > 0 || report.no_log;
  state.status_text = std::move(report.status);
}

// A time stamp needs both the choice and a configured address. In any other case the sink's
// setting is cleared, so an earlier choice does not carry over to the next seal.
void apply_timestamp_choice(const ActivityModel& m, evidence::CustodySink* sink) {
  if (!sink) return;
  if (m.timestamp_seal && m.tsa_url) {
    sink->set_seal_timestamp(evidence::CustodySink::SealTimestamp{*m.tsa_url, {}});
  } else {
    sink->set_seal_timestamp(std::nullopt);
  }
}

// True when a key is known but no listed segment still exists. An empty listing also qualifies,
// because all_of is true for an empty range.
bool no_log_found(const ActivityModel& m) {
  using L = ActivityModel::SegmentLabel;
  return m.key.has_value() && std::all_of(m.listing.begin(), m.listing.end(), [](const auto& line) {
           return line.label == L::Missing || line.label == L::Deleted;
         });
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

// The index is a zero-based position in m.segments, not a segment number. Only the last position
// can be open, and only while the newest segment is not sealed.
bool segment_is_open(const ActivityModel& m, std::size_t index) {
  return !m.sealed && index + 1 == m.segments.size();
}

std::string sealed_notice_text(std::size_t segments) {
  return translate_fill(
      "The newest segment is sealed. The next recorded action opens segment {p0} automatically, carrying this "
      "one's signature - nothing is lost and nothing already signed is touched.",
      {{"p0", std::to_string(segments + 1)}});
}

// Works from the labels left by the chain pass, so a segment relabelled there, for example as
// ChainBroken, gets no notice here. An unsealed segment with later lines after it is worded as
// found that way; the last line is described as not sealed.
std::vector<std::string> unsealed_notices(const ActivityModel& m) {
  std::vector<std::string> out;
  for (const auto& line : m.listing) {
    if (line.label != ActivityModel::SegmentLabel::NotSealed) continue;
    const auto num = std::to_string(line.number);
    const auto k = std::to_string(rows_in_segment(m, line.number));
    if (line.number < m.listing.back().number) {
      out.push_back(translate_fill(
          "Segment {m} was found without a seal: its {k} entries are not protected by a signature.",
          {{"m", num}, {"k", k}}));
    } else {
      out.push_back(translate_fill("Segment {m} is not sealed: its {k} entries are not protected by a signature.",
                                   {{"m", num}, {"k", k}}));
    }
  }
  return out;
}

std::string segment_label_text(ActivityModel::SegmentLabel label) {
  using L = ActivityModel::SegmentLabel;
  switch (label) {
    case L::Sealed: return std::string(translate("SEALED"));
    case L::Open: return std::string(translate("OPEN"));
    case L::NotSealed: return std::string(translate("NOT SEALED"));
    case L::ChangedAfterSeal: return std::string(translate("CHANGED AFTER SEAL"));
    case L::SealBroken: return std::string(translate("SEAL BROKEN"));
    case L::FooterCut: return std::string(translate("FOOTER CUT SHORT"));
    case L::Missing: return std::string(translate("MISSING"));
    case L::Unreadable: return std::string(translate("UNREADABLE"));
    case L::SignatureInvalid: return std::string(translate("SIGNATURE INVALID"));
    case L::ChainBroken: return std::string(translate("CHAIN BROKEN"));
    case L::Deleted: return std::string(translate("DELETED"));
    case L::ForeignKey: return std::string(translate("SEALED BY A KEY NOT KNOWN HERE"));
  }
  return {};
}

// Returns nothing in two cases: the chain verified and a head was recorded here, or there is
// neither a log nor a recorded head. A missing log with a recorded head is therefore still
// reported.
std::optional<std::string> opening_report_text(const integrity::ChainVerdict& found) {
  const auto report = integrity::build_verify_report(found);
  if (found.verified() && !found.no_head_recorded_here) return std::nullopt;
  if (found.no_log() && !found.recorded_head) return std::nullopt;
  return std::string(translate("Found when this evidence file was opened, before anything was written to its log:")) +
         "\n" + report.status + (report.report.empty() ? std::string() : "\n" + report.report);
}

std::string timestamp_error_text(const std::string& reason) {
  return translate_fill("The last seal was not time-stamped: {e}", {{"e", reason}});
}

// A key that cannot be used is reported ahead of any fingerprint; with neither set, the key has
// not been made yet.
std::string key_line_text(const ActivityModel& m) {
  if (m.key_problem) return translate_fill("Signing key cannot be used: {reason}", {{"reason", *m.key_problem}});
  if (m.key_fingerprint) return translate_fill("Signing key fingerprint: {p0}", {{"p0", *m.key_fingerprint}});
  return std::string(translate("Signing key: none yet - it is made when the first segment is sealed."));
}

std::string head_line_text(const ActivityModel& m) {
  if (m.chain_head) return translate_fill("Chain head: {p0}", {{"p0", integrity::chain_head_text(*m.chain_head)}});
  return std::string(translate("Chain head: none yet - no segment is sealed."));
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
  // Only the column the rows are sorted by carries an arrow, so an ascending sort by time reads
  // "TIME ▴".
  if (m.sort.column == column) label += m.sort.ascending ? " ▴" : " ▾";
  return label;
}

}  // namespace halvoren::custody
