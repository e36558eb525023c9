#pragma once
// The Data Recovery window's page: header, the run's header bar, the live
// activity page while a run is active, the empty-state card, or the review
// (tiles, method breakdown, filter bar, table and details). Drawing only:
// what the examiner asked for comes back as intents the frame carries out.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/ui/palette.hpp"
#include "src/features/recovery/core/recovery_feature.hpp"

namespace halvoren::recovery_feature {

inline constexpr const char* kRecoveryWindowKey = "modern_ost_recovery_viewport";

struct PageIntents {
  bool close = false;
  bool run = false;          // "▶  RUN RECOVERY"
  bool rescan = false;       // "Re-scan"
  bool full_rescan = false;  // "Full re-scan"
  bool export_csv = false;   // "Export CSV"
  bool toggle_hide = false, toggle_merge = false, clear_marks = false;
  struct Click {
    std::size_t pos;
    bool ctrl, shift;
  };
  std::optional<Click> click;
  std::optional<NavKey> nav;
  bool nav_shift = false;
  std::size_t page_rows = 1;
  bool space = false, select_all = false;
  struct Save {
    std::uint64_t offset, size;
  };
  std::optional<Save> save;
  std::optional<std::string> copy;
};

// Draws the page into the current window.
PageIntents draw_recovery_page(const ui::ThemePalette& p, RecoveryFeature& f);

// The feed page alone (the run's progress and feed, and the page's own
// state in the window record).
void show_recovery_feed(const ui::ThemePalette& p, RecoveryFeature& f);

// The details pane of one item: its save and copy requests.
void show_recovered_item_details(const ui::ThemePalette& p, const recovery::RecoveredItem& item, PageIntents& out);

// Carries out the table's and filter bar's intents on the window state
// (after the table is drawn).
void apply_table_intents(RecoveryFeature& f, const PageIntents& in);

}  // namespace halvoren::recovery_feature
