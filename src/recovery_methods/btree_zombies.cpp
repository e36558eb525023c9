#include "src/recovery_methods/btree_zombies.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "src/recovery_methods/raw_read.hpp"

namespace halvoren::recovery_methods {

using recovery::MethodRun;
using recovery::RecoveredItem;
using recovery::RecoveryMethod;

std::string PstHeaderError::text() const {
  switch (kind) {
    case Kind::Io: return "i/o: " + detail;
    case Kind::BadMagic: return "bad magic (not a PST)";
    case Kind::UnsupportedVersion: return fmt::format("unsupported PST version 0x{:04x}", version);
    case Kind::Corrupt: return "corrupt: " + detail;
  }
  return detail;
}

std::expected<PstRoots, PstHeaderError> read_pst_roots(int fd, std::uint64_t file_size) {
  std::uint8_t h[564] = {};
  const auto got = read_at(fd, 0, h, sizeof h);
  if (!got) return std::unexpected(PstHeaderError{PstHeaderError::Kind::Io, got.error()});
  if (*got < 24)
    return std::unexpected(
        PstHeaderError{PstHeaderError::Kind::Corrupt, fmt::format("header truncated: got {} bytes", *got)});
  if (std::memcmp(h, "!BDN", 4) != 0) return std::unexpected(PstHeaderError{PstHeaderError::Kind::BadMagic});
  const std::uint16_t version = ndb::le16(h + 10);
  PstRoots r;
  r.file_size = file_size;
  if (version == 14 || version == 15) {
    r.layout = ndb::kAnsiLayout;
    r.nbt_root = {ndb::le32(h + 184), ndb::le32(h + 188)};
    r.bbt_root = {ndb::le32(h + 192), ndb::le32(h + 196)};
  } else if (version == 23 || version == ndb::kUnicode4kVersion) {
    r.unicode = true;
    r.layout = version == ndb::kUnicode4kVersion ? ndb::kUnicode4kLayout : ndb::kUnicodeLayout;
    r.nbt_root = {ndb::le64(h + 216), ndb::le64(h + 224)};
    r.bbt_root = {ndb::le64(h + 232), ndb::le64(h + 240)};
  } else {
    PstHeaderError e{PstHeaderError::Kind::UnsupportedVersion};
    e.version = version;
    return std::unexpected(e);
  }
  return r;
}

namespace {

// One page's counts, as the walk reads them.
struct PageHead {
  std::size_t entries = 0, cb_ent = 0;
  unsigned level = 0;
};

// Counts and page type checked; the page CRC, repeated ptype, own BID and
// the tree the ptype names are not (a zombie may sit in a page an older
// writer left with a stale trailer).
std::optional<PageHead> parse_page_head(const ndb::Layout& l, const std::uint8_t* p) {
  const std::size_t meta = l.entry_area_size;
  const bool wide = l.page_count_width == 2;
  PageHead h;
  h.entries = wide ? ndb::le16(p + meta) : p[meta];
  const std::size_t after = meta + 2 * l.page_count_width;
  h.cb_ent = p[after];
  h.level = p[after + 1];
  if (h.entries > 0 && h.cb_ent == 0) return std::nullopt;
  if (h.entries * h.cb_ent > l.entry_area_size) return std::nullopt;
  const std::uint8_t ptype = p[l.page_data_size];
  if (ptype != 0x80 && ptype != 0x81) return std::nullopt;
  return h;
}

template <typename Entry, typename Leaf>
WalkResult<Entry> walk(int fd, const PstRoots& roots, BRef root, const platform::CancelFlag* cancel, Leaf leaf,
                       std::span<const std::uint8_t> whole) {
  WalkResult<Entry> out;
  const ndb::Layout& l = roots.layout;
  const std::size_t page_size = l.page_size;
  std::vector<std::uint8_t> page(page_size);
  std::unordered_set<std::uint64_t> visited;
  // Depth-first, children in page order: a stack of (page offset, depth).
  std::vector<std::pair<std::uint64_t, unsigned>> stack{{root.ib, 0}};
  while (!stack.empty()) {
    const auto [ib, depth] = stack.back();
    stack.pop_back();
    if (depth > kWalkDepthLimit) {
      ++out.skips.past_depth_limit;
      continue;
    }
    if (cancel && cancel->cancelled()) {
      out.cancelled = true;
      out.cancelled_at = ib;
      return out;
    }
    if (!visited.insert(ib).second) {
      ++out.skips.revisited;
      continue;
    }
    if (ib == 0 || ib > roots.file_size || roots.file_size - ib < page_size) {
      ++out.skips.unreadable;
      continue;
    }
    if (whole.size() >= ib && whole.size() - ib >= page_size) {
      std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(ib), page_size, page.begin());
    } else {
      const auto got = read_at(fd, ib, page.data(), page_size);
      if (!got || *got != page_size) {
        ++out.skips.unreadable;
        continue;
      }
    }
    const auto head = parse_page_head(l, page.data());
    if (!head) {
      ++out.skips.malformed;
      continue;
    }
    const std::size_t stride = head->level > 0 ? l.btentry_size : leaf.stride(l);
    std::size_t usable = head->entries;
    while (usable > 0 && usable * stride > l.entry_area_size) --usable;
    if (head->level > 0) {
      // Pushed in reverse so the first child is walked first.
      for (std::size_t i = usable; i-- > 0;) {
        const std::uint64_t child = ndb::le_id(l, page.data() + i * stride + 2 * l.id_size);
        if (child == ib) continue;
        stack.push_back({child, depth + 1});
      }
    } else {
      for (std::size_t i = 0; i < usable; ++i) out.entries.push_back(leaf.read(l, page.data() + i * stride));
    }
  }
  return out;
}

struct NodeLeaf {
  static std::size_t stride(const ndb::Layout& l) { return l.nbtentry_size; }
  static NbtLeafEntry read(const ndb::Layout& l, const std::uint8_t* e) {
    const std::size_t w = l.id_size;
    return {ndb::le32(e), ndb::le_id(l, e + w), ndb::le_id(l, e + 2 * w), ndb::le32(e + 3 * w)};
  }
};
struct BlockLeaf {
  static std::size_t stride(const ndb::Layout& l) { return l.bbtentry_size; }
  static BbtLeafEntry read(const ndb::Layout& l, const std::uint8_t* e) {
    const std::size_t w = l.id_size;
    return {ndb::le_id(l, e), ndb::le_id(l, e + w), ndb::le16(e + 2 * w), ndb::le16(e + 2 * w + 2)};
  }
};

}  // namespace

