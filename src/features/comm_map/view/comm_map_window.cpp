/*
 * Draws one frame of the map window from a CommMapWindow and writes what the user did back into
 * the same struct. comm_map_window_frame is the way in: it drops a stale selection, has the host
 * run body inside the child window, then adds the contact panel for a selected node. body draws
 * the sliders before the canvas because the canvas filters with their values in the same frame.
 * Zoom and pan live in ImGui's per-window storage instead of the struct, so the controls and the
 * canvas must share one ImGui window. A rebuild is merely requested through a flag.
 */
#include "src/features/comm_map/view/comm_map_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "lib/ui/chart_page.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::comm_map {

using comm_walk::CommMapGraph;
using ui::col;
using ui::col4;
using ui::centred_text;
using ui::FontFamily;
using ui::page_header;
using ui::page_tiles;
using ui::text_line;
using uicore::translate;
using uicore::translate_fill;

namespace {

// These keys go into the window's state storage as they are, without the ID stack, so the three
// must differ from each other and from keys that widgets keep there.
constexpr ImGuiID kZoomId = 0x436d5a31;  // the canvas's zoom and pan in the window's memory
constexpr ImGuiID kPanXId = 0x436d5a32;
constexpr ImGuiID kPanYId = 0x436d5a33;

std::string tr(std::string_view key) { return std::string(translate(key)); }

ui::Rgba scaled(ui::Rgba c, float f) { return ui::scale_channels(c, f); }

ui::Rgba with_alpha(ui::Rgba c, std::uint8_t a) {
  c.a = a;
  return c;
}

// The arc starts at 6 radians per second, about one turn a second, and spans 4.2 radians. The
// Dummy reserves the square, so a following SameLine places text beside it.
void spinner(const ui::ThemePalette& p, float radius) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(radius * 2, radius * 2));
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(ImVec2(at.x + radius, at.y + radius), radius - 1.5f, t, t + 4.2f, 16);
  dl->PathStroke(col(p.accent), 0, 2.0f);
}

// The counts cover the whole graph, so moving the Minimum messages slider does not change them.
void tiles(const ui::ThemePalette& p, const CommMapGraph& g) {
  page_tiles(p, {{std::to_string(g.messages_mapped), tr("MESSAGES MAPPED"), p.text, tr("MESSAGES MAPPED")},
                 {std::to_string(g.nodes.size()), tr("CONTACTS SHOWN"), p.accent, tr("CONTACTS SHOWN")},
                 {std::to_string(g.edges.size()), tr("CONNECTIONS"), p.text, tr("CONNECTIONS")}});
}

// Edits a 64-bit count through a 32-bit slider. The range is 1 to max, with a max of 0 treated as
// 1, and AlwaysClamp holds typed numbers to it as well. The value is written back only on a
// change, so one above the range survives until the user moves the slider.
bool slider_u64(const char* id, std::uint64_t& value, std::uint64_t max, float width) {
  std::uint32_t v = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
  const std::uint32_t lo = 1, hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(max, 1), UINT32_MAX));
  ImGui::SetNextItemWidth(width);
  const bool changed = ImGui::SliderScalar(id, ImGuiDataType_U32, &v, &lo, &hi, "%u", ImGuiSliderFlags_AlwaysClamp);
  if (changed) value = v;
  return changed;
}

