/*
 * Holds frame rules that work on AppState alone and draw nothing: which notice or crash window is
 * open, which pane has the keyboard, the zoom factor and the sub-folder list. Key flags and clicks
 * come in as plain arguments; results go back as state changes, plus a returned zoom factor. The
 * export and crash windows each pair a state object with a flag in `s.windows`, and their show,
 * open and dismiss functions change both together. The Escape rows call those same dismiss
 * functions, so Escape and a click end in the same state.
 */
#include "src/shell/frame_logic.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/shell/crash_folder.hpp"

namespace halvoren::shell {

// Each row pairs a test on the state with the action to run when it holds. Lower ranks come
// earlier in the chain, so with both windows open the export notice (8) goes before the crash
// window (14).
void register_shell_escape_rows(FeatureRegistry& registry) {
  registry.add_escape_row({8, "shell", [](const AppState& s) { return s.export_notice.has_value(); },
                           [](AppState& s) { dismiss_export_notice(s); }});
  registry.add_escape_row({14, "shell",
                           [](const AppState& s) { return s.crash_window.phase == CrashWindowState::Phase::Open; },
                           [](AppState& s) { dismiss_crash_window(s); }});
  // Last of the chain: with nothing else to close, Escape hands the
  // keyboard from the message body back to the list.
  registry.add_escape_row({1000, "shell", [](const AppState& s) { return s.focused_pane == 2; },
                           [](AppState& s) { s.focused_pane = 1; }});
}

void register_shell_key_rows(FeatureRegistry& registry) {
  using uicore::translatable;
  // Fixes the owner to "shell" and copies the views into strings, so the registry holds its own
  // text. The two numbers order the sections and then the rows inside one: the three zoom rows
  // share section 70 at ranks 0, 10 and 20.
  const auto row = [&](int section_rank, std::string_view section, int rank, std::string_view key,
                       std::string_view text) {
    registry.add_key_row({section_rank, std::string(section), rank, std::string(key), std::string(text), "shell"});
  };
  row(10, translatable("MOVING"), 30, translatable("F6"),
      translatable("Move the keyboard on to the next pane: folder tree, message list, message body. The pane "
                   "holding it carries an accent edge."));
  row(30, translatable("QUOTING IT INTO A REPORT"), 40, translatable("Esc  or  F6"),
      translatable("Hand the keyboard back to the list. Worth knowing: while the caret is in the body, the arrow "
                   "keys move it instead of moving the selection."));
  row(70, translatable("THE VIEW"), 0, translatable("Ctrl + plus"),
      translatable("Make the interface larger - bigger text and bigger targets."));
  row(70, translatable("THE VIEW"), 10, translatable("Ctrl + minus"), translatable("Make it smaller."));
  row(70, translatable("THE VIEW"), 20, translatable("Ctrl + 0"), translatable("Back to normal size."));
  row(80, translatable("ELSEWHERE"), 0, translatable("F1"), translatable("This window."));
  row(80, translatable("ELSEWHERE"), 10, translatable("Esc"),
      translatable("Close the window on top. In a dialog with a text box, the first Esc leaves the box and the "
                   "second closes the dialog."));
}

void show_export_notice(AppState& s, ExportNotice notice) {
  // An empty tool name on either side counts as a match, so a notice without a tool always takes
  // the place of the open one and never enters the queue.
  const auto same_tool = [&](const ExportNotice& n) {
    return n.tool.empty() || notice.tool.empty() || n.tool == notice.tool;
  };
  if (s.export_notice && !same_tool(*s.export_notice)) {
    // Another tool's result stays until it is dismissed; this one waits,
    // replacing an older one of its own tool.
    const auto older = std::find_if(s.waiting_notices.begin(), s.waiting_notices.end(), same_tool);
    // Overwriting in place keeps the tool's position in the queue. With B and C waiting, a new B
    // still shows before C.
    if (older != s.waiting_notices.end()) *older = std::move(notice);
    else s.waiting_notices.push_back(std::move(notice));
    return;
  }
  s.export_notice = std::move(notice);
  s.windows.export_complete = true;
}

void dismiss_export_notice(AppState& s) {
  s.export_notice.reset();
  s.windows.export_complete = false;
  // The flag is already down here, so an empty queue leaves the window closed; otherwise the
  // oldest waiting notice is moved up and the flag raised again.
  if (s.waiting_notices.empty()) return;
  s.export_notice = std::move(s.waiting_notices.front());
  s.waiting_notices.erase(s.waiting_notices.begin());
  s.windows.export_complete = true;
}

void drop_notices_of_other_evidence(AppState& s, std::uint64_t generation) {
  const auto stale = [&](const ExportNotice& n) { return n.generation != 0 && n.generation != generation; };
  // The queue is filtered before the open notice is dismissed, because dismissing promotes the
  // front of the queue and could bring up a stale one. With generation 5, an open notice of 4 and
  // 4, 5, 0 waiting, the queue shrinks to 5, 0 and then 5 is shown.
  std::erase_if(s.waiting_notices, stale);
  if (s.export_notice && stale(*s.export_notice)) dismiss_export_notice(s);
}

void export_notice_host_step(AppState& s, bool open_clicked, bool done_clicked, bool window_closed,
                             const std::function<void(const std::filesystem::path&)>& open_folder,
                             const std::function<void(const std::filesystem::path&)>& reveal_file) {
  if (!s.export_notice) return;
  if (open_clicked) {
    // The path is read from the open notice, so the hand-off has to come before the dismissal
    // below, which replaces or clears that notice.
    if (s.export_notice->select_file) reveal_file(s.export_notice->output_path);
    else open_folder(s.export_notice->output_path);
  }
  // One call for all three flags: two of them set in the same frame must not also drop the next
  // waiting notice unseen.
  if (open_clicked || done_clicked || window_closed) dismiss_export_notice(s);
}

bool has_folders_pane(const AppState& s) {
  return s.evidence_kind == EvidenceKind::PstStore || s.evidence_kind == EvidenceKind::ModernOst ||
         s.evidence_kind == EvidenceKind::Reconstructed;
}

// Waiting notices need no test of their own: dismissing the open one promotes the next in the same
// call, so this stays true until the queue has run out.
bool modal_open(const AppState& s) {
  return s.crash_window.phase == CrashWindowState::Phase::Open || s.export_notice.has_value();
}

// Reset wins over in, and in over out, when several are set at once. The clamp runs even when no
// flag is set, so an out-of-range `current` is also brought back between kZoomMin and kZoomMax.
float stepped_zoom(float current, bool reset, bool in, bool out) {
  float z = current;
  if (reset) z = 1.0f;
  else if (in) z = current + kZoomStep;
  else if (out) z = current - kZoomStep;
  if (z < kZoomMin) z = kZoomMin;
  if (z > kZoomMax) z = kZoomMax;
  return z;
}

std::optional<float> handle_focus_and_zoom_keys(AppState& s, const FrameKeys& k) {
  using uicore::translate;
  if (k.f1 && !k.text_input_wanted) s.keyboard_window_open = !s.keyboard_window_open;
  const bool folders = has_folders_pane(s);
  // Pane 0 exists only for evidence with a folder tree. The correction runs every frame and before
  // F6 is handled, so F6 pressed with focus stranded on 0 goes 0 to 1 to 2 and lands on the
  // message body, not on the list.
  if (!folders && s.focused_pane == 0) s.focused_pane = 1;
  // F6 is not held back by a text field, unlike F1, find and zoom, so the keyboard can leave a
  // field this way. The cycle is 0, 1, 2, 0 with a folder tree and 1, 2, 1 without.
  if (k.f6) {
    const char* name;
    if (s.focused_pane == 0) {
      s.focused_pane = 1;
      name = "MESSAGES";
    } else if (s.focused_pane == 1) {
      s.focused_pane = 2;
      name = "MESSAGE BODY";
    } else if (folders) {
      s.focused_pane = 0;
      name = "FOLDERS";
    } else {
      s.focused_pane = 1;
      name = "MESSAGES";
    }
    s.status_text = uicore::LocalText::key(
        uicore::translatable("Keyboard: {p0} · arrows move, F6 for the next pane, F1 for every shortcut"), {},
        {{"p0", name}});
  }
  if (k.find && k.window_focused && !k.text_input_wanted) s.filter_focus_request = true;
  std::optional<float> changed;
  if (!k.text_input_wanted && (k.zoom_in || k.zoom_out || k.zoom_reset)) {
    float z = stepped_zoom(s.zoom_factor, k.zoom_reset, k.zoom_in, k.zoom_out);
    // At a limit the clamped result equals the current factor, so nothing is returned and the
    // caller has nothing to apply; the status text below is still written to answer the key press.
    if (std::fabs(z - s.zoom_factor) > 1.1920929e-7f) {
      s.zoom_factor = z;
      changed = z;
    }
    // Percent to a whole number: the factor moves in steps of 0.1.
    s.status_text = uicore::LocalText::key(uicore::translatable("Interface scale {p0}%  ·  Ctrl+0 resets"),
                                           {{"p0", fmt::format("{}", std::lround(s.zoom_factor * 100))}});
  }
  return changed;
}

// Each message counts toward its own directory and every one above it. "a/b/1.eml" and "a/2.eml"
// give "a" a count of 2 at depth 0 and "a/b" a count of 1 at depth 1. The map merges duplicates
// and sorts a parent ahead of its children.
std::vector<SubfolderEntry> build_subfolder_list(const std::vector<std::string>& paths) {
  std::map<std::string, unsigned> counts;
  for (const auto& p : paths) {
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) continue;
    std::string dir = p.substr(0, slash);
    for (;;) {
      ++counts[dir];
      std::size_t up = dir.rfind('/');
      if (up == std::string::npos) break;
      dir.resize(up);
    }
  }
  std::vector<SubfolderEntry> out;
  for (const auto& [path, count] : counts) {
    SubfolderEntry e;
    e.path = path;
    e.depth = static_cast<unsigned>(std::count(path.begin(), path.end(), '/'));
    std::size_t slash = path.rfind('/');
    e.name = slash == std::string::npos ? path : path.substr(slash + 1);
    e.count = count;
    out.push_back(std::move(e));
  }
  return out;
}

