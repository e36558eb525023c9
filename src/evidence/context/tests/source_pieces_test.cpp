// The source pieces every feature builds on: one attachment streamed in
// blocks, an attached message opened as the reading pane's source, and the
// walk from a store's root folder; for a store and for loose messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren::evidence;
namespace fs = std::filesystem;
namespace writer = halvoren::writer;
namespace bp = halvoren::bodies::prop;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Bytes that differ from block to block (a prime period).
Bytes pattern(std::size_t n, std::uint32_t seed) {
  // The period is exactly 251 because 7 and 251 share no factor. An 8192-byte block moves the
  // pattern on by 8192 % 251 = 160 places, so a block that is repeated, lost or swapped breaks the
  // comparison. With seed 1 the bytes start 1, 8, 15.
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return b;
}

// What a stream gave up to its end or its first error. Bytes read before an error are kept, and
// `blocks` counts non-empty blocks only.
struct Drained {
  Bytes bytes;
  std::size_t blocks = 0;
  std::optional<EvidenceError> error;
};

// Pulls blocks until an empty one, which is how a stream marks its end, or until an error. The
// bound on the loop turns a stream that never ends into a test failure instead of a hang.
Drained drain(AttachmentStream& s) {
  Drained d;
  for (int guard = 0; guard < 100000; ++guard) {
    auto block = s.next();
    if (!block) {
      d.error = block.error();
      return d;
    }
    if (block->empty()) return d;
    ++d.blocks;
    d.bytes.insert(d.bytes.end(), block->begin(), block->end());
  }
  ADD_FAILURE() << "the stream never ended";
  return d;
}

// Opens the evidence and hands back its source, or null when there is no opener or the opener
// fails, so callers assert on the pointer before use. The opener is asked for only after settle()
// has returned.
std::unique_ptr<EvidenceSource> open_source(EvidenceContext& c, const fs::path& path) {
  c.open(path);
  testing_support::settle(c);
  auto src = c.source_opener() ? c.source_opener()() : std::unexpected(EvidenceError{});
  if (!src) return nullptr;
  return std::move(*src);
}

// Copies each row in walk order. The cancel flag is a fresh one that nothing sets, so the walk is
// not cut short from here.
std::vector<SourceRow> all_rows(EvidenceSource& s) {
  std::vector<SourceRow> rows;
  walk_messages(s, [&](std::size_t, const SourceRow& r) { rows.push_back(r); }, halvoren::platform::CancelFlag());
  return rows;
}

}  // namespace

// A store: a 300 KB attachment comes in many blocks of the file, each read
// when asked for, the bytes exactly those written; a small one in one
// block; an attached message opens as a message with its own attachment.
TEST(SourcePieces, StoreAttachmentsStreamAndAttachedMessagesOpen) {
  halvoren::testing::TempDir dir;
  // Three seeds and three sizes, so bytes taken from the wrong attachment cannot compare equal.
  const Bytes big = pattern(300000, 1), small = pattern(40, 2), inner_bytes = pattern(9000, 3);
  auto inner = std::make_shared<writer::MessageSpec>(writer::MessageSpec{.subject = "Inner", .body_text = "Inside."});
  inner->attachments.push_back({"inner.bin", inner_bytes, {}, nullptr});
  writer::FixtureStore fx;
  auto inbox = fx.folder("Inbox");
  writer::MessageSpec m{.subject = "Outer"};
  m.attachments.push_back({"big.bin", big, {}, nullptr});
  m.attachments.push_back({"small.txt", small, {}, nullptr});
  m.attachments.push_back({"forwarded", {}, {}, inner});
  fx.message(inbox, m);
  const fs::path path = dir.path() / "case.pst";
  fx.save(path);
  // Taken after the save and before the first open, so the check at the end covers every read in
  // between.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  // Declared before the context that is given its address, so it is destroyed after it; the same
  // order is kept in the other tests.
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  auto s = open_source(c, path);
  ASSERT_TRUE(s);
  const auto rows = all_rows(*s);
  ASSERT_EQ(rows.size(), 1u);
  const std::uint64_t id = rows[0].id;
  auto listed = s->open_message(id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->attachments.size(), 3u);

  // Attachments are looked up by name, so the test does not depend on the order the store lists
  // them in.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < listed->attachments.size(); ++i) index[listed->attachments[i].name] = i;
  // Checked first because operator[] on a missing name would insert index 0 and quietly test the
  // wrong attachment.
  ASSERT_TRUE(index.contains("big.bin") && index.contains("small.txt"));

  auto a = s->open_attachment(id, index["big.bin"]);
  ASSERT_TRUE(a) << evidence_error_text(a.error());
  EXPECT_EQ(a->name, "big.bin");
  EXPECT_FALSE(a->is_message);
  Drained d = drain(*a);
  ASSERT_FALSE(d.error) << evidence_error_text(*d.error);
  EXPECT_TRUE(d.bytes == big);
  // 300000 / 8192 is about 36.6, so blocks of at most 8 KB mean at least 37 of them. The bound of
  // 30 leaves some room, yet fails if the attachment arrives whole.
  EXPECT_GT(d.blocks, 30u);  // one block of the file at a time (at most 8 KB each)

  auto b = s->open_attachment(id, index["small.txt"]);
  ASSERT_TRUE(b);
  d = drain(*b);
  EXPECT_TRUE(d.bytes == small);
  EXPECT_EQ(d.blocks, 1u);

  // The attached message is found by elimination, so the test makes no demand on the name it is
  // listed under.
  std::optional<std::size_t> forwarded;
  for (std::size_t i = 0; i < listed->attachments.size(); ++i)
    if (i != index["big.bin"] && i != index["small.txt"]) forwarded = i;
  ASSERT_TRUE(forwarded);
  auto f = s->open_attachment(id, *forwarded);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_message);
  // An attached message streams no bytes and no error is asked about here; its content is reached
  // through open_attached_message below.
  EXPECT_TRUE(drain(*f).bytes.empty());
  auto attached = s->open_attached_message(id, *forwarded);
  ASSERT_TRUE(attached) << evidence_error_text(attached.error());
  ASSERT_TRUE(attached->props.text(bp::kSubject));
  EXPECT_EQ(*attached->props.text(bp::kSubject), "Inner");
  ASSERT_EQ(attached->attachments.size(), 1u);
  // The inner attachment's bytes are already in `data` of the opened message, with no stream
  // needed.
  EXPECT_TRUE(attached->attachments[0].data == inner_bytes);

  // Not an attached message, and an index past the list: refused, never read.
  EXPECT_FALSE(s->open_attached_message(id, index["big.bin"]));
  // Three attachments make 0 to 2 the valid indexes, so 3 is the first one past the end.
  EXPECT_FALSE(s->open_attachment(id, 3));
  EXPECT_FALSE(s->open_attached_message(id, 7));
  // An id that opens no message must fail as well, even with an index that would otherwise be in
  // range.
  EXPECT_FALSE(s->open_attachment(0x7FFFFFF4, 0));
  snap.expect_unchanged();
}

