// The Marked emails window while it reads the marked archives, through the
// program's own input under Xvfb. A large store written by the PST writer
// (thousands of messages, so opening it by path takes many frames) gets one
// mark by its box; opening a small store parks those marks in the marks
// file. MARKED on the rail then reads the large store by path: its bottom
// bar says "Reading <archive>..." while it does, Stop ends the read with
// "<archive>: Loading stopped. Marks are unchanged.", and the marks file
// holds the same bytes before and after. Refresh reads again in German,
// where the same two texts are drawn in their translations. Screenshots of
// each state go to the test artefacts; the stores are unchanged.
#include <gtest/gtest.h>

#include <atomic>

#include <SDL2/SDL.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/marks/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/marks/mark_store.hpp"
#include "src/marks/marks_hub.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

fs::path write_store(const fs::path& dir, const std::string& name, int folders, int per_folder) {
  writer::FixtureStore store;
  store.display_name(name);
  const std::uint64_t base = 133000000000000000ull;
  // The Inbox last: the read walks every other folder before it finds the
  // mark there.
  for (int f = folders - 1; f >= 0; --f) {
    const auto folder = store.folder(f == 0 ? "Inbox" : fmt::format("Zone {:05}", f));
    for (int i = 0; i < (f == 0 ? 3 : per_folder); ++i) {
      writer::MessageSpec m;
      m.subject = fmt::format("{} message {}.{}", name, f, i);
      m.sender_name = "Alice Example";
      m.sender_email = "alice@example.com";
      m.display_to = "Carol Target";
      m.body_text = fmt::format("Body of message {} in folder {}.", i, f);
      m.delivery_time = base + static_cast<std::uint64_t>(f * per_folder + i) * 36000000000ull;
      store.message(folder, m);
    }
  }
  const fs::path p = dir / (name + ".pst");
  store.save(p);
  return p;
}

