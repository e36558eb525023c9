// The evidence context over small fixtures: one source interface for a
// store, a loose folder and a single message; a walk with progress, cancel
// and its count of what was not read; the worker's handle of a file that is
// replaced while it is open; generations and the custody binding.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/loose/content_route.hpp"
#include "src/loose/tests/test_files.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren::evidence;
namespace fs = std::filesystem;
namespace writer = halvoren::writer;

namespace {

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string eml(const std::string& subject) {
  return "From: Alice <alice@example.com>\r\nTo: Bob <bob@example.com>\r\nSubject: " + subject +
         "\r\nDate: Tue, 1 Mar 2022 10:00:00 +0000\r\n\r\nHello.\r\n";
}

fs::path store_with(const fs::path& path, const std::string& folder, int messages) {
  writer::FixtureStore fx;
  auto f = fx.folder(folder);
  for (int i = 0; i < messages; ++i) fx.message(f, {.subject = folder + " " + std::to_string(i)});
  fx.save(path);
  return path;
}

std::set<std::string> folder_names(const EvidenceSource& s) {
  std::set<std::string> out;
  for (const auto& f : s.folders()) out.insert(f.name);
  return out;
}

std::string read_head(int fd, std::size_t n) {
  std::string out(n, '\0');
  const ssize_t got = ::pread(fd, out.data(), n, 0);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  ::close(fd);
  return out;
}

}  // namespace

// The file is replaced at its path (a new inode) while it is open: a
// worker's source and handle still read the file that was opened, and a
// checked re-open is refused.
TEST(EvidenceContext, AReplacedStoreIsNeverReadInItsPlace) {
  halvoren::testing::TempDir dir;
  const fs::path path = store_with(dir.path() / "case.pst", "Inbox", 3);
  const std::string head = read_head(::open(path.c_str(), O_RDONLY), 4096);
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.open(path);
  testing_support::settle(c);
  ASSERT_EQ(c.kind(), SourceKind::PstStore);
  auto opener = c.source_opener();
  ASSERT_TRUE(opener);

  const fs::path other = store_with(dir.path() / "other.pst", "Replaced", 1);
  fs::rename(other, path);

  auto src = opener();
  ASSERT_TRUE(src) << evidence_error_text(src.error());
  EXPECT_TRUE(folder_names(**src).contains("Inbox"));
  EXPECT_FALSE(folder_names(**src).contains("Replaced"));
  auto handle = c.worker_handle();
  ASSERT_TRUE(handle);
  EXPECT_EQ(read_head(*handle, 4096), head);
  auto again = c.reopen_checked();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, EvidenceErrorKind::EvidenceChanged);
  EXPECT_EQ(evidence_error_text(again.error()), "The evidence file changed while it was open.");
}

// A store through the source: its folders from the top folder, the rows of
// a folder in batches, a message opened as the reading pane's source, and
// a walk that counts every message once.
TEST(EvidenceContext, StoreFoldersRowsMessagesAndWalk) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  auto inbox = fx.folder("Inbox");
  auto sub = fx.folder("Projects", inbox);
  for (int i = 0; i < 3500; ++i) fx.message(inbox, {.subject = "Report " + std::to_string(i)});
  fx.message(sub, {.subject = "Plan", .sender_name = "Carol"});
  const fs::path path = dir.path() / "case.pst";
  fx.save(path);
  auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.open(path);
  testing_support::settle(c);
  auto src = c.source_opener()();
  ASSERT_TRUE(src);
  EvidenceSource& s = **src;
  EXPECT_EQ(s.kind(), SourceKind::PstStore);
  EXPECT_FALSE(s.top_folder().from_root);
  std::optional<std::size_t> at, projects;
  for (std::size_t i = 0; i < s.folders().size(); ++i) {
    if (s.folders()[i].name == "Inbox") at = i;
    if (s.folders()[i].name == "Projects") projects = i;
  }
  ASSERT_TRUE(at && projects);
  EXPECT_EQ(source_folder_path(s, *projects), "Inbox/Projects");
  auto rows = s.rows(*at);
  std::vector<std::size_t> batches;
  for (bool done = false; !done;) {
    auto b = rows->next(1500);
    batches.push_back(b.rows.size());
    done = b.done;
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{1500, 1500, 500}));
  auto plan = s.rows(*projects)->next(10);
  ASSERT_EQ(plan.rows.size(), 1u);
  EXPECT_EQ(plan.rows[0].subject, "Plan");
  auto m = s.open_message(plan.rows[0].id);
  ASSERT_TRUE(m) << evidence_error_text(m.error());
  EXPECT_TRUE(s.attachments(plan.rows[0].id).has_value());
  EXPECT_FALSE(s.open_message(0x7FFFFFF4).has_value());

  WalkProgress progress;
  const WalkSummary w = walk_messages(s, {}, halvoren::platform::CancelFlag(), &progress);
  EXPECT_EQ(w.messages, 3501u);
  EXPECT_EQ(w.not_read, 0u);
  EXPECT_FALSE(w.cancelled);
  EXPECT_EQ(progress.messages.load(), 3501u);
  EXPECT_EQ(progress.folders_done.load(), s.folders().size());
  halvoren::platform::CancelFlag cancel;
  cancel.cancel();
  const WalkSummary stopped = walk_messages(s, {}, cancel);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(stopped.messages, 0u);
  c.close();
  EXPECT_FALSE(c.kind());
  EXPECT_FALSE(c.source_opener());
  snap.expect_unchanged();
}

