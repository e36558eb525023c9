#pragma once
// Feature hosting: every feature of the main window registers what it adds
// to the shell here — its rail entry, its Escape row, its hooks for the
// steps of a frame, what it does when evidence opens, is hashed or closes,
// and its close step at exit. The shell builds the rail, the Escape chain,
// the command shortcuts and the frame's order of work from these lists and
// never names a feature itself. One list in src/main registers them.
//
// GUI-free: hooks receive a FrameContext and draw through the toolkit on
// their own; the registry only orders and calls them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/app_state.hpp"

namespace halvoren::shell {

class JobBoard;

// The steps of one frame, in the order the shell runs them.
enum class FrameStep : std::uint8_t {
  Prologue,
  FirstFrame,
  RowLoading,
  Escape,
  Rail,
  RequestsAndJobs,  // requests and job channels: a feature drains its own jobs here
  Windows,
  ModalsAndPanels,
};
inline constexpr int kFrameStepCount = 8;

// What a hook gets each frame.
struct FrameContext {
  AppState& state;
  JobBoard* jobs = nullptr;  // the board of main's scope (absent in some tests)
  // The earliest repaint asked for this frame (none: only on input).
  std::optional<std::chrono::milliseconds> repaint_after;
  void request_repaint(std::chrono::milliseconds after) {
    if (!repaint_after || after < *repaint_after) repaint_after = after;
  }
};

// The facts of the open evidence the rail's rules read (filled by the shell
// from the state and from the registered badge callbacks).
// Counts come from the features that keep them (`add_status_source`); a
// feature that is not in the program leaves its count at its default.
struct RailStatus {
  // Items the media enrichment has still to do, while it runs.
  std::optional<std::uint32_t> media_enrichment;
  std::uint32_t marked_count = 0;             // marks of every archive and folder
  std::uint32_t sensitive_match_count = 0;    // the last sensitive-data scan of this run
  std::uint32_t archive_search_results = 0;   // results the archive search holds
  bool archive_loaded = false;       // a PST/OST store or the newer OST layout
  bool loose_folder_loaded = false;  // a folder of loose messages
  bool any_evidence() const { return archive_loaded || loose_folder_loaded; }
  std::uint32_t findings_total() const { return sensitive_match_count + archive_search_results; }
};
RailStatus rail_status_of(const AppState& state);

// A command shortcut: Ctrl + key (+ Shift).
struct Shortcut {
  char key = 0;  // lower-case letter
  bool shift = false;
  bool operator==(const Shortcut&) const = default;
};

struct RailEntrySpec {
  std::string id;     // stable id ("open_file")
  std::string label;  // English key ("OPEN FILE")
  char32_t icon = 0;
  std::string group;  // English key of the group label drawn above it ("THREATS"); empty: none
  int order = 0;      // position in the rail, top to bottom
  // Position among the commands of one frame: several activated in one
  // frame run in ascending command order.
  int command_order = 0;
  bool separator_before = false;
  std::optional<Shortcut> shortcut;
  std::function<bool(const RailStatus&)> enabled;                         // empty: always
  std::function<std::optional<std::uint32_t>(const RailStatus&)> badge;  // empty: none
  std::function<std::string(const RailStatus&)> hover;                    // English key
  std::function<void(FrameContext&)> activate;
};

// One entry of the rail as drawn this frame.
struct RailItem {
  const RailEntrySpec* spec = nullptr;
  bool enabled = false;
  std::optional<std::uint32_t> badge;
  std::string hover;
  bool group_label_before = false;  // the first registered entry of its group
};

// The entries activated in one frame (clicks and shortcuts), by id.
struct RailActions {
  std::vector<std::string> activated;
  void set(std::string_view id);
  bool get(std::string_view id) const;
  bool any() const { return !activated.empty(); }
};

// A row of the Escape chain: `priority` is its row number in the chain
// (lower closes first).
struct EscapeRow {
  int priority = 0;
  std::string feature;
  std::function<bool(const AppState&)> is_open;
  std::function<void(AppState&)> close;
};

// What the evidence hooks are told.
struct EvidenceEvent {
  std::uint64_t generation = 0;
  std::string path;
  std::optional<std::string> sha256;  // hashed: the digest
};

class FeatureRegistry {
 public:
  // ---- registration (features) ----
  void add_rail_entry(RailEntrySpec entry);
  void add_escape_row(EscapeRow row);
  void add_hook(FrameStep step, int rank, std::string feature, std::function<void(FrameContext&)> hook);
  void on_evidence_opened(std::function<void(const EvidenceEvent&)> f) { opened_.push_back(std::move(f)); }
  void on_evidence_hashed(std::function<void(const EvidenceEvent&)> f) { hashed_.push_back(std::move(f)); }
  void on_evidence_closed(std::function<void(const EvidenceEvent&)> f) { closed_.push_back(std::move(f)); }
  void add_close_step(std::string feature, std::function<void(AppState&)> step);
  // A feature's share of the rail's facts (its counts), filled each frame
  // before the rail is drawn.
  void add_status_source(std::function<void(const AppState&, RailStatus&)> f) { status_sources_.push_back(std::move(f)); }

  // ---- the shell ----
  // This frame's facts: the state's evidence kind, then every registered
  // source's counts.
  RailStatus rail_status(const AppState& state) const;
  // The registered entries in rail order, with this frame's enable state,
  // badge and hover. A group label is drawn only above the first registered
  // entry of its group, so a group none of whose entries is registered has
  // no label.
  std::vector<RailItem> rail(const RailStatus& status) const;
  // The entries whose shortcut was pressed (Ctrl required; nothing while a
  // text field holds the keyboard). A shortcut of a feature that is not
  // registered does nothing.
  void add_shortcuts(RailActions& actions, bool ctrl, bool shift, char key, bool text_focus) const;
  // Runs the activated entries' commands in command order (disabled ones too
  // when a shortcut asked: the command answers for itself).
  void run_commands(const RailActions& actions, FrameContext& ctx) const;
  // Closes the first open row of the chain; returns its feature, or empty.
  std::string escape(AppState& state) const;
  // Runs one step's hooks in rank order.
  void run(FrameStep step, FrameContext& ctx) const;
  void evidence_opened(const EvidenceEvent& e) const;
  void evidence_hashed(const EvidenceEvent& e) const;
  void evidence_closed(const EvidenceEvent& e) const;
  void run_close_steps(AppState& state) const;

  const RailEntrySpec* entry(std::string_view id) const;

 private:
  struct Hook {
    int rank;
    std::size_t seq;
    std::string feature;
    std::function<void(FrameContext&)> run;
  };
  std::vector<RailEntrySpec> entries_;
  std::vector<EscapeRow> escape_;
  std::vector<Hook> hooks_[kFrameStepCount];
  std::vector<std::function<void(const EvidenceEvent&)>> opened_, hashed_, closed_;
  std::vector<std::pair<std::string, std::function<void(AppState&)>>> close_steps_;
  std::vector<std::function<void(const AppState&, RailStatus&)>> status_sources_;
  std::size_t seq_ = 0;
};

}  // namespace halvoren::shell
