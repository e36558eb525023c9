// The folder export job run on a job board over an in-memory source: the
// split by marks and cut-off, the withheld list, the MBOX with its stubs
// and side files read back by Python's mailbox and email, the EML files,
// cancel, the destination check and the custody lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "lib/integrity/custody_key.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/integrity/tests/local_tsa.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "src/attachments/save_names.hpp"
#include "src/bodies/eml.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/export/tests/export_test_support.hpp"

namespace halvoren::exports {
namespace {

namespace fs = std::filesystem;
using namespace exports::testing;

// One day in 100-nanosecond ticks: 86,400 seconds times 10,000,000.
constexpr std::int64_t kDay = 864000000000LL;
// Unix seconds are moved to the 1601 epoch by adding 11,644,473,600 seconds, then turned into
// 100-nanosecond ticks. The expected texts below spell this instant out as 2024-03-05 09:07:01
// UTC, so changing it breaks them.
constexpr std::int64_t kMarch5 = (1709629621LL + 11644473600LL) * 10000000;  // 2024-03-05 09:07:01 UTC

// Repeatable test bytes. The product alone would repeat every 256 bytes, so the shifted index adds
// one more every 512 bytes: with seed 13, byte 0 is 0 and byte 512 is 6656 + 1, which wraps to 1.
// Neighbouring 65,536-byte blocks therefore differ, and a dropped or doubled one shows in the
// hash.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * seed + (i >> 9));
  return b;
}

// The fixed values here are relied on by the tests: generation 1 and the session id match the
// custody sinks they bind, the 64 "e" digits reappear in the report as the source hash, and the
// evidence path is also entered as under examination, which is what makes a destination equal to
// it refused.
ExportContext context_for(std::vector<FakeFolder> folders, const fs::path& evidence = "/cases/a.pst") {
  ExportContext c;
  c.opener = fake_opener(std::move(folders));
  c.generation = 1;
  c.evidence_path = evidence;
  c.session_id = "0123456789abcdef";
  c.source_sha256 = std::string(64, 'e');
  c.under_examination.evidence_file = evidence;
  return c;
}

// Five messages: the second does not open, the fourth's attachment fails
// part-way through its bytes; the first carries a large attachment, a
// body line that needs quoting, an attached message and a linked file.
std::vector<FakeFolder> five_messages() {
  FakeFolder inbox{"Inbox", {}, false};
  // Both body lines need a ">" in the MBOX, the one that already has one too. A reader that takes
  // one off each then gets the original back, which is what lets the member hashes below match.
  FakeMessage one = fake_message(0x2004, "Quarterly figures", "ann@example.org", kMarch5, "From here on\r\n>From x");
  // The size is 3,145,745 bytes, or 48 blocks of 65,536 and 17 bytes over, so the last block is a
  // short one.
  one.attachments.push_back({"big.bin", pattern(3 * 1024 * 1024 + 17, 13), 65536});
  FakeAttachment linked{"plan.docx", {}, 4096};
  // Method 2 is the one the placeholder text calls ByReference: there are no bytes to export, and
  // a small text file takes the attachment's place.
  linked.method = 2;
  one.attachments.push_back(linked);
  FakeAttachment attached{"Minutes", {}, 4096};
  attached.message = fake_message(0x9999, "Minutes", "carl@example.org", kMarch5 - kDay).source;
  one.attachments.push_back(attached);
  inbox.messages.push_back(one);
  FakeMessage two = fake_message(0x2024, "Lost", "", kMarch5);
  // The message does not open, but its row still gives a subject and a date, and the stub and the
  // unexported list are made from those.
  two.fails = true;
  inbox.messages.push_back(two);
  // An empty sender and a received time of 0 stand for a message with neither. It still exports
  // whole, so it tests the fallback values of the separator line.
  inbox.messages.push_back(fake_message(0x2044, "No sender", "", 0));
  FakeMessage four = fake_message(0x2064, "Broken attachment", "dan@example.org", kMarch5);
  FakeAttachment half{"half.bin", pattern(200000, 7), 50000};
  // The 200,000 bytes come in blocks of 50,000, so the failure arrives after some bytes have
  // already been handed over. A writer must then take back what it has begun for this message.
  half.fail_at_block = 2;
  four.attachments.push_back(half);
  inbox.messages.push_back(four);
  inbox.messages.push_back(fake_message(0x2084, "Last", "eve@example.org", kMarch5 + kDay));
  return {inbox};
}

// Every member of the mbox, unquoted by one ">", as SHA-256 and subject
// lines; the attachment names of each member.
constexpr const char* kReadMbox = R"PY(
import hashlib, mailbox, re, sys, email
from email import policy
box = mailbox.mbox(sys.argv[1], create=False)
for key in box.keys():
    raw = box.get_bytes(key)
    canon = re.sub(rb'(?m)^>(>*From )', rb'\1', raw)
    msg = email.message_from_bytes(raw, policy=policy.default)
    names = [p.get_filename() or '' for p in msg.iter_attachments()]
    print(hashlib.sha256(canon).hexdigest(), str(msg['subject']), '|'.join(names), sep='\t')
)PY";