// Loose messages: an EML's attachment handed out in blocks, its attached
// message (message/rfc822) opened as a message.
TEST(SourcePieces, LooseAttachmentsStreamAndAttachedMessagesOpen) {
  halvoren::testing::TempDir dir;
  // 3 MiB of 'x' with a letter at each 97th byte: 'a' at 0, 't' at 97 (97 % 26 = 19), 'm' at 194.
  // The payload has letters only, so it cannot contain a line break or the "--b1" boundary and
  // must come back unchanged.
  std::string payload(3 << 20, 'x');
  for (std::size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
  const std::string eml =
      "From: Alice <alice@example.com>\r\nTo: Bob <bob@example.com>\r\nSubject: Outer\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nHello.\r\n"
      "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n\r\n" +
      payload +
      "\r\n--b1\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"fwd.eml\"\r\n\r\n"
      "From: Carol <carol@example.com>\r\nSubject: Inner\r\n\r\nInside.\r\n"
      "--b1--\r\n";
  const fs::path path = dir.path() / "note.eml";
  // Binary mode keeps each \r\n as written on every platform. The temporary stream closes at the
  // end of this statement, so the file is complete before it is opened as evidence.
  std::ofstream(path, std::ios::binary) << eml;
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  auto s = open_source(c, path);
  ASSERT_TRUE(s);
  const auto rows = all_rows(*s);
  ASSERT_EQ(rows.size(), 1u);
  auto listed = s->open_message(rows[0].id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->attachments.size(), 2u);
  ASSERT_EQ(listed->attachments[0].name, "a.bin");

  auto a = s->open_attachment(rows[0].id, 0);
  ASSERT_TRUE(a);
  Drained d = drain(*a);
  EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), payload);
  // 3 MiB in three blocks is 1 MiB a block on average, far larger than the store's blocks; a
  // change of the loose block size shows up here.
  EXPECT_EQ(d.blocks, 3u);

  auto f = s->open_attachment(rows[0].id, 1);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_message);
  auto attached = s->open_attached_message(rows[0].id, 1);
  ASSERT_TRUE(attached) << evidence_error_text(attached.error());
  EXPECT_EQ(*attached->props.text(bp::kSubject), "Inner");
  // Index 0 is plain data, so it is refused as a message; with two attachments, index 2 is the
  // first past the end.
  EXPECT_FALSE(s->open_attached_message(rows[0].id, 0));
  EXPECT_FALSE(s->open_attachment(rows[0].id, 2));
}

