// The report jobs on writer-built stores: the order of their events, the
// per-folder file names (collisions, an existing file), empty folders, a
// cancel at the third folder, progress at most every 200 ms by the
// injected clock, and a message that does not open counted as not read.
// The drain of their events into the job's record and its custody line.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/context/tests/damage_in_place.hpp"
#include "src/features/report/core/job_state.hpp"
#include "src/features/report/core/report_job.hpp"
#include "src/report/report_sections.hpp"
#include "src/report/tests/report_checks.hpp"

namespace halvoren::report_feature {
namespace {

namespace fs = std::filesystem;
using Kind = ReportJobEvent::Kind;

// Turns one event into a line of text, so a whole run can be compared as a list of strings.
// Written gives the file name alone, which keeps the temp directory out of the expected text. An
// empty label still leaves its two spaces: done 0 of total 3 without a label reads "progress
// 0/3".
std::string event_line(const ReportJobEvent& e) {
  switch (e.kind) {
    case Kind::Progress: return "progress " + e.label + " " + std::to_string(e.done) + "/" + std::to_string(e.total);
    case Kind::Written: return "written " + e.path.filename().string();
    case Kind::Failed: return "failed " + e.text;
    case Kind::Finished: return e.cancelled ? "finished cancelled" : "finished";
  }
  return "";
}

// Both vectors are filled in the same callback, so lines[i] is the text of events[i]. Tests
// compare lines for order and wording, and go to events when they need a field such as the full
// path.
struct JobRun {
  std::vector<ReportJobEvent> events;
  std::vector<std::string> lines;
};

// A clock that moves only when told to.
struct StepClock {
  std::chrono::steady_clock::time_point now{};
  // The function returned holds a pointer to this object, so the StepClock must outlive the job
  // that uses it. A change to now is seen at the next call; a test that leaves now alone runs with
  // time standing still.
  JobClock clock() {
    return [this] { return now; };
  }
};

// Opens the store at pst, runs the job on it and returns what it sent. The tests read the result
// as soon as this returns, so they count on the job having delivered its events by then. The
// optional watch sees each event as it arrives and can act on the running job, for example by
// cancelling it.
JobRun run_job(const fs::path& pst, ReportRequest request, const platform::CancelFlag& cancel, const JobClock& clock,
            const std::function<void(const ReportJobEvent&)>& watch = {}) {
  evidence::testing_support::SettledEvidence ev(pst);
  auto source = ev.source();
  JobRun r;
  // ASSERT macros need a function that returns void, so a source that does not open is recorded
  // with EXPECT and the run comes back without events.
  EXPECT_TRUE(source);
  if (!source) return r;
  run_report_job(
      *source, request,
      [&](ReportJobEvent e) {
        // The order matters: watch and event_line read the event, and the last push_back moves it
        // away. Since watch runs inside the job's own callback, a cancel it makes is set before
        // the job goes on.
        if (watch) watch(e);
        r.lines.push_back(event_line(e));
        r.events.push_back(std::move(e));
      },
      cancel, clock, report::default_report_sections());
  return r;
}

struct JobTest : ::testing::Test {
  // tmp has to stay the first member: members are built in order of declaration, and both
  // environment overrides take their paths from it. They point the application data directories
  // into the temp directory while a test runs.
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "appdata").string()};
  halvoren::testing::ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  StepClock clock;
};

