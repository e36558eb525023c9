// A 4 KB-page OST with one page of its node B-tree overwritten: the store
// reader steps over the page, the file opens in the store panes with what
// the other pages list, and the error strip says the listing is partial.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/testing/testing.hpp"
#include "pst/ndb/ndb.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"

using namespace halvoren::evidence;
namespace fs = std::filesystem;
namespace ndb = halvoren::ndb;

namespace {

struct Listed {
  std::optional<SourceKind> kind;
  std::size_t folders = 0;
  std::uint64_t messages = 0;
  std::string error;
};

Listed list(const fs::path& path) {
  testing_support::SettledEvidence e(path);
  Listed l;
  l.kind = e.context.kind();
  if (e.context.store().error) l.error = evidence_error_text(*e.context.store().error);
  if (auto src = e.source()) {
    l.folders = src->folders().size();
    walk_messages(*src, [&](std::size_t, const SourceRow&) { ++l.messages; }, halvoren::platform::CancelFlag());
  }
  return l;
}

}  // namespace

TEST(DamagedBtreePage, AnUnreadableNodePageIsSteppedOverAndSaid) {
  auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path sample = *samples / "ost" / "npm-pst-extractor" / "mtnman1965@outlook.com.ost";
  if (!fs::exists(sample)) GTEST_SKIP() << "sample missing: " << sample;
  auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
  std::uint64_t root = 0;
  {
    auto file = ndb::open_pst_file(sample);
    ASSERT_TRUE(file) << file.error().message();
    root = (*file)->node_btree_root().ib;
  }
  std::ifstream in(sample, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::uint8_t> page(bytes.begin() + root, bytes.begin() + root + 4096);
  auto parsed = ndb::parse_btree_page(ndb::kUnicode4kLayout, page, ndb::BTreeKind::Node);
  ASSERT_TRUE(parsed);
  ASSERT_GE(parsed->children.size(), 3u);

  halvoren::testing::TempDir dir;
  const fs::path copy = dir.path() / "damaged.ost";
  fs::copy_file(sample, copy);
  const Listed intact = list(copy);
  ASSERT_EQ(intact.kind, SourceKind::PstStore);
  EXPECT_EQ(intact.error, "");

  // The first leaf holds the store's own nodes (message store, root folder,
  // name map); every other leaf is stepped over.
  for (std::size_t k = 1; k < parsed->children.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<char> b = bytes;
    const std::uint64_t at = parsed->children[k].bref.ib;
    for (int i = 0; i < 64; ++i) b[at + 100 + i] ^= 0x5A;
    {
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
    const Listed hurt = list(copy);
    EXPECT_EQ(hurt.kind, SourceKind::PstStore);
    EXPECT_EQ(hurt.error,
              "WARNING: 1 B-tree page(s) were unreadable and skipped - enumeration is PARTIAL; see the diagnostics pane.");
    EXPECT_GT(hurt.folders, 0u);
    EXPECT_LE(hurt.folders, intact.folders);
    EXPECT_LE(hurt.messages, intact.messages);
  }
  snap.expect_unchanged();
}
