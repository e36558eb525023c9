#pragma once
// Where a window test clicks in the Find in Archive window: the spots its
// last frame drew.
#include <functional>
#include <optional>
#include <utility>

#include "src/features/find_in_archive/register.hpp"
#include "src/main/tests/program_steps.hpp"

namespace halvoren::find_in_archive::testing {

inline FindFeature& find_feature(main::HalvorenApp& app) { return *app.registry().find<FindFeature>(); }

// The centre of the spot `f` picks, once drawn.
inline store_views::testing::Where find_spot(std::function<FindSpots::Spot(const FindSpots&)> f) {
  return [f](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
    const auto s = f(find_feature(app).spots);
    if (s.x == 0 && s.y == 0) return std::nullopt;
    return std::pair{s.x, s.y};
  };
}

// The first result row shown.
inline std::optional<std::pair<float, float>> first_find_row(main::HalvorenApp& app) {
  const auto& s = find_feature(app).spots;
  if (s.rows.empty()) return std::nullopt;
  return std::pair{s.rows[0].x, s.rows[0].y};
}

}  // namespace halvoren::find_in_archive::testing
