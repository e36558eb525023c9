#include "src/basemap/view/base_map_view.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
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

// The ten points of a marker's circle about the origin, where the
// toolkit's circle of ten segments puts them, worked out once: a frame may
// draw thousands of markers.
const std::array<ImVec2, 10>& marker_circle() {
  static const std::array<ImVec2, 10> points = [] {
    std::array<ImVec2, 10> out{};
    const float a_max = (IM_PI * 2.0f) * 9.0f / 10.0f;
    for (int i = 0; i < 10; ++i) {
      const float a = (static_cast<float>(i) / 9.0f) * a_max;
      out[static_cast<std::size_t>(i)] = ImVec2(std::cos(a), std::sin(a));
    }
    return out;
  }();
  return points;
}

void marker_path(ImDrawList* dl, ImVec2 c, float radius) {
  for (const ImVec2& u : marker_circle()) dl->PathLineTo(ImVec2(c.x + u.x * radius, c.y + u.y * radius));
}

// Vertices one draw list may hold when the renderer cannot offset them
// (the OpenGL 2 fall-back): rings past this budget are not filled, so the
// 16-bit indices never overflow.
constexpr unsigned kVertexBudget = 60000;

struct LayerPaint {
  ImDrawList* dl;
  const Projection& p;
  bool offsets;           // the renderer offsets vertices: no budget
  unsigned reserve = 0;   // vertices kept for what is drawn after the layers
};

std::size_t paint_map_layer(const LayerPaint& lp, const std::vector<MapFeature>& layer, std::optional<ImU32> fill,
                            std::optional<ImU32> outline) {
  ImDrawList* dl = lp.dl;
  const Projection& p = lp.p;
  std::vector<ImVec2>& pts = scratch();
  std::vector<ImVec2> line;
  std::size_t drawn = 0;
  auto room = [&](std::size_t vtx) {
    return lp.offsets || dl->_VtxCurrentIdx + vtx + lp.reserve < kVertexBudget;
  };
  for (const MapFeature& f : layer) {
    if (!ring_visible(f, p)) continue;
    ++drawn;
    // A ring smaller than a point on screen is one point.
    const float x0 = p.x_of(f.bbox[0]), x1 = p.x_of(f.bbox[2]);
    const float y0 = p.y_of(f.bbox[3]), y1 = p.y_of(f.bbox[1]);
    if (x1 - x0 < 1.5f && y1 - y0 < 1.5f) {
      if (room(4)) dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + 1, y0 + 1), outline.value_or(fill.value_or(0)));
      continue;
    }
    project_ring(f, p, pts);
    if (fill && room(pts.size())) fill_ring(dl, f, pts, *fill);
    if (!outline) continue;
    // The outline through the points at least 0.75 points apart on screen
    // (the last always), so a whole-world view draws no sub-point segments.
    line.clear();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const ImVec2 v = pts[i];
      if (!line.empty() && i + 1 < pts.size() && std::abs(v.x - line.back().x) + std::abs(v.y - line.back().y) < 0.75f)
        continue;
      line.push_back(v);
    }
    if (line.size() >= 2 && room(line.size() * 3))
      dl->AddPolyline(line.data(), static_cast<int>(line.size()), *outline, ImDrawFlags_None, 1.0f);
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
  const bool offsets = (io.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset) != 0;
  // Each marker takes about 60 vertices, each name about 40.
  const LayerPaint lp{dl, now, offsets, static_cast<unsigned>(std::min<std::size_t>(markers.size(), 800) * 60 + 1600)};
  paint_map_layer(lp, map.countries, pal.land, pal.border);
  paint_map_layer(lp, map.lakes, pal.water, std::nullopt);
  paint_map_layer(lp, map.admin1, std::nullopt, pal.admin_border);
  paint_map_layer(lp, map.urban, pal.urban_fill, std::nullopt);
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
    if (!offsets && dl->_VtxCurrentIdx + 80 >= kVertexBudget + 4000) break;
    // As AddCircleFilled and AddCircle with ten segments (the outline half
    // a point inside), without their sines and cosines.
    marker_path(dl, ImVec2(m.x, m.y), radius);
    dl->PathFillConvex(pal.marker_fill);
    marker_path(dl, ImVec2(m.x, m.y), radius - 0.5f);
    dl->PathStroke(pal.marker_outline, ImDrawFlags_Closed, 1.f);
    if (recording)
      ui::record_item_rect("map_marker_" + std::to_string(m.index), ImVec2(m.x - radius, m.y - radius),
                           ImVec2(m.x + radius, m.y + radius));
  }
  dl->PopClipRect();
  if (out.hovered) {
    const MapMarker& m = markers[*out.hovered];
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(m.label.c_str());
    ui::record_last_item(m.label);
    if (!m.detail.empty()) {
      ImGui::TextUnformatted(m.detail.c_str());
      ui::record_last_item(m.detail);
    }
    ui::record_last_item("map_tooltip");
    ImGui::EndTooltip();
  }
  return out;
}

}  // namespace halvoren::basemap
