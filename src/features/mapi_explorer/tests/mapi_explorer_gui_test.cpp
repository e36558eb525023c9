// The raw MAPI property explorer reached from the window, through the
// program's own input under Xvfb, on a real archive: "View raw MAPI
// properties" in a sample PST message's Message actions, the rows of every
// stored property as pypff reads them, the filter, the arrow keys, "Copy
// all", the window in every language, and its place in the Escape chain.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/pypff_record_set.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/mapi_explorer/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/message_steps.hpp"
#include "src/main/tests/pypff_headers.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
using namespace halvoren::main::testing;
namespace fs = std::filesystem;

namespace {

// pypff's record set of the message: (id, value text) of its Int32 and
// text entries among the explorer's known ids, and every id it holds.
std::optional<nlohmann::json> pypff_properties(const fs::path& pst, const std::string& subject,
                                               const std::vector<std::uint16_t>& known) {
  const std::string script = std::string(halvoren::testing::kPypffRecordSet) + R"PY(
import sys, json, pypff
f = pypff.file(); f.open(sys.argv[1])
known = known_ids(sys.argv[3])
def walk(folder):
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        if m.subject == sys.argv[2]:
            return m
    for i in range(folder.number_of_sub_folders):
        r = walk(folder.get_sub_folder(i))
        if r: return r
m = walk(f.get_root_folder())
print(json.dumps(record_set(m, known)))
)PY";
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  if (!fs::exists(spec.program)) return std::nullopt;
  std::string ids = known.empty() ? "all" : "";
  for (auto id : known) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  spec.args = {"-c", script, pst.string(), subject, ids};
  spec.timeout = std::chrono::milliseconds(60000);
  auto run = platform::run_process(spec);
  if (!run || !run->success()) return std::nullopt;
  return nlohmann::json::parse(run->stdout_text);
}

}  // namespace

