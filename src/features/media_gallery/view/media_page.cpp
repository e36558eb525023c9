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

namespace halvoren::media_gallery {

namespace {

using media::MediaKind;
using media::PlayerStatus;
using ui::col;
using ui::FontFamily;
using ui::Rgba;
using uicore::translate;
using uicore::translatable;

constexpr char16_t kGlyphWaveform = 0xE802, kGlyphImage = 0xE2CA, kGlyphFilm = 0xE792, kGlyphPlay = 0xE3D0,
                   kGlyphPause = 0xE39E, kGlyphStop = 0xE46C, kGlyphCalendar = 0xE10A;

std::string tr(std::string_view key) { return std::string(translate(key)); }

std::string utf8_of(char32_t cp) {
  std::string s;
  if (cp < 0x80) s += static_cast<char>(cp);
  else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The page's colours by role.
struct Roles {
  Rgba background, button, card, border, text, muted, accent, attention, heading;
};
Roles roles_of(const ui::ThemePalette& p) {
  return {p.bg, p.surface, p.surface_raised, p.border, p.text, p.text_secondary, p.accent, p.warning, p.info};
}

float text_width(FontFamily f, float size, std::string_view t) { return ui::text_size(f, size, t).x; }

std::string fit(std::string_view t, FontFamily f, float size, float w) {
  return fit_text(t, w, [&](std::string_view s) { return text_width(f, size, s); });
}

void text_at(ImDrawList* dl, FontFamily f, float size, ImVec2 at, Rgba c, std::string_view t) {
  ui::draw_text(dl, f, size, at, col(c), t);
}

void label(FontFamily f, float size, Rgba c, std::string_view t, float wrap = -1.f) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 ts = ui::text_size(f, size, t, wrap);
  ImGui::Dummy(ts);
  ui::draw_text(ImGui::GetWindowDrawList(), f, size, at, col(c), t, wrap > 0 ? wrap : 0.f);
}

void glyph_centred(ImDrawList* dl, char16_t g, float size, ImVec2 centre, Rgba c) {
  const std::string t = utf8_of(g);
  const ImVec2 ts = ui::text_size(ui::icon_font_family(), size, t);
  ui::draw_text(dl, ui::icon_font_family(), size, ImVec2(centre.x - ts.x / 2, centre.y - ts.y / 2), col(c), t);
}

bool plain_button(std::string_view id, std::string_view text, const Roles& r, ImVec2 size, Rgba fill,
                  Rgba outline, bool enabled = true) {
  return ui::framed_button(id, {{std::string(text), FontFamily::Proportional, 12, r.text}}, fill, outline, 1, size, 5,
                           enabled)
      .clicked;
}

void tooltip(std::string_view t) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(330);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void help_marker(std::string_view id, std::string_view help) {
  ImGui::SameLine();
  ImGui::SmallButton((std::string("i##") + std::string(id)).c_str());
  tooltip(help);
}

ImTextureID thumb_texture(PageModel& m, const std::string& key, media::ThumbnailEntry& e) {
  auto& map = m.textures->by_key;
  if (auto it = map.find(key); it != map.end() && it->second) return it->second->id();
  if (!e.picture) return nullptr;
  auto t = ui::Texture::upload_rgba(e.picture->width, e.picture->height, e.picture->rgba);
  if (!t) return nullptr;
  map[key] = t;
  return t->id();
}

// A card's picture, or the kind's placeholder.
void paint_item_picture(PageModel& m, const Roles& r, const GalleryItem& item, ImVec2 a, ImVec2 b) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  media::ThumbnailEntry* e = m.thumbs->find(item.thumb_key);
  if (e) e->last_used = m.gallery->frame_counter;
  if (e && e->picture) {
    if (ImTextureID id = thumb_texture(m, item.thumb_key, *e)) {
      const float tw = static_cast<float>(e->picture->width), th = static_cast<float>(e->picture->height);
      float scale = std::min((b.x - a.x) / tw, (b.y - a.y) / th);
      if (std::isnan((b.x - a.x) / tw)) scale = (b.y - a.y) / th;
      const ImVec2 size(tw * scale, th * scale);
      const ImVec2 at(a.x + ((b.x - a.x) - size.x) / 2, a.y + ((b.y - a.y) - size.y) / 2);
      dl->AddImage(id, at, ImVec2(at.x + size.x, at.y + size.y));
      return;
    }
  }
  const char16_t g = item.kind == MediaKind::Image ? kGlyphImage : item.kind == MediaKind::Video ? kGlyphFilm
                                                                                                 : kGlyphWaveform;
  const std::string caption = e ? "Preview unavailable"
                              : item.kind == MediaKind::Image ? "Image"
                              : item.kind == MediaKind::Video ? "Video"
                                                              : "Audio";
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  if (b.y - a.y < 70) {
    glyph_centred(dl, g, 24, c, r.muted);
    return;
  }
  glyph_centred(dl, g, 32, ImVec2(c.x, c.y - 14), r.muted);
  const ImVec2 ts = ui::text_size(FontFamily::Proportional, 12, caption);
  text_at(dl, FontFamily::Proportional, 12, ImVec2(c.x - ts.x / 2, c.y + 20 - ts.y / 2), r.muted, caption);
}

void toggle_playback(PageModel& m, PageIntents& out, const GalleryItem& item) {
  const auto& p = m.player;
  if (p.current == item.thumb_key && (p.status == PlayerStatus::Playing || p.status == PlayerStatus::Paused))
    out.audio.push_back(media::TogglePauseCommand{});
  else
    out.audio.push_back(media::PlayCommand{item.source, item.thumb_key});
}

// The round play button over an area; true when clicked.
bool round_play_button(PageModel& m, const Roles& r, const GalleryItem& item, ImVec2 a, ImVec2 b,
                       const std::string& id) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float radius = std::clamp(0.28f * (b.y - a.y), 14.f, 30.f);
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  const ImVec2 keep = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(c.x - radius, c.y - radius));
  const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(2 * radius, 2 * radius));
  const bool hovered = ImGui::IsItemHovered();
  ui::record_last_item(id);
  const bool current = m.player.current == item.thumb_key;
  const bool active = current || hovered;
  dl->AddCircleFilled(c, radius, col(active ? r.accent : r.card));
  dl->AddCircle(c, radius, col(r.accent), 0, 1.5f);
  const char16_t g = current && m.player.status == PlayerStatus::Loading   ? kGlyphWaveform
                     : current && m.player.status == PlayerStatus::Playing ? kGlyphPause
                                                                           : kGlyphPlay;
  glyph_centred(dl, g, 0.95f * radius, c, active ? r.background : r.text);
  if (current && m.player.duration && m.player.duration->count() > 0) {
    const float f = std::min(1.f, static_cast<float>(std::chrono::duration<double>(m.player.position).count() /
                                                     std::chrono::duration<double>(*m.player.duration).count()));
    dl->AddRectFilled(ImVec2(a.x + 6, b.y - 7), ImVec2(b.x - 6, b.y - 4), col(r.border), 1.5f);
    dl->AddRectFilled(ImVec2(a.x + 6, b.y - 7), ImVec2(a.x + 6 + (b.x - a.x - 12) * f, b.y - 4), col(r.accent), 1.5f);
  }
  if (current && m.player.status == PlayerStatus::Failed && b.y - a.y >= 70) {
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, 11, "Cannot play");
    text_at(dl, FontFamily::Proportional, 11, ImVec2(c.x - ts.x / 2, b.y - 12 - ts.y), r.attention, "Cannot play");
  }
  if (hovered) {
    const char* h = !current                                  ? "Play"
                    : m.player.status == PlayerStatus::Loading ? "Loading..."
                    : m.player.status == PlayerStatus::Playing ? "Pause"
                    : m.player.status == PlayerStatus::Paused  ? "Resume"
                                                               : "Play";
    // Above the button, so that it never covers the error line below it.
    ImGui::SetNextWindowPos(ImVec2(c.x, c.y - radius - 4), ImGuiCond_Always, ImVec2(0.5f, 1.0f));
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(h);
    ui::record_last_item(id + "_hover");
    ImGui::EndTooltip();
  }
  ImGui::SetCursorScreenPos(keep);
  return clicked;
}

