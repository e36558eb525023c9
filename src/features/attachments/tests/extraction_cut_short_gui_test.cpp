// EXTRACT ATTACHMENTS into a folder where every write fails, in the window
// under Xvfb: a writer-built archive of ten attachments opened with Ctrl+O;
// the evidence file itself picked as the output first (refused: "This path
// is evidence under examination"), then a read-only bind mount (the test
// runs as root, so a folder's mode would not stop it). The refusal goes
// when the next folder is chosen; the window and the status line say that
// 0 of 10 attachments were written, and why each was not.
//
// A bulk extraction cut short, in the window under Xvfb: a writer-built
// store of 3,000 attachments opened with Ctrl+O, EXTRACT ATTACHMENTS and
// its folder from the folder dialog; while it writes, the program quits,
// or a sample PST is opened (which closes the first). The custody log,
// read back line by line, holds after EXTRACT_ATTACHMENTS_BEGIN its
// JOB_STOPPED line, saying why and how many files it had written.
#include <gtest/gtest.h>

#include <atomic>

#include <sys/mount.h>

#include <fmt/format.h>

#include <fstream>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/attachments/core/attachments_state.hpp"
#include "src/features/attachments/view/extraction_window.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// A folder bound read-only over itself for the test's life.
struct ReadOnlyMount {
  fs::path dir;
  bool mounted = false;
  explicit ReadOnlyMount(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    mounted = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted && ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::umount(dir.c_str());
      mounted = false;
    }
  }
  ~ReadOnlyMount() {
    if (mounted) ::umount(dir.c_str());
  }
};

}  // namespace

TEST(ExtractionWriteFailsGui, EveryWriteFailingSaysHowManyOfHowManyAndWhy) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const ReadOnlyMount ro(env.dir() / "read-only");
  if (!ro.mounted) GTEST_SKIP() << "a read-only bind mount cannot be made here (needs root)";
  {
    std::ofstream probe(ro.dir / "probe");
    ASSERT_FALSE(probe.good()) << "the bind mount is writable";
  }
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  for (int i = 0; i < 10; ++i) {
    writer::MessageSpec m{.subject = fmt::format("Report {}", i), .sender_name = "Alice",
                          .sender_email = "alice@example.com", .body_text = "Attached."};
    m.attachments.push_back({fmt::format("report{}.txt", i), std::vector<std::uint8_t>(700, 'a' + i), {}, nullptr});
    store.message(inbox, m);
  }
  const fs::path pst = env.dir() / "ten.pst";
  store.save(pst);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);

  const std::string title(uicore::translate(attachments_feature::kExtractTitle));
  const std::string refusal(uicore::translate(platform::kEvidenceOutputRefused));
  std::string banner_after_refusal, banner_after_run, status;
  std::optional<attachments_feature::ExtractionProgress> outcome;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "extract-write-fails-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto* feature = app.registry().find<attachments_feature::AttachmentsState>();
    d.open_file(pst);
    d.wait_until("the archive did not open", [&] {
      const auto& ev = app.context().store();
      return ev.path == pst && ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty();
    });
    // The evidence itself as the output: refused.
    d.click_answering(d.main_window(), uicore::translate("EXTRACT ATTACHMENTS"), pst);
    d.wait_until("the evidence as output was not refused", [&] { return app.state().error_text == refusal; });
    banner_after_refusal = app.state().error_text;
    d.screenshot("extract-refused");
    // The read-only folder: a job starts and ends, every write failed.
    d.click_answering(d.main_window(), uicore::translate("EXTRACT ATTACHMENTS"), ro.dir);
    d.wait_until("no extraction started", [&] { return feature->extraction.has_value() && d.window_titled(title); });
    d.wait_until("the extraction did not end", [&] { return feature->extraction && feature->extraction->progress.finished; });
    d.frames(20);
    outcome = feature->extraction->progress;
    banner_after_run = app.state().error_text;
    status = app.state().status_text.text();
    d.screenshot("extract-every-write-failed", "extract_attachments_modal");
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_done);
  EXPECT_EQ(banner_after_refusal, refusal);
  EXPECT_EQ(banner_after_run, "");  // the refusal of the first folder did not stay
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->failure);
  EXPECT_EQ(outcome->failed_written, 0u);
  ASSERT_EQ(outcome->failed_not_written.size(), 10u);
  for (const auto& n : outcome->failed_not_written) {
    EXPECT_TRUE(n.name.starts_with("report")) << n.name;
    EXPECT_NE(n.error.find("Read-only file system"), std::string::npos) << n.error;
  }
  EXPECT_NE(status.find("0 of 10 attachment(s) written"), std::string::npos) << status;
  EXPECT_NE(status.find("Read-only file system"), std::string::npos) << status;
  EXPECT_TRUE(fs::is_empty(ro.dir));
  snap.expect_unchanged();
}

