/*
 * Checks the PST writer from its outer interface down to the placement of single blocks. The tests
 * queue folders and messages on a PstWriter and look at ids, errors and queued sub-nodes, or move
 * the writer's parts into build_pst_image and read the resulting bytes back through the node
 * database reader. The helpers pick apart heap pages by raw offset, so the layout is checked
 * independently of the code that wrote it. Block, page and template builders are also called
 * directly at their size limits. The last test compares the writer's placement with the map pages
 * that the database's own write pass produces.
 */
#include <gtest/gtest.h>

#include <map>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/ndb/write_pass.hpp"
#include "pst/writer/fixture.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/save.hpp"
#include "pst/writer/templates.hpp"

using namespace halvoren::writer;
namespace ndb = halvoren::ndb;
namespace fs = std::filesystem;

namespace {
// Fields are little-endian, and the shift binds tighter than the OR: bytes 34 12 read as 0x1234.
std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
std::uint64_t u64(const Bytes& b, std::size_t at) { return u32(b, at) | std::uint64_t(u32(b, at + 4)) << 32; }

// Resolves a heap id within a single page. The page's first two bytes locate the page map, whose
// offsets start 4 bytes in; consecutive offsets bound an allocation. Ids count from 1 above the
// low five bits, so 0x40 gives i = 1 and reads the offsets at hnpm + 6 and hnpm + 8. An id of 0
// would wrap the index, so callers must rule it out first.
Bytes allocation(const Bytes& page, std::uint32_t hid) {
  std::size_t hnpm = u16(page, 0);
  std::size_t i = (hid >> 5) - 1;
  return Bytes(page.begin() + u16(page, hnpm + 4 + 2 * i), page.begin() + u16(page, hnpm + 6 + 2 * i));
}
// The records of a one-page property context: id -> (type, value/HNID).
std::map<std::uint16_t, std::pair<std::uint16_t, std::uint32_t>> pc_records(const Bytes& page) {
  // Two hops lead to the records: the id at page offset 4 names the tree header, and the id at
  // header offset 4 names the record array. This holds only while the tree's root is itself the
  // leaf.
  Bytes header = allocation(page, u32(page, 4));
  Bytes recs = allocation(page, u32(header, 4));
  std::map<std::uint16_t, std::pair<std::uint16_t, std::uint32_t>> out;
  for (std::size_t o = 0; o + 8 <= recs.size(); o += 8) out[u16(recs, o)] = {u16(recs, o + 2), u32(recs, o + 4)};
  return out;
}

// Keeps the file open next to its surveyed entries, so node_data can turn a node id into a block
// id and read it.
struct OpenedImage {
  std::shared_ptr<ndb::PstFile> file;
  std::map<std::uint32_t, ndb::NodeBTreeEntry> nodes;
  std::vector<ndb::BlockBTreeEntry> blocks;
};
OpenedImage open_image(const Bytes& image) {
  OpenedImage o;
  auto f = ndb::open_pst_file_from_bytes(image);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. The early return below does that job.
  EXPECT_TRUE(f) << f.error().message();
  if (!f) return o;
  o.file = *f;
  auto survey = o.file->walk_btrees(
      [&](const ndb::NodeBTreeEntry& e) -> ndb::IoResult<void> { o.nodes[e.nid.value] = e; return {}; },
      [&](const ndb::BlockBTreeEntry& e) -> ndb::IoResult<void> { o.blocks.push_back(e); return {}; });
  EXPECT_TRUE(survey) << survey.error().message();
  return o;
}
Bytes node_data(OpenedImage& o, std::uint32_t nid) {
  // A missing node id makes at() throw, which fails the test instead of yielding empty data.
  auto d = o.file->read_data(o.nodes.at(nid).bid_data);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : Bytes{};
}
}  // namespace

