// The read of the selected message on its job: the message comes back with
// its attachments listed and none of their bytes, and its hash, taken on
// the hash job (the evidence context's one message hash, each attachment
// streamed from a store opened again), equals the hash of the whole
// message's canonical EML; without the context's hasher no hash is stated.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/testing/testing.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/writer/fixture.hpp"
#include "src/bodies/digest.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/evidence/model/message_load.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::browser {
namespace {

namespace fs = std::filesystem;

TEST(MessageLoad, AttachmentsListedAndTheHashStreamedAsTheWholeMessageHashes) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  writer::FixtureStore fx;
  writer::MessageSpec spec;
  spec.subject = "Figures";
  spec.sender_name = "Ann";
  spec.sender_email = "ann@example.org";
  spec.body_text = "See attached.";
  for (std::size_t n : {5u, 9000u, 300000u}) {
    writer::Bytes b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(k * 13 + n);
    spec.attachments.push_back({"part" + std::to_string(n) + ".bin", b});
  }
  const std::uint32_t nid = fx.message(fx.folder("Inbox"), spec);
  const fs::path path = dir / "case.pst";
  fx.save(path);
  auto snapshot = halvoren::testing::EvidenceSnapshot::take(path);

  evidence::testing_support::SettledEvidence settled(path);
  OpenEvidence& ev = settled.context.store();
  ASSERT_EQ(ev.state, PstOpenState::StoreOpen) << ev.error_text().value_or("");
  auto root = messaging::ipm_sub_tree_entry_id(ev.store->store->store_properties());
  ASSERT_TRUE(root);
  auto load = [&] {
    auto job = start_message_load(ev, messaging::EntryId{root->record_key, messaging::NodeId{nid}});
    std::optional<MessageLoad> done;
    for (int i = 0; i < 4000 && !done; ++i) {
      auto r = job.events.try_recv();
      if (r.has_value()) {
        auto& event = *r.value;
        EXPECT_FALSE(std::holds_alternative<platform::JobFailed>(event));
        if (auto* m = std::get_if<MessageLoad>(&event)) done = std::move(*m);
        else break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return done;
  };
  auto done = load();
  ASSERT_TRUE(done && done->source) << (done ? done->error : "no answer");
  ASSERT_EQ(done->source->attachments.size(), 3u);
  reading_pane::MessageSource whole = *done->source;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(done->source->attachments[i].data) << i;
    EXPECT_EQ(done->source->attachments[i].size, spec.attachments[i].data.size());
    whole.attachments[i].data = spec.attachments[i].data;
  }
  ASSERT_TRUE(done->hasher);
  auto hash = done->hasher(*done->source);
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_EQ(*hash, bodies::sha256_hex(reading_pane::canonical_eml(whole).eml));
  // No hasher given: the listing has no attachment bytes, so no hash.
  ev.message_hasher = {};
  auto bare = load();
  ASSERT_TRUE(bare && bare->source && bare->hasher);
  EXPECT_FALSE(bare->hasher(*bare->source));
  snapshot.expect_unchanged();
}

}  // namespace
}  // namespace halvoren::browser