TEST_F(JobTest, PerFolderNamesCollisionsAndEmptyFoldersInWalkOrder) {
  const fs::path pst = tmp.path() / "three.pst";
  {
    // The writer lives in a block of its own, so it is gone before the job opens the saved file.
    writer::FixtureStore fx;
    const auto a = fx.folder("Inbox");
    const auto b = fx.folder("Projects");
    const auto c = fx.folder("Inbox", b);  // a second "Inbox" in another place
    const auto empty = fx.folder("Empty");
    // Children come by name, so the walk is Deleted Items, Empty, Empty's Inbox, the top Inbox,
    // Projects, Projects' Inbox. The first plain "Inbox.pdf" therefore belongs to this folder,
    // although it was created last.
    const auto d = fx.folder("Inbox", empty);
    fx.message(a, {.subject = "one", .body_text = "first message"});
    fx.message(c, {.subject = "two", .body_text = "second message"});
    fx.message(d, {.subject = "three", .body_text = "third message"});
    fx.save(pst);
  }
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  ReportRequest r;
  r.scope = ReportScope::PerFolder;
  r.evidence = pst;
  r.output = out;
  const JobRun run = run_job(pst, r, platform::CancelFlag(), clock.clock());
  // Folders come in the pane's order (children by name), each once; the
  // empty ones are announced and skipped.
  const std::vector<std::string> expected = {
      "progress  0/3",         "progress Deleted Items 0/3", "progress Empty 0/3", "progress Inbox 0/3",
      "written Inbox.pdf",     "progress Inbox 1/3",         "written Inbox-1.pdf", "progress Projects 2/3",
      "progress Inbox 2/3",    "written Inbox-2.pdf",        "progress  3/3",      "finished"};
  // In this scope the counts are folders, not messages: the total of 3 is the three Inboxes that
  // hold a message, and done grows with each PDF written. Projects is announced at 2/3 and leaves
  // the count alone, and the closing progress line has no label.
  EXPECT_EQ(run.lines, expected);
  EXPECT_TRUE(fs::exists(out / "Inbox.pdf"));
  EXPECT_TRUE(fs::exists(out / "Inbox-1.pdf"));
  EXPECT_TRUE(fs::exists(out / "Inbox-2.pdf"));
  EXPECT_FALSE(fs::exists(out / "Empty.pdf"));
  EXPECT_FALSE(fs::exists(out / "Projects.pdf"));

  // A file of the plain name left from the earlier run: the next run's
  // first folder takes the next free name.
  const fs::path again = tmp.path() / "again";
  fs::create_directories(again);
  std::ofstream(again / "Inbox.pdf") << "earlier";
  r.output = again;
  const JobRun second = run_job(pst, r, platform::CancelFlag(), clock.clock());
  std::vector<std::string> names;
  for (const auto& e : second.events)
    if (e.kind == Kind::Written) names.push_back(e.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"Inbox-1.pdf", "Inbox-2.pdf", "Inbox-3.pdf"}));
  std::ifstream kept(again / "Inbox.pdf");
  // The earlier file must keep its content, not just its name; a job that opened it for writing
  // would have emptied it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "earlier");
}

TEST_F(JobTest, FolderStemsFromTheirLabels) {
  const struct {
    std::string label, file;
  } cases[] = {{"Inbox", "Inbox.pdf"},   {"  ", "folder.pdf"}, {"a/b:c", "a_b_c.pdf"},
               {"??", "__.pdf"},         {" Sent ", "Sent.pdf"}};
  for (const auto& c : cases) EXPECT_EQ(folder_report_path(tmp.path(), c.label).filename(), c.file) << c.label;
}

