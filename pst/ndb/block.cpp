/*
 * Reads the blocks of a PST file and walks the two kinds of tree built from them: data trees,
 * whose leaves joined in order are a node's bytes, and sub-node trees, which map node ids to block
 * ids. A block is read as one allocation with its trailer, checked for size, the internal bit of
 * its bid and CRC, then inflated or decoded if needed. Tree walks turn each child bid into a file
 * position through the block B-tree, demand that levels fall on the way down and refuse an
 * internal block met twice. Errors come back in the IoResult.
 */
#include "pst/ndb/block.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "lib/platform/log.hpp"
#include "pst/ndb/crc.hpp"

namespace halvoren::ndb {

std::uint16_t block_allocation_size(std::uint16_t size) {
  return static_cast<std::uint16_t>(round_up_64(size));
}

namespace {

// The two formats store the last two fields in opposite order: Unicode has the CRC at offset 4 and
// an 8-byte bid at 8, ANSI a 4-byte bid at 4 and the CRC at 8. So p needs 16 or 12 readable bytes.
// Nothing is validated here; check_trailer does that.
BlockTrailer parse_block_trailer(const Layout& l, const std::uint8_t* p) {
  BlockTrailer t;
  t.cb = le16(p);
  t.w_sig = le16(p + 2);
  if (l.format == PstFormat::Unicode) {
    t.dw_crc = le32(p + 4);
    t.bid = le64(p + 8);
  } else {
    t.bid = le32(p + 4);
    t.dw_crc = le32(p + 8);
  }
  return t;
}

NdbErrorKind trailer_id_error(const Layout& l) {
  return l.format == PstFormat::Unicode ? NdbErrorKind::InvalidUnicodeBlockTrailerId
                                        : NdbErrorKind::InvalidAnsiBlockTrailerId;
}

// The bytes a block takes in the file: cb + trailer rounded up to the
// layout's block alignment (64 bytes, or 512 on the 4 KB layout).
std::size_t allocation_size(const Layout& l, std::uint16_t cb) {
  // With a 16-byte trailer and 64-byte alignment, cb = 48 gives exactly 64, cb = 49 gives 128, and
  // cb = 100 gives (100 + 16 + 63) / 64 * 64 = 128.
  const std::size_t a = l.block_alignment;
  return (cb + l.block_trailer_size + a - 1) / a * a;
}

// Reads the whole allocation of a block.
IoResult<std::vector<std::uint8_t>> read_allocation(const Layout& l, ByteStream& stream,
                                                    const BlockBTreeEntry& entry) {
  // Tested before anything is allocated or read. It also covers the later steps: the buffer holds
  // at least cb bytes plus the trailer, so spans of cb bytes taken from it stay in range.
  if (entry.cb > l.max_block_cb) return ndb_fail(NdbErrorKind::InvalidBlockSize, entry.cb);
  if (auto r = stream.seek(entry.bref.ib); !r) return std::unexpected(r.error());
  std::vector<std::uint8_t> buf(allocation_size(l, entry.cb));
  if (auto r = stream.read_exact(buf); !r) return std::unexpected(r.error());
  return buf;
}

// Inflates a zlib stream into exactly `size` bytes; a stream that would give
// more, or ends short, is refused without allocating beyond the declared size.
IoResult<std::vector<std::uint8_t>> inflate_block(std::span<const std::uint8_t> in, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  // The zeroed struct matters: null allocator fields make zlib use its own allocation functions.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return ndb_fail(NdbErrorKind::InvalidCompressedBlock, size, 0);
  // zlib declares its input pointer non-const but does not write through it.
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for the whole stream in one call. Z_STREAM_END means it was complete, checksum
  // included; Z_BUF_ERROR means that the output filled up or the input ran out first.
  int rc = inflate(&zs, Z_FINISH);
  std::size_t produced = out.size() - zs.avail_out;
  if (rc == Z_BUF_ERROR && zs.avail_out == 0 && zs.avail_in > 0) {
    // The output is full and input is left: one byte more tells whether the
    // stream goes on.
    std::uint8_t extra = 0;
    // Decoding goes on from the state kept in zs, so inflateEnd must wait until after this second
    // call. If the extra byte gets written, the stream holds more than `size` bytes, and produced
    // becomes size + 1 to make the test below fail even when rc is Z_STREAM_END.
    zs.next_out = &extra;
    zs.avail_out = 1;
    rc = inflate(&zs, Z_FINISH);
    if (zs.avail_out == 0) produced = size + 1;
  }
  // Frees zlib's state once, before either return below.
  inflateEnd(&zs);
  // A stream that ends before the declared size gives what it holds.
  if (rc != Z_STREAM_END || produced > size) return ndb_fail(NdbErrorKind::InvalidCompressedBlock, size, produced);
  // This can only shrink the buffer, as produced <= size here. A complete stream of 4000 bytes
  // under a declared 4096 gives a 4000-byte result, so callers must go by the size of the vector
  // and not by the declared one.
  out.resize(produced);
  return out;
}

// The trailer at the end of the allocation, checked: the same cb as the
// block's entry, bit 1 of its bid as `internal` says, a matching CRC of the
// stored bytes.
IoResult<BlockTrailer> check_trailer(const Layout& l, std::span<const std::uint8_t> buf, std::uint16_t cb,
                                     bool internal) {
  // The trailer sits at the very end of the allocation, not straight after the data, so buf has to
  // be the whole allocation and no more. For cb = 100 in 128 bytes with a 16-byte trailer it
  // starts at 112; bytes 100 to 111 are padding, which the CRC does not cover.
  const BlockTrailer t = parse_block_trailer(l, buf.data() + buf.size() - l.block_trailer_size);
  // A zero cb is refused too, so an empty block cannot be read.
  if (t.cb == 0 || t.cb > l.max_block_cb || t.cb != cb) return ndb_fail(NdbErrorKind::InvalidBlockSize, t.cb);
  if (bid_is_internal(t.bid) != internal) return ndb_fail(trailer_id_error(l), t.bid);
  // The CRC is taken over the bytes as stored, still encoded or compressed. This check must
  // therefore run before any decoding in place.
  const std::uint32_t crc = compute_pst_crc(0, std::span(buf.data(), cb));
  if (crc != t.dw_crc) return ndb_fail(NdbErrorKind::InvalidBlockCrc, crc);
  return t;
}

// Reads a block and hands its bytes to `parse`. A block stored plain is
// parsed before its trailer is checked (the structure's own faults are
// named first); a compressed one (4 KB layout) is checked, then inflated,
// then parsed. `parse` gets the bytes and the trailer and gives the value.
template <class Parse>
auto read_parsed_block(const Layout& l, ByteStream& stream, const BlockBTreeEntry& entry, bool parse_first,
                       const Parse& parse, std::optional<bool> trailer_internal = std::nullopt)
    -> decltype(parse(std::declval<std::vector<std::uint8_t>&>(), BlockTrailer{})) {
  // Without an explicit trailer_internal, parse_first also states which internal bit the trailer
  // must carry. A caller that wants the trailer checked first on a block that may be internal has
  // to pass the bit separately, as read_block_bytes does.
  const bool internal = trailer_internal.value_or(parse_first);
  auto allocation = read_allocation(l, stream, entry);
  if (!allocation) return std::unexpected(allocation.error());
  std::vector<std::uint8_t>& buf = *allocation;
  const std::uint16_t cb = entry.cb;
  // An inflated size of 0, or one equal to cb, marks a block stored plain even in a layout with
  // compression.
  if (l.compressed_blocks && entry.cb_inflated != 0 && entry.cb_inflated != cb) {
    // The CRC covers the compressed bytes, so damage is reported as a CRC error before zlib sees
    // the data. parse_first has no say in the order on this path, since the structure cannot be
    // read until it is inflated.
    auto trailer = check_trailer(l, buf, cb, internal);
    if (!trailer) return std::unexpected(trailer.error());
    auto inflated = inflate_block(std::span(buf.data(), cb), entry.cb_inflated);
    if (!inflated) return std::unexpected(inflated.error());
    return parse(*inflated, *trailer);
  }
  if (parse_first) {
    // Structure first, on a copy of the first cb bytes (internal blocks are
    // small); then the trailer.
    const BlockTrailer unchecked = parse_block_trailer(l, buf.data() + buf.size() - l.block_trailer_size);
    // parse takes a mutable vector and may move from it or change it, while check_trailer below
    // still needs the stored bytes untouched for the CRC.
    std::vector<std::uint8_t> head(buf.begin(), buf.begin() + cb);
    auto value = parse(head, unchecked);
    // A parse error wins over a trailer error: a block with both a wrong type byte and a wrong CRC
    // reports the type. The value built with the unchecked trailer leaves this function only once
    // check_trailer has accepted the same bytes.
    if (!value) return value;
    auto trailer = check_trailer(l, buf, cb, internal);
    if (!trailer) return std::unexpected(trailer.error());
    return value;
  }
  auto trailer = check_trailer(l, buf, cb, internal);
  if (!trailer) return std::unexpected(trailer.error());
  // Cuts off padding and trailer so that parse sees just the cb data bytes. It must follow
  // check_trailer, which looks for the trailer at the end of buf.
  buf.resize(cb);
  return parse(buf, *trailer);
}

// Writes a log line besides building the error, so call it only when the walk is really being
// given up.
IoError repeated_block_error(std::uint64_t bid) {
  platform::logger()->warn("block 0x{:X} is reached twice in one tree; the tree is not read", bid);
  return IoError(IoErrorKind::InvalidData, fmt::format("block 0x{:X} is reached twice in one tree", bid));
}

}  // namespace

namespace {
IoResult<Block> parse_internal_block(const Layout& l, std::vector<std::uint8_t>& buf, const BlockTrailer& trailer) {
  const std::size_t size = buf.size();
  // The type byte is tested before the length, so a short block of the wrong type is reported by
  // its type. The size test comes first because an empty buffer has no buf[0].
  if (size == 0 || buf[0] != 0x01) return ndb_fail(NdbErrorKind::InvalidInternalBlockType, size ? buf[0] : 0);
  if (size < 8) return ndb_fail(NdbErrorKind::InvalidBlockSize, size);
  InternalBlock b;
  b.level = buf[1];
  b.c_ent = le16(&buf[2]);
  b.lcb_total = le32(&buf[4]);
  if (b.level > kMaxTreeLevel) return ndb_fail(NdbErrorKind::InvalidInternalBlockLevel, b.level);
  // size is at least 8 here, so the subtraction cannot wrap. With 8-byte ids, 3 entries need 24
  // bytes: a 32-byte block passes and a 31-byte one fails. Bytes left over after the last id are
  // accepted.
  if (size - 8 < std::size_t{b.c_ent} * l.id_size)
    return ndb_fail(NdbErrorKind::InvalidInternalBlockEntryCount, b.c_ent);
  b.children.reserve(b.c_ent);
  for (std::size_t i = 0; i < b.c_ent; ++i) b.children.push_back(le_id(l, &buf[8 + i * l.id_size]));
  b.trailer = trailer;
  return Block{std::move(b)};
}

IoResult<Block> read_block_unlocated(const Layout& l, ByteStream& stream, NdbCryptMethod crypt,
                                     const BlockBTreeEntry& entry) {
  // Used as the order of checks as well: an internal block is parsed before its trailer is
  // verified, while a data block is verified first, so the decoding below works on bytes and a bid
  // that have passed the checks. Internal blocks are not encoded, and crypt is ignored for them.
  const bool internal = bid_is_internal(entry.bref.bid);
  return read_parsed_block(
      l, stream, entry, internal,
      [&](std::vector<std::uint8_t>& buf, const BlockTrailer& trailer) -> IoResult<Block> {
        if (internal) return parse_internal_block(l, buf, trailer);
        DataBlock d;
        d.data = std::move(buf);
        d.trailer = trailer;
        d.crypt = crypt;
        switch (crypt) {
          case NdbCryptMethod::None: break;
          case NdbCryptMethod::Permute: permute_decode(d.data); break;
          case NdbCryptMethod::Cyclic:
            // The key is the low 32 bits of the bid in the trailer with the two lowest bits
            // cleared: 0x100000125 gives 0x124. read_block_bytes and LeafAppender::decode derive
            // it the same way, and the three must stay in step.
            cyclic_decode(d.data, static_cast<std::uint32_t>(trailer.bid) & ~std::uint32_t{3});
            break;
        }
        return Block{std::move(d)};
      });
}
}  // namespace

// Gives the bytes of a block without interpreting them. Internal blocks are returned as stored
// (inflated if compressed), data blocks decoded.
IoResult<std::vector<std::uint8_t>> read_block_bytes(const Layout& l, ByteStream& stream, NdbCryptMethod crypt,
                                                     const BlockBTreeEntry& entry) {
  // Handed over separately because parse_first is false here for both kinds. Left out, the trailer
  // of an internal block would be expected to carry a data bid and would be refused.
  const bool internal = bid_is_internal(entry.bref.bid);
  auto block = read_parsed_block(
      l, stream, entry, false,
      [&](std::vector<std::uint8_t>& buf, const BlockTrailer& trailer) -> IoResult<std::vector<std::uint8_t>> {
        if (!internal) {
          if (crypt == NdbCryptMethod::Permute) permute_decode(buf);
          if (crypt == NdbCryptMethod::Cyclic)
            cyclic_decode(buf, static_cast<std::uint32_t>(trailer.bid) & ~std::uint32_t{3});
        }
        return std::move(buf);
      },
      internal);
  return located(std::move(block), NdbStructure::Block, entry.bref.ib);
}

IoResult<Block> read_block(const Layout& l, ByteStream& stream, NdbCryptMethod crypt, const BlockBTreeEntry& entry) {
  return located(read_block_unlocated(l, stream, crypt, entry), NdbStructure::Block, entry.bref.ib);
}

IoResult<Block> read_unicode_block(ByteStream& s, NdbCryptMethod c, const BlockBTreeEntry& e) {
  return read_block(kUnicodeLayout, s, c, e);
}
IoResult<Block> read_ansi_block(ByteStream& s, NdbCryptMethod c, const BlockBTreeEntry& e) {
  return read_block(kAnsiLayout, s, c, e);
}

// --- leaf runs ---------------------------------------------------------------------

namespace {

// A leaf whose stored bytes are its data, encoded at most: a data block,
// not compressed, of a size a block can have.
bool plain_leaf(const Layout& l, const BlockBTreeEntry& e) {
  // An oversized cb makes the leaf not plain, which keeps it out of the run arithmetic; it then
  // goes through read_block, which returns the size error.
  return !bid_is_internal(e.bref.bid) && e.cb <= l.max_block_cb &&
         !(l.compressed_blocks && e.cb_inflated != 0 && e.cb_inflated != e.cb);
}

// Largest run of back-to-back leaves read with one read.
constexpr std::size_t kLeafRunBytes = std::size_t{256} << 10;

IoError data_limit_error(std::size_t limit) {
  return IoError(IoErrorKind::InvalidData, fmt::format("node data exceeds {} bytes", limit));
}

// Appends the decoded data of a node's leaf blocks to one buffer. Leaves
// that lie back to back in the file are read together into one reused
// buffer; each block's trailer and CRC are checked there and its bytes
// decoded straight into the output (one copy, no allocation per block).
// Every block gives the same result and the same error, in the same
// order, as reading it alone with read_block.
class LeafAppender {
 public:
  LeafAppender(const Layout& l, ByteStream& stream, NdbCryptMethod crypt, std::size_t limit)
      : l_(l), stream_(stream), crypt_(crypt), limit_(limit) {}

