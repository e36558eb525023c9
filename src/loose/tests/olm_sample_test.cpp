// The sample OLM archive against samples/reference/olm-SampleOLM.txt: 22
// messages (one per <emails> member) in 11 folders, 38 attachments.
#include <gtest/gtest.h>

#include <map>

#include "lib/platform/channel.hpp"
#include "lib/testing/testing.hpp"
#include "src/loose/folder_scan.hpp"
#include "src/loose/olm.hpp"
#include "src/loose/open_loose.hpp"

namespace ht = halvoren::testing;
using namespace halvoren::loose;

TEST(SampleOlm, IndexAndMessagesMatchReference) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  auto path = *samples / "olm/aspose/SampleOLM.olm";
  auto snap = ht::EvidenceSnapshot::take(path);
  auto idx = olm_open_archive(path);
  ASSERT_TRUE(idx.has_value()) << idx.error().display();
  std::map<std::string, std::size_t> per_folder;
  std::size_t messages = 0, attachments = 0, with_bytes = 0;
  for (const auto& g : idx->folders) {
    EXPECT_EQ(g.account, "Local");
    per_folder[g.folder] += g.members.size();
    for (const auto& member : g.members) {
      auto m = olm_parse_first_message(*idx, member);
      ASSERT_TRUE(m.has_value()) << m.error().display();
      ++messages;
      attachments += m->attachments.size();
      for (const auto& a : m->attachments) EXPECT_FALSE(a.data.has_value());
      auto full = open_loose_message(path, LooseMessageKind::Olm, member);
      ASSERT_TRUE(full.has_value()) << loose_error_english(full.error());
      for (const auto& a : full->attachments) with_bytes += a.data.has_value();
    }
  }
  EXPECT_EQ(messages, 22u);
  EXPECT_EQ(per_folder.size(), 11u);
  EXPECT_EQ(per_folder["Outlook2 PST/Inbox"], 6u);
  EXPECT_EQ(per_folder["Outlook2 PST/Inbox/Custom Folder"], 2u);
  EXPECT_EQ(per_folder["Outlook2 PST/Sent Items"], 6u);
  EXPECT_EQ(attachments, 38u);
  EXPECT_EQ(with_bytes, 38u);
  snap.expect_unchanged();
}

TEST(SampleOlm, WorkerListsEveryMemberWithStableManifest) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  auto path = *samples / "olm/aspose/SampleOLM.olm";
  auto snap = ht::EvidenceSnapshot::take(path);
  std::vector<std::optional<std::string>> digests;
  std::vector<std::vector<std::string>> orders;
  for (int run = 0; run < 2; ++run) {
    auto [tx, rx] = halvoren::platform::make_channel<EmailScanEvent>();
    open_olm_archive_worker(path, std::move(tx), nullptr);
    EmailFolderState st;
    for (;;) {
      auto r = rx.try_recv();
      if (!r.has_value()) break;
      apply_email_scan_event(st, std::move(*r.value));
    }
    EXPECT_TRUE(st.done);
    EXPECT_EQ(st.files_found, 22u);
    EXPECT_EQ(st.entries.size(), 22u);
    EXPECT_EQ(st.files_hashed, 22u);
    std::vector<std::string> order;
    for (const auto& e : st.entries) {
      EXPECT_EQ(e.kind, LooseMessageKind::Olm);
      EXPECT_TRUE(e.olm_member.has_value());
      EXPECT_FALSE(e.error.has_value()) << loose_error_english(*e.error);
      EXPECT_TRUE(e.rel_path.starts_with("Local/")) << e.rel_path;
      EXPECT_GT(e.parsed.file_size, 0u);
      order.push_back(e.rel_path);
    }
    digests.push_back(st.manifest_sha256);
    orders.push_back(order);
  }
  ASSERT_TRUE(digests[0].has_value());
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(orders[0], orders[1]);
  snap.expect_unchanged();
}