TEST(PstWriterFolders, NamesParentsAndDeletedItems) {
  PstWriter w;
  auto empty = w.add_folder({""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "folder display_name must not be empty");
  EXPECT_EQ(empty.error().kind(), IoErrorKind::InvalidInput);
  // A single space counts as a name and takes the first ordinary id, 0x8202. Ids step by 0x20,
  // which is why Inbox gets 0x8222.
  EXPECT_TRUE(w.add_folder({" "}));
  auto inbox = w.add_folder({"Inbox"});
  ASSERT_TRUE(inbox);
  EXPECT_EQ(*inbox, 0x8222u) << "second ordinary folder";
  // Sibling names are compared case-sensitively.
  EXPECT_TRUE(w.add_folder({"inbox"}));
  // Naming kIpmSubtree collides with the Inbox added without a parent, so that subtree is the
  // default parent.
  auto dup = w.add_folder({"Inbox", kIpmSubtree});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "a sibling folder named \"Inbox\" already exists under this parent");
  EXPECT_TRUE(w.add_folder({"Inbox", *inbox}));
  // The low five bits of a node id hold its type. Adding 2 gives this id a folder's type, so it is
  // refused for being unknown to the writer and not for its shape.
  auto invented = w.add_folder({"X", 0x9999 * 32 + 2});
  ASSERT_FALSE(invented);
  EXPECT_EQ(invented.error().message(), "parent FolderId was not returned by add_folder on this writer");
  EXPECT_FALSE(w.add_folder({"X", 0x8062})) << "Deleted Items not added yet";
  auto deleted = w.add_folder({"Deleted Items"});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0x8062u);
  EXPECT_FALSE(w.add_folder({"Deleted Items"})) << "a second one is a duplicate sibling";
  EXPECT_TRUE(w.add_folder({"X", 0x8062}));
  auto quoted = w.add_folder({"a\"b\\c", *inbox});
  ASSERT_TRUE(quoted);
  // Quotes and backslashes in the name are escaped in the message, which keeps the quoted name
  // unambiguous.
  EXPECT_EQ(w.add_folder({"a\"b\\c", *inbox}).error().message(),
            "a sibling folder named \"a\\\"b\\\\c\" already exists under this parent");

  PstWriter fresh;
  EXPECT_EQ(*fresh.add_folder({"Deleted Items"}), 0x8062u);
  EXPECT_EQ(*fresh.add_folder({"First"}), 0x8202u) << "the counter was not used for Deleted Items";
}

TEST(PstWriterMessages, IdsSubNodesAndRowVersions) {
  PstWriter w;
  EXPECT_EQ(w.add_message(0x8242, {}).error().message(), "FolderId was not returned by add_folder on this writer");
  MessageSpec a;
  a.recipients = {{"Ann", "ann@example.com", 1}, {"Bob", "bob@example.com", 2}};
  // One byte over the 7,000 that stay in the heap, so the attachment's data needs a child sub-node
  // of its own.
  a.attachments = {{"report.final.pdf", Bytes(7001, 1)}};
  auto first = w.add_message(kIpmSubtree, a);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0x804u);
  const QueuedMessage& q = w.messages()[0];
  ASSERT_EQ(q.sub_nodes.size(), 3u);
  EXPECT_EQ(q.sub_nodes[0].nid, 0x692u);
  EXPECT_EQ(q.sub_nodes[1].nid, 0x805u);
  ASSERT_EQ(q.sub_nodes[1].children.size(), 1u);
  EXPECT_EQ(q.sub_nodes[1].children[0].nid, 0xE23Fu) << "0xE21F is reserved for the recipient matrix";
  EXPECT_EQ(q.sub_nodes[2].nid, 0x671u);
  // Versions start at 0x10000 and each of the three rows takes one: 0x10000 + 3 = 0x10003.
  EXPECT_EQ(w.next_row_version(), 0x10003u) << "two recipients and one attachment row";

  MessageSpec b;
  // An empty class falls back to IPM.Note, and the 600-character body is longer than the preview's
  // limit of 512.
  b.message_class = "";
  b.body_text = std::string(600, 'x');
  b.attachments = {{"README", Bytes(7000, 2)}};
  auto second = w.add_message(kIpmSubtree, b);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0x824u);
  const QueuedMessage& q2 = w.messages()[1];
  EXPECT_EQ(q2.sub_nodes[0].nid, 0x825u);
  EXPECT_TRUE(q2.sub_nodes[0].children.empty()) << "7,000 bytes stay in the heap";
  EXPECT_EQ(q2.message_class, "IPM.Note");
  EXPECT_EQ(q2.body_preview.size(), 512u);

  MessageSpec c;
  c.attachments = {{"x.bin", Bytes(7001, 3)}};
  ASSERT_TRUE(w.add_message(kIpmSubtree, c));
  EXPECT_EQ(w.messages()[2].sub_nodes[0].children[0].nid, 0xE21Fu) << "no recipients: first id is free";

  MessageSpec plain;
  ASSERT_TRUE(w.add_message(kIpmSubtree, plain));
  auto recs = pc_records(w.messages()[3].pc_pages[0]);
  EXPECT_EQ(recs.at(0x0E07).second, 1u) << "flags: read, no attachment bit";
  EXPECT_FALSE(recs.contains(0x0E1B));
  EXPECT_TRUE(recs.contains(0x0037)) << "empty subject still written";
  // A value id of 0 stands for an empty string: the record exists but has no allocation behind it.
  EXPECT_EQ(recs.at(0x0037).second, 0u);
  EXPECT_EQ(recs.at(0x0E08).second, w.messages()[3].message_size);
}