TEST_F(JobTest, EveryFolderEmptyAndCancelAtTheThirdFolder) {
  const fs::path empty_pst = tmp.path() / "empty.pst";
  {
    writer::FixtureStore fx;
    fx.folder("Inbox");
    fx.folder("Inbox-1");
    fx.save(empty_pst);
  }
  ReportRequest r;
  r.scope = ReportScope::PerFolder;
  r.evidence = empty_pst;
  r.output = tmp.path();
  const JobRun none = run_job(empty_pst, r, platform::CancelFlag(), clock.clock());
  ASSERT_FALSE(none.lines.empty());
  // With no message in any folder the per-folder job ends on a Failed event, and no Finished
  // follows it. Code that waits for the end of a job has to take both as an end.
  EXPECT_EQ(none.lines.back(), "failed " + std::string(uicore::translate(kNoReportableFolders)));
  // The whole archive of empty folders is a report without message sections.
  r.scope = ReportScope::WholeArchive;
  r.output = tmp.path() / "whole.pdf";
  const JobRun whole = run_job(empty_pst, r, platform::CancelFlag(), clock.clock());
  EXPECT_EQ(whole.lines.back(), "finished");
  EXPECT_TRUE(fs::exists(tmp.path() / "whole.pdf"));

  const fs::path pst = tmp.path() / "five.pst";
  {
    writer::FixtureStore fx;
    // One message in each of four folders makes the per-folder total 4, which the last progress
    // line is checked against.
    for (const char* name : {"A", "B", "C", "D"}) {
      const auto f = fx.folder(name);
      fx.message(f, {.subject = std::string("in ") + name, .body_text = "body text"});
    }
    fx.save(pst);
  }
  const fs::path out = tmp.path() / "cancelled";
  fs::create_directories(out);
  r.scope = ReportScope::PerFolder;
  r.output = out;
  platform::CancelFlag cancel;
  int folders_seen = 0;
  const JobRun run = run_job(pst, r, cancel, clock.clock(), [&](const ReportJobEvent& e) {
    // The opening progress has no label and must not be counted, so the label is tested before the
    // increment. Labelled events then come once a folder: A is 1, B is 2, and C is 3, where the
    // cancel is set.
    if (e.kind == Kind::Progress && !e.label.empty() && ++folders_seen == 3) cancel.cancel();
  });
  // The third folder's progress stops it: its PDF is finished without
  // messages, the two written before stay, and the job says it stopped.
  EXPECT_TRUE(fs::exists(out / "A.pdf"));
  EXPECT_TRUE(fs::exists(out / "B.pdf"));
  EXPECT_FALSE(fs::exists(out / "D.pdf"));
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines.back(), "finished cancelled");
  // The cancelled folder is not counted as done, so the closing progress says 2/4 for A and B.
  // Comparing rfind at position 0 with 0 makes this a test of how the line starts.
  EXPECT_EQ(run.lines[run.lines.size() - 2].rfind("progress  2/4", 0), 0u) << run.lines[run.lines.size() - 2];
}

TEST_F(JobTest, WholeArchiveProgressByLabelAndClock) {
  const fs::path pst = tmp.path() / "progress.pst";
  {
    writer::FixtureStore fx;
    const auto a = fx.folder("Alpha");
    const auto b = fx.folder("Beta");
    for (int i = 0; i < 4; ++i) fx.message(a, {.subject = "a" + std::to_string(i), .body_text = "body"});
    for (int i = 0; i < 2; ++i) fx.message(b, {.subject = "b" + std::to_string(i), .body_text = "body"});
    fx.save(pst);
  }
  ReportRequest r;
  r.scope = ReportScope::WholeArchive;
  r.evidence = pst;
  r.output = tmp.path() / "all.pdf";
  // Shared by the clock and the watch below, both by reference. It counts the Progress events
  // received, so the clock reads 150 ms after the first and 300 ms after the second, and stands
  // still while none is sent.
  int gathered = 0;
  // The clock moves 150 ms a message: a second send of one label waits for
  // more than 200 ms.
  auto clock_fn = [&] {
    return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(150 * gathered);
  };
  const JobRun run = run_job(pst, r, platform::CancelFlag(), clock_fn, [&](const ReportJobEvent& e) {
    if (e.kind == Kind::Progress) ++gathered;
  });
  std::vector<std::string> progress;
  for (const auto& l : run.lines)
    if (l.rfind("progress", 0) == 0) progress.push_back(l);
  ASSERT_GE(progress.size(), 3u);
  // For a whole archive the counts are messages: four in Alpha and two in Beta make 6. The opening
  // line comes before any folder and so has no label.
  EXPECT_EQ(progress.front(), "progress  0/6");
  // The last count has to arrive even though it is Beta's second message and follows the first by
  // less than the 200 ms wait. Without it the progress would end at 5/6.
  EXPECT_EQ(progress.back(), "progress Beta 6/6");
  EXPECT_EQ(run.lines[run.lines.size() - 2], "written all.pdf");
  EXPECT_EQ(run.lines.back(), "finished");
  // A new label is sent at once, whatever the clock says. Alpha's first message is number 1, and
  // Beta's first is number 5, after Alpha's four.
  EXPECT_TRUE(std::count(progress.begin(), progress.end(), "progress Alpha 1/6") == 1);
  EXPECT_TRUE(std::count(progress.begin(), progress.end(), "progress Beta 5/6") == 1);
}

