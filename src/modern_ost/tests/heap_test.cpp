// Heap-on-node, HIDs, BTH, property and table contexts, text decoding.
#include <gtest/gtest.h>

#include "src/modern_ost/modern_ost.hpp"
#include "src/modern_ost/tests/ost_builder.hpp"

namespace halvoren::modern_ost {
namespace {

using namespace halvoren::modern_ost::testing;

// A heap page holding `n` allocations of 4 bytes each.
Bytes page_with(std::size_t n, std::uint8_t first_byte_of_page = 0) {
  HeapBuilder hb;
  for (std::size_t i = 0; i < n; ++i) hb.add(Bytes{static_cast<std::uint8_t>(i + 1), 0, 0, 0});
  Bytes b = hb.build(0x20);
  (void)first_byte_of_page;
  return b;
}

// A later heap page: HNPAGEHDR (ibHnpm) then allocations and the page map.
Bytes later_page(std::size_t n) {
  Bytes p(2, 0);
  std::vector<std::uint16_t> offs{2};
  for (std::size_t i = 0; i < n; ++i) {
    p.insert(p.end(), {0xA0, static_cast<std::uint8_t>(i), 0, 0});
    offs.push_back(static_cast<std::uint16_t>(p.size()));
  }
  put16(p, 0, static_cast<std::uint16_t>(p.size()));
  append16(p, static_cast<std::uint16_t>(n));
  append16(p, 0);
  for (auto o : offs) append16(p, o);
  return p;
}

TEST(ModernOstHeap, HeaderChecks) {
  auto h = modern_ost_open_heap(Bytes(11, 0));
  ASSERT_FALSE(h);
  EXPECT_EQ(modern_ost_error_text(h.error()), "Bad page at position 0x0 inside the node: Invalid HNHDR bSig: 0x00");
  Bytes b = page_with(1);
  b[2] = 0xEB;
  h = modern_ost_open_heap(b);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "Invalid HNHDR bSig: 0xEB");
  Bytes c = page_with(1);
  put16(c, 0, static_cast<std::uint16_t>(c.size() - 2));  // map header cut
  h = modern_ost_open_heap(c);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "failed to fill whole buffer");
  Bytes d = page_with(1);
  const std::size_t map = d[0] | (d[1] << 8);
  put16(d, map, 40);  // 40 allocations claimed
  h = modern_ost_open_heap(d);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "failed to fill whole buffer");
  // The position of the page map inside the node's data, not a file offset.
  EXPECT_EQ(h.error().offset, map);
  EXPECT_TRUE(h.error().inside_node);
}

TEST(ModernOstHeap, PagesFollowBlocks) {
  std::vector<Bytes> segs{page_with(2), later_page(3), Bytes{0, 0, 0, 0, 0}, later_page(1)};
  auto h = modern_ost_open_heap_pages(segs);
  ASSERT_TRUE(h);
  // The third block has no page map: it and everything after are left out.
  EXPECT_EQ(h->pages.size(), 2u);
  auto one = modern_ost_open_heap(page_with(2));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->pages.size(), 1u);
}

TEST(ModernOstHeap, ResolveHid) {
  auto h = modern_ost_open_heap_pages({page_with(2), later_page(3)});
  ASSERT_TRUE(h);
  auto a1 = modern_ost_resolve_hid(*h, 0x20);
  ASSERT_TRUE(a1);
  EXPECT_EQ((*a1)[0], 1);
  EXPECT_EQ((*modern_ost_resolve_hid(*h, 0x40))[0], 2);
  // Page index in bits 16 and up: allocation 2 of page 1.
  auto p1 = modern_ost_resolve_hid(*h, 0x10040);
  ASSERT_TRUE(p1);
  EXPECT_EQ((*p1)[0], 0xA0);
  EXPECT_EQ((*p1)[1], 1);
  EXPECT_FALSE(modern_ost_resolve_hid(*h, 0x21));     // a NID
  EXPECT_FALSE(modern_ost_resolve_hid(*h, 0));        // never
  EXPECT_FALSE(modern_ost_resolve_hid(*h, 0x60));     // index 3 of 2
  EXPECT_FALSE(modern_ost_resolve_hid(*h, 0x20020));  // page 2 of 2
}

TEST(ModernOstHeap, BthCyclesEnd) {
  // An intermediate BTH node whose records all point at itself.
  HeapBuilder hb;
  Bytes self;
  for (int i = 0; i < 4; ++i) {
    append16(self, 0x0037);
    append32(self, 0x20);
  }
  hb.add(self);
  auto heap = modern_ost_open_heap(hb.build(0x20));
  ASSERT_TRUE(heap);
  std::vector<std::pair<Bytes, Bytes>> out;
  modern_ost_walk_bth(*heap, 2, 6, 0x20, 255, out);
  EXPECT_TRUE(out.empty());
}

