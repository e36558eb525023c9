// The salvage that continues the OLM listing job when the archive's index
// does not open: the entries' relative paths, the event order and the
// summary note, the manifest digest, over hand-made members with no
// central directory, and through the listing worker itself.
#include <gtest/gtest.h>

#include <map>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/loose/salvage/olm_salvage_worker.hpp"
#include "src/recovery_methods/tests/olm_zip_builder.hpp"

using namespace halvoren;
using namespace halvoren::loose;
namespace fs = std::filesystem;
namespace zip = halvoren::recovery_methods::testing;

namespace {

std::string email_xml(const std::string& subject) {
  return "<emails><email><OPFMessageCopySubject>" + subject + "</OPFMessageCopySubject></email></emails>";
}

std::vector<EmailScanEvent> drain(platform::Receiver<EmailScanEvent>& rx) {
  std::vector<EmailScanEvent> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r.has_value()) break;
    out.push_back(std::move(*r.value));
  }
  return out;
}

// The events the listing worker sends for `path`, the salvage continuing it.
std::vector<EmailScanEvent> list(const fs::path& path) {
  auto file = evidence::EvidenceFile::open(path);
  EXPECT_TRUE(file);
  auto [tx, rx] = platform::make_channel<EmailScanEvent>();
  open_olm_archive_worker(path, file ? *file : nullptr, std::move(tx), {}, {}, salvage_olm_archive);
  return drain(rx);
}

}  // namespace

TEST(OlmSalvageWorker, RelativePathsOfLocatedAndCarvedMessages) {
  // The folder the archive's index would give, under RECOVERED.
  const std::pair<std::string, std::string> cases[] = {
      {"Accounts/a/com.microsoft.__Messages/Inbox/Sub/message_9.xml", "RECOVERED/a/Inbox/Sub/message_9.xml"},
      {"message_9.xml", "RECOVERED/(unknown folder)/message_9.xml"},
      {"com.microsoft.__Messages/message_9.xml", "RECOVERED/(unknown folder)/message_9.xml"},
      {"com.microsoft.__Messages/Inbox/message_1.xml", "RECOVERED/Local/Inbox/message_1.xml"},
      {"Local/com.microsoft.__Messages/Outlook2 PST/Inbox/message_00002.xml",
       "RECOVERED/Local/Outlook2 PST/Inbox/message_00002.xml"},
      {"x/com.microsoft.__Messages/Sent/message_2.xml", "RECOVERED/x/Sent/message_2.xml"},
  };
  for (const auto& [member, want] : cases) EXPECT_EQ(salvaged_header_path(member), want) << member;
  EXPECT_EQ(salvaged_carved_path(123456), "RECOVERED/carved/@123456");
}

