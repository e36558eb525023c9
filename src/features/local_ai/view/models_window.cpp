/*
 * Draws the body of the model download window for one frame, from a snapshot of the caller's
 * state, and reports the presses back as flags. It keeps nothing between frames and starts nothing
 * itself: the caller acts on the output and passes the result in with the next frame's input. What
 * appears depends on the input: tier choice and download plan while idle, progress during a run,
 * an outcome line once there is a status. The small helpers above the drawing code style text and
 * buttons and give them record names, by which the window test finds its controls.
 */
#include "src/features/local_ai/view/models_window.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::local_ai_feature {

using local_ai::ModelTier;
using uicore::translate;

namespace {

ImVec4 col(ui::Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.u32()); }

// A wrap position of 0 wraps at the right edge of the content area. The text goes in as a begin
// and end pointer, so a view without a terminating zero is fine. Recording comes after the pops,
// which submit no item, so the last item is still this text; without a record name nothing is
// recorded.
void text(float size, ui::Rgba c, std::string_view t, std::string_view record = {}) {
  ImGui::PushFont(ui::font_for(ui::FontFamily::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, col(c));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (!record.empty()) ui::record_last_item(record);
}

// Scales all four channels, alpha included, to 16 percent and drops the fraction: 255 becomes 40.
// Used as the fill of notice boxes whose border keeps the full colour.
ui::Rgba faded(ui::Rgba c) {
  auto f = [](std::uint8_t v) { return static_cast<std::uint8_t>(v * 0.16); };
  return {f(c.r), f(c.g), f(c.b), f(c.a)};
}

// The label carries an ImGui id after "##", which is not displayed. The control is recorded even
// when disabled, and a disabled one reports no click.
bool button(const std::string& label, std::string_view record, bool enabled = true, ImVec2 size = ImVec2(0, 0)) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(label.c_str(), size);
  ImGui::EndDisabled();
  ui::record_last_item(record);
  return clicked && enabled;
}

// Decimal gigabytes with one digit: 1,700,000,000 bytes gives "1.7".
std::string gb(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e9); }

}  // namespace

// Gives one of three labels: installed when nothing is missing, "left of" when part of the tier is
// already here, otherwise the full size. The empty check has to come first, since a sum of zero
// would otherwise read as "0.0 GB left of" the total.
std::string tier_button_label(ModelTier tier, const std::vector<local_ai::ModelFile>& missing) {
  const std::string name(local_ai::tier_label(tier));
  std::uint64_t left = 0;
  for (const auto& f : missing) left += f.size_bytes;
  const std::uint64_t total = local_ai::tier_download_bytes(tier);
  if (missing.empty()) return name + " - installed";
  if (left < total) return name + " - " + gb(left) + " GB left of " + gb(total) + " GB";
  return name + " (" + gb(total) + " GB)";
}

