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

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/media_gallery/core/photo_map.hpp"
#include "src/features/media_gallery/register.hpp"
#include "src/features/media_gallery/tests/media_steps.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/media/tests/exif_fixtures.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using halvoren::testing::WindowDriver;
using media_gallery::MediaFeature;
using media_gallery::testing::media_of;
using media_gallery::testing::media_window;

namespace {

// A control of the media window drawn in the last frame, or none.
const ui::RecordedItem* in_media(const WindowDriver& d, const std::string& id) { return d.item_in(id, "##child_root"); }
std::optional<SDL_Point> centre_of(const WindowDriver& d, const std::string& id) {
  const auto* it = in_media(d, id);
  if (!it) return std::nullopt;
  return SDL_Point{static_cast<int>((it->min.x + it->max.x) / 2), static_cast<int>((it->min.y + it->max.y) / 2)};
}
std::vector<std::size_t> markers(const WindowDriver& d) {
  std::vector<std::size_t> out;
  for (const auto& id : d.ids_starting("map_marker_")) out.push_back(std::stoul(id.substr(11)));
  return out;
}
// The items of the grid cards drawn, sorted.
std::vector<std::size_t> grid_cards(const WindowDriver& d) {
  std::vector<std::size_t> out;
  for (const auto& id : d.ids_starting("gallery_card_")) out.push_back(std::stoul(id.substr(13)));
  std::sort(out.begin(), out.end());
  return out;
}
// The lines of the tooltip window `window`, in drawing order.
std::vector<std::string> lines_in(const WindowDriver& d, const std::string& window) {
  std::vector<std::string> out;
  for (const auto& it : d.items())
    if (it.window == window && it.id != "map_tooltip") out.push_back(it.id);
  return out;
}

media_gallery::GalleryViewState* view_of(const WindowDriver& d) {
  auto& f = media_of(d);
  return f.gallery && f.gallery->view ? &*f.gallery->view : nullptr;
}

// The clusters the map draws this frame.
std::vector<media_gallery::PhotoCluster> clusters_of(const WindowDriver& d) {
  auto* v = view_of(d);
  if (!v) return {};
  media_gallery::GalleryState& s = *media_of(d).gallery;
  media_gallery::PendingMarks none([](const media_gallery::MessageRef&) { return false; });
  const auto lists = media_gallery::compose_lists(s, *v, none);
  return media_gallery::photo_clusters(media_gallery::gps_points(*v, *lists.map_input), v->map_zoom);
}

// The store opened with Ctrl+O, then MEDIA in the rail until the window
// lists `count` items (any when 0) and every picture's details are read.
void media_with_details(WindowDriver& d, const fs::path& pst, std::size_t count) {
  d.open_file(pst);
  d.wait_store_open();
  media_gallery::testing::open_media(d, [&](MediaFeature& f) {
    if (count && f.gallery->items.size() != count) return false;
    auto* v = view_of(d);
    if (!v) return false;
    const auto c = media_gallery::photo_analysis_counts(*v, f.gallery->items);
    return c.total > 0 && c.read == c.total;
  });
}

// A click on `id` of the media window (again now and then) while `click`
// holds, until `done`.
void click_while(WindowDriver& d, const std::string& id, const std::function<bool()>& click, std::string_view what,
                 const std::function<bool()>& done, int period = 20) {
  d.click_spot_until(media_window(d), [&]() -> std::optional<ImVec2> {
    if (!click()) return std::nullopt;
    return d.spot(id);
  }, what, done, 600, period);
}

// The "Map" toggle clicked until the map block is drawn.
void map_on(WindowDriver& d) {
  click_while(d, "gallery_toggle_Map", [&] { return view_of(d) && !view_of(d)->show_map; }, "the map was not drawn", [&] {
    auto* v = view_of(d);
    return v && v->show_map && d.drawn("photo_map_hint") && (d.drawn("photo_map") || d.drawn("photo_map_none"));
  }, 30);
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
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "photo-map-stuck";
  std::optional<std::size_t> berlin1, berlin2, sydney;
  std::optional<ui::RecordedItem> map_before;
  std::size_t fitted_markers = 0;
  std::string tooltip_window;
  std::vector<std::string> tooltip_lines;
  std::vector<std::size_t> clicked_items, shown_after_click, cards_after_click, cards_after_clear;
  const int code = d.run([&] {
    const auto shot = [&](const std::string& name) { d.screenshot(name, media_gallery::kMediaWindowKey); };
    media_with_details(d, pst, 4);
    SDL_Window* w = media_window(d);
    auto& v = *view_of(d);
    map_on(d);
    auto& f = media_of(d);
    berlin1 = media_gallery::testing::item_named(f, "berlin-1.jpg");
    berlin2 = media_gallery::testing::item_named(f, "berlin-2.jpg");
    sydney = media_gallery::testing::item_named(f, "sydney.jpg");
    d.wait_until("the fitted map does not draw two markers", [&] {
      fitted_markers = markers(d).size();
      return fitted_markers == 2;
    });

    // Fitted: two markers, then a screenshot.
    EXPECT_EQ(v.map_zoom, 0);
    EXPECT_FALSE(v.map_center);
    d.frames(2);
    shot("photo-map-fitted-dark");
    d.wait_until("the fitted map was not drawn", [&] {
      EXPECT_EQ(v.map_zoom, 0);
      EXPECT_FALSE(v.map_center);
      if (const auto* m = in_media(d, "photo_map")) map_before = *m;
      return map_before && markers(d).size() == 2;
    });

    // Ctrl + wheel over Berlin until its photos are two markers drawn apart
    // (beyond the 7-point reach of each other's pointer).
    const auto berlin_apart = [&] {
      const auto a = centre_of(d, "map_marker_1"), b = centre_of(d, "map_marker_2");
      return a && b && std::hypot(a->x - b->x, a->y - b->y) > 16;
    };
    int turned = 0;
    d.wait_until("Ctrl + wheel did not split the Berlin photos", [&] {
      const auto clusters = clusters_of(d);
      if (clusters.size() == 3 && berlin_apart()) return true;
      ++turned;
      // The Berlin marker is the second cell (latitude 52 after -34).
      if (turned % 4 == 1)
        if (auto p = centre_of(d, "map_marker_1")) d.on_program_thread([&] { ui::testing::ctrl_wheel(w, p->x, p->y, 1); });
      if (clusters.size() == 3) EXPECT_GE(clusters[1].items.size(), 1u);
      if (turned % 4 == 2) d.on_program_thread([&] { ui::testing::ctrl_up(w); });
      // The page around the map does not scroll with Ctrl + wheel.
      if (const auto* m = in_media(d, "photo_map")) EXPECT_EQ(m->min.y, map_before->min.y);
      return false;
    }, 2000);
    d.on_program_thread([&] { ui::testing::ctrl_up(w); });

    // The split markers drawn; marker 1 holds the first Berlin photo: hovered.
    int hovered = 0;
    d.wait_until("the split marker's tooltip was not drawn", [&] {
      EXPECT_GT(v.map_zoom, 1);
      const auto clusters = clusters_of(d);
      if (clusters.size() != 3 || markers(d).size() != 3 || !berlin_apart()) return false;
      EXPECT_EQ(clusters[1].items, std::vector<std::size_t>{*berlin1});
      if (++hovered % 10 == 3)
        if (auto p = centre_of(d, "map_marker_1")) d.move_to(w, p->x, p->y);
      if (const auto* t = d.item("map_tooltip")) tooltip_window = t->window;
      if (!tooltip_window.empty()) tooltip_lines = lines_in(d, tooltip_window);
      return !tooltip_window.empty();
    }, 2000);
    shot("photo-map-split-hover");
    if (d.drawn("map_tooltip")) tooltip_lines = lines_in(d, tooltip_window);

    // A click on that marker narrows the grid to its photo.
    d.click_until(w, "map_marker_1", "the marker did not select its photo", [&] { return v.map_selection.has_value(); });
    d.frames(3);
    d.wait_until("the marker's selection was not drawn", [&] {
      clicked_items = *v.map_selection;
      shown_after_click = v.filtered_items;
      cards_after_click = grid_cards(d);
      return d.drawn("photo_map_clear_selection") && markers(d).size() == 3;
    });

    // "Clear map selection".
    click_while(d, "photo_map_clear_selection", [&] { return v.map_selection.has_value(); },
                "the map selection was not cleared", [&] { return !v.map_selection; });
    d.frames(3);
    d.wait_until("the grid did not show all four again", [&] {
      cards_after_clear = grid_cards(d);
      return !v.map_selection && v.filtered_items.size() == 4 && !d.drawn("photo_map_clear_selection");
    });

    // "+" zooms in by 1.5, "-" out by 1.5.
    double zoom_before = v.map_zoom;
    click_while(d, "photo_map_zoom_in", [&] { return v.map_zoom == zoom_before; }, "\"+\" did not zoom in by 1.5",
                [&] { return std::abs(v.map_zoom - std::min(zoom_before * 1.5, 4000.0)) < 1e-9; });
    zoom_before = v.map_zoom;
    click_while(d, "photo_map_zoom_out", [&] { return v.map_zoom == zoom_before; }, "\"-\" did not zoom out by 1.5",
                [&] { return std::abs(v.map_zoom - std::max(zoom_before / 1.5, 1.0)) < 1e-9; });

    // A pinch over the map zooms in.
    zoom_before = v.map_zoom;
    int pinched = 0;
    d.wait_until("the pinch did not zoom in", [&] {
      ++pinched;
      if (auto p = centre_of(d, "photo_map"); p && pinched % 10 == 3) d.move_to(w, p->x, p->y);
      if (pinched % 10 == 6) d.on_program_thread([] { ui::testing::pinch(0.1f); });
      return v.map_zoom > zoom_before * 1.1;
    }, 2000);

    // A drag moves the centre west.
    const std::optional<basemap::LonLat> centre_before = v.map_center;
    d.wait_until("the map was not drawn", [&] { return centre_of(d, "photo_map").has_value(); });
    const auto p = *centre_of(d, "photo_map");
    ui::testing::Drag drag{w, {p.x - 100, p.y}, {p.x + 60, p.y}};
    int dragged = 0;
    d.wait_until("the drag did not move the centre west", [&] {
      if (++dragged % 2 == 0 && drag.done <= drag.moves + 1) d.on_program_thread([&] { drag.step(); });
      return centre_before && v.map_center && v.map_center->lon < centre_before->lon - 1e-6 && drag.done > drag.moves;
    }, 2000);

    // "Fit map".
    click_while(d, "photo_map_fit", [&] { return v.map_zoom != 0; }, "Fit map did not fit the map",
                [&] { return v.map_zoom == 0 && !v.map_center && markers(d).size() == 2; });

    // A plain wheel over the map never zooms.
    d.wait_until("the map was not drawn", [&] { return centre_of(d, "photo_map").has_value(); });
    const auto q = *centre_of(d, "photo_map");
    for (int k = 1; k <= 10; ++k) {
      if (k == 2 || k == 6) d.on_program_thread([&] { ui::testing::mouse_wheel(w, q.x, q.y, k == 2 ? 2 : -2); });
      d.frame();
      EXPECT_EQ(v.map_zoom, 0);
      EXPECT_FALSE(v.map_center);
    }

    // Only the Berlin photos in the search: the orientation line names Berlin.
    auto& s = *media_of(d).gallery;
    for (int tries = 0; s.search_text.empty(); ++tries) {
      if (tries > 20) d.stop("the search box did not take the text");
      d.click(w, "gallery_search");
      d.frames(3);
      d.type("berlin", w);
      d.frames(20);
    }
    d.wait_until("the orientation line does not name Berlin",
                 [&] { return v.map_nearby_label == "Berlin" && d.drawn("photo_map_nearby"); });
    shot("photo-map-berlin-dark");

    // The light theme from the status bar.
    d.click_until(d.main_window(), uicore::translate("Switch to light theme"), "the light theme was not chosen",
                  [&] { return d.app().state().theme == shell::ThemeChoice::Light; }, 600, 30);
    d.frames(8);
    d.wait_until("the map was not drawn in the light theme", [&] { return d.drawn("photo_map"); });
    shot("photo-map-berlin-light");
  });
  EXPECT_EQ(code, 0);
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
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "photo-map-outlook-stuck";
  std::size_t located = 0, pictures = 0, clusters = 0, markers_drawn = 0;
  bool none_text = false;
  const int code = d.run([&] {
    media_with_details(d, pst, 0);
    map_on(d);
    const auto record = [&] {
      auto* v = view_of(d);
      pictures = media_gallery::photo_analysis_counts(*v, media_of(d).gallery->items).total;
      located = media_gallery::gps_points(*v, v->filtered_items).size();
      clusters = clusters_of(d).size();
      markers_drawn = markers(d).size();
      none_text = d.drawn("photo_map_none");
    };
    d.frames(5);
    record();
    d.screenshot("photo-map-outlook-pst", media_gallery::kMediaWindowKey);
    d.wait_until("the map does not show what the details hold", [&] {
      record();
      return located == 0 ? none_text : markers_drawn > 0;
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_GT(pictures, 0u);
  if (located == 0) {
    EXPECT_TRUE(none_text);
    EXPECT_EQ(markers_drawn, 0u);
  } else {
    EXPECT_FALSE(none_text);
    EXPECT_LE(markers_drawn, clusters);  // markers at (0, 0) are not drawn
  }
  snap.expect_unchanged();
}
