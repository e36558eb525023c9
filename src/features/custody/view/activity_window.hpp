#pragma once
// The activity window: the whole chain-of-custody log of the bound evidence
// file, newest first, with the state of each segment and a verification of
// every seal on request. It reads the log files only and never writes them.
// Shown in its own OS window while AppState::windows.activity_log is set.
#include "lib/integrity/custody_log.hpp"
#include "src/evidence/custody_sink.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/features/custody/core/activity_model.hpp"
#include "src/shell/app_state.hpp"
#include "src/shell/window_keys.hpp"

namespace halvoren::custody {

inline constexpr const char* kActivityWindowKey = shell::kActivityWindowKey;

// What the window did this frame (tests read it).
struct ActivityFrameResult {
  bool closed = false;
  bool verified = false;
  bool folder_opened = false;
};

// One frame: refreshes the model from `log` (none: no custody log) and,
// while the open flag is set, draws the window and applies its input.
// "open folder" hands the folder over on `jobs`.
ActivityFrameResult activity_window_frame(ui::GuiHost& host, shell::AppState& state, ActivityModel& model,
                                          evidence::CustodySink* sink, shell::JobBoard* jobs = nullptr);

}  // namespace halvoren::custody
