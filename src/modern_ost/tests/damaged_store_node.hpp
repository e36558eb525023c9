#pragma once
// A scratch copy of a real 4 KB-page OST whose message store node (0x21)
// does not read: one byte inside the data block of its property context is
// flipped, so the block's CRC no longer holds. The store reader needs that
// node to open the store; the newer layout's own reader walks the B-trees,
// folders and messages without it. The shared sample is only read.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::modern_ost::testing {

struct DamagedStoreNode {
  std::filesystem::path path;  // the scratch copy
  std::uint64_t block_offset = 0;  // where the flipped block lies in the file
};

// Copies `sample` to `into`/`name` and flips one byte of node 0x21's data
// block there; none when the sample's node cannot be found.
inline std::optional<DamagedStoreNode> damage_store_node(const std::filesystem::path& sample,
                                                         const std::filesystem::path& into,
                                                         const std::string& name = "damaged.ost") {
  auto file = evidence::EvidenceFile::open(sample);
  if (!file) return std::nullopt;
  auto ost = open_modern_ost(**file);
  if (!ost) return std::nullopt;
  const ModernOstNodeEntry* node = ost->find_node(0x21);
  if (!node) return std::nullopt;
  const ModernOstBlockEntry* block = ost->find_block(node->data_bid);
  if (!block || block->stored_size < 8) return std::nullopt;
  std::vector<std::uint8_t> bytes = halvoren::testing::read_file_bytes(sample);
  const std::uint64_t at = block->offset + block->stored_size / 2;
  if (at >= bytes.size()) return std::nullopt;
  bytes[at] ^= 0x5A;
  DamagedStoreNode out{into / name, block->offset};
  std::ofstream(out.path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out;
}

}  // namespace halvoren::modern_ost::testing
