/*
 * Draws what belongs to the selected item: its dates, the preview pane with playback, facts and
 * actions, and the full-size viewer. The selection in GalleryState drives the first two, while the
 * viewer depends on m.full_preview holding a picture. Actions are left as requests in the intents
 * or the state; report marks are the exception and go straight to the host. preview_pane builds on
 * transport and detail_row, and paints pictures with the shared helpers, so an item looks the same
 * here as elsewhere on the page.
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

// ---- the preview pane ----

void detail_row(const Roles& r, std::string_view name, std::string_view value) {
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, 24));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The name column takes 40 percent of the row but at most 82 points. In a row of 280 it is 82
  // and the value gets 280 - 82 - 8 = 190; in a row of 150 it is 60 and the value gets 82.
  const float l = std::min(0.4f * w, 82.f);
  const std::string n = fit(name, FontFamily::Proportional, 10, l);
  const float nh = ui::text_size(FontFamily::Proportional, 10, n).y;
  text_at(dl, FontFamily::Proportional, 10, ImVec2(a.x, a.y + 12 - nh / 2), r.muted, n);
  const std::string vv = fit(value, FontFamily::Proportional, 12, std::max(1.f, w - l - 8));
  const float vh = ui::text_size(FontFamily::Proportional, 12, vv).y;
  text_at(dl, FontFamily::Proportional, 12, ImVec2(a.x + l + 8, a.y + 12 - vh / 2), r.text, vv);
  // Drawing to the draw list adds no items, so the hover test still means the Dummy that spans the
  // row. The tooltip shows name and value uncut, and passing them through "%s" keeps percent signs
  // in file names literal.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s: %s", std::string(name).c_str(), std::string(value).c_str());
}

void transport(PageModel& m, PageIntents& out, const Roles& r, const GalleryItem& item) {
  const ImVec2 a = ImGui::GetCursorScreenPos();
  // Reserves the square in the layout; round_play_button then places its own hit area over it and
  // restores the cursor.
  ImGui::Dummy(ImVec2(64, 64));
  if (round_play_button(m, r, item, a, ImVec2(a.x + 64, a.y + 64), "gallery_transport_play")) toggle_playback(m, out, item);
  ImGui::SameLine();
  ImGui::BeginGroup();
  const auto& p = m.player;
  const std::string t = transport_time_text(p.current, item.thumb_key, static_cast<std::uint8_t>(p.status), p.position,
                                            p.duration);
  label(FontFamily::Proportional, 13, r.text, t);
  ui::record_last_item("gallery_time_text");
  const float w = std::max(40.f, ImGui::GetContentRegionAvail().x);
  const ImVec2 s = ImGui::GetCursorScreenPos();
  const bool current = p.current == item.thumb_key;
  // Seeking needs this item to be the player's current one and a duration above zero, which the
  // position is divided by below.
  const bool seekable = current && p.duration && p.duration->count() > 0;
  // The bar's hit area and track are submitted for every audio item, so the layout does not jump
  // when playback starts. Hover text and clicks are handled only inside the seekable branch.
  ImGui::InvisibleButton("gallery_seek", ImVec2(w, 14));
  ui::record_last_item("gallery_seek");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(s.x, s.y + 5), ImVec2(s.x + w, s.y + 9), col(r.border), 2);
  if (seekable) {
    const double dur = std::chrono::duration<double>(*p.duration).count();
    const float f = static_cast<float>(std::min(1.0, std::chrono::duration<double>(p.position).count() / dur));
    dl->AddRectFilled(ImVec2(s.x, s.y + 5), ImVec2(s.x + f * w, s.y + 9), col(r.accent), 2);
    dl->AddCircleFilled(ImVec2(s.x + f * w, s.y + 7), 6, col(r.accent));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Click to jump here");
    if (ImGui::IsItemClicked()) {
      // The click's place along the bar becomes a time: 50 points into a bar of 200 on a recording
      // of 120 seconds gives 0.25 * 120 = 30 seconds. The clamp keeps the target between the start
      // and the end.
      const float to = std::clamp((ImGui::GetIO().MousePos.x - s.x) / w, 0.f, 1.f) * static_cast<float>(dur);
      out.audio.push_back(media::SeekCommand{std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<float>(to))});
    }
  }
  if (current && (p.status == PlayerStatus::Playing || p.status == PlayerStatus::Paused)) {
    if (ui::framed_button("gallery_stop",
                          {ui::icon_rich_text(kGlyphStop, r.text, 13), {" Stop", FontFamily::Proportional, 12, r.text}},
                          r.button, r.border, 1, ImVec2(0, 24), 5)
            .clicked)
      out.audio.push_back(media::StopCommand{});
    ui::record_last_item("gallery_stop");
  }
  ImGui::EndGroup();
  // Player messages describe the current item only, so they are tied to it; otherwise another
  // recording's error would appear under this one. They come after the group and so use the full
  // width.
  if (current && p.error) {
    label(FontFamily::Proportional, 12.5f, r.attention, *p.error, ImGui::GetContentRegionAvail().x);
    ui::record_last_item("gallery_play_error");
  }
  if (current && p.damage) {
    label(FontFamily::Proportional, 12.5f, r.attention, *p.damage, ImGui::GetContentRegionAvail().x);
    ui::record_last_item("gallery_play_damage");
  }
  if (current && p.converted)
    label(FontFamily::Proportional, 11.5f, r.muted,
          "Playing a conversion made by ffmpeg: the player cannot decode this format directly. The attachment itself "
          "is unchanged.",
          ImGui::GetContentRegionAvail().x);
}

void date_details(GalleryState& s, GalleryViewState& v, const Roles& r) {
  if (!s.selected) return;
  ImGui::SetNextItemOpen(true, ImGuiCond_Once);
  if (!ImGui::CollapsingHeader("Dates and photo details")) return;
  const std::size_t i = *s.selected;
  const auto day = item_day(v, s.items, i);
  const char* which = v.date_source == DateSource::Taken ? "EXIF capture date" : "delivery date";
  // Null means that no details have been read for this item. media_page keeps photo_details as
  // long as the items, so a non-null d also means that i is a valid item index.
  const media::PhotoDetails* d = i < v.photo_details.size() && v.photo_details[i] ? &*v.photo_details[i] : nullptr;
  if (d) {
    // EXIF belongs to pictures: a recording or clip has none to be unreadable.
    const char* exif = s.items[i].kind != media::MediaKind::Image ? "Not applicable to this kind of file"
                       : d->exif_status == 1                     ? "Present"
                       : d->exif_status == 2                     ? "Absent"
                                                                 : "Unknown / unreadable";
    detail_row(r, "EXIF", exif);
    ui::record_last_item(std::string("gallery_exif:") + exif);
    if (d->exif_datetime) detail_row(r, "Photo taken", *d->exif_datetime);
  }
  // Four buttons share the row with three gaps of 4 points, hence the 12: a width of 292 gives
  // (292 - 12) / 4 = 70 each. The lower limit of 1 keeps the size positive in a very narrow
  // column.
  const float bw = std::max((ImGui::GetContentRegionAvail().x - 12) / 4, 1.f);
  static constexpr int kWindows[] = {1, 3, 7, 30};
  for (int k = 0; k < 4; ++k) {
    if (k) ImGui::SameLine(0, 4);
    const int n = kWindows[k];
    const std::string lab = "\u00B1" + std::to_string(n) + "d";
    // Without a day the button is disabled, and the second test guards the dereference in the call
    // below.
    if (plain_button("gallery_window_" + std::to_string(n), lab, r, ImVec2(bw, 28), r.button, r.border, day.has_value()) &&
        day)
      apply_day_window(s, v, *day, n);
    ui::record_last_item("gallery_window_" + std::to_string(n));
    // A plain hover test is false for a disabled item. The flag lets the tooltip appear there too,
    // which is where it explains that the date is missing.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(330);
      if (day) {
        ImGui::Text("Show media %d day%s either side", n, n == 1 ? "" : "s");
        // The range runs n days to each side of the item's day. For the 10th of a month and n = 3
        // it reads from the 7th through the 13th, seven days in all.
        ImGui::Text("Everything from %s through %s by %s, including both end dates.",
                    day_text(*day - std::chrono::days(n)).c_str(), day_text(*day + std::chrono::days(n)).c_str(), which);
        ImGui::TextUnformatted("Clears the other gallery filters. Report marks are kept.");
      } else {
        ImGui::Text("\u00B1%d days around this attachment", n);
        ImGui::Text("Unavailable: this attachment has no %s.", which);
      }
      ImGui::PopTextWrapPos();
      ImGui::EndTooltip();
    }
  }
  if (d && d->camera) detail_row(r, "Camera", *d->camera);
  if (d && d->gps) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f, %.6f", d->gps->first, d->gps->second);
    detail_row(r, "EXIF GPS", buf);
  }
}

void preview_pane(PageModel& m, PageIntents& out, const Roles& r) {
  GalleryState& s = *m.gallery;
  // Returns before any style is pushed. Below this point every path must reach the pops at the
  // end, or the colours and padding would leak into the rest of the page.
  if (!s.selected || *s.selected >= s.items.size()) return;
  const std::size_t i = *s.selected;
  const GalleryItem& item = s.items[i];
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(col(r.card)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
  // A child without a border normally ignores the window padding; the flag makes the 14 points
  // pushed above take effect.
  ImGui::BeginChild("##gallery_preview", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  label(FontFamily::Semibold, 12, r.heading, "SELECTED ATTACHMENT");
  detail_row(r, "Filename", item.filename);
  ui::record_last_item("gallery_preview_filename");
  ImGui::Dummy(ImVec2(0, 10));
  const float w = ImGui::GetContentRegionAvail().x;
  if (media::is_audio_kind(item.kind)) {
    transport(m, out, r, item);
    ImGui::Dummy(ImVec2(0, 10));
  } else {
    // The box is one invisible button with the picture painted over it, inset by 8 points on each
    // side, which leaves 204 of the 220 points in height. The position must be read before the
    // button moves the cursor.
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("gallery_preview_box", ImVec2(w, 220));
    ui::record_last_item("gallery_preview_box");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a, ImVec2(a.x + w, a.y + 220), col(r.background), 5);
    dl->AddRect(a, ImVec2(a.x + w, a.y + 220), col(r.border), 5);
    paint_item_picture(m, r, item, ImVec2(a.x + 8, a.y + 8), ImVec2(a.x + w - 8, a.y + 212));
    // Only a still picture asks for the full size; a click on a video's box does nothing. This
    // stores the index as a request, and the viewer appears once m.full_preview is filled.
    if (clicked && item.kind == MediaKind::Image) s.full_preview_target = i;
    ImGui::Dummy(ImVec2(0, 10));
    if (item.kind == MediaKind::Image) {
      if (plain_button("gallery_enlarge", "Enlarge Preview", r, ImVec2(w, 32), r.button, r.border))
        s.full_preview_target = i;
      ui::record_last_item("gallery_enlarge");
    }
  }
  if (plain_button("gallery_open_source", "Open source message", r, ImVec2(w, 32), r.button, r.border))
    s.open_source_requests.push_back(i);
  ui::record_last_item("gallery_open_source");
  tooltip("Select the message that carried this attachment in the main window.");
  // The mark belongs to the message, not the attachment, so attachments of one message show the
  // same state and change together. It is read before the button because label, fill and the
  // toggled value all depend on it.
  const bool marked = m.host->is_marked(item.message);
  if (plain_button("gallery_preview_mark", marked ? "Message marked for report · Remove" : "Mark message for report", r,
                   ImVec2(w, 32), marked ? ui::scale_channels(r.accent, 0.25) : r.button, r.accent))
    m.host->set_marked(item.message, !marked);
  ui::record_last_item("gallery_preview_mark");
  tooltip("Reports are built from marked messages. Marking this attachment's message includes the attachment.");
  ImGui::Spacing();
  ImGui::Separator();
  ImGui::Spacing();
  detail_row(r, "Size", size_text(item.bytes));
  const media::ThumbnailEntry* e = m.thumbs->find(item.thumb_key);
  // The entry can be missing, and a source width of zero leaves the row out rather than printing a
  // size of 0.
  if (e && e->source_width)
    detail_row(r, "Dimensions", std::to_string(e->source_width) + " x " + std::to_string(e->source_height) + " pixels");
  if (e && e->error) label(FontFamily::Proportional, 13, r.attention, *e->error, ImGui::GetContentRegionAvail().x);
  // A picture drawn from bytes cut short is said to be so.
  if (e && e->picture && !e->picture->damage.empty()) {
    label(FontFamily::Proportional, 13, r.attention,
          uicore::translate_fill("This picture is cut short or damaged ({why}): only part of it is stored, and what is "
                                 "missing is drawn grey.",
                                 {{"why", e->picture->damage}}),
          ImGui::GetContentRegionAvail().x);
    ui::record_last_item("gallery_preview_damaged");
  }
  detail_row(r, "Type", kind_text(item.kind));
  detail_row(r, "Message", item.message_label);
  if (!item.sender.empty()) detail_row(r, "From", item.sender);
  if (item.message_time) detail_row(r, "Delivered", time_text(*item.message_time, true) + " UTC");
  detail_row(r, "Folder", item.folder_name);
  // Copying and the local analysis both need the hash, so without one the whole block is skipped.
  // The analysis is looked up by content, so attachments with identical bytes lead to the same
  // result.
  if (item.sha256) {
    detail_row(r, "SHA-256", *item.sha256);
    ui::record_last_item("gallery_sha256");
    // The clipboard is not touched here; the text is left in the intents for the caller.
    if (ImGui::Button("Copy SHA-256")) out.copy_text = *item.sha256;
    ui::record_last_item("gallery_copy_sha256");
    if (auto analysis = m.host->local_analysis(*item.sha256)) {
      ImGui::Spacing();
      ImGui::SetNextItemOpen(true, ImGuiCond_Once);
      if (ImGui::CollapsingHeader("Local analysis##gallery_analysis")) {
        // What made the words, so that they can be cited with it.
        if (!analysis->source.empty()) {
          label(FontFamily::Proportional, 11, r.muted, analysis->source, ImGui::GetContentRegionAvail().x);
          ui::record_last_item("gallery_analysis_source:" + analysis->source);
        }
        label(FontFamily::Proportional, 12.5f, r.text, analysis->text, ImGui::GetContentRegionAvail().x);
        ui::record_last_item("gallery_analysis_text");
      }
    }
  }
  ImGui::Spacing();
  label(FontFamily::Proportional, 13, r.muted,
        "Previews keep the original aspect ratio. An unavailable preview does not mean the attachment is absent.",
        ImGui::GetContentRegionAvail().x);
  ImGui::EndChild();
  // Must match the pushes above: two style variables and one colour, popped after the child has
  // ended.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}


// ---- the full-size viewer ----

void viewer(PageModel& m, PageIntents& out, const Roles& r) {
  auto& fp = *m.full_preview;
  if (!fp) return;
  // The texture is created on the first frame the picture is shown and stored with it, so later
  // frames reuse it. After a failed upload it stays empty, and the next frame tries again.
  if (!fp->texture) fp->texture = ui::Texture::upload_rgba(fp->picture.width, fp->picture.height, fp->picture.rgba);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 lt = vp->Pos, rb(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
  // The foreground list is drawn above all windows but creates no items. That is why the picture's
  // rectangle is recorded by explicit coordinates and the closing click is read from the mouse
  // directly.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  dl->AddRectFilled(lt, rb, IM_COL32(0, 0, 0, 235));
  const GalleryItem* item = nullptr;
  // The full picture carries only its thumbnail key, so the item is found by that key, first match
  // first. With no match item stays null and the caption is left out, while the picture is still
  // drawn.
  for (const auto& it : m.gallery->items)
    if (it.thumb_key == fp->thumb_key) {
      item = &it;
      break;
    }
  // The margins are 32 points on each side, 74 above for the caption and 46 below for the footer
  // line, which makes the 64 and the 120.
  const float bw = rb.x - lt.x - 64, bh = rb.y - lt.y - 120;
  // The source size serves as a divisor, so a zero is raised to 1.
  const float sw = static_cast<float>(std::max<std::uint64_t>(1, fp->source_width));
  const float sh = static_cast<float>(std::max<std::uint64_t>(1, fp->source_height));
  // Large pictures are shrunk to fit, and the 1 keeps small ones at their own size. In a space of
  // 1200 by 800 a source of 4000 by 2000 gets min(0.3, 0.4, 1) = 0.3 and is drawn 1200 by 600,
  // with 100 points free above and below.
  const float scale = std::min({bw / sw, bh / sh, 1.f});
  const ImVec2 size(sw * scale, sh * scale);
  const ImVec2 at(lt.x + 32 + (bw - size.x) / 2, lt.y + 74 + (bh - size.y) / 2);
  if (fp->texture) dl->AddImage(fp->texture->id(), at, ImVec2(at.x + size.x, at.y + size.y));
  ui::record_item_rect("gallery_viewer", at, ImVec2(at.x + size.x, at.y + size.y));
  const float wrap = rb.x - lt.x - 64;
  // Returns the height of the wrapped text, so that the next line can be placed below a caption
  // that takes more than one line.
  auto centred = [&](float y, float tsize, Rgba c, const std::string& t) {
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, tsize, t, wrap);
    ui::draw_text(dl, FontFamily::Proportional, tsize, ImVec2(lt.x + (rb.x - lt.x - ts.x) / 2, y), col(c), t, wrap);
    return ts.y;
  };
  if (item) {
    std::string cap = item->message_label;
    if (!item->sender.empty()) cap += "   From " + item->sender;
    if (item->message_time) cap += "   " + time_text(*item->message_time, false) + " UTC";
    const float h = centred(lt.y + 10, 14, {235, 235, 235, 255}, cap);
    centred(lt.y + 10 + h + 2, 11.5f, {190, 190, 190, 255}, item->folder_name + " / " + item->filename);
  }
  centred(rb.y - 36, 12, {200, 200, 200, 255},
          std::to_string(fp->source_width) + "x" + std::to_string(fp->source_height) + "  ·  " + size_text(fp->bytes) +
              "  ·  arrow keys for next / previous  ·  click anywhere or press Esc to close");
  // The false turns key repeat off, so a held Escape counts once.
  const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  // Tells the caller that this Escape was used up by the viewer, so that the same key press does
  // not also close the window.
  if (escape) out.escape_claimed = true;
  // Closing drops the picture and its hold on the texture. It stands last because everything above
  // reads through fp, which is empty afterwards.
  if (escape || ImGui::IsMouseClicked(ImGuiMouseButton_Left)) fp.reset();
}

}  // namespace halvoren::media_gallery::page_parts
