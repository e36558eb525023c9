// The status line is kept as its texts' keys and values: after a language
// switch it is drawn in the new language ("Personal · 47 messages" becomes
// the Japanese line), not left in the language it was made in.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(StatusLanguageGui, TheStatusLineFollowsALanguageSwitch) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "personal.pst";
  {
    writer::FixtureStore fx;
    auto personal = fx.folder("Personal");
    for (int i = 0; i < 47; ++i)
      fx.message(personal, {.subject = "Message " + std::to_string(i), .sender_name = "Alice",
                            .body_text = "Body.", .delivery_time = 130000000000000000ull + i});
    fx.save(pst);
  }
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  enum class Step { Open, Folder, English, Japanese, End } step = Step::Open;
  int wait = 0;
  std::string english, japanese, drawn_japanese;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 6000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    browser::OpenEvidence& ev = app.context().store();
    ++wait;
    switch (step) {
      case Step::Open:
        if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
        if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
        if (ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx) {
          for (std::size_t i = 0; i < ev.folders.size(); ++i)
            if (ev.folders[i].name == "Personal") browser::open_evidence_folder(ev, i, &custody::run_custody().sink());
          step = Step::Folder;
          wait = 0;
        }
        break;
      case Step::Folder:
        if (!ev.view.loading && !ev.view.message_rows.empty() && wait > 3) {
          english = app.state().status_text;
          uicore::set_current_ui_language(uicore::language_row_from_code("ja"));
          items.clear();
          ui::set_item_record(&items);
          step = Step::Japanese;
          wait = 0;
        }
        break;
      case Step::Japanese:
        if (wait == 3) {
          ui::set_item_record(nullptr);
          japanese = app.state().status_text;
          for (const auto& i : items)
            if (i.id.rfind("status_line:", 0) == 0) drawn_japanese = i.id.substr(12);
          host.save_screenshot(halvoren::testing::artifacts_dir() / "status-line-japanese.png");
        }
        if (wait == 5) {
          uicore::set_current_ui_language(0);
          step = Step::End;
        }
        break;
      case Step::English:
      case Step::End: return false;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(0);
  EXPECT_EQ(step, Step::End);
  EXPECT_EQ(english, "Personal · 47 messages");
  EXPECT_EQ(japanese, "Personal · 47 件のメッセージ");
  EXPECT_EQ(drawn_japanese, japanese);
}
