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
#include <optional>

#include "lib/testing/window_driver.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/cross_search/register.hpp"
#include "src/features/cross_search/tests/search_spots.hpp"
#include "src/shell/window_keys.hpp"
#include "src/main/tests/window_env.hpp"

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
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "counts-menu-stuck";
  d.dialogs().push_files_answer({pst});
  SearchSteps s{d};
  bool one_result = false, one_archive = false;
  std::optional<ui::RecordedItem> button, menu;
  auto recorded = [&](std::string_view id) -> std::optional<ui::RecordedItem> {
    if (const auto* it = d.item(id)) return *it;
    return std::nullopt;
  };
  const int code = d.run([&] {
    s.open_store_then_find(pst);
    s.click_find([](auto& sp) { return sp.query; }, "the query box");
    d.type("zebra", s.find_win());
    s.click_find([](auto& sp) { return sp.search_button; }, "Search");
    d.wait_until("the search did not end", [&] {
      const auto f = s.find().searched();
      return f && !f->outcome.empty() && f->archive == pst;
    });
    d.wait_until("\"1 result\" was not drawn", [&] {
      const auto f = s.find().searched();
      one_result = f && f->shown.size() == 1 && recorded("1 result").has_value();
      return one_result;
    });
    d.screenshot("find-one-result", std::string(shell::kFindWindowKey));
    s.open_cross();
    s.click_cross([](auto& sp) { return sp.add_archives; }, "+  Add archives");
    s.wait_added([](const cross_search::CrossFeature& f) { return f.ws.archives.size() == 1; });
    d.wait_until("\"1 archive selected\" was not drawn", [&] {
      one_archive = recorded("1 archive selected").has_value();
      return one_archive;
    });
    s.click_cross([](auto& sp) { return sp.query; }, "the query box");
    d.type("zebra", s.cross_win());
    s.click_cross([](auto& sp) { return sp.search_button; }, "Search");
    d.wait_until("the search did not end", [&] {
      const auto& ws = s.feature().ws;
      return !ws.searching && !ws.search_label.empty() && ws.visible_rows.size() == 1;
    });
    s.click_cross([](auto& sp) { return sp.export_menu; }, "Export results");
    // The menu where it stays: the same place in two frames running (a
    // window first appears at a default place before it is sized).
    d.wait_until("the export menu did not settle", [&] {
      const auto before = menu;
      button = recorded("##xpst_export");
      menu = recorded("##xpst_export_menu");
      return button && menu && before && before->min.x == menu->min.x && before->min.y == menu->min.y &&
             s.feature().spots.export_visible.x > 0;
    });
    d.screenshot("r-iri-export-menu", cross_search::kWindowKey);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(one_result);
  EXPECT_TRUE(one_archive);
  ASSERT_TRUE(button && menu);
  // Just below the button, right edges together, inside the window.
  EXPECT_GE(menu->min.y, button->max.y - 0.5f) << menu->min.y << " " << button->max.y;
  EXPECT_LE(menu->min.y, button->max.y + 8.0f) << menu->min.y << " " << button->max.y;
  EXPECT_LE(std::fabs(menu->max.x - button->max.x), 2.0f) << menu->max.x << " " << button->max.x;
}
