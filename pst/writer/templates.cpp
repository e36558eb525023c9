#include "pst/writer/templates.hpp"

#include <fmt/format.h>

#include "lib/platform/little_endian.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/writer/pst_writer.hpp"

namespace halvoren::writer::templates {

namespace {

struct ColumnSet {
  std::vector<ColumnSpec> columns;
  std::array<std::uint16_t, 4> rgib;
};

// 13 columns, rows of 55 bytes
const ColumnSet kSet1 = {{{0x0E300102, 20, 4, 6}, {0x0E330014, 24, 8, 7}, {0x0E340102, 32, 4, 8}, {0x0E380003, 36, 4, 9}, {0x3001001F, 8, 4, 2}, {0x36020003, 12, 4, 3}, {0x36030003, 16, 4, 4}, {0x360A000B, 52, 1, 5}, {0x3613001F, 40, 4, 10}, {0x66350003, 44, 4, 11}, {0x66360003, 48, 4, 12}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, {52, 52, 53, 55}};
// 28 columns, rows of 126 bytes
const ColumnSet kSet2 = {{{0x00170003, 20, 4, 5}, {0x001A001F, 12, 4, 3}, {0x00360003, 60, 4, 15}, {0x0037001F, 28, 4, 7}, {0x00390040, 40, 8, 9}, {0x0042001F, 24, 4, 6}, {0x0057000B, 120, 1, 13}, {0x0058000B, 121, 1, 14}, {0x0070001F, 68, 4, 17}, {0x00710102, 72, 4, 18}, {0x0E03001F, 56, 4, 12}, {0x0E04001F, 52, 4, 11}, {0x0E060040, 32, 8, 8}, {0x0E070003, 16, 4, 4}, {0x0E080003, 48, 4, 10}, {0x0E170003, 8, 4, 2}, {0x0E300102, 92, 4, 22}, {0x0E330014, 96, 8, 23}, {0x0E340102, 104, 4, 24}, {0x0E380003, 116, 4, 27}, {0x0E3C0102, 112, 4, 26}, {0x0E3D0102, 108, 4, 25}, {0x10970003, 64, 4, 16}, {0x30080040, 84, 8, 21}, {0x30130102, 76, 4, 19}, {0x65C60003, 80, 4, 20}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, {120, 120, 122, 126}};
// 18 columns, rows of 76 bytes
const ColumnSet kSet3 = {{{0x001A001F, 12, 4, 3}, {0x0E070003, 16, 4, 4}, {0x0E170003, 8, 4, 2}, {0x3001001F, 20, 4, 5}, {0x30080040, 56, 8, 15}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}, {0x6800001F, 44, 4, 11}, {0x6803000B, 72, 1, 12}, {0x68051003, 48, 4, 13}, {0x682F001F, 52, 4, 14}, {0x685D0003, 68, 4, 17}, {0x70030003, 24, 4, 6}, {0x70040102, 28, 4, 7}, {0x70050102, 32, 4, 8}, {0x7006001F, 36, 4, 9}, {0x70070003, 40, 4, 10}, {0x7C060003, 64, 4, 16}}, {72, 72, 73, 76}};
// 15 columns, rows of 59 bytes
const ColumnSet kSet4 = {{{0x001A001F, 12, 4, 3}, {0x0E070003, 16, 4, 4}, {0x0E170003, 8, 4, 2}, {0x3001001F, 20, 4, 5}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}, {0x6800001F, 44, 4, 11}, {0x6803000B, 56, 1, 12}, {0x68051003, 48, 4, 13}, {0x682F001F, 52, 4, 14}, {0x70030003, 24, 4, 6}, {0x70040102, 28, 4, 7}, {0x70050102, 32, 4, 8}, {0x7006001F, 36, 4, 9}, {0x70070003, 40, 4, 10}}, {56, 56, 57, 59}};
// 19 columns, rows of 78 bytes
const ColumnSet kSet5 = {{{0x00170003, 28, 4, 7}, {0x001A001F, 20, 4, 5}, {0x00360003, 60, 4, 16}, {0x0037001F, 36, 4, 9}, {0x0042001F, 32, 4, 8}, {0x0057000B, 72, 1, 14}, {0x0058000B, 73, 1, 15}, {0x0E03001F, 56, 4, 13}, {0x0E04001F, 52, 4, 12}, {0x0E05001F, 12, 4, 3}, {0x0E060040, 40, 8, 10}, {0x0E070003, 24, 4, 6}, {0x0E080003, 48, 4, 11}, {0x0E170003, 16, 4, 4}, {0x0E2A000B, 74, 1, 17}, {0x30080040, 64, 8, 18}, {0x67F10003, 8, 4, 2}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, {72, 72, 75, 78}};
// 4 columns, rows of 17 bytes
const ColumnSet kSet6 = {{{0x001A001F, 12, 4, 3}, {0x66050003, 8, 4, 2}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, {16, 16, 16, 17}};
// 5 columns, rows of 25 bytes
const ColumnSet kSet7 = {{{0x00390040, 16, 8, 4}, {0x0E100003, 12, 4, 3}, {0x0E140003, 8, 4, 2}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, {24, 24, 24, 25}};
// 7 columns, rows of 29 bytes
const ColumnSet kSet8 = {{{0x0E200003, 12, 4, 3}, {0x3704001F, 20, 4, 5}, {0x37050003, 16, 4, 4}, {0x3707001F, 24, 4, 6}, {0x370B0003, 8, 4, 2}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, {28, 28, 28, 29}};
// 14 columns, rows of 52 bytes
const ColumnSet kSet9 = {{{0x0C150003, 24, 4, 7}, {0x0E0F000B, 48, 1, 2}, {0x0FF90102, 32, 4, 9}, {0x0FFE0003, 36, 4, 10}, {0x0FFF0102, 16, 4, 5}, {0x3001001F, 20, 4, 6}, {0x3002001F, 8, 4, 3}, {0x3003001F, 12, 4, 4}, {0x300B0102, 28, 4, 8}, {0x39000003, 40, 4, 11}, {0x39FF001F, 44, 4, 13}, {0x3A40000B, 49, 1, 12}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, {48, 48, 50, 52}};
// 5 columns, rows of 25 bytes
const ColumnSet kSet10 = {{{0x0E330014, 8, 8, 2}, {0x0E370102, 16, 4, 3}, {0x0E380003, 20, 4, 4}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, {24, 24, 24, 25}};
// 9 columns, rows of 42 bytes
const ColumnSet kSet11 = {{{0x001A001F, 36, 4, 8}, {0x0E300102, 16, 4, 4}, {0x0E310102, 12, 4, 3}, {0x0E330014, 28, 8, 7}, {0x0E340102, 24, 4, 6}, {0x0E380003, 20, 4, 5}, {0x0E3E0102, 8, 4, 2}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, {40, 40, 40, 42}};
// 4 columns, rows of 25 bytes
const ColumnSet kSet12 = {{{0x0E330014, 16, 8, 3}, {0x30070040, 8, 8, 2}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, {24, 24, 24, 25}};
// 25 columns, rows of 106 bytes
const ColumnSet kSet13 = {{{0x0E300102, 20, 4, 6}, {0x0E330014, 24, 8, 7}, {0x0E340102, 32, 4, 8}, {0x0E380003, 36, 4, 9}, {0x10F4000B, 101, 1, 15}, {0x3001001F, 8, 4, 2}, {0x30200102, 52, 4, 13}, {0x30210102, 96, 4, 24}, {0x36020003, 12, 4, 3}, {0x36030003, 16, 4, 4}, {0x360A000B, 100, 1, 5}, {0x3613001F, 40, 4, 10}, {0x36DA0102, 60, 4, 16}, {0x36DE0003, 64, 4, 17}, {0x66350003, 44, 4, 11}, {0x66360003, 48, 4, 12}, {0x66700102, 56, 4, 14}, {0x672D0003, 68, 4, 18}, {0x67300014, 80, 8, 21}, {0x67310003, 76, 4, 20}, {0x6732001F, 88, 4, 22}, {0x6733001F, 92, 4, 23}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}, {0x68530003, 72, 4, 19}}, {100, 100, 102, 106}};
// 59 columns, rows of 256 bytes
const ColumnSet kSet14 = {{{0x00150040, 224, 8, 56}, {0x00170003, 20, 4, 5}, {0x001A001F, 12, 4, 3}, {0x00300040, 216, 8, 55}, {0x00360003, 60, 4, 15}, {0x0037001F, 28, 4, 7}, {0x00390040, 40, 8, 9}, {0x0042001F, 24, 4, 6}, {0x0057000B, 240, 1, 13}, {0x0058000B, 241, 1, 14}, {0x0070001F, 68, 4, 17}, {0x00710102, 72, 4, 18}, {0x0E03001F, 56, 4, 12}, {0x0E04001F, 52, 4, 11}, {0x0E060040, 32, 8, 8}, {0x0E070003, 16, 4, 4}, {0x0E080003, 48, 4, 10}, {0x0E170003, 8, 4, 2}, {0x0E2B0003, 188, 4, 47}, {0x0E300102, 92, 4, 22}, {0x0E330014, 96, 8, 23}, {0x0E340102, 104, 4, 24}, {0x0E380003, 116, 4, 27}, {0x0E3C0102, 112, 4, 26}, {0x0E3D0102, 108, 4, 25}, {0x0EA20003, 196, 4, 49}, {0x1035001F, 156, 4, 41}, {0x10800003, 120, 4, 28}, {0x10900003, 140, 4, 33}, {0x10950003, 136, 4, 32}, {0x10970003, 64, 4, 16}, {0x30080040, 84, 8, 21}, {0x300B0102, 152, 4, 40}, {0x30130102, 76, 4, 19}, {0x36020003, 132, 4, 31}, {0x65C60003, 80, 4, 20}, {0x6619001F, 236, 4, 58}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}, {0x6E010003, 192, 4, 48}, {0x80100003, 124, 4, 29}, {0x80110003, 128, 4, 30}, {0x8012000B, 242, 1, 34}, {0x8013101F, 144, 4, 35}, {0x80140003, 148, 4, 36}, {0x8015000B, 243, 1, 37}, {0x8016000B, 244, 1, 38}, {0x8017000B, 245, 1, 39}, {0x80180102, 160, 4, 42}, {0x80190040, 164, 8, 43}, {0x801A0040, 172, 8, 44}, {0x801B0040, 180, 8, 45}, {0x801C000B, 246, 1, 46}, {0x801D001F, 200, 4, 50}, {0x801E000B, 247, 1, 51}, {0x801F0003, 204, 4, 52}, {0x80200003, 208, 4, 53}, {0x80210003, 212, 4, 54}, {0x80220003, 232, 4, 57}}, {240, 240, 248, 256}};
// 23 columns, rows of 104 bytes
const ColumnSet kSet15 = {{{0x0E300102, 20, 4, 6}, {0x0E330014, 24, 8, 7}, {0x0E340102, 32, 4, 8}, {0x0E380003, 36, 4, 9}, {0x3001001F, 8, 4, 2}, {0x30070040, 64, 8, 16}, {0x30200102, 52, 4, 13}, {0x36020003, 12, 4, 3}, {0x36030003, 16, 4, 4}, {0x360A000B, 100, 1, 5}, {0x3613001F, 40, 4, 10}, {0x36DA0102, 60, 4, 15}, {0x66350003, 44, 4, 11}, {0x66360003, 48, 4, 12}, {0x66700102, 56, 4, 14}, {0x672D0003, 72, 4, 17}, {0x67300014, 84, 8, 20}, {0x67310003, 80, 4, 19}, {0x6732001F, 92, 4, 21}, {0x6733001F, 96, 4, 22}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}, {0x68530003, 76, 4, 18}}, {100, 100, 101, 104}};
// 25 columns, rows of 105 bytes
const ColumnSet kSet16 = {{{0x001A001F, 12, 4, 3}, {0x0E070003, 16, 4, 4}, {0x0E170003, 8, 4, 2}, {0x3001001F, 20, 4, 5}, {0x30080040, 56, 8, 15}, {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}, {0x6800001F, 44, 4, 11}, {0x6803000B, 100, 1, 12}, {0x68051003, 48, 4, 13}, {0x682F001F, 52, 4, 14}, {0x68340003, 64, 4, 16}, {0x683A0003, 68, 4, 17}, {0x68410003, 72, 4, 18}, {0x68420102, 80, 4, 20}, {0x68430102, 84, 4, 21}, {0x68460003, 76, 4, 19}, {0x68470003, 88, 4, 22}, {0x68480003, 92, 4, 23}, {0x68530003, 96, 4, 24}, {0x70030003, 24, 4, 6}, {0x70040102, 28, 4, 7}, {0x70050102, 32, 4, 8}, {0x7006001F, 36, 4, 9}, {0x70070003, 40, 4, 10}}, {100, 100, 101, 105}};

TableTemplate make(const ColumnSet& set, std::uint32_t nid) { return TableTemplate{set.columns, set.rgib, nid}; }

constexpr std::uint16_t PT_LONG = 0x0003;
constexpr std::uint16_t PT_BOOLEAN = 0x000B;
constexpr std::uint16_t PT_UNICODE = 0x001F;
constexpr std::uint16_t PT_BINARY = 0x0102;

Bytes hex_bytes(std::string_view hex) {
  Bytes b;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) hi = v;
    else { b.push_back(static_cast<std::uint8_t>(hi * 16 + v)); hi = -1; }
  }
  return b;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Preset rows: the bitmap byte at `bitmap_at` gets `bitmap`.
PresetRows hierarchy_rows_root() {
  struct Row { std::uint32_t id, ver, hid, subfolders; };
  const Row rows[] = {{0x8022, 15, 0xA0, 1}, {0x8042, 6, 0xC0, 0}, {0x2223, 12, 0xE0, 0}, {0x8082, 17, 0x100, 0}};
  PresetRows p;
  p.row_matrix.assign(4 * 55, 0);
  for (int i = 0; i < 4; ++i) {
    std::size_t o = i * 55;
    set_u32(p.row_matrix, o, rows[i].id);
    set_u32(p.row_matrix, o + 4, rows[i].ver);
    set_u32(p.row_matrix, o + 8, rows[i].hid);
    p.row_matrix[o + 52] = static_cast<std::uint8_t>(rows[i].subfolders);
    p.row_matrix[o + 53] = 0xFC;
  }
  for (auto [id, idx] : {std::pair{0x2223u, 2u}, {0x8022u, 0u}, {0x8042u, 1u}, {0x8082u, 3u}}) {
    put_u32(p.row_index, id);
    put_u32(p.row_index, idx);
  }
  p.further = {encode_utf16le("Top of Outlook data file"), encode_utf16le("Search Root"),
               encode_utf16le("SPAM Search Folder 2"), encode_utf16le("IPM_COMMON_VIEWS")};
  return p;
}

PresetRows hierarchy_rows_ipm() {
  PresetRows p;
  p.row_matrix.assign(106, 0);
  set_u32(p.row_matrix, 0, 0x8062);
  set_u32(p.row_matrix, 4, 14);
  set_u32(p.row_matrix, 8, 0xA0);
  p.row_matrix[102] = 0xFC;
  put_u32(p.row_index, 0x8062);
  put_u32(p.row_index, 0);
  p.further = {encode_utf16le("Deleted Items")};
  return p;
}

PresetRows receive_folder_rows() {
  PresetRows p;
  p.row_matrix.assign(17, 0);
  set_u32(p.row_matrix, 0, 1);
  set_u32(p.row_matrix, 4, 2);
  set_u32(p.row_matrix, 8, 0x122);
  p.row_matrix[16] = 0xF0;
  put_u32(p.row_index, 1);
  put_u32(p.row_index, 0);
  return p;
}

Bytes entry_id(std::uint32_t nid) {
  Bytes b;
  put_u32(b, 0);
  for (std::uint8_t x : kStoreUid) b.push_back(x);
  put_u32(b, nid);
  return b;
}

Bytes guid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::string_view d4) {
  Bytes b;
  put_u32(b, d1);
  put_u16(b, d2);
  put_u16(b, d3);
  Bytes tail = hex_bytes(d4);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

IoResult<Bytes> store_image() {
  PcDraft d;
  d.push_heap(0x0E34, PT_BINARY, hex_bytes("01000000 646F413E83B2A546BC5E844260F86A5A 01000000"));
  d.push_inline(0x0E38, PT_LONG, 0);
  Bytes record_key;
  for (std::uint8_t x : kStoreUid) record_key.push_back(x);
  d.push_heap(0x0FF9, PT_BINARY, std::move(record_key));
  d.push_heap(0x3001, PT_UNICODE, encode_utf16le("Empty"));
  d.push_inline(0x35DF, PT_LONG, 0xC9);
  d.push_heap(0x35E0, PT_BINARY, entry_id(0x8022));
  d.push_heap(0x35E3, PT_BINARY, entry_id(0x8062));
  d.push_heap(0x35E6, PT_BINARY, entry_id(0x8082));
  d.push_heap(0x35E7, PT_BINARY, entry_id(0x8042));
  d.push_inline(0x6633, PT_BOOLEAN, 1);
  d.push_inline(0x66FA, PT_LONG, 0x000E0011);
  d.push_inline(0x66FC, PT_LONG, 0x0018B2B3);
  d.push_inline(0x67FF, PT_LONG, 0);
  return build_single_page_property_context(std::move(d), 0xBC);
}

// The named-property map of a new store.
IoResult<Bytes> name_map_image() {
  const Bytes guids[] = {
      guid(0x00062002, 0, 0, "C000000000000046"), guid(0x00020386, 0, 0, "C000000000000046"),
      guid(0x00062008, 0, 0, "C000000000000046"), guid(0x41F28F13, 0x83F4, 0x4114, "A584EEDB5A6B0BFF"),
      guid(0x00062014, 0, 0, "C000000000000046"), guid(0x00062003, 0, 0, "C000000000000046")};
  // wGuid: 2 = PS_PUBLIC_STRINGS, 3.. = the GUID stream above.
  constexpr std::uint16_t kAppt = 3, kInet = 4, kCommon = 5, kMention = 6, kTask = 7, kTaskSet = 8, kPublic = 2;
  struct Entry { std::uint16_t wguid; std::uint32_t lid; const char* name; };
  const Entry entries[] = {
      {kAppt, 0x8205, nullptr}, {kAppt, 0x8223, nullptr}, {kAppt, 0x8231, nullptr}, {kAppt, 0x8216, nullptr},
      {kAppt, 0x820D, nullptr}, {kAppt, 0x820E, nullptr}, {kAppt, 0x8235, nullptr}, {kAppt, 0x8236, nullptr},
      {kAppt, 0x8233, nullptr},
      {kInet, 0, "content-class"},
      {kPublic, 0, "DRMLicense"},
      {kInet, 0, "x-cr-hashedpuzzle"}, {kInet, 0, "x-cr-puzzleid"},
      {kCommon, 0x8580, nullptr}, {kCommon, 0x8581, nullptr},
      {kPublic, 0, "urn:schemas-microsoft-com:office:outlook#storetypeprivate"},
      {kCommon, 0x8510, nullptr}, {kCommon, 0x8578, nullptr},
      {kMention, 0, "IsMentioned"},
      {kPublic, 0, "Keywords"},
      {kTask, 0x8F05, nullptr},
      {kCommon, 0x8514, nullptr},
      {kTask, 0x8F07, nullptr},
      {kCommon, 0x8503, nullptr}, {kCommon, 0x85A8, nullptr}, {kCommon, 0x8502, nullptr},
      {kTaskSet, 0x8104, nullptr}, {kTaskSet, 0x8105, nullptr}, {kTaskSet, 0x811C, nullptr},
      {kInet, 0, "x-ms-exchange-organization-authdomain"},
      {kPublic, 0, "DoNotForward"},
      {kCommon, 0x8570, nullptr},
      {kTaskSet, 0x8101, nullptr},
      {kCommon, 0x85E0, nullptr}, {kCommon, 0x8552, nullptr}};
  constexpr std::uint32_t kBuckets = 251;
  Bytes guid_stream, entry_stream, string_stream;
  for (const auto& g : guids) guid_stream.insert(guid_stream.end(), g.begin(), g.end());
  std::vector<Bytes> buckets(kBuckets);
  for (std::uint16_t i = 0; i < std::size(entries); ++i) {
    const Entry& e = entries[i];
    std::uint32_t id = e.lid;
    std::uint32_t key = e.lid;
    std::uint16_t n = 0;
    if (e.name) {
      n = 1;
      Bytes u = encode_utf16le(e.name);
      id = static_cast<std::uint32_t>(string_stream.size());
      put_u32(string_stream, static_cast<std::uint32_t>(u.size()));
      string_stream.insert(string_stream.end(), u.begin(), u.end());
      while (string_stream.size() % 4) string_stream.push_back(0);
      key = ndb::compute_pst_crc(0, u);
    }
    std::uint16_t guid_and_kind = static_cast<std::uint16_t>((e.wguid << 1) | n);
    put_u32(entry_stream, id);
    put_u16(entry_stream, guid_and_kind);
    put_u16(entry_stream, i);
    Bytes& bucket = buckets[(key ^ guid_and_kind) % kBuckets];
    put_u32(bucket, key);
    put_u16(bucket, guid_and_kind);
    put_u16(bucket, i);
  }
  PcDraft d;
  d.push_inline(0x0001, PT_LONG, kBuckets);
  d.push_heap(0x0002, PT_BINARY, guid_stream);
  d.push_heap(0x0003, PT_BINARY, entry_stream);
  d.push_heap(0x0004, PT_BINARY, string_stream);
  for (std::uint32_t b = 0; b < kBuckets; ++b) {
    if (!buckets[b].empty()) d.push_heap(static_cast<std::uint16_t>(0x1000 + b), PT_BINARY, buckets[b]);
  }
  return build_single_page_property_context(std::move(d), 0xBC);
}

}  // namespace

TableTemplate recipient_table() { return make(kSet9, 0x692); }
TableTemplate attachment_table() { return make(kSet8, 0x671); }
TableTemplate hierarchy_table(std::uint32_t nid) { return make(kSet13, nid); }
TableTemplate contents_table(std::uint32_t nid) { return make(kSet14, nid); }
TableTemplate associated_contents_table(std::uint32_t nid) { return make(kSet4, nid); }

std::vector<SkeletonTable> skeleton_tables() {
  std::vector<SkeletonTable> t;
  auto add = [&](std::uint32_t nid, const ColumnSet& set, std::optional<PresetRows> rows = std::nullopt) {
    t.push_back({make(set, nid), std::move(rows)});
  };
  add(0x12D, kSet1, hierarchy_rows_root());
  add(0x12E, kSet2);
  add(0x12F, kSet3);
  add(0x60D, kSet1);
  add(0x60E, kSet2);
  add(0x60F, kSet4);
  add(0x610, kSet5);
  add(0x62B, kSet6, receive_folder_rows());
  add(0x64C, kSet7);
  add(0x671, kSet8);
  add(0x692, kSet9);
  add(0x6B6, kSet10);
  add(0x6D7, kSet11);
  add(0x6F8, kSet12);
  add(0x2230, kSet5);
  add(0x802D, kSet13, hierarchy_rows_ipm());
  add(0x802E, kSet14);
  add(0x802F, kSet4);
  add(0x804D, kSet15);
  add(0x804E, kSet2);
  add(0x804F, kSet4);
  add(0x806D, kSet1);
  add(0x806E, kSet2);
  add(0x806F, kSet4);
  add(0x808D, kSet1);
  add(0x808E, kSet2);
  add(0x808F, kSet16);
  return t;
}

IoResult<std::vector<SkeletonPc>> skeleton_property_contexts() {
  struct Folder { std::uint32_t nid; const char* name; const char* comment; std::uint32_t subfolders; };
  const Folder folders[] = {{0x122, "", nullptr, 1},
                            {0x2223, "SPAM Search Folder 2", nullptr, 0},
                            {0, nullptr, nullptr, 0},  // 0x2227 goes here
                            {0x8022, "Top of Outlook data file", nullptr, 1},
                            {0x8042, "Search Root", nullptr, 0},
                            {0x8062, "Deleted Items", "Deleted Items folder", 0},
                            {0x8082, "IPM_COMMON_VIEWS", "", 0}};
  std::vector<SkeletonPc> out;
  for (const auto& f : folders) {
    PcDraft d;
    if (f.nid == 0) {
      d.push_inline(0x660B, PT_LONG, 0);
      out.push_back({0x2227, std::move(d)});
      continue;
    }
    d.push_heap(0x3001, PT_UNICODE, encode_utf16le(f.name));
    if (f.comment) d.push_heap(0x3004, PT_UNICODE, encode_utf16le(f.comment));
    d.push_inline(0x3602, PT_LONG, 0);
    d.push_inline(0x3603, PT_LONG, 0);
    d.push_inline(0x360A, PT_BOOLEAN, f.subfolders);
    out.push_back({f.nid, std::move(d)});
  }
  for (const auto& pc : out) {
    for (const auto& p : pc.draft.properties) {
      if (auto r = check_property_type(p.type); !r) return std::unexpected(r.error());
    }
  }
  return out;
}

IoResult<std::vector<StoredImage>> stored_images() {
  auto store = store_image();
  if (!store) return std::unexpected(store.error());
  auto names = name_map_image();
  if (!names) return std::unexpected(names.error());
  Bytes search_activity;
  put_u32(search_activity, 0x2223);
  Bytes ee1;
  const std::uint32_t ids[] = {0x21, 0x8022, 0x8042, 0x8062, 0x8082};
  for (int i = 0; i < 5; ++i) {
    put_u32(ee1, ids[i]);
    Bytes rest = hex_bytes(i == 4 ? "0000000000000000000000000000 0400 0002000000000000"
                                  : "0000000000000000000000000000 0400 0001000000000000");
    ee1.insert(ee1.end(), rest.begin(), rest.end());
  }
  Bytes f01 = concat({hex_bytes("08000000"), zeros(25), hex_bytes("0101"), zeros(9),
                      hex_bytes("29B0BD2DA4B0D5468F1F3E56B5FF735A86540E689A52AD48ADC34216F89A2E7D"
                                "6A000000020000006349A5233B7EDB01000000000500000005000000"
                                "00000000")});
  std::vector<StoredImage> out;
  out.push_back({0x21, std::move(*store)});
  out.push_back({0x61, std::move(*names)});
  out.push_back({0x201, std::move(search_activity)});
  out.push_back({0xC01, hex_bytes("1800EC9C200000000000000040000000B510040000000000020000000C0010001800")});
  out.push_back({0xE01, hex_bytes("4C00ECCC20000000000000004000000001000000040020000000000003000000000000001000000000000000B348000000000000000000000000000000000000E2010000B504040000000000020000000C0044004C00")});
  out.push_back({0xEE1, std::move(ee1)});
  out.push_back({0xF01, std::move(f01)});
  return out;
}

std::uint32_t special_folder_parent(std::uint32_t nid) {
  switch (nid) {
    case 0x122: case 0x2223: case 0x8022: case 0x8042: case 0x8082: return 0x122;
    case 0x8062: return 0x8022;
    default: return 0;
  }
}

IoResult<void> check_property_type(std::uint16_t t) {
  switch (t) {
    case 0x0001: case 0x0002: case 0x0003: case 0x0004: case 0x0005: case 0x0006: case 0x0007:
    case 0x000A: case 0x000B: case 0x0014: case 0x001E: case 0x001F: case 0x0040: case 0x0048:
    case 0x0102: case 0x1002: case 0x1003: case 0x1004: case 0x1005: case 0x1006: case 0x1007:
    case 0x1014: case 0x101E: case 0x101F: case 0x1040: case 0x1048: case 0x1102:
      return {};
    default:
      return std::unexpected(invalid_data("unknown property type"));
  }
}

namespace {
IoError store_template_error(std::string_view detail) {
  return invalid_data(fmt::format("store PC template: {}", detail));
}
std::uint16_t rd16(const Bytes& b, std::size_t at) { return platform::le16(b.data() + at); }
std::uint32_t rd32(const Bytes& b, std::size_t at) { return platform::le32(b.data() + at); }
}  // namespace

IoResult<Bytes> template_allocation(const Bytes& image, std::uint32_t hid) {
  if (image.size() < 2) return std::unexpected(store_template_error("truncated"));
  std::size_t ib_hnpm = rd16(image, 0);
  if (image.size() < ib_hnpm + 2) return std::unexpected(store_template_error("truncated"));
  std::size_t c_alloc = rd16(image, ib_hnpm);
  std::size_t index = hid >> 5;
  if (hid < 32 || (hid & 0x1F) != 0 || index > c_alloc) return std::unexpected(store_template_error("HID outside the page"));
  std::size_t a = ib_hnpm + 2 + 2 * index, b = ib_hnpm + 4 + 2 * index;
  if (b + 2 > image.size()) return std::unexpected(store_template_error("truncated"));
  std::size_t start = rd16(image, a), end = rd16(image, b);
  if (end < start || end > image.size()) return std::unexpected(store_template_error("allocation out of range"));
  return Bytes(image.begin() + start, image.begin() + end);
}

IoResult<Bytes> rewrite_store_display_name(const Bytes& image, std::string_view name) {
  if (image.size() < 2) return std::unexpected(store_template_error("truncated"));
  if (image.size() < std::size_t(rd16(image, 0)) + 2 || image.size() < 8) {
    return std::unexpected(store_template_error("truncated"));
  }
  auto header = template_allocation(image, rd32(image, 4));
  if (!header) return std::unexpected(header.error());
  if (header->size() < 8 || (*header)[1] != 2 || (*header)[2] != 6 || (*header)[3] != 0) {
    return std::unexpected(store_template_error("not a flat PC BTH"));
  }
  auto records = template_allocation(image, rd32(*header, 4));
  if (!records) return std::unexpected(records.error());
  PcDraft d;
  for (std::size_t off = 0; off + 8 <= records->size(); off += 8) {
    std::uint16_t id = rd16(*records, off), type = rd16(*records, off + 2);
    std::uint32_t hnid = rd32(*records, off + 4);
    if (auto ok = check_property_type(type); !ok) return std::unexpected(ok.error());
    if (id == 0x3001) {
      d.push_heap(id, type, encode_utf16le(name));
    } else if (type == 0x0002 || type == 0x0003 || type == 0x000A || type == 0x000B) {
      d.push_inline(id, type, hnid);
    } else if (type == 0x001F || type == 0x0102) {
      Bytes value;
      if (hnid != 0) {
        auto v = template_allocation(image, hnid);
        if (!v) return std::unexpected(v.error());
        value = std::move(*v);
      }
      d.push_heap(id, type, std::move(value));
    } else {
      return std::unexpected(store_template_error(fmt::format("unhandled property type 0x{:04X}", type)));
    }
  }
  return build_single_page_property_context(std::move(d), 0xBC);
}

}  // namespace halvoren::writer::templates
