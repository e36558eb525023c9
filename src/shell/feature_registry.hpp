#pragma once
// Feature hosting: every feature of the main window registers what it adds
// to the shell here — its rail entry, its Escape row, its hooks for the
// steps of a frame, what it does when evidence opens, is hashed or closes,
// its close step at exit, its share of the central area, of the header
// strip and of the status bar, the keys it answers to (for the Keyboard
// window), its notes for the Forensic Features window and its cards of the
// Findings window. The shell builds
// the rail, the Escape chain, the command shortcuts, the frame's order of
// work, the central area and the help windows from these lists and never
// names a feature itself. One list in src/main registers them.
//
// GUI-free: hooks receive a FrameContext and draw through the toolkit on
// their own; the registry only orders and calls them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "src/shell/app_state.hpp"
#include "src/shell/app_store.hpp"
#include "src/shell/header_strip.hpp"
#include "lib/uicore/local_text.hpp"
#include "lib/uicore/translate.hpp"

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

// Ranks in FrameStep::Windows of the four tools drawn in OS windows of
// their own, in the order a frame draws them: the Communication Map, the
// R-IRI Search work and window, Find in Archive's preparation and window,
// then the Data Recovery window.
inline constexpr int kCommMapWindowRank = 23;
inline constexpr int kCrossSearchWindowRank = 24;
inline constexpr int kFindInArchiveWindowRank = 25;
inline constexpr int kDataRecoveryWindowRank = 40;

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
  bool loose_folder_loaded = false;  // a folder of loose messages (an OLM archive too)
  bool olm_loaded = false;           // of those, an OLM archive
  bool loose_message_loaded = false;  // one loose message (an MSG or EML file)
  // The open archive is a newer-layout OST that only that layout's own
  // reader opened (the store reader refused it).
  bool newer_ost_only = false;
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
// How the Keyboard window writes a shortcut: "Ctrl + O", "Ctrl + Shift + O".
std::string shortcut_text(const Shortcut& s);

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
  // English key of the shortcut's row in the Keyboard window ("Open a
  // file."); empty: the label.
  std::string shortcut_help;
  std::function<bool(const RailStatus&)> enabled;                         // empty: always
  std::function<std::optional<std::uint32_t>(const RailStatus&)> badge;  // empty: none
  std::function<std::string(const RailStatus&)> hover;                    // English key
  // English key of why the entry is disabled, shown instead of `hover`
  // while it is (on the rail and, for its shortcut, in the status line);
  // empty: `hover`.
  std::function<std::string(const RailStatus&)> disabled_hover;
  std::function<void(FrameContext&)> activate;
  // The entry's tool reads a newer-layout OST that only that layout's own
  // reader opened. An entry that needs evidence (has `enabled`) and does
  // not is drawn disabled for such a file, with the reason
  // kNewerOstOnlyReason, and its shortcut does not run it.
  bool reads_newer_ost = false;
};

inline constexpr std::string_view kNewerOstOnlyReason = uicore::translatable(
    "Not available for this file: the store reader could not read it, and this tool reads through the store reader.");
// The entry is disabled only because the open file is read by the newer
// layout's own reader alone.
bool blocked_for_newer_ost(const RailEntrySpec& e, const RailStatus& status);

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
  // The run's state, for a feature that sets the kind, status or error of
  // what opened (null in tests that have none).
  AppState* state = nullptr;
};

// The main window's central area, between the rail and the right edge,
// below the header strip and above the status bar. The first registered
// area (in rank order) that claims it for the evidence open draws it; the
// shell draws the evidence's error strip above it. When none claims it the
// shell's start page is drawn.
struct CentralArea {
  int rank = 0;
  std::string feature;
  std::function<bool(const AppState&)> claims;
  // Draws into the area's child window; `width` x `height` is what is left
  // below the error strip.
  std::function<void(FrameContext&, float width, float height)> draw;
};

