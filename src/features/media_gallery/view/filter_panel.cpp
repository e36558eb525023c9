/*
 * Draws the side panel that edits the gallery's filters, grouping and photo analysis switches, and
 * the toolbar for expanding and collapsing stacks. The widgets write straight into the shared view
 * state as they are drawn, so a change made by one is already visible to those submitted after it
 * in the same frame. Filtering and analysis are not carried out here; the panel changes the
 * settings and shows counts obtained from helpers. Widgets are recorded under names right after
 * they are submitted, because recording refers to the last ImGui item.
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

namespace halvoren::media_gallery::page_parts {

// ---- the filter panel ----

void filter_panel(GalleryState& s, GalleryViewState& v, const Roles& r) {
  const float w = ImGui::GetContentRegionAvail().x;
  label(FontFamily::Semibold, 11, r.heading, "FILTERS");
  ImGui::SameLine();
  // Clearing happens before the other widgets are drawn, so they read the view state as
  // clear_filters leaves it within this same frame.
  if (ImGui::SmallButton("Clear filters")) clear_filters(s, v);
  ui::record_last_item("gallery_clear_filters");
  ImGui::Spacing();
  label(FontFamily::Semibold, 11, r.muted, "MEDIA TYPE");
  const auto& pc = panel_counts(s);
  const std::size_t* counts = pc.kinds;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The loop index serves as tab value, count index and label index at once. MediaTab, the kinds
  // counts and kMediaTabLabels must therefore keep the same order, and a fifth tab needs the bound
  // raised too.
  for (int t = 0; t < 4; ++t) {
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const std::string id = "gallery_tab_" + std::to_string(t);
    if (ImGui::InvisibleButton(id.c_str(), ImVec2(w, 30))) v.media_tab = static_cast<MediaTab>(t);
    ui::record_last_item(id);
    // Evaluated after the button, so a clicked tab is highlighted in the same frame.
    const bool sel = v.media_tab == static_cast<MediaTab>(t);
    const ImVec2 b(a.x + w, a.y + 30);
    if (sel) dl->AddRectFilled(a, b, col(ui::scale_channels(r.accent, 0.45)), 5);
    else if (ImGui::IsItemHovered()) dl->AddRectFilled(a, b, col(r.card), 5);
    const std::string n = std::to_string(counts[t]);
    // The count pill is 44 wide and ends 4 pixels before the row's edge. At a width of 240 it
    // spans 192 to 236, and the label, starting at 8 with at most 240 - 64 = 176 pixels, ends at
    // 184, leaving a gap of 8.
    const ImVec2 pill(b.x - 48, a.y + 4);
    dl->AddRectFilled(pill, ImVec2(pill.x + 44, pill.y + 22), col(r.button), 11);
    const ImVec2 ns = ui::text_size(FontFamily::Proportional, 11, n);
    text_at(dl, FontFamily::Proportional, 11, ImVec2(pill.x + 22 - ns.x / 2, pill.y + 11 - ns.y / 2), r.text, n);
    const std::string lab = fit(kMediaTabLabels[t], FontFamily::Proportional, 12, std::max(10.f, w - 64));
    text_at(dl, FontFamily::Proportional, 12, ImVec2(a.x + 8, a.y + 8), r.text, lab);
  }
  const auto& folders = pc.folders;
  // With fewer than two folders a choice could not narrow the list, so the section is left out.
  if (folders.size() >= 2) {
    ImGui::Spacing();
    label(FontFamily::Semibold, 11, r.muted, "SOURCE FOLDER");
    ImGui::SetNextItemWidth(w);
    if (ImGui::BeginCombo("##v2folder", v.source_folder ? v.source_folder->c_str() : "All folders")) {
      // An empty optional stands for all folders, which keeps that choice distinct from any folder
      // name.
      if (ImGui::Selectable("All folders", !v.source_folder)) v.source_folder.reset();
      int k = 0;
      for (const auto& f : folders) {
        // The running number separates the ImGui ids of the entries, so two folders with the same
        // text, or one named like the first entry, can still be picked individually.
        ImGui::PushID(k++);
        if (ImGui::Selectable(f.c_str(), v.source_folder == f)) v.source_folder = f;
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ui::record_last_item("v2folder");
  }
  // A combo box over an enumeration; each entry is recorded as "{id}_{k}".
  auto combo = [&](const char* id, auto& value, const auto& labels,
                   const std::function<void(int)>& pick = {}) {
    ImGui::SetNextItemWidth(w);
    const int cur = static_cast<int>(value);
    // Drops the leading "##", which ImGui uses to hide a label: "##v2exif" is recorded as "v2exif"
    // and its first entry as "v2exif_0". An id passed here must start with those two characters.
    const std::string name(std::string_view(id).substr(2));
    // The enumeration value is used directly as an index, so each label array must list its texts
    // in the order of the enumerators, starting at zero.
    if (ImGui::BeginCombo(id, std::string(labels[cur]).c_str())) {
      for (int k = 0; k < static_cast<int>(std::size(labels)); ++k) {
        if (ImGui::Selectable(std::string(labels[k]).c_str(), k == cur)) {
          // A pick callback replaces the plain assignment, for settings whose change has to go
          // through a function. It also runs when the current entry is chosen again.
          if (pick) pick(k);
          else value = static_cast<std::remove_reference_t<decltype(value)>>(k);
        }
        ui::record_last_item(name + "_" + std::to_string(k));
      }
      ImGui::EndCombo();
    }
    ui::record_last_item(name);
  };
  // A section's heading, then a caption with its help marker.
  auto section = [&](std::string_view heading, std::string_view caption, std::string_view help_id,
                     std::string_view help) {
    ImGui::Spacing();
    label(FontFamily::Semibold, 11, r.muted, heading);
    label(FontFamily::Proportional, 12, r.text, caption);
    help_marker(help_id, help);
  };
  section("PHOTO DETAILS", "Dates to use", "dates_help",
              "Chooses the date used by the timeline and date filters. Message delivered is when the carrying message "
              "was delivered, in UTC. Photo taken is the camera's recorded EXIF time; its timezone may be unknown, and "
              "it is absent from most attachments that are not camera photos.");

  combo("##v2datesource", v.date_source, kDateSourceLabels);
  label(FontFamily::Proportional, 12, r.text, "Camera details (EXIF)");
  help_marker("exif_help",
              "EXIF is information stored inside a photo, such as capture time, camera model or GPS. Present means an "
              "EXIF block was read. Absent means the complete attachment had no EXIF block - some mail clients strip "
              "it on sending. Unknown means it has not been read yet or could not be read.");
  combo("##v2exif", v.exif_filter, kExifLabels);
  ImGui::Checkbox("Has recorded GPS", &v.gps_only);
  tooltip("Only show photos with GPS coordinates stored in their EXIF metadata.");
  section("REPORT INCLUSION", "Show", "marks_help",
              "Filter by the checkbox: a ticked attachment's message is marked for the report. Changing this only "
              "changes what you see; it does not mark or unmark anything.");
  combo("##v2marks", v.marks_filter, kMarksLabels);
  section("IMAGE GROUPING", "Arrange photos as", "groups_help",
              "Separate shows every matching attachment. Burst stacks group photos from the same message and camera "
              "taken within three seconds. Similar photo stacks group visually similar images and start similarity "
              "analysis. Expand a stack to see its members; grouping does not remove or mark anything.");
  // Grouping is changed through set_grouping instead of being written directly, so whatever that
  // function keeps in step with the setting is not bypassed.
  combo("##v2groups", v.grouping, kGroupingLabels, [&](int k) { set_grouping(v, static_cast<Grouping>(k)); });
  const PhotoAnalysisCounts pa = photo_analysis_counts(v, s.items);
  section("PHOTO ANALYSIS", v.similarity_requested ? "Finding similar photos" : "Reading photo details", "analysis_help",
              "Photo details are read in the background as soon as the media index exists. Find similar photos "
              "compares picture content using perceptual fingerprints. This is a visual review aid, not proof that "
              "files are identical. Pause stops after the current picture or batch.");
  // The bar follows one stage at a time: pictures read until similarity is requested, pictures
  // compared from then on. The shown number can therefore drop at that moment, for example from 40
  // / 40 to 0 / 40.
  const std::size_t done = v.similarity_requested ? pa.compared : pa.read;
  const std::string bar = (v.similarity_requested ? "Similarity " : "Photo details ") + std::to_string(done) + " / " +
                          std::to_string(pa.total);
  // The divisor is at least 1, so a gallery without photos shows an empty bar instead of dividing
  // zero by zero.
  ImGui::ProgressBar(static_cast<float>(done) / static_cast<float>(std::max<std::size_t>(pa.total, 1)), ImVec2(w, 0),
                     bar.c_str());
  ui::record_last_item("gallery_photo_analysis_progress");
  // The pause button stays while either stage has work left. With 40 of 40 read and 10 of 40
  // compared it is shown only if similarity was requested.
  if (pa.read < pa.total || (v.similarity_requested && pa.compared < pa.total)) {
    if (ImGui::SmallButton(v.analysis_paused ? "Resume analysis" : "Pause analysis")) v.analysis_paused = !v.analysis_paused;
    ui::record_last_item("gallery_pause_analysis");
  }
  if (!v.similarity_requested) {
    if (ImGui::SmallButton("Find similar photos")) {
      v.similarity_requested = true;
      // A request also lifts an earlier pause, since otherwise the new comparison would be
      // requested but still paused. The button is not drawn again while the request stands.
      v.analysis_paused = false;
    }
    ui::record_last_item("gallery_find_similar");
  }
}

// The stack toolbar and the selected stack's button.
void stack_row(GalleryState& s, GalleryViewState& v) {
  // Without stacks the whole row is skipped, including the count.
  if (v.stacks.empty()) return;
  ImGui::TextUnformatted((uicore::translate_count(v.stacks.size(), "{n} stack", "{n} stacks") + " · " +
                          uicore::translate_count(v.displayed_list.size(), "{n} visible attachment",
                                                  "{n} visible attachments"))
                             .c_str());
  ui::record_last_item("gallery_stack_count");
  ImGui::SameLine();
  if (ImGui::SmallButton("Expand stacks")) expand_stacks(v);
  ui::record_last_item("gallery_expand_stacks");
  ImGui::SameLine();
  if (ImGui::SmallButton("Collapse stacks")) collapse_stacks(v);
  ui::record_last_item("gallery_collapse_stacks");
  if (s.selected) {
    // Stacks are keyed by item index, the same kind of index as the selection. The button appears
    // only if the selected item is itself a key; another member of a stack does not bring it up.
    if (auto it = v.stacks.find(*s.selected); it != v.stacks.end()) {
      ImGui::SameLine();
      const bool open = v.expanded_stacks.contains(*s.selected);
      // ImGui does not draw the part after "##", but the whole text forms the id, so the id
      // changes along with the verb and the file count. The recorded name below stays the same in
      // either state.
      const std::string t = std::string(open ? "Collapse" : "Expand") + " selected stack · " +
                            std::to_string(it->second.size()) + " files##gallery_selected_stack";
      // The text was built before the toggle, so the verb changes in the next frame.
      if (ImGui::SmallButton(t.c_str())) toggle_stack(v, *s.selected);
      ui::record_last_item("gallery_selected_stack");
    }
  }
}

}  // namespace halvoren::media_gallery::page_parts