TEST(ModernOstProperties, RecordsAndValues) {
  HeapBuilder hb;
  const auto s16 = hb.add(Bytes{'H', 0, 'i', 0, '!'});  // 5 bytes: odd byte dropped
  const auto s8 = hb.add(ascii("caf\xE9"));             // not UTF-8: windows-1252
  const auto bin = hb.add(Bytes{1, 2, 3});
  Bytes recs;
  auto rec = [&](std::uint16_t id, std::uint16_t type, std::uint32_t v) {
    append16(recs, id);
    append16(recs, type);
    append32(recs, v);
  };
  rec(0x0037, 0x001F, s16);
  rec(0x0E1D, 0x001E, s8);
  rec(0x0FFF, 0x0102, bin);
  rec(0x1000, 0x001E, 0x1E0);  // unresolvable
  rec(0x0E07, 0x0003, 42);
  const auto recs_hid = hb.add(recs);
  Bytes bth{0xB5, 2, 6, 0};
  append32(bth, recs_hid);
  auto heap = modern_ost_open_heap(hb.build(hb.add(bth)));
  ASSERT_TRUE(heap);
  auto props = modern_ost_read_properties(*heap);
  ASSERT_TRUE(props) << props.error().message;
  ASSERT_EQ(props->size(), 5u);
  EXPECT_EQ(*(*props)[0].text, "Hi");
  EXPECT_EQ(*(*props)[1].text, "caf\xC3\xA9");
  EXPECT_EQ(*(*props)[2].bytes, (Bytes{1, 2, 3}));
  EXPECT_FALSE((*props)[3].text);
  EXPECT_EQ((*props)[3].raw, 0x1E0u);
  EXPECT_EQ((*props)[4].raw, 42u);

  // Records with a 4-byte key are dropped.
  HeapBuilder k4;
  Bytes r4(10, 0);
  const auto r4h = k4.add(r4);
  Bytes bth4{0xB5, 4, 6, 0};
  append32(bth4, r4h);
  auto h4 = modern_ost_open_heap(k4.build(k4.add(bth4)));
  ASSERT_TRUE(h4);
  std::size_t not_read = 0;
  auto p4 = modern_ost_read_properties(*h4, not_read);
  ASSERT_TRUE(p4) << p4.error().message;
  EXPECT_TRUE(p4->empty());
  EXPECT_EQ(not_read, 1u);  // counted as not read, never silently dropped
}