// Follows one MBOX export from several sides: the status line, the separators, the report,
// Python's reading of the members, the whole-message writer and the unexported list. The checks
// after the Python run are skipped along with it when Python is missing.
TEST(FolderExportJob, MboxWithTwoStubsOfFiveReadBackByPython) {
  halvoren::testing::TempDir dir;
  ExportJob job;
  job.folder_keys = {0};
  job.destination = dir / "case.mbox";
  job.format = ExportFormat::Mbox;
  job.expected_count = 5;
  const JobRun run = run_on_board(context_for(five_messages()), job);
  ASSERT_TRUE(run.done.summary) << run.done.status_line.text();
  const ExportSummary& s = *run.done.summary;
  // Stubs count as messages: three whole ones and two stubs make five, which is also the count the
  // page expected.
  EXPECT_EQ(s.messages, 5u);
  EXPECT_EQ(s.stubs, 2u);
  EXPECT_EQ(run.done.status_line.text(),
            fmt::format("Exported 5 message(s) to {0} (2 could not be exported whole and are preserved as stubs; the "
                        "reasons are in {0}.unexported.csv and the report).",
                        job.destination.string()));
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back().done, 5u);
  EXPECT_EQ(run.progress.back().total, 5u);

  const std::string mbox = slurp(job.destination);
  EXPECT_EQ(s.output_sha256, integrity::sha256_hex(mbox));
  // The separators: address word or MAILER-DAEMON, the stub's row date.
  std::vector<std::string> separators;
  // An unquoted body line would be picked up here as a sixth separator, since the first message's
  // body starts with "From ".
  for (const auto& l : lines_of(mbox))
    if (l.starts_with("From ")) separators.push_back(l);
  // The second entry has the date of the row although the message did not open. The third has no
  // received time and falls back to the start of 1970. The day is padded to two places, hence the
  // double space before 5.
  EXPECT_EQ(separators, (std::vector<std::string>{
                            "From ann@example.org Tue Mar  5 09:07:01 2024",
                            "From MAILER-DAEMON Tue Mar  5 09:07:01 2024",
                            "From MAILER-DAEMON Thu Jan  1 00:00:00 1970",
                            "From dan@example.org Tue Mar  5 09:07:01 2024",
                            "From eve@example.org Wed Mar  6 09:07:01 2024",
                        }));

  // The report's hashes are the members' after unquoting, as Python reads them.
  const std::string report = slurp(s.report_path);
  EXPECT_NE(report.find("Output SHA-256: " + s.output_sha256 + "\n"), std::string::npos);
  EXPECT_NE(report.find("SHA-256:        " + std::string(64, 'e') + "\n"), std::string::npos);
  std::vector<std::string> report_hashes;
  // The second group takes either a hash or the whole stub phrase. For a stub, the \S+ branch
  // stops after "(metadata-only", finds one space where two are required, and gives way to the
  // branch with the full phrase.
  const std::regex row(R"(^\[\s*(\d+)\] (\S+|\(metadata-only stub; original not written\))  )");
  for (const auto& l : lines_of(report)) {
    std::smatch m;
    if (std::regex_search(l, m, row)) report_hashes.push_back(m[2]);
  }
  ASSERT_EQ(report_hashes.size(), 5u);
  // A stub's row must say that the original was not written and not give the stub's own hash,
  // which could be taken for that of the message.
  EXPECT_EQ(report_hashes[1], std::string(kStubHash));
  EXPECT_EQ(report_hashes[3], std::string(kStubHash));
  auto py = run_python(kReadMbox, {job.destination.string()});
  if (!py) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(py->exit_code, 0) << py->stderr_text;
  const auto members = lines_of(py->stdout_text);
  ASSERT_EQ(members.size(), 5u) << py->stdout_text;
  // The first 64 characters are the hash. Messages 1, 3 and 5 are compared; 2 and 4 have the stub
  // phrase in the report and so no hash to match.
  for (std::size_t i : {0u, 2u, 4u}) EXPECT_EQ(members[i].substr(0, 64), report_hashes[i]) << i;
  // The linked file shows up as a ".url.txt" placeholder and the attached message gains ".eml".
  // The order is that of the source.
  EXPECT_EQ(members[0].substr(64),
            "\tQuarterly figures\tbig.bin|plan.docx.url.txt|Minutes.eml");
  EXPECT_EQ(members[1].substr(64), "\tLost\t");
  // The attachment list is empty although some of half.bin had been read: a stub holds no part of
  // an attachment that broke off.
  EXPECT_EQ(members[3].substr(64), "\tBroken attachment\t");

  // The first member is the canonical EML the whole writer makes.
  FakeSource src(five_messages());
  const FakeMessage* one = src.find(0x2004);
  // Builds the same message a second way, with all attachments in memory, while the export reads
  // them from the source in blocks. Equal hashes show that both ways give the same bytes.
  const bodies::ExportMessage gathered = bodies::gather_export_message(one->source.props);
  // The text is spelled out here and not taken from the function that makes it, so a change in its
  // wording fails this test. The target is empty because the fake attachment gives none.
  const std::string placeholder = std::string("[Halvoren PST Viewer - attachment link placeholder]\n"
                                              "Original filename: plan.docx\n"
                                              "Method:            ByReference\n"
                                              "Target:            \n\n"
                                              "No byte content for this attachment exists inside the source PST:\n"
                                              "it was stored as a reference, or only its name and size were kept\n"
                                              "(as when a mail client strips an attachment). Nothing was omitted\n"
                                              "by the export.\n");
  // Index 2 is the attached message, the third attachment added in five_messages. It has no
  // attachments of its own, hence the empty list.
  const Bytes minutes = bodies::message_to_eml(one->attachments[2].message->props, {}).eml;
  const std::vector<bodies::ExportAttachment> whole = {{"big.bin", one->attachments[0].data},
                                                       {"plan.docx.url.txt", Bytes(placeholder.begin(), placeholder.end())},
                                                       {"Minutes.eml", minutes}};
  const Bytes expected = bodies::write_eml(bodies::message_fields(gathered, whole));
  EXPECT_EQ(integrity::sha256_hex(expected), report_hashes[0]);

  // The unexported list: the two stubs with their reasons.
  const auto unexported = lines_of(slurp(dir / "case.mbox.unexported.csv"));
  // A header row and one row for each of the two stubs.
  ASSERT_EQ(unexported.size(), 3u);
  // The columns before the reason come from the folder's row, so they are filled even for a
  // message that did not open. The leading 2 is its place in the export, and the empty column is
  // its missing sender.
  EXPECT_EQ(unexported[1], "2,0x00002024,2024-03-05 09:07:01 UTC,,Bob,Lost,no,the message node did not read");
  EXPECT_EQ(unexported[2],
            "4,0x00002064,2024-03-05 09:07:01 UTC,Sender Broken attachment,Bob,Broken attachment,no,"
            "its attachments could not be read: a data block did not read");
}

