#pragma once
// The safe view: an attachment's bytes shown in a window of their own as a
// summary (type from the leading bytes, size, SHA-256, entropy, risk), a
// paged hex dump, a printable rendering and the embedded printable runs.
// Nothing is decoded, opened or handed to the system; the costly facts
// (entropy, runs) were computed once on the worker that read the payload.
#include "lib/ui/palette.hpp"
#include "src/features/attachments/core/safe_view_state.hpp"

namespace halvoren::attachments_feature {

// One frame of the window's contents.
void show_safe_view(const ui::ThemePalette& palette, SafeViewState& state);

// "Halvoren · Safe View", 900 x 700.
inline constexpr const char* kSafeViewTitle = "Halvoren · Safe View";

}  // namespace halvoren::attachments_feature