  // Output order follows the order of `leaves`, whatever their place in the file. A leaf that is
  // not plain ends the current run and is read by itself. On an error, out keeps the blocks
  // appended so far, and the callers here discard it.
  IoResult<void> append(std::span<const BlockBTreeEntry> leaves, std::vector<std::uint8_t>& out) {
    std::size_t i = 0;
    while (i < leaves.size()) {
      if (!plain_leaf(l_, leaves[i])) {
        if (auto r = append_one(leaves[i], out); !r) return r;
        ++i;
        continue;
      }
      // The run: plain leaves, each starting where the one before ends.
      std::size_t j = i + 1;
      std::size_t bytes = allocation_size(l_, leaves[i].cb);
      // Neighbours must touch exactly. A leaf at 0x4000 with cb = 8176 and a 16-byte trailer fills
      // 8192 bytes at 64-byte alignment, so the next one joins the run only if it starts at
      // 0x6000. A gap, a step backwards or a full run starts a new one.
      while (j < leaves.size() && plain_leaf(l_, leaves[j]) &&
             leaves[j].bref.ib == leaves[j - 1].bref.ib + allocation_size(l_, leaves[j - 1].cb) &&
             bytes + allocation_size(l_, leaves[j].cb) <= kLeafRunBytes) {
        bytes += allocation_size(l_, leaves[j].cb);
        ++j;
      }
      if (auto r = append_run(leaves.subspan(i, j - i), bytes, out); !r) return r;
      // j is at least i + 1, so each round takes one leaf or more and the loop ends.
      i = j;
    }
    return {};
  }

