#pragma once
// A preview pane moved into a window of its own: the Detach / Attach
// button, the strip the main window shows in the pane's place, and the
// window itself ("Halvoren · Message preview · {subject}", the pane's
// raised surface, never smaller than 520 x 380). The store's message pane,
// the reading pane and the loose preview use them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"

namespace halvoren::ui {

// "Detach" (or "Attach" while detached) with its icon and hover text; true
// when clicked. `icon_only`: the glyph alone (a narrow row), the same id.
bool detach_toggle_button(const ThemePalette& pane_palette, bool detached, bool icon_only = false);

// The narrow strip in the pane's place: "Message preview detached →" and
// "↙  Re-attach" running down it; true when the button was clicked.
bool detached_strip(const ThemePalette& palette);

// The pane's window for this frame, `fill` its background and `draw`
// filling it; true when the operating system asked to close it (the caller
// re-attaches the pane). Without a message shown the window says "Message
// preview".
bool show_detached_preview(GuiHost& host, Rgba fill, const std::string& key, const std::optional<std::string>& subject,
                           const std::function<void()>& draw);

}  // namespace halvoren::ui
