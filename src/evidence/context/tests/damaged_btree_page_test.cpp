// A 4 KB-page OST with one page of its node B-tree overwritten: the store
// reader steps over the page, the file opens in the store panes with what
// the other pages list, and the error strip says the listing is partial.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "pst/ndb/ndb.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/message/message.hpp"

using namespace halvoren::evidence;
namespace fs = std::filesystem;
namespace ndb = halvoren::ndb;

namespace {

struct Listed {
  std::optional<SourceKind> kind;
  bool source = false;
  std::size_t folders = 0;
  std::uint64_t messages = 0;
  std::uint64_t not_read = 0;        // the walk's "not read" count
  std::uint64_t not_opened = 0;      // rows whose message did not open
  std::optional<std::string> top_not_read;
  std::string error;
  std::string status;
};

Listed list(const fs::path& path) {
  testing_support::SettledEvidence e(path);
  Listed l;
  l.kind = e.context.kind();
  if (e.context.store().error) l.error = evidence_error_text(*e.context.store().error);
  l.status = e.context.store().view.folder_status.text();
  if (auto src = e.source()) {
    l.source = true;
    l.folders = src->folders().size();
    l.top_not_read = src->top_folder().not_read;
    const WalkSummary w = walk_opened_messages(
        *src, [&](std::size_t, const SourceRow&, const halvoren::reading_pane::MessageSource&) { ++l.messages; },
        halvoren::platform::CancelFlag());
    l.not_read = w.not_read;
    l.not_opened = w.messages_not_opened;
  }
  return l;
}

// A copy of `bytes` with 64 bytes of the page at `at` flipped, written over `to`.
void write_damaged(const std::vector<char>& bytes, std::uint64_t at, const fs::path& to) {
  std::vector<char> b = bytes;
  for (int i = 0; i < 64; ++i) b[at + 100 + i] ^= 0x5A;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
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
    write_damaged(bytes, parsed->children[k].bref.ib, copy);
    const Listed hurt = list(copy);
    EXPECT_EQ(hurt.kind, SourceKind::PstStore);
    EXPECT_EQ(hurt.error,
              "WARNING: 1 B-tree page(s) were unreadable and skipped - enumeration is PARTIAL; see the diagnostics pane.");
    EXPECT_GT(hurt.folders, 0u);
    EXPECT_LE(hurt.folders, intact.folders);
    EXPECT_LE(hurt.messages, intact.messages);
    // What the page held is counted not read: folders or messages.
    EXPECT_GT(hurt.not_read, 0u);
  }
  snap.expect_unchanged();
}

// The root page of the node B-tree unreadable: nothing can be listed by
// either reader, and the open says why (the bad page, and that the store
// reader failed on it too, not on the client magic); no source. Its first
// leaf unreadable (the store's own node, the root folder and the folders
// near it): the store opens without its name, the folders the other leaves
// hold are listed below a root marked not read, each cut-off folder says
// which parent was not read, the error strip has the partial-listing
// warning, and messages open. Neither crashes or hangs.
TEST(DamagedBtreePage, TheFirstNodePagesUnreadableAreSaid) {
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
  ASSERT_FALSE(parsed->children.empty());

  halvoren::testing::TempDir dir;
  const fs::path copy = dir.path() / "damaged.ost";
  fs::copy_file(sample, copy);
  const Listed intact = list(copy);
  ASSERT_EQ(intact.kind, SourceKind::PstStore);

  {
    SCOPED_TRACE("root page");
    write_damaged(bytes, root, copy);
    const Listed hurt = list(copy);
    EXPECT_FALSE(hurt.kind);
    EXPECT_FALSE(hurt.source);
    EXPECT_NE(hurt.error.find("(the PST reader failed as well: Invalid PAGETRAILER dwCRC"), std::string::npos)
        << hurt.error;
    EXPECT_NE(hurt.status.find("could not be read"), std::string::npos) << hurt.status;
  }
  {
    SCOPED_TRACE("first leaf");
    const std::uint64_t leaf = parsed->children[0].bref.ib;
    write_damaged(bytes, leaf, copy);
    testing_support::SettledEvidence e(copy);
    EXPECT_EQ(e.context.kind(), SourceKind::PstStore);
    ASSERT_TRUE(e.context.store().error);
    EXPECT_EQ(evidence_error_text(*e.context.store().error),
              "WARNING: 1 B-tree page(s) were unreadable and skipped - enumeration is PARTIAL; see the diagnostics pane.");
    const std::string status = e.context.store().view.folder_status.text();
    EXPECT_TRUE(status.starts_with("Opened · (store name not read) · ")) << status;
    auto src = e.source();
    ASSERT_TRUE(src);
    const std::string skipped = fmt::format("NBT page at 0x{:X} skipped: Invalid PAGETRAILER dwCRC", leaf);
    ASSERT_TRUE(src->top_folder().not_read);
    EXPECT_TRUE(src->top_folder().from_root);
    EXPECT_NE(src->top_folder().not_read->find("the root folder (0x122) was not read: " + skipped), std::string::npos)
        << *src->top_folder().not_read;
    // The folders cut off from the tree are there, each with the parent
    // that was not read; the rest of the listing is what the intact file has.
    std::size_t cut_off = 0;
    for (const SourceFolder& f : src->folders())
      if (f.not_read && f.not_read->starts_with("its parent folder (0x") &&
          f.not_read->find(skipped) != std::string::npos)
        ++cut_off;
    EXPECT_GT(cut_off, 0u);
    const Listed hurt = list(copy);
    EXPECT_GT(hurt.folders, intact.folders / 2);
    EXPECT_LT(hurt.folders, intact.folders);
    EXPECT_GT(hurt.messages, intact.messages / 2);
    EXPECT_LE(hurt.messages, intact.messages);
    EXPECT_EQ(hurt.not_opened, 0u);
  }
  snap.expect_unchanged();
}
