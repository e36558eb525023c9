#pragma once
// What the activity window shows, without drawing: the segment list of the
// bound log, the rows of every segment (re-read only when a segment's size
// or the list changes), the sort, the selection and the last verification,
// plus the texts of the chain banner. The model lives as long as the
// application, so rows, marks and the report survive closing the window.
#include <cstdint>
#include <expected>
#include <string_view>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/integrity/activity.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "src/evidence/custody_sink.hpp"
#include "lib/integrity/row_selection.hpp"
#include "src/features/custody/core/log_folder.hpp"
#include "src/shell/app_state.hpp"

namespace halvoren::custody {

struct ActivityModel {
  // Kept between frames.
  std::vector<integrity::ActivityRow> rows;  // sorted
  std::vector<std::string> row_keys;         // activity_row_key of each row, same order
  std::vector<std::uint64_t> segment_sizes;  // stamp of the last read
  std::vector<std::filesystem::path> read_paths;  // the segment list of the last read
  integrity::ActivitySort sort;              // TIME, descending
  integrity::RowSelection selection;
  std::optional<std::string> verify_report;
  // The report names a failed segment (an invalid signature, a segment that
  // could not be verified, a broken join), an unprotected one, or no log at
  // all: drawn in the warning colour. Kept
  // as a flag because the report's words are translated.
  bool verify_failed = false;

  // "Verify against…": a key fingerprint (32 hexadecimal digits) and/or a
  // recorded chain head ("{segment}:{digest}"); empty checks against this
  // installation's key. A text that is neither gives `verify_against_error`.
  std::string verify_against;
  std::optional<std::string> verify_against_error;
  // "Time-stamp the custody seal": ticked by the examiner for this run;
  // only offered while settings.ini names a time-stamp authority.
  bool timestamp_seal = false;
  std::optional<std::string> tsa_url;  // settings.ini tsa_url, when set
  // Why the last seal of this run was not time-stamped, whole (the
  // authority's own words included); none when it was, or none was asked.
  std::optional<std::string> timestamp_error;

  // One line of the chain banner per segment number, gaps included.
  enum class SegmentLabel {
    Sealed,
    Open,
    NotSealed,
    ChangedAfterSeal,
    SealBroken,
    FooterCut,
    Missing,
    Unreadable,
    SignatureInvalid,  // the seal's signature does not hold
    ChainBroken,       // the seal holds, but the segment does not join the chain
    Deleted,           // gone from the end of a log this installation sealed further
    ForeignKey,        // sealed by a key that is not known here
  };
  struct SegmentLine {
    unsigned number = 0;
    std::string name;  // file name, or the name the missing file would have
    SegmentLabel label = SegmentLabel::Missing;
  };
  std::vector<SegmentLine> listing;
  // The installation's signing key and the chain head, as the files say.
  std::optional<std::string> key_fingerprint;
  std::optional<std::string> key_problem;  // the key file exists but cannot be used
  std::optional<integrity::ChainHead> chain_head;
  // What the check of the log found when this evidence was opened, before
  // anything was written to it: shown while the chain did not verify then.
  std::optional<std::string> opening_report;

  // "open folder": the hand-off to the file manager and its failure.
  LogFolderHandOff log_folder;

  // Taken afresh every frame by refresh_activity().
  std::vector<std::filesystem::path> segments;
  std::optional<std::string> key;      // the log shown
  std::string writing_session;         // the run's session (its open segment)
  bool sealed = false;
  std::uint64_t refused = 0;
  std::size_t reads = 0;  // how often the rows were read (tests)
};

// One frame's refresh from the log (none: no custody log). Lists the bound
// file's segments, the sealed flag and the refused count, and re-reads the
// rows when the segment list or any segment's size changed.
void refresh_activity(ActivityModel& m, const evidence::CustodySink* sink);
// The segment-number of the newest listed segment (0 without any).
unsigned newest_segment_number(const ActivityModel& m);
// A click on a column header: the sort changes and the rows are re-sorted.
void click_activity_header(ActivityModel& m, integrity::ActivityColumn column);
// Verifies the chain (against `verify_against` when given); the report is
// kept in the model, the status line of `state` set. A "Verify against…"
// text that cannot be read verifies nothing and sets verify_against_error.
void verify_activity(ActivityModel& m, shell::AppState& state);
// Reads "Verify against…": none inside for an empty text.
struct VerifyAgainst {
  std::optional<std::string> fingerprint;
  std::optional<integrity::ChainHead> head;
};
std::expected<VerifyAgainst, std::string> parse_verify_against(std::string_view text);
// Hands the time-stamp choice to the sink: a request at each seal only while
// the box is ticked and settings.ini names an authority.
void apply_timestamp_choice(const ActivityModel& m, evidence::CustodySink* sink);

// A log is bound but none of its segment files exists (deleted, or not
// written yet).
bool no_log_found(const ActivityModel& m);

// ---- Texts --------------------------------------------------------------
// With no segment listed: no evidence open, or its hash still being taken.
std::string no_segments_text(bool evidence_open);
std::string chain_banner_title(std::size_t segments);
// The segment's file name; "(unnamed)" when it has none or it is not
// valid UTF-8.
std::string segment_display_name(const std::filesystem::path& path);
std::size_t rows_in_segment(const ActivityModel& m, unsigned segment);
// "OPEN" for the newest segment while it is not sealed, else "SEALED".
bool segment_is_open(const ActivityModel& m, std::size_t index);
std::string sealed_notice_text(std::size_t segments);
// One line per segment that is not this run's and has no seal: found
// without a seal (a later segment follows), or not sealed (the newest).
std::vector<std::string> unsealed_notices(const ActivityModel& m);
std::string segment_label_text(ActivityModel::SegmentLabel label);
// The banner's lines for the chain as it was found at open: a title and
// the verdict; none when it verified then (or the log was new).
std::optional<std::string> opening_report_text(const integrity::ChainVerdict& found);
// "The last seal was not time-stamped: {e}" with the whole reason.
std::string timestamp_error_text(const std::string& reason);
std::string key_line_text(const ActivityModel& m);
std::string head_line_text(const ActivityModel& m);
std::string refused_warning_text(std::uint64_t refused);
std::string counts_text(std::size_t rows);
std::string marked_text(std::size_t marked);
// " ▴" / " ▾" after the sort column's header.
std::string header_label(const ActivityModel& m, integrity::ActivityColumn column);

}  // namespace halvoren::custody
