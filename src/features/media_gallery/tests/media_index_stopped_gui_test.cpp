// Long jobs cut short, in the running program under Xvfb, one table over
// the job kinds a rail entry starts (MEDIA: the media index; SCAN
// THREATS: the threat scan): a store of the PST writer with 8,000
// pictures opened with Ctrl+O, the rail entry starts the job, and while it
// walks the archive the program quits, or a sample PST is opened (which
// closes the first). The custody log, read back line by line, holds after
// the job's begin line its JOB_STOPPED line, saying why and what the job
// had done, and not the job's own end line; the log is sealed and verifies.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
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
#include "src/media/media_index_job.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/shell/job_board.hpp"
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

TEST(MediaIndexStoppedGui, QuitOrAnotherEvidenceMidJobWritesTheJobsStopLine) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path other = *dir / "pst/aspose/Outlook-1.2MB.pst";
  if (!fs::exists(other)) GTEST_SKIP() << other << " is not in the samples";
  // A store large enough that each job is still walking when it is
  // stopped: many messages, each with a small picture.
  halvoren::testing::TempDir fixtures;
  const fs::path evidence = fixtures.path() / "many-pictures.pst";
  {
    writer::FixtureStore store;
    store.display_name("Many pictures");
    const auto inbox = store.folder("Inbox");
    for (int i = 0; i < 8000; ++i)
      store.message(inbox, {.subject = "Picture " + std::to_string(i), .sender_name = "Ann",
                            .attachments = {{"photo-" + std::to_string(i) + ".png", writer::Bytes(3000, static_cast<std::uint8_t>(i)), {}, nullptr}}});
    store.save(evidence);
  }
  // One row a job kind: its rail entry, its begin and end lines, the stop
  // line's progress and whether it runs now.
  struct Job {
    const char* rail;
    std::string name, begin, end, progress;
    std::function<bool(main::HalvorenApp&)> running;
  };
  const Job jobs[] = {
      {"MEDIA", std::string(media::kMediaIndexJobName), "MEDIA_INDEX_BEGIN", "MEDIA_INDEX_DONE", " done=messages=",
       [](main::HalvorenApp& app) {
         auto& f = *app.registry().find<media_gallery::MediaFeature>();
         const auto& p = f.index.progress();
         return f.index.indexing() && p && p->second > 0 && p->first < p->second;
       }},
      // The scan reports every 150 ms; stopped sooner, it has reported nothing.
      {"SCAN THREATS", "Threat scan", "THREAT_SCAN_BEGIN", "THREAT_SCAN_COMPLETE", " done=",
       // The other feature's job as the job board lists it.
       [](main::HalvorenApp& app) {
         const shell::JobBoard* board = app.context().store().jobs;
         if (!board) return false;
         for (const auto& j : board->running())
           if (j.feature == "threats" && j.name == "Threat scan") return true;
         return false;
       }},
  };
  enum class Stop { Quit, OtherEvidence };
  for (const auto& job : jobs)
    for (const Stop stop : {Stop::Quit, Stop::OtherEvidence}) {
      SCOPED_TRACE(std::string(job.rail) + (stop == Stop::Quit ? " quit" : " other evidence"));
      store_views::testing::WindowTestEnv env;
      const auto snap = halvoren::testing::EvidenceSnapshot::take(evidence);
      auto owned = std::make_unique<platform::FakeFileDialogs>();
      platform::FakeFileDialogs* dialogs = owned.get();
      std::vector<ui::RecordedItem> items;
      ui::set_item_record(&items);
      std::string key;
      bool running_at_stop = false, begun = false;
      // Seen running with its begin line in: from then on the job waits at
      // its next cancel check until it is stopped, so it is still walking
      // when the stop comes, however fast it walks.
      std::atomic<bool> seen_running{false};
      // Both answers are waiting in the dialog: the second open comes in the
      // frame after the job is seen running.
      dialogs->push_answer(evidence);
      dialogs->push_answer(other);
      auto open_by_ctrl_o = [](ui::GuiHost& host, const fs::path&, int wait) {
        if (wait == 1) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
        if (wait == 3) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
      };
      store_views::testing::WindowSteps steps;
      steps.push_back({"opened with ctrl+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                         open_by_ctrl_o(host, evidence, wait);
                         const auto& ev = app.context().store();
                         if (ev.state != browser::PstOpenState::StoreOpen || !ev.source_sha256 || ev.index_rx) return false;
                         key = *ev.source_sha256;
                         ev.jobs->hold_for_tests(job.name, [&] { return seen_running.load(); });
                         return true;
                       }});
      steps.push_back({"the rail entry starts the job", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                         const std::string label = std::string(uicore::translate(job.rail));
                         for (const auto& it : items)
                           if (it.id == label && !it.window.starts_with("##child_root") && !begun &&
                               (wait % 40 == 2 || wait % 40 == 4))
                             ui::testing::mouse_button(host.main_window(), static_cast<int>((it.min.x + it.max.x) / 2),
                                                       static_cast<int>((it.min.y + it.max.y) / 2), wait % 40 == 2);
                         // Stopped while it walks, once its begin line is in.
                         const auto open = custody::run_custody().sink().open_jobs();
                         const bool logged = std::find(open.begin(), open.end(), job.begin) != open.end();
                         if (job.running(app)) begun = true;
                         running_at_stop = job.running(app) && logged;
                         if (running_at_stop) seen_running = true;
                         return running_at_stop && (wait % 40 > 6 || begun);
                       }});
      if (stop == Stop::OtherEvidence)
        steps.push_back({"another evidence opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                           open_by_ctrl_o(host, other, wait);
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
          halvoren::testing::artifacts_dir() / "job-stopped-stuck.png", 3000);
      ui::set_item_record(nullptr);
      EXPECT_EQ(code, 0);
      ASSERT_EQ(done.size(), steps.size());
      ASSERT_TRUE(running_at_stop);
      // The log read back line by line: the begin line, then its stop line.
      const auto entries = entries_of(key);
      std::vector<std::string> job_lines;
      for (const auto& e : entries)
        if (e[2] == job.begin || e[2] == job.end || e[2] == "JOB_STOPPED")
          job_lines.push_back(e[2] + (e[2] == "JOB_STOPPED" ? " " + e[7].substr(0, e[7].find(" done=")) : std::string()));
      const std::string why = stop == Stop::Quit ? "program quit" : "evidence closed";
      EXPECT_EQ(job_lines, (std::vector<std::string>{job.begin, "JOB_STOPPED job=" + job.begin + " stopped=" + why}));
      std::string begin_target;
      for (const auto& e : entries)
        if (e[2] == job.begin) begin_target = e[6];
      for (const auto& e : entries)
        if (e[2] == "JOB_STOPPED") {
          EXPECT_EQ(e[6], begin_target);
          EXPECT_NE(e[7].find(job.progress), std::string::npos) << e[7];
        }
      const auto segments = integrity::custody_segment_paths(key);
      ASSERT_FALSE(segments.empty());
      EXPECT_EQ(integrity::verify_custody_segment(segments.back()).kind, integrity::SegmentVerdict::Kind::Verified);
      snap.expect_unchanged();
    }
}
