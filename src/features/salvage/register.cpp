#include "src/features/salvage/register.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "src/features/salvage/view/salvage_status.hpp"

namespace halvoren::salvage_feature {

void register_salvage_feature(shell::FeatureRegistry& registry, SalvageFeature& feature,
                              std::function<evidence::CustodySink*()> custody) {
  // The status line before the job's progress took it: a job that ends
  // without a result gives it back.
  auto before = std::make_shared<std::optional<std::string>>();
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 0, "salvage",
                    [&feature, before, custody = std::move(custody)](shell::FrameContext& ctx) {
                      if (!feature.rx) return;
                      const SalvageFrame out = drain_salvage_frame(feature, custody ? custody() : nullptr);
                      if (out.running) {
                        if (const std::string text = salvage_progress_text(feature); !text.empty()) {
                          if (!*before) *before = ctx.state.status_text;
                          ctx.state.status_text = text;
                        }
                        ctx.request_repaint(std::chrono::milliseconds(100));
                        return;
                      }
                      if (out.status_text) {
                        ctx.state.status_text = *out.status_text;
                      } else if (*before) {
                        ctx.state.status_text = **before;
                      }
                      before->reset();
                      if (out.error_text) ctx.state.error_text = *out.error_text;
                    });
  registry.on_evidence_opened([&feature](const shell::EvidenceEvent&) { drop_reconstructed_archive(feature); });
}

}  // namespace halvoren::salvage_feature