// ---- the index status panel ----

void index_status(const ui::ThemePalette& p, const media::MediaIndexJob& job) {
  if (job.indexing()) {
    const auto pr = job.progress();
    const float f = pr && pr->second ? std::min(1.f, static_cast<float>(pr->first) / static_cast<float>(pr->second)) : 0.f;
    const std::string t = job.progress_text().text();
    ImGui::ProgressBar(f, ImVec2(-1, 0), t.c_str());
    ui::record_last_item("media_index_progress");
  } else if (!job.status().empty()) {
    label(FontFamily::Proportional, 11.5f, p.text, job.status().text(), ImGui::GetContentRegionAvail().x);
    ui::record_last_item("media_index_status");
  }
  if (job.index() && !job.index()->unreadable.empty()) {
    label(FontFamily::Proportional, 10.5f, p.warning, job.unreadable_text().text(), ImGui::GetContentRegionAvail().x);
    for (const auto& l : job.index()->unreadable) label(FontFamily::Proportional, 10, p.text_secondary, "  " + l);
  }
}

}  // namespace

// ---- the analysis controls ----

void analysis_controls(const ui::ThemePalette& p, const AnalysisRow& row, AnalysisAsk& ask) {
  ImGui::PushID("gallery_analysis_controls");
  if (row.running) {
    if (ui::workspace_button(p, tr(translatable("Stop analysis")), false, true).clicked) ask.stop = true;
    ui::record_last_item("gallery_enrich_stop");
  } else {
    const bool enabled = !row.index_running && row.counts.pending > 0;
    const std::string caption =
        tr(row.counts.analysed_now > 0 ? translatable("Resume local analysis") : translatable("Analyse all media"));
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
    ImGui::SetNextItemOpen(true, ImGuiCond_Once);
    if (ImGui::CollapsingHeader((head + "##gallery_enrich_failures").c_str())) {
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

namespace {

// ---- the filter panel ----

void filter_panel(GalleryState& s, GalleryViewState& v, const Roles& r) {
  const float w = ImGui::GetContentRegionAvail().x;
  label(FontFamily::Semibold, 11, r.heading, "FILTERS");
  ImGui::SameLine();
  if (ImGui::SmallButton("Clear filters")) clear_filters(s, v);
  ui::record_last_item("gallery_clear_filters");
  ImGui::Spacing();
  label(FontFamily::Semibold, 11, r.muted, "MEDIA TYPE");
  const auto& pc = panel_counts(s);
  const std::size_t* counts = pc.kinds;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (int t = 0; t < 4; ++t) {
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const std::string id = "gallery_tab_" + std::to_string(t);
    if (ImGui::InvisibleButton(id.c_str(), ImVec2(w, 30))) v.media_tab = static_cast<MediaTab>(t);
    ui::record_last_item(id);
    const bool sel = v.media_tab == static_cast<MediaTab>(t);
    const ImVec2 b(a.x + w, a.y + 30);
    if (sel) dl->AddRectFilled(a, b, col(ui::scale_channels(r.accent, 0.45)), 5);
    else if (ImGui::IsItemHovered()) dl->AddRectFilled(a, b, col(r.card), 5);
    const std::string n = std::to_string(counts[t]);
    const ImVec2 pill(b.x - 48, a.y + 4);
    dl->AddRectFilled(pill, ImVec2(pill.x + 44, pill.y + 22), col(r.button), 11);
    const ImVec2 ns = ui::text_size(FontFamily::Proportional, 11, n);
    text_at(dl, FontFamily::Proportional, 11, ImVec2(pill.x + 22 - ns.x / 2, pill.y + 11 - ns.y / 2), r.text, n);
    const std::string lab = fit(kMediaTabLabels[t], FontFamily::Proportional, 12, std::max(10.f, w - 64));
    text_at(dl, FontFamily::Proportional, 12, ImVec2(a.x + 8, a.y + 8), r.text, lab);
  }
  const auto& folders = pc.folders;
  if (folders.size() >= 2) {
    ImGui::Spacing();
    label(FontFamily::Semibold, 11, r.muted, "SOURCE FOLDER");
    ImGui::SetNextItemWidth(w);
    if (ImGui::BeginCombo("##v2folder", v.source_folder ? v.source_folder->c_str() : "All folders")) {
      if (ImGui::Selectable("All folders", !v.source_folder)) v.source_folder.reset();
      int k = 0;
      for (const auto& f : folders) {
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
    const std::string name(std::string_view(id).substr(2));
    if (ImGui::BeginCombo(id, std::string(labels[cur]).c_str())) {
      for (int k = 0; k < static_cast<int>(std::size(labels)); ++k) {
        if (ImGui::Selectable(std::string(labels[k]).c_str(), k == cur)) {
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
  combo("##v2groups", v.grouping, kGroupingLabels, [&](int k) { set_grouping(v, static_cast<Grouping>(k)); });
  const PhotoAnalysisCounts pa = photo_analysis_counts(v, s.items);
  section("PHOTO ANALYSIS", v.similarity_requested ? "Finding similar photos" : "Reading photo details", "analysis_help",
              "Photo details are read in the background as soon as the media index exists. Find similar photos "
              "compares picture content using perceptual fingerprints. This is a visual review aid, not proof that "
              "files are identical. Pause stops after the current picture or batch.");
  const std::size_t done = v.similarity_requested ? pa.compared : pa.read;
  const std::string bar = (v.similarity_requested ? "Similarity " : "Photo details ") + std::to_string(done) + " / " +
                          std::to_string(pa.total);
  ImGui::ProgressBar(static_cast<float>(done) / static_cast<float>(std::max<std::size_t>(pa.total, 1)), ImVec2(w, 0),
                     bar.c_str());
  ui::record_last_item("gallery_photo_analysis_progress");
  if (pa.read < pa.total || (v.similarity_requested && pa.compared < pa.total)) {
    if (ImGui::SmallButton(v.analysis_paused ? "Resume analysis" : "Pause analysis")) v.analysis_paused = !v.analysis_paused;
    ui::record_last_item("gallery_pause_analysis");
  }
  if (!v.similarity_requested) {
    if (ImGui::SmallButton("Find similar photos")) {
      v.similarity_requested = true;
      v.analysis_paused = false;
    }
    ui::record_last_item("gallery_find_similar");
  }
}

// The stack toolbar and the selected stack's button.
void stack_row(GalleryState& s, GalleryViewState& v) {
  if (v.stacks.empty()) return;
  ImGui::TextUnformatted((std::to_string(v.stacks.size()) + " stacks · " + std::to_string(v.displayed_list.size()) +
                          " visible attachments")
                             .c_str());
  ui::record_last_item("gallery_stack_count");
  ImGui::SameLine();
  if (ImGui::SmallButton("Expand stacks")) expand_stacks(v);
  ui::record_last_item("gallery_expand_stacks");
  ImGui::SameLine();
  if (ImGui::SmallButton("Collapse stacks")) collapse_stacks(v);
  ui::record_last_item("gallery_collapse_stacks");
  if (s.selected) {
    if (auto it = v.stacks.find(*s.selected); it != v.stacks.end()) {
      ImGui::SameLine();
      const bool open = v.expanded_stacks.contains(*s.selected);
      const std::string t = std::string(open ? "Collapse" : "Expand") + " selected stack · " +
                            std::to_string(it->second.size()) + " files##gallery_selected_stack";
      if (ImGui::SmallButton(t.c_str())) toggle_stack(v, *s.selected);
      ui::record_last_item("gallery_selected_stack");
    }
  }
}

// ---- the timeline ----

void timeline(GalleryState& s, GalleryViewState& v, const Roles& r, const std::vector<std::size_t>& input) {
  const bool ranged = v.range_start || v.undated_only;
  const float caption_w = ranged ? 220.f : 135.f;
  const float avail = ImGui::GetContentRegionAvail().x;
  const float plot_w = std::max(80.f, avail - caption_w - 10);
  auto& bc = *v.bin_cache;
  if (!bc.bins || bc.version != v.lists.version || bc.width != plot_w) {
    bc.bins = std::make_unique<TimelineBins>(timeline_bins(v, s.items, input, plot_w));
    bc.version = v.lists.version;
    bc.width = plot_w;
  }
  const TimelineBins& bins = *bc.bins;
  ImGui::BeginGroup();
  // Selectables reach half an item gap past their sides: the column is
  // indented by that much so they stay inside the column.
  const float half_gap = ImGui::GetStyle().ItemSpacing.x / 2;
  ImGui::Indent(half_gap);
  ImGui::BeginGroup();
  const bool taken = v.date_source == DateSource::Taken;
  label(FontFamily::Semibold, 11, r.heading, taken ? "CAPTURE TIMELINE" : "MESSAGE TIMELINE");
  help_marker("timeline_help", taken ? "EXIF camera times as recorded; timezone may be unknown."
                                     : "When the carrying message was delivered, in UTC. Not proof of when a picture "
                                       "was taken.");
  if (ImGui::Selectable("All dates", !v.range_start && !v.undated_only, 0, ImVec2(caption_w - 2 * half_gap, 0))) {
    v.range_start.reset();
    v.range_end.reset();
    v.range_anchor_day.reset();
    v.undated_only = false;
  }
  ui::record_last_item("gallery_all_dates");
  const std::string undated = "Undated / pending (" + std::to_string(bins.undated) + ")";
  if (ImGui::Selectable(undated.c_str(), v.undated_only, 0, ImVec2(caption_w - 2 * half_gap, 0))) {
    v.range_start.reset();
    v.range_end.reset();
    v.range_anchor_day.reset();
    v.undated_only = true;
  }
  ui::record_last_item("gallery_undated");
  if (v.range_start && v.range_end && *v.range_start != *v.range_end)
    label(FontFamily::Proportional, 11, r.text, day_text(*v.range_start) + " - " + day_text(*v.range_end));
  if (ranged) {
    if (ImGui::SmallButton("Clear dates")) {
      v.range_start.reset();
      v.range_end.reset();
      v.range_anchor_day.reset();
      v.undated_only = false;
    }
    ui::record_last_item("gallery_clear_dates");
    ImGui::SameLine();
  }
  const std::string pick = v.range_anchor_day ? "Choose end date"
                           : v.range_start    ? day_text(*v.range_start)
                                              : "Choose dates";
  if (ImGui::SmallButton((pick + " " + utf8_of(kGlyphCalendar) + "##gallery_pick").c_str())) {
    if (v.range_start) v.picker_month = *v.range_start;
    else if (!bins.counts.empty()) v.picker_month = bins.first;
    else v.picker_month = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day ymd{*v.picker_month};
    v.picker_month = Day(ymd.year() / ymd.month() / std::chrono::day{1});
    ImGui::OpenPopup("gallery_date_range");
  }
  ui::record_last_item("gallery_pick");
  tooltip("First click: start date. Second click: end date. Both dates are included.");
  if (ImGui::BeginPopup("gallery_date_range")) {
    label(FontFamily::Semibold, 12, r.text, v.range_anchor_day ? "Choose the end date" : "Choose the start date");
    if (!v.picker_month) v.picker_month = Day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    std::chrono::year_month_day ym{*v.picker_month};
    static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};
    if (ImGui::SmallButton("\u25C0")) {
      const auto prev = ym.year() / ym.month() / std::chrono::day{1} - std::chrono::months{1};
      if (prev.year() >= std::chrono::year{1}) v.picker_month = Day(prev);
    }
    ImGui::SameLine();
    ImGui::TextUnformatted(kMonths[static_cast<unsigned>(ym.month()) - 1]);
    ImGui::SameLine();
    int year = static_cast<int>(ym.year());
    ImGui::SetNextItemWidth(90);
    if (ImGui::InputInt("##gallery_year", &year, 0, 0)) {
      year = std::clamp(year, 1, 9999);
      v.picker_month = Day(std::chrono::year{year} / ym.month() / std::chrono::day{1});
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("\u25B6")) {
      const auto next = ym.year() / ym.month() / std::chrono::day{1} + std::chrono::months{1};
      if (next.year() <= std::chrono::year{9999}) v.picker_month = Day(next);
    }
    ym = std::chrono::year_month_day{*v.picker_month};
    static constexpr const char* kWeekdays[] = {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"};
    for (int d = 0; d < 7; ++d) {
      if (d) ImGui::SameLine(0, 4);
      ImGui::Button(kWeekdays[d], ImVec2(30, 20));
    }
    const Day first = *v.picker_month;
    const unsigned wd = std::chrono::weekday{first}.iso_encoding() - 1;
    bool close = false;
    for (int k = 0; k < 42; ++k) {
      if (k % 7) ImGui::SameLine(0, 4);
      const Day d = first + std::chrono::days(k - static_cast<int>(wd));
      const std::chrono::year_month_day dy{d};
      const bool in_range = v.range_start && d >= *v.range_start && d <= v.range_end.value_or(*v.range_start);
      const bool other = dy.month() != ym.month();
      if (other) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
      if (in_range) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyle().Colors[ImGuiCol_ButtonActive]);
      const std::string lab = std::to_string(static_cast<unsigned>(dy.day())) + "##day" + std::to_string(k);
      if (ImGui::Button(lab.c_str(), ImVec2(30, 27))) close = pick_day(v, d);
      ui::record_last_item("gallery_day_" + day_text(d));
      if (in_range) ImGui::PopStyleColor();
      if (other) ImGui::PopStyleColor();
    }
    if (v.range_start)
      ImGui::TextUnformatted(
          (day_text(*v.range_start) + " - " + (v.range_end ? day_text(*v.range_end) : std::string("choose end"))).c_str());
    if (ImGui::Button("Clear dates##picker")) {
      v.range_start.reset();
      v.range_end.reset();
      v.range_anchor_day.reset();
      v.undated_only = false;
      close = true;
    }
    if (close) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  ImGui::EndGroup();
  ImGui::Unindent(half_gap);
  ImGui::SameLine(0, 0);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowContentRegionMin().x + ImGui::GetWindowPos().x + caption_w + 10,
                                   ImGui::GetCursorScreenPos().y));
  // The plot.
  const ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("gallery_timeline_plot", ImVec2(plot_w, 60));
  ui::record_last_item("gallery_timeline_plot");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (bins.counts.empty()) {
    const char* t = taken ? "No EXIF capture dates read in this filter" : "No message dates in this filter";
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, 12, t);
    text_at(dl, FontFamily::Proportional, 12, ImVec2(a.x + (plot_w - ts.x) / 2, a.y + 30 - ts.y / 2), r.muted, t);
  } else {
    const float bw = plot_w / static_cast<float>(bins.counts.size());
    const float bottom = a.y + 60 - 15;
    for (std::size_t b = 0; b < bins.counts.size(); ++b) {
      if (!bins.counts[b]) continue;
      const float h = 43.f * static_cast<float>(bins.counts[b]) / static_cast<float>(bins.peak);
      dl->AddRectFilled(ImVec2(a.x + b * bw, bottom - h), ImVec2(a.x + (b + 1) * bw - 1, bottom),
                        col(ui::scale_channels(r.accent, 0.8)), 2);
    }
    text_at(dl, FontFamily::Proportional, 10, ImVec2(a.x, bottom + 2), r.muted, day_text(bins.first));
    const std::string last = day_text(bins.last);
    text_at(dl, FontFamily::Proportional, 10, ImVec2(a.x + plot_w - text_width(FontFamily::Proportional, 10, last), bottom + 2),
            r.muted, last);
    if (ImGui::IsItemHovered() || ImGui::IsItemClicked()) {
      const std::size_t b = std::min(bins.counts.size() - 1,
                                     static_cast<std::size_t>(std::max(0.f, (ImGui::GetIO().MousePos.x - a.x) / bw)));
      const Day d = bins.first + std::chrono::days(static_cast<std::int64_t>(b) * bins.days_per_bin);
      const std::string tip = day_text(d) + " · " +
                              uicore::english_count(static_cast<std::uint64_t>(bins.days_per_bin), "{n} day", "{n} days") +
                              " · " + uicore::english_count(bins.counts[b], "{n} attachment", "{n} attachments");
      ImGui::SetTooltip("%s", tip.c_str());
      if (ImGui::IsItemClicked()) click_bin(v, bins, b);
    }
  }
  ImGui::EndGroup();
}

// ---- the preview pane ----

void detail_row(const Roles& r, std::string_view name, std::string_view value) {
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, 24));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float l = std::min(0.4f * w, 82.f);
  const std::string n = fit(name, FontFamily::Proportional, 10, l);
  const float nh = ui::text_size(FontFamily::Proportional, 10, n).y;
  text_at(dl, FontFamily::Proportional, 10, ImVec2(a.x, a.y + 12 - nh / 2), r.muted, n);
  const std::string vv = fit(value, FontFamily::Proportional, 12, std::max(1.f, w - l - 8));
  const float vh = ui::text_size(FontFamily::Proportional, 12, vv).y;
  text_at(dl, FontFamily::Proportional, 12, ImVec2(a.x + l + 8, a.y + 12 - vh / 2), r.text, vv);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s: %s", std::string(name).c_str(), std::string(value).c_str());
}

void transport(PageModel& m, PageIntents& out, const Roles& r, const GalleryItem& item) {
  const ImVec2 a = ImGui::GetCursorScreenPos();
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
  const bool seekable = current && p.duration && p.duration->count() > 0;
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
  if (current && p.error) {
    label(FontFamily::Proportional, 12.5f, r.attention, *p.error, ImGui::GetContentRegionAvail().x);
    ui::record_last_item("gallery_play_error");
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
  const float bw = std::max((ImGui::GetContentRegionAvail().x - 12) / 4, 1.f);
  static constexpr int kWindows[] = {1, 3, 7, 30};
  for (int k = 0; k < 4; ++k) {
    if (k) ImGui::SameLine(0, 4);
    const int n = kWindows[k];
    const std::string lab = "\u00B1" + std::to_string(n) + "d";
    if (plain_button("gallery_window_" + std::to_string(n), lab, r, ImVec2(bw, 28), r.button, r.border, day.has_value()) &&
        day)
      apply_day_window(s, v, *day, n);
    ui::record_last_item("gallery_window_" + std::to_string(n));
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(330);
      if (day) {
        ImGui::Text("Show media %d day%s either side", n, n == 1 ? "" : "s");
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
  if (!s.selected || *s.selected >= s.items.size()) return;
  const std::size_t i = *s.selected;
  const GalleryItem& item = s.items[i];
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(col(r.card)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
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
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("gallery_preview_box", ImVec2(w, 220));
    ui::record_last_item("gallery_preview_box");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a, ImVec2(a.x + w, a.y + 220), col(r.background), 5);
    dl->AddRect(a, ImVec2(a.x + w, a.y + 220), col(r.border), 5);
    paint_item_picture(m, r, item, ImVec2(a.x + 8, a.y + 8), ImVec2(a.x + w - 8, a.y + 212));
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
  if (e && e->source_width)
    detail_row(r, "Dimensions", std::to_string(e->source_width) + " x " + std::to_string(e->source_height) + " pixels");
  if (e && e->error) label(FontFamily::Proportional, 13, r.attention, *e->error, ImGui::GetContentRegionAvail().x);
  detail_row(r, "Type", kind_text(item.kind));
  detail_row(r, "Message", item.message_label);
  if (!item.sender.empty()) detail_row(r, "From", item.sender);
  if (item.message_time) detail_row(r, "Delivered", time_text(*item.message_time, true) + " UTC");
  detail_row(r, "Folder", item.folder_name);
  if (item.sha256) {
    detail_row(r, "SHA-256", *item.sha256);
    ui::record_last_item("gallery_sha256");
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
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

// ---- the grid ----

void card(PageModel& m, PageIntents& out, const Roles& r, std::size_t position, ImVec2 a, const GridGeometry& g,
          const std::vector<std::size_t>& displayed) {
  GalleryState& s = *m.gallery;
  const std::size_t i = displayed[position];
  const GalleryItem& item = s.items[i];
  out.drawn.push_back(i);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool list = s.view_mode == ViewMode::List;
  const ImVec2 b(a.x + g.card_width, a.y + g.row_height);
  const ImVec2 pa(a.x + 12, a.y + 12);
  const ImVec2 psize = list ? ImVec2(50, 50) : ImVec2(g.card_width - 24, (g.card_width - 24) * 0.75f);
  const ImVec2 pb(pa.x + psize.x, pa.y + psize.y);
  const ImVec2 mark_at = list ? ImVec2(b.x - 36, pa.y) : ImVec2(pb.x - 28, pa.y + 6);
  const ImGuiIO& io = ImGui::GetIO();
  auto inside = [&](ImVec2 lo, ImVec2 hi) {
    return io.MousePos.x >= lo.x && io.MousePos.x < hi.x && io.MousePos.y >= lo.y && io.MousePos.y < hi.y;
  };
  // The card itself: one item, so its clicks and double clicks are ImGui's.
  ImGui::SetCursorScreenPos(a);
  const std::string cid = "gallery_card_" + std::to_string(i);
  ImGui::InvisibleButton(cid.c_str(), ImVec2(g.card_width, g.row_height));
  ui::record_last_item(cid);
  const bool hovered = ImGui::IsItemHovered();
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  const bool dbl = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  const bool marked = m.host->is_marked(item.message);
  const bool selected = s.selected == i;
  dl->AddRectFilled(a, b, col(r.card), 9);
  if (selected || marked || hovered) dl->AddRect(a, b, col(r.accent), 9, 0, 2);
  else dl->AddRect(a, b, col(r.border), 9, 0, 1);
  dl->AddRectFilled(pa, pb, col(r.background), 5);
  bool on_play = false;
  if (media::is_audio_kind(item.kind)) {
    const float rad = std::clamp(0.28f * psize.y, 14.f, 30.f);
    const ImVec2 c((pa.x + pb.x) / 2, (pa.y + pb.y) / 2);
    on_play = inside(ImVec2(c.x - rad, c.y - rad), ImVec2(c.x + rad, c.y + rad));
    ImGui::SetItemAllowOverlap();
    if (round_play_button(m, r, item, pa, pb, "gallery_play" + std::to_string(i))) {
      toggle_playback(m, out, item);
      s.selected = i;
      s.keyboard_cursor = position;
    }
  } else {
    paint_item_picture(m, r, item, pa, pb);
  }
  // The stack badge of a representative.
  bool on_badge = false;
  if (auto it = m.badges.find(i); it != m.badges.end()) {
    const ImVec2 ba(pa.x + 3, pa.y + 3);
    const ImVec2 bb(ba.x + std::clamp(psize.x - 38, 24.f, 125.f), ba.y + 25);
    on_badge = inside(ba, bb);
    dl->AddRectFilled(ba, bb, col(r.heading), 4);
    const std::string t = std::string(it->second.second ? "-" : "+") + " " + std::to_string(it->second.first) + " files";
    const std::string ft = fit(t, FontFamily::Proportional, 12, bb.x - ba.x - 6);
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, 12, ft);
    text_at(dl, FontFamily::Proportional, 12, ImVec2((ba.x + bb.x - ts.x) / 2, (ba.y + bb.y - ts.y) / 2), r.background, ft);
    ui::record_item_rect("stack" + std::to_string(i), ba, bb);
    if (clicked && on_badge) {
      s.stack_toggle_request = i;
      s.selected = i;
      s.keyboard_cursor = position;
      s.range_anchor.reset();
    }
  }
  // Texts.
  const float tx = list ? pb.x + 12 : pa.x;
  const float ty = list ? pa.y : pb.y + 12;
  const float tw = list ? std::max(10.f, b.x - tx - 125) : psize.x;
  text_at(dl, FontFamily::Proportional, 14, ImVec2(tx, ty), r.text, fit(item.filename, FontFamily::Proportional, 14, tw));
  text_at(dl, FontFamily::Proportional, 12, ImVec2(tx, ty + 21), r.muted,
          fit(item.message_label, FontFamily::Proportional, 12, tw));
  const std::string size = size_text(item.bytes);
  const std::string kind(kind_text(item.kind));
  if (list) {
    text_at(dl, FontFamily::Proportional, 12, ImVec2(b.x - 48 - text_width(FontFamily::Proportional, 12, size), ty),
            r.heading, size);
    if (item.kind != MediaKind::Image)
      text_at(dl, FontFamily::Proportional, 11,
              ImVec2(b.x - 48 - text_width(FontFamily::Proportional, 11, kind), ty + 21), r.attention, kind);
  } else {
    text_at(dl, FontFamily::Proportional, 12, ImVec2(tx, ty + 41), r.heading, size);
    if (item.kind != MediaKind::Image)
      text_at(dl, FontFamily::Proportional, 11, ImVec2(b.x - 12 - text_width(FontFamily::Proportional, 11, kind), ty + 41),
              r.attention, kind);
  }
  // The mark button.
  const ImVec2 mb(mark_at.x + 22, mark_at.y + 22);
  const bool on_mark = inside(mark_at, mb);
  dl->AddRectFilled(mark_at, mb, col(marked ? r.accent : r.background), 2);
  dl->AddRect(mark_at, mb, col(marked || on_mark ? r.accent : r.muted), 2, 0, 1.5f);
  if (marked) {
    const ImVec2 pts[] = {ImVec2(mark_at.x + 5, mark_at.y + 11), ImVec2(mark_at.x + 9, mark_at.y + 15),
                          ImVec2(mark_at.x + 17, mark_at.y + 6)};
    dl->AddPolyline(pts, 3, col(r.background), 0, 2);
  }
  ui::record_item_rect("gallery_mark" + std::to_string(i), mark_at, mb);
  if (clicked && !on_play && !on_badge) {
    CardClick c;
    c.shift = io.KeyShift;
    c.ctrl = io.KeyCtrl;
    c.on_mark = on_mark;
    // A double click on the mark button is two clicks on it, never the card's.
    c.double_click = dbl && !on_mark;
    if (c.double_click) {
      if (apply_card_click(s, displayed, position, c, *m.host).toggle_playback) toggle_playback(m, out, item);
    } else {
      apply_card_click(s, displayed, position, c, *m.host);
    }
  }
  if (hovered) {
    if (on_mark)
      ImGui::SetTooltip("%s", marked ? "Remove this attachment's message from the report"
                                     : "Mark this attachment's message for the report");
    else if (on_badge)
      ImGui::SetTooltip("%s", "Expand or collapse this stack");
    else if (!on_play)
      ImGui::SetTooltip("%s / %s", item.folder_name.c_str(), item.filename.c_str());
  }
}

GridKeys read_keys() {
  GridKeys k;
  auto n = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true) ? 1 : 0; };
  k.left = n(ImGuiKey_LeftArrow);
  k.right = n(ImGuiKey_RightArrow);
  k.up = n(ImGuiKey_UpArrow);
  k.down = n(ImGuiKey_DownArrow);
  k.page_up = n(ImGuiKey_PageUp);
  k.page_down = n(ImGuiKey_PageDown);
  k.home = n(ImGuiKey_Home);
  k.end = n(ImGuiKey_End);
  k.enter = n(ImGuiKey_Enter) || n(ImGuiKey_KeyPadEnter);
  k.space = n(ImGuiKey_Space);
  k.select_all = ImGui::GetIO().KeyCtrl && n(ImGuiKey_A);
  return k;
}

void grid(PageModel& m, PageIntents& out, const Roles& r, const std::vector<std::size_t>& displayed,
          bool filters_changed) {
  GalleryState& s = *m.gallery;
  const float width = ImGui::GetContentRegionAvail().x;
  const GridGeometry g = grid_geometry(width, s.tile_size, s.view_mode);
  const bool keys_free = !ImGui::GetIO().WantTextInput && !ImGui::IsAnyItemActive();
  const float view_h = std::max(ImGui::GetContentRegionAvail().y, 1.f);
  std::optional<float> scroll = anchored_scroll(s, displayed, g, filters_changed);
  s.last_columns = g.columns;
  if (keys_free && !displayed.empty() && !(m.full_preview && *m.full_preview && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)))) {
    const KeyOutcome k = apply_grid_keys(s, displayed, g, view_h, read_keys(), *m.host, m.full_preview && *m.full_preview);
    if (k.scroll_to) scroll = k.scroll_to;
    if (k.toggle_playback && s.selected) toggle_playback(m, out, s.items[*s.selected]);
  }
  ImGui::BeginChild("##gallery_grid", ImVec2(0, displayed.empty() ? 1.f : 0.f), false);
  if (scroll) ImGui::SetScrollY(*scroll);
  const std::size_t rows = (displayed.size() + g.columns - 1) / g.columns;
  const float pitch = g.pitch();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float offset = scroll.value_or(ImGui::GetScrollY());
  const std::size_t first_row = static_cast<std::size_t>(std::max(0.f, std::floor(offset / pitch)));
  const std::size_t last_row = std::min(rows, first_row + static_cast<std::size_t>(view_h / pitch) + 2);
  for (std::size_t row = first_row; row < last_row; ++row)
    for (std::size_t c = 0; c < g.columns; ++c) {
      const std::size_t p = row * g.columns + c;
      if (p >= displayed.size()) break;
      card(m, out, r, p, ImVec2(origin.x + c * (g.card_width + 16), origin.y + row * pitch - (scroll ? offset - ImGui::GetScrollY() : 0)), g,
           displayed);
    }
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width - 12, rows ? rows * pitch - 16 : 0));
  update_scroll_anchor(s, displayed, g, offset);
  ImGui::EndChild();
  if (displayed.empty())
    label(FontFamily::Proportional, 13, r.muted,
          "No media matches this filter. Clear the search and filters to see every attachment.");
  ui::record_last_item("gallery_empty");
}

void mark_row(GalleryState& s, GalleryViewState& v, GalleryHost& host, const Roles& r, std::size_t marked) {
  const std::string t = std::to_string(v.filtered_items.size()) + " of " + std::to_string(s.items.size()) +
                        " shown · " + std::to_string(marked) + " in marked messages";
  label(FontFamily::Proportional, 12, r.text, t);
  ui::record_last_item("gallery_shown_count");
  ImGui::SameLine();
  if (ImGui::SmallButton("Mark filtered"))
    for (std::size_t i : v.filtered_items) host.set_marked(s.items[i].message, true);
  ui::record_last_item("gallery_mark_filtered");
  tooltip("Marks the message of every attachment matching these filters, including members of collapsed stacks.");
  ImGui::SameLine();
  if (ImGui::SmallButton("Unmark shown"))
    for (std::size_t i : v.filtered_items) host.set_marked(s.items[i].message, false);
  ui::record_last_item("gallery_unmark_shown");
}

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
    if (ImGui::SmallButton("Clear map selection")) v.map_selection.reset();
    ui::record_last_item("photo_map_clear_selection");
  }
  ImGui::TextUnformatted("Ctrl + wheel to zoom · drag to move");
  ui::record_last_item("photo_map_hint");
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
  const std::vector<PhotoCluster> clusters = photo_clusters(located, v.map_zoom);
  const std::vector<basemap::MapMarker> markers = photo_cluster_markers(clusters, items);
  basemap::MapView view{v.map_center, v.map_zoom};
  const basemap::MapFrame frame{v.map_focus, v.map_min_span};
  const basemap::MapResponse r =
      basemap::show_base_map("photo_map", 220, markers, basemap::map_palette(theme), view, frame, pinch);
  v.map_center = view.center;
  v.map_zoom = view.zoom;
  if (r.clicked && *r.clicked < clusters.size()) select_cluster(v, clusters[*r.clicked]);
}

void toolbar(GalleryState& s, GalleryViewState& v, const Roles& r) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const std::string icon = utf8_of(kGlyphImage);
  ImGui::Dummy(ImVec2(30, 30));
  ui::draw_text(ImGui::GetWindowDrawList(), ui::icon_font_family(), 26, at, col(r.accent), icon);
  ImGui::SameLine();
  label(FontFamily::Semibold, 25, r.text, "Gallery");
  ImGui::SameLine();
  label(FontFamily::Proportional, 13, r.muted, std::to_string(s.items.size()) + " attachments");
  ImGui::SameLine(0, 6);
  auto toggle = [&](const char* name, bool& flag) {
    ImGui::SameLine();
    if (ImGui::Selectable(name, flag, 0, ImVec2(text_width(FontFamily::Proportional, 13, name) + 12, 0))) flag = !flag;
    ui::record_last_item(std::string("gallery_toggle_") + name);
  };
  toggle("Filters", v.show_filters);
  toggle("PREVIEW PANE", s.show_preview);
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

void viewer(PageModel& m, PageIntents& out, const Roles& r) {
  auto& fp = *m.full_preview;
  if (!fp) return;
  if (!fp->texture) fp->texture = ui::Texture::upload_rgba(fp->picture.width, fp->picture.height, fp->picture.rgba);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 lt = vp->Pos, rb(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  dl->AddRectFilled(lt, rb, IM_COL32(0, 0, 0, 235));
  const GalleryItem* item = nullptr;
  for (const auto& it : m.gallery->items)
    if (it.thumb_key == fp->thumb_key) {
      item = &it;
      break;
    }
  const float bw = rb.x - lt.x - 64, bh = rb.y - lt.y - 120;
  const float sw = static_cast<float>(std::max<std::uint64_t>(1, fp->source_width));
  const float sh = static_cast<float>(std::max<std::uint64_t>(1, fp->source_height));
  const float scale = std::min({bw / sw, bh / sh, 1.f});
  const ImVec2 size(sw * scale, sh * scale);
  const ImVec2 at(lt.x + 32 + (bw - size.x) / 2, lt.y + 74 + (bh - size.y) / 2);
  if (fp->texture) dl->AddImage(fp->texture->id(), at, ImVec2(at.x + size.x, at.y + size.y));
  ui::record_item_rect("gallery_viewer", at, ImVec2(at.x + size.x, at.y + size.y));
  const float wrap = rb.x - lt.x - 64;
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
  const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  if (escape) out.escape_claimed = true;
  if (escape || ImGui::IsMouseClicked(ImGuiMouseButton_Left)) fp.reset();
}

}  // namespace

void media_page(const ui::ThemePalette& theme, PageModel& m, PageIntents& out) {
  const ui::ThemePalette p = ui::investigation_palette(theme);
  const Roles r = roles_of(p);
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, col(p.bg));
  if (ui::workspace_header_with_extra(p, tr(translatable("EXPLORE THE ATTACHMENTS")), tr(translatable("Media library.")),
                                      tr(translatable("Every picture, recording and clip attached anywhere in the archive.")),
                                      [&] {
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
    if (!m.index->indexing()) {
      ImGui::Dummy(ImVec2(0, 16));
      label(FontFamily::Proportional, 13, p.text_secondary, tr(translatable("No audio, image or video attachments were found.")));
      ui::record_last_item("gallery_no_media");
    }
    return;
  }
  if (!s->view) s->view.emplace();
  GalleryViewState& v = *s->view;
  v.photo_details.resize(s->items.size());
  if (v.message_times.size() != s->items.size()) {
    v.message_times.resize(s->items.size());
    for (std::size_t i = 0; i < s->items.size(); ++i) v.message_times[i] = s->items[i].message_time;
  }
  ++s->frame_counter;
  if (!s->focus_mode) toolbar(*s, v, r);
  const float W = ImGui::GetContentRegionAvail().x;
  if (W < 1050 && !s->focus_mode && v.show_filters) {
    if (ImGui::CollapsingHeader("Filters")) filter_panel(*s, v, r);
    ui::record_last_item("gallery_filters_header");
  }
  const float left = v.show_filters && W >= 1050 && !s->focus_mode ? 220.f : 0.f;
  const float right = s->show_preview && !s->focus_mode && W >= 800 ? std::clamp(0.24f * W, 240.f, 320.f) : 0.f;
  const float centre = std::max(100.f, W - left - right - (left ? 10 : 0) - (right ? 10 : 0));
  const float h = ImGui::GetContentRegionAvail().y;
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
      ImGui::BeginChild("##gallery_narrow_preview", ImVec2(0, 320), false);
      preview_pane(m, out, r);
      ImGui::EndChild();
    }
  }
  stack_row(*s, v);
  ImGui::Dummy(ImVec2(0, 5));
  m.badges.clear();
  for (const auto& [rep, members] : v.stacks) m.badges[rep] = {members.size(), v.expanded_stacks.contains(rep)};
  grid(m, out, r, v.displayed_list, lists.filters_changed);
  s->list_changed = false;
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
  if (s->selected && std::find(out.drawn.begin(), out.drawn.end(), *s->selected) == out.drawn.end())
    out.drawn.push_back(*s->selected);
  viewer(m, out, r);
}

}  // namespace halvoren::media_gallery