 private:
  IoResult<void> append_run(std::span<const BlockBTreeEntry> run, std::size_t bytes, std::vector<std::uint8_t>& out) {
    // A single leaf gains nothing from the shared buffer.
    if (run.size() == 1) return append_one(run[0], out);
    if (scratch_size_ < bytes) {
      // Not zeroed: the read fills it, or its bytes are not looked at.
      scratch_.reset(new std::uint8_t[bytes]);
      scratch_size_ = bytes;
    }
    // Just the bytes of this run; scratch_ may be larger after an earlier, longer run.
    const std::span<std::uint8_t> buf(scratch_.get(), bytes);
    // Nothing has been appended yet at this point, so starting the run over block by block cannot
    // duplicate data.
    if (!stream_.seek(run[0].bref.ib) || !stream_.read_exact(buf)) {
      // Some block of the run cannot be read whole: one at a time, so the
      // blocks before it are taken and its own error is the one returned.
      for (const auto& e : run)
        if (auto r = append_one(e, out); !r) return r;
      return {};
    }
    std::size_t at = 0;
    for (const auto& e : run) {
      const std::size_t size = allocation_size(l_, e.cb);
      const std::span<const std::uint8_t> allocation(buf.data() + at, size);
      at += size;
      // This has to come before decode, which overwrites the stored bytes that the CRC is taken
      // from. The internal flag is false because plain_leaf has already turned internal bids away.
      auto trailer = check_trailer(l_, allocation, e.cb, false);
      if (!trailer) return located(IoResult<void>(std::unexpected(trailer.error())), NdbStructure::Block, e.bref.ib);
      // Written as a subtraction so that no sum can overflow; it relies on out.size() <= limit_,
      // which this test itself preserves. With a limit of 100 and 90 bytes held, a block of 10
      // fits and one of 11 is refused.
      if (e.cb > limit_ - out.size()) return std::unexpected(data_limit_error(limit_));
      // Decoded where it was read (the run is still in the processor's
      // cache), then appended: the output is written once.
      const std::span<std::uint8_t> stored(buf.data() + at - size, e.cb);
      decode(stored, *trailer);
      out.insert(out.end(), stored.begin(), stored.end());
    }
    return {};
  }

