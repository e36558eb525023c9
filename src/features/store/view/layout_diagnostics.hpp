#pragma once
// "Halvoren · Modern-OST Diagnostics": the counts of a store of the 4 KB
// page layout, straight from its node B-tree and folder contents tables,
// in a window of its own. The counts are computed once per open file on a
// job (the store feature starts it); the window shows "Computing…" until
// they arrive.
#include <optional>
#include <string>

#include "lib/ui/palette.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::ui {
class GuiHost;
}

namespace halvoren::store_views {

inline constexpr const char* kLayoutDiagnosticsKey = "modern_ost_diagnostics_modal";

// Draws one frame of the window. `counts`: none while they are computed;
// `error`: why they could not be. Returns true when it was closed (its
// close button or the window's own close).
bool show_layout_diagnostics_window(ui::GuiHost& host, const ui::ThemePalette& palette,
                                    const modern_ost::ModernOstCounts* counts, const std::optional<std::string>& error);

// The window's content (heading, explanation, the table or "Computing…").
// Returns true when its close button was clicked.
bool show_nbt_counts_window(const ui::ThemePalette& palette, const modern_ost::ModernOstCounts* counts,
                            const std::optional<std::string>& error);

}  // namespace halvoren::store_views
