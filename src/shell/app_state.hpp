#pragma once
// The application state record: one per run, owned by the UI thread. The
// frame code reads it and produces actions; everything here is GUI-free so
// it is tested without a window.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/uicore/local_text.hpp"
#include "src/shell/app_store.hpp"

namespace halvoren::shell {

enum class ThemeChoice : std::uint8_t { Dark, Light };
std::string theme_choice_text(ThemeChoice t);
ThemeChoice theme_choice_from_text(const std::optional<std::string>& text);

// What kind of evidence is open; selects the main window's layout.
enum class EvidenceKind : std::uint8_t {
  None,
  PstStore,       // a PST or OST store
  ModernOst,      // the newer OST layout
  Reconstructed,  // a salvaged archive
  LooseFolder,    // a folder of loose .msg / .eml files
  LooseMessage,   // one loose message
};

inline constexpr float kZoomMin = 0.7f;
inline constexpr float kZoomMax = 2.5f;
inline constexpr float kZoomStep = 0.1f;
inline constexpr auto kAutoSaveInterval = std::chrono::seconds(30);

// A stored zoom text: missing, unparsable or non-finite gives 1.0; a number
// is clamped to 0.7 .. 2.5.
float parse_zoom_factor(const std::optional<std::string>& text);
// Shortest decimal form that reads back to the same float ("1", "0.7").
std::string format_zoom_factor(float z);
// A stored pane width ("folder_pane_width", "reading_pane_width"): a finite
// number from 100 to 4000 points, else `fallback`.
float parse_pane_width(const std::optional<std::string>& text, float fallback);
// The session id: nanoseconds since the epoch as lower-case hex, at least
// 16 digits (0 before the epoch).
std::string session_id_from_nanos(__int128 nanos);
std::string new_session_id();

// The open flags of the shell's own windows and of the features that keep
// theirs here; which of them Escape closes, and in what order, is the
// registered Escape rows' business (feature_registry.hpp).
struct OpenWindows {
  bool activity_log = false;     // the custody feature's Activity window
  bool export_complete = false;  // the Export Complete notice
  bool crash_report = false;     // the crash-detected window
};

// The crash-detected window's state.
struct CrashWindowState {
  enum class Phase { Closed, Open } phase = Phase::Closed;
  std::filesystem::path log_path;
  std::string log_text;
  std::string email;
  std::string note;
  std::optional<std::string> status_line;
};

// One directory of an opened folder of loose messages that holds messages
// directly or below it.
struct SubfolderEntry {
  std::string path;  // relative, '/' separated
  unsigned depth = 0;
  std::string name;
  unsigned count = 0;  // messages in it and below it
  bool operator==(const SubfolderEntry&) const = default;
};

// The "Export Complete" notice, set by the export or report job that wrote
// its output (a newer notice replaces an older one).
struct ExportNotice {
  std::string title;
  std::string message;
  std::filesystem::path output_path;
  bool select_file = false;  // the path is a file, shown selected in its folder
  // The tool whose job ended ("export", "extraction"; empty: any): a newer
  // notice of the same tool replaces this one, another tool's waits behind it.
  std::string tool;
  // The evidence generation of the job (0: none); the notice goes when the
  // evidence does.
  std::uint64_t generation = 0;
};

struct AppState {
  ThemeChoice theme = ThemeChoice::Dark;
  float zoom_factor = 1.0f;
  std::string session_id;
  // The one-line status of the main window, kept as its texts' keys and
  // values so it is drawn in the language current when it is drawn.
  uicore::LocalText status_text;
  std::string error_text;
  // The last report written from an e-mail folder and the status line that
  // announced it: while the status line still shows that text, a click on
  // it asks (one-shot, for the next frame) for the report to be opened.
  std::optional<std::filesystem::path> last_report;
  std::optional<uicore::LocalText> report_notice;
  bool report_notice_clicked = false;

  EvidenceKind evidence_kind = EvidenceKind::None;
  std::string evidence_path;
  std::uint32_t listed_messages = 0;
  bool salvage_viewer_active = false;
  // The loose folder's sub-folder list, the message count it was built for
  // and the selected directory (empty: all messages).
  std::vector<SubfolderEntry> loose_subfolders;
  std::size_t loose_subfolders_built_for = static_cast<std::size_t>(-1);  // never built
  std::string loose_selected_dir;

  // A file dropped on the main window, waiting for the evidence browser's
  // open (the first dropped item with a path wins).
  std::optional<std::string> requested_open_path;

  bool rail_expanded = true;
  OpenWindows windows;
  bool keyboard_window_open = false;
  bool data_recovery_window_open = false;
  bool preview_detached = false;
  std::uint8_t focused_pane = 1;  // 0 folders, 1 messages, 2 message body
  bool filter_focus_request = false;

  CrashWindowState crash_window;
  std::optional<ExportNotice> export_notice;
  // Notices of other tools' jobs waiting behind the one shown, oldest first.
  std::vector<ExportNotice> waiting_notices;
  bool first_frame_crash_log_done = false;
  bool first_frame_model_offer_done = false;

  // The session's custody log, bound by the integrity layer: sealing it is
  // a hook so the shell does not own the log. Absent: nothing to seal.
  std::function<std::expected<void, std::string>()> seal_custody_log;
  bool custody_sealed = false;
  // The open evidence's custody log failed its check when it was opened and
  // the examiner has not opened the Activity window since: why, in words
  // (the ACTIVITY button shows it as a warning).
  std::optional<std::string> custody_alert;

};

// Builds the state from the store (none: every default).
AppState app_new(const KeyValueStore* store);
// Makes the store's interface language ("ui_language"; English without
// one, or without a store) the current one, as app_new does.
void apply_saved_ui_language(const KeyValueStore* store);
// Writes halvoren_theme, ui_zoom_factor, ui_language.
void app_save(const AppState& state, KeyValueStore& store);
// Seals the custody log once; a failure goes to the status line.
void app_on_exit(AppState& state);

// Periodic save: true when `now` is 30 s or more after the last save.
class AutoSaveClock {
 public:
  explicit AutoSaveClock(std::chrono::steady_clock::time_point start) : last_(start) {}
  bool due(std::chrono::steady_clock::time_point now) {
    if (now - last_ < kAutoSaveInterval) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point last_;
};

}  // namespace halvoren::shell