WalkResult<NbtLeafEntry> walk_node_btree(int fd, const PstRoots& roots, const platform::CancelFlag* cancel,
                                         std::span<const std::uint8_t> whole) {
  return walk<NbtLeafEntry>(fd, roots, roots.nbt_root, cancel, NodeLeaf{}, whole);
}

WalkResult<BbtLeafEntry> walk_block_btree(int fd, const PstRoots& roots, const platform::CancelFlag* cancel,
                                          std::span<const std::uint8_t> whole) {
  return walk<BbtLeafEntry>(fd, roots, roots.bbt_root, cancel, BlockLeaf{}, whole);
}

MethodRun hunt_btree_zombies(const recovery::MethodContext& ctx, std::uint64_t max_orphans) {
  const auto t0 = std::chrono::steady_clock::now();
  constexpr RecoveryMethod kMethod = RecoveryMethod::BTreeZombieHunt;
  MethodRun run;
  run.file_bytes = ctx.file_size;
  auto finish = [&] {
    run.method_counts = {{kMethod, run.items.size()}};
    run.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    return run;
  };
  auto note = [&](std::string text) { run.items.push_back(recovery::diagnostic_item(kMethod, std::move(text))); };
  const auto roots = read_pst_roots(ctx.fd, ctx.file_size);
  if (!roots) {
    note(fmt::format("B-tree zombie hunt DID NOT RUN: could not parse the PST header ({}). No B-tree was walked - "
                     "this is not a finding of zero orphans.",
                     roots.error().text()));
    run.stopped_early = true;
    return finish();
  }
  const auto walked = walk_node_btree(ctx.fd, *roots, ctx.cancel, ctx.shared_bytes());
  if (walked.cancelled) {
    note(fmt::format("B-tree zombie hunt STOPPED EARLY at byte {} of {}: the walk was cancelled with {} node(s) "
                     "read. Orphans below the pages not walked are missing, and parents in them may be reported "
                     "as lost.",
                     walked.cancelled_at, ctx.file_size, walked.entries.size()));
    run.stopped_early = true;
  }
  if (walked.entries.empty()) {
    if (!walked.cancelled)
      note("B-tree zombie hunt FOUND NO NODES: the header parsed and the node B-tree walk succeeded but returned "
           "zero entries, so no orphan detection was possible. This is not a finding of zero orphans.");
    run.stopped_early = true;
    return finish();
  }
  const WalkSkips& s = walked.skips;
  if (s.total() > 0) {
    note(fmt::format("B-tree zombie hunt walked a PARTIAL tree: {} page(s) skipped ({} unreadable, {} malformed, {} "
                     "past the depth limit). Orphan detection compares parents against the nodes found, so results "
                     "below may both miss real orphans and report false ones.",
                     s.total(), s.unreadable, s.malformed, s.past_depth_limit));
    run.stopped_early = true;
  }
  std::unordered_set<std::uint32_t> nids;
  nids.reserve(walked.entries.size());
  for (const auto& e : walked.entries) nids.insert(e.nid);
  std::uint64_t orphans = 0;
  for (const auto& e : walked.entries) {
    if (e.nid_parent == 0 || nids.contains(e.nid_parent)) continue;
    if (++orphans > max_orphans) continue;
    RecoveredItem item;
    item.method = kMethod;
    item.kind = recovery::RecoveredKind::OrphanProperty;
    item.confidence = recovery::Confidence::Medium;
    item.note = fmt::format("Orphan NBT node (NID 0x{:08x}, parent NID 0x{:08x} not in tree)", e.nid, e.nid_parent);
    run.items.push_back(std::move(item));
  }
  if (orphans > max_orphans) {
    note(fmt::format("B-tree zombie hunt TRUNCATED at {} orphans: {} orphan node(s) were found and only the first {} "
                     "in walk order are listed.",
                     max_orphans, orphans, max_orphans));
    run.stopped_early = true;
  }
  return finish();
}

}  // namespace halvoren::recovery_methods
