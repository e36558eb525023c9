/*
 * Lays out one frame of the media gallery and draws its toolbar and photo map; the other panels
 * come from page_parts. Each frame calls compose_lists once, and the timeline, mark row, map and
 * grid are drawn after it, so they share one state of the filters. Lasting choices live in
 * GalleryState and its GalleryViewState, while requests to the caller go into PageIntents. The
 * toolbar runs before the lists are composed, the stack row before the grid, and the viewer last.
 */
#include "src/features/media_gallery/view/media_page.hpp"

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
#include "src/basemap/view/base_map_view.hpp"
#include "src/features/media_gallery/core/photo_map.hpp"
#include "src/features/media_gallery/view/page_parts.hpp"

namespace halvoren::media_gallery {

using namespace page_parts;

namespace {

// The "Map" block: controls, hint, the orientation place and the map of
// the located pictures of the map's input (the filters without the map
// selection); a marker's click selects its pictures.
void show_photo_map(const ui::ThemePalette& theme, const std::vector<GalleryItem>& items, GalleryViewState& v,
                    const std::vector<std::size_t>& map_input, double pinch) {
  ImGui::TextUnformatted("EXIF GPS · offline overview (no street tiles)");
  ui::record_last_item("photo_map_caption");
  ImGui::SameLine();
  if (ImGui::SmallButton("-")) map_zoom_out(v);
  ui::record_last_item("photo_map_zoom_out");
  tooltip("Zoom out");
  ImGui::SameLine();
  if (ImGui::SmallButton("+")) map_zoom_in(v);
  ui::record_last_item("photo_map_zoom_in");
  tooltip("Zoom in");
  ImGui::SameLine();
  if (ImGui::SmallButton("Fit map")) fit_map(v);
  ui::record_last_item("photo_map_fit");
  if (v.map_selection) {
    ImGui::SameLine();
    // The frame's lists are composed before the map is drawn, so clearing the selection affects
    // the next frame's composition, not this one's.
    if (ImGui::SmallButton("Clear map selection")) v.map_selection.reset();
    ui::record_last_item("photo_map_clear_selection");
  }
  ImGui::TextUnformatted("Ctrl + wheel to zoom · drag to move");
  ui::record_last_item("photo_map_hint");
  // With no located picture the map itself is left out, but the buttons above stay and keep acting
  // on the stored view.
  const std::vector<GpsPoint> located = gps_points(v, map_input);
  if (located.empty()) {
    ImGui::TextUnformatted("No EXIF GPS read in this filter.");
    ui::record_last_item("photo_map_none");
    return;
  }
  update_orientation(v, located, basemap::base_map());
  if (!v.map_nearby_label.empty()) {
    ImGui::TextUnformatted(("Nearby place for orientation: " + v.map_nearby_label).c_str());
    ui::record_last_item("photo_map_nearby");
  }
  // Grouping depends on the zoom, so clusters are rebuilt each frame. They use the zoom from
  // before this frame's input; a wheel or pinch change regroups them on the next frame.
  const std::vector<PhotoCluster> clusters = photo_clusters(located, v.map_zoom);
  const std::vector<basemap::MapMarker> markers = photo_cluster_markers(clusters, items);
  // The map works on a local view that starts from the stored centre and zoom. Both are copied
  // back after the call; without that, dragging and zooming would be lost at the end of the frame.
  basemap::MapView view{v.map_center, v.map_zoom};
  const basemap::MapFrame frame{v.map_focus, v.map_min_span};
  const basemap::MapResponse r =
      basemap::show_base_map("photo_map", 220, markers, basemap::map_palette(theme), view, frame, pinch);
  v.map_center = view.center;
  v.map_zoom = view.zoom;
  // The click comes back as a marker index and is used here as a cluster index. This relies on
  // photo_cluster_markers giving one marker per cluster in the same order, so keep the two lists
  // parallel.
  if (r.clicked && *r.clicked < clusters.size()) select_cluster(v, clusters[*r.clicked]);
}

void toolbar(GalleryState& s, GalleryViewState& v, const Roles& r) {
  // The position is taken before the Dummy, which reserves 30 by 30 points and moves the cursor
  // on. The icon is then painted into that reserved square through the draw list.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const std::string icon = utf8_of(kGlyphImage);
  ImGui::Dummy(ImVec2(30, 30));
  ui::draw_text(ImGui::GetWindowDrawList(), ui::icon_font_family(), 26, at, col(r.accent), icon);
  ImGui::SameLine();
  label(FontFamily::Semibold, 25, r.text, "Gallery");
  ImGui::SameLine();
  const std::string count = uicore::translate_count(s.items.size(), "{n} attachment", "{n} attachments");
  label(FontFamily::Proportional, 13, r.muted, count);
  ui::record_last_item("gallery_count:" + count);
  ImGui::SameLine(0, 6);
  // Each toggle gets an explicit width, its text plus 12 points, because a Selectable of width 0
  // would stretch over the rest of the row. The flag is changed in place, so code further down the
  // same frame already sees the new value.
  auto toggle = [&](const char* name, bool& flag) {
    ImGui::SameLine();
    if (ImGui::Selectable(name, flag, 0, ImVec2(text_width(FontFamily::Proportional, 13, name) + 12, 0))) flag = !flag;
    ui::record_last_item(std::string("gallery_toggle_") + name);
  };
  toggle("Filters", v.show_filters);
  toggle("PREVIEW PANE", s.show_preview);
  // The old value is kept so that the map is fitted only on the frame that switches it on; fitting
  // on every frame would undo the user's panning and zooming.
  const bool map_was_on = v.show_map;
  toggle("Map", v.show_map);
  if (v.show_map && !map_was_on) fit_map(v);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::SetNextItemWidth(260);
  ImGui::InputTextWithHint("##gallery_search", "Search name, subject, sender or folder...", &s.search_text);
  ui::record_last_item("gallery_search");
  ImGui::SameLine();
  if (ImGui::Selectable("Cards", s.view_mode == ViewMode::Cards, 0, ImVec2(44, 0))) s.view_mode = ViewMode::Cards;
  ui::record_last_item("gallery_cards");
  ImGui::SameLine();
  if (ImGui::Selectable("List", s.view_mode == ViewMode::List, 0, ImVec2(34, 0))) s.view_mode = ViewMode::List;
  ui::record_last_item("gallery_list");
  if (s.view_mode == ViewMode::Cards) {
    ImGui::SameLine();
    ImGui::SetNextItemWidth(140);
    ImGui::SliderFloat("Tile size", &s.tile_size, 110, 250, "%.0f");
    ui::record_last_item("gallery_tile_size");
  }
  ImGui::SameLine();
  ImGui::SetNextItemWidth(140);
  // Two flags encode three orders, and the date flag wins. Choosing Name A-Z and then Date leaves
  // sort_by_name true but shows "Date"; the other two entries must therefore clear sort_by_date as
  // well as set sort_by_name.
  const char* cur = v.sort_by_date ? "Date" : s.sort_by_name ? "Name A-Z" : "Largest first";
  if (ImGui::BeginCombo("##v2sort", cur)) {
    if (ImGui::Selectable("Date", v.sort_by_date)) v.sort_by_date = true;
    ui::record_last_item("v2sort_date");
    if (ImGui::Selectable("Largest first", !v.sort_by_date && !s.sort_by_name)) {
      v.sort_by_date = false;
      s.sort_by_name = false;
    }
    ui::record_last_item("v2sort_largest");
    if (ImGui::Selectable("Name A-Z", !v.sort_by_date && s.sort_by_name)) {
      v.sort_by_date = false;
      s.sort_by_name = true;
    }
    ui::record_last_item("v2sort_name");
    ImGui::EndCombo();
  }
  ui::record_last_item("v2sort");
}

}  // namespace

void media_page(const ui::ThemePalette& theme, PageModel& m, PageIntents& out) {
  const ui::ThemePalette p = ui::investigation_palette(theme);
  const Roles r = roles_of(p);
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, col(p.bg));
  if (ui::workspace_header_with_extra(p, tr(translatable("EXPLORE THE ATTACHMENTS")), tr(translatable("Media library.")),
                                      tr(translatable("Every picture, recording and clip attached anywhere in the archive.")),
                                      [&] {
                                        // Offered only when there is something to show, since the
                                        // rest of the page is skipped for an empty gallery. Inside
                                        // this lambda r is the button's response and hides the
                                        // outer Roles r.
                                        if (m.gallery && !m.gallery->items.empty()) {
                                          // The label is the control's own name, not translated.
                                          const ui::Response r = ui::workspace_button(
                                              p, m.gallery->focus_mode ? "Restore panels" : "Focus gallery", false, true);
                                          ui::record_last_item("gallery_focus");
                                          if (ImGui::IsItemHovered())
                                            ImGui::SetTooltip("%s", tr(translatable("Hide filters, timeline and preview "
                                                                                    "pane. Restore panels brings your "
                                                                                    "layout back.")).c_str());
                                          if (r.clicked) m.gallery->focus_mode = !m.gallery->focus_mode;
                                        }
                                      }))
    out.close = true;
  ui::record_last_item("gallery_header");
  index_status(p, *m.index);
  if (m.analysis) analysis_controls(p, *m.analysis, out.analysis);
  GalleryState* s = m.gallery;
  if (!s || s->items.empty()) {
    // While indexing still runs, an empty gallery may yet fill, so the "none found" message waits
    // until the job has stopped.
    if (!m.index->indexing()) {
      ImGui::Dummy(ImVec2(0, 16));
      label(FontFamily::Proportional, 13, p.text_secondary, tr(translatable("No audio, image or video attachments were found.")));
      ui::record_last_item("gallery_no_media");
    }
    return;
  }
  if (!s->view) s->view.emplace();
  GalleryViewState& v = *s->view;
  // Details are addressed by item index, so this vector must be as long as the items before any
  // panel reads it. Resizing keeps the entries already filled and adds empty ones.
  v.photo_details.resize(s->items.size());
  if (v.message_times.size() != s->items.size()) {
    v.message_times.resize(s->items.size());
    for (std::size_t i = 0; i < s->items.size(); ++i) v.message_times[i] = s->items[i].message_time;
  }
  // Advanced before anything is drawn, because paint_item_picture stamps the thumbnails it uses
  // with this number.
  ++s->frame_counter;
  if (!s->focus_mode) toolbar(*s, v, r);
  const float W = ImGui::GetContentRegionAvail().x;
  if (W < 1050 && !s->focus_mode && v.show_filters) {
    if (ImGui::CollapsingHeader("Filters")) filter_panel(*s, v, r);
    ui::record_last_item("gallery_filters_header");
  }
  // Zero means that the column is absent, and the tests below rely on that. With W = 1200 and both
  // panels on, left is 220, right is 0.24 * 1200 = 288 and centre is 1200 - 220 - 288 - 20 = 672.
  // At W = 900 the filters move to the header above, and right is raised from 216 to 240.
  const float left = v.show_filters && W >= 1050 && !s->focus_mode ? 220.f : 0.f;
  const float right = s->show_preview && !s->focus_mode && W >= 800 ? std::clamp(0.24f * W, 240.f, 320.f) : 0.f;
  const float centre = std::max(100.f, W - left - right - (left ? 10 : 0) - (right ? 10 : 0));
  const float h = ImGui::GetContentRegionAvail().y;
  // Runs after the toolbar and the narrow filter header, so their changes count at once. The left
  // column is drawn later, so an edit there reaches the lists on the next frame.
  FrameLists lists = compose_lists(*s, v, *m.host);
  if (left) {
    ImGui::BeginChild("##gallery_filters", ImVec2(left, h), true);
    filter_panel(*s, v, r);
    ImGui::EndChild();
    ImGui::SameLine(0, 10);
  }
  ImGui::BeginChild("##gallery_centre", ImVec2(centre, h), false);
  if (!s->focus_mode) timeline(*s, v, r, *lists.timeline_input);
  mark_row(*s, v, *m.host, r, lists.marked_shown);
  if (v.show_map && !s->focus_mode) show_photo_map(theme, s->items, v, *lists.map_input, m.pinch_factor);
  if (s->show_preview && !s->focus_mode && !right) {
    ImGui::SetNextItemOpen(true, ImGuiCond_Once);
    if (ImGui::CollapsingHeader("PREVIEW PANE")) {
      date_details(*s, v, r);
      // The pane's own child fills whatever height it is given, so here, stacked above the grid,
      // it gets a fixed 320 points.
      ImGui::BeginChild("##gallery_narrow_preview", ImVec2(0, 320), false);
      preview_pane(m, out, r);
      ImGui::EndChild();
    }
  }
  stack_row(*s, v);
  ImGui::Dummy(ImVec2(0, 5));
  // Badges are rebuilt from the stacks after stack_row and dropped again after the grid, so no
  // count from an earlier frame can linger.
  m.badges.clear();
  for (const auto& [rep, members] : v.stacks) m.badges[rep] = {members.size(), v.expanded_stacks.contains(rep)};
  grid(m, out, r, v.displayed_list, lists.filters_changed);
  s->list_changed = false;
  // A stack is toggled only after the grid has finished, because the grid is still working from
  // displayed_list by reference while it draws. The index is copied to t before the request is
  // cleared.
  if (auto t = s->stack_toggle_request) {
    s->stack_toggle_request.reset();
    toggle_stack(v, *t);
  }
  m.badges.clear();
  ImGui::EndChild();
  if (right) {
    ImGui::SameLine(0, 10);
    ImGui::BeginChild("##gallery_right", ImVec2(right, h), false);
    label(FontFamily::Semibold, 12, r.heading, "PREVIEW PANE");
    date_details(*s, v, r);
    preview_pane(m, out, r);
    ImGui::EndChild();
  }
  // The search keeps the selected item from being listed a second time when its card was drawn.
  if (s->selected && std::find(out.drawn.begin(), out.drawn.end(), *s->selected) == out.drawn.end())
    out.drawn.push_back(*s->selected);
  viewer(m, out, r);
}

}  // namespace halvoren::media_gallery