  // One block through read_block: a compressed one, one whose entry says
  // it is internal (refused as a data-tree leaf), one whose run did not read.
  IoResult<void> append_one(const BlockBTreeEntry& e, std::vector<std::uint8_t>& out) {
    auto block = read_block(l_, stream_, crypt_, e);
    if (!block) return std::unexpected(block.error());
    auto* data = std::get_if<DataBlock>(&*block);
    // read_block gives an InternalBlock when the bid has its internal bit set. Leaves must hold
    // data, so the tree is refused.
    if (!data) {
      platform::logger()->error("Data tree intermediate block has non-leaf sub-entry");
      return ndb_fail(NdbErrorKind::InvalidInternalBlockLevel, 0);
    }
    if (data->data.size() > limit_ - out.size()) return std::unexpected(data_limit_error(limit_));
    out.insert(out.end(), data->data.begin(), data->data.end());
    return {};
  }

  // Works in place and must run once per block, after the CRC check. With NdbCryptMethod::None the
  // bytes stay as they are.
  void decode(std::span<std::uint8_t> stored, const BlockTrailer& trailer) const {
    if (crypt_ == NdbCryptMethod::Permute) permute_decode(stored);
    if (crypt_ == NdbCryptMethod::Cyclic)
      cyclic_decode(stored, static_cast<std::uint32_t>(trailer.bid) & ~std::uint32_t{3});
  }

  // Layout and stream are held by reference and must outlive the appender.
  const Layout& l_;
  ByteStream& stream_;
  NdbCryptMethod crypt_;
  // Caps the whole output buffer, including what it held before append was called; that must not
  // exceed the limit on entry.
  std::size_t limit_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t scratch_size_ = 0;
};

}  // namespace

// --- data trees ------------------------------------------------------------------

DataTreeReader::DataTreeReader(const Layout& layout, ByteStream& stream, NdbCryptMethod crypt, DataBlock first,
                               std::deque<BlockBTreeEntry> remaining)
    : layout_(&layout),
      stream_(&stream),
      crypt_(crypt),
      current_(std::move(first.data)),
      remaining_(std::move(remaining)) {}

// Copies from the current leaf and loads the next one only when that is used up, so one leaf is
// held at a time. A count below out.size() means the data has ended. Example: with 30 bytes left
// in the current leaf and room for 100, it copies 30, loads the next leaf, copies 70 and leaves
// pos_ at 70.
IoResult<std::size_t> DataTreeReader::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == current_.size()) {
      if (remaining_.empty()) break;
      const BlockBTreeEntry next = remaining_.front();
      // The entry is dropped before its block is read, so a leaf that fails is not tried again.
      // After an error the position is lost and the reader should be given up.
      remaining_.pop_front();
      auto block = read_block(*layout_, *stream_, crypt_, next);
      if (!block) return std::unexpected(block.error());
      auto* data = std::get_if<DataBlock>(&*block);
      if (!data) {
        platform::logger()->error("Data tree intermediate block has non-leaf sub-entry");
        return ndb_fail(NdbErrorKind::InvalidInternalBlockLevel, 0);
      }
      current_ = std::move(data->data);
      pos_ = 0;
      // Goes back to the tests instead of copying at once, so a leaf that turns out empty is
      // simply passed over.
      continue;
    }
    const std::size_t n = std::min(out.size() - done, current_.size() - pos_);
    std::memcpy(out.data() + done, current_.data() + pos_, n);
    pos_ += n;
    done += n;
  }
  return done;
}

