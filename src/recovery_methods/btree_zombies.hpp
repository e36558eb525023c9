#pragma once
// The B-tree zombie hunt: the node B-tree walked page by page straight from
// the evidence descriptor (pread, no store reader), and every node whose
// parent is not among the nodes found reported as an orphan. Only B-tree
// pages are read, never data blocks; a walk that could not cover the whole
// tree says so in a note.
//
//   recovery::MethodRun r = hunt_btree_zombies(ctx);   // ctx.fd, ctx.cancel
//
// The small reader under it is shared with the heap-on-node carve of a
// cyclic store (`read_pst_roots`, `walk_block_btree`).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "pst/ndb/layout.hpp"
#include "src/recovery/contract.hpp"

namespace halvoren::recovery_methods {

struct BRef {
  std::uint64_t bid = 0, ib = 0;
};

// The header's two B-tree roots and the layout their pages are read with.
struct PstRoots {
  BRef nbt_root, bbt_root;
  std::uint64_t file_size = 0;
  bool unicode = false;
  ndb::Layout layout = ndb::kUnicodeLayout;  // kAnsiLayout, kUnicodeLayout or kUnicode4kLayout (wVer 36)
};

// Why the header gave no roots; `text()` is what the notes show.
struct PstHeaderError {
  enum class Kind { Io, BadMagic, UnsupportedVersion, Corrupt } kind = Kind::Io;
  std::string detail;          // the system's text (Io) or the corruption (Corrupt)
  std::uint16_t version = 0;   // UnsupportedVersion
  std::string text() const;    // "i/o: …", "bad magic (not a PST)", "unsupported PST version 0x0013", "corrupt: …"
};

struct NbtLeafEntry {
  std::uint32_t nid = 0;
  std::uint64_t bid_data = 0, bid_sub = 0;
  std::uint32_t nid_parent = 0;
  friend bool operator==(const NbtLeafEntry&, const NbtLeafEntry&) = default;
};
struct BbtLeafEntry {
  std::uint64_t bid = 0, ib = 0;
  std::uint16_t cb = 0, ref_count = 0;
  friend bool operator==(const BbtLeafEntry&, const BbtLeafEntry&) = default;
};

// Pages the walk could not use: unreadable (out of range or a short read),
// malformed (counts, sizes or page type), deeper than the depth limit, and
// pages reached a second time (a loop), which are never walked again.
struct WalkSkips {
  std::uint64_t unreadable = 0, malformed = 0, past_depth_limit = 0, revisited = 0;
  std::uint64_t total() const { return unreadable + malformed + past_depth_limit; }
};

template <typename Entry>
struct WalkResult {
  std::vector<Entry> entries;
  WalkSkips skips;
  bool cancelled = false;
  std::uint64_t cancelled_at = 0;  // the page offset the walk stopped before
};

// Pages deeper than this (depth 33 and below) are not read.
inline constexpr unsigned kWalkDepthLimit = 32;
// Orphans reported at most; past it a TRUNCATED note.
inline constexpr std::uint64_t kMaxOrphans = 1000000;

// The first 564 bytes of the file at `fd` (`file_size` bytes long).
std::expected<PstRoots, PstHeaderError> read_pst_roots(int fd, std::uint64_t file_size);
// Depth-first walks from the roots; `cancel` is read before every page.
// A page is taken from `whole` (the file's bytes, a run's shared bytes)
// when it lies inside it, else read from `fd`.
WalkResult<NbtLeafEntry> walk_node_btree(int fd, const PstRoots& roots, const platform::CancelFlag* cancel = nullptr,
                                         std::span<const std::uint8_t> whole = {});
WalkResult<BbtLeafEntry> walk_block_btree(int fd, const PstRoots& roots, const platform::CancelFlag* cancel = nullptr,
                                          std::span<const std::uint8_t> whole = {});

// The method: notes (DID NOT RUN, FOUND NO NODES, PARTIAL, STOPPED EARLY,
// TRUNCATED) and one Medium OrphanProperty item per orphan node, at most
// `max_orphans` of them.
recovery::MethodRun hunt_btree_zombies(const recovery::MethodContext& ctx, std::uint64_t max_orphans = kMaxOrphans);

}  // namespace halvoren::recovery_methods
