#include <gtest/gtest.h>

#include "pst/ndb/tests/image_builder.hpp"

namespace halvoren::ndb {
namespace {

using testing::btree_page;
using testing::Bytes;
using testing::ImageBuilder;
using testing::PageSpec;
const Layout& U = kUnicodeLayout;

struct Opened {
  std::shared_ptr<PstFile> file;
  MemoryStream* stream = nullptr;  // owned by the file
};

Opened open_unicode(Bytes image) {
  auto s = std::make_unique<MemoryStream>(std::move(image));
  MemoryStream* raw = s.get();
  auto f = open_unicode_pst_file(std::move(s));
  EXPECT_TRUE(f) << f.error().message();
  return Opened{f ? *f : nullptr, raw};
}

// An image whose node tree has three levels: root (level 2) at 0x4800,
// level 1 at 0x5000 (bid 0x500), leaves at 0x5200 (bid 0x520) and 0x5400.
Bytes three_level_image() {
  ImageBuilder b(PstFormat::Unicode);
  b.add_data_block(0x40, {1, 2, 3});
  Bytes image = b.finish();
  auto put = [&](std::uint64_t off, const Bytes& p) { std::copy(p.begin(), p.end(), image.begin() + off); };
  PageSpec leaf1{.ptype = 0x81, .entries = {testing::nbt_entry(U, 0x21, 0x40)}, .bid = 0x520};
  PageSpec leaf2{.ptype = 0x81, .entries = {testing::nbt_entry(U, 0x122, 0x40)}, .bid = 0x540};
  PageSpec mid{.ptype = 0x81,
               .level = 1,
               .entries = {testing::bt_entry(U, 0x21, 0x520, 0x5200), testing::bt_entry(U, 0x122, 0x540, 0x5400)},
               .bid = 0x500};
  PageSpec root{.ptype = 0x81, .level = 2, .entries = {testing::bt_entry(U, 0x21, 0x500, 0x5000)}, .bid = 0x104};
  put(0x4800, btree_page(U, root));
  put(0x5000, btree_page(U, mid));
  put(0x5200, btree_page(U, leaf1));
  put(0x5400, btree_page(U, leaf2));
  return image;
}

TEST(PstFileOpen, CachesKeepThePagesAndASecondLookupReadsNone) {
  auto o = open_unicode(three_level_image());
  ASSERT_TRUE(o.file);
  auto first = o.file->find_node(NodeId{0x21});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->bid_data, 0x40u);
  EXPECT_EQ(o.file->node_cache_size(), 2u);
  EXPECT_TRUE(o.file->node_cache_holds(0x500));
  EXPECT_TRUE(o.file->node_cache_holds(0x520));
  EXPECT_FALSE(o.file->node_cache_holds(0x104));

  o.stream->reset_read_log();
  auto second = o.file->find_node(NodeId{0x21});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(o.stream->read_offsets().empty());  // the root is kept too

  // Another node under the cached level-1 page reads only its own leaf.
  o.stream->reset_read_log();
  ASSERT_TRUE(o.file->find_node(NodeId{0x122}));
  EXPECT_EQ(o.stream->read_offsets(), (std::vector<std::uint64_t>{0x5400}));
}

TEST(PstFileOpen, TwoOpensAreIndependent) {
  const Bytes image = three_level_image();
  auto a = open_unicode(image);
  auto b = open_unicode(image);
  ASSERT_TRUE(a.file->find_node(NodeId{0x21}));
  EXPECT_EQ(a.file->node_cache_size(), 2u);
  EXPECT_EQ(b.file->node_cache_size(), 0u);
}

TEST(PstFileOpen, DensityListFailureIsKeptNotRaised) {
  ImageBuilder b(PstFormat::Unicode);
  b.write_density_list = false;  // the page at 0x4200 is all zeros
  b.add_data_block(0x40, {9});
  b.add_node(0x21, 0x40);
  auto o = open_unicode(b.finish());
  ASSERT_TRUE(o.file);
  EXPECT_FALSE(o.file->density_list());
  auto data = o.file->read_data(0x40);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Bytes{9});
}

TEST(PstFileOpen, ShortFileFailsWithEndOfData) {
  ImageBuilder b(PstFormat::Unicode);
  Bytes image = b.finish();
  image.resize(563);
  auto f = open_unicode_pst_file(std::make_unique<MemoryStream>(image));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), IoErrorKind::UnexpectedEof);
}

TEST(PstFileOpen, RoutingByVersionAndAnsiFiles) {
  ImageBuilder a(PstFormat::Ansi, NdbCryptMethod::Permute);
  a.add_data_block(0x40, {1, 2, 3, 4});
  a.add_node(0x21, 0x40, 0, 0x122);
  auto ansi = open_pst_file_from_bytes(a.finish());
  ASSERT_TRUE(ansi) << ansi.error().message();
  EXPECT_EQ((*ansi)->format(), PstFormat::Ansi);
  auto node = (*ansi)->find_node(NodeId{0x21});
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->parent, std::optional<NodeId>(NodeId{0x122}));
  EXPECT_EQ(*(*ansi)->read_data(node->bid_data), (Bytes{1, 2, 3, 4}));
  EXPECT_TRUE((*ansi)->density_list());

  ImageBuilder u(PstFormat::Unicode);
  u.add_node(0x21, 0x40);
  auto uni = open_pst_file_from_bytes(u.finish());
  ASSERT_TRUE(uni);
  EXPECT_EQ((*uni)->format(), PstFormat::Unicode);

  // An unknown version tries Unicode, then ANSI.
  ImageBuilder odd(PstFormat::Ansi);
  odd.w_ver = 19;
  auto routed = open_pst_file_from_bytes(odd.finish());
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ((*routed)->format(), PstFormat::Ansi);
  // When both fail, the Unicode error is reported.
  Bytes junk(600, 0);
  put32(junk.data(), kNdbMagic);
  put16(&junk[10], 19);
  auto both = open_pst_file_from_bytes(junk);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().ndb_error()->kind, NdbErrorKind::InvalidNdbHeaderPartialCrc);
}

TEST(PstFileOpen, StreamLockIsNeverTakenTwice) {
  auto o = open_unicode(three_level_image());
  auto guard = o.file->lock_stream();
  ASSERT_TRUE(guard);
  auto r = o.file->find_node(NodeId{0x21});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().pst_error(), nullptr);
  EXPECT_EQ(r.error().pst_error()->kind, PstErrorKind::LockError);
  EXPECT_EQ(r.error().message(), "Failed to lock file");
}

TEST(PstFileOpen, ReadOnlyFilesHaveNoWriter) {
  auto o = open_unicode(three_level_image());
  EXPECT_FALSE(o.file->has_writer());
  auto w = begin_pst_write(o.file);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(w.error().message(), "OpenedReadOnly");
  // A read-only stream cannot be opened for writing either.
  auto rw = open_unicode_pst_file_for_writing(std::make_unique<MemoryStream>(three_level_image()));
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error().kind(), IoErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace halvoren::ndb
