#include <gtest/gtest.h>

#include "pst/ltp/prop_context.hpp"
#include "pst/ltp/tests/expect_ltp.hpp"
#include "pst/ltp/tests/ltp_builder.hpp"

namespace halvoren::ltp {
namespace {

using testing::expect_ltp;
using testing::bth_header;
using testing::cat;
using testing::hid;
using testing::le32s;
using testing::MemoryNode;
using testing::PcBuilder;
using testing::pc_record;

Result<PropertyMap> map_of(MemoryNode& node,
                           std::optional<std::span<const std::uint16_t>> filter = std::nullopt) {
  return read_node_properties(node, filter);
}

TEST(PropertyRecords, Classification) {
  struct Case {
    std::uint16_t type;
    std::uint32_t hnid;
    PropertyRecordKind kind;
    std::uint32_t value;
  } cases[] = {
      {0x0001, 0x12345678, PropertyRecordKind::Small, 0},
      {0x0002, 0x10002, PropertyRecordKind::Small, 2},
      {0x0003, 0x11, PropertyRecordKind::Small, 0x11},
      {0x000B, 0x100, PropertyRecordKind::Small, 0},
      {0x0040, 0x21, PropertyRecordKind::Heap, 0x21},  // taken as a HID, type bits not looked at
      {0x0048, 0x40, PropertyRecordKind::Heap, 0x40},
      {0x001F, 0x60, PropertyRecordKind::Heap, 0x60},
      {0x0102, 0x21, PropertyRecordKind::Node, 0x21},
      {0x101F, 0x29, PropertyRecordKind::Node, 0x29},  // no such node type: still a node reference
  };
  for (const auto& c : cases) {
    Bytes rec = cat({testing::le16s({c.type}), le32s({c.hnid})});
    SpanReader r(rec);
    auto got = classify_property_record(r);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, c.kind) << c.type;
    EXPECT_EQ(got->value, c.value) << c.type;
  }
  Bytes bad = cat({testing::le16s({0x0000}), le32s({0})});
  SpanReader r(bad);
  expect_ltp(classify_property_record(r), LtpErrorKind::InvalidPropertyType, 0);
}

TEST(PropertyContext, InlineValues) {
  PcBuilder pc;
  pc.record(0x0E07, 0x0003, 0x11);
  pc.record(0x0017, 0x0002, 0x10002);
  pc.record(0x0E1B, 0x000B, 0x100);
  pc.record(0x0E1C, 0x000B, 0x1);
  pc.record(0x0E1D, 0x0004, 0x3FC00000);  // 1.5f
  pc.record(0x0E1E, 0x000A, 0x80004005);
  MemoryNode node(pc.build());
  auto map = map_of(node);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(*find_property(*map, 0x0E07), PropertyValue::integer32(17));
  EXPECT_EQ(*find_property(*map, 0x0017), PropertyValue::integer16(2));
  EXPECT_EQ(*find_property(*map, 0x0E1B), PropertyValue::boolean(false));
  EXPECT_EQ(*find_property(*map, 0x0E1C), PropertyValue::boolean(true));
  EXPECT_EQ(*find_property(*map, 0x0E1D), PropertyValue::floating32(1.5f));
  EXPECT_EQ(*find_property(*map, 0x0E1E), PropertyValue::error_code(0x80004005));
}

TEST(PropertyContext, NullRecordReadsAsNullInsteadOfFailingTheMap) {
  PcBuilder pc;
  pc.record(0x0037, 0x001E, 0);
  pc.record(0x3FDE, 0x0001, 0x99);
  MemoryNode node(pc.build());
  auto map = map_of(node);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  ASSERT_NE(find_property(*map, 0x3FDE), nullptr);
  EXPECT_TRUE(find_property(*map, 0x3FDE)->is_null());
  EXPECT_EQ(map->size(), 2u);
}

TEST(PropertyContext, ZeroHeapIds) {
  PcBuilder pc;
  pc.record(0x0037, 0x001E, 0);  // String8
  pc.record(0x1000, 0x001F, 0);  // Unicode
  pc.record(0x0FFF, 0x0102, 0);  // Binary
  pc.record(0x0E08, 0x0014, 0);  // Integer64
  pc.record(0x0039, 0x0040, 0);  // Time
  MemoryNode node(pc.build());
  auto map = map_of(node);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(*find_property(*map, 0x0037), PropertyValue::string8({}));
  EXPECT_EQ(*find_property(*map, 0x1000), PropertyValue::unicode(u""));
  EXPECT_EQ(*find_property(*map, 0x0FFF), PropertyValue::binary({}));
  EXPECT_TRUE(find_property(*map, 0x0E08)->is_null());
  EXPECT_TRUE(find_property(*map, 0x0039)->is_null());
}

TEST(PropertyContext, HeapValues) {
  PcBuilder pc;
  Bytes t;
  testing::put64(t, 0x01D9000000000000ull);
  const auto time = pc.heap().add(t);
  const auto subject = pc.heap().add({'H', 0, 'i', 0});
  const auto s8 = pc.heap().add({'a', 'b', 0, 'c'});
  const auto multi = pc.heap().add(cat({le32s({2, 12, 15}), {'a', 'b', 'c', 'd', 'e'}}));
  pc.record(0x0039, 0x0040, time);
  pc.record(0x0037, 0x001F, subject);
  pc.record(0x0070, 0x001E, s8);
  pc.record(0x8001, 0x101E, multi);
  MemoryNode node(pc.build());
  auto map = map_of(node);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(*find_property(*map, 0x0039), PropertyValue::time(0x01D9000000000000ll));
  EXPECT_EQ(*find_property(*map, 0x0037), PropertyValue::unicode(u"Hi"));
  EXPECT_EQ(*find_property(*map, 0x0070), PropertyValue::string8({'a', 'b'}));
  EXPECT_EQ(*find_property(*map, 0x8001), PropertyValue::multiple_string8({{'a', 'b', 'c'}, {'d', 'e'}}));
}

TEST(PropertyContext, SubNodeValueWithoutSubNodeTree) {
  PcBuilder pc;
  pc.record(0x0FFF, 0x0102, 0x21);
  MemoryNode node(pc.build());
  auto map = map_of(node);
  expect_ltp(map, LtpErrorKind::PropertySubNodeValueNotFound, 0x21);
  EXPECT_EQ(map.error().message(), "Missing PC sub-node value: 0x00000021");
}

TEST(PropertyContext, SubNodeErrorPassesThrough) {
  PcBuilder pc;
  pc.record(0x0FFF, 0x0102, 0x21);
  MemoryNode node(pc.build());
  node.add_sub(0x41, {{1, 2, 3}});
  auto map = map_of(node);
  ASSERT_FALSE(map.has_value());
  ASSERT_NE(map.error().ndb_error(), nullptr);
  EXPECT_EQ(map.error().ndb_error()->kind, NdbErrorKind::SubNodeNotFound);
  EXPECT_EQ(map.error().ndb_error()->value, 0x21u);
}

TEST(PropertyContext, LargeValueIsReadBlockByBlockFromItsSubNode) {
  PcBuilder pc;
  pc.record(0x3701, 0x0102, 0x8021);  // PidTagAttachDataBinary in a sub-node
  pc.record(0x3702, 0x0102, 0x8041);  // another sub-node, not asked for
  MemoryNode node(pc.build());
  std::vector<Bytes> blocks;
  Bytes whole;
  for (int i = 0; i < 5; ++i) {
    Bytes b(8176, static_cast<std::uint8_t>('a' + i));
    whole.insert(whole.end(), b.begin(), b.end());
    blocks.push_back(std::move(b));
  }
  auto big = node.add_sub(0x8021, blocks);
  auto other = node.add_sub(0x8041, {{9, 9, 9}});

  const std::uint16_t want[] = {0x3701};
  auto map = map_of(node, want);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(*find_property(*map, 0x3701)->get<Bytes>(), whole);
  // Read as a stream; the unrelated sub-node was never touched.
  EXPECT_EQ(big->data_blocks_calls, 0);
  EXPECT_EQ(big->data_stream_calls, 1);
  EXPECT_EQ(big->blocks_served, 5);
  EXPECT_EQ(other->data_stream_calls + other->data_blocks_calls, 0);

  // The streaming form hands the value out block by block.
  auto heap = read_node_heap(node);
  auto ctx = read_property_context(*heap);
  ASSERT_TRUE(ctx.has_value());
  auto stream = open_record_stream(PropertyReadContext{*heap, node}, ctx->at(0x3701));
  ASSERT_TRUE(stream.has_value());
  big->blocks_served = 0;
  std::uint8_t buf[1000];
  auto got = (*stream)->read(buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 1000u);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(big->blocks_served, 1);
}

TEST(PropertyContext, RecordStreamOfAHeapValue) {
  PcBuilder pc;
  const auto item = pc.heap().add({'x', 'y', 'z'});
  pc.record(0x1013, 0x0102, item);
  MemoryNode node(pc.build());
  auto heap = read_node_heap(node);
  auto ctx = read_property_context(*heap);
  auto stream = open_record_stream(PropertyReadContext{*heap, node}, ctx->at(0x1013));
  ASSERT_TRUE(stream.has_value());
  std::uint8_t buf[8];
  EXPECT_EQ((*stream)->read(buf).value(), 3u);
  EXPECT_EQ((*stream)->read(buf).value(), 0u);
}

// A PC whose tree has two leaf pages under one index page.
std::vector<Bytes> two_page_pc(const Bytes& page1, const Bytes& page2) {
  testing::HeapBuilder heap(0xBC);
  const auto l1 = heap.add(page1);
  const auto l2 = heap.add(page2);
  const auto root = heap.add(cat({testing::le16s({0x0001}), le32s({l1}), testing::le16s({0x0100}), le32s({l2})}));
  const auto header = heap.add(bth_header(2, 6, 1, root));
  heap.set_user_root(header);
  return heap.build();
}

TEST(PropertyContext, UnknownTypeEndsOnlyItsPage) {
  Bytes page1 = cat({pc_record(0x0001, 0x0003, 1), pc_record(0x0002, 0x0003, 2),
                     pc_record(0x0003, 0x0000, 3), pc_record(0x0004, 0x0003, 4)});
  Bytes page2 = cat({pc_record(0x0100, 0x0003, 5), pc_record(0x0101, 0x0003, 6)});
  HeapNode heap{FileFormat::Unicode, two_page_pc(page1, page2)};
  auto records = read_property_records(heap);
  ASSERT_TRUE(records.has_value()) << records.error().message();
  std::vector<std::uint16_t> ids;
  for (auto& [id, rec] : *records) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{0x0001, 0x0002, 0x0100, 0x0101}));
}

