#pragma once
// The damaged-archive view: why a Unicode PST will not open (its header
// table, the bar of what is on disk, what cannot come back), how its
// reconstruction works, and "Reconstruct", or the two steps' progress with
// "Cancel" while the job runs. Drawing only: the clicks come back.
#include "lib/ui/palette.hpp"
#include "src/features/salvage/core/damaged_view.hpp"

namespace halvoren::salvage_feature {

struct DamagedIntents {
  bool reconstruct = false;
  bool cancel = false;
};

// Draws the view into the current window (the central area's child).
DamagedIntents draw_damaged_archive(const ui::ThemePalette& p, const DamagedHeader& h, const std::string& name,
                                    SalvageFeature& f);

}  // namespace halvoren::salvage_feature
