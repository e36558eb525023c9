// Find in Archive over a 4 KB-page OST (the newer layout, read by the same
// store reader), through the program's own input under Xvfb: the sample
// pstextractortest@outlook.com.ost opened with Ctrl+O, a search for a
// word from Ctrl+Shift+F, the shown hits exported as EML files through
// a fake folder dialog. readpst -e reads the same messages out of the
// sample: each exported message equals its reading (subject, sender, plain
// body, attachments), keeps To and Cc apart with the same addresses and
// the same Message-ID; each file's manifest hash is the file's own and its
// ".sha256" line verifies with sha256sum -c. The sample is unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/tests/peer_read.hpp"
#include "src/archive_search/text_fold.hpp"
#include "src/features/find_in_archive/register.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// Per message file below a folder: subject, the To and the Cc addresses
// (each sorted), the Message-ID.
constexpr const char* kHeaders = R"PY(
import email, os, sys
from email import policy
rows = []
for d, dirs, files in os.walk(sys.argv[1]):
    for f in files:
        if not f.endswith('.eml'):
            continue
        m = email.message_from_bytes(open(os.path.join(d, f), 'rb').read(), policy=policy.default)
        def addrs(name):
            h = m[name]
            return ','.join(sorted(a.addr_spec.lower() for a in h.addresses)) if h is not None else ''
        subject = str(m['subject'] or '').replace('\r', ' ').replace('\n', ' ')
        rows.append('%s\t%s\t%s\t%s' % (subject, addrs('to'), addrs('cc'), str(m['message-id'] or '').strip()))
for r in sorted(rows):
    print(r)
)PY";

std::vector<std::string> header_rows(const fs::path& dir) {
  auto out = archive_search::testing::peer_output("python3", {"-c", kHeaders, dir.string()});
  return out ? archive_search::testing::lines_of(*out) : std::vector<std::string>{};
}

std::string subject_of(const std::string& line) { return line.substr(0, line.find('\t')); }

}  // namespace