TEST(PropertyContext, RecordMetLaterWins) {
  Bytes page1 = cat({pc_record(0x0E07, 0x0003, 1)});
  Bytes page2 = cat({pc_record(0x0E07, 0x0003, 2)});
  HeapNode heap{FileFormat::Unicode, two_page_pc(page1, page2)};
  auto pc = read_property_context(heap);
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(pc->at(0x0E07).value, 2u);
}

TEST(PropertyContext, Filters) {
  PcBuilder pc;
  pc.record(0x0037, 0x001E, 0);
  pc.record(0x1000, 0x0102, 0x21);  // unreadable: no sub-node tree
  MemoryNode node(pc.build());
  const std::uint16_t subject[] = {0x0037};
  auto only = map_of(node, subject);
  ASSERT_TRUE(only.has_value()) << only.error().message();
  EXPECT_EQ(only->size(), 1u);
  EXPECT_NE(find_property(*only, 0x0037), nullptr);

  auto none = map_of(node, std::span<const std::uint16_t>());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Absent filter: every value, so the unreadable one fails the map.
  expect_ltp(map_of(node), LtpErrorKind::PropertySubNodeValueNotFound, 0x21);
}

TEST(PropertyContext, HeapFailuresOfTheTreeComeThrough) {
  // User root names an item that does not exist.
  testing::HeapBuilder heap(0xBC);
  heap.set_user_root(hid(0, 4));
  MemoryNode node(heap.build());
  expect_ltp(map_of(node), LtpErrorKind::HeapAllocIndexNotFound, 3);

  // A BTH of the wrong shape for a PC.
  testing::HeapBuilder wrong(0xBC);
  const auto h = wrong.add(bth_header(4, 4, 0, 0));
  wrong.set_user_root(h);
  MemoryNode node2(wrong.build());
  expect_ltp(map_of(node2), LtpErrorKind::InvalidHeapTreeKeySize, 4);
}

TEST(PropertyContext, EmptyTree) {
  PcBuilder pc;
  MemoryNode node(pc.build());
  auto map = map_of(node);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_TRUE(map->empty());
}

}  // namespace
}  // namespace halvoren::ltp