TEST(OlmSalvageWorker, EventsFollowTheListingOrderWithTheSummaryAndManifest) {
  halvoren::testing::TempDir tmp;
  const std::string name = "Accounts/a/com.microsoft.__Messages/Inbox/Sub/message_9.xml";
  const std::string junk = "junk before the carved text ";
  const zip::ZipBytes first = zip::member(name, email_xml("Located"));
  const zip::ZipBytes carved = zip::text(junk + email_xml("Carved"));
  // The same member written again later, and one cut short.
  const zip::ZipBytes again = zip::member(name, email_xml("Again"));
  const zip::ZipBytes cut = zip::member("Local/com.microsoft.__Messages/Inbox/message_3.xml", "<emails>", 0, 5000);
  const fs::path path = zip::write_file(tmp.path(), "damaged.olm", zip::cat({first, carved, again, cut}));

  const auto events = list(path);
  ASSERT_EQ(events.size(), 7u);
  ASSERT_TRUE(std::holds_alternative<scan_event::Salvaging>(events[0]));
  EXPECT_TRUE(std::get<scan_event::Salvaging>(events[0]).open_error.starts_with("not a readable OLM container"))
      << std::get<scan_event::Salvaging>(events[0]).open_error;
  ASSERT_TRUE(std::holds_alternative<scan_event::Total>(events[1]));
  EXPECT_EQ(std::get<scan_event::Total>(events[1]).count, 3u);
  ASSERT_TRUE(std::holds_alternative<scan_event::Failed>(events[2]));
  EXPECT_EQ(std::get<scan_event::Failed>(events[2]).text,
            "Salvaged 3 message(s): 2 located, 1 carved, 1 member(s) cut short, 0 unreadable");
  struct Want {
    std::string rel_path, subject, sha256;
  };
  const std::uint64_t carved_at = first.size() + junk.size();
  const std::uint64_t again_data = first.size() + carved.size() + 30 + name.size();
  const Want want[] = {
      {"RECOVERED/a/Inbox/Sub/message_9.xml", "Located", integrity::sha256_hex(email_xml("Located"))},
      {"RECOVERED/carved/@" + std::to_string(carved_at), "Carved", integrity::sha256_hex(email_xml("Carved"))},
      {"RECOVERED/a/Inbox/Sub/message_9.xml @" + std::to_string(again_data), "Again",
       integrity::sha256_hex(email_xml("Again"))},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::holds_alternative<scan_event::Entry>(events[3 + i])) << i;
    const EmailEntry& e = *std::get<scan_event::Entry>(events[3 + i]).entry;
    EXPECT_EQ(e.rel_path, want[i].rel_path);
    EXPECT_EQ(e.parsed.subject, want[i].subject);
    EXPECT_EQ(e.sha256, want[i].sha256);
    EXPECT_EQ(e.path, path);
    EXPECT_EQ(e.kind, LooseMessageKind::Olm);
    EXPECT_EQ(e.parsed.source_format, LooseMessageKind::Olm);
    // Not read through the archive's index, but from where it was found.
    EXPECT_FALSE(e.olm_member);
    ASSERT_TRUE(e.salvaged);
    EXPECT_EQ(e.salvaged->carved, i == 1);
    EXPECT_FALSE(e.error);
    pairs.emplace_back(want[i].rel_path, want[i].sha256);
  }
  ASSERT_TRUE(std::holds_alternative<scan_event::Done>(events[6]));
  const auto& done = std::get<scan_event::Done>(events[6]);
  EXPECT_EQ(done.manifest_sha256, manifest_sha256(pairs));
  ASSERT_TRUE(done.archive);
  EXPECT_TRUE(done.archive->salvaged);
  EXPECT_EQ(done.archive->sha256, integrity::sha256_hex(std::string_view(
                                      reinterpret_cast<const char*>(zip::cat({first, carved, again, cut}).data()),
                                      fs::file_size(path))));
  // The same file again gives the same events.
  const auto twice = list(path);
  ASSERT_EQ(twice.size(), events.size());
  EXPECT_EQ(std::get<scan_event::Done>(twice[6]).manifest_sha256, done.manifest_sha256);
}

TEST(OlmSalvageWorker, NothingRecoverable) {
  halvoren::testing::TempDir tmp;
  const struct {
    std::string what;
    zip::ZipBytes bytes;
    std::string summary;
  } cases[] = {
      {"bytes with no member and no element", zip::text("not an archive at all"),
       "Salvaged 0 message(s): 0 located, 0 carved, 0 member(s) cut short, 0 unreadable"},
      {"a lone member cut short", zip::member("a/message_1.xml", "<emails><em", 0, 9000),
       "Salvaged 0 message(s): 0 located, 0 carved, 1 member(s) cut short, 0 unreadable"},
      {"a deflated member", zip::member("a/message_1.xml", "\x78\x9c deflated", 8),
       "Salvaged 0 message(s): 0 located, 0 carved, 0 member(s) cut short, 1 unreadable"},
  };
  for (const auto& c : cases) {
    const auto events = list(zip::write_file(tmp.path(), "empty.olm", c.bytes));
    ASSERT_EQ(events.size(), 4u) << c.what;
    EXPECT_EQ(std::get<scan_event::Total>(events[1]).count, 0u) << c.what;
    EXPECT_EQ(std::get<scan_event::Failed>(events[2]).text, c.summary) << c.what;
    EXPECT_FALSE(std::get<scan_event::Done>(events[3]).manifest_sha256) << c.what;
  }
}
