#pragma once
// The calendar feature's registration: the CALENDAR rail entry, its window
// ("Halvoren · Calendar") shown each frame while open, the drain of its
// reading job, and a fresh state for every evidence opened (which cancels
// a reading still running).
#include <memory>

#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/calendar/core/calendar_state.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::calendar_feature {

inline constexpr const char* kCalendarWindowKey = "halvoren_pst_calendar";

struct CalendarFeature {
  std::unique_ptr<CalendarViewState> state = std::make_unique<CalendarViewState>();
};

void register_calendar_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context);

}  // namespace halvoren::calendar_feature
