#pragma once
// A small in-memory builder of modern OST images for the tests: header,
// B-tree pages, blocks (optionally compressed), heaps with property and
// table contexts, sub-node trees and data trees.
#include <fcntl.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/utf.hpp"
#include "pst/ndb/crc.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::modern_ost::testing {

// A test's own first open of a file by its path, handed to the reader as
// the program hands it the opened evidence file's descriptor.
inline ModernOstResult<ModernOst> open_modern_ost_path(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ModernOstError::io(errno));
  return open_modern_ost_source(ModernOstSource::descriptor(fd, path));
}

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
inline void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint64_t le64_at(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
inline void append16(Bytes& b, std::uint16_t v) { put16(b, b.size(), v); }
inline void append32(Bytes& b, std::uint32_t v) { put32(b, b.size(), v); }
inline void append64(Bytes& b, std::uint64_t v) { put64(b, b.size(), v); }

inline Bytes utf16(const std::string& s) {
  std::string b = platform::utf8_to_utf16le(s);
  return Bytes(b.begin(), b.end());
}
inline Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes zlib_compress(const Bytes& in) {
  uLongf n = compressBound(in.size());
  Bytes out(n);
  compress(out.data(), &n, in.data(), in.size());
  out.resize(n);
  return out;
}

// The page CRC: of the first 4072 bytes, stored at 4076.
inline void seal_page(Bytes& p) {
  put32(p, 4076, ndb::compute_pst_crc(0, std::span<const std::uint8_t>(p.data(), 4072)));
}

// One B-tree page of 4096 bytes; entries are copied into the entries region.
// The page CRC is set unless `sealed` is false.
inline Bytes make_page(std::uint8_t ptype, std::uint8_t level, std::uint8_t cb_ent,
                       const std::vector<Bytes>& entries, std::optional<std::uint16_t> c_ent = {},
                       std::uint16_t c_ent_max = 0, std::optional<std::uint8_t> ptype_repeat = {},
                       bool sealed = true) {
  Bytes p(4096, 0);
  for (std::size_t i = 0; i < entries.size(); ++i)
    std::copy(entries[i].begin(), entries[i].end(), p.begin() + i * cb_ent);
  put16(p, 4056, c_ent.value_or(static_cast<std::uint16_t>(entries.size())));
  put16(p, 4058, c_ent_max ? c_ent_max : std::max<std::uint16_t>(4056 / cb_ent, c_ent.value_or(0)));
  p[4060] = cb_ent;
  p[4061] = level;
  p[4072] = ptype;
  p[4073] = ptype_repeat.value_or(ptype);
  if (sealed) seal_page(p);
  return p;
}

inline Bytes nbt_entry(std::uint32_t nid, std::uint64_t data, std::uint64_t sub, std::uint32_t parent) {
  Bytes e(32, 0);
  put32(e, 0, nid);
  put64(e, 8, data);
  put64(e, 16, sub);
  put32(e, 24, parent);
  return e;
}
inline Bytes bbt_entry(std::uint64_t bid, std::uint64_t off, std::uint16_t cb, std::uint16_t cbi) {
  Bytes e(24, 0);
  put64(e, 0, bid);
  put64(e, 8, off);
  put16(e, 16, cb);
  put16(e, 18, cbi);
  put16(e, 20, 2);
  return e;
}
inline Bytes intermediate_entry(std::uint64_t key, std::uint64_t child_offset) {  // NOLINT
  Bytes e(24, 0);
  put64(e, 0, key);
  put64(e, 8, child_offset);  // page id: reuse the offset
  put64(e, 16, child_offset);
  return e;
}

// The header's two CRCs: the partial one of bytes 8..478 at 4, the full one
// of bytes 8..523 at 524.
inline void seal_header(Bytes& h) {
  put32(h, 4, ndb::compute_pst_crc(0, std::span<const std::uint8_t>(h.data() + 8, 471)));
  put32(h, 524, ndb::compute_pst_crc(0, std::span<const std::uint8_t>(h.data() + 8, 516)));
}

inline Bytes make_header(std::uint64_t nbt_ib, std::uint64_t bbt_ib, std::uint64_t eof,
                         std::uint16_t client = 0x4F53, std::uint16_t ver = 36) {
  Bytes h(564, 0);
  std::memcpy(h.data(), "!BDN", 4);
  put16(h, 8, client);
  put16(h, 10, ver);
  put16(h, 12, 12);  // wVerClient of an offline store
  h[14] = 0x01;
  h[15] = 0x01;
  put64(h, 184, eof);
  put64(h, 216, 0x100);
  put64(h, 224, nbt_ib);
  put64(h, 232, 0x101);
  put64(h, 240, bbt_ib);
  h[512] = 0x80;  // bSentinel; bCryptMethod 0 (none)
  seal_header(h);
  return h;
}

// A block as stored: its bytes, then zeros up to the 512-byte-aligned
// allocation whose last 24 bytes are the trailer (cb, wSig, CRC of the
// stored bytes, bid, inflated size).
inline Bytes stored_block(std::uint64_t bid, const Bytes& stored, std::uint16_t inflated) {
  Bytes b = stored;
  b.resize((stored.size() + 24 + 511) / 512 * 512, 0);
  const std::size_t t = b.size() - 24;
  put16(b, t, static_cast<std::uint16_t>(stored.size()));
  put32(b, t + 4, ndb::compute_pst_crc(0, std::span<const std::uint8_t>(stored.data(), stored.size())));
  put64(b, t + 8, bid);
  put16(b, t + 16, 2);
  put16(b, t + 18, inflated);
  return b;
}

// ---------------------------------------------------------------- heaps

struct HeapBuilder {
  std::uint8_t client_sig = 0xBC;
  std::vector<Bytes> allocs;
  std::uint32_t add(Bytes b) {
    allocs.push_back(std::move(b));
    return static_cast<std::uint32_t>(allocs.size()) << 5;
  }
  Bytes build(std::uint32_t user_root) const {
    Bytes h(12, 0);
    h[2] = 0xEC;
    h[3] = client_sig;
    put32(h, 4, user_root);
    std::vector<std::uint16_t> offs{12};
    for (const auto& a : allocs) {
      h.insert(h.end(), a.begin(), a.end());
      offs.push_back(static_cast<std::uint16_t>(h.size()));
    }
    if (h.size() % 2) h.push_back(0);
    put16(h, 0, static_cast<std::uint16_t>(h.size()));
    append16(h, static_cast<std::uint16_t>(allocs.size()));
    append16(h, 0);
    for (auto o : offs) append16(h, o);
    return h;
  }
};

// A property value: fixed (raw in the record) or stored in the heap.
struct Prop {
  std::uint16_t id;
  std::uint16_t type;
  std::uint32_t raw = 0;
  std::optional<Bytes> heap;  // stored in the heap; raw becomes its HID
};
inline Prop p_text(std::uint16_t id, const std::string& s) { return {id, 0x001F, 0, utf16(s)}; }
inline Prop p_ascii(std::uint16_t id, const std::string& s) { return {id, 0x001E, 0, ascii(s)}; }
inline Prop p_u32(std::uint16_t id, std::uint32_t v, std::uint16_t type = 0x0003) {
  return {id, type, v, std::nullopt};
}
inline Prop p_time(std::uint16_t id, std::uint64_t ft) {
  Bytes b(8);
  put64(b, 0, ft);
  return {id, 0x0040, 0, b};
}

inline Bytes pc_heap(std::vector<Prop> props) {
  std::sort(props.begin(), props.end(), [](const Prop& a, const Prop& b) { return a.id < b.id; });
  HeapBuilder hb;
  hb.client_sig = 0xBC;
  Bytes recs;
  std::vector<std::uint32_t> raws;
  for (auto& p : props) raws.push_back(p.heap ? hb.add(*p.heap) : p.raw);
  for (std::size_t i = 0; i < props.size(); ++i) {
    append16(recs, props[i].id);
    append16(recs, props[i].type);
    append32(recs, raws[i]);
  }
  const std::uint32_t recs_hid = props.empty() ? 0 : hb.add(recs);
  Bytes bth{0xB5, 2, 6, 0};
  append32(bth, recs_hid);
  const std::uint32_t root = hb.add(bth);
  return hb.build(root);
}

// A table: columns in order; each row maps a column id to a value. Text
// values go in the heap and the cell holds the HID; 8-byte types are in
// place; other types are 4 bytes in place (PT_BOOLEAN is 1 byte).
struct Col {
  std::uint16_t id;
  std::uint16_t type;
};
struct Cell {
  std::optional<std::uint64_t> value;  // in place
  std::optional<Bytes> heap;           // variable-size, HID in the cell
  std::optional<std::uint32_t> ref;    // a raw HID/NID in the cell
};
using Row = std::map<std::uint16_t, Cell>;
inline Cell c_val(std::uint64_t v) { return {v, std::nullopt, std::nullopt}; }
inline Cell c_text(const std::string& s) { return {std::nullopt, utf16(s), std::nullopt}; }
inline Cell c_ref(std::uint32_t r) { return {std::nullopt, std::nullopt, r}; }

inline std::uint8_t col_size(std::uint16_t type) {
  if (type == 0x0040 || type == 0x0014) return 8;
  if (type == 0x000B) return 1;
  if (type == 0x0002) return 2;
  return 4;
}

// The row matrix goes in the heap, or (when matrix_nid is given) is returned
// in `matrix_out` for the caller to store as a sub-node. With `row_index`
// the table also gets the row index (a B-tree on the heap of row id to row
// number) that a complete table context carries.
inline Bytes tc_heap(const std::vector<Col>& cols, const std::vector<Row>& rows,
                     std::optional<std::uint32_t> matrix_nid = {}, Bytes* matrix_out = nullptr,
                     std::optional<std::uint16_t> force_cb = {}, bool row_index = false) {
  HeapBuilder hb;
  hb.client_sig = 0x7C;
  // Cells as the format lays them out: 8- and 4-byte cells first (the row
  // id at 0), then 2-byte, then 1-byte cells; the 8/4-byte area is at
  // least 8 bytes. A forced width keeps the order given.
  std::vector<std::uint16_t> ib(cols.size());
  std::vector<std::uint8_t> cb(cols.size());
  std::size_t at = 0;
  std::size_t end_4 = 0, end_2 = 0;
  for (std::size_t pass = 0; pass < 3; ++pass) {
    for (std::size_t j = 0; j < cols.size(); ++j) {
      const auto& c = cols[j];
      const std::uint8_t n = force_cb && c.id != 0x67F2 ? static_cast<std::uint8_t>(*force_cb) : col_size(c.type);
      const std::size_t group = force_cb ? 0 : (n >= 4 ? 0 : n == 2 ? 1 : 2);
      if (group != pass) continue;
      ib[j] = static_cast<std::uint16_t>(at);
      cb[j] = n;
      at += n;
    }
    if (pass == 0) at = std::max<std::size_t>(at, 8);
    if (pass == 0) end_4 = at;
    if (pass == 1) end_2 = at;
  }
  const std::size_t bitmap = at;
  const std::size_t row_size = at + (cols.size() + 7) / 8;
  Bytes matrix;
  for (const auto& r : rows) {
    Bytes row(row_size, 0);
    for (std::size_t j = 0; j < cols.size(); ++j) {
      auto it = r.find(cols[j].id);
      if (it == r.end()) continue;
      row[bitmap + j / 8] |= static_cast<std::uint8_t>(0x80 >> (j % 8));
      std::uint64_t v = 0;
      if (it->second.value) v = *it->second.value;
      if (it->second.heap) v = hb.add(*it->second.heap);
      if (it->second.ref) v = *it->second.ref;
      for (std::size_t k = 0; k < cb[j]; ++k) row[ib[j] + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    matrix.insert(matrix.end(), row.begin(), row.end());
  }
  std::uint32_t rows_ref = 0;
  if (matrix_nid) {
    rows_ref = *matrix_nid;
    if (matrix_out) *matrix_out = matrix;
  } else if (!matrix.empty()) {
    rows_ref = hb.add(matrix);
  }
  std::uint32_t index_hid = 0;
  if (row_index) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;  // row id, row number
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto it = rows[i].find(0x67F2);
      const std::uint64_t id = it != rows[i].end() && it->second.value ? *it->second.value : 0;
      keys.emplace_back(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(i));
    }
    std::sort(keys.begin(), keys.end());
    Bytes records;
    for (const auto& [id, n] : keys) {
      append32(records, id);
      append32(records, n);
    }
    Bytes bth{0xB5, 4, 4, 0};
    append32(bth, records.empty() ? 0 : hb.add(records));
    index_hid = hb.add(bth);
  }
  Bytes info{0x7C, static_cast<std::uint8_t>(cols.size())};
  append16(info, static_cast<std::uint16_t>(end_4));
  append16(info, static_cast<std::uint16_t>(end_2));
  append16(info, static_cast<std::uint16_t>(bitmap));
  append16(info, static_cast<std::uint16_t>(row_size));
  append32(info, index_hid);
  append32(info, rows_ref);
  append32(info, 0);
  for (std::size_t j = 0; j < cols.size(); ++j) {
    append16(info, cols[j].type);
    append16(info, cols[j].id);
    append16(info, ib[j]);
    info.push_back(cb[j]);
    info.push_back(static_cast<std::uint8_t>(j));
  }
  const std::uint32_t root = hb.add(info);
  return hb.build(root);
}

// ---------------------------------------------------------------- sub-nodes

struct SlEntry {
  std::uint32_t nid;
  std::uint64_t data;
  std::uint64_t sub = 0;
};
inline Bytes slblock(const std::vector<SlEntry>& es) {
  Bytes b{0x02, 0x00};
  append16(b, static_cast<std::uint16_t>(es.size()));
  append32(b, 0);
  for (const auto& e : es) {
    append64(b, e.nid);
    append64(b, e.data);
    append64(b, e.sub);
  }
  return b;
}
inline Bytes siblock(const std::vector<std::uint64_t>& children) {
  Bytes b{0x02, 0x01};
  append16(b, static_cast<std::uint16_t>(children.size()));
  append32(b, 0);
  for (auto c : children) {
    append64(b, 0);
    append64(b, c);
  }
  return b;
}
inline Bytes xblock(std::uint8_t level, const std::vector<std::uint64_t>& ids,
                    std::optional<std::uint16_t> count = {}) {
  Bytes b{0x01, level};
  append16(b, count.value_or(static_cast<std::uint16_t>(ids.size())));
  append32(b, 0);
  for (auto id : ids) append64(b, id);
  return b;
}

// ---------------------------------------------------------------- image

struct OstBuilder {
  struct Node {
    std::uint32_t nid;
    std::uint64_t data;
    std::uint64_t sub;
    std::uint32_t parent;
  };
  struct Block {
    std::uint64_t bid;
    Bytes stored;
    std::uint16_t inflated;
  };
  std::vector<Node> nodes;
  std::vector<Block> blocks;
  std::uint64_t next_bid = 4;

  // Data blocks get ids with bit 1 clear, internal blocks (data trees,
  // sub-node trees) with bit 1 set, as the format marks them.
  std::uint64_t add_block(const Bytes& data, bool internal = false) {
    const std::uint64_t bid = next_bid | (internal ? 2 : 0);
    next_bid += 4;
    blocks.push_back({bid, data, static_cast<std::uint16_t>(data.size())});
    return bid;
  }
  std::uint64_t add_compressed(const Bytes& data, std::optional<std::uint16_t> declared = {}) {
    const std::uint64_t bid = next_bid;
    next_bid += 4;
    blocks.push_back({bid, zlib_compress(data), declared.value_or(static_cast<std::uint16_t>(data.size()))});
    return bid;
  }
  std::uint64_t add_raw(std::uint64_t bid, Bytes stored, std::uint16_t inflated) {
    blocks.push_back({bid, std::move(stored), inflated});
    return bid;
  }
  void add_node(std::uint32_t nid, std::uint64_t data, std::uint64_t sub = 0, std::uint32_t parent = 0) {
    nodes.push_back({nid, data, sub, parent});
  }
  // A folder with a display name and (optionally) a contents table.
  void add_folder(std::uint32_t nid, std::uint32_t parent, std::optional<std::string> name,
                  std::optional<std::vector<Row>> contents = {}) {
    std::vector<Prop> props;
    if (name) props.push_back(p_text(0x3001, *name));
    add_node(nid, add_block(pc_heap(props)), 0, parent);
    if (contents) add_node((nid & ~0x1Fu) | 0x0E, add_block(tc_heap(contents_columns(), *contents)), 0, nid);
  }
  static std::vector<Col> contents_columns() {
    return {{0x67F2, 0x0003}, {0x0037, 0x001F}, {0x0C1A, 0x001F}, {0x0042, 0x001F},
            {0x0E04, 0x001F}, {0x0E06, 0x0040}, {0x0E1B, 0x000B}};
  }

  // Lays out blocks after the header, then one BBT and one NBT leaf page
  // (several with an intermediate root when they do not fit).
  Bytes build() const {
    Bytes file(4096, 0);
    std::vector<Bytes> bbt;
    for (const auto& b : blocks) {
      bbt.push_back(bbt_entry(b.bid, file.size(), static_cast<std::uint16_t>(b.stored.size()), b.inflated));
      const Bytes stored = stored_block(b.bid, b.stored, b.inflated);
      file.insert(file.end(), stored.begin(), stored.end());
    }
    file.resize((file.size() + 4095) / 4096 * 4096);
    auto emit_tree = [&](std::uint8_t ptype, std::uint8_t cb, const std::vector<Bytes>& entries) {
      const std::size_t per = 4056 / cb;
      std::vector<std::uint64_t> leaves;
      std::vector<std::uint64_t> first_keys;  // each leaf's first key, for the intermediate page
      for (std::size_t i = 0; i == 0 || i < entries.size(); i += per) {
        std::vector<Bytes> chunk(entries.begin() + static_cast<std::ptrdiff_t>(std::min(i, entries.size())),
                                 entries.begin() + static_cast<std::ptrdiff_t>(std::min(i + per, entries.size())));
        first_keys.push_back(chunk.empty() ? 0 : le64_at(chunk.front(), 0));
        leaves.push_back(file.size());
        auto page = make_page(ptype, 0, cb, chunk);
        file.insert(file.end(), page.begin(), page.end());
      }
      if (leaves.size() == 1) return leaves[0];
      std::vector<Bytes> ents;
      for (std::size_t i = 0; i < leaves.size(); ++i) ents.push_back(intermediate_entry(first_keys[i], leaves[i]));
      const std::uint64_t root = file.size();
      auto page = make_page(ptype, 1, 24, ents);
      file.insert(file.end(), page.begin(), page.end());
      return root;
    };
    std::vector<Bytes> nbt;
    for (const auto& n : nodes) nbt.push_back(nbt_entry(n.nid, n.data, n.sub, n.parent));
    const std::uint64_t bbt_root = emit_tree(0x80, 24, bbt);
    const std::uint64_t nbt_root = emit_tree(0x81, 32, nbt);
    Bytes h = make_header(nbt_root, bbt_root, file.size());
    std::copy(h.begin(), h.end(), file.begin());
    return file;
  }
};

}  // namespace halvoren::modern_ost::testing