// "View raw MAPI properties" in Message actions on a sample PST message:
// the window opens with the rows of every stored property of the message
// (equal to pypff's record set: all its ids, Int32 and text values), a typed filter
// narrows them, the arrow keys step through the shown rows, "Copy all"
// copies the shown rows as tab-separated text, and Escape closes it.
TEST(HeaderAnalysisGui, RawMapiPropertiesOfASamplePstMessage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *dir / "pst" / "tika" / "testPST.pst";
  const std::string subject = "Re: Feature Generators";
  // Every property pypff lists: the known tags, the others and the named ones.
  const std::vector<std::uint16_t> known;
  const auto peer = pypff_properties(pst, subject, known);
  const auto folder_peer = pypff_headers(pst, subject);
  if (!peer || !folder_peer) GTEST_SKIP() << "python3 with pypff is not available";
  const std::string want_folder = (*folder_peer)["folder"].get<std::string>();

  halvoren::testing::ProxyTrap trap;
  store_views::testing::WindowTestEnv env;
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  enum class Step { Open, Folder, Message, Menu, Entry, Filter, Type, Unfocus, Arrows, CopyAll, Escape, End };
  Step step = Step::Open;
  int wait = 0;
  std::vector<mapi_explorer::PropertyRow> rows_seen;
  std::optional<std::uint16_t> selected_after_arrows;
  std::vector<std::uint16_t> filtered_ids;
  std::string clipboard, want_copy;
  auto spot = [&](const std::string& id) { return centre_of(items, id); };
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    if (frame > 30000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    browser::OpenEvidence& ev = app.context().store();
    feature_links::StoreReading& rd = store_views::testing::store_reading(app);
    auto& ex = *app.registry().find<mapi_explorer::ExplorerFeature>();
    auto children = host.child_windows();
    SDL_Window* child = children.size() == 1 ? children[0] : nullptr;
    auto click_in = [&](SDL_Window* w, float x, float y) { click_every_40(w, x, y, wait); };
    auto click = [&](float x, float y) { click_in(host.main_window(), x, y); };
    auto visible = [&] {
      std::vector<const mapi_explorer::PropertyRow*> v;
      const std::string key = mapi_explorer::filter_key(ex.filter);
      for (const auto& r : ex.rows)
        if (mapi_explorer::property_row_matches(key, r)) v.push_back(&r);
      return v;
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
        if (rd.viewer.message() && rd.viewer.message()->subject == subject && !rd.load) step = Step::Menu, wait = 0;
        break;
      }
      case Step::Menu:
        if (auto at = spot("##message_actions")) click(at->x, at->y);
        if (spot("view_raw_properties")) step = Step::Entry, wait = 0;
        break;
      case Step::Entry:
        if (auto at = spot("view_raw_properties")) click(at->x, at->y);
        if (ex.open && child && wait > 30) {
          rows_seen = ex.rows;
          host.save_screenshot(shots / "header-analysis-mapi-explorer.png", "mapi_explorer");
          step = Step::Filter, wait = 0;
        }
        if (wait > 600) return false;
        break;
      case Step::Filter:
        if (!child) return false;
        if (auto at = spot("explorer_filter")) {
          if (wait == 2) ui::testing::mouse_button(child, static_cast<int>(at->x), static_cast<int>(at->y), true);
          if (wait == 4) ui::testing::mouse_button(child, static_cast<int>(at->x), static_cast<int>(at->y), false);
        }
        if (wait == 10) step = Step::Type, wait = 0;
        break;
      case Step::Type:
        if (wait == 2) ui::testing::text_in(child, "string");
        if (wait > 6 && ex.filter == "string") step = Step::Unfocus, wait = 0;
        if (wait > 200) return false;
        break;
      case Step::Unfocus:
        // A click beside the fields takes the keyboard from the filter field.
        if (wait == 2) ui::testing::mouse_button(child, 30, 70, true);
        if (wait == 4) ui::testing::mouse_button(child, 30, 70, false);
        if (wait == 10) step = Step::Arrows, wait = 0;
        break;
      case Step::Arrows:
        for (int k = 0; k < 3; ++k) {
          if (wait == 4 + 8 * k) ui::testing::key_in(child, SDL_SCANCODE_DOWN, true);
          if (wait == 6 + 8 * k) ui::testing::key_in(child, SDL_SCANCODE_DOWN, false);
        }
        if (wait == 40) {
          selected_after_arrows = ex.selected;
          for (const auto* r : visible()) filtered_ids.push_back(r->property_id);
          host.save_screenshot(shots / "header-analysis-mapi-explorer-filtered.png", "mapi_explorer");
          want_copy = mapi_explorer::copy_all_text(visible());
          step = Step::CopyAll, wait = 0;
        }
        break;
      case Step::CopyAll:
        if (auto at = spot("explorer_copy_all")) click_in(child, at->x, at->y);
        if (wait % 40 == 10)
          if (char* text = SDL_GetClipboardText()) {
            clipboard = text;
            SDL_free(text);
          }
        if (clipboard == want_copy) step = Step::Escape, wait = 0;
        if (wait > 400) return false;
        break;
      case Step::Escape:
        if (wait == 4) ui::testing::key_in(child ? child : host.main_window(), SDL_SCANCODE_ESCAPE, true);
        if (wait == 6) ui::testing::key_in(child ? child : host.main_window(), SDL_SCANCODE_ESCAPE, false);
        if (wait > 10 && !ex.open && host.child_windows().empty()) step = Step::End;
        if (wait > 300) return false;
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
  // The rows against pypff's record set.
  std::vector<int> ids;
  for (const auto& r : rows_seen) ids.push_back(r.property_id);
  EXPECT_EQ(ids, (*peer)["ids"].get<std::vector<int>>());
  std::size_t values = 0;
  for (const auto& r : rows_seen) {
    const auto& v = (*peer)["values"];
    if (!v.contains(std::to_string(r.property_id))) continue;
    EXPECT_EQ(r.value_text, v[std::to_string(r.property_id)].get<std::string>()) << mapi_explorer::id_text(r.property_id);
    ++values;
  }
  EXPECT_GT(values, 5u);
  // Filter, arrows, copy.
  ASSERT_GE(filtered_ids.size(), 3u);
  EXPECT_EQ(selected_after_arrows, filtered_ids[2]);
  EXPECT_EQ(clipboard, want_copy);
  EXPECT_NE(want_copy.find("PR_SUBJECT\tString\t"), std::string::npos) << want_copy;
  EXPECT_FALSE(trap.connection_tried()) << "something tried to reach the network";
  snap.expect_unchanged();
}

namespace {

// The sample PST message the explorer window tests open and the folder
// pypff finds it in; `skip` says why it cannot be used.
struct ExplorerSample {
  fs::path pst;
  std::string subject = "Re: Feature Generators", folder, skip;
};

ExplorerSample explorer_sample() {
  ExplorerSample s;
  if (!std::getenv("DISPLAY")) return s.skip = "no display (run under xvfb-run)", s;
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) return s.skip = halvoren::testing::kSamplesMissing, s;
  s.pst = *dir / "pst" / "tika" / "testPST.pst";
  if (!fs::exists(s.pst)) return s.skip = "sample " + s.pst.string() + " is not present", s;
  const auto peer = pypff_headers(s.pst, s.subject);
  if (!peer) return s.skip = "python3 with pypff is not available", s;
  s.folder = (*peer)["folder"].get<std::string>();
  return s;
}

// Message actions, then "View raw MAPI properties", clicked until the
// explorer is open and `windows_ready` holds.
Step open_explorer_step(std::vector<ui::RecordedItem>& items, std::function<bool(ui::GuiHost&)> windows_ready) {
  return {"explorer", [&items, windows_ready](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
            if (auto at = centre_of(items, "view_raw_properties")) click_every_40(host.main_window(), at->x, at->y, wait);
            else if (auto m = centre_of(items, "##message_actions")) click_every_40(host.main_window(), m->x, m->y, wait);
            return app.registry().find<mapi_explorer::ExplorerFeature>()->open && windows_ready(host) && wait > 30;
          }};
}

}  // namespace

