// The MESSAGES pane of the store view: its header with count, quick filter
// and marked-only switch, the sortable columns and the rows in view.
#include "src/features/store/view/store_pane_kit.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/ui/detached_preview.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/clipboard.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/message/pst_source.hpp"
#include "src/evidence/model/layout_custody.hpp"
#include "src/evidence/model/list_marks.hpp"
#include "src/loose/model.hpp"
#include "src/message_view/view/body_views.hpp"

namespace halvoren::store_views {

using namespace pane_kit;

namespace {

// The room the subject column keeps: 40 characters of its 12.5-point font,
// each as wide as the mean advance of the letters, digits and space.
float subject_room() {
  static constexpr std::string_view kSample = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  return std::max(kMinSubjectWidth, ui::text_size(ui::FontFamily::Proportional, 12.5f, kSample).x /
                                        static_cast<float>(kSample.size()) * kSubjectChars);
}

// The widths of the columns other than SUBJECT, FROM and TO, with their gaps
// and the received column's margin.
constexpr float kFixedColumnsWidth = kAttachWidth + kReceivedWidth + 4 * kColumnGap + 8;

// Where the columns of the message list lie, left to right, for a list
// `width` points wide. FROM and TO have their full widths while the
// subject keeps more than they take together; in a narrower list the
// subject takes 55 % and FROM and TO share the rest in the same
// proportion, but the subject keeps room for 40 characters, and FROM and
// TO give all to it once too little is left for either to show a name.
// RECEIVED keeps its width while the list allows; a list too narrow for
// the subject's room beside it (and a FROM) shows the date in a shorter
// form: without seconds and zone, then the date alone (whole on hover).
enum class DateForm : std::uint8_t { Full, Minutes, Day };
struct Columns {
  float mark = 0;  // left edge of the mark box column (its width is 0 without marks)
  float attach = 0, subject = 0, from = 0, to = 0, received = 0;  // left edges
  float subject_w = 0, from_w = 0, to_w = 0, received_w = kReceivedWidth;
  DateForm date = DateForm::Full;
};
constexpr float kSubjectShare = 0.55f;

// The received column's width for a date form: the sample date in the
// row's 11 points, never narrower than the column's heading.
float date_width(DateForm form) {
  if (form == DateForm::Full) return kReceivedWidth;
  // Never narrower than the heading (a short form may cut it, never the date).
  const float heading = form == DateForm::Minutes ? ui::text_size(ui::FontFamily::Semibold, 10.5f, tr("RECEIVED") + "  ▼").x : 0.0f;
  const float date = ui::text_size(ui::FontFamily::Proportional, 11, form == DateForm::Day ? "0000-00-00" : "0000-00-00 00:00").x;
  return std::ceil(std::max(heading, date) + 4);
}

// The list's date in a form: "YYYY-MM-DD HH:MM:SS ZONE" to its minutes or
// its day (a text of another shape stays whole).
std::string date_in_form(const std::string& when, DateForm form) {
  const bool dated = when.size() >= 16 && when[4] == '-' && when[7] == '-' && when[10] == ' ' && when[13] == ':';
  if (!dated || form == DateForm::Full) return when;
  return when.substr(0, form == DateForm::Day ? 10 : 16);
}

Columns message_columns(float left, float width, bool with_marks) {
  Columns col;
  col.mark = left;
  if (with_marks) {
    left += kMarkWidth;
    width -= kMarkWidth;
  }
  const float others = kFixedColumnsWidth - kReceivedWidth;
  // The longest date form that leaves the subject its room and a FROM,
  // else the longest that leaves the subject its room, else the day.
  col.date = DateForm::Day;
  bool chosen = false;
  for (const float beside : {kMinNameWidth + kColumnGap, 0.0f}) {
    for (DateForm f : {DateForm::Full, DateForm::Minutes, DateForm::Day})
      if (width - others - date_width(f) >= subject_room() + beside) {
        col.date = f;
        chosen = true;
        break;
      }
    if (chosen) break;
  }
  // A list too narrow even for the day beside a 40-point subject cuts the
  // date rather than run past its pane.
  col.received_w = std::clamp(width - others - kMinSubjectWidth, 0.0f, date_width(col.date));
  const float flexible = std::max(0.0f, width - others - col.received_w);
  float subject_w = flexible - kFromWidth - kToWidth, from_w = kFromWidth, to_w = kToWidth;
  if (flexible * (1 - kSubjectShare) < kFromWidth + kToWidth) {
    subject_w = std::min(flexible, std::max(subject_room(), flexible * kSubjectShare));
    const float rest = flexible - subject_w;
    from_w = rest * kFromWidth / (kFromWidth + kToWidth);
    to_w = rest - from_w;
    // TO gives way before FROM.
    if (to_w < kMinNameWidth) {
      from_w = rest >= kMinNameWidth ? rest : 0;
      to_w = 0;
      if (from_w == 0) subject_w = flexible;
    }
  }
  col.attach = left;
  col.subject = left + kAttachWidth + kColumnGap;
  col.subject_w = std::max(kMinSubjectWidth, subject_w);
  col.from = col.subject + col.subject_w + kColumnGap;
  col.from_w = from_w;
  col.to = col.from + from_w + (from_w > 0 ? kColumnGap : 0);
  col.to_w = to_w;
  col.received = col.to + to_w + (to_w > 0 ? kColumnGap : 0);
  return col;
}

}  // namespace

// The width the message list asks for (its margins and scroll bar
// included): enough for the subject's 55 % to hold its 40 characters.
float pane_kit::message_list_wanted_width(bool with_marks, float margin) {
  return 2 * margin + ImGui::GetStyle().ScrollbarSize + (with_marks ? kMarkWidth : 0) + kFixedColumnsWidth +
         subject_room() / kSubjectShare;
}

float pane_kit::message_list_least_width(bool with_marks, float margin) {
  return 2 * margin + ImGui::GetStyle().ScrollbarSize + (with_marks ? kMarkWidth : 0) + kFixedColumnsWidth -
         kReceivedWidth + date_width(DateForm::Day) + subject_room();
}

namespace {

// Marked messages of the selected folder.
std::size_t v_marked_here(const browser::OpenEvidence& ev, const marks::MarkStore& marks) {
  const auto& f = ev.view.selected_folder;
  if (!f || *f >= ev.view.folder_node_ids.size()) return 0;
  return browser::marked_in(marks, ev.view.folder_node_ids[*f]);
}

// The header line: "MESSAGES", the count, the marked-only switch and the
// filter box.
void draw_list_header(const ui::ThemePalette& p, browser::OpenEvidence& ev, StoreReader& reader,
                      const StoreLayoutInput& in) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const std::string heading = tr("MESSAGES");
  const ImVec2 hs = ui::text_size(ui::FontFamily::Semibold, 12, heading);
  const float line_h = ImGui::GetFrameHeight();
  text_at(dl, ImVec2(a.x, a.y + (line_h - hs.y) / 2), 12, p.accent, heading, ui::FontFamily::Semibold);
  float x = a.x + hs.x + 8;
  if (!ev.view.message_rows.empty()) {
    // A filter's count says how many of the folder's rows it shows.
    const std::string total = std::to_string(ev.view.shown_decoded);
    const std::string n =
        "(" +
        (reader.shown.filtered
             ? uicore::translate_fill("{shown} of {total}",
                                      {{"shown", std::to_string(reader.shown.positions.size())}, {"total", total}})
             : total) +
        ")";
    const ImVec2 ns = ui::text_size(ui::FontFamily::Proportional, 11, n);
    text_at(dl, ImVec2(x, a.y + (line_h - ns.y) / 2), 11, p.text_faint, n);
    ui::record_item_rect("list_count:" + n, ImVec2(x, a.y), ImVec2(x + ns.x, a.y + line_h));
    x += ns.x + 8;
  }
  const float right = a.x + ImGui::GetContentRegionAvail().x;
  // The marked-only switch, while the folder has marked messages (or the
  // switch is on).
  reader.marked_only_toggle = {};
  if (in.marks) {
    const std::size_t here =
        v_marked_here(ev, *in.marks);
    if (here > 0 || reader.marked_only) {
      const std::string n = std::to_string(here);
      const std::string label = reader.marked_only ? uicore::translate_fill("✓  Marked only ({marked_here})", {{"marked_here", n}})
                                                   : uicore::translate_fill("Show marked only ({marked_here})", {{"marked_here", n}});
      ImGui::SetCursorScreenPos(ImVec2(x, a.y + (line_h - 22) / 2));
      const float w = std::max(140.0f, ui::text_size(ui::FontFamily::Proportional, 11, label).x + 20);
      const ui::Response r = ui::framed_button(
          "##marked_only", {{label, ui::FontFamily::Proportional, 11, reader.marked_only ? p.bg : p.text_secondary}},
          reader.marked_only ? p.accent : p.surface_raised, reader.marked_only ? p.accent : p.border, 1,
          ImVec2(w, 22), p.radius_sm);
      reader.marked_only_toggle = {0, (r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2};
      if (r.hovered)
        ui::hover_text(tr("Filter this folder's message list down to just the rows you've ticked. Click "
                                   "again to show every message."));
      if (r.clicked) reader.marked_only = !reader.marked_only;
      x += w + 8;
    }
  }
  const float box_w = std::max(60.0f, std::min(260.0f, right - x));
  ImGui::SetCursorScreenPos(ImVec2(std::max(x, right - box_w), a.y));
  bool no_request = false;
  ui::quick_filter_box("##store_filter", tr("filter: subject  ·  /"), reader.filter_text, box_w,
                       in.focus_filter_request ? *in.focus_filter_request : no_request);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
}

// The column header row: a click sorts by that column.
void draw_column_headers(const ui::ThemePalette& p, browser::FolderView& v, const Columns& col) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const float y = a.y;
  struct Cell {
    browser::SortColumn column;
    float x, w;
    std::string text;
    bool right = false;
    bool icon = false;
  };
  const Cell cells[] = {
      {browser::SortColumn::Attachment, col.attach, kAttachWidth, ui::icon_utf8(ui::icon::kPaperclip), false, true},
      {browser::SortColumn::Subject, col.subject, col.subject_w, tr("SUBJECT")},
      {browser::SortColumn::From, col.from, col.from_w, tr("FROM")},
      {browser::SortColumn::To, col.to, col.to_w, tr("TO")},
      {browser::SortColumn::Received, col.received, col.received_w, tr("RECEIVED"), true},
  };
  for (const Cell& cell : cells) {
    ImGui::SetCursorScreenPos(ImVec2(cell.x, y));
    ImGui::PushID(static_cast<int>(cell.column));
    const bool clicked = ImGui::InvisibleButton("##sort", ImVec2(std::max(1.0f, cell.w), kHeaderRowHeight));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    if (hovered)
      dl->AddRectFilled(ImVec2(cell.x, y), ImVec2(cell.x + cell.w, y + kHeaderRowHeight), c(p.border), p.radius_sm);
    const bool sorted = v.sort_column == cell.column;
    std::string text = cell.text;
    const ui::FontFamily fam = cell.icon ? ui::icon_font_family() : ui::FontFamily::Semibold;
    const float size = cell.icon ? 13.0f : 10.5f;
    // The sort arrow stays when the heading is cut (cut with "…", whole on hover).
    if (sorted && !cell.icon) {
      const std::string arrow = v.sort_ascending ? "  ▲" : "  ▼";
      const float arrow_w = ui::text_size(fam, size, arrow).x;
      const bool cut = ui::text_size(fam, size, text + arrow).x > cell.w;
      if (cut) text = ui::elided_text(text, fam, size, std::max(1.0f, cell.w - arrow_w));
      if (cut && hovered) ui::hover_text(cell.text);
      text += arrow;
    } else if (!cell.icon && hovered && ui::text_size(fam, size, text).x > cell.w) {
      ui::hover_text(cell.text);
    }
    ui::elide_text_to_width(dl, cell.x + (cell.icon ? 4 : 0), y + kHeaderRowHeight / 2,
                            text, fam, size, sorted ? p.accent : p.text_faint, cell.w, cell.right);
    if (clicked) browser::header_click_sort(v, cell.column);
  }
  ImGui::SetCursorScreenPos(ImVec2(a.x, y + kHeaderRowHeight));
  ImGui::Dummy(ImVec2(0, 2));
}

// A row's mark: none when the program has no marks.
enum class RowHit { None, Row, MarkBox };


// One message row. Returns what was clicked.
RowHit draw_message_row(const ui::ThemePalette& p, const browser::MessageRow& m, const std::string& from, bool selected,
                        const Columns& col, const std::string& when, std::optional<bool> marked) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // A marked row is tinted before the row's own fill is laid over it.
  if (marked && *marked && !selected)
    dl->AddRectFilled(top, ImVec2(top.x + std::max(40.0f, ImGui::GetContentRegionAvail().x), top.y + kMessageRowHeight),
                      c(ui::rgba_hex(0xFACC1530)), p.radius_sm);
  const RowClaim row = claim_row(p, "##message_row", kMessageRowHeight, selected);
  ui::record_item_rect("message_row", row.min, row.max);
  const ImVec2 a = row.min;
  const bool clicked = row.clicked, hovered = row.hovered;
  const std::string when_shown = date_in_form(when, col.date);
  const float mid = a.y + kMessageRowHeight / 2;
  bool in_box = false;
  if (marked) {
    // The mark box: 15 x 15, 6.5 points in from the row's corner.
    const ImVec2 b0(a.x + 6.5f, a.y + 6.5f), b1(b0.x + 15, b0.y + 15);
    dl->AddRect(b0, b1, c(*marked ? p.accent : p.text_faint), 3.0f, 0, 1.0f);
    if (*marked) {
      dl->AddRectFilled(ImVec2(b0.x + 2, b0.y + 2), ImVec2(b1.x - 2, b1.y - 2), c(p.accent), 2.0f);
      const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 11, "✓");
      text_at(dl, ImVec2((b0.x + b1.x - ts.x) / 2, (b0.y + b1.y - ts.y) / 2), 11, p.bg, "✓");
    }
    in_box = ImGui::GetIO().MousePos.x < a.x + kMarkWidth;
  }
  if (m.has_attachment) {
    const std::string clip = ui::icon_utf8(ui::icon::kPaperclip);
    const ImVec2 cs = ui::text_size(ui::icon_font_family(), 13, clip);
    text_at(dl, ImVec2(col.attach + 4, mid - cs.y / 2), 13, p.text_secondary, clip, ui::icon_font_family());
    const float mx = ImGui::GetIO().MousePos.x;
    if (hovered && mx >= col.attach && mx < col.attach + kAttachWidth)
      ui::hover_text(tr("This message has one or more attachments.\nOpen it to see them - the FORENSIC "
                                 "section lists every attachment with its size and hash."));
  }
  // A subject that is empty after clean-up still gets a row the examiner
  // can see and click: "(no subject)". Controls never reach the font; a
  // cut subject shows whole on hover.
  const std::string subject = loose::is_blank(m.subject) ? tr("(no subject)") : ui::display_text(m.subject);
  const std::string from_shown = ui::display_text(from), to_shown = ui::display_text(m.display_to);
  ui::elide_text_to_width(dl, col.subject, mid, subject, ui::FontFamily::Proportional, 12.5f,
                          selected ? p.accent : p.text, col.subject_w, false);
  ui::elide_text_to_width(dl, col.from, mid, from_shown, ui::FontFamily::Proportional, 11.5f, p.text_secondary, col.from_w,
                          false);
  if (ui::item_record_active())
    ui::record_item_rect("from:" + from_shown, ImVec2(col.from, a.y), ImVec2(col.from + col.from_w, a.y + kMessageRowHeight));
  ui::elide_text_to_width(dl, col.to, mid, to_shown, ui::FontFamily::Proportional, 11.5f, p.text_secondary,
                          col.to_w, false);
  if (ui::item_record_active()) {
    ui::record_item_rect("subject_cell:" + ui::elided_text(subject, ui::FontFamily::Proportional, 12.5f, col.subject_w),
                         ImVec2(col.subject, a.y), ImVec2(col.subject + col.subject_w, a.y + kMessageRowHeight));
    ui::record_item_rect("from_cell:" + ui::elided_text(from_shown, ui::FontFamily::Proportional, 11.5f, col.from_w),
                         ImVec2(col.from, a.y), ImVec2(col.from + col.from_w, a.y + kMessageRowHeight));
  }
  if (hovered) {
    const float mx = ImGui::GetIO().MousePos.x;
    const auto cut = [&](const std::string& t, float w, float size) {
      return ui::text_size(ui::FontFamily::Proportional, size, t).x > w;
    };
    if (mx >= col.subject && mx < col.subject + col.subject_w && cut(subject, col.subject_w, 12.5f))
      ui::hover_text(subject);
    else if (mx >= col.from && mx < col.from + col.from_w && cut(from_shown, col.from_w, 11.5f))
      ui::hover_text(from_shown);
    else if (mx >= col.to && mx < col.to + col.to_w && cut(to_shown, col.to_w, 11.5f))
      ui::hover_text(to_shown);
    else if (mx >= col.received && (cut(when_shown, col.received_w, 11) || when_shown != when))
      ui::hover_text(when);
  }
  ui::elide_text_to_width(dl, col.received, mid, when_shown, ui::FontFamily::Proportional, 11,
                          p.text_secondary, col.received_w, true);
  if (ui::item_record_active())
    ui::record_item_rect("received:" + when, ImVec2(col.received, mid - 6), ImVec2(col.received + col.received_w, mid + 6));
  if (!clicked) return RowHit::None;
  return in_box ? RowHit::MarkBox : RowHit::Row;
}