// A folder of loose messages: the top folder and its sub-folders, a file
// that does not parse counted as not read (never dropped), each message
// opened again from its file.
TEST(EvidenceContext, LooseFolderThroughTheSameInterface) {
  halvoren::testing::TempDir dir;
  const fs::path root = dir.path() / "case";
  write_file(root / "a.eml", eml("First"));
  write_file(root / "b.eml", eml("Second"));
  write_file(root / "sub" / "c.eml", eml("Third"));
  write_file(root / "sub" / "broken.msg", "not a compound file at all");
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.open(root);
  EXPECT_FALSE(c.kind());  // waiting for the "Scan how?" answer
  ASSERT_TRUE(c.loose().pending_email_folder);
  halvoren::loose::start_email_folder_scan(c.loose(), true);
  testing_support::settle(c);
  ASSERT_EQ(c.kind(), SourceKind::LooseFolder);
  auto src = c.source_opener()();
  ASSERT_TRUE(src);
  EvidenceSource& s = **src;
  EXPECT_EQ(s.top_folder().name, "case");
  ASSERT_EQ(s.folders().size(), 2u);
  EXPECT_EQ(source_folder_path(s, 1), "case/sub");
  std::set<std::string> subjects;
  const WalkSummary w = walk_messages(s, [&](std::size_t, const SourceRow& r) {
    auto m = s.open_message(r.id);
    ASSERT_TRUE(m);
    subjects.insert(r.subject);
  }, halvoren::platform::CancelFlag());
  EXPECT_EQ(w.messages, 3u);
  EXPECT_EQ(w.not_read, 1u);
  EXPECT_EQ(subjects, (std::set<std::string>{"First", "Second", "Third"}));
  // The file that could not be read keeps its reader's error kind; the text
  // is made when it is drawn.
  std::size_t refused = 0;
  for (std::size_t id = 0; id < 4; ++id) {
    auto m = s.open_message(id);
    if (m) continue;
    ++refused;
    EXPECT_EQ(m.error().kind, EvidenceErrorKind::NotCompoundFile);
    EXPECT_TRUE(evidence_error_text(m.error()).starts_with("not a compound file: ")) << evidence_error_text(m.error());
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_FALSE(c.worker_handle());  // a folder has no one evidence file
  EXPECT_TRUE(c.sha256());          // its manifest SHA-256
}

// One message file: one folder, one row, the message parsed from the bytes
// that were read and hashed; replaced while open, the record shown stays
// the one read, and a re-open is refused.
TEST(EvidenceContext, SingleMessageAndItsCustodyBinding) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", (dir.path() / "roaming").string());
  const fs::path path = dir.path() / "note.eml";
  write_file(path, eml("Only"));
  CustodySink sink;
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.set_custody(&sink);
  c.open(path);
  const std::uint64_t first = c.generation();
  testing_support::settle(c);
  ASSERT_EQ(c.kind(), SourceKind::SingleMessage);
  EXPECT_EQ(c.sha256(), testing_support::sha256_of(path));
  EXPECT_TRUE(c.custody_bound());
  sink.flush();
  EXPECT_EQ(sink.log_key(), c.sha256());
  auto src = c.source_opener()();
  ASSERT_TRUE(src);
  ASSERT_EQ((*src)->folders().size(), 1u);
  auto b = (*src)->rows(0)->next(5);
  ASSERT_EQ(b.rows.size(), 1u);
  EXPECT_EQ(b.rows[0].subject, "Only");

  write_file(dir.path() / "new.eml", eml("Replaced"));
  fs::rename(dir.path() / "new.eml", path);
  auto m = (*src)->open_message(b.rows[0].id);
  ASSERT_TRUE(m);
  EXPECT_EQ(read_head(*c.worker_handle(), 4096), eml("Only"));
  ASSERT_FALSE(c.reopen_checked());
  EXPECT_EQ(c.reopen_checked().error().kind, EvidenceErrorKind::EvidenceChanged);

  // The next open is a new generation; the previous source is gone.
  c.open(dir.path() / "missing.pst");
  EXPECT_GT(c.generation(), first);
  testing_support::settle(c);
  EXPECT_FALSE(c.kind());
  EXPECT_TRUE(c.store().error);
}