void canvas_controls(const ui::ThemePalette& p, CommMapWindow& w) {
  const std::uint64_t max = w.graph && w.graph->max_total > 0 ? w.graph->max_total : 1;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Channel 1 takes the controls and channel 0 the card behind them. The card's height is known
  // only after the row has wrapped, yet it must be painted underneath.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float margin = 16;
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  const float right = start.x + width - margin;
  // One row that wraps when the window is narrow.
  auto next_fits = [&](float item_width) {
    // SameLine moves the cursor to where the next item would start, which is the position to test.
    // NewLine then returns to the group's left edge, so a wrapped row keeps the margin.
    ImGui::SameLine(0, 12);
    if (ImGui::GetCursorScreenPos().x + item_width > right) ImGui::NewLine();
  };
  ImGui::AlignTextToFramePadding();
  text_line(FontFamily::Proportional, 11, p.text_secondary, tr("Minimum messages"));
  ImGui::SameLine(0, 8);
  slider_u64("##min_messages", w.min_messages, max, 180);
  ui::record_last_item("comm_map_min_messages");
  const std::string label = tr("Label threshold");
  // The width covers the label, the 8 point gap and the 180 point slider, so a label wraps
  // together with its slider.
  next_fits(ui::text_size(FontFamily::Proportional, 11, label).x + 8 + 180);
  ImGui::AlignTextToFramePadding();
  text_line(FontFamily::Proportional, 11, p.text_secondary, label);
  ImGui::SameLine(0, 8);
  slider_u64("##label_threshold", w.label_threshold, max, 180);
  ui::record_last_item("comm_map_label_threshold");
  const std::string reset = tr("Reset view");
  next_fits(ui::text_size(FontFamily::Proportional, 12, reset).x + 28);
  if (ui::ui_secondary_button(p, reset).clicked) {
    w.min_messages = 1;
    w.label_threshold = 5;
    // graph_canvas reads these keys later in the same frame, so the reset shows at once. The
    // selected contact is left as it is.
    ImGuiStorage* st = ImGui::GetStateStorage();
    st->SetFloat(kZoomId, 1.0f);
    st->SetFloat(kPanXId, 0.0f);
    st->SetFloat(kPanYId, 0.0f);
  }
  ui::record_last_item("comm_map_reset_view");
  const std::string hint = tr("Scroll to zoom · Drag to pan");
  next_fits(ui::text_size(FontFamily::Proportional, 11, hint).x);
  ImGui::AlignTextToFramePadding();
  text_line(FontFamily::Proportional, 11, p.text_secondary, hint);
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + margin;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, ImVec2(start.x + width, bottom), col(p.surface), 10);
  dl->AddRect(start, ImVec2(start.x + width, bottom), col(p.border), 10);
  dl->ChannelsMerge();
  // The cursor returns to the card's corner and one Dummy covers the whole card, so the layout
  // goes on below the border and not below the group.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, bottom - start.y));
}

