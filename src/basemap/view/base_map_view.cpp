#include "src/basemap/view/base_map_view.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>

#include "lib/ui/fonts.hpp"
#include "lib/ui/widgets.hpp"

namespace halvoren::basemap {
namespace {

// The projected points of one ring (kept between rings and frames).
std::vector<ImVec2>& scratch() {
  static std::vector<ImVec2> points;
  return points;
}

void project_ring(const MapFeature& f, const Projection& p, std::vector<ImVec2>& out) {
  const std::size_t n = f.point_count();
  out.resize(n);
  const float* pts = f.points.data();
  for (std::size_t i = 0; i < n; ++i) out[i] = ImVec2(p.x_of(pts[2 * i]), p.y_of(pts[2 * i + 1]));
}

// The ring's triangles in one colour (the toolkit fills only convex shapes).
void fill_ring(ImDrawList* dl, const MapFeature& f, const std::vector<ImVec2>& pts, ImU32 colour) {
  if (f.triangles.empty()) return;
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  const int vtx = static_cast<int>(pts.size());
  const int idx = static_cast<int>(f.triangles.size());
  dl->PrimReserve(idx, vtx);
  const ImDrawIdx base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
  for (const ImVec2& v : pts) dl->PrimWriteVtx(v, uv, colour);
  for (std::uint32_t t : f.triangles) dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + t));
}

std::size_t paint_map_layer(ImDrawList* dl, const std::vector<MapFeature>& layer, const Projection& p,
                            std::optional<ImU32> fill, std::optional<ImU32> outline) {
  std::vector<ImVec2>& pts = scratch();
  std::size_t drawn = 0;
  for (const MapFeature& f : layer) {
    if (!ring_visible(f, p)) continue;
    project_ring(f, p, pts);
    if (fill) fill_ring(dl, f, pts, *fill);
    if (outline) dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), *outline, ImDrawFlags_None, 1.0f);
    ++drawn;
  }
  return drawn;
}

}  // namespace

MapPalette map_palette(const ui::ThemePalette& t) {
  return MapPalette{t.bg.u32(),        t.surface_raised.u32(), t.border.u32(), t.border.u32(),
                    t.text_faint.u32(), t.info.u32(),          t.text.u32(),   t.text_secondary.u32()};
}

double map_zoom_input(double pinch_factor) {
  const ImGuiIO& io = ImGui::GetIO();
  double f = std::isfinite(pinch_factor) && pinch_factor > 0 ? pinch_factor : 1.0;
  if (io.KeyCtrl && io.MouseWheel != 0) f *= std::pow(1.25, static_cast<double>(io.MouseWheel));
  return f;
}

MapResponse show_base_map(const char* id, float height, const std::vector<MapMarker>& markers,
                          const MapPalette& pal, MapView& view, const MapFrame& frame, double pinch_factor) {
  MapResponse out;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::InvisibleButton(id, ImVec2(std::max(width, 1.f), std::max(height, 1.f)));
  const bool released = ImGui::IsItemDeactivated();
  const bool hovered = ImGui::IsItemHovered();
  const bool dragging = ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.f);
  ui::record_last_item(id);
  const Rect r{at.x, at.y, width, height};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(at, ImVec2(at.x + width, at.y + height), true);
  dl->AddRectFilled(at, ImVec2(at.x + width, at.y + height), pal.water, 4.f);
  const std::optional<FittedBox> box = fit_markers(markers, frame);
  if (!box) {
    const char* text = "No coordinates to place on a map";
    const ImVec2 size = ui::text_size(ui::FontFamily::Proportional, 12, text);
    ui::draw_text(dl, ui::FontFamily::Proportional, 12,
                  ImVec2(at.x + (width - size.x) / 2, at.y + (height - size.y) / 2), pal.place_text, text);
    dl->PopClipRect();
    return out;
  }
  // The whole frame is drawn with this projection; pan and zoom take effect
  // from the next one.
  const Projection now = view_projection(*box, view, r);
  const ImGuiIO& io = ImGui::GetIO();
  const bool pointer = ImGui::IsMousePosValid();
  if (hovered && pointer) {
    // Ctrl + wheel belongs to the map: the page does not scroll with it.
    if (io.KeyCtrl) ImGui::SetItemUsingMouseWheel();
    const double f = map_zoom_input(pinch_factor);
    if (std::abs(f - 1) > std::numeric_limits<double>::epsilon()) {
      ImGui::GetIO().MouseWheel = 0;
      zoom_about(view, *box, r, now, io.MousePos.x, io.MousePos.y, f);
    }
  }
  if (dragging && (io.MouseDelta.x != 0 || io.MouseDelta.y != 0)) pan_by(view, now, io.MouseDelta.x, io.MouseDelta.y);
  if (dragging || hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  const BaseMap& map = base_map();
  paint_map_layer(dl, map.countries, now, pal.land, pal.border);
  paint_map_layer(dl, map.lakes, now, pal.water, std::nullopt);
  paint_map_layer(dl, map.admin1, now, std::nullopt, pal.admin_border);
  paint_map_layer(dl, map.urban, now, pal.urban_fill, std::nullopt);
  for (const MapPlace* pl : places_in_view(map, now)) {
    const ImVec2 dot(now.x_of(pl->lon), now.y_of(pl->lat));
    dl->AddCircleFilled(dot, 2.f, pal.place_text);
    const float h = ui::text_size(ui::FontFamily::Proportional, 10, pl->name).y;
    ui::draw_text(dl, ui::FontFamily::Proportional, 10, ImVec2(dot.x + 4, dot.y - 2 - h), pal.place_text, pl->name);
  }

  std::vector<ScreenMarker> screen;
  screen.reserve(markers.size());
  for (std::size_t i = 0; i < markers.size(); ++i)
    if (marker_valid(markers[i])) screen.push_back({i, now.x_of(markers[i].lon), now.y_of(markers[i].lat)});
  if (hovered && pointer) out.hovered = marker_under(screen, io.MousePos.x, io.MousePos.y);
  // A click is a release over the map that did not move it.
  const bool clicked = released && hovered && io.MouseDragMaxDistanceSqr[0] < io.MouseDragThreshold * io.MouseDragThreshold;
  if (clicked && out.hovered) out.clicked = out.hovered;
  const bool recording = ui::item_record_active();
  for (const ScreenMarker& m : screen) {
    const float dx = m.x - io.MousePos.x, dy = m.y - io.MousePos.y;
    const bool near = hovered && pointer && std::sqrt(dx * dx + dy * dy) <= kMarkerHitRadius;
    const float radius = near ? 5.f : 4.f;
    dl->AddCircleFilled(ImVec2(m.x, m.y), radius, pal.marker_fill);
    dl->AddCircle(ImVec2(m.x, m.y), radius, pal.marker_outline, 0, 1.f);
    if (recording)
      ui::record_item_rect("map_marker_" + std::to_string(m.index), ImVec2(m.x - radius, m.y - radius),
                           ImVec2(m.x + radius, m.y + radius));
  }
  dl->PopClipRect();
  if (out.hovered) {
    const MapMarker& m = markers[*out.hovered];
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(m.label.c_str());
    if (!m.detail.empty()) ImGui::TextUnformatted(m.detail.c_str());
    ui::record_last_item("map_tooltip");
    ImGui::EndTooltip();
  }
  return out;
}

}  // namespace halvoren::basemap