// One unreadable attachment is enough to turn the whole message into a stub, even when the ones
// before it read well. An export that left out just the bad one would pass for complete.
TEST(FolderExportJob, ThirdOfFiveAttachmentsFailingMakesTheMessageAStub) {
  FakeFolder f{"Inbox", {}, false};
  FakeMessage m = fake_message(0x2004, "Five", "ann@example.org", kMarch5);
  for (int i = 1; i <= 5; ++i) m.attachments.push_back({fmt::format("a{}.txt", i), pattern(10, i), 4096});
  // Index 2 is the third attachment, which the reason below names as "attachment 3 (a3.txt)",
  // counting from one.
  m.attachments[2].fail_open = true;
  f.messages.push_back(m);
  halvoren::testing::TempDir dir;
  // The expected count is one too high on purpose: the folder holds one message, so the status
  // line must end with the note about the difference.
  ExportJob job{.folder_keys = {0}, .destination = dir / "x.mbox", .expected_count = 2};
  const JobRun run = run_on_board(context_for({f}), job);
  ASSERT_TRUE(run.done.summary) << run.done.status_line.text();
  EXPECT_TRUE(run.done.status_line.text().ends_with(
      " NOTE: the panel showed 2 message(s) and 1 were gathered - the difference is not expected, treat the count "
      "with suspicion."))
      << run.done.status_line.text();
  EXPECT_EQ(run.done.summary->stubs, 1u);
  const auto unexported = lines_of(slurp(dir / "x.mbox.unexported.csv"));
  ASSERT_EQ(unexported.size(), 2u);
  EXPECT_TRUE(unexported[1].ends_with(
      "its attachments could not be read: read attachment 3 (a3.txt): the attachment node did not read"))
      << unexported[1];
  // The stub alone is in the file: nothing of the other attachments.
  EXPECT_EQ(slurp(dir / "x.mbox").find("a1.txt"), std::string::npos);
}

// One row of the split table: what is asked for and what must come out. The subjects stand in
// export order, because the test compares them as a list.
struct SplitCase {
  const char* name;
  ExportScope scope;
  bool cutoff;
  std::vector<std::string> exported;  // subjects
  // The two flags tell which reasons the list must give, not the state of the message: under
  // OnlyMarked a marked message that is too early is "0:1", since its mark is not why it was
  // withheld.
  std::vector<std::string> withheld;  // "subject:marked:before"
  // How many of the exported messages have no received date. It is 0 for the case without a
  // cut-off, where the status line has nothing to say about them.
  std::uint64_t undated;
};

TEST(FolderExportJob, SplitByMarksAndCutoffWithTheWithheldList) {
  // Cut-off at kMarch5: "exact" is received at the cut-off itself.
  FakeFolder f{"Inbox", {}, false};
  // "early" lies one tick, 100 nanoseconds, before the cut-off and "exact" right on it. The first
  // is withheld and the second exported, so the limit is a strict "before". The undated ones have
  // no time to compare and pass the date limit.
  f.messages = {fake_message(0x2004, "early-marked", "a@x.org", kMarch5 - kDay),
                fake_message(0x2024, "early", "a@x.org", kMarch5 - 1),
                fake_message(0x2044, "exact", "a@x.org", kMarch5),
                fake_message(0x2064, "undated-marked", "a@x.org", 0),
                fake_message(0x2084, "undated", "a@x.org", 0),
                fake_message(0x20a4, "late-marked", "a@x.org", kMarch5 + kDay)};
  const std::set<std::uint64_t> marked = {0x2004, 0x2064, 0x20a4};
  // In the first case three messages are marked; early-marked falls to the cut-off and the other
  // two are exported. The unmarked ones were not asked for, so they are not listed as withheld. In
  // the second case early-marked is withheld for both reasons at once, and its row must name both.
  const SplitCase cases[] = {
      {"only marked with cut-off", ExportScope::OnlyMarked, true, {"undated-marked", "late-marked"},
       {"early-marked:0:1"}, 1},
      {"all but marked with cut-off", ExportScope::AllExceptMarked, true, {"exact", "undated"},
       {"early-marked:1:1", "early:0:1", "undated-marked:1:0", "late-marked:1:0"}, 1},
      {"all with cut-off", ExportScope::AllMessages, true, {"exact", "undated-marked", "undated", "late-marked"},
       {"early-marked:0:1", "early:0:1"}, 2},
      {"all but marked", ExportScope::AllExceptMarked, false, {"early", "exact", "undated"},
       {"early-marked:1:0", "undated-marked:1:0", "late-marked:1:0"}, 0},
  };
  for (const SplitCase& c : cases) {
    halvoren::testing::TempDir dir;
    // The page counts the marked messages when only those are asked for, here 3, and otherwise all
    // 6. A wrong count would bring the NOTE that is ruled out further down.
    ExportJob job{.folder_keys = {0}, .destination = dir / "case.mbox",
                  .expected_count = c.scope == ExportScope::OnlyMarked ? 3u : 6u, .scope = c.scope,
                  .marked = marked};
    // The instant and the date text are separate values. The reasons read "2024-03-05 00:00
    // Europe/Warsaw" although the instant used here is 09:07:01 UTC: the comparison follows the
    // number and the wording follows the text.
    if (c.cutoff) job.cutoff = ReceivedCutoff{"Europe/Warsaw", kMarch5, "2024-03-05"};
    const JobRun run = run_on_board(context_for({f}), job);
    ASSERT_TRUE(run.done.summary) << c.name << ": " << run.done.status_line.text();
    auto py = run_python(kReadMbox, {job.destination.string()});
    ASSERT_TRUE(py && py->exit_code == 0);
    std::vector<std::string> subjects;
    // Each line is a 64-digit hash, a tab, the subject and another tab, so the subject starts at
    // 65 and runs to the next tab.
    for (const auto& l : lines_of(py->stdout_text)) subjects.push_back(l.substr(65, l.find('\t', 65) - 65));
    EXPECT_EQ(subjects, c.exported) << c.name;
    // The list is named after the destination without its extension, case.withheld.csv, unlike the
    // report and the unexported list, which keep ".mbox" in their names.
    const auto list = lines_of(slurp(dir / "case.withheld.csv"));
    ASSERT_EQ(list.size(), c.withheld.size() + 1) << c.name;
    for (std::size_t i = 0; i < c.withheld.size(); ++i) {
      const std::string& w = c.withheld[i];
      const std::string subject = w.substr(0, w.find(':'));
      // The flags are single digits at the end of the text: in "early:0:1" the third character
      // from the end is the mark and the last is the date.
      const bool m = w[w.size() - 3] == '1', b = w.back() == '1';
      const std::string reason = m && b ? "marked; received before 2024-03-05 00:00 Europe/Warsaw"
                                 : m    ? "marked"
                                 : b    ? "received before 2024-03-05 00:00 Europe/Warsaw"
                                        : "";
      EXPECT_NE(list[i + 1].find("," + subject + ","), std::string::npos) << c.name << ": " << list[i + 1];
      // The rows of this list end in CR LF, and splitting at LF leaves the CR on the line. The
      // unexported list has no CR to allow for.
      EXPECT_TRUE(list[i + 1].ends_with("," + reason + "\r")) << c.name << ": " << list[i + 1];
    }
    const std::string line = run.done.status_line.text();
    if (c.cutoff && c.undated > 0) {
      EXPECT_NE(line.find(fmt::format(" {} message(s) have no received date, so the date limit could not apply to "
                                      "them; they were exported.",
                                      c.undated)),
                std::string::npos)
          << line;
    }
    // The page's count (the marked count for only-marked) adds up: no NOTE.
    EXPECT_EQ(line.find("NOTE:"), std::string::npos) << line;
    const std::string report = slurp(dir / "case.mbox.report.txt");
    EXPECT_NE(report.find("Withheld:       " + std::to_string(c.withheld.size())), std::string::npos) << c.name;
  }
}