TEST(StoreSkeleton, TemplateSizesAndBareImage) {
  auto images = templates::stored_images();
  ASSERT_TRUE(images);
  EXPECT_EQ((*images)[0].bytes.size(), 294u) << "message store";
  EXPECT_EQ((*images)[1].bytes.size(), 1468u) << "named-property map";
  auto names = pc_records((*images)[1].bytes);
  std::size_t buckets = 0;
  // Ids from 0x1000 up are the hash buckets. Only 34 are present although record 0x0001 gives 251.
  for (auto& [id, v] : names) buckets += id >= 0x1000 ? 1 : 0;
  EXPECT_EQ(buckets, 34u);
  EXPECT_EQ(names.at(0x0001).second, 251u);

  PstWriter w;
  // The parts are moved out of the writer, so w is not used again; the determinism check below
  // builds a second one.
  auto image = build_pst_image(std::move(w).take_writer_parts());
  ASSERT_TRUE(image) << image.error().message();
  auto o = open_image(*image);
  EXPECT_EQ(o.nodes.size(), 47u);
  EXPECT_EQ(o.blocks.size(), 41u);
  EXPECT_EQ(node_data(o, 0x21), (*images)[0].bytes) << "store node is the stored image unchanged";
  // Deleted Items hangs under the IPM subtree even when no folder was queued, and the root folder
  // 0x122 is its own parent.
  EXPECT_EQ(o.nodes.at(0x8062).parent->value, 0x8022u);
  EXPECT_EQ(o.nodes.at(0x122).parent->value, 0x122u);
  // First block and block ids.
  auto first = std::min_element(o.blocks.begin(), o.blocks.end(),
                                [](auto& a, auto& b) { return a.bref.ib < b.bref.ib; });
  EXPECT_EQ(first->bref.ib, 0x4800u);
  // The mask drops the internal-block bit, so the check holds for either kind of block.
  EXPECT_EQ(first->bref.bid & ~2ull, 0x10u);
  // Block ids step by 4 and start at 0x10, which is 4 * 4. After 41 blocks the next free id is 4 *
  // 45 = 180.
  EXPECT_EQ(u64(*image, 516), 4u * (4 + 41)) << "bidNextB";
  EXPECT_EQ(u32(*image, 40), 0u) << "dwUnique with nothing queued";
  // The density list is a valid empty page.
  auto dlist = o.file->density_list();
  ASSERT_TRUE(dlist) << dlist.error().message();
  EXPECT_EQ(dlist->c_ent, 0);
  // The IPM subtree's hierarchy holds only Deleted Items.
  Bytes h = node_data(o, 0x802D);
  // Id 0x40 is the heap's second allocation, the table's description, and offset 14 in it holds
  // the id of the row matrix. The matrix must sit in the heap for this lookup to work. A row is
  // 106 bytes and begins with the node id of its folder.
  Bytes info = allocation(h, 0x40);
  Bytes matrix = allocation(h, u32(info, 14));
  ASSERT_EQ(matrix.size(), 106u);
  EXPECT_EQ(u32(matrix, 0), 0x8062u);
  // Equal input, equal bytes.
  PstWriter again;
  // Holds only while nothing in the image depends on the clock, random values or unordered
  // iteration.
  EXPECT_EQ(*build_pst_image(std::move(again).take_writer_parts()), *image);
}

