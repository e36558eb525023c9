// The marks' export states each message's one SHA-256: every message of the
// sample stores, a message whose attachment is too large to hold in memory
// and one with an attached message, a linked file and an attachment stored
// without a name, all marked and exported in the PST form (Export all):
// the manifest's sha256 of each is evidence::message_sha256 of that
// message, as the pane, the report and the other exports state it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "lib/testing/testing.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/evidence/context/message_hash.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/features/marks/core/marked_export.hpp"
#include "src/main/tests/message_hash_cases.hpp"

namespace fs = std::filesystem;
using namespace halvoren;

namespace {

// The manifest of the marks' PST export of the messages of `nodes`, all
// marked in the Inbox.
std::map<std::uint64_t, std::string> marked_pst_manifest(const evidence::SourceOpener& opener,
                                                         const std::vector<std::uint32_t>& nodes, const fs::path& dir) {
  // The window is filled by hand and rebuild_view is not called, so rows, row_index and view_keys
  // have to be kept in step here. No row is given an archive, so they share the default one and
  // should come back as a single group.
  marks_feature::MarkedReviewWindow w;
  for (const std::uint32_t n : nodes) {
    marks_feature::MarkedRow marked;
    marked.node_id = n;
    marked.folder = "Inbox";
    // Taken before the push_back below, so the size is the position the row is about to get: 0 for
    // the first node.
    w.row_index[marked.key()] = w.rows.size();
    w.view_keys.push_back(marked.key());
    w.rows.push_back(marked);
  }
  // Export all is refused while there are fewer rows than marks, so the total has to match the
  // rows.
  w.marked_total = w.rows.size();
  auto groups = marks_feature::collect_marked_export(w, marks_feature::MarkedExportScope::All);
  EXPECT_TRUE(groups && groups->size() == 1);
  // The EXPECT above records a failure but does not stop the function, and (*groups)[0] below
  // needs a group. The empty map makes every later lookup give "missing".
  if (!groups || groups->size() != 1) return {};
  // Nothing reads rx: the outcome is taken from the returned p and from the manifest on disk.
  auto [tx, rx] = platform::make_channel<archive_search::ExportEvent>();
  platform::CancelFlag cancel;
  std::atomic<std::uint64_t> progress{0};
  const archive_search::ExportContext context{cancel, progress, tx};
  fs::create_directories(dir);
  const fs::path pst = dir / "marked.pst";
  auto p = archive_search::export_hits_as_pst(opener, "marked", (*groups)[0].items, pst, context);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return hash_cases::manifest_hashes(archive_search::with_name_suffix(pst, ".manifest.csv"));
}

// An absent index gives a text that no SHA-256 can equal, so the test fails on a readable
// comparison instead of an exception from map::at.
std::string at(const std::map<std::uint64_t, std::string>& m, std::uint64_t index) {
  return m.count(index) ? m.at(index) : "missing";
}

}  // namespace

TEST(MarkedExportHash, EveryMessageOfTheSampleStoresIsExportedWithItsOneHash) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  halvoren::testing::TempDir out;
  std::size_t compared = 0;
  for (const char* rel : hash_cases::kSampleStores) {
    const fs::path path = *dir / rel;
    // A sample store that is not there is passed over without a failure; the count checked at the
    // end keeps the test from passing on too few messages.
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(rel);
    evidence::testing_support::SettledEvidence ev(path);
    auto source = ev.source();
    ASSERT_TRUE(source);
    const platform::CancelFlag cancel;
    std::vector<std::uint32_t> nodes;
    std::vector<std::string> hashes;
    evidence::walk_messages(
        *source,
        [&](std::size_t, const evidence::SourceRow& message) {
          auto opened = source->open_message(message.id);
          // An ASSERT inside the lambda leaves the lambda, not the test. The failure is recorded
          // and this message adds nothing to either list.
          ASSERT_TRUE(opened);
          const auto one = evidence::message_sha256(*source, message.id, *opened);
          ASSERT_TRUE(one) << one.error();
          // Both lists grow together, after the open and the hash have succeeded, so nodes[i] and
          // hashes[i] are the same message.
          nodes.push_back(static_cast<std::uint32_t>(message.id));
          hashes.push_back(*one);
        },
        cancel, evidence::WalkFrom::Root);
    const auto manifest = marked_pst_manifest(ev.context.source_opener(), nodes, out.path() / fs::path(rel).stem());
    // The manifest counts from 1 and the vectors from 0: nodes[0] is looked up at index 1. The
    // comparison relies on the export keeping the order of the walk.
    for (std::size_t i = 0; i < nodes.size(); ++i, ++compared) EXPECT_EQ(at(manifest, i + 1), hashes[i]) << i;
  }
  EXPECT_GT(compared, 80u);
}

TEST(MarkedExportHash, AnAttachmentTooLargeToHoldIsExportedWithItsOneHash) {
  halvoren::testing::TempDir dir;
  // APPDATA points into the temporary folder, so code that reads it does not reach the user's own.
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  const hash_cases::LargeAttachmentStore store = hash_cases::write_large_attachment_store(dir.path());
  // Taken before the store is first opened, so the check at the end covers the hashing as well as
  // the export.
  auto snapshot = halvoren::testing::EvidenceSnapshot::take(store.path);
  evidence::testing_support::SettledEvidence ev(store.path);
  auto source = ev.source();
  ASSERT_TRUE(source);
  auto opened = source->open_message(store.node);
  ASSERT_TRUE(opened);
  const auto one = evidence::message_sha256(*source, store.node, *opened);
  ASSERT_TRUE(one) << one.error();
  // One marked node gives one manifest line, index 1. The export is written to a subfolder, beside
  // the store and not over it.
  EXPECT_EQ(at(marked_pst_manifest(ev.context.source_opener(), {store.node}, dir.path() / "out"), 1), *one);
  snapshot.expect_unchanged();
}

TEST(MarkedExportHash, AttachedMessageAndLinkedFileAreExportedWithTheirOneHash) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  const auto folders = hash_cases::attached_and_linked_folders();
  // The folders are built in memory, so the opener itself is handed to the export and no evidence
  // context is needed. The expected hash and the exported message come from this same opener.
  const evidence::SourceOpener opener = exports::testing::fake_opener(folders);
  auto source = opener();
  ASSERT_TRUE(source);
  // opener() returns a result that holds a pointer to the source, hence one dereference to reach
  // the pointer and two to reach the source.
  auto opened = (*source)->open_message(hash_cases::kAttachedAndLinked);
  ASSERT_TRUE(opened);
  const auto one = evidence::message_sha256(**source, hash_cases::kAttachedAndLinked, *opened);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(at(marked_pst_manifest(opener, {hash_cases::kAttachedAndLinked}, dir.path() / "marked"), 1), *one);
}
