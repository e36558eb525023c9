// One of a thing is said in the singular, and "Export results" opens under
// its button, through the program's own input under Xvfb: a store written by
// the PST writer is opened with Ctrl+O; Find in Archive (Ctrl+Shift+F)
// searched for a word one message holds draws "1 result"; R-IRI Search with
// that one archive added draws "1 archive selected", and after its search
// "Export results" opens its menu just below the button, right edges
// together.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/cross_search/register.hpp"
#include "src/features/cross_search/tests/search_spots.hpp"
#include "src/shell/window_keys.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/program_steps.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace st = store_views::testing;

using namespace cross_search::testing;

TEST(CountsAndMenuGui, OneOfAThingIsSingularAndExportResultsOpensUnderItsButton) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  st::WindowTestEnv env;
  const fs::path pst = env.dir() / "counts.pst";
  {
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    std::uint64_t t = 133000000000000000ull;
    for (const char* subject : {"zebra crossing", "lunch", "minutes"}) {
      writer::MessageSpec m;
      m.subject = subject;
      m.sender_name = "Alice Example";
      m.sender_email = "alice@example.com";
      m.body_text = "Body";
      m.delivery_time = t += 36000000000ull;
      store.message(inbox, m);
    }
    store.save(pst);
  }
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  owned->push_answer(pst);
  owned->push_files_answer({pst});
  const fs::path shots = halvoren::testing::artifacts_dir();
  // What the last whole frame recorded (the sink is emptied at each look).
  std::vector<ui::RecordedItem> recording, frame;
  auto recorded = [&](const std::string& id) -> std::optional<ui::RecordedItem> {
    for (const auto& it : frame)
      if (it.id == id) return it;
    return std::nullopt;
  };
  auto look = [&] {
    frame.swap(recording);
    recording.clear();
    ui::set_item_record(&recording);
  };
  bool one_result = false, one_archive = false;
  std::optional<ui::RecordedItem> button, menu;

  std::vector<st::Step> steps = open_store_then_find(pst);
  const std::vector<st::Step> more = {
      st::click_at(find_win, find_spot([](auto& s) { return s.query; })),
      st::type(find_win, "zebra"),
      st::click_at(find_win, find_spot([](auto& s) { return s.search_button; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto s = find_links(app).searched();
        return s && !s->outcome.empty() && s->archive == pst;
      }),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        look();
        const auto s = find_links(app).searched();
        one_result = s && s->shown.size() == 1 && recorded("1 result").has_value();
        return one_result;
      }),
      st::shot(shots / "find-one-result.png", std::string(shell::kFindWindowKey)),
      st::click_recorded_until(std::string(uicore::translate("R-IRI SEARCH")),
                               [&](main::HalvorenApp& app) { return cross(app).ws.open; }),
      st::until([&](ui::GuiHost& host, main::HalvorenApp& app) {
        return cross_win(host) && cross_spot([](auto& s) { return s.add_archives; })(app);
      }),
      st::click_at(cross_win, cross_spot([](auto& s) { return s.add_archives; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& f = cross(app);
        return !f.add_dialog && f.ws.preparing.empty() && f.ws.hashing.empty() && f.ws.archives.size() == 1;
      }),
      st::until([&](ui::GuiHost&, main::HalvorenApp&) {
        look();
        one_archive = recorded("1 archive selected").has_value();
        return one_archive;
      }),
      st::click_at(cross_win, cross_spot([](auto& s) { return s.query; })),
      st::type(cross_win, "zebra"),
      st::click_at(cross_win, cross_spot([](auto& s) { return s.search_button; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& ws = cross(app).ws;
        return !ws.searching && !ws.search_label.empty() && ws.visible_rows.size() == 1;
      }),
      st::click_at(cross_win, cross_spot([](auto& s) { return s.export_menu; })),
      // The menu where it stays: the same place in two frames running (a
      // window first appears at a default place before it is sized).
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        look();
        const auto before = menu;
        button = recorded("##xpst_export");
        menu = recorded("##xpst_export_menu");
        return button && menu && before && before->min.x == menu->min.x && before->min.y == menu->min.y &&
               cross(app).spots.export_visible.x > 0;
      }),
      st::shot(shots / "r-iri-export-menu.png", cross_search::kWindowKey),
  };
  steps.insert(steps.end(), more.begin(), more.end());
  int code = -1;
  const std::size_t at = st::run_program_steps(
      steps, std::move(owned),
      [&](ui::GuiHost& host, main::HalvorenApp&, std::size_t step) {
        std::cerr << "still at step " << step << "\n";
        host.save_screenshot(shots / "counts-menu-stuck.png");
      },
      &code);
  ui::set_item_record(nullptr);
  ASSERT_EQ(at, steps.size());
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(one_result);
  EXPECT_TRUE(one_archive);
  ASSERT_TRUE(button && menu);
  // Just below the button, right edges together, inside the window.
  EXPECT_GE(menu->min.y, button->max.y - 0.5f) << menu->min.y << " " << button->max.y;
  EXPECT_LE(menu->min.y, button->max.y + 8.0f) << menu->min.y << " " << button->max.y;
  EXPECT_LE(std::fabs(menu->max.x - button->max.x), 2.0f) << menu->max.x << " " << button->max.x;
}
