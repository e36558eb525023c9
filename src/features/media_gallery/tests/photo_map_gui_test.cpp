// The gallery's photo map in the running program under Xvfb, driven by the
// program's own input: a writer-built PST whose messages carry JPEGs with
// EXIF positions written by libexif (two near Berlin, one cell at zoom 1;
// one in Sydney; one without a position). MEDIA, then "Map": two markers at
// the fitted zoom; Ctrl + wheel over Berlin until the two Berlin photos
// split, the page not scrolling; the hover tooltip; a click on one marker
// narrows the grid to its photo and "Clear map selection" undoes it; "+",
// "-" and "Fit map"; a pinch; a drag; with only the Berlin photos in the
// search the orientation line names Berlin; a plain wheel never zooms;
// the map in both themes. Then
// pst/aspose/Outlook.pst: with every photo's details read, the map shows
// exactly the positions the details hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/media_gallery/core/photo_map.hpp"
#include "src/features/media_gallery/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/media/tests/exif_fixtures.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using media_gallery::MediaFeature;

namespace {

constexpr const char* kMediaTitle = "Halvoren · Media";

// The controls the last frame recorded, and clicks on them.
struct MapDriver {
  std::vector<ui::RecordedItem> items;
  const ui::RecordedItem* find(const std::string& id, bool main_window = false) const {
    for (const auto& it : items)
      if (it.id == id && it.window.starts_with("##child_root") != main_window) return &it;
    return nullptr;
  }
  bool drawn(const std::string& id) const {
    return std::any_of(items.begin(), items.end(), [&](const ui::RecordedItem& it) { return it.id == id; });
  }
  std::optional<SDL_Point> centre(const std::string& id, bool main_window = false) const {
    const auto* it = find(id, main_window);
    if (!it) return std::nullopt;
    return SDL_Point{static_cast<int>((it->min.x + it->max.x) / 2), static_cast<int>((it->min.y + it->max.y) / 2)};
  }
  // Press at `at`, release two frames later, on the recorded control.
  bool click(SDL_Window* w, const std::string& id, int wait, int at, bool main_window = false) {
    const auto p = centre(id, main_window);
    if (!w || !p) return false;
    if (wait == at || wait == at + 2) ui::testing::mouse_button(w, p->x, p->y, wait == at);
    return true;
  }
  std::vector<std::size_t> markers() const {
    std::vector<std::size_t> out;
    for (const auto& it : items)
      if (it.id.starts_with("map_marker_")) out.push_back(std::stoul(it.id.substr(11)));
    return out;
  }
  // The items of the grid cards drawn, sorted.
  std::vector<std::size_t> cards() const {
    std::vector<std::size_t> out;
    for (const auto& it : items)
      if (it.id.starts_with("gallery_card_")) out.push_back(std::stoul(it.id.substr(13)));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The lines of the tooltip window `window`, in drawing order.
  std::vector<std::string> lines_in(const std::string& window) const {
    std::vector<std::string> out;
    for (const auto& it : items)
      if (it.window == window && it.id != "map_tooltip") out.push_back(it.id);
    return out;
  }
};

MediaFeature& media_of(main::HalvorenApp& app) { return *app.registry().find<MediaFeature>(); }

media_gallery::GalleryViewState* view_of(main::HalvorenApp& app) {
  auto& f = media_of(app);
  return f.gallery && f.gallery->view ? &*f.gallery->view : nullptr;
}

// The clusters the map draws this frame.
std::vector<media_gallery::PhotoCluster> clusters_of(main::HalvorenApp& app) {
  auto* v = view_of(app);
  if (!v) return {};
  media_gallery::GalleryState& s = *media_of(app).gallery;
  media_gallery::PendingMarks none([](const media_gallery::MessageRef&) { return false; });
  const auto lists = media_gallery::compose_lists(s, *v, none);
  return media_gallery::photo_clusters(media_gallery::gps_points(*v, *lists.map_input), v->map_zoom);
}

std::optional<std::size_t> item_called(const MediaFeature& f, const std::string& name) {
  for (std::size_t i = 0; f.gallery && i < f.gallery->items.size(); ++i)
    if (f.gallery->items[i].filename == name) return i;
  return std::nullopt;
}

store_views::testing::WindowStep open_with_ctrl_o(platform::FakeFileDialogs* dialogs, fs::path pst) {
  return [dialogs, pst](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if (wait == 1) dialogs->push_answer(pst);
    if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
    if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
    const auto& ev = app.context().store();
    return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx;
  };
}

// MEDIA in the rail until the window lists `count` items and every
// picture's details are read.
store_views::testing::WindowStep media_with_details(MapDriver& d, std::size_t count) {
  return [&d, count](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    auto& f = media_of(app);
    if (!f.open) d.click(host.main_window(), std::string(uicore::translate("MEDIA")), wait % 40, 2, true);
    SDL_Window* w = ui::testing::child_titled(host, kMediaTitle);
    if (!w || !f.gallery || f.index.indexing() || !f.index.index()) return false;
    if (count && f.gallery->items.size() != count) return false;
    auto* v = view_of(app);
    if (!v) return false;
    const auto c = media_gallery::photo_analysis_counts(*v, f.gallery->items);
    return c.total > 0 && c.read == c.total;
  };
}

// The "Map" toggle clicked until the map block is drawn.
store_views::testing::WindowStep map_on(MapDriver& d) {
  return [&d](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    auto* v = view_of(app);
    if (v && !v->show_map) d.click(ui::testing::child_titled(host, kMediaTitle), "gallery_toggle_Map", wait % 30, 2);
    return v && v->show_map && d.drawn("photo_map_hint") && (d.drawn("photo_map") || d.drawn("photo_map_none"));
  };
}

// Runs the steps in the program with the test's file dialogs, the recorded
// controls cleared after each frame; every step must be done and the
// program end normally.
void run_map_steps(const store_views::testing::WindowSteps& steps, std::unique_ptr<platform::FakeFileDialogs>& owned,
                   MapDriver& d, const fs::path& stuck, int limit) {
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        d.items.clear();
      },
      stuck, limit);
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(done.size(), steps.size());
}

}  // namespace