TEST(StoreSkeleton, DisplayNameRewrite) {
  auto images = templates::stored_images();
  ASSERT_TRUE(images);
  // Covers an empty value, plain ASCII, and a character beyond 16 bits that needs a surrogate
  // pair: 4 bytes plus 10 for " mail" makes 14.
  for (std::string name : {std::string(""), std::string("Case 42"), std::string("\xF0\x9F\x93\xA7 mail")}) {
    auto r = templates::rewrite_store_display_name((*images)[0].bytes, name);
    ASSERT_TRUE(r) << r.error().message();
    auto recs = pc_records(*r);
    EXPECT_EQ(recs.size(), 13u);
    std::uint32_t hid = recs.at(0x3001).second;
    // An empty name is stored as id 0, which allocation() cannot take.
    Bytes value = hid ? allocation(*r, hid) : Bytes{};
    EXPECT_EQ(value, encode_utf16le(name));
  }
  auto bad = templates::rewrite_store_display_name(Bytes{1}, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "store PC template: truncated");
}

TEST(ImageBlocks, DataTreesSubNodeTreesAndPages) {
  BlockBuilder b;
  // 8,176 bytes is the most one data block holds.
  auto one = b.add_data_tree(Bytes(8176, 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(b.blocks.size(), 1u) << "no XBLOCK for exactly one block";
  auto two = b.add_data_tree(Bytes(8177, 1));
  ASSERT_TRUE(two);
  // The first tree left one block; 8,177 bytes add leaves of 8,176 and 1 bytes plus the XBLOCK
  // that lists them, making four.
  ASSERT_EQ(b.blocks.size(), 4u);
  EXPECT_EQ(b.blocks[2].data.size(), 1u);
  EXPECT_EQ(*two & 2, 2u) << "internal";
  EXPECT_EQ(u32(b.blocks[3].data, 4), 8177u) << "lcbTotal";
  EXPECT_GT(*two, b.blocks[2].bid) << "the XBLOCK comes after its leaves";
  EXPECT_EQ(b.add_data_tree({}).error().message(), "data tree for empty payload");

  BlockBuilder m;
  // A row may not straddle two blocks. Of 40 rows of 256 bytes, 31 fit (7,936 bytes) and the block
  // is padded by 240, so the next row starts at a block boundary; the last block keeps its 9 rows
  // unpadded.
  ASSERT_TRUE(m.add_sub_node_data(RowMatrixData{Bytes(256 * 40, 1), 256}));
  EXPECT_EQ(m.blocks[0].data.size(), 8176u) << "31 rows padded";
  EXPECT_EQ(m.blocks[1].data.size(), 9u * 256);
  EXPECT_EQ(m.add_sub_node_data(RowMatrixData{Bytes(10, 1), 4}).error().message(),
            "row matrix length is not a whole multiple of the row width");

  BlockBuilder s;
  std::vector<SubNodeRecord> subs;
  // The ids are handed over in descending order, so the check on the second SLBLOCK passes only if
  // the builder sorts them.
  for (std::uint32_t i = 0; i < 21; ++i) subs.push_back({0xE21F + 32 * (20 - i), Bytes{1}, {}});
  auto tree = s.add_sub_node_tree(subs);
  ASSERT_TRUE(tree);
  const Bytes& si = s.blocks.back().data;
  EXPECT_EQ(si[0], 2);
  EXPECT_EQ(si[1], 1) << "SIBLOCK";
  EXPECT_EQ(u16(si, 2), 2);
  // Entries follow an 8-byte header and take 16 bytes each, so offset 24 is the second entry's
  // node id.
  EXPECT_EQ(u64(si, 8 + 16), 0xE21Fu + 32 * 20) << "second SLBLOCK starts with the 21st smallest nid";
  // Past 510 SLBLOCKs of 20, the SLBLOCKs are filled (340 entries each);
  // past 510 full ones the tree is refused.
  std::vector<SubNodeRecord> many;
  // 10,201 is 510 * 20 + 1, the first count that blocks of 20 cannot hold. At 340 per block it
  // needs 31.
  for (std::uint32_t i = 0; i < 10201; ++i) many.push_back({0xE21F + 32 * i, Bytes{1}, {}});
  BlockBuilder full;
  ASSERT_TRUE(full.add_sub_node_tree(many));
  const Bytes& full_si = full.blocks.back().data;
  EXPECT_EQ(u16(full_si, 2), 31) << "10,201 entries in SLBLOCKs of 340";
  EXPECT_EQ(u64(full_si, 8 + 16), 0xE21Fu + 32 * 340);
  // Extends the same list to 173,401 entries, one more than 510 full blocks can take.
  for (std::uint32_t i = 10201; i < 340 * 510 + 1; ++i) many.push_back({0xE21F + 32 * i, Bytes{1}, {}});
  EXPECT_FALSE(BlockBuilder{}.add_sub_node_tree(many));

  // Map pages are skipped: a block that would cross the AMap at 0x4400 +
  // 0x3E000 moves after it.
  std::uint64_t amap = 0x4400 + 0x3E000;
  // The block would cover the map page's first 64 bytes, so it moves past the whole 512-byte page.
  // In the next check it ends exactly where the map page begins and stays put.
  EXPECT_EQ(skip_map_pages(amap - 64, 128), amap + 512);
  EXPECT_EQ(skip_map_pages(amap - 128, 128), amap - 128);
  ImageAllocator a;
  // Deliberately not a multiple of 512: pages must be aligned even when blocks before them end
  // elsewhere.
  a.next_offset = 0x4840;
  auto plan = plan_btree_pages(a, 401, 20);
  // 401 entries at 20 per leaf need 21 leaves, those need 2 pages above them, and one root joins
  // the two.
  ASSERT_EQ(plan.levels.size(), 3u);
  EXPECT_EQ(plan.levels[0].size(), 21u);
  EXPECT_EQ(plan.levels[1].size(), 2u);
  EXPECT_EQ(plan.levels[0][0] % 512, 0u);
  EXPECT_EQ(plan.root.bid, plan.root.ib);
}

TEST(FolderContent, ExportedFolderDeletedItemsAndContentsRows) {
  PstWriter w;
  auto folder = w.add_folder({"Deleted Items"});
  ASSERT_TRUE(folder);
  MessageSpec m;
  m.subject = "lower case";
  m.recipients = {{"Ann", "ann@example.com", 1}};
  // A message queued on the IPM subtree itself is filed in a separate folder, 0x80A2, as the
  // parent checks below show.
  ASSERT_TRUE(w.add_message(kIpmSubtree, m));
  ASSERT_TRUE(w.add_message(*folder, MessageSpec{.sender_name = "Sam", .body_text = ""}));
  auto image = build_pst_image(std::move(w).take_writer_parts());
  ASSERT_TRUE(image) << image.error().message();
  auto o = open_image(*image);
  EXPECT_EQ(o.nodes.at(0x80A2).parent->value, 0x8022u);
  EXPECT_EQ(o.nodes.at(0x804).parent->value, 0x80A2u);
  // IPM hierarchy: 0x8062 (queued, with container class) and 0x80A2.
  Bytes h = node_data(o, 0x802D);
  Bytes matrix = allocation(h, u32(allocation(h, 0x40), 14));
  ASSERT_EQ(matrix.size(), 2u * 106);
  EXPECT_EQ(u32(matrix, 0), 0x8062u);
  EXPECT_EQ(u32(matrix, 12), 1u) << "its message count";
  // The row ends in a bitmap of present cells, read from the highest bit down: 0x20 in its first
  // byte is column bit 2.
  EXPECT_EQ(matrix[103] & 0x20, 0x20);
  EXPECT_EQ(u32(matrix, 106), 0x80A2u);
  // Contents row of the Exported folder: row version after the recipient's.
  Bytes c = node_data(o, 0x80AE);
  // A folder's tables share its id apart from the type bits: 0x80A2 becomes 0x80AE for contents,
  // as 0x8022 becomes 0x802D for the hierarchy.
  Bytes rows = allocation(c, u32(allocation(c, 0x40), 14));
  ASSERT_EQ(rows.size(), 256u);
  // The message's recipient row was given 0x10000, so its contents row gets the next version.
  EXPECT_EQ(u32(rows, 4), 0x10001u);
  EXPECT_EQ(rows[248] & 0x02, 0) << "no sender name cell (iBit 6)";
  // The queued Deleted Items lost the skeleton comment.
  EXPECT_FALSE(pc_records(node_data(o, 0x8062)).contains(0x3004));
  // Conversation id: MD5 of the upper-cased UTF-16LE subject.
  Bytes conv = allocation(c, u32(rows, 76));
  EXPECT_EQ(conv.size(), 16u);
  // recipient 0x10000, two contents rows, two IPM hierarchy rows.
  EXPECT_EQ(u32(*image, 40), 0x10005u) << "dwUnique one past the last version";
}

TEST(ImageBlocks, NoBlockLiesOnAPageTheWritePassWrites) {
  // Every map page the node database's write pass writes for a file of
  // 40,000 intervals (about 10 GB), checked against the writer's placement.
  const std::uint64_t count = 40000;
  std::vector<std::uint64_t> pages;
  for (std::uint64_t a = 0; a < count; ++a) pages.push_back(ndb::amap_offset(a));
  // A map page's trailer carries the page's own file offset as its block id, so the id can be used
  // as a position.
  for (const auto& p : ndb::collect_pmap_pages(0, (count + 7) / 8)) pages.push_back(p.trailer.bid);
  auto amaps = ndb::collect_amap_pages(0, count);
  for (const auto& p : ndb::collect_fmap_pages(amaps, count)) pages.push_back(p.trailer.bid);
  // FPMaps begin at interval 8,192 and repeat every 31,744, rounded up here. The second starts at
  // 39,936, so 40,000 intervals just reach it.
  auto fpmaps = ndb::collect_fpmap_pages(0, (count - 8192 + 31743) / 31744);
  ASSERT_EQ(fpmaps.size(), 2u);
  for (const auto& p : fpmaps) pages.push_back(p.trailer.bid);
  for (std::uint64_t page : pages) {
    // Two probes per page: a block starting on it, and one starting 64 bytes earlier whose second
    // half would run into it.
    EXPECT_GT(skip_map_pages(page, 64), page) << "a block could be placed on the map page at 0x" << std::hex << page;
    EXPECT_GT(skip_map_pages(page - 64, 128), page - 64) << "a block could overlap the map page at 0x" << std::hex << page;
  }
  // The first FPMap interval: AMap, PMap, an empty FMap slot, FPMap.
  std::uint64_t k8192 = ndb::amap_offset(8192);
  // Four adjoining 512-byte slots are skipped in one call, the empty one included: 4 * 0x200 =
  // 0x800.
  EXPECT_EQ(skip_map_pages(k8192, 64), k8192 + 0x800);
}
