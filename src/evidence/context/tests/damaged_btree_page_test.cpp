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

// The root page of the node B-tree unreadable: nothing can be listed by
// either reader, and the open says why (the bad page, and that the store
// reader failed on it too, not on the client magic). Its first leaf (the
// store's own nodes) unreadable: the store reader cannot open the store,
// the newer-layout reader lists what the other leaves hold, and the status
// says so with the partial-listing warning. Neither crashes or hangs, and
// neither gives a source of an empty store.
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
  struct Case {
    const char* what;
    std::uint64_t at;
    const char* error_has;   // in the error strip's text ("" : no error there)
    const char* status_has;  // in the folder pane's status line
  };
  const Case cases[] = {
      {"root page", root, "(the PST reader failed as well: Invalid PAGETRAILER dwCRC", "could not be read"},
      {"first leaf", parsed->children[0].bref.ib, "",
       "WARNING: 1 B-tree page(s) were unreadable and skipped - enumeration is PARTIAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> b = bytes;
    for (int i = 0; i < 64; ++i) b[c.at + 100 + i] ^= 0x5A;
    {
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
    testing_support::SettledEvidence e(copy);
    EXPECT_FALSE(e.context.kind());
    EXPECT_EQ(e.source(), nullptr);
    const std::string error = e.context.store().error ? evidence_error_text(*e.context.store().error) : std::string();
    if (*c.error_has) EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
    else EXPECT_EQ(error, "");
    const std::string status = e.context.store().view.folder_status.text();
    EXPECT_NE(status.find(c.status_has), std::string::npos) << status;
  }
  snap.expect_unchanged();
}