// With nothing left to export, not even the withheld list is written: the folder must stay empty,
// so the split has to be known before the first file is made.
TEST(FolderExportJob, EveryMessageWithheldWritesNothing) {
  FakeFolder f{"Inbox", {fake_message(0x2004, "a", "a@x.org", kMarch5)}, false};
  halvoren::testing::TempDir dir;
  ExportJob job{.folder_keys = {0}, .destination = dir / "case.mbox", .scope = ExportScope::AllExceptMarked,
                .marked = {0x2004}};
  const JobRun run = run_on_board(context_for({f}), job);
  EXPECT_EQ(run.done.status_line.text(),
            "Nothing was exported: all 1 message(s) in the selected folder(s) would be withheld.");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The destination itself, the container name beside it and the evidence file are each refused. The
// folder is shared by the cases, so the listing at the end covers what they leave behind together.
TEST(FolderExportJob, DestinationCheckedBeforeAnythingIsWritten) {
  FakeFolder f{"Inbox", {fake_message(0x2004, "a", "a@x.org", kMarch5)}, false};
  halvoren::testing::TempDir dir;
  struct Case {
    // Empty for the evidence path: it is refused because of what the context says about it, with
    // no file made there by the test.
    fs::path existing;  // made before the export
    fs::path destination;
    std::string line_start;
  } cases[] = {
      {dir / "case.mbox", dir / "case.mbox", "The destination already exists: "},
      {dir / "b.container.zip", dir / "b.mbox", "The destination already exists: "},
      {{}, "/cases/a.pst", "Export failed: This path is evidence under examination."},
  };
  for (const Case& c : cases) {
    // The stream is a temporary, so it is closed and its text is on disk before the export starts.
    if (!c.existing.empty()) std::ofstream(c.existing) << "keep";
    // This scope with no marks withholds nothing but still calls for a withheld list. A list
    // written before the destination check would therefore show up in the listing below. For
    // b.mbox the destination is free, and it is the existing b.container.zip that stops the job.
    ExportJob job{.folder_keys = {0}, .destination = c.destination, .scope = ExportScope::AllExceptMarked};
    const JobRun run = run_on_board(context_for({f}), job);
    EXPECT_TRUE(run.done.status_line.text().starts_with(c.line_start)) << run.done.status_line.text();
    if (!c.existing.empty()) {
      EXPECT_EQ(slurp(c.existing), "keep");
    }
  }
  // Neither the withheld list nor a report was written.
  std::vector<std::string> names;
  // Directory order is not fixed, so the names are sorted before they are compared.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.container.zip", "case.mbox"}));
}

// A PST export of more messages than one PST folder can hold (its table's
// heap lowered to 3 pages: 1,000 rows) is refused before anything is
// written, the withheld list too; 1,000 are written, and readpst reads them.
TEST(FolderExportJob, PstFolderSizeCheckedFirst) {
  struct Case {
    std::size_t messages;
    bool written;
  };
  // The limit and one above it, so a check that is off by one fails in one case or the other.
  for (const Case c : {Case{1001, false}, Case{1000, true}}) {
    SCOPED_TRACE(c.messages);
    FakeFolder f{"Inbox", {}, false};
    // The ids go up by 0x20, 0x2004, 0x2024, 0x2044 and so on, which keeps them distinct and
    // leaves their low five bits the same.
    for (std::size_t i = 0; i < c.messages; ++i)
      f.messages.push_back(fake_message(0x2004 + 0x20 * i, "Message " + std::to_string(i), "a@x.org", kMarch5));
    halvoren::testing::TempDir dir;
    ExportJob job{.folder_keys = {0}, .destination = dir / "big.pst", .scope = ExportScope::AllExceptMarked,
                  .format = ExportFormat::Pst};
    // The lowered page limit brings the edge down to 1,000 rows, so it can be reached with a small
    // set of messages.
    job.pst_heap_page_limit = 3;
    const JobRun run = run_on_board(context_for({f}), job);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    if (!c.written) {
      EXPECT_EQ(run.done.status_line.text(),
                "This folder holds 1001 messages, more than a PST folder can hold (1000). Choose MBOX.");
      // The scope asks for a withheld list, so an empty folder shows that the size check comes
      // before that list as well as before the PST.
      EXPECT_EQ(names, std::vector<std::string>{}) << "nothing written, the withheld list neither";
      continue;
    }
    ASSERT_TRUE(run.done.summary) << run.done.status_line.text();
    EXPECT_EQ(run.done.summary->messages, 1000u);
    // The withheld list is there although no message was withheld: it records that the split was
    // made and held nothing back.
    EXPECT_EQ(names, (std::vector<std::string>{"big.pst", "big.pst.report.txt", "big.withheld.csv"}));
    // Without readpst the reading back is left out and the case still counts, since the checks on
    // the files written have already run.
    if (!platform::is_existing_file("/usr/bin/readpst")) continue;
    // The -e option makes readpst write a file with the .eml extension for each message, which is
    // what the count below relies on.
    auto r = platform::run_process({.program = "/usr/bin/readpst",
                                    .args = {"-q", "-j", "0", "-e", "-D", "-o", dir.path().string(),
                                             (dir / "big.pst").string()},
                                    .timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(r && r->success());
    std::size_t emls = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) emls += e.path().extension() == ".eml";
    EXPECT_EQ(emls, 1000u);
  }
}

// The job body run with a cancel flag that the source sets when the
// second message is opened: the cancel is seen before the next message.
ExportDone run_cancelled_at_second(ExportJob job) {
  platform::CancelFlag stop;
  std::vector<FakeFolder> folders = five_messages();
  // The hook must be set before the folders are copied into the context. It holds a copy of the
  // flag, and the cancel reaches the job because copies share one state.
  folders[0].messages[1].on_open = [stop] { stop.cancel(); };
  auto [tx, rx] = platform::make_channel<platform::JobEvent<ExportEvent>>();
  run_folder_export(context_for(folders), job, tx, stop, nullptr);
  ExportDone done;
  // Takes events until the channel has no more, passes over progress and keeps the ExportDone.
  // With none sent, the caller would get an empty result and its checks would fail.
  for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv())
    if (auto* e = std::get_if<ExportEvent>(&*r.value))
      if (auto* d = std::get_if<ExportDone>(e)) done = *d;
  return done;
}

// The formats differ in what a cancel leaves. An MBOX or a PST is one file, of no use half done,
// so nothing stays. EML files are complete one by one, so those already written are kept and
// listed.
TEST(FolderExportJob, CancelLeavesNoMboxAndKeepsTheEmlFilesWritten) {
  halvoren::testing::TempDir dir;
  ExportJob job{.folder_keys = {0}, .destination = dir / "case.mbox"};
  ExportDone done = run_cancelled_at_second(job);
  EXPECT_TRUE(done.cancelled);
  EXPECT_EQ(done.status_line.text(), "Cancelled: no file was written.");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // The same folder serves again, since the check above has just shown it to be empty.
  job.destination = dir / "case.pst";
  job.format = ExportFormat::Pst;
  done = run_cancelled_at_second(job);
  EXPECT_EQ(done.status_line.text(), "Cancelled: no file was written.");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  job.destination = dir / "eml";
  job.format = ExportFormat::Eml;
  done = run_cancelled_at_second(job);
  EXPECT_TRUE(done.cancelled);
  // The second message did not open (it is the failing one); the cancel is
  // seen before the third.
  ASSERT_EQ(done.files.size(), 1u);
  // The name is the message's place in five digits, two underscores and the subject.
  EXPECT_EQ(done.files[0], dir / "eml" / "00001__Quarterly figures.eml");
  EXPECT_EQ(done.status_line.text(),
            fmt::format("Cancelled after 1 message file(s); the files written stay in {}.", job.destination.string()));
}

// Unlike the MBOX, this format writes no stubs: a message that cannot be exported whole gets no
// file and is named among the failures.
TEST(FolderExportJob, EmlFilesNumberedNeverReplacedAndParsedByPython) {
  halvoren::testing::TempDir dir;
  ExportJob job{.folder_keys = {0}, .destination = dir / "eml", .expected_count = 5, .format = ExportFormat::Eml};
  JobRun run = run_on_board(context_for(five_messages()), job);
  // The message that did not open is given by its subject alone; the one with the broken
  // attachment also has its reason.
  EXPECT_EQ(run.done.failures,
            (std::vector<std::string>{"Lost", "Broken attachment: a data block did not read"}));
  ASSERT_EQ(run.done.files.size(), 3u);
  // The number follows the place in the export and not the count of files written: this is the
  // second file but the third message, so gaps in the numbers show which ones failed.
  EXPECT_EQ(run.done.files[1], dir / "eml" / "00003__No sender.eml");
  // The attachment broke off while it was being read, so this also shows that no partly written
  // file stays behind.
  EXPECT_FALSE(fs::exists(dir / "eml" / "00004__Broken attachment.eml"));
  EXPECT_TRUE(run.done.status_line.text().starts_with(
      fmt::format("Exported 3 message file(s) to {} · 2 FAILED and were NOT written: Lost; Broken attachment: ",
                  job.destination.string())))
      << run.done.status_line.text();
  // The same export again: new names beside the first ones.
  run = run_on_board(context_for(five_messages()), job);
  ASSERT_EQ(run.done.files.size(), 3u);
  EXPECT_EQ(run.done.files[0], dir / "eml" / "00001__Quarterly figures (2).eml");
  // Two exports of one message give the same bytes, so nothing in the file may depend on the time
  // of the export or on chance, such as a random MIME boundary.
  EXPECT_EQ(slurp(run.done.files[0]), slurp(dir / "eml" / "00001__Quarterly figures.eml"));
  // An attached message is reported by the word "message", because Python's decoded payload of a
  // message/rfc822 part is None and has no length.
  constexpr const char* kReadEml = R"PY(
import email, hashlib, sys
from email import policy
for p in sys.argv[1:]:
    raw = open(p, 'rb').read()
    m = email.message_from_bytes(raw, policy=policy.default)
    names = [a.get_filename() for a in m.iter_attachments()]
    sizes = ['message' if a.get_content_type() == 'message/rfc822' else len(a.get_payload(decode=True))
             for a in m.iter_attachments()]
    print(hashlib.sha256(raw).hexdigest(), m['subject'], names, sizes, sep='\t')
)PY";
  auto py = run_python(kReadEml, {run.done.files[0].string()});
  if (!py) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(py->exit_code, 0) << py->stderr_text;
  EXPECT_EQ(py->stdout_text.substr(0, 64), integrity::sha256_hex(slurp(run.done.files[0])));
  const std::size_t placeholder = attachments::link_placeholder_text("plan.docx", "ByReference", "").size();
  // The 3,145,745 is the 3 MiB and 17 bytes of big.bin after base64 decoding, so no byte was lost
  // between blocks. The placeholder's length is taken from the function that makes its text.
  EXPECT_EQ(py->stdout_text.substr(64), "\tQuarterly figures\t['big.bin', 'plan.docx.url.txt', 'Minutes.eml']\t[3145745, " +
                                            std::to_string(placeholder) + ", 'message']\n");
}

