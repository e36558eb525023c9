#pragma once
// Small questions about the frame being drawn, for the registration files
// that decide what a view may do this frame without drawing themselves:
// whether the current window (or the main OS window) has the keyboard,
// whether a text field takes the keys, how wide the display is; and what
// they hand on (the clipboard text, keyboard navigation in a window's own
// context, the main window raised).
#include <string>

namespace halvoren::ui {

class GuiHost;

// The window being drawn, or one of its child windows, has the focus.
bool window_focused();
// A text field takes this frame's keys.
bool typing_text();
// The window being drawn has the focus and no text field takes the keys.
bool window_takes_keys();
// The main OS window has the keyboard and no text field takes the keys.
bool main_window_takes_keys(const GuiHost& host);
// The width of the display of the window being drawn.
float display_width();
// The text goes on the clipboard through the window toolkit.
void set_clipboard_text(const std::string& text);
// The arrow keys and Enter move through and press the current context's items.
void enable_keyboard_navigation();
// The text on the system clipboard; false when the display server refused
// it (window_error() says why).
bool set_system_clipboard(const std::string& text);
// The window toolkit's last error text.
std::string window_error();
// The main OS window comes to the front (a result opened in it).
void raise_main_window(const GuiHost& host);

}  // namespace halvoren::ui
