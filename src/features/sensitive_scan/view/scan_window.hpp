#pragma once
// The "Halvoren · Sensitive-Data Scan" window: page header, the running
// scan's card and tiles, the setup section (checklist tabs, rule cards,
// the raw rule editor), the results section (summary, filter, notices,
// sortable header, rows that lead to their message, Export CSV…), the scope
// row, the progress line and the run bar.
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "src/features/sensitive_scan/core/scan_state.hpp"

namespace halvoren::sensitive_feature {

inline constexpr const char* kScanWindowKey = "halvoren_pst_sensitive_scan";

// What the examiner asked for in one frame.
struct WindowIntents {
  bool close = false;
  bool run = false;
  bool cancel = false;
  bool export_csv = false;
  QuickChoice quick = QuickChoice::Keep;
};

// One frame of the window while `s.open` is set (the header click and the
// pending jump are left in `s` for the caller to apply).
WindowIntents scan_window_frame(ui::GuiHost& host, const ui::ThemePalette& theme, ScanWindowState& s,
                                const RunInputs& in);

}  // namespace halvoren::sensitive_feature
