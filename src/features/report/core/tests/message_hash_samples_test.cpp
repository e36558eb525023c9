// One SHA-256 per message, whoever states it: for every message of sample
// stores, the reading pane's hash (its load job's hasher), the report's
// (gather_report_message), the hit export's (the message made whole in
// memory, its canonical EML hashed) and evidence::message_sha256 itself
// agree.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/context/message_hash.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/features/report/core/gather.hpp"
#include "src/features/store/core/message_load.hpp"

namespace fs = std::filesystem;
using namespace halvoren;

namespace {

// The hash the reading pane shows for node `nid`.
std::optional<std::string> pane_hash(browser::OpenEvidence& ev, const messaging::EntryId& id) {
  auto job = browser::start_message_load(ev, id);
  for (int i = 0; i < 20000; ++i) {
    auto r = job.events.try_recv();
    if (!r.has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    auto* done = std::get_if<browser::MessageLoad>(&*r.value);
    if (!done || !done->source || !done->hasher) return std::nullopt;
    auto hash = done->hasher(*done->source);
    if (!hash) return std::nullopt;
    return *hash;
  }
  return std::nullopt;
}

}  // namespace

TEST(MessageHashSamples, PaneReportAndHitExportStateOneHash) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::size_t compared = 0;
  for (const char* rel : {"pst/npm-pst-extractor/enron.pst", "pst/tika/testPST.pst", "pst/aspose/Outlook.pst"}) {
    const fs::path path = *dir / rel;
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(rel);
    evidence::testing_support::SettledEvidence ev(path);
    auto source = ev.source();
    ASSERT_TRUE(source);
    browser::OpenEvidence& open = ev.context.store();
    ASSERT_TRUE(open.store);
    auto root = messaging::ipm_sub_tree_entry_id(open.store->store->store_properties());
    ASSERT_TRUE(root);
    const platform::CancelFlag cancel;
    evidence::walk_messages(
        *source,
        [&](std::size_t, const evidence::SourceRow& row) {
          SCOPED_TRACE(row.subject);
          auto opened = source->open_message(row.id);
          ASSERT_TRUE(opened);
          const auto one = evidence::message_sha256(*source, row.id, *opened);
          ASSERT_TRUE(one) << one.error();
          // The reading pane.
          const auto pane =
              pane_hash(open, messaging::EntryId{root->record_key, messaging::NodeId{static_cast<std::uint32_t>(row.id)}});
          EXPECT_EQ(pane, *one);
          // The report.
          EXPECT_EQ(report_feature::gather_report_message(source.get(), row.id, *opened, {}).sha256, *one);
          // The hit export: the message whole in memory.
          reading_pane::MessageSource whole = *opened;
          evidence::load_attachment_bytes(*source, row.id, whole);
          EXPECT_EQ(integrity::sha256_hex(reading_pane::canonical_eml(whole).eml), *one);
          ++compared;
        },
        cancel, evidence::WalkFrom::Root);
  }
  EXPECT_GT(compared, 80u);
}
