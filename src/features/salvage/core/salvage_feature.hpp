#pragma once
// The salvage job in the program: its channel and cancel flag while it
// runs, the last progress, and the reconstructed archive it installed with
// the viewer's state. The frame drains the channel once per frame
// (`drain_salvage_frame`); a Finished job replaces the archive and resets
// the viewer, a Failed one or one that ends without a result leaves the
// archive and says why. GUI-free.
//
//   SalvageFeature f;
//   start_salvage(f, jobs, salvage::evidence_salvage_source(ev.file), generation, redraw);  // the damaged-archive view
//   ... each frame: SalvageFrame out = drain_salvage_frame(f, &sink);
//       if (out.status_text) state.status_text = *out.status_text; ...
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/salvage/job.hpp"
#include "src/salvage/results.hpp"
#include "src/salvage/store.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::salvage_feature {

inline constexpr std::string_view kSalvageFeature = "salvage";

// Which items of the reconstructed archive its list shows, by survival
// (None: no filter; the others in the order of `salvage::ItemSurvival`).
enum class SurvivalFilter : std::uint8_t { None, Complete, Partial, ContentLost, NoIndexEntry };

// One item's lowered search text, by folder (-1 for "No folder") and
// position.
struct SearchIndexEntry {
  std::int64_t folder = 0;
  std::size_t item = 0;
  std::string text;
  friend bool operator==(const SearchIndexEntry&, const SearchIndexEntry&) = default;
};
// A search's results: (folder, item) pairs.
using SearchHits = std::vector<std::pair<std::int64_t, std::size_t>>;

// The reconstructed archive viewer's state; a newly installed archive and
// every open of other evidence set it back to this.
struct ReconstructedView {
  SurvivalFilter filter = SurvivalFilter::None;
  std::string search_text;                 // the query as typed
  bool search_focus_request = false;
  // The lowered query the hits are for (present: a search is shown) and
  // the index, built once per archive on the first query.
  std::optional<std::pair<std::string, SearchHits>> search_cached;
  std::optional<std::vector<SearchIndexEntry>> search_index;
  std::optional<std::int64_t> folder = 0;  // the folder selected; -1 "No folder"
  std::optional<std::size_t> row;          // the item selected in the visible list
  std::size_t first_row = 0;               // the list's first row shown
  friend bool operator==(const ReconstructedView&, const ReconstructedView&) = default;
};

// What a finished attachment save says.
struct AttachmentSaveOutcome {
  bool cancelled = false;
  std::string name;  // the sanitised name
  std::uint32_t nid = 0;  // the attachment's node
  std::filesystem::path dest;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> write_error;  // "Could not save {name}: {e}"
  bool unreadable = false;                 // "{name} could not be read back from the file. Nothing was saved."
};
// Where a button was drawn in the last frame (window coordinates), for
// the window tests that press it.
struct ButtonSpot {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  bool drawn = false;
};

// The viewer's two resizable columns, as dragged; they keep their widths
// while the program runs.
inline constexpr float kFolderColumnWidth = 270, kMinFolderColumnWidth = 200;
inline constexpr float kItemListWidth = 460, kMinItemListWidth = 280;
inline constexpr float kMinDetailWidth = 240, kPaneGap = 6;
struct PaneWidths {
  float folders = kFolderColumnWidth;
  float list = kItemListWidth;
};

struct SalvageFeature {
  // The running job (absent when none runs).
  std::optional<platform::Receiver<salvage::SalvageEvent>> rx;
  std::optional<platform::CancelFlag> cancel;      // the board's: no result
  std::optional<platform::CancelFlag> stop_sweep;  // the view's Cancel: the sweep only
  // The file being salvaged, and the evidence generation its custody lines
  // belong to.
  std::filesystem::path source;
  std::uint64_t generation = 0;
  // The last progress; step kSalvageStageDone (2) when no job runs.
  salvage::SalvageProgress progress{salvage::kSalvageStageDone, 0, 0};
  // The archive the last finished job rebuilt, with the scan its
  // attachment data is read through.
  std::optional<salvage::ReconstructedStore> archive;
  std::shared_ptr<const salvage::SalvageScan> scan;
  std::filesystem::path archive_source;  // the file `archive` was rebuilt from
  ReconstructedView view;
  PaneWidths panes;
  // The save of an attachment of the rebuilt archive (one at a time).
  std::optional<platform::Job<AttachmentSaveOutcome>> save_job;
  // The damaged-archive view's two buttons.
  ButtonSpot reconstruct_spot, cancel_spot;
};

// Starts a salvage job on `jobs` under the evidence `generation`, reading
// `source` (the opened evidence file, through handles of its own); a running
// one is cancelled and replaced.
void start_salvage(SalvageFeature& f, shell::JobBoard* jobs, salvage::SalvageSource source, std::uint64_t generation,
                   std::function<void()> request_repaint);

// What one frame's drain asks of the shell.
struct SalvageFrame {
  bool running = false;                   // a job still runs: repaint soon
  bool installed = false;                 // a new archive replaced the old one
  std::optional<std::string> status_text;  // the summary of a finished job
  std::optional<std::string> error_text;   // a failed job's text, or "Salvage stopped before producing a result."
};

// Takes every waiting event without blocking: progress is kept, a Finished
// job's archive replaces the old one and resets the viewer (and its
// SALVAGE_DONE line goes to `custody` for the salvaged file), a Failed one
// keeps the old archive. When the job is over the channel and the cancel
// flag are dropped and the progress step is 2.
SalvageFrame drain_salvage_frame(SalvageFeature& f, evidence::CustodySink* custody);

// Other evidence opened: the archive, its scan and source go, and the
// viewer starts over (a running job is left to finish for its own file).
void drop_reconstructed_archive(SalvageFeature& f);

}  // namespace halvoren::salvage_feature
