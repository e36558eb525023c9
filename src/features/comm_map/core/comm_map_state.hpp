#pragma once
// The communication map's state for the run, its walk job and the per-frame
// drain. GUI-free: the window (view/) reads this and writes requests.
//
// The walk runs on the job board ("comm_map") over the evidence context's
// source opener: a saved walk of the same evidence is used when there is
// one; otherwise every message from the top folder down is read, the walk
// saved (not for a loose folder, which has no one file), the graph built on
// the job's thread and handed over. A walk of evidence that has since
// closed is dropped, never drawn for the new file.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/comm_walk/contact_graph.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::shell {
class JobBoard;
}

namespace halvoren::comm_map {

struct MapProgress {
  std::string folder_name;
  std::uint64_t folder_index = 0;
  std::uint64_t folder_count = 0;
};
struct MapDone {
  comm_walk::CommMapGraph graph;
  std::vector<std::string> skipped_folders;
  std::uint64_t records = 0;
  bool from_saved = false;
  // A loose source: the messages left out for want of a sender or
  // recipients (the status line names them).
  bool loose = false;
  std::uint64_t left_out = 0;
};
struct MapFailed {
  std::string reason;  // English
};
using MapEvent = std::variant<MapProgress, MapDone, MapFailed>;

using comm_walk::ContactListColumn;

struct CommMapWindow {
  std::optional<std::size_t> selected;
  std::vector<std::string> skipped_folders;
  std::vector<comm_walk::CommMapMessage> sorted_messages;
  std::optional<std::tuple<std::size_t, ContactListColumn, bool>> sorted_for;
  std::optional<comm_walk::CommMapGraph> graph;
  std::uint64_t walk_folder_index = 0;
  std::uint64_t walk_folder_total = 0;
  std::optional<std::string> walk_folder_name;
  std::uint64_t min_messages = 1;
  std::uint64_t label_threshold = 5;
  bool open = false;
  bool from_saved_walk = false;
  bool rebuild_requested = false;
  bool sort_ascending = false;
  ContactListColumn sort_column = ContactListColumn::Date;
  bool focus_request = false;  // raise the OS window this frame
  // Where the canvas drew each node in the last frame (window points;
  // radius 0: not drawn), for the pointer's hit test and window tests.
  struct DrawnNode {
    float x = 0, y = 0, r = 0;
  };
  std::vector<DrawnNode> drawn_nodes;
};

// What a walk is started with (taken on the UI thread).
struct MapWalkInputs {
  evidence::SourceOpener opener;
  std::uint64_t generation = 0;
  std::optional<int> worker_fd;         // the evidence file's own handle; none for a loose folder
  std::optional<std::string> sha256;    // the evidence SHA-256 when already known
  std::string source_path;              // shown in the saved walk, never opened
  bool discard_saved = false;           // Rebuild: the saved walk goes first
};

struct CommMapFeature {
  CommMapWindow window;
  std::optional<platform::Job<MapEvent>> job;
  std::uint64_t job_generation = 0;
};

// The job body: saved walk, or the walk, save and graph.
void run_map_walk(MapWalkInputs in, const platform::Sender<platform::JobEvent<MapEvent>>& tx,
                  const platform::CancelFlag& cancel);

// Starts a walk unless one runs (false then). A job that cannot start
// leaves no running state; its error goes to `failure`.
bool start_map_walk(CommMapFeature& f, shell::JobBoard* jobs, MapWalkInputs in, std::string* failure = nullptr);
bool map_walk_running(const CommMapFeature& f);

// Takes what the job sent; the status line's new text when it changed.
// A result for another generation than `current_generation` is dropped.
std::optional<uicore::LocalText> drain_map_walk(CommMapFeature& f, std::uint64_t current_generation);

// A new graph: the selection and the panel's sorted copy go with the old
// one.
void adopt_graph(CommMapWindow& w, comm_walk::CommMapGraph graph);
// Other evidence: the old file's graph, notices and walk progress go.
void forget_evidence(CommMapFeature& f);

// The contact panel's sorted list for the selection (cached).
const std::vector<comm_walk::CommMapMessage>& contact_panel_rows(CommMapWindow& w);
// A click on a column caption.
void sort_contact_panel(CommMapWindow& w, ContactListColumn column);

// The window's texts.
std::string progress_line(const CommMapWindow& w);
std::string skipped_line(const CommMapWindow& w);
std::string summary_line(const CommMapWindow& w);
std::string details_line(const CommMapWindow& w);
// A node passes the "Minimum messages" filter (the canvas draws the owner
// in any case).
inline bool passes_filter(const comm_walk::CommMapNode& n, std::uint64_t min_messages) {
  return n.total >= min_messages;
}

}  // namespace halvoren::comm_map
