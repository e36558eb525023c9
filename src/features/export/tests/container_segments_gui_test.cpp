// The verifiable container of an evidence file opened again and again, from
// the window under Xvfb: a writer-built store opened four times through
// OPEN FILE (each opening after the first starts a new custody segment),
// then the folder menu's "Export this folder…" to an .mbox → PROCEED →
// Export Complete. The container holds every segment under its own name,
// passes unzip -t, and Python's zipfile and hashlib give each member the
// SHA-256 its manifest line states.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/features/export/register.hpp"
#include "src/features/export/tests/export_steps.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

using store_views::testing::WindowStep;
using store_views::testing::WindowSteps;

// What a program printed (none: it failed).
std::optional<std::string> run(const fs::path& program, std::vector<std::string> args) {
  auto r = platform::run_process({program, std::move(args), std::nullopt, true, true,
                                  std::chrono::milliseconds(60000), fs::temp_directory_path(), {}});
  if (!r || !r->success()) return std::nullopt;
  return r->stdout_text;
}

// Every member of the container with the SHA-256 of its bytes and the one
// manifest.json states for it, "name actual stated" a line (Python only).
constexpr const char* kMembers = R"PY(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    stated = {f["arcname"]: f["sha256"] for f in json.loads(z.read("manifest.json"))["files"]}
    for n in z.namelist():
        print(n, hashlib.sha256(z.read(n)).hexdigest(), stated.get(n, "-"))
)PY";

}  // namespace

TEST(ContainerSegmentsGui, AnEvidenceOpenedFourTimesPacksEverySegmentUnderItsOwnName) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/unzip"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is needed as the peer";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "reopened.pst";
  {
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    for (int i = 1; i <= 3; ++i)
      store.message(inbox, {.subject = fmt::format("Reopened {}", i), .sender_email = "a@example.org",
                            .body_text = "body"});
    store.save(pst);
  }
  const auto key = integrity::sha256_file_hex(pst);
  ASSERT_TRUE(key);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path mbox = env.dir() / "Inbox.mbox";
  constexpr int kOpenings = 4;

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  for (int i = 0; i < kOpenings; ++i) dialogs->push_answer(pst);
  dialogs->push_answer(mbox);

  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto feature = [](main::HalvorenApp& app) { return app.registry().find<export_feature::ExportFeature>(); };
  auto spot = [&](std::string_view id) { return store_views::testing::recorded_spot(items, id); };
  auto click = [&](SDL_Window* w, std::string_view id, int wait, int period = 20, Uint8 button = SDL_BUTTON_LEFT) {
    store_views::testing::click_recorded(w, spot(id), wait, period, button);
  };
  // The segments of the evidence's log on disk, every queued line written.
  auto segments = [&] {
    custody::run_custody().sink().flush();
    return integrity::custody_segment_paths(*key);
  };

  WindowSteps steps;
  for (int i = 1; i <= kOpenings; ++i) {
    steps.push_back({fmt::format("opening {}", i), [&, i](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       if (wait % 60 == 2 && dialogs->asked().size() < static_cast<std::size_t>(i))
                         ui::testing::press_ctrl_o(host, true);
                       if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
                       const auto& ev = app.context().store();
                       if (dialogs->asked().size() < static_cast<std::size_t>(i) ||
                           ev.state != browser::PstOpenState::StoreOpen || ev.folders.empty() || ev.index_rx || wait < 10)
                         return false;
                       const auto list = segments();
                       return list.size() == static_cast<std::size_t>(i) && fs::exists(list.back());
                     }});
  }
  steps.push_back({"folder menu: Export this folder…", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     return export_feature::testing::export_folder_from_menu(host, app, items, "Inbox", wait);
                   }});
  steps.push_back({"PROCEED: the .mbox", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w =
                         ui::testing::child_titled(host, std::string(uicore::translate(export_feature::kConfirmTitle)));
                     if (wait > 10) click(w, "confirm:proceed", wait);
                     return !feature(app)->confirmation && dialogs->asked().size() > kOpenings;
                   }});
  std::string status;
  steps.push_back({"Export Complete after the MBOX", [&](ui::GuiHost& host, main::HalvorenApp& app, int) {
                     auto* f = feature(app);
                     if (f->running || f->copy || !app.state().export_notice) return false;
                     SDL_Window* w = ui::testing::child_titled(host, uicore::translate("Halvoren · Export Complete"));
                     if (!w || !spot(uicore::translate("Done"))) return false;
                     host.save_screenshot(shots / "container-segments-complete.png", "export_complete_modal");
                     status = app.state().status_text.text();
                     return true;
                   }});
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "container-segments-stuck.png");
  ui::set_item_record(nullptr);
  ASSERT_EQ(done.size(), steps.size()) << status;
  EXPECT_EQ(code, 0);

  const fs::path container = env.dir() / "Inbox.container.zip";
  ASSERT_TRUE(fs::exists(container)) << status;
  EXPECT_EQ(status.find("Container write failed"), std::string::npos) << status;
  EXPECT_TRUE(run("/usr/bin/unzip", {"-t", container.string()})) << container;
  const fs::path script = env.dir() / "members.py";
  std::ofstream(script) << kMembers;
  const auto listed = run("/usr/bin/python3", {script.string(), container.string()});
  ASSERT_TRUE(listed);
  std::set<std::string> logs;
  std::istringstream in(*listed);
  for (std::string name, actual, stated; in >> name >> actual >> stated;) {
    if (name == "manifest.json" || name == "README.txt" || name == "HOW_TO_VERIFY.txt") continue;
    EXPECT_EQ(actual, stated) << name;
    if (name.starts_with("chain-of-custody")) logs.insert(name);
  }
  std::set<std::string> expected{"chain-of-custody.log"};
  for (int n = 2; n <= kOpenings; ++n) expected.insert(fmt::format("chain-of-custody.{}.log", n));
  EXPECT_EQ(logs, expected) << *listed;

  // The export's custody line carries the SHA-256 of the file it wrote, as
  // sha256sum gives it.
  const auto sum = run("/usr/bin/sha256sum", {mbox.string()});
  ASSERT_TRUE(sum && sum->size() >= 64);
  std::string export_line;
  for (const auto& segment : segments()) {
    std::ifstream seg(segment, std::ios::binary);
    for (std::string l; std::getline(seg, l);)
      if (l.find("\tEXPORT\t" ) != std::string::npos && l.find("\t" + mbox.string() + "\t") != std::string::npos)
        export_line = l;
  }
  // So does its report beside it.
  const auto report_sum = run("/usr/bin/sha256sum", {mbox.string() + ".report.txt"});
  ASSERT_TRUE(report_sum && report_sum->size() >= 64);
  EXPECT_TRUE(export_line.ends_with(" output_sha256=" + sum->substr(0, 64) + " report_sha256=" + report_sum->substr(0, 64)))
      << export_line;
  snap.expect_unchanged();
}
