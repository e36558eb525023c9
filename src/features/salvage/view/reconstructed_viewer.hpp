#pragma once
// The reconstructed-archive viewer in the main window's central area: the
// header band (title, the search box, the survival legend that is also the
// filter), the folder column, the item list and the detail pane of the
// selected item. Read only; the one action, "Save" of an attachment that
// survived whole, comes back as a request.
#include <optional>
#include <string>

#include "lib/ui/palette.hpp"
#include "src/features/salvage/core/reconstructed_view.hpp"

namespace halvoren::salvage_feature {

struct ViewerIntents {
  std::optional<salvage::ReconstructedAttachment> save;
};

// Draws the viewer for the feature's archive (nothing without one).
// `keys` says the main window has the keyboard (the list keys and Ctrl+F
// are read only then).
ViewerIntents draw_reconstructed_archive(const ui::ThemePalette& p, SalvageFeature& f, bool keys,
                                         const std::string& zone);

// The detail pane of one item.
void show_reconstructed_item_detail(const ui::ThemePalette& p, const ReconstructedItem& item, const std::string& zone,
                                    std::optional<salvage::ReconstructedAttachment>& save);

}  // namespace halvoren::salvage_feature