// The node ids of shown positions lo..hi.
std::vector<std::uint32_t> shown_nodes(const browser::ShownRows& shown, const browser::FolderView& v, std::size_t lo,
                                       std::size_t hi) {
  std::vector<std::uint32_t> out;
  for (std::size_t pos = lo; pos <= hi; ++pos) {
    const std::size_t i = browser::shown_row(shown, pos);
    if (i < v.message_rows.size()) out.push_back(v.message_rows[i].node_id);
  }
  return out;
}

}  // namespace

// The MESSAGES pane. Returns true when a row was clicked.
bool pane_kit::draw_message_list(const ui::ThemePalette& p, browser::OpenEvidence& ev, StoreReader& reader,
                                 const StoreLayoutInput& in) {
  browser::FolderView& v = ev.view;
  bool clicked = false;
  draw_list_header(p, ev, reader, in);
  if (v.contents_not_read) {
    centred_note(p, v.folder_status);
    return false;
  }
  if (v.message_rows.empty()) {
    if (v.loading) {
      // The folder's rows are being read on a worker.
      centred_note(p, tr("Loading…"));
      return false;
    }
    centred_note(p, v.selected_folder ? tr("(empty folder)") : tr("Select a folder to view messages"));
    return false;
  }
  marks::MarkStore* marks = in.marks;
  if (!marks) reader.marked_only = false;
  browser::update_shown_rows(reader.shown, v, reader.filter_text, reader.marked_only, marks ? marks->change_count : 0,
                             [marks](std::uint32_t n) { return marks && marks::is_marked(*marks, n); });
  const std::size_t count = browser::shown_count(reader.shown, v);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // The rows keep room for their scroll bar.
  const Columns col =
      message_columns(origin.x, ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize, marks != nullptr);
  draw_column_headers(p, v, col);
  if (count == 0) {
    centred_note(p, tr("No message in this folder matches the filter."));
    return false;
  }
  ImGui::BeginChild("##pst_message_rows", ImVec2(0, 0), false);
  const float list_h = ImGui::GetWindowHeight();
  // The list grew shorter or taller (another zoom, another arrangement of
  // the panes): the selected row is brought into view again.
  if (std::fabs(list_h - reader.rows_height_seen) > 0.5f) {
    reader.rows_height_seen = list_h;
    if (const auto at = browser::shown_position(reader.shown, v, v.selected_message)) {
      const float top = static_cast<float>(*at) * kMessageRowHeight;
      if (top < ImGui::GetScrollY() || top + kMessageRowHeight > ImGui::GetScrollY() + list_h)
        ImGui::SetScrollY(std::max(0.0f, top - std::floor(list_h / 3)));
    }
  }
  std::optional<std::size_t> keyed;  // shown position the keys moved to
  if (in.keys_pane == 1) {
    const auto current = browser::shown_position(reader.shown, v, v.selected_message);
    if (const auto key = message_list_key()) {
      const auto page = static_cast<std::size_t>(std::max(1.0f, list_h / kMessageRowHeight));
      keyed = browser::move_cursor(current, count, *key, page);
      if (keyed) {
        v.selected_message = browser::shown_row(reader.shown, *keyed);
        // The row lands 80 points below the top of the list.
        ImGui::SetScrollY(std::max(0.0f, static_cast<float>(*keyed) * kMessageRowHeight - 80));
        // Shift with a move marks the rows passed over.
        if (marks && ImGui::GetIO().KeyShift) {
          const std::size_t from = current.value_or(*keyed);
          record_marks(ev, in.custody,
                       browser::mark_messages(*marks, shown_nodes(reader.shown, v, std::min(from, *keyed), std::max(from, *keyed)),
                                              true, "keys"));
        }
      }
    } else if (marks && key_pressed(ImGuiKey_Space)) {
      // Space flips the selected row's mark.
      if (current && v.selected_message && *v.selected_message < v.message_rows.size()) {
        const std::uint32_t node = v.message_rows[*v.selected_message].node_id;
        record_marks(ev, in.custody, browser::toggle_message_mark(*marks, node, !marks::is_marked(*marks, node)));
      }
    } else if (marks && ImGui::GetIO().KeyCtrl && key_pressed(ImGuiKey_A)) {
      // Ctrl+A marks every shown row.
      record_marks(ev, in.custody, browser::mark_messages(*marks, shown_nodes(reader.shown, v, 0, count - 1), true, "select-all"));
    }
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(count), kMessageRowHeight);
  if (keyed) clipper.ForceDisplayRangeByIndices(static_cast<int>(*keyed), static_cast<int>(*keyed) + 1);
  std::optional<std::size_t> chosen;
  std::optional<std::size_t> box_pos, range_pos;  // shown positions of a mark box click / a Shift+click
  reader.mark_spots.clear();
  while (clipper.Step()) {
    for (int pos = clipper.DisplayStart; pos < clipper.DisplayEnd; ++pos) {
      const std::size_t i = browser::shown_row(reader.shown, static_cast<std::size_t>(pos));
      if (i >= v.message_rows.size()) continue;
      const browser::MessageRow& m = v.message_rows[i];
      ImGui::PushID(pos);
      if (!reader.senders.cache.contains(m.node_id)) reader.senders.wanted.push_back(browser::row_entry_id(m));
      const std::string when = m.received ? uicore::format_filetime_display(m.received, in.display_zone) : "";
      const std::optional<bool> marked =
          marks ? std::optional<bool>(marks::is_marked(*marks, m.node_id)) : std::nullopt;
      const RowHit hit = draw_message_row(p, m, from_cell(ev, reader, m), v.selected_message == i, col, when, marked);
      const auto pos_u = static_cast<std::size_t>(pos);
      if (hit != RowHit::None && marks && ImGui::GetIO().KeyShift) range_pos = pos_u;
      else if (hit == RowHit::MarkBox) box_pos = pos_u;
      else if (hit == RowHit::Row) chosen = i;
      reader.message_spots.push_back(spot_of_last_item(i));
      if (marks) {
        const ImVec2 r0 = ImGui::GetItemRectMin();
        reader.mark_spots.push_back({i, r0.x + 14, r0.y + 14});
      }
      ImGui::PopID();
    }
  }
  ImGui::PopStyleVar();
  if (v.loading) ImGui::TextDisabled("%s", tr("Reading more messages…").c_str());
  ImGui::EndChild();
  if (marks && box_pos) {
    // A click in the mark box flips that row's mark.
    const std::size_t i = browser::shown_row(reader.shown, *box_pos);
    if (i < v.message_rows.size()) {
      const std::uint32_t node = v.message_rows[i].node_id;
      record_marks(ev, in.custody, browser::toggle_message_mark(*marks, node, !marks::is_marked(*marks, node)));
    }
    reader.range_anchor = *box_pos;
    clicked = true;
  }
  if (marks && range_pos) {
    // Shift+click: the rows from the anchor to the clicked one take the
    // opposite of the clicked row's mark.
    const std::size_t i = browser::shown_row(reader.shown, *range_pos);
    const std::size_t anchor = std::min(reader.range_anchor.value_or(*range_pos), count - 1);
    if (i < v.message_rows.size()) {
      const bool mark = !marks::is_marked(*marks, v.message_rows[i].node_id);
      const auto nodes = shown_nodes(reader.shown, v, std::min(anchor, *range_pos), std::max(anchor, *range_pos));
      const browser::ListMarkChange change = browser::mark_messages(*marks, nodes, mark, "range");
      record_marks(ev, in.custody, change);
      v.folder_status = uicore::LocalText::key(mark ? "Range marked. Messages changed: {n}." : "Range unmarked. Messages changed: {n}.",
                                               {{"n", std::to_string(change.changed)}});
    }
    reader.range_anchor = *range_pos;
    clicked = true;
  }
  if (chosen) {
    v.selected_message = chosen;
    reader.range_anchor = browser::shown_position(reader.shown, v, chosen);
    clicked = true;
  }
  // At most 48 addresses a pass, looked up on a worker.
  if (ev.file && ev.store) browser::pump_sender_lookup(reader.senders, browser::worker_store_opener(ev.file, ev.store->kind),
                                ev.job_place());
  return clicked;
}

}  // namespace halvoren::store_views
