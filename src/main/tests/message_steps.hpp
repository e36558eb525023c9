#pragma once
// Window tests of a shown message: the controls of a child window that do
// not fit across it.
#include <string>
#include <vector>

#include "lib/ui/widgets.hpp"

namespace halvoren::main::testing {

// The items of the open child window that do not fit across it (its
// content scrolls up and down).
inline void check_child_fits(const std::vector<ui::RecordedItem>& items, const std::string& at, int at_least,
                      std::vector<std::string>& not_fitting) {
  int seen = 0;
  for (const auto& it : items) {
    if (!it.window.starts_with("##child_root")) continue;
    ++seen;
    if (it.min.x < it.clip_min.x - 0.5f || it.max.x > it.clip_max.x + 0.5f) not_fitting.push_back(at + ": " + it.id);
  }
  if (seen < at_least) not_fitting.push_back(at + ": only " + std::to_string(seen) + " controls drawn");
}

}  // namespace halvoren::main::testing
