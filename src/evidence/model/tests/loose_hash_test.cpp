// The hash that names loose evidence: a single .msg or .eml is hashed from
// the one buffer it is parsed from; an OLM archive is keyed by the SHA-256 of
// the .olm file itself (streamed, cancellable), its manifest SHA-256 kept in
// the OPEN_OLM detail and the log kept under that manifest key named first.
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/testing/testing.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/folder_scan.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/loose/open_loose.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/evidence/model/tests/session_fixture.hpp"
#include "src/loose/tests/test_files.hpp"

using namespace halvoren::loose;
namespace ht = halvoren::testing;
namespace fs = std::filesystem;

namespace {

using halvoren::loose::test::write_text;
using halvoren::loose::test::write_zip;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Builds a message with just a subject (0x0037) and a body (0x1000); the subject is what the
// parsed record is compared with.
std::vector<std::uint8_t> small_msg() {
  test_support::MsgSpec spec;
  spec.root.unicode(0x0037, "Built message").unicode(0x1000, "body text");
  return test_support::build_msg(spec);
}

const std::string kEml = "Subject: Built mail\r\nFrom: A <a@example.org>\r\n\r\nbody\r\n";

// The subject is pasted in without escaping, so it must not contain XML markup characters such as
// < or &.
std::string member_xml(const std::string& subject) {
  return "<?xml version=\"1.0\"?><emails><email><OPFMessageCopySubject>" + subject +
         "</OPFMessageCopySubject></email></emails>";
}

// Runs the worker on the calling thread and applies its events only after it has returned, so no
// waiting is needed and the state is as complete as it will get. A flag that is already cancelled
// gives a state whose done stays false.
EmailFolderState run_worker(const fs::path& archive, halvoren::platform::CancelFlag cancel = {}) {
  auto [tx, rx] = halvoren::platform::make_channel<EmailScanEvent>();
  open_olm_archive_worker(archive, std::move(tx), nullptr, cancel);
  EmailFolderState st;
  st.root = archive;
  for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) apply_email_scan_event(st, std::move(*r.value));
  return st;
}

using Session = halvoren::loose::test::SessionFixture;

}  // namespace

