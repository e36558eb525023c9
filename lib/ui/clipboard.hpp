#pragma once
// The system clipboard, for the one place that writes it (a pane's
// CopyText action): the text goes on the clipboard, or the display
// server's reason why it could not.
#include <expected>
#include <string>

namespace halvoren::ui {

std::expected<void, std::string> copy_to_clipboard(const std::string& text);

}  // namespace halvoren::ui
