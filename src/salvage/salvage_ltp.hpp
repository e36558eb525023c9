#pragma once
// Salvage-tolerant counterparts of the node, heap-on-node and property
// context readers. Every block id is resolved through the scan, any block
// may be missing, cut off or damaged; nothing here fails as a whole: a lost
// piece is a gap, an unusable heap page an unreadable page, a bad record is
// left out. Every walk is bounded by depth and keeps a visited set.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/salvage/sweep.hpp"

namespace halvoren::salvage {

using Bytes = std::vector<std::uint8_t>;

// One leaf of a node's data tree: a data block id, or an internal block
// that could not be read or did not check (bid 0 and lost set).
struct TreePiece {
  std::uint64_t bid = 0;
  bool lost = false;
  friend bool operator==(const TreePiece&, const TreePiece&) = default;
};

struct SubnodeRef {
  std::uint64_t bid_data = 0;
  std::uint64_t bid_sub = 0;
  friend bool operator==(const SubnodeRef&, const SubnodeRef&) = default;
};

enum class ItemSurvival { Complete, Partial, ContentLost, NoIndexEntry };

struct SalvagedNodeData {
  std::vector<std::optional<Bytes>> pieces;  // decoded data-tree leaves in order; absent when lost
  std::map<std::uint32_t, SubnodeRef> subnodes;
  bool subnode_tree_incomplete = false;
  ItemSurvival survival = ItemSurvival::ContentLost;
};

struct SubnodeSurvival {
  enum class Kind { Complete, Partial, Lost } kind = Kind::Lost;
  std::uint32_t present = 0;
  std::uint32_t total = 0;
  friend bool operator==(const SubnodeSurvival&, const SubnodeSurvival&) = default;
};

struct SalvageValue {
  enum class Kind { Int, Int64, Bool, Time, Text, Binary };
  Kind kind = Kind::Int;
  std::int64_t number = 0;  // Int (i32), Int64, Bool (0 or 1), Time (the FILETIME as u64 bits)
  std::string text;
  Bytes binary;
};

struct DeferredValue {
  std::uint16_t prop_type = 0;
  std::uint32_t nid = 0;
};

struct SalvagedProperties {
  std::map<std::uint16_t, SalvageValue> values;
  std::map<std::uint16_t, DeferredValue> deferred;  // values held in sub-nodes, not read
  // The code page 8-bit texts of this context were decoded with:
  // PidTagMessageCodepage, else PidTagInternetCodepage, else none
  // (Windows-1252).
  std::optional<std::uint32_t> codepage;
};

// A salvage heap: one entry per piece of the node, a usable page or none.
struct HeapPage {
  Bytes bytes;
  std::vector<std::uint16_t> alloc;  // rgibAlloc: cAlloc + 1 offsets
};
using SalvageHeap = std::vector<std::optional<HeapPage>>;

// Bounds of the walks.
inline constexpr int kTreeDepth = 3;
inline constexpr int kBthDepth = 8;
inline constexpr std::size_t kMaxTreePieces = 32768;  // 256 MiB of data blocks per node
inline constexpr std::size_t kMaxBthRecords = 65536;

void collect_tree_pieces(const SalvageScan& scan, std::uint64_t bid, std::vector<TreePiece>& out, int depth = kTreeDepth);
SalvagedNodeData read_salvaged_node(const SalvageScan& scan, std::uint64_t bid_data, std::uint64_t bid_sub);
bool collect_subnode_refs(const SalvageScan& scan, std::uint64_t bid, std::map<std::uint32_t, SubnodeRef>& map,
                          int depth = kTreeDepth);
void mark_reachable_blocks(const SalvageScan& scan, std::uint64_t bid, std::unordered_set<std::uint64_t>& set, int depth);
SubnodeSurvival subnode_survival(const SalvageScan& scan, const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                 std::uint32_t nid);
// The present pieces joined (gaps closed up) and whether none was lost.
std::optional<std::pair<Bytes, bool>> read_subnode_bytes(const SalvageScan& scan,
                                                         const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                                         std::uint32_t nid);
std::optional<SalvagedProperties> read_salvaged_properties(const SalvagedNodeData& node);

SalvageHeap build_salvage_heap(const SalvagedNodeData& node);
// The allocation a HID names, when it resolves.
std::optional<std::pair<const std::uint8_t*, std::size_t>> resolve_hid(const SalvageHeap& heap, std::uint32_t hid);
void collect_bth_records(const SalvageHeap& heap, std::uint32_t hid, unsigned levels, std::size_t key_size,
                         std::size_t data_size, std::vector<std::pair<Bytes, Bytes>>& out, int depth = kBthDepth);

// A Text value trimmed of white space; none when nothing is left.
std::optional<std::string> salvaged_text(const SalvagedProperties& props, std::uint16_t id);
std::optional<std::pair<Bytes, bool>> salvaged_binary(const SalvageScan& scan,
                                                      const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                                      const SalvagedProperties& props, std::uint16_t id);
std::optional<std::pair<std::string, bool>> salvaged_text_value(const SalvageScan& scan,
                                                                const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                                                const SalvagedProperties& props, std::uint16_t id);

// Undoes the file's block encoding (bCryptMethod 1 permutation, 2 cyclic
// keyed with the block id; anything else leaves the bytes as they are). A
// prefix of a block decodes like the block's first bytes.
void decode_salvaged_block(std::span<std::uint8_t> data, std::uint64_t bid, std::uint8_t crypt);

// 8-bit text by the context's code page (Windows-1252 when none).
std::string decode_string8(const Bytes& bytes, std::optional<std::uint32_t> codepage);

}  // namespace halvoren::salvage