// A row of the Keyboard window: a key a feature answers to, in its section.
// Sections are drawn in ascending `section_rank`, their rows in ascending
// `rank`; rows of several features with the same section and key are drawn
// once (the first registered).
struct KeyHelpRow {
  int section_rank = 0;
  std::string section;  // English key ("MOVING")
  int rank = 0;
  std::string key;   // English key ("Up / Down")
  std::string text;  // English key
  std::string feature;
};
struct KeyHelpSection {
  std::string section;
  std::vector<KeyHelpRow> rows;
};
// The section of the rail entries' shortcuts, and its rank.
inline constexpr std::string_view kShortcutSection = "DOING THINGS";
inline constexpr int kShortcutSectionRank = 60;

// A note of the Forensic Features window: what a feature does for the
// examiner's evidence ("Read-only", ...). Drawn in ascending rank.
struct ForensicNote {
  int rank = 0;
  std::string title;        // English key
  std::string description;  // English key; may hold {path}
  std::string feature;
};

// ---- The Findings window's cards ----
// A tool that holds result sets registers a card spec; the Findings window
// (src/features/findings) draws the cards the registered specs give each
// frame and nothing else, so it holds no copy of a count and gains cards as
// tools land. With no spec registered the Findings window is not offered
// (no rail entry, shortcut or Escape row).
//
// The sections of the window, in drawn order (English keys).
inline constexpr std::string_view kFindingsSections[] = {
    uicore::translatable("FIND IN ARCHIVE"), uicore::translatable("ACROSS ARCHIVES"),
    uicore::translatable("THREATS & MEDIA"), uicore::translatable("SENSITIVE INFORMATION"),
    uicore::translatable("DATA RECOVERY")};
inline constexpr std::size_t kFindingsSectionCount = std::size(kFindingsSections);
// The position of `section` among kFindingsSections (none: not a section).
std::optional<std::size_t> findings_section_index(std::string_view section);

// One card of this frame: what a tool holds now.
struct FindingsCard {
  // An English key (`title_is_key`), or a text shown as it is (a query
  // between quotes).
  std::string title;
  bool title_is_key = true;
  uicore::LocalText subtitle;  // made in the current language when drawn; empty: none
  std::uint64_t value = 0;     // the count the card shows (0: "Open")
};

struct FindingsCardSpec {
  std::string feature;
  std::string section;  // one of kFindingsSections
  int order = 0;        // inside its section, ascending
  // This frame's cards, from what the tool keeps (several for recent
  // searches; none: this entry draws nothing this frame).
  std::function<std::vector<FindingsCard>(const AppState&)> cards;
  // The tool's window, brought to the front after `open` in the same frame.
  std::string window_key;
  // Card `index` (of this frame's list) was chosen: set the tool's open
  // flag, or load the chosen result set.
  std::function<void(FrameContext&, std::size_t index)> open;
};

// A note at the right of the status bar (drawn before the job count).
struct StatusNote {
  std::string text;   // shown, already in the current language
  std::string hover;  // already in the current language; empty: none
  bool warning = false;
};