TEST(ModernOstProperties, ContextErrors) {
  HeapBuilder tc;
  tc.client_sig = 0x7C;
  auto h = modern_ost_open_heap(tc.build(0));
  ASSERT_TRUE(h);
  EXPECT_EQ(modern_ost_read_properties(*h).error().message, "HN client_sig 0x7C != PC 0xBC");
  HeapBuilder pc;
  auto h2 = modern_ost_open_heap(pc.build(0x60));
  EXPECT_EQ(modern_ost_read_properties(*h2).error().message, "Missing HID hidIndex: 2");
  HeapBuilder sh;
  auto h3 = modern_ost_open_heap(sh.build(sh.add(Bytes{0xB5, 2, 6})));
  EXPECT_EQ(modern_ost_read_properties(*h3).error().message, "failed to fill whole buffer");
  HeapBuilder sig;
  auto h4 = modern_ost_open_heap(sig.build(sig.add(Bytes{0xB6, 2, 6, 0, 0, 0, 0, 0})));
  EXPECT_EQ(modern_ost_read_properties(*h4).error().message, "Invalid HNHDR bClientSig: 0xB6");
  HeapBuilder empty;
  auto h5 = modern_ost_open_heap(empty.build(empty.add(Bytes{0xB5, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_TRUE(modern_ost_read_properties(*h5)->empty());
}

TEST(ModernOstText, CodePages) {
  EXPECT_EQ(*modern_ost_code_page_label(28595), "iso-8859-5");
  EXPECT_EQ(*modern_ost_code_page_label(1258), "windows-1258");
  EXPECT_EQ(*modern_ost_code_page_label(932), "shift_jis");
  EXPECT_FALSE(modern_ost_code_page_label(1259));
  EXPECT_EQ(*modern_ost_code_page_label(874), "windows-874");
  // Cyrillic "Привет" in windows-1251 and in ISO-8859-5.
  const Bytes cp1251{0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2};
  EXPECT_EQ(modern_ost_decode_string8(cp1251, 1251), "Привет");
  const Bytes iso5{0xBF, 0xE0, 0xD8, 0xD2, 0xD5, 0xE2};
  EXPECT_EQ(modern_ost_decode_string8(iso5, 28595), "Привет");
  // Shift_JIS "日本".
  EXPECT_EQ(modern_ost_decode_string8(Bytes{0x93, 0xFA, 0x96, 0x7B}, 932), "日本");
  // Unknown code pages: valid UTF-8 as is, otherwise windows-1252.
  EXPECT_EQ(modern_ost_decode_string8(ascii("\xC3\xA9t\xC3\xA9"), 1259), "été");
  // A declared 874 is Thai (windows-874), whatever the bytes would be as UTF-8.
  EXPECT_EQ(modern_ost_decode_string8(ascii("\xC3\xA9t\xC3\xA9"), 874), "รฉtรฉ");
  EXPECT_EQ(modern_ost_decode_string8(Bytes{0x80, 'x'}, 1259), "€x");
  // A UTF-8 byte-order mark wins over the code page and is removed...
  EXPECT_EQ(modern_ost_decode_string8(Bytes{0xEF, 0xBB, 0xBF, 'o', 'k'}, 1251), "ok");
  // ...and with no code page declared too.
  EXPECT_EQ(modern_ost_decode_string8(Bytes{0xEF, 0xBB, 0xBF, 'o', 'k'}, std::nullopt), "ok");
  EXPECT_EQ(modern_ost_decode_string8(Bytes{0xFF, 0xFE, 'a', 0}, 1252), "a");
  // NUL characters stay.
  EXPECT_EQ(modern_ost_decode_string8(Bytes{'a', 0, 'b'}, std::nullopt), std::string("a\0b", 3));
}

TEST(ModernOstText, HtmlBodyCodePage) {
  OstBuilder b;
  auto o = open_modern_ost_bytes(b.build());
  ASSERT_TRUE(o);
  auto body_with = [&](std::optional<std::uint32_t> cpid) {
    std::vector<Prop> props{{0x1013, 0x0102, 0, Bytes{'<', 'p', '>', 0xE9, '<', '/', 'p', '>'}}};
    if (cpid) props.push_back(p_u32(0x3FDE, *cpid));
    auto heap = modern_ost_open_heap(pc_heap(props));
    auto ps = modern_ost_read_properties(*heap);
    return modern_ost_html_body(*ps, *heap, *o, 0);
  };
  EXPECT_EQ(*body_with(1252), "<p>é</p>");
  // 0xE9 alone is not UTF-8: declared UTF-8 that is not reads as Windows-1252.
  EXPECT_EQ(*body_with(65001), "<p>\xC3\xA9</p>");
  // Every declared code page of the table is honoured; none declared is Windows-1252.
  EXPECT_EQ(*body_with(28591), "<p>é</p>");
  EXPECT_EQ(*body_with(std::nullopt), "<p>é</p>");
}

TEST(ModernOstText, TextPropertyFromSubnodeWithCodePage) {
  OstBuilder b;
  const auto data = b.add_block(Bytes{0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2});
  const auto sub = b.add_block(slblock({{0x6A1, data}}), true);
  auto o = open_modern_ost_bytes(b.build());
  ASSERT_TRUE(o);
  auto heap = modern_ost_open_heap(pc_heap({p_u32(0x0037, 0x6A1, 0x001E), p_u32(0x3FDE, 1251)}));
  auto props = modern_ost_read_properties(*heap);
  EXPECT_EQ(*modern_ost_text_property(*props, *heap, *o, sub, 0x0037), "Привет");
  EXPECT_FALSE(modern_ost_text_property(*props, *heap, *o, 0, 0x0037));  // no sub-node tree
  EXPECT_FALSE(modern_ost_text_property(*props, *heap, *o, sub, 0x1000));
}

TEST(ModernOstTable, InfoChecks) {
  OstBuilder b;
  auto o = open_modern_ost_bytes(b.build());
  auto err = [&](Bytes info) {
    HeapBuilder hb;
    hb.client_sig = 0x7C;
    auto heap = modern_ost_open_heap(hb.build(hb.add(std::move(info))));
    auto t = modern_ost_read_table(*heap, *o, 0);
    return t ? std::string("ok") : t.error().message;
  };
  EXPECT_EQ(err(Bytes(21, 0x7C)), "Node Database error: Invalid nidType: 0x1C");
  Bytes bad(22, 0);
  bad[0] = 0x7D;
  EXPECT_EQ(err(bad), "Invalid HNHDR bClientSig: 0x7D");
  Bytes three(40, 0);
  three[0] = 0x7C;
  three[1] = 3;
  EXPECT_EQ(err(three), "Invalid PC BTH Record wPropType: 0x0000");
  HeapBuilder pc;
  auto heap = modern_ost_open_heap(pc.build(0));
  EXPECT_EQ(modern_ost_read_table(*heap, *o, 0).error().message, "HN client_sig 0xBC != TC 0x7C");
  HeapBuilder tc;
  tc.client_sig = 0x7C;
  auto heap2 = modern_ost_open_heap(tc.build(0x40));
  EXPECT_EQ(modern_ost_read_table(*heap2, *o, 0).error().message, "Missing HID hidIndex: 1");
}

TEST(ModernOstTable, RowsInHeapAndAcrossBlocks) {
  OstBuilder b;
  const std::vector<Col> cols{{0x67F2, 0x0003}, {0x0037, 0x001F}};
  std::vector<Row> rows;
  for (std::uint32_t i = 1; i <= 5; ++i) rows.push_back({{0x67F2, c_val(i * 0x24)}, {0x0037, c_text("Row " + std::to_string(i))}});
  // Row matrix in a sub-node split over two blocks of 3 and 2 rows, the
  // first padded with unused bytes.
  Bytes matrix;
  Bytes heap_bytes = tc_heap(cols, rows, 0x3F, &matrix);
  const std::size_t row_size = matrix.size() / 5;
  Bytes first(matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(3 * row_size));
  first.resize(first.size() + row_size - 1, 0xEE);
  Bytes second(matrix.begin() + static_cast<std::ptrdiff_t>(3 * row_size), matrix.end());
  const auto d1 = b.add_block(first);
  const auto d2 = b.add_block(second);
  const auto x = b.add_block(xblock(1, {d1, d2}), true);
  const auto sub = b.add_block(slblock({{0x3F, x}}), true);
  auto o = open_modern_ost_bytes(b.build());
  ASSERT_TRUE(o);
  auto heap = modern_ost_open_heap(heap_bytes);
  auto t = modern_ost_read_table(*heap, *o, sub);
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_EQ(t->row_count(), 5u);
  for (std::size_t r = 0; r < 5; ++r) {
    auto id = t->cell_in_place(r, 0x67F2, 4);
    ASSERT_TRUE(id);
    EXPECT_EQ((*id)[0], (r + 1) * 0x24);
    auto s = modern_ost_cell_text(*t, r, 0x0037, *heap, *o, sub);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ(**s, "Row " + std::to_string(r + 1));
  }
  // Absent column, cleared bit, and a missing sub-node for the matrix.
  EXPECT_FALSE(*modern_ost_cell_text(*t, 0, 0x0C1A, *heap, *o, sub));
  auto no_matrix = modern_ost_read_table(*heap, *o, 0);
  ASSERT_TRUE(no_matrix);
  EXPECT_EQ(no_matrix->row_count(), 0u);
}

struct PlausibleCase {
  const char* text;
  bool plausible;
};

TEST(ModernOstText, PlausibleText) {
  const PlausibleCase cases[] = {
      {"Quarterly report, final (v2)", true},
      {"Отчёт за квартал", true},          // Cyrillic
      {"会议纪要", true},                   // Chinese
      {"会議の議事録です", true},           // Japanese: Han and kana
      {"회의록 初版", true},                // Korean with Hanja
      {"تقرير الربع", true},               // Arabic
      {"Ελληνικά και English", true},
      {"abcdef^^^^", true},                 // exactly 6 of 10
      {"abcde^^^^^", false},                // 5 of 10
      {"", false},
      {"\x01\x02\x03\x04\x05\x06 ab", false},
      {"\xEE\x80\x80\xEE\x80\x81\xEE\x80\x82", false},  // private use
      {"羅ᐁ갂ꀀ\xE1\x8A\xA0ሀ", false},   // noise across many scripts
      {"Quarterly report \xEF\xBF\xBD final", false},  // one byte the decoder could not read
  };
  for (const auto& c : cases) EXPECT_EQ(modern_ost_plausible_text(c.text), c.plausible) << c.text;
}

TEST(ModernOstText, StripSubjectPrefix) {
  EXPECT_EQ(modern_ost_strip_subject_prefix("\x01\x05RE: hi"), "RE: hi");
  EXPECT_EQ(modern_ost_strip_subject_prefix("\x01"), "");
  EXPECT_EQ(modern_ost_strip_subject_prefix("\x01\xC3\xA9x"), "x");
  EXPECT_EQ(modern_ost_strip_subject_prefix("RE: hi"), "RE: hi");
  // One byte after U+0001 is the subject itself, not a prefix length.
  EXPECT_EQ(modern_ost_strip_subject_prefix("\x01" "a"), "a");
}

}  // namespace
}  // namespace halvoren::modern_ost
