// A media index cut short, in the running program under Xvfb: a store of
// the PST writer with 4,000 pictures opened with Ctrl+O, MEDIA in the rail
// starts the index, and while it walks the archive the program quits, or a
// sample PST is opened (which closes the first). The custody log, read back line by line, holds
// after MEDIA_INDEX_BEGIN its JOB_STOPPED line, saying why and what the
// job had done, and no MEDIA_INDEX_DONE; the log is sealed and verifies.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/media_gallery/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/window_env.hpp"
#include "pst/writer/fixture.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// The entries of a log: the eight tab-separated fields of each entry line.
std::vector<std::vector<std::string>> entries_of(const std::string& key) {
  std::vector<std::vector<std::string>> out;
  for (const auto& p : integrity::custody_segment_paths(key)) {
    std::ifstream in(p, std::ios::binary);
    for (std::string l; std::getline(in, l);)
      if (auto f = halvoren::testing::tab_fields(l); f.size() == 8) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

TEST(MediaIndexStoppedGui, QuitOrAnotherEvidenceMidIndexWritesTheJobsStopLine) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path other = *dir / "pst/aspose/Outlook-1.2MB.pst";
  enum class Stop { Quit, OtherEvidence };
  struct Case {
    const char* evidence;
    Stop stop;
  };
  // A store large enough that its index is still walking when it is
  // stopped: many messages, each with a small picture.
  halvoren::testing::TempDir fixtures;
  const fs::path big = fixtures.path() / "many-pictures.pst";
  {
    writer::FixtureStore store;
    store.display_name("Many pictures");
    const auto inbox = store.folder("Inbox");
    for (int i = 0; i < 4000; ++i)
      store.message(inbox, {.subject = "Picture " + std::to_string(i), .sender_name = "Ann",
                            .attachments = {{"photo-" + std::to_string(i) + ".png", writer::Bytes(3000, static_cast<std::uint8_t>(i)), {}, nullptr}}});
    store.save(big);
  }
  if (!fs::exists(other)) GTEST_SKIP() << other << " is not in the samples";
  const Case cases[] = {{"", Stop::Quit}, {"", Stop::OtherEvidence}};
  for (const auto& c : cases) {
    const fs::path evidence = big;
    (void)c.evidence;
    SCOPED_TRACE(c.stop == Stop::Quit ? "quit" : "other evidence");
    store_views::testing::WindowTestEnv env;
    const auto snap = halvoren::testing::EvidenceSnapshot::take(evidence);
    auto owned = std::make_unique<platform::FakeFileDialogs>();
    platform::FakeFileDialogs* dialogs = owned.get();
    std::vector<ui::RecordedItem> items;
    ui::set_item_record(&items);
    std::string key;
    bool running_at_stop = false;
    std::string seen;
    auto open_with_ctrl_o = [dialogs](ui::GuiHost& host, const fs::path& p, int wait) {
      if (wait == 1) dialogs->push_answer(p);
      if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
      if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
    };
    store_views::testing::WindowSteps steps;
    steps.push_back({"opened with ctrl+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       open_with_ctrl_o(host, evidence, wait);
                       const auto& ev = app.context().store();
                       if (ev.state != browser::PstOpenState::StoreOpen || !ev.source_sha256 || ev.index_rx) return false;
                       key = *ev.source_sha256;
                       return true;
                     }});
    steps.push_back({"MEDIA starts the index", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       auto& f = *app.registry().find<media_gallery::MediaFeature>();
                       const std::string media = std::string(uicore::translate("MEDIA"));
                       for (const auto& it : items)
                         if (it.id == media && !it.window.starts_with("##child_root") && !f.open && wait % 40 == 2)
                           ui::testing::mouse_button(host.main_window(), static_cast<int>((it.min.x + it.max.x) / 2),
                                                     static_cast<int>((it.min.y + it.max.y) / 2), true);
                       if (wait % 40 == 4) {
                         for (const auto& it : items)
                           if (it.id == media && !it.window.starts_with("##child_root"))
                             ui::testing::mouse_button(host.main_window(), static_cast<int>((it.min.x + it.max.x) / 2),
                                                       static_cast<int>((it.min.y + it.max.y) / 2), false);
                       }
                       // Stopped while it walks, its begin line written.
                       const auto& p = f.index.progress();
                       seen = fmt::format("open={} indexing={} progress={}/{}", f.open, f.index.indexing(),
                                          p ? p->first : 0, p ? p->second : 0);
                       running_at_stop = f.index.indexing() && p && p->second > 0 && p->first < p->second;
                       return running_at_stop;
                     }});
    if (c.stop == Stop::OtherEvidence)
      steps.push_back({"another evidence opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                         open_with_ctrl_o(host, other, wait);
                         const auto& ev = app.context().store();
                         return app.context().path() == other && ev.state == browser::PstOpenState::StoreOpen &&
                                ev.source_sha256 && wait > 10;
                       }});
    const auto [done, code] = store_views::testing::run_window_steps(
        steps,
        [&](ui::GuiHost&, main::HalvorenApp& app) {
          if (owned) app.set_file_dialogs(std::move(owned));
          items.clear();
        },
        halvoren::testing::artifacts_dir() / "media-index-stopped-stuck.png", 3000);
    ui::set_item_record(nullptr);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(done.size(), steps.size());
    ASSERT_TRUE(running_at_stop) << seen;
    // The log read back line by line: the begin line, then its stop line.
    const auto entries = entries_of(key);
    std::vector<std::string> job_lines;
    for (const auto& e : entries)
      if (e[2].starts_with("MEDIA_INDEX") || e[2] == "JOB_STOPPED") job_lines.push_back(e[2] + " " + e[7].substr(0, e[7].find(" done=")));
    const std::string why = c.stop == Stop::Quit ? "program quit" : "evidence closed";
    EXPECT_EQ(job_lines, (std::vector<std::string>{"MEDIA_INDEX_BEGIN scope=whole-archive",
                                                   "JOB_STOPPED job=MEDIA_INDEX_BEGIN stopped=" + why}));
    for (const auto& e : entries)
      if (e[2] == "JOB_STOPPED") {
        EXPECT_EQ(e[6], evidence.string());
        EXPECT_NE(e[7].find(" done=messages="), std::string::npos) << e[7];
      }
    const auto segments = integrity::custody_segment_paths(key);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(integrity::verify_custody_segment(segments.back()).kind, integrity::SegmentVerdict::Kind::Verified);
    snap.expect_unchanged();
  }
}