TEST(ExtractionStoppedGui, QuitOrAnotherEvidenceMidExtractionWritesTheJobsStopLine) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  const fs::path other = samples ? *samples / "pst/aspose/Outlook-1.2MB.pst" : fs::path();
  if (!samples || !fs::exists(other)) GTEST_SKIP() << "the sample archives are absent";
  halvoren::testing::TempDir fixtures;
  const fs::path many = fixtures.path() / "many.pst";
  {
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    for (int i = 0; i < 3000; ++i)
      store.message(inbox, {.subject = fmt::format("Note {}", i), .sender_name = "Alice",
                            .attachments = {{fmt::format("note{}.txt", i), writer::Bytes(2048, static_cast<std::uint8_t>('a' + i % 26)), {}, nullptr}}});
    store.save(many);
  }
  enum class Stop { Quit, OtherEvidence };
  for (const Stop stop : {Stop::Quit, Stop::OtherEvidence}) {
    SCOPED_TRACE(stop == Stop::Quit ? "quit" : "other evidence");
    store_views::testing::WindowTestEnv env;
    const fs::path out = env.dir() / "out";
    fs::create_directories(out);
    std::string key;
    std::uint64_t files_at_stop = 0;
    bool all_done = false;
    // Seen writing: from then on the extraction waits at its next cancel
    // check until it is stopped, so it is still running when the stop comes
    // however fast it writes.
    std::atomic<bool> seen_writing{false};
    halvoren::testing::WindowDriver d;
    d.stuck_shot = "extraction-stopped-stuck";
    const int code = d.run([&] {
      main::HalvorenApp& app = d.app();
      const auto& ev = app.context().store();
      auto* feature = app.registry().find<attachments_feature::AttachmentsState>();
      d.open_file(many);
      d.wait_until("the store did not open", [&] {
        return ev.path == many && ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256;
      });
      key = *ev.source_sha256;
      // Or seven files on disk, as the extraction's own thread sees them
      // (the window is told of the first five by then): the hold comes
      // before a fast run could end between two slow frames.
      ev.jobs->hold_for_tests("Extracting attachments", [&] {
        return seen_writing.load() || halvoren::testing::regular_files_under(out) >= 7;
      });
      d.click_answering(d.main_window(), uicore::translate("EXTRACT ATTACHMENTS"), out);
      d.wait_until("the extraction did not write", [&] {
        seen_writing = feature->extraction && !feature->extraction->progress.finished &&
                       feature->extraction->progress.files >= 5;
        return seen_writing.load();
      });
      files_at_stop = feature->extraction->progress.files;
      // Another evidence opened (which closes the first); else the steps end
      // here and the program quits.
      if (stop == Stop::OtherEvidence) {
        d.open_file(other);
        d.wait_until("the other evidence did not open",
                     [&] { return ev.path == other && ev.state == browser::PstOpenState::StoreOpen; });
        d.frames(10);
      }
      all_done = true;
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(all_done);
    ASSERT_GE(files_at_stop, 5u);
    std::vector<std::string> job_lines;
    std::string stopped_detail;
    for (const auto& p : integrity::custody_segment_paths(key)) {
      std::ifstream in(p, std::ios::binary);
      for (std::string l; std::getline(in, l);) {
        const auto f = halvoren::testing::tab_fields(l);
        if (f.size() != 8) continue;
        if (f[2] == "EXTRACT_ATTACHMENTS_BEGIN" || f[2] == "FOLDER_ATTACHMENTS") job_lines.push_back(f[2]);
        if (f[2] == "JOB_STOPPED") {
          job_lines.push_back(f[2] + " " + f[7].substr(0, f[7].find(" done=")));
          stopped_detail = f[7];
          EXPECT_EQ(f[6], out.string());
        }
      }
    }
    const std::string why = stop == Stop::Quit ? "program quit" : "evidence closed";
    EXPECT_EQ(job_lines, (std::vector<std::string>{"EXTRACT_ATTACHMENTS_BEGIN",
                                                   "JOB_STOPPED job=EXTRACT_ATTACHMENTS_BEGIN stopped=" + why}));
    EXPECT_NE(stopped_detail.find(" done=files="), std::string::npos) << stopped_detail;
    const auto segments = integrity::custody_segment_paths(key);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(integrity::verify_custody_segment(segments.back()).kind, integrity::SegmentVerdict::Kind::Verified);
  }
}