// Every EML or MSG file written is listed with its SHA-256 in a hash
// manifest beside the files, which sha256sum -c checks in that folder; the
// manifest's own SHA-256 (as sha256sum gives it) is in the EXPORT custody
// line and shown on the result line. A second export into the folder
// gets a manifest of its own.
TEST(FolderExportJob, MessageFilesAreListedInAHashManifestThatSha256sumChecks) {
  for (const ExportFormat format : {ExportFormat::Eml, ExportFormat::Msg}) {
    SCOPED_TRACE(std::string(format_name(format)));
    halvoren::testing::TempDir dir;
    // Both variables are set before the sink is made, so that the custody log lands in the
    // temporary folder, where it is read back below.
    halvoren::testing::ScopedEnv appdata{"APPDATA", dir.path().string()};
    halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
    evidence::CustodySink sink("0123456789abcdef", "examiner");
    const std::string key(64, 'b');
    // The first argument equals the context's generation, and the key gives the log file its name.
    ASSERT_TRUE(sink.bind(1, key, "/cases/a.pst"));
    ExportContext ctx = context_for(five_messages());
    ctx.custody = &sink;
    const fs::path out = dir / "files";
    ExportJob job{.folder_keys = {0}, .destination = out, .expected_count = 5, .format = format};
    std::vector<std::string> shown;
    // The second round exports into the same folder, where the first manifest and its files
    // already lie. The new manifest takes the "(2)" name and lists its own three files, not six.
    for (int round = 0; round < 2; ++round) {
      const JobRun run = run_on_board(ctx, job);
      const fs::path manifest = out / (round == 0 ? "manifest.sha256" : "manifest (2).sha256");
      ASSERT_EQ(run.done.manifest, manifest) << run.done.status_line.text();
      // Run inside the output folder, because the manifest gives file names relative to it. With
      // --strict a badly formed line also fails the check and is not just passed over.
      auto check = platform::run_process({"/usr/bin/sha256sum", {"-c", "--strict", manifest.filename().string()},
                                          std::nullopt, true, true, std::chrono::milliseconds(60000), out, {}});
      ASSERT_TRUE(check);
      EXPECT_EQ(check->exit_code, 0) << check->stdout_text << check->stderr_text;
      // One line is printed for each file checked, and of the five messages three are written.
      EXPECT_EQ(std::count(check->stdout_text.begin(), check->stdout_text.end(), '\n'), 3) << check->stdout_text;
      EXPECT_EQ(check->stdout_text.find("FAILED"), std::string::npos) << check->stdout_text;
      auto sum = platform::run_process({"/usr/bin/sha256sum", {manifest.string()}, std::nullopt, true, true,
                                        std::chrono::milliseconds(60000), {}, {}});
      ASSERT_TRUE(sum && sum->exit_code == 0);
      const std::string hash = sum->stdout_text.substr(0, 64);
      EXPECT_EQ(run.done.manifest_sha256, hash);
      EXPECT_NE(run.done.status_line.text().find("Hash manifest " + manifest.filename().string() + " · SHA-256 " +
                                                 integrity::short_hash(hash) + "."),
                std::string::npos)
          << run.done.status_line.text();
      shown.push_back(hash);
    }
    // The flush has to come before the log is read, or lines still waiting could be missed.
    sink.flush();
    const std::string log = slurp(dir / "Halvoren" / "chain-of-custody" / (key + ".log"));
    std::vector<std::string> recorded;
    for (const auto& l : lines_of(log))
      if (l.find("\tEXPORT\t") != std::string::npos) {
        // The marker is 17 characters long with its leading space, and the rest of the line is
        // taken as the hash, so it must be the last entry there. A line without it is kept whole
        // and then shows in the failed comparison. The tabs around EXPORT keep EXPORT_BEGIN out.
        const auto at = l.find(" manifest_sha256=");
        recorded.push_back(at == std::string::npos ? l : l.substr(at + 17));
      }
    EXPECT_EQ(recorded, shown) << log;
  }
}

