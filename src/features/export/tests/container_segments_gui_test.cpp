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
#include "lib/testing/window_driver.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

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
  constexpr std::size_t kOpenings = 4;

  // The segments of the evidence's log on disk, every queued line written.
  auto segments = [&] {
    custody::run_custody().sink().flush();
    return integrity::custody_segment_paths(*key);
  };

  std::string status;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "container-segments-stuck";
  const int code = d.run([&] {
    const auto& ev = d.app().context().store();
    auto& f = *d.app().registry().find<export_feature::ExportFeature>();
    // OPEN FILE four times: each opening binds its own custody segment.
    for (std::size_t i = 1; i <= kOpenings; ++i) {
      d.open_file(pst);
      d.wait_until(fmt::format("opening {}: the store with its custody segment", i), [&] {
        if (ev.state != browser::PstOpenState::StoreOpen || ev.folders.empty() || ev.index_rx) return false;
        const auto list = segments();
        return list.size() == i && fs::exists(list.back());
      });
    }
    // The folder menu's "Export this folder…", then PROCEED to the .mbox.
    d.dialogs().push_answer(mbox);
    d.choose_from_folder_menu("Inbox", "export_folder", "the folder menu did not ask to confirm the export",
                              [&] { return f.confirmation.has_value(); });
    const std::string confirm(uicore::translate(export_feature::kConfirmTitle));
    d.wait_until("the confirm window did not open", [&] { return ui::testing::child_titled(d.host(), confirm); });
    d.click_until(ui::testing::child_titled(d.host(), confirm), "confirm:proceed", "PROCEED did not ask for the .mbox",
                  [&] { return !f.confirmation && d.dialogs().asked().size() > kOpenings; });
    // Export Complete after the MBOX.
    const std::string complete(uicore::translate("Halvoren · Export Complete"));
    d.wait_until("Export Complete was not shown", [&] {
      return !f.running && !f.copy && d.app().state().export_notice && ui::testing::child_titled(d.host(), complete) &&
             d.drawn(uicore::translate("Done"));
    }, std::chrono::seconds(300));
    d.screenshot("container-segments-complete", "export_complete_modal");
    status = d.app().state().status_text.text();
  });
  ASSERT_FALSE(::testing::Test::HasFailure()) << status;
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
  for (std::size_t n = 2; n <= kOpenings; ++n) expected.insert(fmt::format("chain-of-custody.{}.log", n));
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
