// Report attachment entries: the constructor's hash, the JSON forms, and the
// entries of a writer-built store's message read through the evidence
// source the window uses.
#include <gtest/gtest.h>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/report/report_message.hpp"
#include "src/report/source_attachments.hpp"

namespace halvoren::report {
namespace {
using Bytes = std::vector<std::uint8_t>;

// SHA-256 of zero bytes, written out so that the hash of an empty file is checked against a fixed
// value.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An entry made from bytes has their size and hash at once, while a link or an unreadable entry
// keeps size 0 and an empty hash. The empty file shows the difference: its size is also 0, but its
// hash is that of zero bytes.
TEST(ReportAttachmentEntry, HashSizeAndJson) {
  const auto empty_file = report_attachment_entry("empty.bin", ReportAttachmentKind::File, {});
  EXPECT_EQ(empty_file.size, 0u);
  EXPECT_EQ(empty_file.sha256, kEmptySha);
  const auto link = link_attachment_entry("plan.docx", "\\\\server\\share\\plan.docx");
  const auto unread = unreadable_attachment_entry("x\"y", "block 0x40 not found");
  const auto named = report_attachment_entry("q\"b\\s\tt\x01" "\xd0\x96/.txt", ReportAttachmentKind::Message, Bytes{'a'});
  EXPECT_EQ(link.sha256, "");
  EXPECT_EQ(link.size, 0u);
  const auto json = attachment_json({empty_file, link, unread, named});
  ASSERT_EQ(json.size(), 4u);
  EXPECT_EQ(json[0], std::string(R"({"name": "empty.bin", "kind": "file", "bytes": 0, "sha256": ")") +
                         std::string(kEmptySha) + "\"}");
  // A link adds a target key and an unreadable entry a reason key; the other two kinds end after
  // sha256. Each backslash of the target is doubled, so the leading two appear as four.
  EXPECT_EQ(json[1], R"({"name": "plan.docx", "kind": "link", "bytes": 0, "sha256": "", "target": "\\\\server\\share\\plan.docx"})");
  EXPECT_EQ(json[2], R"({"name": "x\"y", "kind": "unreadable", "bytes": 0, "sha256": "", "reason": "block 0x40 not found"})");
  EXPECT_EQ(json[3], std::string(R"({"name": "q\"b\\s\tt\u0001)") + "\xd0\x96" + R"(/.txt", "kind": "message", "bytes": 1, "sha256": ")" +
                         integrity::sha256_hex(std::string_view("a")) + "\"}");
  EXPECT_EQ(recipient_json({{"Ann \"A\"", "ann@x.org"}, {"", ""}}),
            (std::vector<std::string>{R"({"name": "Ann \"A\"", "email": "ann@x.org"})", R"({"name": "", "email": ""})"}));
  // A control character without a short form takes four lower-case hex digits, as 0x1b does here,
  // while 0x7f is left as it is.
  EXPECT_EQ(json_escape(std::string_view("\r\n\x1b\x7f", 4)), "\\r\\n\\u001b\x7f");
}

TEST(ReportAttachmentEntry, StreamedBytesAreHashedAsTheyAreRead) {
  // The count lives outside the opener and is raised before a block is filled, so block 1 is three
  // times 'b' and block 2 three times 'c'. At 2 the reader returns an empty block, which ends the
  // stream.
  int blocks = 0;
  auto a = streamed_attachment_entry("s.bin", ReportAttachmentKind::File, [&blocks]() -> std::expected<AttachmentBlocks, std::string> {
    return AttachmentBlocks([&blocks]() -> std::expected<Bytes, std::string> {
      if (blocks == 2) return Bytes{};
      ++blocks;
      return Bytes(3, static_cast<std::uint8_t>('a' + blocks));
    });
  });
  std::string seen;
  auto read = read_attachment_bytes(a, [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
    seen.append(b.begin(), b.end());
    return {};
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(seen, "bbbccc");
  EXPECT_EQ(read->size, 6u);
  EXPECT_EQ(read->sha256, integrity::sha256_hex(std::string_view("bbbccc")));

  auto broken = streamed_attachment_entry("t.bin", ReportAttachmentKind::File, []() -> std::expected<AttachmentBlocks, std::string> {
    // The first call yields one byte and the second fails, so the error arrives after part of the
    // data has been read.
    return AttachmentBlocks([n = 0]() mutable -> std::expected<Bytes, std::string> {
      if (n++ == 0) return Bytes{1};
      return std::unexpected(std::string("data block 0x44 did not decode"));
    });
  });
  // With an empty sink the bytes are read but handed to nobody. The reader's error text comes back
  // unchanged, and sink_failed stays false because the source failed, not the receiver.
  auto failed = read_attachment_bytes(broken, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "data block 0x44 did not decode");
  EXPECT_FALSE(failed.error().sink_failed);
}

TEST(SourceReportAttachments, OneEntryPerAttachmentThroughTheEvidenceSource) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  writer::MessageSpec spec{.subject = "Three"};
  auto inner = std::make_shared<writer::MessageSpec>(writer::MessageSpec{.subject = "Inner note", .body_text = "inside"});
  spec.attachments = {{"a.txt", Bytes{'1', '2'}, {}, nullptr}, {"b.txt", Bytes{'3'}, {}, nullptr}, {"", {}, {}, inner}};
  fx.message(inbox, spec);
  fx.save(dir / "three.pst");

  evidence::testing_support::SettledEvidence ev(dir / "three.pst");
  auto source = ev.source();
  ASSERT_TRUE(source);
  const auto& folders = source->folders();
  // 0 means no message found yet; the loop stops at the first folder with a row, and the store was
  // given just one message.
  std::uint64_t id = 0;
  for (std::size_t f = 0; f < folders.size() && !id; ++f) {
    auto rows = source->rows(f)->next(10);
    if (!rows.rows.empty()) id = rows.rows[0].id;
  }
  ASSERT_NE(id, 0u);
  auto listing = source->open_message_listing(id);
  ASSERT_TRUE(listing);
  // The second attachment's data did not read: it stays, unreadable, named.
  listing->attachments[1].not_read = "data tree of node 0x8025 is damaged";
  const auto entries = source_report_attachments(source.get(), id, *listing);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].kind, ReportAttachmentKind::File);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[1].kind, ReportAttachmentKind::Unreadable);
  EXPECT_EQ(entries[1].name, "b.txt");
  EXPECT_EQ(entries[1].reason, "data tree of node 0x8025 is damaged");
  EXPECT_EQ(entries[1].sha256, "");
  EXPECT_EQ(entries[1].size, 0u);
  EXPECT_EQ(entries[2].kind, ReportAttachmentKind::Message);
  auto first = read_attachment_bytes(entries[0], {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sha256, integrity::sha256_hex(std::string_view("12")));
  auto embedded = read_attachment_bytes(entries[2], {});
  ASSERT_TRUE(embedded);
  EXPECT_GT(embedded->size, 0u);

  // No archive open: every entry says so.
  const auto closed = source_report_attachments(nullptr, id, *listing);
  ASSERT_EQ(closed.size(), 3u);
  // The listing still decides the number of entries, but without a source none keeps its name, not
  // even a.txt, and the closed archive replaces the second attachment's own reason.
  for (const auto& e : closed) {
    EXPECT_EQ(e.kind, ReportAttachmentKind::Unreadable);
    EXPECT_EQ(e.name, "(unnamed attachment)");
    EXPECT_EQ(e.reason, "archive not open for attachment reads");
  }
}

}  // namespace
}  // namespace halvoren::report