TEST(PhotoMapGui, WriterPstMarkersZoomHoverClickControlsAndOrientation) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "photos.pst";
  {
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    auto photo = [&](const char* subject, const char* name, media::testing::Bytes bytes) {
      fx.message(inbox, {.subject = subject, .body_text = "see the picture",
                         .attachments = {{.file_name = name, .data = std::move(bytes)}}});
    };
    photo("first in Berlin", "berlin-1.jpg", media::testing::jpeg_at(52.3, 13.3));
    photo("second in Berlin", "berlin-2.jpg", media::testing::jpeg_at(52.6, 13.6));
    photo("from Sydney", "sydney.jpg", media::testing::jpeg_at(-33.87, 151.21));
    photo("no position", "plain.jpg", media::testing::jpeg(64, 48));
    fx.save(pst);
  }
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  MapDriver d;
  ui::set_item_record(&d.items);
  auto media_window = [](ui::GuiHost& host) { return ui::testing::child_titled(host, kMediaTitle); };
  std::optional<std::size_t> berlin1, berlin2, sydney;
  std::optional<ui::RecordedItem> map_before;
  std::size_t fitted_markers = 0;
  std::string tooltip_window;
  std::vector<std::string> tooltip_lines;
  std::optional<std::size_t> clicked_marker;
  std::vector<std::size_t> clicked_items, shown_after_click, cards_after_click, cards_after_clear;
  double zoom_before = 0;
  std::optional<basemap::LonLat> centre_before;
  ui::testing::Drag drag{nullptr, {}, {}};

  store_views::testing::WindowSteps steps;
  steps.push_back({"store opened with ctrl+o", open_with_ctrl_o(dialogs, pst)});
  steps.push_back({"MEDIA lists the four with their details", media_with_details(d, 4)});
  steps.push_back({"Map turned on", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (!map_on(d)(host, app, wait)) return false;
                     auto& f = media_of(app);
                     berlin1 = item_called(f, "berlin-1.jpg");
                     berlin2 = item_called(f, "berlin-2.jpg");
                     sydney = item_called(f, "sydney.jpg");
                     fitted_markers = d.markers().size();
                     return fitted_markers == 2;
                   }});
  steps.push_back({"fitted: two markers, then a screenshot", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* v = view_of(app);
                     EXPECT_EQ(v->map_zoom, 0);
                     EXPECT_FALSE(v->map_center);
                     if (wait == 3) host.save_screenshot(shots / "photo-map-fitted-dark.png", media_gallery::kMediaWindowKey);
                     if (const auto* m = d.find("photo_map")) map_before = *m;
                     return wait > 4 && map_before && d.markers().size() == 2;
                   }});
  // Until the two Berlin photos are two markers drawn apart (beyond the
  // 7-point reach of each other's pointer).
  auto berlin_apart = [&] {
    const auto a = d.centre("map_marker_1"), b = d.centre("map_marker_2");
    return a && b && std::hypot(a->x - b->x, a->y - b->y) > 16;
  };
  steps.push_back({"Ctrl + wheel over Berlin until its photos split", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w = media_window(host);
                     const auto clusters = clusters_of(app);
                     if (clusters.size() == 3 && berlin_apart()) {
                       ui::testing::ctrl_up(w);
                       return true;
                     }
                     // The Berlin marker is the second cell (latitude 52 after -34).
                     if (wait % 4 == 1)
                       if (auto p = d.centre("map_marker_1")) ui::testing::ctrl_wheel(w, p->x, p->y, 1);
                     if (clusters.size() == 3) EXPECT_GE(clusters[1].items.size(), 1u);
                     if (wait % 4 == 2) ui::testing::ctrl_up(w);
                     if (const auto* m = d.find("photo_map")) {
                       // The page around the map does not scroll with Ctrl + wheel.
                       EXPECT_EQ(m->min.y, map_before->min.y);
                     }
                     return false;
                   }});
  steps.push_back({"the split markers are drawn and hovered", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w = media_window(host);
                     auto* v = view_of(app);
                     EXPECT_GT(v->map_zoom, 1);
                     const auto clusters = clusters_of(app);
                     if (clusters.size() != 3 || d.markers().size() != 3 || !berlin_apart()) return false;
                     EXPECT_EQ(clusters[1].items, std::vector<std::size_t>{*berlin1});
                     // Marker 1 holds the first Berlin photo: hover it.
                     if (wait % 10 == 3)
                       if (auto p = d.centre("map_marker_1")) ui::testing::mouse_move(w, p->x, p->y);
                     for (const auto& it : d.items)
                       if (it.id == "map_tooltip") tooltip_window = it.window;
                     if (!tooltip_window.empty()) tooltip_lines = d.lines_in(tooltip_window);
                     if (!tooltip_window.empty() && wait % 10 == 6)
                       host.save_screenshot(shots / "photo-map-split-hover.png", media_gallery::kMediaWindowKey);
                     return !tooltip_window.empty() && wait % 10 == 7;
                   }});
  steps.push_back({"a click on that marker narrows the grid to its photo", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* v = view_of(app);
                     if (!v->map_selection) {
                       d.click(media_window(host), "map_marker_1", wait % 20, 2);
                       return false;
                     }
                     clicked_items = *v->map_selection;
                     shown_after_click = v->filtered_items;
                     cards_after_click = d.cards();
                     return wait > 3 && d.drawn("photo_map_clear_selection") && d.markers().size() == 3;
                   }});
  steps.push_back({"Clear map selection", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* v = view_of(app);
                     if (v->map_selection) d.click(media_window(host), "photo_map_clear_selection", wait % 20, 2);
                     cards_after_clear = d.cards();
                     return !v->map_selection && v->filtered_items.size() == 4 && !d.drawn("photo_map_clear_selection") &&
                            wait > 3;
                   }});
  steps.push_back({"\"+\" zooms in by 1.5", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* v = view_of(app);
                     if (wait == 1) zoom_before = v->map_zoom;
                     if (wait > 1 && v->map_zoom == zoom_before) d.click(media_window(host), "photo_map_zoom_in", wait % 20, 2);
                     return wait > 1 && std::abs(v->map_zoom - std::min(zoom_before * 1.5, 4000.0)) < 1e-9;
                   }});
  steps.push_back({"\"-\" zooms out by 1.5", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* v = view_of(app);
                     if (wait == 1) zoom_before = v->map_zoom;
                     if (wait > 1 && v->map_zoom == zoom_before) d.click(media_window(host), "photo_map_zoom_out", wait % 20, 2);
                     return wait > 1 && std::abs(v->map_zoom - std::max(zoom_before / 1.5, 1.0)) < 1e-9;
                   }});
  steps.push_back({"a pinch over the map zooms in", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w = media_window(host);
                     auto* v = view_of(app);
                     if (wait == 1) zoom_before = v->map_zoom;
                     if (auto p = d.centre("photo_map"); p && wait % 10 == 3) {
                       ui::testing::mouse_move(w, p->x, p->y);
                     }
                     if (wait % 10 == 6) ui::testing::pinch(0.1f);
                     return v->map_zoom > zoom_before * 1.1;
                   }});
  steps.push_back({"a drag moves the centre west", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w = media_window(host);
                     auto* v = view_of(app);
                     if (wait == 1) {
                       centre_before = v->map_center;
                       const auto p = d.centre("photo_map");
                       if (!p) return false;
                       drag = ui::testing::Drag{w, {p->x - 100, p->y}, {p->x + 60, p->y}};
                     }
                     if (wait > 1 && drag.window && drag.done <= drag.moves + 1 && wait % 2 == 0) drag.step();
                     return centre_before && v->map_center && v->map_center->lon < centre_before->lon - 1e-6 &&
                            drag.done > drag.moves;
                   }});
  steps.push_back({"Fit map", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* v = view_of(app);
                     if (v->map_zoom != 0) d.click(media_window(host), "photo_map_fit", wait % 20, 2);
                     return v->map_zoom == 0 && !v->map_center && d.markers().size() == 2;
                   }});
  steps.push_back({"plain wheel over the map never zooms", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w = media_window(host);
                     auto* v = view_of(app);
                     const auto p = d.centre("photo_map");
                     if (!p) return false;
                     if (wait == 2 || wait == 6) ui::testing::mouse_wheel(w, p->x, p->y, wait == 2 ? 2 : -2);
                     EXPECT_EQ(v->map_zoom, 0);
                     EXPECT_FALSE(v->map_center);
                     return wait > 10;
                   }});
  steps.push_back({"only the Berlin photos: the orientation line names Berlin", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w = media_window(host);
                     auto& s = *media_of(app).gallery;
                     if (s.search_text.empty()) {
                       d.click(w, "gallery_search", wait % 30, 2);
                       if (wait % 30 == 8) ui::testing::text_in(w, "berlin");
                       return false;
                     }
                     auto* v = view_of(app);
                     if (v->map_nearby_label != "Berlin" || !d.drawn("photo_map_nearby")) return false;
                     if (wait % 20 == 10)
                       host.save_screenshot(shots / "photo-map-berlin-dark.png", media_gallery::kMediaWindowKey);
                     return wait % 20 == 11;
                   }});
  steps.push_back({"light theme from the status bar", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (app.state().theme != shell::ThemeChoice::Light)
                       d.click(host.main_window(), std::string(uicore::translate("Switch to light theme")), wait % 30, 2, true);
                     if (app.state().theme != shell::ThemeChoice::Light) return false;
                     if (wait % 20 == 10)
                       host.save_screenshot(shots / "photo-map-berlin-light.png", media_gallery::kMediaWindowKey);
                     return wait % 20 == 11 && d.drawn("photo_map");
                   }});
  run_map_steps(steps, owned, d, shots / "photo-map-stuck.png", 2000);
  EXPECT_EQ(fitted_markers, 2u);
  EXPECT_TRUE(tooltip_window.starts_with("##Tooltip")) << tooltip_window;
  // The hovered marker holds the first Berlin photo alone: its count line
  // and its file name.
  EXPECT_EQ(tooltip_lines, (std::vector<std::string>{"1 picture", "berlin-1.jpg"}));
  ASSERT_EQ(clicked_items.size(), 1u);
  EXPECT_EQ(clicked_items[0], berlin1);
  EXPECT_EQ(shown_after_click, clicked_items);
  // The grid draws the card of that photo only, and all four again once the
  // map selection is cleared.
  EXPECT_EQ(cards_after_click, clicked_items);
  EXPECT_EQ(cards_after_clear.size(), 4u);
  snap.expect_unchanged();
}