// Needs w.graph to be set, which body checks first. Paint order is the order of the passes: edges,
// then nodes, then labels. The node pass also records this frame's circles in drawn_nodes, which
// the click search reads.
void graph_canvas(const ui::ThemePalette& p, CommMapWindow& w) {
  const CommMapGraph& g = *w.graph;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size(std::max(0.0f, avail.x), std::max(0.0f, avail.y - 28));
  const ImVec2 a = ImGui::GetCursorScreenPos();
  // ImGui asserts on an InvisibleButton of zero size, so each side is at least 1 even when the
  // window leaves no room.
  ImGui::InvisibleButton("##comm_map_canvas", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  ui::record_last_item("comm_map_canvas");
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  const ImVec2 b(a.x + size.x, a.y + size.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, col(p.surface), 3);
  dl->AddRect(a, b, col(p.border), 3);
  dl->PushClipRect(a, b, true);
  // Zoom and pan.
  ImGuiStorage* st = ImGui::GetStateStorage();
  float zoom = st->GetFloat(kZoomId, 1.0f);
  ImVec2 pan(st->GetFloat(kPanXId, 0.0f), st->GetFloat(kPanYId, 0.0f));
  const ImGuiIO& io = ImGui::GetIO();
  // One step multiplies the zoom by exp(0.1), about 1.105. From 1.0, eleven steps in reach the
  // limit of 3 and seven steps out the limit of 0.5.
  if (hovered && io.MouseWheel != 0.0f) {
    // The toolkit counts wheel steps; one step is about 50 points.
    zoom = std::clamp(zoom * std::exp(0.002f * io.MouseWheel * 50.0f), 0.5f, 3.0f);
  }
  // Testing active instead of hovered lets a drag go on after the pointer leaves the canvas.
  // IsMouseDragging waits for the drag threshold, so a slightly shaky click does not shift the
  // graph.
  if (active && ImGui::IsMouseDragging(0)) {
    pan.x += io.MouseDelta.x;
    pan.y += io.MouseDelta.y;
  }
  st->SetFloat(kZoomId, zoom);
  st->SetFloat(kPanXId, pan.x);
  st->SetFloat(kPanYId, pan.y);
  const ImVec2 da(a.x + 28, a.y + 28);
  const ImVec2 ds(std::max(0.0f, size.x - 56), std::max(0.0f, size.y - 56));
  const ImVec2 c(da.x + ds.x / 2, da.y + ds.y / 2);
  // Zoom scales around the centre c, not the pointer, and pan is added afterwards in screen
  // points, so a drag keeps pace with the pointer at any zoom. In an area 400 wide, a node at x
  // 0.75 lies 100 points right of the centre, and 200 at zoom 2.
  auto screen = [&](const comm_walk::CommMapNode& n) {
    return ImVec2((da.x + n.x * ds.x - c.x) * zoom + c.x + pan.x, (da.y + n.y * ds.y - c.y) * zoom + c.y + pan.y);
  };
  // Both maxima are divisors below, so a 0 is replaced by 1.
  const float tmax = static_cast<float>(g.max_total == 0 ? 1 : g.max_total);
  const float wmax = static_cast<float>(g.max_weight == 0 ? 1 : g.max_weight);
  for (const auto& e : g.edges) {
    if (!passes_filter(g.nodes[e.a], w.min_messages) || !passes_filter(g.nodes[e.b], w.min_messages)) continue;
    const float t = std::sqrt(std::min(1.0f, static_cast<float>(e.weight) / wmax));
    const float f = 0.12f + 0.32f * t;
    dl->AddLine(screen(g.nodes[e.a]), screen(g.nodes[e.b]), col(scaled(p.accent, f)), 1 + 3 * t);
  }
  // There is one entry per graph node at the same index, so a hit in this list is also a node
  // index. Hidden nodes keep an empty entry, and the click search skips entries whose r is not
  // above 0.
  w.drawn_nodes.assign(g.nodes.size(), {});
  std::optional<std::size_t> hover;
  const ImVec2 mouse = io.MousePos;
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const auto& n = g.nodes[i];
    // Node 0 is the owner and is drawn whatever the minimum is.
    if (i != 0 && !passes_filter(n, w.min_messages)) continue;
    // A contact with a quarter of the largest total gets s = 0.5, hence radius 12 and alpha 172;
    // the owner with that total gets radius 17. The caps are 18 and 22.
    const float s = std::sqrt(static_cast<float>(n.total) / tmax);
    float r;
    ui::Rgba node_colour = p.accent;
    if (i == 0) {
      r = std::min(10 + 14 * s, 22.0f);
    } else {
      r = std::min(6 + 12 * s, 18.0f);
      const float alpha = std::clamp(90 + 165 * s, 90.0f, 255.0f);
      node_colour.a = static_cast<std::uint8_t>(alpha);
    }
    const ImVec2 at = screen(n);
    dl->AddCircleFilled(at, r + 7, col(scaled(p.accent, 0.08f)), 32);
    // The edges run to the node's centre; this disc covers them before the tinted inner disc is
    // painted.
    dl->AddCircleFilled(at, r, col(p.surface), 32);
    dl->AddCircleFilled(at, std::max(0.0f, r - 4), col(scaled(node_colour, 0.25f)), 32);
    if (i == 0)
      dl->AddCircle(at, r, col(p.accent), 32, 2.0f);
    else
      dl->AddCircle(at, r, col(p.border_strong), 32, 1.0f);
    w.drawn_nodes[i] = {at.x, at.y, r};
    const float dx = mouse.x - at.x, dy = mouse.y - at.y;
    // Where circles overlap, the later node wins, which is the one painted on top.
    if (hovered && dx * dx + dy * dy <= r * r) hover = i;
  }
  const float z = 11;
  // Labels get a pass of their own so that no circle is painted over a label.
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const auto& n = g.nodes[i];
    // The larger limit applies: with a minimum of 10 and a threshold of 5, a contact with 7
    // messages gets no label. The owner's label stays.
    if (i != 0 && n.total < std::max(w.min_messages, w.label_threshold)) continue;
    const std::string label = comm_walk::node_label(n, i == 0);
    const ImVec2 at = screen(n);
    // cy is the middle of the label. 0.6 * z is half the box height, so the box starts 8 points
    // below the node's centre for a tiny total and 32 points for the largest.
    const float cy = at.y + (8 + 24 * static_cast<float>(n.total) / tmax) + 0.6f * z;
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, z, label);
    const float bw = std::max(ts.x, 0.0f) + 6, bh = 1.2f * z;
    dl->AddRectFilled(ImVec2(at.x - bw / 2, cy - bh / 2), ImVec2(at.x + bw / 2, cy + bh / 2),
                      col(with_alpha(p.surface, 200)), 2);
    ui::draw_text(dl, FontFamily::Proportional, z, ImVec2(at.x - ts.x / 2, cy - ts.y / 2),
                  col(i == 0 ? p.accent : p.text), label);
  }
  dl->PopClipRect();
  // A click (no drag) selects the first node hit, the owner first.
  const float drag_limit = io.MouseDragThreshold * io.MouseDragThreshold;
  // IsItemDeactivated still refers to the invisible button, because the drawing since then went
  // through the draw list and submitted no item; a widget added in between would break the click.
  // The distance ImGui keeps is squared, so the threshold is squared too.
  if (ImGui::IsItemDeactivated() && io.MouseDragMaxDistanceSqr[0] < drag_limit && hovered) {
    const ImVec2 q = io.MousePos;
    for (std::size_t i = 0; i < w.drawn_nodes.size(); ++i) {
      const auto& d = w.drawn_nodes[i];
      if (d.r <= 0) continue;
      const float dx = q.x - d.x, dy = q.y - d.y;
      if (dx * dx + dy * dy <= d.r * d.r) {
        w.selected = i;
        break;
      }
    }
  }
  if (hover) {
    const auto& n = g.nodes[*hover];
    const std::string tip = uicore::fill_placeholders(
        uicore::translate_count(n.total, "{p0}\nsent {p1} · received {p2} · total {n} message",
                                "{p0}\nsent {p1} · received {p2} · total {n} messages"),
        {{"p0", n.display}, {"p1", std::to_string(n.sent)}, {"p2", std::to_string(n.received)}});
    // At the pointer plus (12, 12), moved left or up where it would leave
    // the window.
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, 11, tip);
    // 18 and 14 are the tooltip's padding (8 and 6) and its 1 point border on both sides, so they
    // must follow the style variables pushed below. At the right edge the tip slides left; at the
    // bottom it flips above the pointer.
    const ImVec2 display = io.DisplaySize;
    ImVec2 at(io.MousePos.x + 12, io.MousePos.y + 12);
    if (at.x + ts.x + 18 > display.x) at.x = std::max(0.0f, display.x - ts.x - 18);
    if (at.y + ts.y + 14 > display.y) at.y = std::max(0.0f, io.MousePos.y - 12 - ts.y - 14);
    ImGui::SetNextWindowPos(at);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(20 / 255.f, 24 / 255.f, 22 / 255.f, 1));
    ImGui::PushStyleColor(ImGuiCol_Border, col4(p.accent));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 4);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    ImGui::BeginTooltip();
    text_line(FontFamily::Proportional, 11, ui::Rgba{232, 237, 233, 255}, tip);
    ImGui::EndTooltip();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
  }
}