// The MAPI Properties window of a sample message in every language: the
// window is at most 1400 x 900 and every control fits inside it; the
// property rows (which scroll) fit its width.
TEST(HeaderAnalysisGui, MapiPropertiesWindowInEveryLanguage) {
  const ExplorerSample sample = explorer_sample();
  if (!sample.skip.empty()) GTEST_SKIP() << sample.skip;
  const fs::path& pst = sample.pst;
  store_views::testing::WindowTestEnv env;
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  owned->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  std::vector<Step> steps;
  open_message_steps(steps, owned.get(), sample.folder, sample.subject);
  auto child = [](ui::GuiHost& host) -> SDL_Window* {
    auto c = host.child_windows();
    return c.size() == 1 ? c[0] : nullptr;
  };
  steps.push_back(open_explorer_step(items, [&](ui::GuiHost& h) { return child(h) != nullptr; }));
  std::vector<std::string> failures, not_fitting;
  steps.push_back(each_language("every language fits", [&](ui::GuiHost& h) { return child(h) != nullptr; }, [&](ui::GuiHost& host, const std::string& code) {
                     SDL_Window* w = child(host);
                     int ww = 0, wh = 0;
                     SDL_GetWindowSize(w, &ww, &wh);
                     if (ww > 1400 || wh > 900) not_fitting.push_back(code + ": the window is larger than 1400 x 900");
                     int rows = 0, controls = 0;
                     for (const auto& it : items) {
                       if (!it.window.starts_with("##child_root")) continue;
                       const bool row = it.id.starts_with("prop_");
                       rows += row;
                       controls += !row;
                       const bool across = it.min.x >= it.clip_min.x - 0.5f && it.max.x <= it.clip_max.x + 0.5f;
                       if (row ? !across : !it.inside()) not_fitting.push_back(code + ": " + it.id);
                     }
                     if (rows < 5 || controls < 3) failures.push_back(code + ": the window's rows or controls are not drawn");
                     if (code == "en" || code == "de" || code == "ja" || code == "tr")
                       host.save_screenshot(shots / ("header-analysis-mapi-" + code + ".png"), "mapi_explorer");
                   }));
  const std::string stopped = run_steps(steps, items, owned);
  EXPECT_EQ(stopped, "");
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(not_fitting.empty()) << not_fitting.front();
  snap.expect_unchanged();
}

// The Escape chain with the MAPI Properties window and the Activity
// Timeline both open on a sample PST: the first Escape closes the MAPI
// Properties window (it comes before the timeline in the chain), the
// second the timeline.
TEST(HeaderAnalysisGui, EscapeClosesTheMapiPropertiesWindowBeforeTheTimeline) {
  const ExplorerSample sample = explorer_sample();
  if (!sample.skip.empty()) GTEST_SKIP() << sample.skip;
  const fs::path& pst = sample.pst;
  store_views::testing::WindowTestEnv env;
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  owned->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  std::vector<Step> steps;
  open_message_steps(steps, owned.get(), sample.folder, sample.subject);
  const auto escape = [](ui::GuiHost& host, int wait) {
    if (wait == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
    if (wait == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
  };
  const auto timeline_open = [](main::HalvorenApp& app) { return app.registry().escape_row_open("timeline", app.state()); };
  steps.push_back({"timeline (Ctrl+T)", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_T, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_T, false);
                     // Open, and its scan of the archive over (the status line says what it found).
                     return wait > 20 && timeline_open(app) &&
                            app.state().status_text.text().ends_with(" message timestamps across the archive.");
                   }});
  steps.push_back(open_explorer_step(items, [](ui::GuiHost& h) { return h.child_windows().size() == 2; }));
  bool explorer_first = false, timeline_second = false;
  steps.push_back({"first Escape", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     escape(host, wait);
                     if (wait < 12) return false;
                     explorer_first = !app.registry().find<mapi_explorer::ExplorerFeature>()->open && timeline_open(app);
                     return true;
                   }});
  steps.push_back({"second Escape", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     escape(host, wait);
                     if (wait < 12) return false;
                     timeline_second = !timeline_open(app);
                     return true;
                   }});
  EXPECT_EQ(run_steps(steps, items, owned), "");
  EXPECT_TRUE(explorer_first) << "the first Escape did not close the MAPI Properties window alone";
  EXPECT_TRUE(timeline_second) << "the second Escape did not close the timeline";
  snap.expect_unchanged();
}
