#pragma once
// Small in-memory builders for the list and table layer's tests: heaps with
// their page maps, B-tree-on-heap headers and pages, property-context
// records, TCINFO items, and a NodeSource over blocks held in memory.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "pst/ltp/node_source.hpp"

namespace halvoren::ltp::testing {

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes le16s(std::initializer_list<std::uint16_t> vs) {
  Bytes b;
  for (auto v : vs) put16(b, v);
  return b;
}
inline Bytes le32s(std::initializer_list<std::uint32_t> vs) {
  Bytes b;
  for (auto v : vs) put32(b, v);
  return b;
}

inline constexpr std::uint32_t hid(std::uint16_t block, std::uint16_t index) {
  return (std::uint32_t{block} << 16) | (std::uint32_t{index} << 5);
}

// Builds the blocks of a heap-on-node. Items are numbered from 1 in the
// order they are added to their block.
class HeapBuilder {
 public:
  explicit HeapBuilder(std::uint8_t client_signature = 0xBC) : client_(client_signature) {}

  std::uint32_t add(Bytes item, std::uint16_t block = 0) {
    if (items_.size() <= block) items_.resize(block + 1);
    items_[block].push_back(std::move(item));
    return hid(block, static_cast<std::uint16_t>(items_[block].size()));
  }
  void set_user_root(std::uint32_t h) { user_root_ = h; }
  void ensure_blocks(std::size_t n) {
    if (items_.size() < n) items_.resize(n);
  }

  std::vector<Bytes> build() const {
    std::vector<Bytes> blocks;
    for (std::size_t b = 0; b < std::max<std::size_t>(items_.size(), 1); ++b) {
      const std::size_t header = b == 0 ? 12 : (b % 128 == 8 ? 66 : 2);
      Bytes block(header, 0);
      std::vector<std::uint16_t> offsets{static_cast<std::uint16_t>(header)};
      std::uint16_t free_count = 0;  // empty items are free allocations
      if (b < items_.size()) {
        for (const auto& item : items_[b]) {
          block.insert(block.end(), item.begin(), item.end());
          offsets.push_back(static_cast<std::uint16_t>(block.size()));
          if (item.empty()) ++free_count;
        }
      }
      if (block.size() % 2) block.push_back(0);
      const auto hnpm = static_cast<std::uint16_t>(block.size());
      put16(block, static_cast<std::uint16_t>(offsets.size() - 1));
      put16(block, free_count);
      for (auto o : offsets) put16(block, o);
      block[0] = static_cast<std::uint8_t>(hnpm);
      block[1] = static_cast<std::uint8_t>(hnpm >> 8);
      if (b == 0) {
        block[2] = 0xEC;
        block[3] = client_;
        for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<std::uint8_t>(user_root_ >> (8 * i));
      }
      blocks.push_back(std::move(block));
    }
    return blocks;
  }

 private:
  std::uint8_t client_;
  std::uint32_t user_root_ = 0;
  std::vector<std::vector<Bytes>> items_;
};

inline Bytes bth_header(std::uint8_t key, std::uint8_t ent, std::uint8_t levels,
                        std::uint32_t root, std::uint8_t btype = 0xB5) {
  Bytes b{btype, key, ent, levels};
  put32(b, root);
  return b;
}

// A PC leaf record: wPropId, wPropType, dwValueHnid.
inline Bytes pc_record(std::uint16_t id, std::uint16_t type, std::uint32_t hnid) {
  Bytes b;
  put16(b, id);
  put16(b, type);
  put32(b, hnid);
  return b;
}

// A heap whose user root is a one-leaf PC over `records`; value items are
// added by the caller before build() through heap().
class PcBuilder {
 public:
  PcBuilder() : heap_(0xBC) {}
  HeapBuilder& heap() { return heap_; }
  void record(std::uint16_t id, std::uint16_t type, std::uint32_t hnid) {
    auto r = pc_record(id, type, hnid);
    leaf_.insert(leaf_.end(), r.begin(), r.end());
  }
  std::vector<Bytes> build() {
    const auto leaf = leaf_.empty() ? 0 : heap_.add(leaf_);
    const auto header = heap_.add(bth_header(2, 6, 0, leaf));
    heap_.set_user_root(header);
    return heap_.build();
  }

 private:
  HeapBuilder heap_;
  Bytes leaf_;
};

// A NodeSource over blocks in memory. Counts what it serves so tests can
// check that values are read block by block.
class MemoryNode final : public NodeSource {
 public:
  explicit MemoryNode(std::vector<Bytes> blocks, FileFormat format = FileFormat::Unicode)
      : blocks_(std::move(blocks)), format_(format) {}

  FileFormat format() const override { return format_; }
  Result<std::vector<Bytes>> data_blocks() override {
    ++data_blocks_calls;
    return blocks_;
  }
  Result<std::unique_ptr<DataStream>> data_stream() override {
    ++data_stream_calls;
    return std::unique_ptr<DataStream>(std::make_unique<Stream>(*this));
  }
  bool has_sub_nodes() const override { return has_sub_tree; }
  Result<std::shared_ptr<NodeSource>> sub_node(std::uint32_t nid) override {
    auto it = subs.find(nid);
    if (it == subs.end()) {
return std::unexpected(ndb::ndb_error_into_io_error(NdbError::make(NdbErrorKind::SubNodeNotFound, nid)));
    }
    return std::shared_ptr<NodeSource>(it->second);
  }

  std::shared_ptr<MemoryNode> add_sub(std::uint32_t nid, std::vector<Bytes> blocks) {
    has_sub_tree = true;
    auto n = std::make_shared<MemoryNode>(std::move(blocks), format_);
    subs[nid] = n;
    return n;
  }

  bool has_sub_tree = false;
  std::map<std::uint32_t, std::shared_ptr<MemoryNode>> subs;
  int data_blocks_calls = 0;
  int data_stream_calls = 0;
  int blocks_served = 0;  // blocks handed out by data streams

 private:
  class Stream final : public DataStream {
   public:
    explicit Stream(MemoryNode& n) : node_(n) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
      std::size_t done = 0;
      while (done < buf.size()) {
        if (block_ >= node_.blocks_.size()) break;
        if (!started_) {
          ++node_.blocks_served;
          started_ = true;
        }
        const Bytes& b = node_.blocks_[block_];
        const std::size_t n = std::min(buf.size() - done, b.size() - pos_);
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin() + done);
        done += n;
        pos_ += n;
        if (pos_ == b.size()) {
          ++block_;
          pos_ = 0;
          started_ = false;
        }
      }
      return done;
    }

   private:
    MemoryNode& node_;
    std::size_t block_ = 0;
    std::size_t pos_ = 0;
    bool started_ = false;
  };

  std::vector<Bytes> blocks_;
  FileFormat format_;
};

}  // namespace halvoren::ltp::testing