// Returns what read has not yet handed out and leaves the reader empty, also when it fails part
// way. The limit counts only these remaining bytes.
IoResult<std::vector<std::uint8_t>> DataTreeReader::read_all(std::size_t limit) {
  std::vector<std::uint8_t> out;
  const std::size_t left = current_.size() - pos_;
  // Also sets up what LeafAppender needs: its output starts no larger than the limit.
  if (left > limit) return std::unexpected(data_limit_error(limit));
  // Room for all of it up front when the sizes are known and within the limit.
  std::size_t expected = left;
  // Other leaves count as 0, since their data size is not cb. The sum is only a hint for reserve;
  // the buffer still grows if it falls short.
  for (const auto& e : remaining_) expected += plain_leaf(*layout_, e) ? e.cb : 0;
  out.reserve(std::min(expected, limit));
  out.assign(current_.begin() + static_cast<std::ptrdiff_t>(pos_), current_.end());
  // Swapping with an empty vector releases the memory, which clear() would not do, so the first
  // leaf is not held twice while the rest is read.
  std::vector<std::uint8_t>().swap(current_);
  pos_ = 0;
  // The appender takes a span, which needs contiguous storage; a deque does not have it.
  const std::vector<BlockBTreeEntry> leaves(remaining_.begin(), remaining_.end());
  remaining_.clear();
  if (auto r = LeafAppender(*layout_, *stream_, crypt_, limit).append(leaves, out); !r)
    return std::unexpected(r.error());
  return out;
}

namespace {

// The state of one walk down a data tree. The caches belong to the caller and outlive the walk,
// while visited and total start afresh each time. It is initialised by position in several
// functions below, so a new or moved member means changing those too.
struct TreeWalk {
  const Layout& l;
  ByteStream& stream;
  NdbCryptMethod crypt;
  const BTreePage& bbt_root;
  PageCache& page_cache;
  BlockCache& block_cache;
  // Data leaves are not recorded, so a leaf listed twice contributes its data twice. The root is
  // not entered either; a child that leads back to it fails the level check.
  std::set<std::uint64_t> visited;  // internal blocks met in this walk
  std::size_t limit = kDefaultDataLimit;
  std::size_t total = 0;  // data bytes collected so far

  // Takes a block out of the BlockCache, or finds and reads it.
  IoResult<Block> take_block(std::uint64_t bid) {
    // The block is moved out, not copied, so it is missing from the cache until the caller puts it
    // back. The cache is keyed by the bid as the parent stores it, while the B-tree lookup uses
    // the bid_for_lookup form.
    if (auto it = block_cache.find(bid); it != block_cache.end()) {
      Block b = std::move(it->second);
      block_cache.erase(it);
      return b;
    }
    auto entry = find_bbt_entry(l, bbt_root, stream, bid_for_lookup(bid), page_cache);
    if (!entry) return std::unexpected(entry.error());
    return read_block(l, stream, crypt, *entry);
  }

  // Falling levels already rule out endless loops. This stops a different case, in which many
  // parents share the same children and the work multiplies at each level.
  IoResult<void> enter(std::uint64_t bid) {
    if (!visited.insert(bid).second)
      return ndb_fail(NdbError::internal_block_data(repeated_block_error(bid)));
    return {};
  }

  // Collects the entries of the leaves depth first, in child order, which is the order of the
  // data. The leaves themselves are not read, so a damaged one shows up only when the caller reads
  // it.
  IoResult<void> leaf_entries(const InternalBlock& parent_block, std::deque<BlockBTreeEntry>& out) {
    // A copy: the caller's block may itself be an entry of the BlockCache.
    const InternalBlock parent = parent_block;
    for (const std::uint64_t child : parent.children) {
      if (!bid_is_internal(child)) {
        // An XXBLOCK holds XBLOCKs only.
        if (parent.level > 1) return ndb_fail(NdbErrorKind::InvalidInternalBlockLevel, 0);
        // The two lowest bits are cleared for the lookup, so 0x125 is searched as 0x124.
        auto entry = find_bbt_entry(l, bbt_root, stream, child & ~std::uint64_t{3}, page_cache);
        if (!entry) return std::unexpected(entry.error());
        out.push_back(*entry);
        continue;
      }
      // Before take_block, so that a repeated block costs no second read.
      if (auto r = enter(child); !r) return r;
      auto block = take_block(child);
      if (!block) return std::unexpected(block.error());
      IoResult<void> result{};
      if (auto* inner = std::get_if<InternalBlock>(&*block)) {
        // Levels must fall strictly, which also bounds the depth of this recursion.
        if (inner->level >= parent.level)
          result = ndb_fail(NdbError::non_descending(parent.level, inner->level));
        else
          result = leaf_entries(*inner, out);
      }
      // Put back before the result is looked at, so the cache keeps the block after an error as
      // well. It must come after the recursion, because inner points into *block.
      block_cache.insert_or_assign(child, std::move(*block));
      if (!result) return result;
    }
    return {};
  }

  // Where collected data goes: a list of blocks, or one buffer into which
  // the data children of each XBLOCK are read as runs.
  struct Joined {
    // The appender must have been built with the same limit as the walk, since both test against
    // the size of this one buffer.
    LeafAppender& leaves;
    std::vector<std::uint8_t>& out;
  };