// Opens each kind twice, from a file and from a buffer, and expects the same subject, size and
// hash from both. The expected hash is computed separately, over the file in the first case and
// over the bytes in the second.
TEST(SingleMessageHash, IsOfTheOneBufferThatWasParsed) {
  ht::TempDir tmp;
  struct Case {
    const char* name;
    LooseMessageKind kind;
    std::vector<std::uint8_t> bytes;
    const char* subject;
  };
  const Case cases[] = {
      {"a.eml", LooseMessageKind::Eml, bytes_of(kEml), "Built mail"},
      {"a.msg", LooseMessageKind::Msg, small_msg(), "Built message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = tmp / c.name;
    ht::write_file_bytes(path, c.bytes);
    auto snap = ht::EvidenceSnapshot::take(path);
    auto r = open_single_message_file(path, c.kind);
    ASSERT_TRUE(r.message) << loose_error_english(r.message.error());
    EXPECT_EQ(r.message->subject, c.subject);
    ASSERT_TRUE(r.sha256);
    EXPECT_EQ(*r.sha256, ht::sha256_hex_of_file(path));
    EXPECT_EQ(r.evidence_size, c.bytes.size());
    snap.expect_unchanged();

    // From a buffer alone: the named path does not exist, so nothing is read
    // a second time, and record, size and hash all come from these bytes.
    auto b = open_single_message_bytes(tmp / "gone" / c.name, c.kind, c.bytes);
    ASSERT_TRUE(b.message) << loose_error_english(b.message.error());
    EXPECT_EQ(b.message->subject, c.subject);
    EXPECT_EQ(b.sha256, ht::sha256_hex_of(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(b.message->file_size, c.bytes.size());
    EXPECT_EQ(b.evidence_size, c.bytes.size());
  }
}

// Three failures at different stages. Once the bytes were read, the hash is kept although parsing
// fails; when the file is missing or over the cap, there is no hash, so a caller must check sha256
// apart from message.
TEST(SingleMessageHash, FailuresKeepTheReadersTextAndTheCap) {
  ht::TempDir tmp;
  // Read but not parseable: the hash of what was read is still there.
  write_text(tmp / "bad.msg", "plain text, not a compound file");
  auto bad = open_single_message_file(tmp / "bad.msg", LooseMessageKind::Msg);
  ASSERT_FALSE(bad.message);
  EXPECT_EQ(bad.message.error().kind, LooseErrorKind::NotCompoundFile);
  EXPECT_EQ(bad.sha256, ht::sha256_hex_of_file(tmp / "bad.msg"));

  // Not readable: the read error, no hash.
  auto gone = open_single_message_file(tmp / "missing.eml", LooseMessageKind::Eml);
  ASSERT_FALSE(gone.message);
  EXPECT_EQ(gone.message.error().kind, LooseErrorKind::ReaderFailed);
  EXPECT_TRUE(loose_error_text(gone.message.error()).starts_with("read ")) << loose_error_english(gone.message.error());
  EXPECT_FALSE(gone.sha256);

  // Over the cap (a sparse file): not read at all, the size in the error.
  const fs::path big = tmp / "big.eml";
  write_text(big, kEml);
  // truncate extends the file to one byte over the cap, the smallest size that must be refused,
  // without writing that much data.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxMessageBytes + 1)), 0);
  auto large = open_single_message_file(big, LooseMessageKind::Eml);
  ASSERT_FALSE(large.message);
  EXPECT_NE(loose_error_text(large.message.error()).find(too_large_text(kMaxMessageBytes + 1)), std::string::npos)
      << loose_error_english(large.message.error());
  EXPECT_FALSE(large.sha256);
}

// The same hash seen through the session: the open finishes over later frames, so the test runs
// frames until single is set. The evidence key must be that file's hash, and the open owes exactly
// one custody line.
TEST(SingleMessageHash, SessionShowsTheHashOfTheParsedFile) {
  ht::TempDir tmp;
  write_text(tmp / "one.eml", kEml);
  Session f;
  open_single_message(f.s, tmp / "one.eml", LooseMessageKind::Eml);
  ASSERT_TRUE(f.frames_until([&] { return f.s.single.has_value(); }));
  EXPECT_EQ(f.s.single->sha256, ht::sha256_hex_of_file(tmp / "one.eml"));
  EXPECT_EQ(loose_evidence_key(f.s), f.s.single->sha256);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].action, "OPEN_EML");
}

TEST(EvidenceFileHash, StreamsTheWholeFileAndStopsWhenCancelled) {
  ht::TempDir tmp;
  // Larger than one read buffer, not a multiple of it.
  std::vector<std::uint8_t> bytes((3u << 20) + 17);
  // i * 7 alone repeats every 256 bytes. Adding i >> 11 shifts the pattern by one every 2048 bytes
  // (byte 0 is 0, byte 2048 is 1), so neighbouring blocks differ and a skipped or repeated one
  // would show in the hash.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  ht::write_file_bytes(tmp / "e.olm", bytes);
  auto h = sha256_evidence_file(tmp / "e.olm", {});
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->sha256, ht::sha256_hex_of_file(tmp / "e.olm"));
  EXPECT_EQ(h->bytes, bytes.size());

  halvoren::platform::CancelFlag cancel;
  cancel.cancel();
  auto c = sha256_evidence_file(tmp / "e.olm", cancel);
  ASSERT_FALSE(c);
  // Cancelling has its own fixed error text, so a caller can tell it from a read failure.
  EXPECT_EQ(c.error(), kHashCancelled);

  // The link points to a file that was hashed just above, so the refusal is due to the link itself
  // and not to its target.
  fs::create_symlink(tmp / "e.olm", tmp / "link.olm");
  auto l = sha256_evidence_file(tmp / "link.olm", {});
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().starts_with("read ")) << l.error();
  auto d = sha256_evidence_file(tmp.path(), {});
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("not a regular file"), std::string::npos) << d.error();
}