// Runs the same job twice with one sink: first with a cut-off that withholds everything, then with
// one that lets the message through. The log is read once at the end, so it must tell of both runs
// correctly.
TEST(FolderExportJob, UnreadableFoldersAndCustodyLines) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv appdata{"APPDATA", dir.path().string()};
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  ASSERT_TRUE(integrity::load_or_create_custody_signing_key().has_value());
  std::vector<FakeFolder> folders = {{"Inbox", {fake_message(0x2004, "a", "a@x.org", kMarch5)}, false},
                                     {"Broken", {}, true}};
  evidence::CustodySink sink("0123456789abcdef", "examiner");
  const std::string key(64, 'a');
  ASSERT_TRUE(sink.bind(1, key, "/cases/a.pst"));
  ExportContext ctx = context_for(folders);
  ctx.custody = &sink;
  fs::create_directories(dir / "out");
  // Key 0 is readable, 1 is the broken folder and 7 matches none of the folders given. The cut-off
  // lies a day after the one message, so that message is withheld.
  ExportJob job{.folder_keys = {0, 1, 7}, .destination = dir / "out" / "case.mbox",
                .cutoff = ReceivedCutoff{"UTC", kMarch5 + kDay, "2024-03-06"}, .expected_count = 1};
  const JobRun run = run_on_board(ctx, job);
  // Every row is before the cut-off: nothing is written, no list either.
  EXPECT_EQ(run.done.status_line.text(),
            "Nothing was exported: all 1 message(s) in the selected folder(s) would be withheld.");
  EXPECT_FALSE(fs::exists(dir / "out" / "case.withheld.csv"));

  // The cut-off now equals the received time. Being on it is not before it, so the message is
  // exported.
  job.cutoff = ReceivedCutoff{"UTC", kMarch5, "2024-03-05"};
  const JobRun ok = run_on_board(ctx, job);
  ASSERT_TRUE(ok.done.summary) << ok.done.status_line.text();
  const std::string line = ok.done.status_line.text();
  // The count is 1, for the folder that failed to read. The text says outright that this does not
  // mean it was empty, since a reader could otherwise take it for a finding.
  EXPECT_NE(line.find(" 1 selected folder(s) could NOT be read and contributed nothing: Broken. This is not a "
                      "finding that they are empty."),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" Withheld: 0 message(s), 0 marked and 0 received before 2024-03-05 00:00 UTC, listed in " +
                      (dir / "out" / "case.withheld.csv").string()),
            std::string::npos)
      << line;
  sink.flush();
  const std::string log = slurp(dir / "Halvoren" / "chain-of-custody" / (key + ".log"));
  std::vector<std::string> actions;
  for (const auto& l : lines_of(log)) {
    const std::vector<std::string> f = halvoren::testing::tab_fields(l);
    // A log line has eight tab-separated fields; the third is the action and the last its details.
    // Lines of another shape or action are passed over.
    if (f.size() != 8 || !f[2].starts_with("EXPORT")) continue;
    actions.push_back(f[2] + " " + f[7]);
  }
  const std::string withheld_sha = integrity::sha256_hex(slurp(dir / "out" / "case.withheld.csv"));
  // The order is part of the check: the withheld list, then the start, then the result with the
  // hashes of the finished files. Three entries also show that the first run, which wrote nothing,
  // left no export line. The folder count is 3 because it counts the keys selected, readable or
  // not.
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "EXPORT_WITHHELD withheld=0 marked=0 received_before=2024-03-05 00:00 UTC early=0 "
                         "undated_exported=0 list_sha256=" + withheld_sha,
                         "EXPORT_BEGIN folders=3 messages=1 format=Mbox marks=all received_before=2024-03-05 00:00 UTC",
                         "EXPORT folders=3 messages=1 withheld=0 format=Mbox marks=all received_before=2024-03-05 "
                         "00:00 UTC output_sha256=" + integrity::sha256_hex(slurp(dir / "out" / "case.mbox")) +
                             " report_sha256=" + integrity::sha256_hex(slurp(dir / "out" / "case.mbox.report.txt")),
                     }));
}

}  // namespace
}  // namespace halvoren::exports