  // Exactly one of list and joined is set: without joined, list is dereferenced unchecked. Data
  // arrives in child order either way; the joined form differs in reading neighbouring leaves
  // together.
  IoResult<void> collect(const InternalBlock& parent_block, std::vector<DataBlock>* list, Joined* joined) {
    const InternalBlock parent = parent_block;
    const auto& children = parent.children;
    for (std::size_t i = 0; i < children.size();) {
      // Limited to level 1 because data children of a higher block are an error, which the general
      // path below reports.
      if (joined && parent.level == 1) {
        // The entries of the data children from here, up to the first one
        // that is not a plain leaf or not found (a lookup error comes after
        // the blocks before it, as when they are read one at a time).
        std::vector<BlockBTreeEntry> run;
        std::optional<IoError> lookup_error;
        std::size_t j = i;
        // A cached child ends the run so that it is taken from the cache instead of being read
        // again. For children A, B, C (cached), D the first round reads A and B together, the
        // second finds an empty run and takes C alone, and the third reads D.
        for (; j < children.size() && !bid_is_internal(children[j]) && !block_cache.contains(children[j]); ++j) {
          auto entry = find_bbt_entry(l, bbt_root, stream, bid_for_lookup(children[j]), page_cache);
          if (!entry) {
            lookup_error = entry.error();
            break;
          }
          if (!plain_leaf(l, *entry)) break;
          run.push_back(*entry);
        }
        if (auto r = joined->leaves.append(run, joined->out); !r) return r;
        // Only after the append, so that a read error in an earlier leaf is the one returned.
        if (lookup_error) return std::unexpected(*lookup_error);
        // The appender wrote to the buffer directly, so the count is taken from there; the test
        // against limit - total below depends on it.
        total = joined->out.size();
        // When j == i, child i is internal, cached or not a plain leaf, and it falls through to be
        // handled singly. Otherwise the loop resumes at the child that ended the run.
        if (j > i) {
          i = j;
          continue;
        }
      }
      const std::uint64_t child = children[i++];
      if (bid_is_internal(child)) {
        if (auto r = enter(child); !r) return r;
      }
      auto block = take_block(child);
      if (!block) return std::unexpected(block.error());
      IoResult<void> result{};
      if (auto* data = std::get_if<DataBlock>(&*block)) {
        if (parent.level < 1) {
          result = ndb_fail(NdbError::non_descending(parent.level, 0));
        } else if (parent.level > 1) {
          // An XXBLOCK holds XBLOCKs only.
          result = ndb_fail(NdbErrorKind::InvalidInternalBlockLevel, 0);
        } else if (data->data.size() > limit - total) {
          result = std::unexpected(data_limit_error(limit));
        } else {
          // A leaf goes to the caller, not into the cache: a node's data is
          // held once, not twice, while it is collected.
          total += data->data.size();
          if (joined)
            joined->out.insert(joined->out.end(), data->data.begin(), data->data.end());
          else
            list->push_back(std::move(*data));
          // Skips the return to the cache below, as the block's data may just have been moved
          // away.
          continue;
        }
      } else {
        auto& inner = std::get<InternalBlock>(*block);
        if (inner.level >= parent.level)
          result = ndb_fail(NdbError::non_descending(parent.level, inner.level));
        else
          result = collect(inner, list, joined);
      }
      // Reached by internal blocks and by refused leaves, on success and failure alike. inner
      // refers into *block, so it must not be used after this.
      block_cache.insert_or_assign(child, std::move(*block));
      if (!result) return result;
    }
    return {};
  }
};

}  // namespace

// Only looks up the leaves; their data is read later through the returned reader, which keeps
// pointers to the layout and the stream, so both must outlive it. A lone data block is copied into
// the reader and needs no lookups.
IoResult<DataTreeReader> read_data_tree(const Layout& l, const Block& block, ByteStream& stream,
                                        NdbCryptMethod crypt, const BTreePage& bbt_root, PageCache& page_cache,
                                        BlockCache& block_cache) {
  if (const auto* data = std::get_if<DataBlock>(&block)) return DataTreeReader(l, stream, crypt, *data, {});
  const auto& root = std::get<InternalBlock>(block);
  if (root.level > kMaxDataTreeLevel) return ndb_fail(NdbErrorKind::InvalidInternalBlockLevel, root.level);
  // The limit and total given here play no part, since leaf_entries does not count data. A cap on
  // size is applied in read_all instead.
  TreeWalk walk{l, stream, crypt, bbt_root, page_cache, block_cache, {}, kDefaultDataLimit, 0};
  std::deque<BlockBTreeEntry> leaves;
  if (auto r = walk.leaf_entries(root, leaves); !r) return std::unexpected(r.error());
  // The empty first block makes the reader load the first leaf on its first read.
  return DataTreeReader(l, stream, crypt, DataBlock{}, std::move(leaves));
}

// `entry` must be the entry of `block` itself: it is the whole answer when that is a data block,
// and is not used otherwise.
IoResult<std::vector<BlockBTreeEntry>> collect_data_leaf_entries(const Layout& l, const Block& block,
                                                                 const BlockBTreeEntry& entry, ByteStream& stream,
                                                                 NdbCryptMethod crypt, const BTreePage& bbt_root,
                                                                 PageCache& page_cache, BlockCache& block_cache) {
  if (std::holds_alternative<DataBlock>(block)) return std::vector<BlockBTreeEntry>{entry};
  const auto& root = std::get<InternalBlock>(block);
  if (root.level > kMaxDataTreeLevel) return ndb_fail(NdbErrorKind::InvalidInternalBlockLevel, root.level);
  TreeWalk walk{l, stream, crypt, bbt_root, page_cache, block_cache, {}, kDefaultDataLimit, 0};
  std::deque<BlockBTreeEntry> leaves;
  if (auto r = walk.leaf_entries(root, leaves); !r) return std::unexpected(r.error());
  return std::vector<BlockBTreeEntry>(leaves.begin(), leaves.end());
}

IoResult<DataTreeReader> read_unicode_data_tree(const Block& b, ByteStream& s, NdbCryptMethod c,
                                                const BTreePage& root, PageCache& pc, BlockCache& bc) {
  return read_data_tree(kUnicodeLayout, b, s, c, root, pc, bc);
}
IoResult<DataTreeReader> read_ansi_data_tree(const Block& b, ByteStream& s, NdbCryptMethod c, const BTreePage& root,
                                             PageCache& pc, BlockCache& bc) {
  return read_data_tree(kAnsiLayout, b, s, c, root, pc, bc);
}