// Two hashes are in play: the archive file's own, which is the key, and the manifest's, which is
// only quoted in the custody detail. The worker runs twice over the same file, first with no log
// under the manifest key and then with one.
TEST(OlmArchiveKey, IsTheArchiveFilesOwnHashWithTheManifestKept) {
  ht::TempDir tmp;
  // Set before the first run, so that the search for an earlier custody log stays within the
  // temporary directory.
  ht::ScopedEnv appdata("APPDATA", (tmp / "appdata").string());
  const fs::path olm = tmp / "a.olm";
  write_zip(olm, {{"com.microsoft.__Messages/Inbox/message_1.xml", member_xml("One")},
                  {"com.microsoft.__Messages/Sent/message_2.xml", member_xml("Two")}});
  auto snap = ht::EvidenceSnapshot::take(olm);
  auto st = run_worker(olm);
  ASSERT_TRUE(st.done);
  ASSERT_TRUE(st.archive);
  EXPECT_EQ(st.archive->sha256, ht::sha256_hex_of_file(olm));
  EXPECT_EQ(st.archive->bytes, fs::file_size(olm));
  EXPECT_EQ(st.archive->folders, 2u);
  ASSERT_TRUE(st.manifest_sha256);
  // Guards against the two hashes being mixed up, since the key and the manifest value are both
  // plain SHA-256 texts.
  EXPECT_NE(*st.manifest_sha256, *st.archive->sha256);
  EXPECT_FALSE(st.archive->previous_custody_log) << "no log exists under the manifest key yet";

  auto lines = olm_open_custody_lines(st, "2024-01-01T00:00:00.000Z");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].action, "OPEN_OLM");
  EXPECT_EQ(lines[0].target, olm.string());
  EXPECT_EQ(lines[0].detail, "folders=2 manifest_sha256=" + *st.manifest_sha256);
  EXPECT_EQ(lines[0].timestamp, "2024-01-01T00:00:00.000Z");

  // A log kept under the manifest key (as earlier versions keyed an
  // archive): the first line names it.
  const auto old_log = halvoren::integrity::custody_log_path(*st.manifest_sha256);
  ASSERT_TRUE(old_log);
  write_text(*old_log, "old log\n");
  // The worker has to run again because the earlier log is looked up during the run; the state
  // from the first run keeps its empty previous_custody_log.
  auto again = run_worker(olm);
  ASSERT_TRUE(again.archive);
  EXPECT_EQ(again.archive->previous_custody_log, *st.manifest_sha256 + ".log");
  lines = olm_open_custody_lines(again, "2024-01-01T00:00:00.000Z");
  // The order matters: the line naming the earlier log comes before OPEN_OLM.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].action, "CUSTODY_PREVIOUS_LOG");
  EXPECT_EQ(lines[0].target, *st.manifest_sha256 + ".log");
  EXPECT_EQ(lines[0].detail, "manifest_sha256=" + *st.manifest_sha256);
  EXPECT_EQ(lines[1].action, "OPEN_OLM");
  snap.expect_unchanged();
}

TEST(OlmArchiveKey, CancelledAndUnopenableArchives) {
  ht::TempDir tmp;
  ht::ScopedEnv appdata("APPDATA", (tmp / "appdata").string());
  const fs::path olm = tmp / "a.olm";
  write_zip(olm, {{"com.microsoft.__Messages/Inbox/message_1.xml", member_xml("One")}});
  halvoren::platform::CancelFlag cancel;
  // Cancelled before the worker starts, so the result does not depend on timing.
  cancel.cancel();
  auto st = run_worker(olm, cancel);
  EXPECT_FALSE(st.done) << "a cancelled run sends no Done";
  EXPECT_TRUE(st.entries.empty());

  // Not a ZIP: the file is still hashed, OPEN_OLM says why nothing was listed.
  write_text(tmp / "plain.olm", "not a zip");
  // The archive's hash does not depend on the container being readable, so the evidence still has
  // a key, and the custody line can carry the reason for the failure.
  auto bad = run_worker(tmp / "plain.olm");
  ASSERT_TRUE(bad.done);
  ASSERT_TRUE(bad.archive);
  EXPECT_EQ(bad.archive->sha256, ht::sha256_hex_of_file(tmp / "plain.olm"));
  auto lines = olm_open_custody_lines(bad, "t");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].detail.starts_with("not read: not a readable OLM container: ")) << lines[0].detail;
}