namespace halvoren::exports {
namespace {

struct ContainerCase {
  bool with_tsa;
};

// Runs the container test with and without a time-stamp authority, since the files, the status
// line and the log differ between the two.
class VerifiableExport : public ::testing::TestWithParam<ContainerCase> {};

// Follows the container from the export to its unpacked contents. Files and log are checked first,
// then the packed copies against those outside, and with an authority the token is verified too.
TEST_P(VerifiableExport, ContainerPacksTheLogAsItStoodWithItsTimeStampLine) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv appdata{"APPDATA", dir.path().string()};
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  ASSERT_TRUE(integrity::load_or_create_custody_signing_key().has_value());
  std::unique_ptr<integrity::testing_tsa::LocalTsa> tsa;
  if (GetParam().with_tsa) {
    tsa = std::make_unique<integrity::testing_tsa::LocalTsa>(dir / "tsa", integrity::testing_tsa::Mode::Grant);
    // Without a working local authority the case is skipped and not failed, as that depends on the
    // machine.
    if (!tsa->ready()) GTEST_SKIP() << "no local time-stamp authority: " << tsa->setup_error();
  }
  evidence::CustodySink sink("0123456789abcdef", "examiner");
  const std::string key(64, 'e');  // the evidence key of context_for
  ASSERT_TRUE(sink.bind(1, key, "/cases/a.pst"));
  ExportContext ctx = context_for(five_messages());
  ctx.custody = &sink;
  if (tsa) {
    ctx.tsa_url = tsa->url();
    ctx.tsa_options.ca_file = tsa->ca_file();
  }
  fs::create_directories(dir / "out");
  ExportJob job{.folder_keys = {0}, .destination = dir / "out" / "case.mbox", .expected_count = 5,
                .verifiable_container = true};
  const JobRun run = run_on_board(ctx, job);
  ASSERT_TRUE(run.done.container) << run.done.status_line.text();
  EXPECT_EQ(*run.done.container, dir / "out" / "case.container.zip");
  const std::string line = run.done.status_line.text();
  EXPECT_NE(line.find(" Verifiable container: " + run.done.container->string() + " ("), std::string::npos) << line;
  if (!tsa) {
    // A missing authority does not stop the export: the container is still built, and the status
    // line says that the time stamp was left out.
    EXPECT_TRUE(line.ends_with(")  \u00b7  TSA timestamp skipped: no time-stamp authority is set")) << line;
  } else {
    EXPECT_TRUE(line.ends_with(integrity::sha256_file_hex(*run.done.container).value_or("") + ")")) << line;
  }
  // No staging folder is left; the token lies beside the mbox.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"case.container.zip", "case.mbox", "case.mbox.report.txt",
                                       "case.mbox.unexported.csv"};
  // Position 3 keeps the list sorted, as ".tsr" falls between ".report.txt" and ".unexported.csv".
  if (tsa) expected.insert(expected.begin() + 3, "case.mbox.tsr");
  EXPECT_EQ(names, expected);

