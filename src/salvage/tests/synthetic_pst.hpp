/*
 * Builds small PST images in memory, writes them to disk and runs the salvage code on them. Block
 * contents come from the block-content functions or, through HeapBuilder, from property_context;
 * SyntheticPst::add_block stores them and returns the offset that a BbtEntry needs. Blocks
 * therefore go in before the B-tree leaf that lists them. The image grows in one shared buffer,
 * and finish stamps the header on a copy of it just before save writes the file. The path-based
 * functions at the end then open such a file and pass it to the salvage function of the same name.
 */
#pragma once
// Hand-made Unicode PST files for the salvage tests: a header, data and
// internal blocks with real trailers and CRCs, B-tree leaf pages, and
// heap-on-node property contexts, placed wherever a test wants them.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/testing/testing.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/layout.hpp"
#include "src/salvage/sweep.hpp"

namespace halvoren::salvage::testing {

using Bytes = std::vector<std::uint8_t>;

// These write through a raw pointer and never grow the buffer, so it must already cover the whole
// value.
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) { ndb::put16(b.data() + at, v); }
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) { ndb::put32(b.data() + at, v); }
inline void put64(Bytes& b, std::size_t at, std::uint64_t v) { ndb::put64(b.data() + at, v); }

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Zero high bytes give correct UTF-16LE for ASCII only: "AB" becomes 41 00 42 00, with no
// terminator.
inline Bytes utf16(std::string_view ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

struct NbtEntry {
  std::uint64_t nid = 0, bid_data = 0, bid_sub = 0;
  std::uint32_t parent = 0;
};
struct BbtEntry {
  std::uint64_t bid = 0, ib = 0;
  std::uint16_t cb = 0;
};

class SyntheticPst {
 public:
  std::uint16_t wver = 23;
  std::uint8_t crypt = 0;
  std::uint64_t next_bid = 0;  // 0: no bound written
  // finish writes header fields as far as byte 523, so the buffer must never start smaller than
  // this. The first block added without `at` lands at 1024.
  Bytes bytes = Bytes(1024, 0);  // header page and one spare page

  // Appends a block at the next 64-byte boundary (or at `at`), encoding
  // data blocks by `crypt`. Returns the block's offset.
  std::uint64_t add_block(std::uint64_t bid, Bytes data, std::optional<std::uint64_t> at = std::nullopt) {
    // Bit 1 of a block id marks an internal block, which is stored unencoded whatever `crypt`
    // says: id 4 is encoded, id 6 is not.
    if ((bid & 2) == 0) {
      if (crypt == 1) ndb::permute_encode(data);
      if (crypt == 2) ndb::cyclic_encode(data, static_cast<std::uint32_t>(bid & ~std::uint64_t{1}));
    }
    const std::uint64_t off = at ? *at : ndb::round_up_64(bytes.size());
    // Data and its 16-byte trailer share one slot of whole 64-byte units: 48 bytes of data take
    // 64, 49 take 128.
    const std::size_t size = ndb::round_up_64(data.size() + 16);
    // The image only grows. An `at` inside it overwrites what was there, which lets a test place
    // blocks over each other; one past the end leaves a gap of zeros.
    if (bytes.size() < off + size) bytes.resize(off + size, 0);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(off));
    // The trailer ends the slot rather than following the data: 100 bytes of data make a 128-byte
    // slot with the trailer at off + 112.
    const std::size_t t = off + size - 16;
    put16(bytes, t, static_cast<std::uint16_t>(data.size()));
    // The signature mixes offset and id, so block bytes copied elsewhere no longer match their
    // place.
    put16(bytes, t + 2, compute_sig(off, bid));
    // Computed after encoding, so the CRC covers the bytes as they lie in the file.
    put32(bytes, t + 4, ndb::compute_pst_crc(0, data));
    put64(bytes, t + 8, bid);
    return off;
  }

  // A leaf page (ptype 0x81 NBT or 0x80 BBT) at the next 512-byte boundary
  // (or at `at`).
  std::uint64_t add_page(std::uint8_t ptype, std::uint64_t page_bid, const Bytes& entries, std::uint8_t c_ent,
                         std::uint8_t cb_ent, std::optional<std::uint64_t> at = std::nullopt, std::uint8_t level = 0) {
    const std::uint64_t off = at ? *at : (bytes.size() + 511) / 512 * 512;
    if (bytes.size() < off + 512) bytes.resize(off + 512, 0);
    // Taken after the resize, which may move the buffer; nothing below may grow it while `p` is in
    // use.
    std::uint8_t* p = bytes.data() + off;
    std::fill(p, p + 512, 0);
    // Entries must fit in the 488 bytes before the count fields: at most 15 NBT entries of 32
    // bytes or 20 BBT entries of 24.
    std::copy(entries.begin(), entries.end(), p);
    p[488] = c_ent;
    p[489] = c_ent;
    p[490] = cb_ent;
    p[491] = level;
    p[496] = ptype;
    p[497] = ptype;
    ndb::put16(p + 498, compute_sig(off, page_bid));
    // The CRC covers the first 496 bytes, so entries, counts and level must be in place before
    // this step; the type bytes lie outside it.
    ndb::put32(p + 500, ndb::compute_pst_crc(0, {p, 496}));
    ndb::put64(p + 504, page_bid);
    return off;
  }

  std::uint64_t add_nbt_leaf(std::uint64_t page_bid, const std::vector<NbtEntry>& es,
                             std::optional<std::uint64_t> at = std::nullopt) {
    // Entries keep the caller's order; no sorting by nid is done here.
    Bytes b(es.size() * 32, 0);
    for (std::size_t i = 0; i < es.size(); ++i) {
      put64(b, i * 32, es[i].nid);
      put64(b, i * 32 + 8, es[i].bid_data);
      put64(b, i * 32 + 16, es[i].bid_sub);
      put32(b, i * 32 + 24, es[i].parent);
    }
    return add_page(0x81, page_bid, b, static_cast<std::uint8_t>(es.size()), 32, at);
  }

  std::uint64_t add_bbt_leaf(std::uint64_t page_bid, const std::vector<BbtEntry>& es,
                             std::optional<std::uint64_t> at = std::nullopt) {
    Bytes b(es.size() * 24, 0);
    for (std::size_t i = 0; i < es.size(); ++i) {
      put64(b, i * 24, es[i].bid);
      put64(b, i * 24 + 8, es[i].ib);
      put16(b, i * 24 + 16, es[i].cb);
      put16(b, i * 24 + 18, 2);
    }
    return add_page(0x80, page_bid, b, static_cast<std::uint8_t>(es.size()), 24, at);
  }

  // Works on a copy, so a test may call it, add more blocks and call it again.
  Bytes finish() const {
    Bytes out = bytes;
    put32(out, 0, 0x4E444221);
    put16(out, 8, 0x4D53);
    put16(out, 10, wver);
    // Records the full size of the image, so a test that cuts the result afterwards gets a file
    // shorter than its header claims.
    put64(out, 184, out.size());
    put64(out, 516, next_bid);
    out[513] = crypt;
    return out;
  }

  std::filesystem::path save(const std::filesystem::path& p) const {
    halvoren::testing::write_file_bytes(p, finish());
    return p;
  }
};