// An item of the folder pane's context menu (right button on a folder):
// the store view draws the registered items in `order` and never names the
// feature that added them.
struct FolderMenuItem {
  std::string id;     // stable id ("export_folder")
  std::string label;  // English key ("Export this folder…")
  int order = 0;
  std::string feature;
  // The examiner chose it for folder `folder` (an index of the folder list).
  std::function<void(FrameContext&, std::size_t folder)> activate;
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
  // What a feature keeps between runs, written with the preferences.
  void on_save(std::function<void(KeyValueStore&)> f) { save_steps_.push_back(std::move(f)); }
  // A feature's share of the rail's facts (its counts), filled each frame
  // before the rail is drawn.
  void add_status_source(std::function<void(const AppState&, RailStatus&)> f) { status_sources_.push_back(std::move(f)); }
  void add_central_area(CentralArea area);
  // A card of the Findings window (a spec whose section is not one of
  // kFindingsSections is not kept).
  void add_findings_card(FindingsCardSpec spec);
  void add_key_row(KeyHelpRow row);
  void add_folder_menu_item(FolderMenuItem item);
  // The folder menu's items in ascending order (registration breaks ties).
  const std::vector<FolderMenuItem>& folder_menu_items() const { return folder_menu_; }
  void add_forensic_note(ForensicNote note);
  // What the header strip names of the open evidence file (the first
  // source that gives one wins).
  void add_header_source(std::function<std::optional<HeaderEvidence>(const FrameContext&)> f) {
    header_sources_.push_back(std::move(f));
  }
  void add_status_note(std::function<std::optional<StatusNote>(const AppState&)> f) {
    status_notes_.push_back(std::move(f));
  }
  // A feature's own state, kept for the run by the registry (one object of
  // each type; its hooks capture it). Destroyed with the registry, after
  // nothing calls the hooks any more.
  template <class T, class... Args>
  T& keep(Args&&... args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *p;
    kept_.push_back({std::type_index(typeid(T)), std::move(p)});
    return ref;
  }
  // The kept state of type T (none: that feature is not in the program).
  template <class T>
  T* find() const {
    for (const auto& [type, p] : kept_)
      if (type == std::type_index(typeid(T))) return static_cast<T*>(p.get());
    return nullptr;
  }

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
  // The hover text (English key) of the first entry among `keyed` (entries
  // activated by their shortcut) that is disabled; none when all are enabled
  // or the disabled ones say nothing. A key of a greyed entry then answers
  // in the status line when its command did not.
  std::optional<std::string> disabled_shortcut_reason(const RailActions& keyed, const RailStatus& status) const;
  // Runs the activated entries' commands in command order (disabled ones too
  // when a shortcut asked: the command answers for itself).
  void run_commands(const RailActions& actions, FrameContext& ctx) const;
  // Closes the first open row of the chain; returns its feature, or empty.
  std::string escape(AppState& state) const;
  // Some row of `feature`'s in the chain is open (a window of that feature
  // is shown): what the program's window tests ask of a feature they do
  // not include.
  bool escape_row_open(std::string_view feature, const AppState& state) const;
  // Runs one step's hooks in rank order.
  void run(FrameStep step, FrameContext& ctx) const;
  // The features of one step's hooks, in the order `run` calls them.
  std::vector<std::string> hook_features(FrameStep step) const;
  void evidence_opened(const EvidenceEvent& e) const;
  void evidence_hashed(const EvidenceEvent& e) const;
  void evidence_closed(const EvidenceEvent& e) const;
  void run_close_steps(AppState& state) const;
  void run_save_steps(KeyValueStore& store) const;

  const RailEntrySpec* entry(std::string_view id) const;
  // The area that draws the centre this frame; none: the start page.
  const CentralArea* central_area(const AppState& state) const;
  // The Keyboard window's sections: every registered row, and one row for
  // each rail entry's shortcut (in the shortcut section, by command order).
  std::vector<KeyHelpSection> key_sections() const;
  std::vector<ForensicNote> forensic_notes() const;
  // The Findings window's specs in section order, then `order` inside a
  // section (registration order breaks ties).
  const std::vector<FindingsCardSpec>& findings_cards() const { return findings_; }
  // The rows as registered (without the shortcuts' rows).
  const std::vector<KeyHelpRow>& key_rows() const { return key_rows_; }
  std::optional<HeaderEvidence> header_evidence(const FrameContext& ctx) const;
  std::vector<StatusNote> status_notes(const AppState& state) const;

 private:
  // Declared first: the kept state outlives every hook that captured it.
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> kept_;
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
  std::vector<std::function<void(KeyValueStore&)>> save_steps_;
  std::vector<CentralArea> central_;
  std::vector<FindingsCardSpec> findings_;
  std::vector<KeyHelpRow> key_rows_;
  std::vector<FolderMenuItem> folder_menu_;
  std::vector<ForensicNote> forensic_notes_;
  std::vector<std::function<std::optional<HeaderEvidence>(const FrameContext&)>> header_sources_;
  std::vector<std::function<std::optional<StatusNote>(const AppState&)>> status_notes_;
  std::size_t seq_ = 0;
};

}  // namespace halvoren::shell
