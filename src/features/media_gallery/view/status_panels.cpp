/*
 * Draws the gallery's index status and its row of analysis buttons straight from the data passed
 * in. index_status reads the index job and shows its progress or status text, then the unreadable
 * entries. analysis_controls takes a prepared row and reports clicks by raising flags in its ask
 * argument, so no work is started or stopped here and the caller acts on the flags. Neither
 * function keeps state between frames, and each record_last_item call has to stay right behind the
 * item it names.
 */
#include "src/features/media_gallery/view/page_parts.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/english_count.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::media_gallery {

namespace page_parts {

void index_status(const ui::ThemePalette& p, const media::MediaIndexJob& job) {
  if (job.indexing()) {
    const auto pr = job.progress();
    // A missing progress pair or a zero total gives 0 instead of a division by zero, and a count
    // past the total is held at a full bar: 50 of 200 gives 0.25, 210 of 200 gives 1.
    const float f = pr && pr->second ? std::min(1.f, static_cast<float>(pr->first) / static_cast<float>(pr->second)) : 0.f;
    const std::string t = job.progress_text().text();
    ImGui::ProgressBar(f, ImVec2(-1, 0), t.c_str());
    ui::record_last_item("media_index_progress");
  } else if (!job.status().empty()) {
    label(FontFamily::Proportional, 11.5f, p.text, job.status().text(), ImGui::GetContentRegionAvail().x);
    ui::record_last_item("media_index_status");
  }
  // Separate from the branch above, so unreadable entries show during indexing as well; the index
  // can be null, hence the first test.
  if (job.index() && !job.index()->unreadable.empty()) {
    label(FontFamily::Proportional, 10.5f, p.warning, job.unreadable_text().text(), ImGui::GetContentRegionAvail().x);
    for (const auto& l : job.index()->unreadable) label(FontFamily::Proportional, 10, p.text_secondary, "  " + l);
  }
}


}  // namespace page_parts

using namespace page_parts;

// ---- the analysis controls ----

void analysis_controls(const ui::ThemePalette& p, const AnalysisRow& row, AnalysisAsk& ask) {
  // Closed by PopID at the end: an early return in between would leave ImGui's id stack
  // unbalanced. The flags in ask are raised here but not lowered, so the caller has to clear them.
  ImGui::PushID("gallery_analysis_controls");
  if (row.running) {
    if (ui::workspace_button(p, tr(translatable("Stop analysis")), false, true).clicked) ask.stop = true;
    ui::record_last_item("gallery_enrich_stop");
  } else {
    const bool enabled = !row.index_running && row.counts.pending > 0;
    const std::string caption =
        tr(row.counts.analysed_now > 0 ? translatable("Resume local analysis") : translatable("Analyse all media"));
    // The click is checked against enabled again, so a start is asked for only with media pending
    // and no indexing under way.
    if (ui::workspace_button(p, caption, true, enabled).clicked && enabled) ask.start = true;
    ui::record_last_item("gallery_enrich_start");
  }
  ImGui::SameLine();
  if (ui::workspace_button(p, tr(translatable("Re-scan archive")), false, !row.index_running).clicked && !row.index_running)
    ask.rescan = true;
  ui::record_last_item("gallery_rescan");
  if (row.offer_setup) {
    ImGui::SameLine();
    if (ui::workspace_button(p, tr(translatable("Set up local AI")), false, true).clicked) ask.setup = true;
    ui::record_last_item("gallery_setup_ai");
  }
  ImGui::SameLine();
  {
    // The counts beside the buttons, centred on their height.
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y + 9);
    label(FontFamily::Proportional, 11, p.text_secondary, analysis_counts_text(row.counts).text(),
          std::max(120.f, ImGui::GetContentRegionAvail().x));
    ui::record_last_item("gallery_enrich_counts");
  }
  if (row.running) {
    ImGui::ProgressBar(row.fraction, ImVec2(-1, 0), row.progress.c_str());
    ui::record_last_item("gallery_enrich_progress");
  }
  if (!row.notice.empty()) {
    label(FontFamily::Proportional, 11, p.warning, row.notice, ImGui::GetContentRegionAvail().x);
    ui::record_last_item("gallery_enrich_notice");
  }
  if (!row.status.empty()) {
    label(FontFamily::Proportional, 11.5f, p.text, row.status, ImGui::GetContentRegionAvail().x);
    ui::record_last_item("gallery_enrich_status");
  }
  if (row.failures && !row.failures->empty()) {
    const std::string head =
        uicore::translate_count(row.failures->size(), "{n} attachment could NOT be analysed (not an empty result):",
                                "{n} attachments could NOT be analysed (not an empty result):");
    // Applies only while no open state is stored, so a user's fold is not undone on the next
    // frame.
    ImGui::SetNextItemOpen(true, ImGuiCond_Once);
    if (ImGui::CollapsingHeader((head + "##gallery_enrich_failures").c_str())) {
      // 18 pixels a line plus 8, capped at 120: three failures give 62, seven would give 134 and
      // get 120 with scrolling.
      const float h = std::min(120.f, 18.f * static_cast<float>(row.failures->size()) + 8);
      ImGui::BeginChild("##gallery_enrich_failure_lines", ImVec2(0, h), false);
      for (std::size_t i = 0; i < row.failures->size(); ++i) {
        label(FontFamily::Proportional, 10.5f, p.warning, (*row.failures)[i], ImGui::GetContentRegionAvail().x);
        ui::record_last_item("gallery_enrich_failure_" + std::to_string(i));
      }
      ImGui::EndChild();
    }
    ui::record_last_item("gallery_enrich_failures");
  }
  ImGui::PopID();
  ImGui::Spacing();
}

}  // namespace halvoren::media_gallery
