// Long jobs cut short, in the running program under Xvfb, one table over
// the job kinds an examiner starts from the window: EXPORT (the Export
// page, a destination, Export), REPORT (Generate), DATA RECOVERY, the
// Marked emails window's export (after Ctrl+A marks the list), SENS-DATA
// SCAN of a folder of messages opened with Ctrl+Shift+O, and Reconstruct
// on a damaged Unicode PST. Each runs on evidence made in the test (a
// store of the PST writer, a folder of EML files, a damaged sample grown
// with a hole) and is stopped while it runs, once by quitting and once by
// opening a sample PST (which closes the first evidence). The custody log,
// read back line by line, holds after the job's begin line its JOB_STOPPED
// line, saying why and what the job had done, and not the job's own end
// line; the log is sealed and verifies.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/testing/custody_readback.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/main/app.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(JobsStoppedGui, QuitOrAnotherEvidenceWhileEachJobRunsWritesItsStopLine) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path other = *samples / "pst/aspose/Outlook-1.2MB.pst";
  const fs::path damaged = *samples / "pst/aspose/damaged/AddingBulkMessagesWithImprovedPerformance.pst";
  if (!fs::exists(other) || !fs::exists(damaged)) GTEST_SKIP() << "the sample archives are absent";

  // The evidence: a store of many messages with a small attachment each, a
  // folder of as many EML files, and a copy of the damaged sample that
  // reaches 2 GB (the rest a hole), so each job has far to go.
  halvoren::testing::TempDir fixtures;
  const fs::path store_path = fixtures.path() / "many.pst";
  {
    writer::FixtureStore store;
    store.display_name("Many notes");
    const auto inbox = store.folder("Inbox");
    for (int i = 0; i < 2500; ++i)
      store.message(inbox, {.subject = fmt::format("Note {}", i), .sender_name = "Ann",
                            .sender_email = "ann@example.com", .body_text = "Card 4111 1111 1111 1111 attached.",
                            .attachments = {{fmt::format("note{}.txt", i),
                                             writer::Bytes(2048, static_cast<std::uint8_t>('a' + i % 26)), {}, nullptr}}});
    store.save(store_path);
  }
  const fs::path folder_path = fixtures.path() / "mails";
  fs::create_directories(folder_path);
  for (int i = 0; i < 2500; ++i)
    std::ofstream(folder_path / fmt::format("note{:04}.eml", i), std::ios::binary)
        << fmt::format("From: Ann <ann@example.com>\r\nTo: Bob <bob@example.com>\r\nSubject: Note {0}\r\n"
                       "Date: Mon, 1 Jan 2024 10:{1:02}:00 +0000\r\nMessage-ID: <note{0}@example.com>\r\n"
                       "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                       "Card 4111 1111 1111 1111, mail ann@example.com, note {0}.\r\n",
                       i, i % 60);
  const fs::path damaged_path = fixtures.path() / "long-damaged.pst";
  fs::copy_file(damaged, damaged_path);
  fs::permissions(damaged_path, fs::perms::owner_write, fs::perm_options::add);
  fs::resize_file(damaged_path, std::uint64_t{2} << 30);

  using halvoren::testing::WindowDriver;
  enum class Evidence { Store, Folder, Damaged };
  // One row a job kind: the evidence it runs on, its name on the job board,
  // its begin line and its own end lines, and the examiner's steps that
  // start it (`running`: the job is on the board and its begin line is in;
  // `out`: a folder for what it writes).
  struct Job {
    const char* kind;
    Evidence evidence;
    std::string name, begin;
    std::vector<std::string> ends;
    std::function<void(WindowDriver&, const std::function<bool()>& running, const fs::path& out)> start;
  };
  // A control drawn in a child window's root.
  const auto child_spot = [](WindowDriver& d, const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : d.items())
      if (it.id == id && it.window.starts_with("##child_root")) return d.centre(it);
    return std::nullopt;
  };
  const auto main_spot = [](WindowDriver& d, const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : d.items())
      if (it.id == id && !it.window.starts_with("##child_root")) return d.centre(it);
    return std::nullopt;
  };
  // Whether a job named `name` is on the board.
  const auto on_board = [](WindowDriver& d, const std::string& name) {
    return halvoren::testing::job_on_board(d.app().context().store().jobs, name);
  };
  // The control `id` clicked (again while nothing happened) until the
  // program asked its file dialog, which answers `p`.
  const auto answering = [](WindowDriver& d, SDL_Window* w, const std::function<std::optional<ImVec2>()>& at,
                            const fs::path& p, const std::string& what) {
    const std::size_t asked = d.dialogs().asked().size();
    d.dialogs().push_answer(p);
    d.click_spot_until(w, at, what, [&] { return d.dialogs().asked().size() > asked; }, 1500, 60);
  };
  const Job jobs[] = {
      {"export", Evidence::Store, "Exporting messages", "EXPORT_BEGIN", {"EXPORT", "EXPORT_FAILED", "EXPORT_WITHHELD"},
       [&](WindowDriver& d, const std::function<bool()>& running, const fs::path& out) {
         // The Inbox picked, EXPORT, a destination from the save dialog,
         // then Export until the job runs.
         d.pick_folder("Inbox");
         const std::string title(uicore::translate("Halvoren · Export"));
         auto page = [&]() -> SDL_Window* {
           for (SDL_Window* w : d.host().child_windows())
             if (std::string_view(SDL_GetWindowTitle(w)) == title) return w;
           return nullptr;
         };
         d.click_rail_until("export", "EXPORT did not open the Export page",
                            [&] { return page() && d.drawn("export:destination"); }, 3000, 40);
         const std::size_t asked = d.dialogs().asked().size();
         d.dialogs().push_answer(out / "inbox.pst");
         d.click_in_view_until(page(), "export:destination", "the destination dialog was not asked",
                               [&] { return d.dialogs().asked().size() > asked; });
         // The dialog's answer taken in before Export.
         d.wait_until("the destination dialog did not end", [&] { return !on_board(d, "Save dialog"); });
         d.frames(5);
         d.click_in_view_until(page(), "export:start", "Export did not start the job", running, 3000);
       }},
      {"report", Evidence::Store, "Writing the report", "REPORT_JOB_BEGIN", {"REPORT_JOB_DONE"},
       [&](WindowDriver& d, const std::function<bool()>& running, const fs::path& out) {
         const std::string title(uicore::translate("Halvoren · Generate Forensic Report"));
         auto window = [&] { return d.window_titled(title); };
         d.click_rail_until("report", "REPORT did not open its window",
                            [&] { return window() && child_spot(d, "report_generate"); }, 3000, 40);
         answering(d, window(), [&] { return child_spot(d, "report_generate"); }, out / "report.pdf",
                   "Generate did not ask where to save");
         d.wait_until("Generate did not start the job", running, std::chrono::seconds(120));
       }},
      {"data recovery", Evidence::Store, "deleted-item recovery", "BEGIN_DELETED_RECOVERY", {"RECOVERY_COMPLETE"},
       [&](WindowDriver& d, const std::function<bool()>& running, const fs::path&) {
         d.click_rail_until("data_recovery", "DATA RECOVERY did not start the run", running, 3000, 40);
       }},
      {"marked export", Evidence::Store, "export marked emails", "EXPORT_MARKED", {"EXPORT_MARKED_DONE"},
       [&](WindowDriver& d, const std::function<bool()>& running, const fs::path& out) {
         // Every row of the Inbox marked (a row clicked, Ctrl+A), MARKED,
         // Export, Outlook PST of all marked until the job runs.
         d.pick_folder("Inbox");
         d.open_message("Note 0");
         d.chord_until(KMOD_LCTRL, SDL_SCANCODE_A, "Ctrl+A did not mark the list",
                       [&] { return marks::marked_count(*d.app().context().marks()) >= 1000; });
         const std::string title(uicore::translate("Halvoren · Marked emails"));
         auto window = [&] { return d.window_titled(title); };
         d.click_rail_until("marked", "MARKED did not open the Marked emails window", [&] { return window() != nullptr; },
                            3000, 40);
         const std::size_t asked = d.dialogs().asked().size();
         d.dialogs().push_answer(out / "marked.pst");
         // The Export button opens its menu; the menu's first Outlook PST
         // (all marked) asks where to save.
         d.click_spot_until(window(), [&]() -> std::optional<ImVec2> {
           if (const auto* pst = d.item("##export_pst")) return d.centre(*pst);
           if (const auto* e = d.item("##marked_export")) return d.centre(*e);
           return std::nullopt;
         }, "the marked emails' export did not ask where to save", [&] { return d.dialogs().asked().size() > asked; },
                            6000, 40);
         d.wait_until("the marked emails' export did not start", running, std::chrono::seconds(120));
       }},
      {"sensitive-data scan", Evidence::Folder, "Sensitive-data scan", "YARA_SCAN_BEGIN",
       {"RUN_YARA_SCAN", "RUN_YARA_SCAN_FAILED"},
       [&](WindowDriver& d, const std::function<bool()>& running, const fs::path&) {
         // SENS-DATA SCAN, "all" rules, Scan until the job runs.
         const std::string title(uicore::translate("Halvoren · Sensitive-Data Scan"));
         auto window = [&] { return d.window_titled(title); };
         d.click_rail_until("sensitive_scan", "SENS-DATA SCAN did not open its window",
                            [&] { return window() && d.drawn("sens_quick_all"); }, 3000, 40);
         d.click(window(), "sens_quick_all");
         d.frames(4);
         d.click_until(window(), "sens_run", "Scan did not start the job", running, 3000, 40);
       }},
      {"salvage", Evidence::Damaged, "Salvaging the damaged archive", "SALVAGE_START", {"SALVAGE_DONE"},
       [&](WindowDriver& d, const std::function<bool()>& running, const fs::path&) {
         const std::string reconstruct(uicore::translate("Reconstruct"));
         d.click_spot_until(d.main_window(), [&] { return main_spot(d, reconstruct); },
                            "Reconstruct did not start the job", running, 3000, 40);
       }},
  };

  enum class Stop { Quit, OtherEvidence };
  for (const auto& job : jobs)
    for (const Stop stop : {Stop::Quit, Stop::OtherEvidence}) {
      SCOPED_TRACE(std::string(job.kind) + (stop == Stop::Quit ? " quit" : " other evidence"));
      store_views::testing::WindowTestEnv env;
      const fs::path out = env.dir() / "out";
      fs::create_directories(out);
      const fs::path evidence = job.evidence == Evidence::Store    ? store_path
                                : job.evidence == Evidence::Folder ? folder_path
                                                                   : damaged_path;
      WindowDriver d;
      d.stuck_shot = "jobs-stopped-stuck";
      std::string key;
      bool running_at_stop = false;
      // Seen running with its begin line in, or the begin line in as the
      // job's own thread reads the log: from then on the job waits at its
      // next cancel check until it is stopped, so it is still running when
      // the stop comes, however fast it runs and however slow the frames.
      std::atomic<bool> seen_running{false};
      const int code = d.run([&] {
        main::HalvorenApp& app = d.app();
        evidence::CustodySink& sink = custody::run_custody().sink();
        if (job.evidence == Evidence::Folder) {
          d.open_folder(evidence);
          d.wait_loose_read();
        } else {
          d.open_file(evidence);
        }
        // Open, hashed and bound to its log.
        d.wait_until("the evidence did not open", [&] {
          const auto& ev = app.context().store();
          if (job.evidence == Evidence::Store && (ev.state != browser::PstOpenState::StoreOpen || ev.index_rx))
            return false;
          if (job.evidence == Evidence::Damaged && ev.state != browser::PstOpenState::SalvageCandidate) return false;
          return app.context().sha256() && sink.log_key() && app.context().store().jobs;
        }, std::chrono::seconds(300));
        key = *sink.log_key();
        app.context().store().jobs->hold_for_tests(
            job.name, [&] { return seen_running.load() || halvoren::testing::custody_job_open(job.begin); });
        const auto running = [&] {
          running_at_stop = on_board(d, job.name) && halvoren::testing::custody_job_open(job.begin);
          if (running_at_stop) seen_running = true;
          return running_at_stop;
        };
        job.start(d, running, out);
        // A few frames for the window to take in what the job reports.
        d.frames(10);
        if (stop == Stop::OtherEvidence) {
          d.open_store_hashed(other);
          d.frames(10);
        }
      });
      EXPECT_EQ(code, 0);
      ASSERT_TRUE(running_at_stop);
      // The log read back line by line: the begin line, then its stop line,
      // and none of the job's own end lines.
      const std::string stopped_detail = halvoren::testing::expect_job_stopped(
          key, job.begin, job.ends, stop == Stop::Quit ? "program quit" : "evidence closed");
      std::cout << job.kind << ": " << stopped_detail << "\n";
    }
}