// A .msg file's embedded message is read with it and opens as a message,
// its own attachment with it.
TEST(SourcePieces, AnMsgFilesEmbeddedMessageOpens) {
  namespace ts = halvoren::loose::test_support;
  // The file is built from the inside out: each storage is filled before it is put into its
  // parent.
  ts::MsgStorageSpec inner_attachment;
  inner_attachment.unicode(0x3707, "inner.txt").int32(0x3705, 1).binary(0x3701, "inside");
  ts::MsgStorageSpec inner;
  inner.unicode(0x0037, "Inner").unicode(0x1000, "Inner body.");
  // Names and storages are parallel lists, one name for each nested storage.
  inner.storage_names = {"__attach_version1.0_#00000000"};
  inner.storages = {inner_attachment};
  ts::MsgStorageSpec forwarded;
  // Property 0x3705 is 5 here, where the attachment holds a message, and 1 on the inner
  // attachment, which holds bytes.
  forwarded.unicode(0x3001, "Forwarded").int32(0x3705, 5);
  // The content sits under 3701 as in the inner attachment, but as a nested storage instead of a
  // binary value.
  forwarded.storage_names = {"__substg1.0_3701000D"};
  forwarded.storages = {inner};
  ts::MsgSpec outer;
  outer.root.unicode(0x0037, "Outer").unicode(0x001A, "IPM.Note");
  outer.attachments = {forwarded};
  halvoren::testing::TempDir dir;
  const fs::path path = dir.path() / "outer.msg";
  halvoren::testing::write_file_bytes(path, ts::build_msg(outer));
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  auto s = open_source(c, path);
  ASSERT_TRUE(s);
  const auto rows = all_rows(*s);
  ASSERT_EQ(rows.size(), 1u);
  auto f = s->open_attachment(rows[0].id, 0);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_message);
  auto attached = s->open_attached_message(rows[0].id, 0);
  ASSERT_TRUE(attached) << evidence_error_text(attached.error());
  EXPECT_EQ(*attached->props.text(bp::kSubject), "Inner");
  ASSERT_EQ(attached->attachments.size(), 1u);
  EXPECT_EQ(attached->attachments[0].name, "inner.txt");
  EXPECT_TRUE(attached->attachments[0].data == (Bytes{'i', 'n', 's', 'i', 'd', 'e'}));
}

// From the root folder: the root first (depth 0), then every sub-tree
// below it, the top folder's among them; each folder once, every message
// of the top walk found again.
TEST(SourcePieces, AWalkFromTheRootFolderCoversEverySubTree) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  auto inbox = fx.folder("Inbox");
  auto sub = fx.folder("Projects", inbox);
  // Five messages here and one in the subfolder make the six that the root walk must count.
  for (int i = 0; i < 5; ++i) fx.message(inbox, {.subject = "In " + std::to_string(i)});
  fx.message(sub, {.subject = "Plan"});
  const fs::path path = dir.path() / "case.pst";
  fx.save(path);
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  auto s = open_source(c, path);
  ASSERT_TRUE(s);
  const auto& root = s->folders_from(WalkFrom::Root);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root[0].id, 0x122u);
  EXPECT_EQ(root[0].depth, 0u);
  std::set<std::uint64_t> ids;
  bool top_seen = false;
  for (const auto& f : root) {
    // Rows with first_listing set are left out of `ids`. For the others a failed insert means that
    // a folder was listed twice.
    if (f.first_listing) continue;
    EXPECT_TRUE(ids.insert(f.id).second) << f.name;
    top_seen = top_seen || f.id == s->top_folder().id;
    // The address comparison picks out the first row, the only one allowed depth 0.
    if (&f != &root[0]) EXPECT_GE(f.depth, 1u);
  }
  EXPECT_TRUE(top_seen);
  EXPECT_GT(root.size(), s->folders().size());
  EXPECT_EQ(s->folders_from(WalkFrom::Top).size(), s->folders().size());

  // Multisets, not sets, so a message delivered twice by one walk makes the comparison fail.
  std::multiset<std::string> from_top, from_root;
  const WalkSummary top = walk_messages(*s, [&](std::size_t, const SourceRow& r) { from_top.insert(r.subject); },
                                        halvoren::platform::CancelFlag());
  WalkProgress progress;
  const WalkSummary all = walk_messages(
      *s, [&](std::size_t, const SourceRow& r) { from_root.insert(r.subject); }, halvoren::platform::CancelFlag(),
      WalkFrom::Root, &progress);
  EXPECT_EQ(from_root, from_top);
  EXPECT_EQ(all.messages, 6u);
  EXPECT_EQ(all.not_read, 0u);
  // The summary counts distinct folders, as `ids` does, while the progress below counts every row
  // of the list, including those with first_listing set.
  EXPECT_EQ(all.folders, ids.size());
  EXPECT_EQ(progress.folders_done.load(), root.size());
  EXPECT_GT(all.folders, top.folders);
}

// A loose source has no root above its top folder: both walks are one.
TEST(SourcePieces, ALooseWalkFromTheRootIsItsTopWalk) {
  halvoren::testing::TempDir dir;
  const fs::path path = dir.path() / "note.eml";
  std::ofstream(path, std::ios::binary) << "From: a@example.com\r\nSubject: Only\r\n\r\nHi.\r\n";
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  auto s = open_source(c, path);
  ASSERT_TRUE(s);
  // Compares addresses: a loose source must return the very same list, not an equal copy.
  EXPECT_EQ(&s->folders_from(WalkFrom::Root), &s->folders());
  // The row callback is empty, so this also checks that a walk without one still fills in its
  // counts.
  const WalkSummary w = walk_messages(*s, {}, halvoren::platform::CancelFlag(), WalkFrom::Root);
  EXPECT_EQ(w.messages, 1u);
  EXPECT_EQ(w.not_read, 0u);
}
