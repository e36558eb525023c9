#pragma once
// The three support modals, each in an OS window of its own through one
// host pattern (`show_support_modal`): "Halvoren · Unsupported Format",
// "Halvoren · Diagnostics" and "Halvoren · Submit Crash Report". The
// content functions draw and edit the record's fields and return what the
// examiner pressed; the registration acts on it in the same frame.
#include <functional>
#include <optional>
#include <string>

#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "src/features/about/core/support_model.hpp"
#include "src/shell/app_state.hpp"

namespace halvoren::about::view {

struct ModalSpec {
  const char* key;    // viewport id
  std::string title;  // translated
  float width;        // the screen width minus `inset`, clamped
  float height;
};
// Shows one modal for a frame; true when it was closed (its close box or
// Escape in it).
bool show_support_modal(ui::GuiHost& host, const ModalSpec& spec, const std::function<void()>& content);
float modal_width(float screen_width, float inset, float min, float max);

struct ModalIntents {
  bool close = false;
  bool send = false;          // prepares the post for confirmation
  bool confirm_send = false;  // the confirmation's SEND
  bool confirm_back = false;
  bool save = false;          // the 1 MB sample / the crash log's "Save as…"
  bool copy = false;          // Diagnostics: copy; crash: copy the log
};

ModalIntents unsupported_modal_content(const ui::ThemePalette& p, UnsupportedModal& m,
                                       const uicore::SharedSettings& settings);
ModalIntents diagnostics_modal_content(const ui::ThemePalette& p, DiagnosticsModal& m,
                                       const uicore::SharedSettings& settings);
// `save_status` is the last "Save as…" outcome line, when there is one.
ModalIntents crash_modal_content(const ui::ThemePalette& p, shell::CrashWindowState& w, const CrashSubmit& c,
                                 const uicore::SharedSettings& settings);

}  // namespace halvoren::about::view
