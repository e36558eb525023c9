#pragma once
// What does not fit among the controls a window recorded (set_item_record):
// each control lies inside the part of its window that shows (only across
// for one in a window that scrolls down), and no two of those wholly shown
// overlap. For window tests that check a window in every language.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ui/widgets.hpp"

namespace halvoren::ui::testing {

struct LayoutFaults {
  std::vector<std::string> faults;  // "{where}{id} runs out of {window}", "{where}{a} overlaps {b}"
  std::size_t shown = 0;            // controls wholly shown
};

// `counted`: the controls to check; `scrolls_down`: whether a control's
// window scrolls down (only its width must fit).
inline LayoutFaults layout_faults(const std::vector<RecordedItem>& items, const std::string& where,
                                  const std::function<bool(const RecordedItem&)>& counted,
                                  const std::function<bool(const RecordedItem&)>& scrolls_down) {
  LayoutFaults out;
  std::vector<const RecordedItem*> shown;
  for (const auto& it : items) {
    if (!counted(it)) continue;
    const bool column = scrolls_down(it);
    const bool across = it.min.x >= it.clip_min.x - 0.5f && it.max.x <= it.clip_max.x + 0.5f;
    if (column ? !across : !it.inside()) out.faults.push_back(where + it.id + " runs out of " + it.window);
    if (it.inside()) shown.push_back(&it);
  }
  out.shown = shown.size();
  for (std::size_t i = 0; i < shown.size(); ++i)
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      const auto& a = *shown[i];
      const auto& b = *shown[j];
      // "{id}={text}" records what field {id} holds, on the field's own
      // rectangle: one control, not two.
      const auto value_of = [](const RecordedItem& v, const RecordedItem& f) {
        return v.id.size() > f.id.size() && v.id.starts_with(f.id) && v.id[f.id.size()] == '=';
      };
      if (value_of(a, b) || value_of(b, a)) continue;
      const float dx = std::min(a.max.x, b.max.x) - std::max(a.min.x, b.min.x);
      const float dy = std::min(a.max.y, b.max.y) - std::max(a.min.y, b.min.y);
      if (dx > 1 && dy > 1) out.faults.push_back(where + a.id + " overlaps " + b.id);
    }
  return out;
}

}  // namespace halvoren::ui::testing
