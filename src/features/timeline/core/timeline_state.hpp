#pragma once
// The activity timeline's state for the run, its whole-archive scan job and
// the per-frame drain and bucket cache. GUI-free.
//
// The scan runs on the job board ("timeline") over the context's source
// opener, for every kind of evidence: a saved scan of the same evidence is
// used when there is one; otherwise the delivery time of every message from
// the top folder down is read and saved (not for a loose folder). A result
// of evidence that has since closed is dropped; RUN_TIMELINE_ARCHIVE_SCAN is
// recorded with the scanned evidence's generation.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/comm_walk/time_bins.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/loose/email_list.hpp"
#include "src/loose/folder_scan.hpp"

namespace halvoren::evidence {
class CustodySink;
}
namespace halvoren::shell {
class JobBoard;
}

namespace halvoren::timeline {

using comm_walk::TimelineBuckets;
using comm_walk::TimelineGrouping;

struct ScanProgress {
  std::string folder;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct ScanDone {
  std::vector<std::uint64_t> filetimes;
  std::vector<std::string> skipped_folders;
  std::uint64_t folders = 0;     // folders of the walk
  bool loose = false;            // a loose source: the status names the undated messages
  std::uint64_t undated = 0;
  bool from_saved = false;
};
struct ScanFailed {
  std::string reason;  // English
};
using ScanEvent = std::variant<ScanProgress, ScanDone, ScanFailed>;

enum class TimelineScope : std::uint8_t { CurrentFolder = 0, WholeArchive = 1, NotBuilt = 2 };

// A quiet stretch between two neighbouring bins of the Day, Week or Month
// axis that are not neighbours in time: after bin `after`, `missing` days,
// weeks or months without a message.
struct QuietGap {
  std::size_t after = 0;
  std::int64_t missing = 0;
};

struct TimelineWindow {
  bool open = false;
  TimelineGrouping grouping = TimelineGrouping::Day;
  float zoom = 1.0f;
  std::optional<std::vector<std::uint64_t>> archive_timestamps;
  std::vector<std::string> unreadable_folders;
  std::optional<TimelineBuckets> buckets;
  TimelineScope buckets_scope = TimelineScope::NotBuilt;
  std::uint64_t buckets_input_count = 0;
  std::optional<ScanProgress> scan_progress;
  bool scan_requested = false;
  // The last scan failed (or its worker ended without a result): the
  // automatic request waits for the examiner's button or other evidence.
  bool scan_failed = false;
  bool focus_request = false;
  // Where the chart drew each bar in the last frame (window points), for
  // the pointer and window tests.
  struct DrawnBar {
    float x0 = 0, x1 = 0, top = 0, bottom = 0;
    bool anomaly = false;
  };
  std::vector<DrawnBar> drawn_bars;
  // The axis labels drawn in the last frame, and the hover text of the bar
  // under the pointer (empty when none).
  std::vector<std::string> drawn_labels;
  std::vector<std::size_t> drawn_label_bins;  // the bin of each drawn label
  // The quiet gaps drawn between bins in the last frame.
  struct DrawnGap {
    float x0 = 0, x1 = 0;
    QuietGap gap;
  };
  std::vector<DrawnGap> drawn_gaps;
  std::string hover_text;
  std::string peak_line;  // the peak rule's line drawn in the last frame
};

// What the scan is started with (taken on the UI thread).
struct ScanInputs {
  evidence::SourceOpener opener;
  std::uint64_t generation = 0;
  std::optional<int> worker_fd;       // none for a loose folder
  std::optional<std::string> sha256;
  std::string source_path;
};

struct TimelineFeature {
  TimelineWindow window;
  std::optional<platform::Job<ScanEvent>> job;
  std::uint64_t job_generation = 0;
};

void run_timeline_scan(ScanInputs in, const platform::Sender<platform::JobEvent<ScanEvent>>& tx,
                       const platform::CancelFlag& cancel);
bool scan_running(const TimelineFeature& f);
// Starts the scan unless one runs; a job that cannot start leaves no
// running state and says why in `failure`.
bool start_timeline_scan(TimelineFeature& f, shell::JobBoard* jobs, ScanInputs in, std::string* failure = nullptr);

// Takes what the scan sent: the new status line when it changed. A result
// for another generation is dropped; a Done is recorded in custody under
// the scanned generation.
std::optional<uicore::LocalText> drain_timeline_scan(TimelineFeature& f, std::uint64_t current_generation,
                                                     evidence::CustodySink* custody);
// Other evidence: the old file's times, folders, bins and scan go.
void forget_evidence(TimelineFeature& f);

// The frame's scope and its count, and the scope line.
struct FrameScope {
  TimelineScope scope = TimelineScope::CurrentFolder;
  std::uint64_t count = 0;
  std::string line;
};
FrameScope frame_scope(const TimelineWindow& w, const std::vector<std::int64_t>& folder_times,
                       const std::optional<std::string>& folder_name);
// The folder on show in the main window: the received time of each of its
// rows (0 when it has none) and its name (none: no folder is selected).
struct FolderOnShow {
  std::vector<std::int64_t> times;
  std::optional<std::string> name;
};
// That of a loose folder or OLM archive: the entries its list shows (of
// the folder picked in the list, or every entry, as the list's filter
// leaves them), their dates, named by the picked folder's path or else by
// `top_name`, the opened folder's or archive's name.
FolderOnShow loose_folder_on_show(const std::vector<loose::EmailEntry>& entries, const loose::EmailFilterState& filter,
                                  const std::string& top_name);
// Rebuilds the bins when the grouping, scope or count changed.
void refresh_buckets(TimelineWindow& w, const FrameScope& scope, const std::vector<std::int64_t>& folder_times);

std::uint64_t anomaly_count(const TimelineBuckets& b);
std::string summary_line(const TimelineBuckets& b, TimelineGrouping grouping);
std::string unreadable_line(const TimelineWindow& w);
std::string progress_line(const ScanProgress& p);

// The count axis: top value and step.
struct AxisTicks {
  std::uint64_t top = 1;
  std::uint64_t step = 1;
};
AxisTicks axis_ticks(std::uint64_t largest);
// The bins that get a label (every k-th and the last) for a plot width.
std::vector<std::size_t> labelled_bins(std::size_t bins, float plot_width);
// A bin label shortened by grouping (03-07, W09, Mar), or whole
// (2024-03-07, 2024-W09, Mar 2024) with `with_year`.
std::string short_label(const std::string& label, TimelineGrouping grouping, bool with_year = false);
// The axis labels of the labelled bins: each short, but whole at the
// first and wherever its year is not the year of the label before it.
std::vector<std::string> axis_labels(const TimelineBuckets& b, const std::vector<std::size_t>& labelled);
// The quiet gaps of the bins (none for hour of day and weekday).
std::vector<QuietGap> quiet_gaps(const TimelineBuckets& b);
// "3 days" / "12 weeks" / "1 month", and the gap's hover: its first and
// last quiet slot and that length.
std::string gap_length_text(TimelineGrouping grouping, std::int64_t missing);
std::string gap_hover_text(const TimelineBuckets& b, const QuietGap& gap);
// The unusual-peak rule as the window states it: the threshold it ran
// with over these bins, or why it flagged nothing.
std::string peak_rule_line(const TimelineBuckets& b);
// Whether the accepted times of the bins lie in more than one UTC year.
bool spans_several_years(const comm_walk::TimelineBuckets& b);

}  // namespace halvoren::timeline
