// Blocks, data trees and sub-node trees, read by the shared node database.
#include <unordered_set>

#include <fmt/format.h>

#include "pst/ndb/block.hpp"
#include "src/modern_ost/bytes.hpp"
#include "src/modern_ost/modern_ost.hpp"
#include "src/modern_ost/reader.hpp"

namespace halvoren::modern_ost {

namespace {
// Sub-node trees nested deeper than this are cut (real trees have one or two levels).
constexpr std::size_t kMaxSubnodeDepth = 16;

// The offset passed to the error is 0, because a block with no BBT entry has no known place in the
// file.
ModernOstError not_found(std::uint64_t bid) {
  return ModernOstError::bad_page(0, fmt::format("BBT entry for bid=0x{:X} not found", bid));
}

// Runs `step` with the file under the reader's lock.
template <class Step>
auto with_file(const ModernOst& ost, const Step& step) {
  // The lock lasts for the whole of `step`, including the building of its result, so a step
  // returns owned data and keeps no reference to the file.
  std::lock_guard lock(ost.reader->mutex);
  return step(*ost.reader->file);
}
}  // namespace

// Reads one block by its own BBT entry and follows no data tree; the two readers below take a
// whole tree.
ModernOstResult<std::vector<std::uint8_t>> modern_ost_read_block(const ModernOst& ost, std::uint64_t bid) {
  const ModernOstBlockEntry* entry = ost.find_block(bid);
  if (!entry) return std::unexpected(not_found(bid));
  return with_file(ost, [&](ndb::PstFile& file) -> ModernOstResult<std::vector<std::uint8_t>> {
    // This step reads through the raw stream, so it takes the stream guard itself and holds it
    // until the bytes are in memory.
    auto guard = file.lock_stream();
    if (!guard) return std::unexpected(from_ndb(guard.error(), entry->offset));
    auto bytes = ndb::read_block_bytes(file.layout(), guard->stream(), file.crypt_method(), to_ndb_entry(*entry));
    if (!bytes) {
      // A block that runs past the end of the file is reported as a bad page, with its offset and
      // stored size; other failures keep their own kind through from_ndb.
      if (bytes.error().kind() == ndb::IoErrorKind::UnexpectedEof)
        return std::unexpected(ModernOstError::bad_page(
            entry->offset, fmt::format("block read {} bytes failed: {}", entry->stored_size, bytes.error().message())));
      return std::unexpected(from_ndb(bytes.error(), entry->offset));
    }
    return std::move(*bytes);
  });
}

// Keeps the block boundaries: one inner vector for each data block, in the order the tree yields
// them. kMaxDataTreeBytes is passed as the limit for the whole tree.
ModernOstResult<std::vector<std::vector<std::uint8_t>>> modern_ost_read_data_segments(const ModernOst& ost,
                                                                                    std::uint64_t bid) {
  if (!ost.find_block(bid)) return std::unexpected(not_found(bid));
  return with_file(ost, [&](ndb::PstFile& file) -> ModernOstResult<std::vector<std::vector<std::uint8_t>>> {
    auto blocks = file.read_data_blocks(bid, kMaxDataTreeBytes);
    if (!blocks) return std::unexpected(from_ndb(blocks.error(), 0));
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(blocks->size());
    for (auto& b : *blocks) out.push_back(std::move(b.data));
    return out;
  });
}

// Returns the tree as one buffer under the same limit, for callers that don't need the block
// boundaries. The unnamed flag has no effect on the result.
ModernOstResult<std::vector<std::uint8_t>> modern_ost_read_data_tree(const ModernOst& ost, std::uint64_t bid,
                                                                     bool /*child*/) {
  if (!ost.find_block(bid)) return std::unexpected(not_found(bid));
  return with_file(ost, [&](ndb::PstFile& file) -> ModernOstResult<std::vector<std::uint8_t>> {
    auto data = file.read_data(bid, kMaxDataTreeBytes);
    if (!data) return std::unexpected(from_ndb(data.error(), 0));
    return std::move(*data);
  });
}

namespace {
// Every SLBLOCK entry of a sub-node tree and of the trees its entries name
// (attachments keep their own), depth first; `visit` returns true to stop.
// A tree that does not read ends the walk with its error when `strict`,
// else it is skipped.
template <class Visit>
ModernOstResult<void> walk_subnodes(const ModernOst& ost, std::uint64_t start, bool strict, Visit&& visit) {
  // Block id 0 means there is no sub-node tree: the walk succeeds without a visit, even when
  // strict.
  if (start == 0) return {};
  std::vector<std::pair<std::uint64_t, std::size_t>> stack{{start, 0}};
  std::unordered_set<std::uint64_t> visited;
  while (!stack.empty()) {
    auto [bid, depth] = stack.back();
    stack.pop_back();
    // The two low bits are ignored when trees are compared, so 0x18 and 0x1A count as one. Each
    // tree is read at most once, which also ends a cycle of trees that name each other.
    if (!visited.insert(bid & ~std::uint64_t{3}).second) continue;
    if (!ost.find_block(bid)) {
      if (strict) return std::unexpected(not_found(bid));
      continue;
    }
    // The lock covers only this read and is free again before `visit` runs.
    auto entries = with_file(ost, [&](ndb::PstFile& file) { return file.read_sub_nodes(bid); });
    if (!entries) {
      if (strict) return std::unexpected(from_ndb(entries.error(), 0));
      continue;
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> nested;
    for (const auto& e : *entries) {
      const ModernOstSubnode s{static_cast<std::uint32_t>(e.nid), e.bid_data, e.bid_sub.value_or(0)};
      // A stop requested by the visitor is a success, so the caller must record for itself what it
      // found.
      if (visit(s)) return {};
      // The start tree has depth 0, so trees down to depth 16 are read; one at depth 17 is dropped
      // without an error, even when strict.
      if (s.subnode_bid != 0 && depth + 1 <= kMaxSubnodeDepth) nested.push_back({s.subnode_bid, depth + 1});
    }
    // Pushed in reverse so that the first nested tree is popped first: for A then B the stack
    // receives B, A. The current tree's entries have all been visited by then.
    stack.insert(stack.end(), nested.rbegin(), nested.rend());
  }
  return {};
}
}  // namespace

// Gives the first match in walk order, so an entry of the start tree wins over a nested one with
// the same nid. A tree that fails to read before the match is an error; one after it is never
// reached.
ModernOstResult<std::optional<ModernOstSubnode>> modern_ost_find_subnode_entry(const ModernOst& ost,
                                                                               std::uint64_t subnode_bid,
                                                                               std::uint32_t nid) {
  std::optional<ModernOstSubnode> found;
  auto r = walk_subnodes(ost, subnode_bid, true, [&](const ModernOstSubnode& e) {
    if (e.nid != nid) return false;
    found = e;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

ModernOstResult<std::optional<std::vector<std::vector<std::uint8_t>>>> modern_ost_find_subnode_segments(
    const ModernOst& ost, std::uint64_t subnode_bid, std::uint32_t nid) {
  auto entry = modern_ost_find_subnode_entry(ost, subnode_bid, nid);
  if (!entry) return std::unexpected(entry.error());
  // A nid that is absent gives an empty optional, not an error. An entry that exists but whose
  // data block is missing is an error from the read below.
  if (!*entry) return std::optional<std::vector<std::vector<std::uint8_t>>>{};
  auto segs = modern_ost_read_data_segments(ost, (*entry)->data_bid);
  if (!segs) return std::unexpected(segs.error());
  return std::optional<std::vector<std::vector<std::uint8_t>>>(std::move(*segs));
}

ModernOstResult<std::optional<std::vector<std::uint8_t>>> modern_ost_find_subnode(const ModernOst& ost,
                                                                                  std::uint64_t subnode_bid,
                                                                                  std::uint32_t nid) {
  auto entry = modern_ost_find_subnode_entry(ost, subnode_bid, nid);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::optional<std::vector<std::uint8_t>>{};
  auto data = modern_ost_read_data_tree(ost, (*entry)->data_bid, false);
  if (!data) return std::unexpected(data.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*data));
}

// Lists nested entries too, so a nid can appear more than once. Unreadable trees are skipped, and
// the list may therefore be partial with no sign of it.
std::vector<std::pair<std::uint32_t, std::uint64_t>> modern_ost_list_subnodes(const ModernOst& ost,
                                                                              std::uint64_t subnode_bid) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  (void)walk_subnodes(ost, subnode_bid, false, [&](const ModernOstSubnode& e) {
    out.emplace_back(e.nid, e.data_bid);
    return false;
  });
  return out;
}

}  // namespace halvoren::modern_ost