IoResult<std::vector<DataBlock>> collect_data_blocks(const Layout& l, const Block& block, ByteStream& stream,
                                                     NdbCryptMethod crypt, const BTreePage& bbt_root,
                                                     PageCache& page_cache, BlockCache& block_cache,
                                                     std::size_t limit) {
  std::vector<DataBlock> out;
  // A block that is not a tree is returned as it is; limit is tested only while a tree is walked.
  if (const auto* data = std::get_if<DataBlock>(&block)) {
    out.push_back(*data);
    return out;
  }
  if (const auto& root = std::get<InternalBlock>(block); root.level > kMaxDataTreeLevel)
    return ndb_fail(NdbErrorKind::InvalidInternalBlockLevel, root.level);
  TreeWalk walk{l, stream, crypt, bbt_root, page_cache, block_cache, {}, limit, 0};
  // Without a joined buffer each leaf is read separately and keeps its own trailer and crypt
  // method in the list.
  if (auto r = walk.collect(std::get<InternalBlock>(block), &out, nullptr); !r) return std::unexpected(r.error());
  return out;
}

IoResult<std::vector<std::uint8_t>> collect_data_bytes(const Layout& l, const Block& block, ByteStream& stream,
                                                       NdbCryptMethod crypt, const BTreePage& bbt_root,
                                                       PageCache& page_cache, BlockCache& block_cache,
                                                       std::size_t limit) {
  if (const auto* data = std::get_if<DataBlock>(&block)) return data->data;
  const auto& root = std::get<InternalBlock>(block);
  if (root.level > kMaxDataTreeLevel) return ndb_fail(NdbErrorKind::InvalidInternalBlockLevel, root.level);
  TreeWalk walk{l, stream, crypt, bbt_root, page_cache, block_cache, {}, limit, 0};
  LeafAppender leaves(l, stream, crypt, limit);
  std::vector<std::uint8_t> out;
  // An estimate of how much the tree can hold, judged by its child count. It keeps a wild
  // lcb_total from reserving far too much: at level 1, 3 children of at most 8176 bytes give
  // 24528, whatever total the block claims. This affects only the reservation, and the limit is
  // enforced during the walk.
  const std::size_t most = root.children.size() * l.max_block_cb * (root.level >= 2 ? 1021 : 1);
  out.reserve(std::min({std::size_t{root.lcb_total}, limit, most}));
  TreeWalk::Joined joined{leaves, out};
  if (auto r = walk.collect(root, nullptr, &joined); !r) return std::unexpected(r.error());
  return out;
}

IoResult<std::vector<DataBlock>> collect_unicode_data_blocks(const Block& b, ByteStream& s, NdbCryptMethod c,
                                                             const BTreePage& root, PageCache& pc, BlockCache& bc,
                                                             std::size_t limit) {
  return collect_data_blocks(kUnicodeLayout, b, s, c, root, pc, bc, limit);
}
IoResult<std::vector<DataBlock>> collect_ansi_data_blocks(const Block& b, ByteStream& s, NdbCryptMethod c,
                                                          const BTreePage& root, PageCache& pc, BlockCache& bc,
                                                          std::size_t limit) {
  return collect_data_blocks(kAnsiLayout, b, s, c, root, pc, bc, limit);
}

// --- sub-node trees --------------------------------------------------------------

namespace {
IoResult<SubNodeBlock> parse_sub_node_block(const Layout& l, const std::vector<std::uint8_t>& buf,
                                            const BlockTrailer& trailer) {
  const std::size_t size = buf.size();
  if (size == 0 || buf[0] != 0x02) return ndb_fail(NdbErrorKind::InvalidInternalBlockType, size ? buf[0] : 0);
  if (size < 4) return ndb_fail(NdbErrorKind::InvalidBlockSize, size);
  SubNodeBlock b;
  b.level = buf[1];
  b.c_ent = le16(&buf[2]);
  // The size test keeps le32 inside the buffer. A shorter block skips this check and is measured
  // against the header size further down.
  if (l.format == PstFormat::Unicode && size >= 8) {
    const std::uint32_t padding = le32(&buf[4]);
    if (padding != 0) return ndb_fail(NdbErrorKind::InvalidSubNodeBlockPadding, padding);
  }
  if (b.level > kMaxTreeLevel) return ndb_fail(NdbErrorKind::InvalidInternalBlockLevel, b.level);
  if (size < l.sl_header_size) return ndb_fail(NdbErrorKind::InvalidBlockSize, size);
  // Leaf and intermediate entries differ in size, so the level has to be known before the count
  // can be checked. With an 8-byte header and 24-byte entries, 2 entries need a block of at least
  // 56 bytes.
  const std::size_t entry_size = b.is_leaf() ? l.slentry_size : l.sientry_size;
  if (size - l.sl_header_size < std::size_t{b.c_ent} * entry_size)
    return ndb_fail(NdbErrorKind::InvalidInternalBlockEntryCount, b.c_ent);
  const std::size_t w = l.id_size;
  for (std::size_t i = 0; i < b.c_ent; ++i) {
    // In range for each i < c_ent because of the count check above.
    const std::uint8_t* e = &buf[l.sl_header_size + i * entry_size];
    if (b.is_leaf()) {
      SubNodeEntry s;
      s.nid = le_id(l, e);
      s.bid_data = le_id(l, e + w);
      const std::uint64_t sub = le_id(l, e + 2 * w);
      // bid_sub stays unset when nothing remains of the id after bid_for_lookup, so callers can
      // tell an entry without a sub-node tree. When it is set, it holds the id as stored.
      if (bid_for_lookup(sub) != 0) s.bid_sub = sub;
      b.entries.push_back(s);
    } else {
      b.children.push_back(SubNodeChildEntry{le_id(l, e), le_id(l, e + w)});
    }
  }
  b.trailer = trailer;
  return b;
}

IoResult<SubNodeBlock> read_sub_node_block_unlocated(const Layout& l, ByteStream& stream,
                                                     const BlockBTreeEntry& entry) {
  // `true` does two jobs: the structure is parsed before the trailer is checked, and the trailer
  // must carry an internal bid. No crypt method is passed, as these blocks are not encoded.
  return read_parsed_block(l, stream, entry, true,
                           [&](std::vector<std::uint8_t>& buf, const BlockTrailer& trailer) {
                             return parse_sub_node_block(l, buf, trailer);
                           });
}
}  // namespace