// The path count is the only trigger: while it equals the recorded one, list and selection stay as
// they are.
void rebuild_subfolders_if_needed(AppState& s, const std::vector<std::string>& paths) {
  if (paths.size() == s.loose_subfolders_built_for) return;
  s.loose_subfolders = build_subfolder_list(paths);
  s.loose_subfolders_built_for = paths.size();
  bool found = false;
  for (const auto& e : s.loose_subfolders) found = found || e.path == s.loose_selected_dir;
  if (!found) s.loose_selected_dir.clear();
}

std::optional<std::filesystem::path> newest_crash_log(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty()) return std::nullopt;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> best;
  std::filesystem::file_time_type best_time{};
  // A failed increment turns the iterator into the end iterator, so a listing error stops the scan
  // and the best log found so far is still returned.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    auto t = it->last_write_time(ec);
    // A file whose time cannot be read is skipped; the next increment resets `ec`, so one such
    // file does not end the scan.
    if (ec) continue;
    // `!best` is needed for the first match: the epoch of file times is unspecified, so real times
    // can lie before the default `best_time`.
    if (!best || t > best_time) {
      best = it->path();
      best_time = t;
    }
  }
  return best;
}

void open_crash_window(AppState& s) {
  // Without a log the state is left untouched and no window opens.
  auto log = newest_crash_log(crash_logs_dir());
  if (!log) return;
  auto& w = s.crash_window;
  w = CrashWindowState{};
  w.phase = CrashWindowState::Phase::Open;
  w.log_path = *log;
  std::ifstream in(*log, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  std::string text = ss.str();
  // Text that sanitizing would alter is not valid UTF-8, and the whole log is then replaced by the
  // message. `log_path` is already set, so dismissing still renames the file.
  if (!in || platform::sanitize_utf8(text) != text) {
    w.log_text = std::string(uicore::translate("(could not re-read log)"));
  } else {
    w.log_text = std::move(text);
  }
  s.windows.crash_report = true;
}

void dismiss_crash_window(AppState& s) {
  auto& w = s.crash_window;
  // A window that is already closed has no log to rename, which makes a second call harmless.
  if (w.phase != CrashWindowState::Phase::Closed) {
    std::error_code ec;
    auto to = w.log_path;
    // The suffix is appended to the file name itself. "x.log.dismissed" no longer ends in ".log",
    // so newest_crash_log passes over it next time.
    to += ".dismissed";
    std::filesystem::rename(w.log_path, to, ec);
  }
  // Clearing comes last because the rename needs `log_path`.
  w = CrashWindowState{};
  s.windows.crash_report = false;
}

}  // namespace halvoren::shell