// A real archive: pst/aspose/Outlook.pst with every picture's details read.
// "Map" shows exactly what those details hold: a marker for each cell of
// the pictures that carry a position, or "No EXIF GPS read in this
// filter." when none does; the evidence is untouched.
TEST(PhotoMapGui, OutlookPstMapShowsWhatTheDetailsHold) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *dir / "pst/aspose/Outlook.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "pst/aspose/Outlook.pst is not in the samples";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  MapDriver d;
  ui::set_item_record(&d.items);
  std::size_t located = 0, pictures = 0, clusters = 0, markers = 0;
  bool none_text = false;
  store_views::testing::WindowSteps steps;
  steps.push_back({"store opened with ctrl+o", open_with_ctrl_o(dialogs, pst)});
  steps.push_back({"MEDIA with every picture's details read", media_with_details(d, 0)});
  steps.push_back({"Map turned on", map_on(d)});
  steps.push_back({"the map as the details say", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* v = view_of(app);
                     pictures = media_gallery::photo_analysis_counts(*v, media_of(app).gallery->items).total;
                     located = media_gallery::gps_points(*v, v->filtered_items).size();
                     clusters = clusters_of(app).size();
                     markers = d.markers().size();
                     none_text = d.drawn("photo_map_none");
                     if (wait == 6) host.save_screenshot(shots / "photo-map-outlook-pst.png", media_gallery::kMediaWindowKey);
                     return wait > 6 && (located == 0 ? none_text : markers > 0);
                   }});
  run_map_steps(steps, owned, d, shots / "photo-map-outlook-stuck.png", 2500);
  EXPECT_GT(pictures, 0u);
  if (located == 0) {
    EXPECT_TRUE(none_text);
    EXPECT_EQ(markers, 0u);
  } else {
    EXPECT_FALSE(none_text);
    EXPECT_LE(markers, clusters);  // markers at (0, 0) are not drawn
  }
  snap.expect_unchanged();
}