  const auto unzip = platform::system_tool_path("unzip");
  if (!unzip) GTEST_SKIP() << "unzip is not installed";
  // Tests the stored checksums of the archive before anything is unpacked from it.
  auto t = platform::run_process({*unzip, {"-t", run.done.container->string()}, std::nullopt, true, true,
                                  std::chrono::milliseconds(60000), {}, {}});
  ASSERT_TRUE(t && t->exit_code == 0) << (t ? t->stdout_text : "");
  const fs::path x = dir / "x";
  auto u = platform::run_process({*unzip, {"-q", run.done.container->string(), "-d", x.string()}, std::nullopt, true,
                                  true, std::chrono::milliseconds(60000), {}, {}});
  ASSERT_TRUE(u && u->exit_code == 0);
  // Inside the container the MBOX has a fixed name, whatever the destination was called, and its
  // bytes are unchanged.
  EXPECT_EQ(slurp(x / "data" / "messages.mbox"), slurp(job.destination));
  const std::string packed_log = slurp(x / "chain-of-custody.log");
  EXPECT_NE(packed_log.find("\tEXPORT\t"), std::string::npos);
  // The packed log is a copy from before the container was finished, so it cannot tell of its own
  // packing. The live log read below does have that line.
  EXPECT_EQ(packed_log.find("BUILD_VERIFIABLE_CONTAINER"), std::string::npos);  // recorded after the build
  const std::string manifest = slurp(x / "manifest.json");
  EXPECT_NE(manifest.find("custody"), std::string::npos) << manifest;
  sink.flush();
  const std::string log = slurp(dir / "Halvoren" / "chain-of-custody" / (key + ".log"));
  EXPECT_NE(log.find("BUILD_VERIFIABLE_CONTAINER"), std::string::npos);
  if (tsa) {
    // The time-stamp line must already be in the packed copy, so the token has to be fetched and
    // recorded before the log is packed.
    EXPECT_NE(packed_log.find("TSA_TIMESTAMP"), std::string::npos);
    EXPECT_EQ(slurp(x / "data" / "messages.mbox.tsr"), slurp(dir / "out" / "case.mbox.tsr"));
    const auto openssl = platform::system_tool_path("openssl");
    ASSERT_TRUE(openssl);
    // The digest given is the output hash from the summary, which shows that the token was issued
    // for the MBOX itself. The local authority's own CA file is what its signature is checked
    // against.
    auto v = platform::run_process({*openssl,
                                    {"ts", "-verify", "-digest", run.done.summary->output_sha256, "-sha256", "-in",
                                     (dir / "out" / "case.mbox.tsr").string(), "-CAfile", tsa->ca_file().string()},
                                    std::nullopt, true, true, std::chrono::milliseconds(60000), {}, {}});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->exit_code, 0) << v->stdout_text << v->stderr_text;
    // HOW_TO_VERIFY.txt's steps as written, run in the extracted folder:
    // sha256sum of every listed member equals its listed hash, and the
    // guide's openssl command (with the authority's CA) verifies the token.
    const std::vector<std::string> guide = lines_of(slurp(x / "HOW_TO_VERIFY.txt"));
    std::size_t hashed = 0;
    std::vector<std::string> openssl_args;
    // Stops one line early, because the body looks at the line after the current one.
    for (std::size_t i = 0; i + 1 < guide.size(); ++i) {
      const std::string& l = guide[i];
      // A listed file is a line indented by exactly two spaces, followed by its hash line. The
      // prefix of that second line is 13 characters long, four spaces and "SHA-256: ", so the hash
      // starts there.
      if (l.starts_with("  ") && !l.starts_with("   ") && guide[i + 1].starts_with("    SHA-256: ")) {
        const std::string name = l.substr(2), want = guide[i + 1].substr(13);
        // Run in the unpacked folder, since the guide gives names relative to it.
        auto sum = platform::run_process({"/usr/bin/sha256sum", {name}, std::nullopt, true, true,
                                          std::chrono::milliseconds(60000), x, {}});
        ASSERT_TRUE(sum && sum->exit_code == 0) << name;
        EXPECT_EQ(sum->stdout_text.substr(0, 64), want) << name;
        ++hashed;
      }
      if (l.starts_with("     openssl ts -verify ")) {
        // The command runs over two lines joined by a backslash. Both are split into words, the
        // backslash is dropped and the placeholder for the CA file is replaced by the real path.
        std::istringstream words(l + " " + guide[i + 1]);
        for (std::string w; words >> w;)
          if (w != "\\") openssl_args.push_back(w == "<trusted-tsa-ca.pem>" ? tsa->ca_file().string() : w);
      }
    }
    // Guards against a guide whose layout has changed: with no line recognised, the loop would
    // otherwise compare nothing and pass.
    EXPECT_GE(hashed, 3u) << "the mbox, its token and the custody log";
    ASSERT_GE(openssl_args.size(), 2u);
    EXPECT_EQ(openssl_args[0], "openssl");
    // The first word is the program's name and is replaced by the path found for it; the rest is
    // passed on as the guide has it.
    auto guided = platform::run_process({*openssl, {openssl_args.begin() + 1, openssl_args.end()}, std::nullopt, true,
                                         true, std::chrono::milliseconds(60000), x, {}});
    ASSERT_TRUE(guided);
    EXPECT_EQ(guided->exit_code, 0) << guided->stdout_text << guided->stderr_text;
  } else {
    // With no authority set, the log must not claim a time stamp.
    EXPECT_EQ(log.find("TSA_TIMESTAMP"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutAuthority, VerifiableExport,
                         ::testing::Values(ContainerCase{false}, ContainerCase{true}));

}  // namespace
}  // namespace halvoren::exports
