// The header analysis reached from the window, through the program's own
// input under Xvfb, on a real archive: OPEN FILE on a sample PST, its folder
// and a message with a long Received chain clicked, then the Headers tab:
// the authentication cards, the delivery path with one row per Received
// field, the findings and the key headers are drawn, and "Copy all" puts
// the stored header block on the clipboard byte for byte as an independent
// reader (pypff) reads it from the archive.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/store/core/open_evidence.hpp"
#include "src/features/store/register.hpp"
#include "src/features/store/view/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// The stored transport headers of the first message with this subject, as
// pypff reads them, with the folder it is in and Python's email reading of
// the block: its Received count.
std::optional<nlohmann::json> pypff_headers(const fs::path& pst, const std::string& subject) {
  static const char* kScript = R"PY(
import sys, json, pypff, email
f = pypff.file(); f.open(sys.argv[1])
def walk(folder):
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        if m.subject == sys.argv[2] and m.transport_headers:
            return folder.name, m.transport_headers
    for i in range(folder.number_of_sub_folders):
        r = walk(folder.get_sub_folder(i))
        if r: return r
    return None
folder, h = walk(f.get_root_folder())
parsed = email.message_from_string(h)
print(json.dumps({"folder": folder, "headers": h, "received": len(parsed.get_all("Received") or [])}))
)PY";
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  if (!fs::exists(spec.program)) return std::nullopt;
  spec.args = {"-c", kScript, pst.string(), subject};
  spec.timeout = std::chrono::milliseconds(60000);
  auto run = platform::run_process(spec);
  if (!run || !run->success()) return std::nullopt;
  return nlohmann::json::parse(run->stdout_text);
}

}  // namespace

TEST(HeaderAnalysisGui, HeadersTabOfASamplePstMessage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *dir / "pst" / "tika" / "testPST.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "sample " << pst << " is not present";
  const std::string subject = "Re: Feature Generators";
  const auto peer = pypff_headers(pst, subject);
  if (!peer) GTEST_SKIP() << "python3 with pypff is not available";
  const std::string want_headers = (*peer)["headers"].get<std::string>();
  const std::string want_folder = (*peer)["folder"].get<std::string>();
  const int want_hops = (*peer)["received"].get<int>();
  ASSERT_GT(want_hops, 1);

  store_views::testing::WindowTestEnv env;
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  enum class Step { Open, Folder, Message, HeadersTab, Drawn, CopyAll, End } step = Step::Open;
  int wait = 0;
  std::set<std::string> drawn;
  std::string clipboard;
  auto spot = [&](const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id) return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    if (frame > 30000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    browser::OpenEvidence& ev = app.context().store();
    store_views::StoreReader& rd = app.registry().find<store_views::StoreFeature>()->reader;
    auto click = [&](float x, float y) {
      if (wait % 40 == 0) ui::testing::mouse_button(host.main_window(), static_cast<int>(x), static_cast<int>(y), true);
      if (wait % 40 == 2) ui::testing::mouse_button(host.main_window(), static_cast<int>(x), static_cast<int>(y), false);
    };
    ++wait;
    switch (step) {
      case Step::Open:
        if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
        if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
        if (ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx) step = Step::Folder, wait = 0;
        break;
      case Step::Folder:
        for (const auto& s : rd.folder_spots)
          if (s.index < ev.folders.size() && ev.folders[s.index].name == want_folder) click(s.x, s.y);
        if (ev.view.selected_folder && ev.folders[*ev.view.selected_folder].name == want_folder && !ev.view.loading &&
            store_views::testing::row_of(app, subject))
          step = Step::Message, wait = 0;
        break;
      case Step::Message: {
        const auto row = store_views::testing::row_of(app, subject);
        for (const auto& s : rd.message_spots)
          if (row && s.index == *row) click(s.x, s.y);
        if (rd.viewer.message() && rd.viewer.message()->subject == subject && !rd.load) step = Step::HeadersTab, wait = 0;
        break;
      }
      case Step::HeadersTab:
        if (auto at = spot(std::string(uicore::translate("Headers")) + "##tab2")) click(at->x, at->y);
        if (rd.pane.tab == reading_pane::MessageTab::Headers) step = Step::Drawn, wait = 0;
        break;
      case Step::Drawn:
        for (const auto& it : items) drawn.insert(it.id);
        if (wait == 8) host.save_screenshot(shots / "header-analysis-headers-tab.png");
        if (wait == 10) step = Step::CopyAll, wait = 0;
        break;
      case Step::CopyAll:
        if (auto at = spot("Copy all")) {
          // The button sits below the cards, the path and the findings: the
          // wheel brings it into view first.
          int w = 0, h = 0;
          SDL_GetWindowSize(host.main_window(), &w, &h);
          if (at->y > h - 60) {
            if (wait % 6 == 0) ui::testing::mouse_wheel(host.main_window(), static_cast<int>(at->x), h / 2, -3);
          } else {
            click(at->x, at->y);
          }
        }
        if (wait % 40 == 10) {
          if (char* text = SDL_GetClipboardText()) {
            clipboard = text;
            SDL_free(text);
          }
          if (clipboard == want_headers) {
            host.save_screenshot(shots / "header-analysis-copied.png");
            step = Step::End;
          }
        }
        if (wait > 1200) return false;
        break;
      case Step::End:
        return false;
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  EXPECT_EQ(step, Step::End);
  for (const char* card : {"auth_card_SPF", "auth_card_DKIM", "auth_card_DMARC"}) EXPECT_TRUE(drawn.count(card)) << card;
  EXPECT_TRUE(drawn.count(std::string(uicore::translate("Authentication"))));
  EXPECT_TRUE(drawn.count(uicore::translate_fill("Delivery path  ({p0} hops, oldest first)",
                                                 {{"p0", std::to_string(want_hops)}})))
      << "the path does not hold one row per Received field (" << want_hops << ")";
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const std::string& id) { return id.starts_with("Findings  ("); }));
  EXPECT_TRUE(drawn.count(std::string(uicore::translate("Key headers"))));
  EXPECT_TRUE(drawn.count("Copy all"));
  EXPECT_EQ(clipboard, want_headers) << "Copy all did not copy the stored block byte for byte";
  snap.expect_unchanged();
}
