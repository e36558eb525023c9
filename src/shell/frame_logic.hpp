#pragma once
// The per-frame rules that need no window: the Escape priority chain, the
// zoom and pane keys, the navigation rail's entries and actions, the
// repaint requests, the main layout choice and the crash-log offer. The
// frame (src/main) reads keys from the toolkit, calls these, and draws.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/channel.hpp"
#include "src/shell/app_state.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::shell {

// ---- Escape -------------------------------------------------------------
// The shell's own rows of the Escape chain: the Export Complete notice (row
// 8, dropped) and the crash-detected window (row 14, its log renamed
// "*.log.dismissed"). Features register theirs.
void register_shell_escape_rows(FeatureRegistry& registry);
// The keys the shell itself answers to, as rows of the Keyboard window: F6
// (the next pane), the zoom keys, F1 and Escape.
void register_shell_key_rows(FeatureRegistry& registry);

// Shows a finished job's notice. A newer notice of the same tool (or one
// without a tool) replaces the one open; another tool's notice waits behind
// it (`waiting_notices`) and shows when it is dismissed.
void show_export_notice(AppState& state, ExportNotice notice);
// Drops the notice shown; the next waiting one, if any, shows.
void dismiss_export_notice(AppState& state);
// Drops every notice of another evidence generation than `generation`
// (those without a generation stay): no notice outlives its evidence.
void drop_notices_of_other_evidence(AppState& state, std::uint64_t generation);
// Host step of the notice for one frame's clicks: "Open folder" opens the
// output's folder (selecting the file when it is one) and, like "Done" or
// closing the window, drops the notice. `open_folder` / `reveal_file` are
// the desktop hand-offs (tests pass doubles).
void export_notice_host_step(AppState& state, bool open_clicked, bool done_clicked, bool window_closed,
                             const std::function<void(const std::filesystem::path&)>& open_folder,
                             const std::function<void(const std::filesystem::path&)>& reveal_file);

// ---- Keys ---------------------------------------------------------------
struct FrameKeys {
  bool escape = false;
  bool f1 = false;
  bool f6 = false;
  bool find = false;  // "/" or Ctrl+F
  bool zoom_in = false, zoom_out = false, zoom_reset = false;
  bool text_input_wanted = false;  // a text field holds the keyboard
  bool window_focused = true;
};
// F1, folder-pane presence, F6, find, zoom, in that order. Returns the new
// zoom factor when it changed (the caller applies it to the toolkit).
std::optional<float> handle_focus_and_zoom_keys(AppState& state, const FrameKeys& keys);
float stepped_zoom(float current, bool reset, bool in, bool out);
bool has_folders_pane(const AppState& state);
// One modal at a time: a window that opens by itself (an offer, a notice)
// waits while one of these is open, the crash report first of all.
bool modal_open(const AppState& state);

// ---- Navigation rail ----
// The rail is built from the registered features (feature_registry.hpp).

// ---- Repaint requests ---------------------------------------------------
// A feature asks for frames while its work runs, in its hook
// (FrameContext::request_repaint); the earliest request of a frame wins.

// Takes every waiting value from `rx` without blocking and hands it to
// `apply`; returns false once the channel is closed (drop the receiver).
template <class T, class F>
bool drain_channel(platform::Receiver<T>& rx, F&& apply) {
  for (;;) {
    auto r = rx.try_recv();
    if (r.has_value()) {
      apply(std::move(*r.value));
      continue;
    }
    return !r.closed();
  }
}

// ---- Loose folders --------------------------------------------------------
// The sub-folder list of a loose folder from its messages' relative paths
// (ascending path order; a message at the top level counts toward none).
std::vector<SubfolderEntry> build_subfolder_list(const std::vector<std::string>& relative_paths);
// Rebuilds the list when the number of messages changed since the last
// build; clears a selected directory that the new list no longer holds.
void rebuild_subfolders_if_needed(AppState& state, const std::vector<std::string>& relative_paths);

// ---- Crash-detected window ----------------------------------------------
// The newest "*.log" in `dir` (exact lower-case suffix; ties keep the first
// listed); none when there is none or the folder cannot be listed.
std::optional<std::filesystem::path> newest_crash_log(const std::filesystem::path& dir);
// Opens the window on the newest log of crash_logs_dir() (first frame).
void open_crash_window(AppState& state);
// Renames the log to "*.log.dismissed" (failure ignored) and closes.
void dismiss_crash_window(AppState& state);

}  // namespace halvoren::shell