// A route already taken is the one followed: the path is not routed (nor
// its first bytes read) again.
TEST(EvidenceContext, OpensByTheRouteItIsGiven) {
  halvoren::testing::TempDir dir;
  const fs::path path = dir.path() / "note.eml";
  write_file(path, eml("Given"));
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  namespace browser = halvoren::browser;
  c.open(path, browser::EvidenceRoute{browser::EvidenceKind::EmlMessage, "dat", true});
  testing_support::settle(c);
  ASSERT_EQ(c.kind(), SourceKind::SingleMessage);
  // Routed again, the name would have said .eml and nothing of content.
  EXPECT_TRUE(c.loose().status.text().starts_with(halvoren::loose::opened_by_content_text("dat"))) << c.loose().status;
}

// An OLM archive: its members as rows, keyed by the archive file's own
// SHA-256. Replaced while open, a member is not read from the new file: the
// checked re-open refuses it.
TEST(EvidenceContext, OlmArchiveMembersAreReadOnlyFromTheArchiveOpened) {
  halvoren::testing::TempDir dir;
  auto member = [](const std::string& subject) {
    return "<?xml version=\"1.0\"?><emails><email><OPFMessageCopySubject>" + subject +
           "</OPFMessageCopySubject></email></emails>";
  };
  const fs::path path = dir.path() / "mail.olm";
  halvoren::loose::test::write_zip(path, {{"com.microsoft.__Messages/Inbox/message_1.xml", member("One")},
                                          {"com.microsoft.__Messages/Sent/message_2.xml", member("Two")}});
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.open(path);
  testing_support::settle(c);
  ASSERT_EQ(c.kind(), SourceKind::OlmArchive);
  EXPECT_EQ(c.sha256(), testing_support::sha256_of(path));
  auto src = c.source_opener()();
  ASSERT_TRUE(src);
  std::vector<std::uint64_t> ids;
  const WalkSummary w = walk_messages(**src, [&](std::size_t, const SourceRow& r) { ids.push_back(r.id); },
                                      halvoren::platform::CancelFlag());
  ASSERT_EQ(w.messages, 2u);
  ASSERT_TRUE((*src)->open_message(ids[0]));

  halvoren::loose::test::write_zip(dir.path() / "new.olm", {{"com.microsoft.__Messages/Inbox/message_1.xml", member("Other")}});
  fs::rename(dir.path() / "new.olm", path);
  auto m = (*src)->open_message(ids[0]);
  ASSERT_FALSE(m);
  EXPECT_EQ(evidence_error_text(m.error()), "The evidence file changed while it was open.");
  EXPECT_TRUE(c.worker_handle());
}

// A message file replaced at its path before its read ended: what was read
// may be the other file, so nothing of it is shown or bound.
TEST(EvidenceContext, AMessageReplacedWhileItIsReadIsNotShown) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", (dir.path() / "roaming").string());
  const fs::path path = dir.path() / "note.eml";
  write_file(path, eml("Opened"));
  CustodySink sink;
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.set_custody(&sink);
  c.open(path);
  write_file(dir.path() / "new.eml", eml("Replaced"));
  fs::rename(dir.path() / "new.eml", path);
  testing_support::settle(c);
  EXPECT_FALSE(c.kind());
  EXPECT_EQ(c.loose().error, "The evidence file changed while it was open.");
  EXPECT_FALSE(c.custody_bound());
  sink.flush();
  EXPECT_FALSE(sink.log_key());
}

// The loose side's jobs run on the board too: an archive that does not open
// is still hashed whole (a sparse 4 GiB file: long enough to be seen), under
// the open's generation, listed for the status bar and cancelled with it.
TEST(EvidenceContext, LooseJobsRunOnTheBoardUnderTheOpensGeneration) {
  halvoren::testing::TempDir dir;
  const fs::path olm = dir.path() / "big.olm";
  write_file(olm, "PK");
  fs::resize_file(olm, 4ull << 30);
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.open(olm);
  const auto running = board.running();
  ASSERT_FALSE(running.empty());
  EXPECT_EQ(running.front().feature, "loose");
  EXPECT_EQ(running.front().name, "Listing the archive");
  EXPECT_EQ(running.front().generation, c.generation());
  c.close();
  EXPECT_TRUE(board.wait_all(std::chrono::milliseconds(20000)));
}

