#pragma once
// The generated seeds of the 4 KB-layout targets: small stores of the newer
// OST layout (well under the targets' 1 MiB input cap) made with the modern
// OST test builder, each one the reader opens in full (checked by
// src/modern_ost/tests/seed_images_test.cpp), so the fuzzer starts from
// inputs that reach the folder tree, the contents tables and the messages.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "src/modern_ost/tests/ost_builder.hpp"

namespace halvoren::fuzz_seeds {

struct SeedImage {
  std::string name;  // builder_*.ost
  std::vector<std::uint8_t> image;
  bool also_pst = false;  // also a seed of fuzz_pst
};

namespace detail {

namespace o = halvoren::modern_ost::testing;

// What a store holds besides its folders: the message store node (record
// key, display name, the IPM subtree's entry id) and, for each folder, the
// tables the store reader opens (hierarchy with a row per child folder,
// contents and associated contents).
inline void add_store(o::OstBuilder& b, std::uint32_t ipm_subtree) {
  const std::vector<std::uint8_t> record_key{0x5E, 0xED, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                             0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  std::vector<std::uint8_t> entry_id(4, 0);
  entry_id.insert(entry_id.end(), record_key.begin(), record_key.end());
  for (int i = 0; i < 4; ++i) entry_id.push_back(static_cast<std::uint8_t>(ipm_subtree >> (8 * i)));
  b.add_node(0x21, b.add_block(o::pc_heap({o::Prop{0x0FF9, 0x0102, 0, record_key}, o::p_text(0x3001, "Seed store"),
                                           o::Prop{0x35E0, 0x0102, 0, entry_id}})));
}
// A table with its row index.
inline std::vector<std::uint8_t> table(const std::vector<o::Col>& cols, const std::vector<o::Row>& rows) {
  return o::tc_heap(cols, rows, {}, nullptr, {}, true);
}
// A folder (property context with its display name) and its three tables:
// hierarchy with a row per child folder, contents with `contents`, and an
// empty associated contents table.
inline void add_folder(o::OstBuilder& b, std::uint32_t folder, std::uint32_t parent, const std::string& name,
                       const std::vector<std::pair<std::uint32_t, std::string>>& children,
                       const std::vector<o::Row>& contents) {
  b.add_node(folder, b.add_block(o::pc_heap({o::p_text(0x3001, name)})), 0, parent);
  const std::vector<o::Col> cols{{0x67F2, 0x0003}, {0x3001, 0x001F}, {0x3602, 0x0003}, {0x360A, 0x000B}};
  std::vector<o::Row> rows;
  for (const auto& [nid, child_name] : children) {
    o::Row r;
    r[0x67F2] = o::c_val(nid);
    r[0x3001] = o::c_text(child_name);
    rows.push_back(r);
  }
  const std::uint32_t base = folder & ~0x1Fu;
  b.add_node(base | 0x0D, b.add_block(table(cols, rows)), 0, folder);
  b.add_node(base | 0x0E, b.add_block(table(o::OstBuilder::contents_columns(), contents)), 0, folder);
  b.add_node(base | 0x0F, b.add_block(table(o::OstBuilder::contents_columns(), {})), 0, folder);
}

// The image with its node entries in key order, as a B-tree holds them.
inline std::vector<std::uint8_t> build_sorted(o::OstBuilder& b) {
  std::stable_sort(b.nodes.begin(), b.nodes.end(), [](const auto& x, const auto& y) { return x.nid < y.nid; });
  std::stable_sort(b.blocks.begin(), b.blocks.end(), [](const auto& x, const auto& y) { return x.bid < y.bid; });
  return b.build();
}

}  // namespace detail

// A store with a folder holding a message that has recipients, an
// attachment, a compressed body and a data tree; a node B-tree of several
// leaves; an empty image.
inline std::vector<SeedImage> modern_ost_seed_images() {
  namespace o = halvoren::modern_ost::testing;
  using Bytes = std::vector<std::uint8_t>;
  std::vector<SeedImage> out;
  {
    o::OstBuilder b;
    o::Row row;
    row[0x67F2] = o::c_val(0x200024);
    row[0x0037] = o::c_text("Hello");
    row[0x0C1A] = o::c_text("Ann");
    row[0x0E06] = o::c_val(0x01D8000000000000ull);
    detail::add_store(b, 0x122);
    detail::add_folder(b, 0x122, 0x122, "Top of store", {{0x8022, "Inbox"}}, {});
    detail::add_folder(b, 0x8022, 0x122, "Inbox", {}, {row});
    const std::vector<o::Col> rcols{
        {0x67F2, 0x0003}, {0x3001, 0x001F}, {0x39FE, 0x001F}, {0x3003, 0x001F}, {0x0C15, 0x0003}};
    o::Row rec;
    rec[0x67F2] = o::c_val(1);
    rec[0x3001] = o::c_text("Bob");
    rec[0x39FE] = o::c_text("bob@example.com");
    rec[0x0C15] = o::c_val(1);
    const auto att_data = b.add_compressed(Bytes(3000, 'z'));
    std::vector<o::SlEntry> subs{
        {0x692, b.add_block(detail::table(rcols, {rec}))},
        {0x8025, b.add_block(o::pc_heap({o::p_text(0x3707, "note.txt"), o::p_u32(0x3705, 1),
                                         o::p_u32(0x0E20, 3000), o::p_u32(0x3701, 0x0041, 0x0102)}))},
        {0x41, att_data},
        {0x671, b.add_block(detail::table({{0x67F2, 0x0003}}, {{{0x67F2, o::c_val(0x8025)}}}))},
    };
    const auto body1 = b.add_block(o::utf16("Hello "));
    const auto body2 = b.add_block(o::utf16("world"));
    subs.push_back({0x6B6, b.add_block(o::xblock(1, {body1, body2}), true)});
    const auto sub = b.add_block(o::slblock(subs), true);
    b.add_node(0x200024,
               b.add_compressed(o::pc_heap({o::p_text(0x001A, "IPM.Note"), o::p_text(0x0037, "Hello"),
                                            o::p_u32(0x3FFD, 1251), o::p_ascii(0x0E1D, "\xCF\xF0\xE8"),
                                            o::p_u32(0x1000, 0x6B6, 0x001F), o::p_time(0x0E06, 1)})),
               sub, 0x8022);
    out.push_back({"builder_folder_message.ost", detail::build_sorted(b), true});
  }
  {
    o::OstBuilder b;
    detail::add_store(b, 0x122);
    detail::add_folder(b, 0x122, 0x122, "Top", {}, {});
    for (std::uint32_t i = 0; i < 200; ++i) b.add_node(0x200024 + (i << 5), b.add_block(o::pc_heap({})), 0, 0x122);
    out.push_back({"builder_many_nodes.ost", detail::build_sorted(b), true});
  }
  {
    o::OstBuilder b;
    out.push_back({"builder_empty.ost", b.build(), false});
  }
  return out;
}

}  // namespace halvoren::fuzz_seeds