// The floating contact panel; applies its close and sort outcomes.
void contact_panel(const ui::ThemePalette& p, CommMapWindow& w) {
  // The panel first appears at the bottom right and may be moved afterwards, since Appearing
  // applies the values once per showing. In a 1200 by 800 area h is 480 and the corner lies at
  // (628, 292).
  const ImVec2 origin = ImGui::GetMainViewport()->WorkPos;
  const ImVec2 area = ImGui::GetMainViewport()->WorkSize;
  const float h = std::clamp(0.6f * area.y, 320.0f, 640.0f);
  ImGui::SetNextWindowPos(ImVec2(origin.x + std::max(0.0f, area.x - 560 - 12), origin.y + std::max(0.0f, area.y - h - 28)),
                          ImGuiCond_Appearing);
  ImGui::SetNextWindowSize(ImVec2(560, h), ImGuiCond_Appearing);
  ImGui::SetNextWindowSizeConstraints(ImVec2(200, 160), ImVec2(560, 4000));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, col4(p.bg));
  ImGui::PushStyleColor(ImGuiCol_Border, col4(p.border));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  // Both outcomes are noted while drawing and applied after End, so the whole frame shows one
  // selection and one sort order.
  bool close = false;
  std::optional<ContactListColumn> sort;
  // ImGui takes the window's identity from the part after ###, so the panel keeps its place and
  // size when the language changes its title.
  if (ImGui::Begin((tr("Contact messages") + "###comm_map_contact_panel").c_str(), nullptr,
                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse)) {
    const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
    text_line(FontFamily::Semibold, 12, p.accent, tr("CONTACT"));
    ImGui::SameLine();
    ImGui::SetCursorPosX(right - 24);
    if (ui::ui_icon_only_button(p, 0xE4F6, tr("Close"), ImVec2(24, 20)).clicked) close = true;
    ui::record_last_item("comm_map_panel_close");
    text_line(FontFamily::Proportional, 11, p.text_secondary, details_line(w), true);
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 2));
    // id does not depend on the language, so the recorded name, such as comm_map_sort_SUBJECT,
    // stays the same; name is translated when drawn.
    struct Header {
      ContactListColumn column;
      const char* id;
      std::string_view name;
      float width;
    };
    // The columns start at 0, 110 and 270 and end at 430. The rows below use these offsets as
    // plain numbers, so a new width must be changed there too.
    const Header headers[] = {{ContactListColumn::Date, "DATE", uicore::translatable("DATE"), 110},
                              {ContactListColumn::From, "FROM", uicore::translatable("FROM"), 160},
                              {ContactListColumn::Subject, "SUBJECT", uicore::translatable("SUBJECT"), 160}};
    for (std::size_t i = 0; i < 3; ++i) {
      const Header& hd = headers[i];
      if (i) ImGui::SameLine(0, 0);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      // The three buttons share the label ##sort, and the pushed index keeps their IDs apart.
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::InvisibleButton("##sort", ImVec2(hd.width, 18))) sort = hd.column;
      ImGui::PopID();
      ui::record_last_item(std::string("comm_map_sort_") + hd.id);
      const bool on = w.sort_column == hd.column;
      const ui::Rgba c = on ? p.accent : p.text_secondary;
      const std::string name(translate(hd.name));
      ImDrawList* dl = ImGui::GetWindowDrawList();
      ui::draw_text(dl, FontFamily::Semibold, 10.5f, ImVec2(at.x, at.y + 3), col(c), name);
      if (on) {
        const float nx = at.x + ui::text_size(FontFamily::Semibold, 10.5f, name).x + 6;
        const char16_t glyph = w.sort_ascending ? 0xE13C : 0xE136;
        // Encodes the icon as three UTF-8 bytes, which fits code points from U+0800 to U+FFFF.
        // 0xE13C becomes EE 84 BC.
        std::string g;
        const char32_t cp = glyph;
        g += static_cast<char>(0xE0 | (cp >> 12));
        g += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        g += static_cast<char>(0x80 | (cp & 0x3F));
        ui::draw_text(dl, ui::icon_font_family(), 11, ImVec2(nx, at.y + 3), col(c), g);
      }
    }
    ImGui::Separator();
    const auto& rows = contact_panel_rows(w);
    if (rows.empty()) {
      ImGui::Dummy(ImVec2(0, 16));
      centred_text(FontFamily::Proportional, 11.5f, p.text_secondary,
                   tr("No messages recorded for this contact in the current graph."));
    } else {
      // The list takes the room left in the panel, but at least 60 points and at most h - 130,
      // which is 350 for h = 480.
      ImGui::BeginChild("##contact_rows", ImVec2(0, std::max(60.0f, std::min(h - 130, ImGui::GetContentRegionAvail().y))));
      ImGuiListClipper clipper;
      // The clipper finds the visible rows from one fixed height, so this must equal the 22 point
      // Dummy of a row plus the item spacing.
      clipper.Begin(static_cast<int>(rows.size()), 22 + ImGui::GetStyle().ItemSpacing.y);
      const std::string no_subject = tr("(no subject)");
      while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
          const auto& m = rows[static_cast<std::size_t>(i)];
          const ImVec2 at = ImGui::GetCursorScreenPos();
          ImGui::Dummy(ImVec2(430, 22));
          ImDrawList* dl = ImGui::GetWindowDrawList();
          // A date of zero or below counts as missing and shows a dash.
          const std::string date = m.date_filetime <= 0 ? "-" : comm_walk::format_message_date(m.date_filetime);
          ui::draw_text(dl, FontFamily::Proportional, 10.5f, ImVec2(at.x, at.y + 5), col(p.text_secondary), date);
          ui::draw_text(dl, FontFamily::Proportional, 11, ImVec2(at.x + 110, at.y + 5), col(p.text),
                        comm_walk::shorten_with_ellipsis(m.from_display, 22));
          ui::draw_text(dl, FontFamily::Proportional, 11, ImVec2(at.x + 270, at.y + 5), col(p.text),
                        comm_walk::shorten_with_ellipsis(m.subject.empty() ? no_subject : m.subject, 26));
        }
      }
      ImGui::EndChild();
    }
  }
  // ImGui wants End whatever Begin returned, so it stands outside the if.
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  if (close) w.selected.reset();
  if (sort) sort_contact_panel(w, *sort);
}

