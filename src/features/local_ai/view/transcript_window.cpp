/*
 * Draws the transcript window for one frame from a media slot and returns what the user asked for.
 * The title row comes first; below it exactly one state is drawn, tested in this order: a job
 * running, no result yet, a failed result, a result without speech, and the transcript itself.
 * Each state but the last returns early, carrying along a press of the close button. Nothing is
 * started or changed here; the caller acts on the returned flags.
 */
#include "src/features/local_ai/view/transcript_window.hpp"

#include <cmath>
#include <string>

#include <imgui.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::local_ai_feature {

namespace {

ImVec4 col(ui::Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.u32()); }

// With no record name given, the text itself becomes the name, so every text drawn through here is
// recorded.
void text(ui::FontFamily f, float size, ui::Rgba c, std::string_view t, std::string_view record = {}) {
  ImGui::PushFont(ui::font_for(f, size));
  ImGui::PushStyleColor(ImGuiCol_Text, col(c));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ui::record_last_item(record.empty() ? t : record);
}

// A small turning arc before the running line.
void spinner(ui::Rgba c) {
  // The position is read before Dummy reserves the 16 by 16 square, because Dummy moves the cursor
  // on. The arc has radius 6 around the square's centre and a stroke of 2, so it stays inside. At
  // 6 radians a second it turns about once a second, and its 4.2 radians cover roughly two thirds
  // of the circle.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, 16));
  const float t = static_cast<float>(ImGui::GetTime()) * 6.f;
  ImGui::GetWindowDrawList()->PathArcTo(ImVec2(at.x + 8, at.y + 8), 6, t, t + 4.2f, 16);
  ImGui::GetWindowDrawList()->PathStroke(c.u32(), 0, 2);
}

}  // namespace

TranscriptAction draw_transcript_window(const ui::ThemePalette& p, const MediaSlot& slot) {
  TranscriptAction act;
  using uicore::translate;
  // The running job's name wins over the last result's, so the heading matches the state drawn
  // below. The view points into the slot or is empty; nothing is copied.
  const std::string_view subject = !slot.running_name.empty() ? std::string_view(slot.running_name)
                                   : slot.last                 ? std::string_view(slot.last->name)
                                                               : std::string_view();
  const TranscriptTitles titles = transcript_titles(subject);
  // An alias into the returned struct, so a press in the title row reaches the caller through
  // whichever return is taken.
  bool& close = act.close;
  // Title row: the heading, "close" at the right.
  ImGui::PushFont(ui::font_for(ui::FontFamily::Semibold, 13));
  ImGui::PushStyleColor(ImGuiCol_Text, col(p.accent));
  ImGui::TextUnformatted(std::string(translate(titles.heading)).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ui::record_last_item("transcript_heading");
  const std::string close_label = std::string(translate("close")) + "##transcript_close";
  // The last argument leaves the part after "##" out of the measurement, as it is not displayed;
  // the padding counts once for each side.
  const float close_w = ImGui::CalcTextSize(close_label.c_str(), nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
  // Right-aligns the button: with the content ending at 400 and a width of 50 it starts at 350.
  // The lower limit keeps it from starting left of the content when the window is narrower than
  // the button.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - close_w));
  if (ImGui::Button(close_label.c_str())) close = true;
  ui::record_last_item("transcript_close");
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 4));

  // Tested before the last result, so an older transcript is hidden while a new job runs.
  if (!slot.running_name.empty()) {
    spinner(p.accent);
    ImGui::SameLine();
    text(ui::FontFamily::Proportional, 11.5f, p.text,
         uicore::translate_fill(slot.running_describe ? "Analyzing {name} ..." : "Transcribing {name} ...",
                                {{"name", slot.running_name}}),
         "transcript_running");
    // The whisper flag matters only for transcribing: the speed estimate is shown for that engine
    // alone, and an image or video job gets the vision note.
    const char* note = slot.running_describe
                           ? "The local vision engine runs on this machine. Nothing leaves it."
                       : slot.whisper ? "Speech-to-text runs locally at roughly 40-70x real time, so a ten-minute "
                                        "voicemail takes well under a minute. Nothing leaves this machine."
                                      : "Speech-to-text runs locally. Nothing leaves this machine.";
    text(ui::FontFamily::Proportional, 10.5f, p.text_secondary, translate(note), "transcript_note");
    return act;
  }
  // Everything after this return may use slot.last without testing it again.
  if (!slot.last) {
    text(ui::FontFamily::Proportional, 11.5f, p.text_secondary, translate("No transcript yet."), "transcript_empty");
    return act;
  }
  text(ui::FontFamily::Proportional, 12, p.text, slot.last->name, "transcript_name");
  if (!slot.last->source.empty())
    text(ui::FontFamily::Proportional, 10.5f, p.text_secondary, slot.last->source, "transcript_source");
  ImGui::Dummy(ImVec2(0, 4));
  if (slot.last->failed) {
    ui::FrameScope frame(ui::Rgba{p.danger.r, p.danger.g, p.danger.b, 24}, p.danger, 4, ImVec2(10, 8), ImVec2(10, 8),
                         true);
    ImGui::PushFont(ui::font_for(ui::FontFamily::Semibold, 11));
    ImGui::PushStyleColor(ImGuiCol_Text, col(p.danger));
    ImGui::TextUnformatted(std::string(translate("NOT TRANSCRIBED")).c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    text(ui::FontFamily::Proportional, 11.5f, p.text, slot.last->text, "transcript_failure");
    // The download button depends on the wording of the failure text. Whoever rewords those
    // messages must keep one of these two phrases, or the failure is shown without the button.
    if (slot.last->text.find("vision model") != std::string::npos ||
        slot.last->text.find("vision engine not found") != std::string::npos) {
      ImGui::Dummy(ImVec2(0, 8));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 15);
      ImGui::PushStyleColor(ImGuiCol_Button, col(p.accent));
      ImGui::PushStyleColor(ImGuiCol_Text, col(ui::Rgba{0, 0, 0, 255}));
      // Only sets a flag for the caller; no transfer begins here.
      if (ImGui::Button((std::string(translate("DOWNLOAD THE MODEL")) + "##transcript_download").c_str(), ImVec2(210, 30)))
        act.download = true;
      ui::record_last_item("transcript_download");
      ImGui::PopStyleColor(2);
      ImGui::PopStyleVar();
      if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", std::string(translate("Shows exactly what would be downloaded, how big it is, and "
                                                      "where it goes, before anything is fetched."))
                                    .c_str());
    }
    // Returning here keeps a failure's message from being tested for missing speech or drawn as a
    // transcript.
    return act;
  }
  // A successful run that heard nothing is told apart from a failure, so it gets a plain
  // explanation without the red box.
  if (no_speech(slot.last->text)) {
    text(ui::FontFamily::Proportional, 11, p.text_secondary,
         translate("The engine ran successfully and detected no speech in this recording. This IS a result: the "
                   "audio was read and contained nothing intelligible."),
         "transcript_no_speech");
    return act;
  }
  // A child of size 0 by 0 takes the rest of the window, so a long transcript scrolls while the
  // title row and name stay in place. EndChild must be called whatever BeginChild returns, hence
  // the ignored result.
  ImGui::BeginChild("##transcript_text", ImVec2(0, 0), false);
  text(ui::FontFamily::Proportional, 11.5f, p.text, slot.last->text, "transcript_text");
  ImGui::EndChild();
  return act;
}

}  // namespace halvoren::local_ai_feature