// Closing the evidence cancels the jobs of its generation on the board.
TEST(EvidenceContext, ClosingCancelsTheJobsOfItsGeneration) {
  halvoren::testing::TempDir dir;
  const fs::path path = store_with(dir.path() / "case.pst", "Inbox", 3);
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.open(path);
  const std::uint64_t g = c.generation();
  auto job = board.start<int>("test", "Waiting", g, [](const auto& tx, const auto& cancel) {
    while (!cancel.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tx.send(1);
  });
  c.close();
  bool ended = false;
  for (int i = 0; i < 10000 && !ended; ++i) {
    auto r = job.events.try_recv();
    ended = r.has_value() || r.closed();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended);
  EXPECT_NE(c.generation(), g);
}

// The store side's jobs too: while a large store is still being hashed,
// every job listed (the hash, the open and what the open started) is the
// store's under the open's generation, and closing the evidence ends them
// all without waiting for the hash (a sparse 64 GiB tail).
TEST(EvidenceContext, StoreJobsRunUnderTheOpensGenerationAndEndWithIt) {
  halvoren::testing::TempDir dir;
  const fs::path path = store_with(dir.path() / "case.pst", "Inbox", 3);
  fs::resize_file(path, 64ull << 30);
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.open(path);
  const std::uint64_t g = c.generation();
  for (int i = 0; i < 60000 && c.store().open_rx; ++i) {
    c.update_store();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto running = board.running();
  ASSERT_FALSE(running.empty());
  bool hashing = false;
  for (const auto& j : running) {
    SCOPED_TRACE(j.name);
    EXPECT_EQ(j.generation, g);
    hashing = hashing || (j.feature == "store" && j.name == "Evidence hash");
  }
  EXPECT_TRUE(hashing);
  c.close();
  EXPECT_TRUE(board.wait_all(std::chrono::milliseconds(20000)));
}

// An open gate refuses both forms of open while it answers: what is open
// stays open, in the same generation; once it lets go, opening works.
TEST(EvidenceContext, AnOpenGateRefusesBothFormsOfOpen) {
  halvoren::testing::TempDir dir;
  const fs::path first = dir.path() / "first.eml", second = dir.path() / "second.eml";
  write_file(first, eml("First"));
  write_file(second, eml("Second"));
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.open(first);
  testing_support::settle(c);
  ASSERT_EQ(c.kind(), SourceKind::SingleMessage);
  const std::uint64_t generation = c.generation();
  bool busy = true;
  c.add_open_gate([&]() -> std::optional<halvoren::uicore::LocalText> {
    if (!busy) return std::nullopt;
    return halvoren::uicore::LocalText("busy");
  });
  ASSERT_TRUE(c.open_refused());
  EXPECT_EQ(c.open_refused()->text(), "busy");
  namespace browser = halvoren::browser;
  c.open(second);
  c.open(second, browser::EvidenceRoute{browser::EvidenceKind::EmlMessage, "eml", false});
  testing_support::settle(c);
  EXPECT_EQ(c.path(), first);
  EXPECT_EQ(c.generation(), generation);
  EXPECT_EQ(c.kind(), SourceKind::SingleMessage);
  busy = false;
  EXPECT_FALSE(c.open_refused());
  c.open(second);
  testing_support::settle(c);
  EXPECT_EQ(c.path(), second);
  EXPECT_GT(c.generation(), generation);
}

// Whether a store is open is one question with one answer: only a PST
// store that its reader opened over the opened file is; nothing open, a
// store still opening, a file that is no store, a loose folder or a single
// message are not, nor a store once closed.
TEST(EvidenceContext, AStoreIsOpenOnlyWhenItsReaderOpenedIt) {
  halvoren::testing::TempDir dir;
  const fs::path store = store_with(dir.path() / "case.pst", "Inbox", 2);
  const fs::path junk = dir.path() / "junk.pst";
  write_file(junk, std::string(4096, 'x'));
  const fs::path folder = dir.path() / "loose";
  write_file(folder / "a.eml", eml("First"));
  const fs::path note = dir.path() / "note.eml";
  write_file(note, eml("Only"));

  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  EXPECT_FALSE(c.store_open());  // nothing open
  c.open(store);
  EXPECT_FALSE(c.store_open());  // still opening on its worker
  testing_support::settle(c);
  ASSERT_EQ(c.kind(), SourceKind::PstStore);
  EXPECT_TRUE(c.store_open());
  c.close();
  EXPECT_FALSE(c.store_open());

  struct Case {
    fs::path path;
    bool scan_folder;
  };
  for (const Case& k : {Case{junk, false}, Case{folder, true}, Case{note, false}}) {
    c.open(k.path);
    if (k.scan_folder) halvoren::loose::start_email_folder_scan(c.loose(), true);
    testing_support::settle(c);
    EXPECT_FALSE(c.store_open()) << k.path;
    c.close();
  }
}
