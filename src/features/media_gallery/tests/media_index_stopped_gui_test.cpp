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
#include "lib/testing/custody_readback.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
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
  // line's progress, whether the window shows it running now, and when the
  // job itself is far enough to wait for its stop (read on its own thread,
  // from the board and the custody log, so the hold comes before a fast job
  // could end between two frames).
  using halvoren::testing::custody_job_open;
  using halvoren::testing::job_on_board;
  struct Job {
    const char* rail;
    std::string name, begin, end, progress;
    std::function<bool(main::HalvorenApp&)> running;
    std::function<bool(const shell::JobBoard*)> far_enough;
  };
  const Job jobs[] = {
      {"MEDIA", std::string(media::kMediaIndexJobName), "MEDIA_INDEX_BEGIN", "MEDIA_INDEX_DONE", " done=messages=",
       [](main::HalvorenApp& app) {
         auto& f = *app.registry().find<media_gallery::MediaFeature>();
         const auto& p = f.index.progress();
         return f.index.indexing() && p && p->second > 0 && p->first < p->second;
       },
       // Its first progress is on the board: the walk of the messages is
       // over, the second pass has begun.
       [](const shell::JobBoard* board) {
         return halvoren::testing::job_progress(board, media::kMediaIndexJobName).has_value();
       }},
      // The scan reports every 150 ms; stopped sooner, it has reported nothing.
      {"SCAN THREATS", "Threat scan", "THREAT_SCAN_BEGIN", "THREAT_SCAN_COMPLETE", " done=",
       // The other feature's job as the job board lists it.
       [](main::HalvorenApp& app) { return job_on_board(app.context().store().jobs, "Threat scan"); },
       [](const shell::JobBoard*) { return custody_job_open("THREAT_SCAN_BEGIN"); }},
  };
  enum class Stop { Quit, OtherEvidence };
  for (const auto& job : jobs)
    for (const Stop stop : {Stop::Quit, Stop::OtherEvidence}) {
      SCOPED_TRACE(std::string(job.rail) + (stop == Stop::Quit ? " quit" : " other evidence"));
      store_views::testing::WindowTestEnv env;
      const auto snap = halvoren::testing::EvidenceSnapshot::take(evidence);
      halvoren::testing::WindowDriver d;
      d.stuck_shot = "job-stopped-stuck";
      std::string key;
      bool running_at_stop = false;
      // Seen running with its begin line in, or far enough as the job's own
      // thread reads it: from then on the job waits at its next cancel check
      // until it is stopped, so it is still walking when the stop comes,
      // however fast it walks and however slow the frames.
      std::atomic<bool> seen_running{false};
      const int code = d.run([&] {
        main::HalvorenApp& app = d.app();
        d.open_file(evidence);
        d.wait_until("the store did not open", [&] {
          const auto& ev = app.context().store();
          return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx;
        });
        key = *app.context().store().source_sha256;
        const shell::JobBoard* board = app.context().store().jobs;
        app.context().store().jobs->hold_for_tests(
            job.name, [&, board] { return seen_running.load() || job.far_enough(board); });
        // The rail entry clicked until the job runs (not again once it has
        // begun); stopped while it walks, once its begin line is in.
        const std::string label(uicore::translate(job.rail));
        bool begun = false;
        d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
          if (begun) return std::nullopt;
          for (const auto& it : d.items())
            if (it.id == label && !it.window.starts_with("##child_root")) return d.centre(it);
          return std::nullopt;
        }, "the rail entry did not start the job", [&] {
          const bool logged = custody_job_open(job.begin);
          if (job.running(app)) begun = true;
          running_at_stop = job.running(app) && logged;
          if (running_at_stop) seen_running = true;
          return running_at_stop;
        }, 3000, 40);
        if (stop == Stop::OtherEvidence) {
          d.open_store_hashed(other);
          d.frames(10);
        }
      });
      EXPECT_EQ(code, 0);
      ASSERT_TRUE(running_at_stop);
      // The log read back line by line: the begin line, then its stop line
      // with what the job had done.
      const std::string stopped_detail = halvoren::testing::expect_job_stopped(
          key, job.begin, {job.end}, stop == Stop::Quit ? "program quit" : "evidence closed");
      EXPECT_NE(stopped_detail.find(job.progress), std::string::npos) << stopped_detail;
      snap.expect_unchanged();
    }
}