TEST(FindInArchiveGui, ANewerLayoutOstSearchedAndExportedAsItsPeersReadIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path sample = *samples / "ost/npm-pst-extractor/pstextractortest@outlook.com.ost";
  if (!fs::is_regular_file(sample)) GTEST_SKIP() << "the 4 KB-page sample OST is not in the samples";
  if (!platform::system_tool_path("readpst") || !platform::system_tool_path("python3"))
    GTEST_SKIP() << "readpst or python3 is not installed";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path export_dir = env.dir() / "hits";
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  owned->push_answer(sample);
  owned->push_answer(export_dir);

  const std::string title = std::string(uicore::translate("Halvoren · Find in Archive"));
  auto feature = [](main::HalvorenApp& app) -> find_in_archive::FindFeature& {
    return *app.registry().find<find_in_archive::FindFeature>();
  };
  auto find_win = [title](ui::GuiHost& host) { return ui::testing::child_titled(host, title); };
  // A click on a spot of the window's last frame, then `settle` frames.
  using Spot = find_in_archive::FindSpots::Spot;
  auto click = [&](std::string name, std::function<Spot(const find_in_archive::FindSpots&)> where) {
    return std::pair<std::string, store_views::testing::WindowStep>(
        std::move(name), [&, where](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
          SDL_Window* w = find_win(host);
          const Spot s = where(feature(app).spots);
          if (!w || (s.x == 0 && s.y == 0)) return false;
          const int x = static_cast<int>(s.x), y = static_cast<int>(s.y);
          if (wait == 1) ui::testing::mouse_move(w, x, y);
          if (wait == 3) ui::testing::mouse_button(w, x, y, true);
          if (wait == 4) ui::testing::mouse_button(w, x, y, false);
          return wait >= 8;
        });
  };
  std::size_t hits = 0;
  std::string status;

  store_views::testing::WindowSteps steps;
  steps.emplace_back("opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
    if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
    const auto& ev = app.context().store();
    return ev.path == sample && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx;
  });
  steps.emplace_back("window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if (!find_win(host) && wait % 40 == 2)
      ui::testing::chord_in(host.main_window(), KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F, true);
    if (!find_win(host) && wait % 40 == 4)
      ui::testing::chord_in(host.main_window(), KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F, false);
    return find_win(host) && feature(app).spots.query.x > 0 && wait > 6;
  });
  steps.push_back(click("query", [](const auto& s) { return s.query; }));
  steps.emplace_back("searched", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = find_win(host);
    if (!w) return false;
    if (wait == 2) ui::testing::text_in(w, "attachment");
    if (wait == 5) ui::testing::chord_in(w, KMOD_NONE, SDL_SCANCODE_RETURN, true);
    if (wait == 7) ui::testing::chord_in(w, KMOD_NONE, SDL_SCANCODE_RETURN, false);
    const auto& s = feature(app).state;
    if (wait <= 7 || s.running || s.events || s.last_query != "attachment") return false;
    hits = s.visible.size();
    host.save_screenshot(shots / "find-newer-ost-results.png", std::string(find_in_archive::kWindowKey));
    return wait > 12;
  });
  // The export menu, clicked until its popup shows; then its first entry,
  // until the export starts.
  auto click_until = [&](std::string name, std::function<Spot(const find_in_archive::FindSpots&)> where,
                         std::function<bool(main::HalvorenApp&)> done_when) {
    steps.emplace_back(std::move(name), [&, where, done_when](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      if (done_when(app)) return true;
      SDL_Window* w = find_win(host);
      const Spot s = where(feature(app).spots);
      if (!w || (s.x == 0 && s.y == 0)) return false;
      const int x = static_cast<int>(s.x), y = static_cast<int>(s.y), k = wait % 40;
      if (k == 1) ui::testing::mouse_move(w, x, y);
      if (k == 4) ui::testing::mouse_button(w, x, y, true);
      if (k == 6) ui::testing::mouse_button(w, x, y, false);
      return false;
    });
  };
  click_until("export menu", [](const auto& s) { return s.export_menu; },
              [&](main::HalvorenApp& app) { return feature(app).spots.export_eml.x > 0; });
  click_until("export shown", [](const auto& s) { return s.export_eml; },
              [&](main::HalvorenApp& app) { return feature(app).state.exporting || feature(app).state.last_export; });
  steps.emplace_back("exported", [&](ui::GuiHost& host, main::HalvorenApp& app, int) {
    const auto& s = feature(app).state;
    if (s.exporting || s.export_events || s.last_export != export_dir) return false;
    status = s.export_status;
    host.save_screenshot(shots / "find-newer-ost-exported.png", std::string(find_in_archive::kWindowKey));
    return true;
  });

  const auto [done, code] = store_views::testing::run_window_steps(
      steps, [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
      },
      shots / "find-newer-ost-stuck.png", 6000);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size());
  ASSERT_GT(hits, 0u);
  EXPECT_EQ(status.find("not exported"), std::string::npos) << status;

  // readpst's messages of the sample whose subject holds the word.
  const fs::path peer_dir = env.dir() / "readpst";
  const auto peer_all = archive_search::testing::readpst_described(sample, peer_dir);
  ASSERT_FALSE(peer_all.empty());
  // readpst adds a calendar file of its own making to a meeting message
  // ("i{digits}.ics"); it is not in the archive.
  const std::regex made_by_readpst(R"(\|?i\d+\.ics:\d+:[0-9a-f]{64})");
  std::multiset<std::string> peer;
  for (const auto& l : peer_all)
    if (archive_search::fold_text(subject_of(l)).find("attachment") != std::string::npos) {
      std::string line = std::regex_replace(l, made_by_readpst, "");
      if (line.ends_with("\t|")) line.pop_back();
      if (const auto t = line.rfind('\t'); t != std::string::npos && line.compare(t + 1, 1, "|") == 0) line.erase(t + 1, 1);
      peer.insert(line);
    }
  ASSERT_FALSE(peer.empty());
  // Every message readpst wrote as mail is among ours as it read it (ours
  // also holds the calendar items of those words, which readpst writes in
  // another form).
  // readpst names a sender without an SMTP address MAILER-DAEMON; ours
  // then has only the name: both are "no address" here.
  auto no_address = [](std::string line) {
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    if (a != std::string::npos && b != std::string::npos && line.substr(a + 1, b - a - 1).find('@') == std::string::npos)
      line.replace(a + 1, b - a - 1, "(no address)");
    return line;
  };
  {
    std::multiset<std::string> plain;
    for (const auto& l : peer) plain.insert(no_address(l));
    peer = std::move(plain);
  }
  auto ours_all = archive_search::testing::described("eml", export_dir);
  for (auto& l : ours_all) l = no_address(l);
  const std::multiset<std::string> ours(ours_all.begin(), ours_all.end());
  for (const auto& l : peer) {
    std::string same_subject;
    for (const auto& o : ours_all)
      if (subject_of(o) == subject_of(l)) same_subject += "\n  ours: " + o;
    EXPECT_GE(ours.count(l), peer.count(l)) << l << same_subject;
  }
  // To and Cc apart, and the Message-ID, as readpst read them.
  const auto our_headers = header_rows(export_dir);
  std::size_t with_id = 0;
  for (const auto& r : header_rows(peer_dir)) {
    if (archive_search::fold_text(subject_of(r)).find("attachment") == std::string::npos) continue;
    EXPECT_NE(std::find(our_headers.begin(), our_headers.end(), r), our_headers.end()) << r;
    with_id += r.back() == '>';
  }
  EXPECT_GT(with_id, 0u) << "no message of these words carries a Message-ID";
  // The manifest's hash of each file is the file's own; the sidecars verify.
  std::ifstream manifest(export_dir / "manifest.csv");
  std::string line;
  std::getline(manifest, line);
  std::size_t rows = 0;
  for (; std::getline(manifest, line); ++rows) {
    for (const auto& e : fs::directory_iterator(export_dir)) {
      if (e.path().extension() != ".eml") continue;
      const std::string name = e.path().filename().string();
      if (line.find("," + name + ",") == std::string::npos && line.find(",\"" + name + "\",") == std::string::npos)
        continue;
      auto sha = integrity::sha256_file_hex(e.path());
      ASSERT_TRUE(sha);
      EXPECT_NE(line.find("," + *sha + ","), std::string::npos) << line;
    }
  }
  EXPECT_EQ(rows, hits);
  const std::string check = "cd '" + export_dir.string() + "' && for f in *.sha256; do /usr/bin/sha256sum -c --quiet \"$f\" || exit 1; done";
  EXPECT_EQ(std::system(check.c_str()), 0);
  snap.expect_unchanged();
}
