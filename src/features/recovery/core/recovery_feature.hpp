#pragma once
// Deleted-item recovery in the program: the run's records (running, the
// last result, the shared progress and feed, the job), the Data Recovery
// window's state (open, filters, selection, marks, details) and the save of
// an item's raw bytes. GUI-free.
//
//   RecoveryFeature f;
//   if (auto refused = start_deleted_recovery(f, start)) state.status_text = *refused;
//   ... each frame: if (auto s = drain_recovery(f, sink)) state.status_text = *s;
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/recovery/coordinator.hpp"
#include "src/recovery/filters.hpp"
#include "src/recovery/results_csv.hpp"
#include "src/recovery_methods/methods.hpp"

namespace halvoren::shell {
class JobBoard;
}
namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::recovery_feature {

using recovery::MarkKey;
using recovery::MethodRun;

// The table's selection.
struct TableSelection {
  std::optional<std::size_t> selected;  // row position in the visible list
  std::optional<std::size_t> anchor;
};

// The window's state (its open flag is the store side's
// `recovery_window_open`, which the folder pane's entry reads).
struct RecoveryWindow {
  bool hide_low_quality = true;
  bool merge_same_heap = false;
  recovery::VisibleRows rows;
  TableSelection selection;
  std::set<MarkKey> marks;
  std::optional<std::size_t> detail_item;  // index into last_result->items
  // A click or key moved the selection: the table scrolls it into view.
  bool keep_selected_in_view = false;
  // The activity page's own state (kept while the program runs): the
  // method filter, the paused flag and the list frozen by it.
  std::optional<std::size_t> feed_method;
  bool feed_paused = false;
  std::vector<recovery::RecoveryDiscovery> feed_frozen;
};

// What a finished save of raw bytes says.
struct SaveOutcome {
  bool cancelled = false;  // the dialog was cancelled: nothing more happens
  std::filesystem::path dest;
  std::uint64_t offset = 0, size = 0, written = 0;
  std::string sha256;
  std::optional<std::string> error;  // the save failed (nothing written)
};

// What a finished export of the results CSV says.
struct ExportOutcome {
  std::uint64_t result_serial = 0;  // the result the CSV was written from
  bool cancelled = false;
  std::filesystem::path dest;
  recovery::RecoveryCsvWritten written;
  std::optional<std::string> error;  // nothing written
};

struct RecoveryFeature {
  // The run.
  bool running = false;
  bool full_rescan_requested = false;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<MethodRun> last_result;
  std::uint64_t result_serial = 0;  // one more for every result stored
  std::shared_ptr<recovery::RecoveryProgress> progress;
  std::shared_ptr<recovery::RecoveryFeed> feed;  // stays until the next run
  std::optional<platform::Job<MethodRun>> job;
  std::uint64_t generation = 0;      // the evidence the run and its custody lines belong to
  std::string path_text;             // the evidence path of the run
  // Why the run's saved checkpoint was not used (English; the run scans
  // afresh): said in the window and with the outcome, kept with the result.
  std::optional<std::string> checkpoint_refused;
  std::shared_ptr<const evidence::EvidenceFile> file;  // read through duplicates only
  // The methods a run is handed (by thread index).
  recovery::MethodTable methods = recovery_methods::carving_methods();
  RecoveryWindow window;
  std::optional<platform::Job<SaveOutcome>> save_job;
  std::optional<platform::Job<ExportOutcome>> export_job;
  std::optional<std::filesystem::path> last_export_path;  // the last CSV written
  // The SHA-256 of the bytes of that CSV and the result (result_serial) it
  // was written from: a report of that result carries the hash.
  std::optional<std::string> last_export_sha256;
  std::uint64_t last_export_serial = 0;
};

// What a start needs of the open evidence.
struct StartInput {
  shell::JobBoard* jobs = nullptr;
  std::uint64_t generation = 0;
  std::shared_ptr<const evidence::EvidenceFile> file;
  evidence::SourceOpener opener;  // for the intact items
  bool newer_ost_layout = false;
  std::optional<std::string> sha256;
  evidence::CustodySink* custody = nullptr;
  std::function<void()> repaint;
};

// Starts a run unless one runs or no evidence file is open (none returned,
// nothing happens). A file whose metadata cannot be read, or a job that
// cannot start, gives "Recovery could not start: {e}" with nothing
// recorded. Otherwise BEGIN_DELETED_RECOVERY is recorded and the run's
// records are new; the last result is dropped.
std::optional<uicore::LocalText> start_deleted_recovery(RecoveryFeature& f, const StartInput& in);

// The intact items of the open evidence as a run collects them: through
// the evidence source (a PST or older OST), or the newer OST layout's reader
// over a duplicate of the evidence descriptor.
recovery::IntactItems intact_items_for(const std::shared_ptr<const evidence::EvidenceFile>& file,
                                       const evidence::SourceOpener& opener, bool newer_ost_layout,
                                       const platform::CancelFlag* cancel);

// Takes the run's result without blocking: stores it, records
// RUN_DELETED_RECOVERY and RECOVERY_COMPLETE, and gives the status line
// (after "The saved scan could not be read ({reason}); scanning again."
// when the saved checkpoint was refused). What the run made of the saved
// checkpoint is recorded as soon as it is known: RECOVERY_CHECKPOINT_REUSED
// or RECOVERY_CHECKPOINT_REFUSED, the refusal also said at once; a
// job that ended without a result gives the one-item aborted report and its
// status (nothing recorded).
std::optional<uicore::LocalText> drain_recovery(RecoveryFeature& f, evidence::CustodySink* custody);

// The evidence of the run closed: its job is cancelled and dropped (the
// run's checkpoint keeps what the methods saved), the result goes.
void evidence_closed(RecoveryFeature& f);

// The status line of the Data Recovery command while nothing runs and a
// result exists.
uicore::LocalText results_from_last_run(const RecoveryFeature& f);

// Reads [offset, offset + size) of the evidence (clamped to the file's
// end, reads looped) through `fd` and writes it to `dest` atomically after
// the output check. Nothing is written on failure.
SaveOutcome save_recovered_bytes(int fd, std::uint64_t offset, std::uint64_t size, const std::filesystem::path& dest,
                                 const std::filesystem::path& evidence_path);
// The dialog and the save as one job.
void start_save_raw_bytes(RecoveryFeature& f, shell::JobBoard* jobs, std::shared_ptr<platform::FileDialogs> dialogs,
                          std::uint64_t offset, std::uint64_t size, std::function<void()> repaint);
// A finished save: its status line (and SAVE_RECOVERED_BYTES for a written
// file).
std::optional<uicore::LocalText> drain_save(RecoveryFeature& f, evidence::CustodySink* custody);

// "Export CSV": copies of the last result's items and of the marks, then
// the save dialog and the file's build and write, as one job. Without a
// result: "No recovery results to export." (returned; nothing starts).
std::optional<uicore::LocalText> start_export_csv(RecoveryFeature& f, shell::JobBoard* jobs,
                                                  std::shared_ptr<platform::FileDialogs> dialogs,
                                                  std::function<void()> repaint);
// A finished export: its status line, the last export path and
// EXPORT_RECOVERY_RESULTS for a written file.
std::optional<uicore::LocalText> drain_export(RecoveryFeature& f, evidence::CustodySink* custody);

// The table's input: a click on row `pos` (ctrl / shift held), keys.
void click_row(RecoveryFeature& f, std::size_t pos, bool ctrl, bool shift);
enum class NavKey : std::uint8_t { Up, Down, Home, End, PageUp, PageDown };
void nav_key(RecoveryFeature& f, NavKey key, bool shift, std::size_t page_rows);
void toggle_selected_mark(RecoveryFeature& f);
void mark_all_visible(RecoveryFeature& f);

}  // namespace halvoren::recovery_feature