void body(const ui::ThemePalette& p, CommMapWindow& w) {
  if (page_header(p, tr("FOLLOW THE CONNECTIONS"), tr("Communication map."),
                  tr("Explore who spoke to whom. Select a contact to inspect their conversations."), "comm_map_close"))
    w.open = false;
  // A set walk_folder_name is taken as a running walk. It also hides the Rebuild row below, so no
  // rebuild can be asked for during a walk.
  if (w.walk_folder_name) {
    ImGui::Dummy(ImVec2(0, 8));
    spinner(p, 7);
    ImGui::SameLine(0, 8);
    text_line(FontFamily::Proportional, 11.5f, p.text_secondary, progress_line(w));
    ImGui::Dummy(ImVec2(0, 6));
  }
  if (!w.skipped_folders.empty()) {
    text_line(FontFamily::Proportional, 11, p.warning, skipped_line(w), true);
    ImGui::Dummy(ImVec2(0, 4));
  }
  if (!w.walk_folder_name && w.from_saved_walk) {
    const std::string note =
        tr("Loaded from the saved walk of this evidence file (it is read-only, so the result is unchanged).");
    const std::string rebuild = tr("Rebuild");
    const float button_w = std::max(118.0f, ui::text_size(FontFamily::Proportional, 12, rebuild).x + 28);
    // The note and button share a row when both fit. Otherwise the note wraps and the button goes
    // below it, and the alignment to the button's height is left out.
    const bool one_row =
        ui::text_size(FontFamily::Proportional, 11, note).x + 12 + button_w <= ImGui::GetContentRegionAvail().x;
    if (one_row) ImGui::AlignTextToFramePadding();
    text_line(FontFamily::Proportional, 11, p.text_secondary, note, !one_row);
    if (one_row) ImGui::SameLine(0, 12);
    const auto r = ui::ui_secondary_button(p, rebuild);
    ui::record_last_item("comm_map_rebuild");
    if (r.hovered) ImGui::SetTooltip("%s", tr("Discard the saved walk and read the archive again.").c_str());
    // The window just leaves the request in the state and does not touch the saved walk itself.
    if (r.clicked) w.rebuild_requested = true;
    ImGui::Dummy(ImVec2(0, 4));
  }
  if (!w.graph) {
    ImGui::Dummy(ImVec2(0, 20));
    centred_text(FontFamily::Semibold, 15, p.text, tr("No communication data loaded yet."));
    ImGui::Dummy(ImVec2(0, 6));
    centred_text(FontFamily::Proportional, 12, p.text_secondary,
                 tr("Open a folder (Inbox, Sent, etc.) so the viewer can sample messages, then re-open this map."));
    ImGui::Dummy(ImVec2(0, 20));
    // The circles of an earlier frame are no longer on screen, so they are dropped before the
    // early return.
    w.drawn_nodes.clear();
    return;
  }
  // Here a walk did give a graph, but without a single address, so the text differs from the one
  // for no graph.
  if (w.graph->nodes.empty()) {
    ImGui::Dummy(ImVec2(0, 20));
    centred_text(FontFamily::Semibold, 14, p.text, tr("Could not extract any sender or recipient addresses."));
    ImGui::Dummy(ImVec2(0, 20));
    w.drawn_nodes.clear();
    return;
  }
  tiles(p, *w.graph);
  canvas_controls(p, w);
  ImGui::Dummy(ImVec2(0, 8));
  graph_canvas(p, w);
  ImGui::Dummy(ImVec2(0, 6));
  text_line(FontFamily::Proportional, 11, p.text_secondary, summary_line(w));
}

}  // namespace