IoResult<SubNodeBlock> read_sub_node_block(const Layout& l, ByteStream& stream, const BlockBTreeEntry& entry) {
  return located(read_sub_node_block_unlocated(l, stream, entry), NdbStructure::SubNodeTree, entry.bref.ib);
}

IoResult<SubNodeBlock> read_unicode_sub_node_block(ByteStream& s, const BlockBTreeEntry& e) {
  return read_sub_node_block(kUnicodeLayout, s, e);
}
IoResult<SubNodeBlock> read_ansi_sub_node_block(ByteStream& s, const BlockBTreeEntry& e) {
  return read_sub_node_block(kAnsiLayout, s, e);
}

namespace {
// Shared by lookup and collection, both of which rely on its level check: each step down reaches a
// strictly lower level, so their recursion ends.
IoResult<SubNodeBlock> read_child_sub_node_block(const Layout& l, const SubNodeBlock& parent, std::uint64_t bid,
                                                 ByteStream& stream, const BTreePage& bbt_root,
                                                 PageCache& page_cache) {
  auto entry = find_bbt_entry(l, bbt_root, stream, bid_for_lookup(bid), page_cache);
  if (!entry) return std::unexpected(entry.error());
  auto child = read_sub_node_block(l, stream, *entry);
  if (!child) return std::unexpected(child.error());
  if (child->level >= parent.level) return ndb_fail(NdbError::non_descending(parent.level, child->level));
  return child;
}

// Appends leaf entries depth first, in the order the parents list their children. If it fails, out
// holds a partial list, which collect_sub_nodes drops.
IoResult<void> collect_into(const Layout& l, const SubNodeBlock& block, ByteStream& stream, const BTreePage& bbt_root,
                            PageCache& page_cache, std::set<std::uint64_t>& visited,
                            std::vector<SubNodeEntry>& out) {
  if (block.is_leaf()) {
    out.insert(out.end(), block.entries.begin(), block.entries.end());
    return {};
  }
  for (const auto& c : block.children) {
    // Keyed by the lookup form of the bid, so two ids that lead to the same B-tree entry count as
    // one block.
    if (!visited.insert(bid_for_lookup(c.bid)).second)
      return ndb_fail(NdbError::internal_block_data(repeated_block_error(c.bid)));
    auto child = read_child_sub_node_block(l, block, c.bid, stream, bbt_root, page_cache);
    if (!child) return std::unexpected(child.error());
    if (auto r = collect_into(l, *child, stream, bbt_root, page_cache, visited, out); !r) return r;
  }
  return {};
}
}  // namespace

// Goes down one path only, so it needs no visited set. Within a leaf the first match wins.
IoResult<SubNodeEntry> find_sub_node_entry(const Layout& l, const SubNodeBlock& block, ByteStream& stream,
                                           const BTreePage& bbt_root, NodeId nid, PageCache& page_cache) {
  if (block.is_leaf()) {
    for (const auto& e : block.entries)
      if (static_cast<std::uint32_t>(e.nid) == nid.value) return e;
    return ndb_fail(NdbErrorKind::SubNodeNotFound, nid.value);
  }
  // Each child's nid is the lowest key below it, so the right child is the last one whose nid is
  // not above the target. With keys 0x21, 0x41 and 0x61, looking for 0x45 stops at 0x61 and steps
  // back to 0x41. The search needs the children in ascending order, which is not checked here.
  auto it = std::upper_bound(block.children.begin(), block.children.end(), std::uint64_t{nid.value},
                             [](std::uint64_t k, const SubNodeChildEntry& e) { return k < e.nid; });
  // The target lies before the first key, or there are no children. std::prev below would be
  // invalid in both cases.
  if (it == block.children.begin()) return ndb_fail(NdbErrorKind::SubNodeNotFound, nid.value);
  auto child = read_child_sub_node_block(l, block, std::prev(it)->bid, stream, bbt_root, page_cache);
  if (!child) return std::unexpected(child.error());
  return find_sub_node_entry(l, *child, stream, bbt_root, nid, page_cache);
}

// Gives only the data bid; a caller that also needs bid_sub should use find_sub_node_entry.
IoResult<std::uint64_t> find_unicode_sub_node(const SubNodeBlock& b, ByteStream& s, const BTreePage& root, NodeId nid,
                                              PageCache& pc) {
  auto e = find_sub_node_entry(kUnicodeLayout, b, s, root, nid, pc);
  if (!e) return std::unexpected(e.error());
  return e->bid_data;
}
IoResult<std::uint64_t> find_ansi_sub_node(const SubNodeBlock& b, ByteStream& s, const BTreePage& root, NodeId nid,
                                           PageCache& pc) {
  auto e = find_sub_node_entry(kAnsiLayout, b, s, root, nid, pc);
  if (!e) return std::unexpected(e.error());
  return e->bid_data;
}

IoResult<std::vector<SubNodeEntry>> collect_sub_nodes(const Layout& l, const SubNodeBlock& block, ByteStream& stream,
                                                      const BTreePage& bbt_root, PageCache& page_cache) {
  std::vector<SubNodeEntry> out;
  // Fresh for each call, so collecting the same tree again is not taken for a repeated block.
  std::set<std::uint64_t> visited;
  if (auto r = collect_into(l, block, stream, bbt_root, page_cache, visited, out); !r) return std::unexpected(r.error());
  return out;
}

IoResult<std::vector<SubNodeEntry>> collect_unicode_sub_nodes(const SubNodeBlock& b, ByteStream& s,
                                                              const BTreePage& root, PageCache& pc) {
  return collect_sub_nodes(kUnicodeLayout, b, s, root, pc);
}
IoResult<std::vector<SubNodeEntry>> collect_ansi_sub_nodes(const SubNodeBlock& b, ByteStream& s,
                                                           const BTreePage& root, PageCache& pc) {
  return collect_sub_nodes(kAnsiLayout, b, s, root, pc);
}

}  // namespace halvoren::ndb