// XBLOCK / XXBLOCK and SLBLOCK / SIBLOCK contents.
inline Bytes xblock(std::uint8_t level, const std::vector<std::uint64_t>& ids, std::uint32_t total = 0) {
  // `total` is written as given, not summed from the children. Three ids make a block of 32 bytes.
  Bytes b(8 + 8 * ids.size(), 0);
  b[0] = 0x01;
  b[1] = level;
  put16(b, 2, static_cast<std::uint16_t>(ids.size()));
  put32(b, 4, total);
  for (std::size_t i = 0; i < ids.size(); ++i) put64(b, 8 + 8 * i, ids[i]);
  return b;
}
struct SlEntry {
  std::uint64_t nid = 0, bid_data = 0, bid_sub = 0;
};
// The level byte stays 0 here and is 1 in siblock; the first byte is the same in both, so only the
// level tells them apart.
inline Bytes slblock(const std::vector<SlEntry>& es) {
  Bytes b(8 + 24 * es.size(), 0);
  b[0] = 0x02;
  put16(b, 2, static_cast<std::uint16_t>(es.size()));
  for (std::size_t i = 0; i < es.size(); ++i) {
    put64(b, 8 + 24 * i, es[i].nid);
    put64(b, 16 + 24 * i, es[i].bid_data);
    put64(b, 24 + 24 * i, es[i].bid_sub);
  }
  return b;
}
inline Bytes siblock(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& es) {
  Bytes b(8 + 16 * es.size(), 0);
  b[0] = 0x02;
  b[1] = 1;
  put16(b, 2, static_cast<std::uint16_t>(es.size()));
  for (std::size_t i = 0; i < es.size(); ++i) {
    put64(b, 8 + 16 * i, es[i].first);
    put64(b, 16 + 16 * i, es[i].second);
  }
  return b;
}

