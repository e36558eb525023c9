// Files whose extension does not say are routed by their first bytes.
#include "src/loose/content_route.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/platform/channel.hpp"
#include "lib/testing/testing.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/folder_scan.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/loose/tests/test_files.hpp"

using namespace halvoren::loose;
namespace ht = halvoren::testing;
using halvoren::loose::test::write_text;

namespace {

ContentKind head_kind(const std::string& s) {
  return content_kind_of_head(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace

TEST(ContentRoute, WhichExtensionsAreRoutedByContent) {
  for (const char* e : {"txt", "", "dat", "bak", "msgx"}) EXPECT_TRUE(routes_by_content(e)) << e;
  for (const char* e : {"pst", "ost", "olm", "msg", "eml"}) EXPECT_FALSE(routes_by_content(e)) << e;
}

TEST(ContentRoute, FirstBytes) {
  struct Case {
    std::string head;
    ContentKind kind;
  } cases[] = {
      {"", ContentKind::Empty},
      {std::string("!BDN\x00\x00\x00\x00SM\x17\x00", 12), ContentKind::PstOrOst},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(100, '\0'), ContentKind::Msg},
      {"From: a@example.com\r\nSubject: hi\r\n\r\nbody", ContentKind::Eml},
      {"\xEF\xBB\xBFReceived: from x\r\n by y\r\nX-Other: 1\n\nbody", ContentKind::Eml},
      {"Subject: cut inside the hea", ContentKind::Eml},
      {"X-Only: a custom field\r\n\r\nbody", ContentKind::Unknown},  // no field a message carries
      {"Dear Sir,\r\nFrom: the text\r\n", ContentKind::Unknown},
      {" Subject: folded first\r\n\r\n", ContentKind::Unknown},
      {"From someone Thu Jan 1 00:00:00 2020\nFrom: a@b\n\n", ContentKind::Unknown},  // an mbox line
      {"PK\x03\x04rest", ContentKind::Unknown},  // a ZIP needs its member list
      {"%PDF-1.7\n", ContentKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(head_kind(c.head), c.kind) << c.head;
}

TEST(ContentRoute, FilesIncludingOlmArchives) {
  ht::TempDir dir;
  write_text(dir / "mail.txt", "Subject: s\r\nFrom: a@example.com\r\n\r\nbody");
  ht::write_file_bytes(dir / "item", test_support::build_msg({}));
  write_text(dir / "empty.dat", "");
  halvoren::loose::test::write_zip(dir / "mac.zip", {{"com.microsoft.__Messages/Inbox/message_0.xml", "<emails/>"}});
  halvoren::loose::test::write_zip(dir / "other.zip", {{"readme.txt", "not an archive of mail"}});
  auto snap = ht::EvidenceSnapshot::take(dir / "mac.zip");
  EXPECT_EQ(sniff_file_content(dir / "mail.txt"), ContentKind::Eml);
  EXPECT_EQ(sniff_file_content(dir / "item"), ContentKind::Msg);
  EXPECT_EQ(sniff_file_content(dir / "empty.dat"), ContentKind::Empty);
  EXPECT_EQ(sniff_file_content(dir / "mac.zip"), ContentKind::Olm);
  EXPECT_EQ(sniff_file_content(dir / "mac.zip", false), ContentKind::Unknown);
  EXPECT_EQ(sniff_file_content(dir / "other.zip"), ContentKind::Unknown);
  EXPECT_EQ(sniff_file_content(dir / "missing"), ContentKind::Unknown);
  snap.expect_unchanged();
  EXPECT_EQ(opened_by_content_text("txt"), "Opened by content: the extension says .txt");
  EXPECT_EQ(opened_by_content_text(""), "Opened by content: the extension says (none)");
}

// Loose files and archive members above the size cap are listed with what
// was skipped, never shown as an empty message.
TEST(SizeCaps, LooseFileAboveTheCapIsNamed) {
  ht::TempDir dir;
  const auto big = dir / "huge.eml";
  write_text(big, "Subject: big\r\n\r\n");
  std::filesystem::resize_file(big, kMaxMessageBytes + 1);  // sparse: nothing is written
  auto e = read_loose_entry(dir.path(), big);
  ASSERT_TRUE(e.error);
  EXPECT_NE(loose_error_text(*e.error).find("not read: too large (" + std::to_string(kMaxMessageBytes + 1) + " bytes)"), std::string::npos)
      << loose_error_english(*e.error);
  EXPECT_FALSE(e.sha256);
  EXPECT_EQ(e.parsed.subject, "(parse failed)");
  EXPECT_EQ(e.parsed.file_size, kMaxMessageBytes + 1);
  auto listing = folder_manifest_listing({e}, {});
  EXPECT_NE(listing.find("huge.eml\tEML\t" + std::to_string(kMaxMessageBytes + 1) + "\t\tfailed: read "),
            std::string::npos)
      << listing;
}

TEST(SizeCaps, OlmMemberAboveTheCapIsNamed) {
  ht::TempDir dir;
  const auto archive = dir / "mac.olm";
  const std::string small = "<emails><email><OPFMessageCopySubject>x</OPFMessageCopySubject></email></emails>";
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  zip_source_t* src = zip_source_buffer(z, small.data(), small.size(), 0);
  const auto index = zip_file_add(z, "com.microsoft.__Messages/Inbox/message_0.xml", src, ZIP_FL_ENC_UTF_8);
  ASSERT_GE(index, 0);
  ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  // The member declares one byte more than the cap (stored, so its
  // compression ratio is 1): the local and the central header say so.
  auto bytes = ht::read_file_bytes(archive);
  const std::uint32_t declared = static_cast<std::uint32_t>(kMaxMessageBytes + 1);
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(declared >> (8 * i));
  };
  put32(22);
  const std::string central = "PK\x01\x02";
  auto it = std::search(bytes.begin(), bytes.end(), central.begin(), central.end());
  ASSERT_NE(it, bytes.end());
  put32(static_cast<std::size_t>(it - bytes.begin()) + 24);
  ht::write_file_bytes(archive, bytes);

  auto [tx, rx] = halvoren::platform::make_channel<EmailScanEvent>();
  open_olm_archive_worker(archive, std::move(tx), nullptr);
  EmailFolderState st;
  for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) apply_email_scan_event(st, std::move(*r.value));
  ASSERT_TRUE(st.done);
  ASSERT_EQ(st.entries.size(), 1u);
  ASSERT_TRUE(st.entries[0].error);
  EXPECT_NE(loose_error_text(*st.entries[0].error).find("not read: too large (" + std::to_string(declared) + " bytes)"), std::string::npos)
      << loose_error_english(*st.entries[0].error);
  EXPECT_EQ(st.entries[0].parsed.subject, "(parse failed)");
}
