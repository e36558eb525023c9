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
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/mapi_explorer/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/pypff_headers.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
using halvoren::main::testing::pypff_headers;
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

// Message actions, then "View raw MAPI properties", clicked until the
// explorer is open and `windows_ready` holds.
void open_explorer(halvoren::testing::WindowDriver& d, const std::function<bool()>& windows_ready) {
  const auto& ex = *d.app().registry().find<mapi_explorer::ExplorerFeature>();
  d.choose_from_menu("##message_actions", "view_raw_properties", "View raw MAPI properties did not open the explorer",
                     [&] { return ex.open && windows_ready(); });
  d.frames(30);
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
  std::vector<mapi_explorer::PropertyRow> rows_seen;
  std::optional<std::uint16_t> selected_after_arrows;
  std::vector<std::uint16_t> filtered_ids;
  std::string clipboard, want_copy;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    d.open_store_message(pst, want_folder, subject);
    auto& ex = *d.app().registry().find<mapi_explorer::ExplorerFeature>();
    auto child = [&]() -> SDL_Window* {
      auto c = d.host().child_windows();
      return c.size() == 1 ? c[0] : nullptr;
    };
    auto visible = [&] {
      std::vector<const mapi_explorer::PropertyRow*> v;
      const std::string key = mapi_explorer::filter_key(ex.filter);
      for (const auto& r : ex.rows)
        if (mapi_explorer::property_row_matches(key, r)) v.push_back(&r);
      return v;
    };
    open_explorer(d, [&] { return child() != nullptr; });
    rows_seen = ex.rows;
    d.screenshot("header-analysis-mapi-explorer", "mapi_explorer");
    // A filter typed into its field.
    d.click(child(), "explorer_filter");
    d.frames(6);
    d.type("string", child());
    d.wait_until("the filter did not take the text", [&] { return ex.filter == "string"; }, 200);
    // A click beside the fields takes the keyboard from the filter field.
    d.click_at(child(), 30, 70);
    d.frames(6);
    // Three rows down with the arrow key.
    for (int k = 0; k < 3; ++k) {
      d.frames(2);
      d.key(SDL_SCANCODE_DOWN, child());
      d.frames(2);
    }
    d.frames(10);
    selected_after_arrows = ex.selected;
    for (const auto* r : visible()) filtered_ids.push_back(r->property_id);
    d.screenshot("header-analysis-mapi-explorer-filtered", "mapi_explorer");
    want_copy = mapi_explorer::copy_all_text(visible());
    // "Copy all", clicked until the clipboard holds the shown rows.
    d.click_until(child(), "explorer_copy_all", "Copy all did not copy the shown rows", [&] {
      clipboard = d.clipboard();
      return clipboard == want_copy;
    }, 400, 40);
    // Escape closes the window.
    d.key(SDL_SCANCODE_ESCAPE, child() ? child() : d.main_window());
    d.wait_until("Escape did not close the window", [&] { return !ex.open && d.host().child_windows().empty(); }, 300);
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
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
  std::vector<std::string> failures, not_fitting;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    d.open_store_message(pst, sample.folder, sample.subject);
    auto child = [&]() -> SDL_Window* {
      auto c = d.host().child_windows();
      return c.size() == 1 ? c[0] : nullptr;
    };
    open_explorer(d, [&] { return child() != nullptr; });
    d.each_language([&](const std::string& code) {
      SDL_Window* w = child();
      if (!w) d.stop(code + ": the MAPI Properties window closed");
      int ww = 0, wh = 0;
      SDL_GetWindowSize(w, &ww, &wh);
      if (ww > 1400 || wh > 900) not_fitting.push_back(code + ": the window is larger than 1400 x 900");
      int rows = 0, controls = 0;
      for (const auto& it : d.items()) {
        if (!it.window.starts_with("##child_root")) continue;
        const bool row = it.id.starts_with("prop_");
        rows += row;
        controls += !row;
        const bool across = it.min.x >= it.clip_min.x - 0.5f && it.max.x <= it.clip_max.x + 0.5f;
        if (row ? !across : !it.inside()) not_fitting.push_back(code + ": " + it.id);
      }
      if (rows < 5 || controls < 3) failures.push_back(code + ": the window's rows or controls are not drawn");
      if (code == "en" || code == "de" || code == "ja" || code == "tr")
        d.screenshot("header-analysis-mapi-" + code, "mapi_explorer");
    });
  });
  EXPECT_EQ(code, 0);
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
  bool explorer_first = false, timeline_second = false;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    d.open_store_message(pst, sample.folder, sample.subject);
    main::HalvorenApp& app = d.app();
    const auto timeline_open = [&] { return app.registry().escape_row_open("timeline", app.state()); };
    // The timeline (Ctrl+T): open, and its scan of the archive over (the
    // status line says what it found).
    d.chord(KMOD_LCTRL, SDL_SCANCODE_T);
    d.frames(16);
    d.wait_until("Ctrl+T did not open the timeline and end its scan", [&] {
      return timeline_open() && app.state().status_text.text().ends_with(" message timestamps across the archive.");
    });
    open_explorer(d, [&] { return d.host().child_windows().size() == 2; });
    d.frame();
    d.key(SDL_SCANCODE_ESCAPE);
    d.frames(8);
    explorer_first = !app.registry().find<mapi_explorer::ExplorerFeature>()->open && timeline_open();
    d.frame();
    d.key(SDL_SCANCODE_ESCAPE);
    d.frames(8);
    timeline_second = !timeline_open();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(explorer_first) << "the first Escape did not close the MAPI Properties window alone";
  EXPECT_TRUE(timeline_second) << "the second Escape did not close the timeline";
  snap.expect_unchanged();
}