ui::ThemePalette map_palette(const ui::ThemePalette& theme) { return ui::investigation_palette(theme); }

void comm_map_window_frame(ui::GuiHost& host, const ui::ThemePalette& theme, CommMapWindow& w) {
  if (!w.open) return;
  // An index beyond the graph never reaches drawing.
  if (w.selected && (!w.graph || *w.selected >= w.graph->nodes.size())) w.selected.reset();
  const ui::ThemePalette p = map_palette(theme);
  const bool closed = host.show_child(
      kCommMapWindowKey, tr("Halvoren · Communication Map"), {1200, 800, ui::ChildMinimum{720, 480}}, {18, 18, 14, 14},
      [&](const ui::ChildFrame&) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, col4(p.bg));
        // The background list lies behind the ImGui windows, so the page colour also fills the
        // area around the content.
        ImDrawList* bg = ImGui::GetBackgroundDrawList();
        bg->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, col(p.bg));
        body(p, w);
        // body may have just set the selection, so a click opens the panel in the same frame.
        if (w.selected) contact_panel(p, w);
        ImGui::PopStyleColor();
      });
  // The request is cleared once passed on; otherwise the map would take the focus in every frame.
  if (w.focus_request) {
    host.focus_child(kCommMapWindowKey);
    w.focus_request = false;
  }
  // Closing just clears the flag: the graph, the sliders and the selection stay in the struct.
  if (closed) w.open = false;
}

}  // namespace halvoren::comm_map
