#include "src/features/salvage/register.hpp"

#include <imgui.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/uicore/translate.hpp"
#include "src/features/salvage/view/salvage_status.hpp"

namespace halvoren::salvage_feature {

void register_salvage_feature(shell::FeatureRegistry& registry, std::function<evidence::CustodySink*()> custody) {
  SalvageFeature& feature = registry.keep<SalvageFeature>();
  // The status line before the job's progress took it: a job that ends
  // without a result gives it back.
  auto before = std::make_shared<std::optional<uicore::LocalText>>();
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
  // The salvage viewer's Reconstructed pane: its heading, until the
  // reconstructed archive's own viewer draws its messages there.
  registry.add_central_area({30, "salvage",
                             [](const shell::AppState& s) {
                               return s.salvage_viewer_active || s.evidence_kind == shell::EvidenceKind::Reconstructed;
                             },
                             [](shell::FrameContext&, float, float height) {
                               ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
                               ImGui::BeginChild("##reconstructed_archive", ImVec2(0, height), true,
                                                 ImGuiWindowFlags_AlwaysUseWindowPadding);
                               ImGui::TextDisabled("%s", std::string(uicore::translate("MESSAGES")).c_str());
                               ImGui::EndChild();
                               ImGui::PopStyleVar();
                             }});
}

}  // namespace halvoren::salvage_feature