// A heap-on-node over one or more pages; allocations are added per page and
// named by their HID.
class HeapBuilder {
 public:
  explicit HeapBuilder(std::uint8_t client_sig = 0xBC, std::size_t pages = 1) : client_sig_(client_sig), pages_(pages) {}
  std::uint32_t add(const Bytes& data, std::size_t page = 0) {
    pages_[page].push_back(data);
    // The index in a HID counts from 1 because the size is read after the push: the first
    // allocation on page 0 is 0x20, the second on page 1 is 0x10040.
    return static_cast<std::uint32_t>((page << 16) | (pages_[page].size() << 5));
  }
  void set_user_root(std::uint32_t hid) { user_root_ = hid; }
  std::vector<Bytes> pages() const {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      const std::size_t head = i == 0 ? 12 : 2;
      Bytes p(head, 0);
      // Holds the start of the first allocation, then the end of each one. On page 0, allocations
      // of 5 and 3 bytes give 12, 17, 20.
      std::vector<std::uint16_t> offs{static_cast<std::uint16_t>(head)};
      for (const Bytes& a : pages_[i]) {
        p.insert(p.end(), a.begin(), a.end());
        offs.push_back(static_cast<std::uint16_t>(p.size()));
      }
      // Padding comes after the last end offset is recorded, so it never counts as part of an
      // allocation.
      if (p.size() % 2) p.push_back(0);
      const std::size_t map = p.size();
      p.resize(map + 4 + 2 * offs.size(), 0);
      put16(p, map, static_cast<std::uint16_t>(pages_[i].size()));
      for (std::size_t k = 0; k < offs.size(); ++k) put16(p, map + 4 + 2 * k, offs[k]);
      // The page map follows the allocations, so its offset can be filled in only now.
      put16(p, 0, static_cast<std::uint16_t>(map));
      if (i == 0) {
        p[2] = 0xEC;
        p[3] = client_sig_;
        put32(p, 4, user_root_);
      }
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::uint8_t client_sig_;
  std::vector<std::vector<Bytes>> pages_;
  std::uint32_t user_root_ = 0;
};

// One property of a property context: an inline value (types 2, 3, 0xB),
// bytes on the heap (page `page`), or a sub-node nid.
struct Prop {
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  // Used only when neither `heap` nor `subnode` is set; if both are, `subnode` wins in
  // property_context.
  std::uint32_t inline_value = 0;
  std::optional<Bytes> heap;
  std::size_t page = 0;
  std::optional<std::uint32_t> subnode;
};

inline Prop int_prop(std::uint16_t id, std::uint32_t v, std::uint16_t type = 0x0003) { return {id, type, v, {}, 0, {}}; }
inline Prop heap_prop(std::uint16_t id, std::uint16_t type, Bytes b, std::size_t page = 0) {
  return {id, type, 0, std::move(b), page, {}};
}
inline Prop text_prop(std::uint16_t id, std::string_view ascii) { return heap_prop(id, 0x001F, utf16(ascii)); }
inline Prop time_prop(std::uint16_t id, std::uint64_t ft) {
  Bytes b(8);
  put64(b, 0, ft);
  return heap_prop(id, 0x0040, b);
}
inline Prop subnode_prop(std::uint16_t id, std::uint16_t type, std::uint32_t nid) { return {id, type, 0, {}, 0, nid}; }

// The pages of a property context holding `props`.
inline std::vector<Bytes> property_context(const std::vector<Prop>& props, std::size_t pages = 1,
                                           std::uint8_t client_sig = 0xBC) {
  HeapBuilder h(client_sig, pages);
  Bytes records;
  for (const Prop& p : props) {
    std::uint32_t v = p.inline_value;
    if (p.heap) v = h.add(*p.heap, p.page);
    if (p.subnode) v = *p.subnode;
    Bytes r(8, 0);
    put16(r, 0, p.id);
    put16(r, 2, p.type);
    put32(r, 4, v);
    records.insert(records.end(), r.begin(), r.end());
  }
  // The order matters, as each part stores the HID of the one before: heap values, then the
  // records, then the tree header. With one heap value on page 0 the HIDs are 0x20, 0x40 and 0x60.
  const std::uint32_t leaf = h.add(records);
  Bytes header(8, 0);
  header[0] = 0xB5;
  // Key and data sizes, 2 and 6, must add up to the 8-byte records built above.
  header[1] = 2;
  header[2] = 6;
  // Level 0 means the root HID names the records themselves, with no index level between.
  header[3] = 0;
  put32(header, 4, leaf);
  h.set_user_root(h.add(header));
  return h.pages();
}

// A test's own first open of a file by its path (the program reads only
// the opened evidence file, evidence_salvage_source): a missing file is the
// system's message, as a read error of the job would be.
inline SalvageSource path_source(const std::filesystem::path& p) {
  // The lambda holds its own copy of the path, so the source may outlive the argument.
  return SalvageSource{p, [p]() -> std::expected<RawFile, std::string> {
                         const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
                         if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
                         return RawFile::adopt(fd);
                       }};
}
inline std::optional<HeaderDiagnosis> diagnose_pst_header(const std::filesystem::path& p) {
  auto file = path_source(p).open();
  if (!file) return std::nullopt;
  return salvage::diagnose_pst_header(*file);
}
inline SweepResult sweep_damaged_pst(const std::filesystem::path& p, const SweepProgress& progress,
                                     const platform::CancelFlag& cancel) {
  auto file = path_source(p).open();
  if (!file) return SweepIoError{file.error()};
  return salvage::sweep_damaged_pst(std::move(*file), progress, cancel);
}

// For files whose sweep is expected to yield a scan: any other result makes std::get throw.
inline SalvageScan sweep_file(const std::filesystem::path& p) {
  auto r = sweep_damaged_pst(p, nullptr, platform::CancelFlag{});
  return std::move(std::get<SalvageScan>(r));
}

}  // namespace halvoren::salvage::testing