ModelWindowOutput draw_models_window(const ui::ThemePalette& p, const ModelWindowInput& in) {
  ModelWindowOutput out;
  ImGui::PushFont(ui::font_for(ui::FontFamily::Semibold, 13));
  ImGui::PushStyleColor(ImGuiCol_Text, col(p.accent));
  ImGui::TextUnformatted(std::string(translate("LOCAL AI MODELS ARE NOT INSTALLED")).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, 6));
  text(11.5f, p.text,
       translate("Describing images and video needs a vision model, which is too large to ship inside the installer. "
                 "It runs entirely on this machine once it is here - nothing about your evidence is ever sent "
                 "anywhere."));
  ImGui::Dummy(ImVec2(0, 10));
  // The notice explains why the download is disabled, but the tier choice and the plan below are
  // still drawn, so they can be read with evidence open.
  if (in.evidence_open) {
    ui::FrameScope frame(faded(p.warning), p.warning, 6, ImVec2(10, 7), ImVec2(10, 7), true);
    text(11, p.warning,
         translate("An evidence file is open, so the download cannot run now.\n\nModels are fetched as a SETUP step "
                   "only, with no case loaded, so that network activity can never coincide with examining "
                   "evidence.\n\nRestart the viewer and do NOT open an archive: this window appears on its own at "
                   "startup while the models are missing. Everything below is what will happen then, so you can "
                   "decide now."),
         "models_evidence_notice");
  }
  // A second test of the same flag, so that the gap is added after the frame's scope has ended and
  // falls below the box.
  if (in.evidence_open) ImGui::Dummy(ImVec2(0, 10));
  // Bytes still to fetch for the current tier; used in the plan text and as the bar's total until
  // a run reports progress.
  std::uint64_t missing_bytes = 0;
  for (const auto& f : in.missing) missing_bytes += f.size_bytes;
  // A run or an outcome line replaces the choice and the plan, so the tier cannot be changed here
  // during a download or while a status is set.
  if (!in.running && !in.status) {
    text(10.5f, p.text_secondary, translate("Choose a model"));
    for (ModelTier t : {ModelTier::Standard, ModelTier::HighAccuracy}) {
      // The highlight follows the input tier, so a press shows only once the caller has stored the
      // returned tier and draws again.
      const bool chosen = t == in.tier;
      ImGui::PushStyleColor(ImGuiCol_Button, col(chosen ? p.accent : p.surface));
      ImGui::PushStyleColor(ImGuiCol_Text, col(chosen ? ui::Rgba{0, 0, 0, 255} : p.text));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4);
      // The tier's numeric value is both the index into tier_labels and the suffix of the id and
      // record name. The array holds two labels, so another tier needs a larger array as well as a
      // place in this loop.
      if (button(in.tier_labels[static_cast<int>(t)] + fmt::format("##model_tier:{}", static_cast<int>(t)),
                 fmt::format("model_tier:{}", static_cast<int>(t)), true, ImVec2(200, 26)))
        out.tier = t;
      ImGui::PopStyleVar();
      ImGui::PopStyleColor(2);
      // Refers to the button just submitted; another item placed in between would take over the
      // tooltip.
      if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", t == ModelTier::Standard
                                    ? "Runs on CPU or a modest GPU. Recommended unless this workstation has several GB "
                                      "of spare VRAM."
                                    : "More accurate, and wants real VRAM. Slower on CPU.");
      if (t == ModelTier::Standard) ImGui::SameLine();
    }
    ImGui::Dummy(ImVec2(0, 10));
    text(10.5f, p.text_secondary, translate("What this will do"));
    // Without a host there is no plan to show, and the same condition disables the download button
    // further down.
    if (in.host.empty()) {
      text(11, p.warning, translate("No model host is set, so nothing can be downloaded."), "models_no_host");
    } else {
      // Sizes here are whole units of 1048576 bytes, rounded down, while the tier buttons use
      // decimal gigabytes: 1,700,000,000 bytes reads 1621 MB here and 1.7 GB there.
      text(11, p.text,
           uicore::translate_fill("Download {p0} MB from {host} over HTTPS, into {folder}. {p1}; anything already "
                                  "present is skipped, and an interrupted transfer resumes rather than restarting.",
                                  {{"p0", std::to_string(missing_bytes / 1048576)},
                                   {"p1", uicore::translate_count(in.missing.size(), "{n} file is needed",
                                                                  "{n} files are needed")},
                                   {"host", in.host},
                                   {"folder", in.folder}}),
           "models_plan");
    }
    ImGui::Dummy(ImVec2(0, 4));
    text(10.5f, p.warning,
         translate("This tier is size-checked, and the SHA-256 of what arrives is recorded - but this build does not "
                   "carry a pinned hash for it, so it cannot be said to have been verified against a known value."),
         "models_no_digest");
    ImGui::Dummy(ImVec2(0, 4));
    text(10.5f, p.text_secondary,
         translate("Only a request for these filenames is sent. No case data, no file names from your archive, no "
                   "telemetry."));
    for (const auto& d : in.digests) text(10, p.text_secondary, d, "models_digest");
    ImGui::Dummy(ImVec2(0, 12));
  }
  if (in.running) {
    // Until the first progress report arrives, a placeholder shows an empty bar over the missing
    // bytes and "file 1 of n" with no name.
    const local_ai::ProvisionProgress pr =
        in.progress.value_or(local_ai::ProvisionProgress{"", 0, missing_bytes, 0, in.missing.size(), 0});
    // A total of zero gives an empty bar instead of a division by zero, and the upper limit keeps
    // the bar at full if more arrives than was expected. 100000 of 400000 bytes gives 0.25.
    const float frac = pr.total_bytes == 0 ? 0.f
                                           : std::min(1.f, static_cast<float>(static_cast<double>(pr.received_bytes) /
                                                                              static_cast<double>(pr.total_bytes)));
    const std::string overlay = uicore::translate_fill(
        "{p0} / {p1} MB",
        {{"p0", std::to_string(pr.received_bytes / 1048576)}, {"p1", std::to_string(pr.total_bytes / 1048576)}});
    ImGui::ProgressBar(frac, ImVec2(-1, 0), overlay.c_str());
    ui::record_last_item("models_progress");
    ImGui::Dummy(ImVec2(0, 4));
    // file_index counts from zero, hence the added one.
    text(10.5f, p.text_secondary,
         uicore::translate_fill("file {p0} of {n}: {file}", {{"p0", std::to_string(pr.file_index + 1)},
                                                              {"n", std::to_string(pr.file_count)},
                                                              {"file", pr.file_name}}),
         "models_file");
    // Pauses of up to 9 seconds pass without a notice; it appears from the tenth second and goes
    // once the count falls back.
    if (pr.stalled_secs > 9) {
      ImGui::Dummy(ImVec2(0, 4));
      text(10.5f, p.warning,
           uicore::translate_fill("No data has arrived for {stalled}s. The transfer gives up on its own if this "
                                  "continues, and Cancel works now - neither loses what has already downloaded. A "
                                  "firewall, proxy or VPN blocking {host} looks exactly like this.",
                                  {{"stalled", std::to_string(pr.stalled_secs)}, {"host", in.host}}),
           "models_stalled");
    }
    ImGui::Dummy(ImVec2(0, 4));
    text(10, p.text_secondary,
         translate("Safe to cancel, and safe to close this window - the download stops either way and what has "
                   "arrived is kept, so starting again picks up where this left off."));
  }
  // The pair holds the text and whether it is a failure, which picks the colours. The text arrives
  // already translated, so it is drawn as it is.
  if (in.status) {
    const bool failed = in.status->second;
    ui::FrameScope frame(failed ? faded(p.danger) : p.surface, failed ? p.danger : p.accent, 6, ImVec2(10, 7),
                         ImVec2(10, 7), true);
    text(11, failed ? p.danger : p.text, in.status->first, "models_status");
  }
  ImGui::Dummy(ImVec2(0, 12));
  // A run has its own pair of buttons, and the early return keeps the download and "don't ask"
  // buttons from being drawn, so those flags stay false during a run.
  if (in.running) {
    if (button(std::string(translate("Cancel")) + "##models_cancel", "models_cancel")) out.cancel = true;
    ImGui::SameLine();
    // Closing during a run also asks for the cancel, so the caller gets both flags from one press.
    if (button(std::string(translate("Close")) + "##models_close", "models_close")) out.cancel = out.close = true;
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", std::string(translate("Stops the download and closes this window. What has already "
                                                    "downloaded is kept and will be resumed, not re-fetched."))
                                  .c_str());
    return out;
  }
  // Starting needs no open evidence, at least one missing file and a host. The same flag sets the
  // colours and disables the button, so look and behaviour agree.
  const bool can = !in.evidence_open && !in.missing.empty() && !in.host.empty();
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 15);
  ImGui::PushStyleColor(ImGuiCol_Button, col(can ? p.accent : p.surface));
  ImGui::PushStyleColor(ImGuiCol_Text, col(can ? ui::Rgba{0, 0, 0, 255} : p.text_secondary));
  if (button(std::string(translate("Download and install")) + "##models_download", "models_download", can,
             ImVec2(190, 30)))
    out.download = true;
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  ImGui::SameLine();
  if (button(std::string(translate("Not now")) + "##models_not_now", "models_not_now")) out.close = true;
  ImGui::SameLine();
  // Only dont_ask is set, not close, so the caller has to store the answer and shut the window on
  // this flag alone.
  if (button(std::string(translate("Don't ask again")) + "##models_dont_ask", "models_dont_ask")) out.dont_ask = true;
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", std::string(translate("Stops offering this at startup. The AI features will report that no "
                                                  "model is installed."))
                                .c_str());
  return out;
}

}  // namespace halvoren::local_ai_feature