// Every file under `dir` with its bytes.
std::map<fs::path, std::string> files_under(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace

TEST(MarksLocateGui, ReadingLineThenStopLeavesTheMarksInEnglishAndGerman) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path big = write_store(env.dir(), "Casefiles", 20000, 1);
  const fs::path small = write_store(env.dir(), "Other", 1, 3);
  auto snap_big = halvoren::testing::EvidenceSnapshot::take(big);
  auto snap_small = halvoren::testing::EvidenceSnapshot::take(small);
  const std::string name = big.filename().string();

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "marks-locate-stuck";
  d.dialogs().push_answer(big);
  d.dialogs().push_answer(small);
  // The bottom bar's status line and the notices of every frame drawn.
  std::vector<std::string> statuses, notices;
  d.each_frame = [&] {
    for (const std::string& s : d.ids_starting("marked_locate_status:")) {
      const std::string t = s.substr(std::string("marked_locate_status:").size());
      if (statuses.empty() || statuses.back() != t) statuses.push_back(t);
    }
    for (const std::string& s : d.ids_starting("marked_notice:")) {
      const std::string t = s.substr(std::string("marked_notice:").size());
      if (std::find(notices.begin(), notices.end(), t) == notices.end()) notices.push_back(t);
    }
  };
  std::map<fs::path, std::string> marks_before, marks_after_en, marks_after_de;
  fs::path marks_dir;
  std::size_t marked_in_big = 0;
  bool reading_en = false, reading_de = false, stopped_en = false, stopped_de = false;

  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    marks::MarksHub& hub = *app.registry().find<marks::MarksHub>();
    marks_feature::MarksFeature& feature = *app.registry().find<marks_feature::MarksFeature>();
    auto& review = marks_feature::review_of(feature);

    // The large store: one mark by its box in the Inbox.
    d.open_file(big);
    d.wait_store_open(20000);
    d.pick_folder("Inbox");
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      const auto& s = d.store_reading().mark_spots;
      if (s.size() < 3) return std::nullopt;
      return ImVec2(s[2].x, s[2].y);
    }, "the mark box did not mark", [&] { return hub.open.marked.size() == 1; });
    marked_in_big = hub.open.marked.size();
    if (auto dir = marks::store_marks_dir(hub.open)) marks_dir = *dir;
    if (marks_dir.empty()) d.stop("the open store has no marks folder");
    // The small store: the large one's marks are parked in its marks file.
    d.open_file(small);
    d.wait_store_open();
    d.wait_until("the marks file was not written", [&] { return !files_under(marks_dir).empty(); });
    d.frames(10);
    marks_before = files_under(marks_dir);

    // A read seen drawing its Reading line waits at its next cancel check
    // until Stop (the store is small enough to be read before the click
    // lands on a loaded machine); the first read runs to its end.
    std::atomic<bool> hold_read{false};
    app.context().store().jobs->hold_for_tests("locate marked emails", [&] { return hold_read.load(); });
    auto read_and_stop = [&](const std::string& lang, bool& reading, bool& stopped,
                             std::map<fs::path, std::string>& after) {
      const std::string reading_text = uicore::translate_fill("Reading {archive}...", {{"archive", name}});
      const std::string stopped_text = name + ": " + std::string(uicore::translate("Loading stopped. Marks are unchanged."));
      SDL_Window* w = d.window_titled(std::string(uicore::translate("Halvoren · Marked emails")));
      d.wait_until("the read did not start", [&] { return review.locate.has_value(); }, 600);
      // The line drawn while the large store is opened.
      reading = d.wait_for([&] { return d.label("marked_locate_status") == reading_text; }, 3000);
      if (!reading) d.stop("\"" + reading_text + "\" was not drawn; drawn: " + fmt::format("{}", fmt::join(statuses, " | ")));
      hold_read = true;
      d.screenshot("marks-locate-reading-" + lang, "marked_emails");
      // Stop, the window's own control, while it reads.
      w = d.window_titled(std::string(uicore::translate("Halvoren · Marked emails")));
      const auto& stop = marks_feature::spots_of(feature).stop;
      if (!review.locate || (stop.x == 0 && stop.y == 0)) d.stop("the read ended before Stop was clicked");
      d.click_spot(w, ImVec2(stop.x, stop.y));
      d.wait_until("the read did not end after Stop", [&] { return !review.locate.has_value(); }, 3000);
      stopped = d.wait_for([&] { return d.drawn("marked_notice:" + stopped_text); }, 300);
      hold_read = false;
      EXPECT_TRUE(stopped) << "\"" << stopped_text << "\" was not drawn; notices: " << fmt::format("{}", fmt::join(notices, " | "));
      d.frames(5);
      // Nothing reads any more, and nothing looks as if it did.
      EXPECT_TRUE(d.wait_for([&] { return !d.drawn("marked_locating"); }, 60)) << lang << ": the spinner stays after the stop";
      d.screenshot("marks-locate-stopped-" + lang, "marked_emails");
      after = files_under(marks_dir);
    };

    // MARKED on the rail opens the window; its first read (while the new
    // window makes its first frames) is let run to its end.
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      if (auto s = app.rail_spot("marked")) return ImVec2(s->first, s->second);
      return std::nullopt;
    }, "MARKED did not open the window", [&] { return review.open && review.locate.has_value(); });
    d.wait_until("the first read did not end", [&] { return !review.locate.has_value() && !review.rows.empty(); }, 6000);
    d.frames(5);
    // Refresh reads again, in English and then in German.
    for (const std::string lang : {"en", "de"}) {
      uicore::set_current_ui_language(uicore::language_row_from_code(lang));
      d.frames(5);
      SDL_Window* w = d.window_titled(std::string(uicore::translate("Halvoren · Marked emails")));
      d.click_spot_until(w, [&]() -> std::optional<ImVec2> {
        const auto& s = marks_feature::spots_of(feature).refresh;
        if (s.x == 0 && s.y == 0) return std::nullopt;
        return ImVec2(s.x, s.y);
      }, "Refresh did not start a read", [&] { return review.locate.has_value(); });
      if (lang == "en") read_and_stop(lang, reading_en, stopped_en, marks_after_en);
      else read_and_stop(lang, reading_de, stopped_de, marks_after_de);
    }
    uicore::set_current_ui_language(uicore::language_row_from_code("en"));
    d.frames(3);
  }, 60000);
  EXPECT_EQ(code, 0);

  EXPECT_EQ(marked_in_big, 1u);
  EXPECT_TRUE(reading_en);
  EXPECT_TRUE(stopped_en);
  EXPECT_TRUE(reading_de);
  EXPECT_TRUE(stopped_de);
  // The German texts are the translations, not the English.
  EXPECT_NE(uicore::translate_for_row(uicore::language_row_from_code("de"), "Reading {archive}..."), "Reading {archive}...");
  ASSERT_FALSE(marks_before.empty()) << "no marks file under " << marks_dir;
  EXPECT_EQ(marks_after_en, marks_before);
  EXPECT_EQ(marks_after_de, marks_before);
  snap_big.expect_unchanged();
  snap_small.expect_unchanged();
}