// A cancel, or a message that does not open, never gives a complete-looking
// report: page 1's count says INCOMPLETE and a last page of its own lists
// the cancel, the node id not read and the reader's reason.
TEST_F(JobTest, CancelAndUnreadMessageReachTheCountAndTheLastPage) {
  // One store of three messages, run once as written, once with the middle message damaged and
  // once cancelled after the first.
  struct Case {
    const char* name;
    bool damage;
    bool cancel_after_first;
    std::string count;  // page 1's count, as pdftotext reads it
    std::size_t pages;  // front page, message pages, and the last page
    std::vector<std::string> last_page;  // "" : no last page
  };
  // The page numbers add up as follows: intact is 1 front page and 3 messages, damaged is 1 front
  // page, 2 messages and the last page, cancelled is 1 front page, 1 message and the last page.
  // Intact and damaged both give 4, so the page number alone does not tell them apart and the
  // texts are needed.
  const std::vector<Case> cases = {
      {"intact", false, false, "Messages in report: 3", 4, {}},
      {"damaged", true, false, "Messages in report: 2 (INCOMPLETE: see the last page)", 4,
       {"NOT IN THIS REPORT", "1 message this report was asked to include could NOT be read", "Node id: {nid}",
        "Reason: Inbox: Damaged: "}},
      {"cancelled", false, true, "Messages in report: 1 (INCOMPLETE: see the last page)", 3,
       {"NOT IN THIS REPORT", "cancelled this report while it was being written, after 1 message."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pst = tmp.path() / (std::string(c.name) + ".pst");
    std::uint32_t nid = 0;
    {
      writer::FixtureStore fx;
      const auto inbox = fx.folder("Inbox");
      fx.message(inbox, {.subject = "First", .body_text = "One."});
      // The damaged message stands between two good ones, so a count of 2 shows that the job went
      // on to "Last" after the failure.
      writer::MessageSpec damaged{.subject = "Damaged", .body_text = "Two."};
      damaged.recipients = {{"Bob", "bob@example.com", 1}};
      nid = fx.message(inbox, damaged);
      fx.message(inbox, {.subject = "Last", .body_text = "Three."});
      fx.save(pst);
    }
    // The damage is done to the saved file and before the job opens it; the node id from the
    // writer says which message's block to hit.
    if (c.damage)
      evidence::testing_support::damage_block(
          pst, evidence::testing_support::block_of(pst, nid, evidence::testing_support::Damage::MessageNode));
    ReportRequest r;
    r.scope = ReportScope::WholeArchive;
    r.evidence = pst;
    r.output = tmp.path() / (std::string(c.name) + ".pdf");
    platform::CancelFlag cancel;
    const JobRun run = run_job(pst, r, cancel, clock.clock(), [&](const ReportJobEvent& e) {
      // The first labelled progress comes once the first message is in, so a cancel here leaves
      // exactly one message in the report. Later events set the same flag again, which changes
      // nothing.
      if (c.cancel_after_first && e.kind == Kind::Progress && !e.label.empty()) cancel.cancel();
    });
    ASSERT_FALSE(run.lines.empty());
    // A message that cannot be read does not fail the job: the damaged case still ends with plain
    // "finished", and only the report's own pages tell of the gap.
    EXPECT_EQ(run.lines.back(), c.cancel_after_first ? "finished cancelled" : "finished");
    report::testing::expect_checked_and_embedded(r.output);
    const auto pages = report::testing::page_texts(r.output);
    ASSERT_EQ(pages.size(), c.pages);
    EXPECT_NE(pages.front().find(c.count), std::string::npos) << pages.front();
    const std::string& last = pages.back();
    if (c.last_page.empty()) {
      EXPECT_EQ(last.find("NOT IN THIS REPORT"), std::string::npos) << last;
      EXPECT_EQ(pages.front().find("INCOMPLETE:"), std::string::npos);
    }
    // Taken by value because the placeholder is replaced in the copy. The id is only known once
    // the store is written, and the page shows it in hexadecimal with its prefix, so an id of 33
    // would be looked for as "0x21".
    for (std::string want : c.last_page) {
      if (const auto at = want.find("{nid}"); at != std::string::npos)
        want.replace(at, 5, fmt::format("{:#x}", nid));
      EXPECT_NE(last.find(want), std::string::npos) << want << "\n" << last;
    }
  }
}

// Feeds the job's record by hand through a channel, without a worker, and checks the status, the
// fraction and the custody line after each drain. The steps build on each other: the counts and
// files of earlier drains are still in the record when later ones are checked.
TEST(ReportJobState, DrainAppliesEveryEventAndEndsOnce) {
  uicore::set_current_ui_language(0);
  auto [tx, rx] = platform::make_channel<platform::JobEvent<ReportJobEvent>>();
  ReportJobState job;
  job.scope = ReportScope::PerFolder;
  job.events = std::move(rx);
  auto send = [&](ReportJobEvent e) { tx.send(std::move(e)); };
  ReportJobEvent p;
  p.kind = Kind::Progress;
  p.label = "Inbox";
  send(p);
  // The total is still 0 here. The status then leaves out the slash and total, and the fraction is
  // 0 instead of a division by zero.
  JobDrainOutcome out = drain_report_job(job);
  EXPECT_EQ(job.status.text(), "0 messages · Inbox");
  EXPECT_EQ(job_fraction(job), 0.f);
  // More done than the total is shown as it came, 9/4, but the fraction of 2.25 is held at 1 for
  // the progress bar.
  p.done = 9;
  p.total = 4;
  send(p);
  drain_report_job(job);
  EXPECT_EQ(job.status.text(), "9/4 messages · Inbox");
  EXPECT_EQ(job_fraction(job), 1.f);
  ReportJobEvent w;
  w.kind = Kind::Written;
  w.path = "/out/Inbox.pdf";
  send(w);
  ReportJobEvent f;
  f.kind = Kind::Failed;
  f.text = "write pdf for folder \"Sent\": disk full";
  send(f);
  w.path = "/out/Sent-1.pdf";
  send(w);
  // Three events are waiting, and one drain takes them all in the order sent: a file, the failure,
  // another file.
  out = drain_report_job(job);
  EXPECT_TRUE(job.finished);
  EXPECT_EQ(job.status.text(), "FAILED: write pdf for folder \"Sent\": disk full");
  EXPECT_EQ(out.error_notice, "Report failed: write pdf for folder \"Sent\": disk full");
  ASSERT_TRUE(out.custody_done);
  // The custody entry is made when the failure is applied, so it names the one file known by then.
  // The second file comes after it in the same drain and is added to the record only. The 9
  // messages are from the last progress.
  EXPECT_EQ(out.custody_done->first, "/out/Inbox.pdf");
  EXPECT_EQ(out.custody_done->second, "scope=PerFolder messages=9 failed=yes sha256=unreadable");  // no such file
  EXPECT_EQ(job.files.size(), 2u);  // later files still listed
  ReportJobEvent done;
  done.kind = Kind::Finished;
  // The cancel is taken from the record's own request here; the Finished event is sent without
  // setting its cancelled field.
  job.cancel_requested = true;
  send(done);
  out = drain_report_job(job);
  EXPECT_EQ(job.status.text(), "Cancelled. Files written: 2. Messages included: 9.");
  ASSERT_TRUE(out.custody_done);
  EXPECT_EQ(out.custody_done->first, "/out/Inbox.pdf | /out/Sent-1.pdf");
  // The end after a failure gives a second custody entry, now with both files. It keeps failed=yes
  // beside cancelled=yes, and with more than one file the hashes become a bracketed list in the
  // order of the paths.
  EXPECT_EQ(out.custody_done->second, "scope=PerFolder messages=9 cancelled=yes failed=yes sha256=[unreadable,unreadable]");
  EXPECT_EQ(out.open, fs::path("/out/Inbox.pdf"));

  // A channel that closes before the job's end.
  auto [tx2, rx2] = platform::make_channel<platform::JobEvent<ReportJobEvent>>();
  ReportJobState lost;
  lost.events = std::move(rx2);
  { auto gone = std::move(tx2); }
  // The only sender was destroyed without a Finished or Failed event. The drain must take the
  // closed channel as the end, or the job would look as if it were running for good.
  drain_report_job(lost);
  EXPECT_TRUE(lost.finished);
  EXPECT_EQ(lost.status.text(), "Worker exited unexpectedly.");
}

}  // namespace
}  // namespace halvoren::report_feature
