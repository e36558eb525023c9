// The repaint requests the features make in one frame reach the pacer as
// the earliest of them (fake clock, no window).
#include <gtest/gtest.h>

#include "lib/ui/frame_pacing.hpp"
#include "src/shell/feature_registry.hpp"

using namespace std::chrono_literals;
using halvoren::shell::AppState;
using halvoren::shell::FeatureRegistry;
using halvoren::shell::FrameContext;
using halvoren::shell::FrameStep;
using halvoren::ui::FramePacer;

TEST(FramePacingRules, TheEarliestRequestOfTheFeaturesHooksReachesThePacer) {
  FramePacer::TimePoint now{};
  FramePacer pacer([&] { return now; });
  struct Row {
    std::vector<std::chrono::milliseconds> asked;
    std::optional<std::chrono::milliseconds> budget;
  };
  const Row rows[] = {{{}, std::nullopt}, {{300ms}, 300ms}, {{120ms}, 120ms}, {{300ms, 100ms}, 100ms}};
  for (const auto& r : rows) {
    FeatureRegistry reg;
    for (auto d : r.asked)
      reg.add_hook(FrameStep::RequestsAndJobs, 0, "work", [d](FrameContext& c) { c.request_repaint(d); });
    AppState state;
    FrameContext ctx{state};
    reg.run(FrameStep::RequestsAndJobs, ctx);
    if (ctx.repaint_after) pacer.request_repaint_after(*ctx.repaint_after);
    EXPECT_EQ(pacer.wait_budget(), r.budget);
    now += 1s;  // the requested frame is drawn
    pacer.take_due();
  }
}