// While the listing runs there is no evidence key, so custody lines are held back in the session.
// When it ends they come out in order: the open, then what the user did meanwhile, then the
// manifest.
TEST(OlmArchiveKey, SessionHoldsItsLinesUntilTheListingEnds) {
  ht::TempDir tmp;
  ht::ScopedEnv appdata("APPDATA", (tmp / "appdata").string());
  const fs::path olm = tmp / "a.olm";
  write_zip(olm, {{"com.microsoft.__Messages/Inbox/message_1.xml", member_xml("One")}});

  Session f;
  start_olm_open(f.s, olm);
  EXPECT_TRUE(f.events.empty()) << "OPEN_OLM waits for the manifest and the archive's hash";
  EXPECT_FALSE(loose_evidence_key(f.s));
  // A line recorded while the listing runs comes after the open's own.
  f.s.folder->entries.push_back(EmailEntry{});
  f.s.folder->entries.back().rel_path = "early";
  select_email(f.s, 0);
  EXPECT_TRUE(f.events.empty());
  ASSERT_TRUE(f.frames_until([&] { return f.s.folder->done; }));
  EXPECT_EQ(loose_evidence_key(f.s), ht::sha256_hex_of_file(olm));
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[0].action, "OPEN_OLM");
  EXPECT_EQ(f.events[0].detail, "folders=1 manifest_sha256=" + *f.s.folder->manifest_sha256);
  EXPECT_EQ(f.events[1].action, "VIEW_EMAIL");
  EXPECT_EQ(f.events[1].detail, "early");
  // OPEN_OLM is written only after the listing, yet its timestamp must not be later than that of
  // the view recorded meanwhile.
  EXPECT_LE(f.events[0].timestamp, f.events[1].timestamp);
  EXPECT_EQ(f.events[2].action, "FOLDER_MANIFEST");

  // Another source before the listing ends: the worker is told to stop and
  // the open's line says the listing stopped.
  Session g;
  start_olm_open(g.s, olm);
  // Copied before the next scan begins, as the session may then hold another flag. The copy still
  // sees the cancellation because copies of a CancelFlag share their state.
  const auto flag = g.s.scan_cancel;
  write_text(tmp / "one.eml", kEml);
  request_email_folder_scan(g.s, tmp / "none");
  start_email_folder_scan(g.s, false);
  EXPECT_TRUE(flag.cancelled());
  // At least one, because the new folder scan may add lines of its own; only the first has to
  // belong to the stopped open.
  ASSERT_GE(g.events.size(), 1u);
  EXPECT_EQ(g.events[0].action, "OPEN_OLM");
  EXPECT_EQ(g.events[0].detail, "not read: listing stopped");
}

// Compares the reader's hash with the snapshot's for each sample that has a loose message kind.
// The hash is required even where the message does not parse; the size is compared only where it
// does.
TEST(SingleMessageHash, SampleFilesHashAsSha256sum) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  std::size_t checked = 0;
  for (const char* dir : {"msg", "eml"}) {
    std::error_code ec;
    // With the error_code overloads a missing or unreadable directory ends the loop instead of
    // throwing.
    for (auto it = fs::recursive_directory_iterator(*samples / dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      auto kind = loose_kind_of_path(it->path());
      if (!kind) continue;
      SCOPED_TRACE(it->path().string());
      auto snap = ht::EvidenceSnapshot::take(it->path());
      auto r = open_single_message_file(it->path(), *kind);
      ASSERT_TRUE(r.sha256);
      EXPECT_EQ(*r.sha256, snap.sha256_hex);
      if (r.message) {
        EXPECT_EQ(r.evidence_size, snap.size);
      }
      snap.expect_unchanged();
      ++checked;
    }
  }
  // Without this lower bound the test would pass even if the walk had found no files at all.
  EXPECT_GT(checked, 300u);
}
