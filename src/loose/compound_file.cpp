/*
 * Reads a compound file, the container with storages and streams inside, from bytes in memory.
 * open() loads the sector table first, because the directory, the mini sector table and the mini
 * stream are all found by following chain() through it, and then flattens the directory tree into
 * entries_, linked by index. read_stream() later follows the same tables to gather one stream.
 * Damage is mostly tolerated: what can be read is kept and the broken structure is noted by name.
 * The object keeps a view of the bytes, so the caller's buffer must outlive it.
 */
#include "src/loose/compound_file.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::loose {
namespace {

constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;  // ids at or above are markers
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kUnknownLink = 0xFFFFFFFB;  // its sector-table sector lies beyond the file
constexpr std::size_t kEntrySize = 128;
// Mini sectors are 1 << 6 = 64 bytes.
constexpr unsigned kMiniShift = 6;
constexpr int kMaxStorageDepth = 64;

// Built byte by byte, so neither the alignment of the pointer nor the byte order of the machine
// matters.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One directory record as stored. left and right lead to siblings and child to the top of a
// storage's own tree; all three are record indexes, with kNoStream for none.
struct RawEntry {
  std::string name;
  std::uint8_t type = 0;
  std::uint32_t left = kNoStream, right = kNoStream, child = kNoStream, start = 0;
  std::uint64_t size = 0;
};

}  // namespace

std::string compound_file_fault_text(CompoundFileFault fault) {
  switch (fault) {
    case CompoundFileFault::NoSignature: return "it does not begin with the compound-file signature";
    case CompoundFileFault::ShortHeader: return std::string(uicore::translatable("the file is shorter than its 512-byte header"));
    case CompoundFileFault::BadSectorSize: return std::string(uicore::translatable("its header gives no valid sector size"));
    case CompoundFileFault::NoDirectory: return std::string(uicore::translatable("its directory could not be read"));
    case CompoundFileFault::NoRootEntry: return std::string(uicore::translatable("its directory has no root entry"));
  }
  return "damaged";
}

// Estimates how long the file should be from the highest sector id it names, so a cut-off file can
// be recognised. Gives nothing when the header is unusable or names no sector.
std::optional<std::uint64_t> compound_file_needed_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() < 512 || !std::equal(kSignature, kSignature + 8, bytes.begin())) return std::nullopt;
  const std::uint16_t shift = le16(bytes.data() + 0x1E);
  if (shift != 9 && shift != 12) return std::nullopt;
  // Only sectors the sector table can address count: a link beyond them is
  // a wild value, not a part of the file that was cut off.
  const std::uint64_t addressable = std::uint64_t{le32(bytes.data() + 0x2C)} * ((std::uint64_t{1} << shift) / 4);
  std::optional<std::uint32_t> top;
  // The first bound drops the marker values, the second the wild links. One table sector of 512
  // bytes addresses 128 sectors, so only ids 0 to 127 count.
  const auto named = [&](std::uint32_t id) {
    if (id < kMaxRegSect && id < addressable) top = std::max(top.value_or(0), id);
  };
  named(le32(bytes.data() + 0x30));  // the directory
  named(le32(bytes.data() + 0x3C));  // the mini sector table
  named(le32(bytes.data() + 0x44));  // the sector table's own index
  const std::uint64_t sector = std::uint64_t{1} << shift;
  for (std::size_t i = 0; i < 109; ++i) {
    const std::uint32_t fat = le32(bytes.data() + 0x4C + 4 * i);
    named(fat);
    if (fat >= kMaxRegSect) continue;
    // Every link of a sector-table sector that is in the file names a sector.
    const std::uint64_t at = (std::uint64_t{fat} + 1) << shift;
    // The table sector itself is cut off; its own id was already counted above, so the result
    // still covers it.
    if (at >= bytes.size()) continue;
    const std::uint64_t end = std::min<std::uint64_t>(bytes.size(), at + sector);
    for (std::uint64_t p = at; p + 4 <= end; p += 4) named(le32(bytes.data() + p));
  }
  if (!top) return std::nullopt;
  // With top = 10 and 512-byte sectors this gives 12 * 512 = 6,144, the end of sector 10, which
  // starts at 5,632.
  return (std::uint64_t{*top} + 2) << shift;  // sector n lies at (n + 1) << shift
}

// The last sector of a cut-off file comes back shorter than a full one, so callers must check the
// size before relying on fixed offsets. Nothing is returned for a marker or for a sector that
// starts at or beyond the end.
std::optional<std::span<const std::uint8_t>> CompoundFile::sector(std::uint32_t id) const {
  if (id >= kMaxRegSect) return std::nullopt;
  // The header takes the place of one sector, hence the + 1: with 4,096-byte sectors, sector 0
  // starts at 4,096. The sum is done in 64 bits so a large id cannot wrap.
  const std::uint64_t at = (std::uint64_t{id} + 1) << shift_;
  if (at >= bytes_.size()) return std::nullopt;
  const std::uint64_t len = std::min<std::uint64_t>(std::uint64_t{1} << shift_, bytes_.size() - at);
  return bytes_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(len));
}

// Follows a table in which each slot holds the id of the next sector. The walk ends at a marker, a
// repeated id or the limit, so a damaged table cannot make it endless.
std::vector<std::uint32_t> CompoundFile::chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                               std::size_t limit, bool* clean) const {
  std::vector<std::uint32_t> out;
  std::set<std::uint32_t> seen;
  std::uint32_t cur = start;
  while (cur < kMaxRegSect && out.size() < limit) {
    if (!seen.insert(cur).second) break;  // a loop
    out.push_back(cur);
    // An id outside the table is still part of the result; only what follows it is unknown.
    cur = cur < table.size() ? table[cur] : kUnknownLink;
  }
  // Clean means the walk met the end marker, or the structure was absent from the start. A loop
  // leaves an ordinary id in `cur` and so is not clean.
  if (clean) *clean = cur == kEndOfChain || (out.empty() && cur == kNoStream);
  return out;
}

// Each structure is listed once, however many of its sectors are bad.
void CompoundFile::mark_damaged(std::string_view structure) {
  if (std::find(damaged_.begin(), damaged_.end(), structure) == damaged_.end()) damaged_.emplace_back(structure);
}

std::expected<CompoundFile, CompoundFileFault> CompoundFile::open(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.begin()))
    return std::unexpected(CompoundFileFault::NoSignature);
  if (bytes.size() < 512) return std::unexpected(CompoundFileFault::ShortHeader);
  CompoundFile f;
  f.bytes_ = bytes;
  const std::uint16_t shift = le16(bytes.data() + 0x1E);
  if (shift != 9 && shift != 12) return std::unexpected(CompoundFileFault::BadSectorSize);
  f.shift_ = shift;
  // A cutoff of zero or above 1 MiB is ignored and the member's initial value stays.
  if (const std::uint32_t cutoff = le32(bytes.data() + 0x38); cutoff != 0 && cutoff <= (1u << 20)) f.mini_cutoff_ = cutoff;
  const std::size_t per_sector = (std::size_t{1} << shift) / 4;
  const std::size_t sectors_in_file = bytes.size() >> shift;  // an upper bound of every chain

  // The sector table: its sector ids from the header and the DIFAT chain.
  std::vector<std::uint32_t> fat_sectors;
  std::set<std::uint32_t> fat_seen;
  auto add_fat_sector = [&](std::uint32_t id) {
    // The size cap keeps a damaged id list from growing the table far beyond what the file could
    // hold.
    if (id < kMaxRegSect && fat_sectors.size() <= sectors_in_file && fat_seen.insert(id).second) fat_sectors.push_back(id);
  };
  for (std::size_t i = 0; i < 109; ++i) add_fat_sector(le32(bytes.data() + 0x4C + 4 * i));
  {
    std::set<std::uint32_t> seen;
    std::uint32_t cur = le32(bytes.data() + 0x44);
    // Each sector of this chain holds table sector ids and, in its last slot, the id of the next
    // one: 127 ids and a link for 512 bytes. A short sector lacks that link, so the walk ends
    // there.
    for (std::size_t n = 0; cur < kMaxRegSect && n <= sectors_in_file && seen.insert(cur).second; ++n) {
      auto s = f.sector(cur);
      if (!s || s->size() < (std::size_t{1} << shift)) break;
      for (std::size_t i = 0; i + 1 < per_sector; ++i) add_fat_sector(le32(s->data() + 4 * i));
      cur = le32(s->data() + 4 * (per_sector - 1));
    }
  }
  // Filled with "unknown" first so that a missing table sector keeps its place. If the second of
  // three 512-byte sectors is gone, ids 128 to 255 are unknown and the third still starts at 256.
  f.fat_.assign(fat_sectors.size() * per_sector, kUnknownLink);
  for (std::size_t k = 0; k < fat_sectors.size(); ++k) {
    auto s = f.sector(fat_sectors[k]);
    if (!s || s->size() < 4 * per_sector) f.mark_damaged(uicore::translatable("sector table"));  // beyond the end: links unknown
    if (!s) continue;
    for (std::size_t i = 0; i < per_sector && 4 * i + 4 <= s->size(); ++i) f.fat_[k * per_sector + i] = le32(s->data() + 4 * i);
  }

  // The directory.
  std::vector<RawEntry> raw;
  bool dir_clean = true;
  for (std::uint32_t id : f.chain(f.fat_, le32(bytes.data() + 0x30), sectors_in_file + 1, &dir_clean)) {
    auto s = f.sector(id);
    if (!s || s->size() < (std::size_t{1} << shift)) f.mark_damaged(uicore::translatable("directory"));
    if (!s) break;
    // A shortened sector still gives its complete records; the check after this loop then ends the
    // walk.
    for (std::size_t off = 0; off + kEntrySize <= s->size(); off += kEntrySize) {
      const std::uint8_t* e = s->data() + off;
      RawEntry r;
      // The stored length is in bytes. Capping it at the 64-byte field keeps a bad value from
      // reading into the rest of the record, and clearing the low bit keeps whole UTF-16 units.
      const std::size_t name_len = std::min<std::size_t>(le16(e + 0x40), 64) & ~std::size_t{1};
      std::size_t n = name_len;
      while (n >= 2 && e[n - 1] == 0 && e[n - 2] == 0) n -= 2;
      r.name = platform::utf16le_to_utf8(std::span<const std::uint8_t>(e, n));
      r.type = e[0x42];
      r.left = le32(e + 0x44);
      r.right = le32(e + 0x48);
      r.child = le32(e + 0x4C);
      r.start = le32(e + 0x74);
      // With 512-byte sectors the upper half is ignored, as writers of that form may leave stray
      // bytes there.
      r.size = shift == 9 ? le32(e + 0x78) : (le32(e + 0x78) | (std::uint64_t{le32(e + 0x7C)} << 32));
      raw.push_back(std::move(r));
    }
    if (!s || s->size() < (std::size_t{1} << shift)) break;
  }
  if (!dir_clean) f.mark_damaged(uicore::translatable("directory"));
  if (raw.empty()) return std::unexpected(CompoundFileFault::NoDirectory);
  // Type 5 is the root, 1 a storage and 2 a stream. The root must be record 0, because the tree
  // walk and the mini stream both start from it.
  if (raw[0].type != 5) return std::unexpected(CompoundFileFault::NoRootEntry);

  // The mini sector table and the mini stream (the root entry's stream).
  bool minifat_clean = true;
  for (std::uint32_t id : f.chain(f.fat_, le32(bytes.data() + 0x3C), sectors_in_file + 1, &minifat_clean)) {
    auto s = f.sector(id);
    if (!s || s->size() < (std::size_t{1} << shift)) f.mark_damaged(uicore::translatable("mini sector table"));
    if (!s) break;
    for (std::size_t i = 0; 4 * i + 4 <= s->size(); ++i) f.minifat_.push_back(le32(s->data() + 4 * i));
  }
  if (!minifat_clean) f.mark_damaged(uicore::translatable("mini sector table"));
  {
    // Limited to the file's length, so a wild size in the root entry cannot cause a huge copy.
    const std::uint64_t want = std::min<std::uint64_t>(raw[0].size, bytes.size());
    for (std::uint32_t id : f.chain(f.fat_, raw[0].start, sectors_in_file + 1)) {
      if (f.mini_stream_.size() >= want) break;
      auto s = f.sector(id);
      if (!s) break;
      f.mini_stream_.insert(f.mini_stream_.end(), s->begin(), s->end());
    }
    f.mini_stream_whole_ = f.mini_stream_.size() >= raw[0].size;
    if (!f.mini_stream_whole_) f.mark_damaged(uicore::translatable("mini stream"));
    // Whole sectors were copied, so the end may overshoot: a 600-byte stream in 512-byte sectors
    // arrives as 1,024 bytes and is cut back.
    if (f.mini_stream_.size() > want) f.mini_stream_.resize(static_cast<std::size_t>(want));
  }

  // The tree: entry 0 is the root; each storage's children in tree order,
  // every directory entry taken at most once, storages to a depth limit.
  std::set<std::uint32_t> taken{0};
  CompoundEntry root;
  root.name = raw[0].name;
  root.storage = true;
  root.start = raw[0].start;
  root.size = raw[0].size;
  f.entries_.push_back(std::move(root));
  // A queue, so storages are handled level by level and each one's entry index is known before its
  // children are added.
  std::deque<std::pair<std::uint32_t, std::pair<std::uint32_t, int>>> storages;  // raw index, (entry index, depth)
  storages.push_back({0, {0, 0}});
  while (!storages.empty()) {
    const auto [raw_index, at] = storages.front();
    storages.pop_front();
    const auto [entry_index, depth] = at;
    std::vector<std::uint32_t> stack;
    std::uint32_t cur = raw[raw_index].child;
    // An in-order walk (left, self, right) with its own stack, so a long chain of siblings cannot
    // exhaust the call stack.
    for (;;) {
      // kNoStream is larger than any real index, so the size test also ends a branch. The insert
      // fails for a record already taken, which breaks loops.
      while (cur < raw.size() && taken.insert(cur).second) {
        stack.push_back(cur);
        cur = raw[cur].left;
      }
      if (stack.empty()) break;
      const std::uint32_t k = stack.back();
      stack.pop_back();
      cur = raw[k].right;
      const RawEntry& r = raw[k];
      // Skips unused or odd records only after `cur` was set to the right sibling, so the records
      // behind them are still reached.
      if (r.type != 1 && r.type != 2) continue;
      CompoundEntry e;
      e.name = r.name;
      e.storage = r.type == 1;
      e.start = r.start;
      e.size = r.size;
      const auto index = static_cast<std::uint32_t>(f.entries_.size());
      f.entries_.push_back(std::move(e));
      // Looked up by index again because the push_back above may have moved the entries.
      f.entries_[entry_index].children.push_back(index);
      // A storage at depth 64 is still listed, but its children are not walked.
      if (r.type == 1 && depth + 1 < kMaxStorageDepth) storages.push_back({k, {index, depth + 1}});
    }
  }
  return f;
}

// Gives the whole stream or nothing, never a shortened one. A stream of size 0 yields an empty
// vector, not a failure.
std::optional<std::vector<std::uint8_t>> CompoundFile::read_stream(std::uint32_t index) const {
  if (index >= entries_.size() || entries_[index].storage) return std::nullopt;
  const CompoundEntry& e = entries_[index];
  // No stream can be longer than the file; the test also keeps the reserve below within bounds.
  if (e.size > bytes_.size()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(e.size));
  // Small streams live in the mini stream. With a cutoff of 4,096, one of 4,095 bytes is read
  // there and one of 4,096 from ordinary sectors.
  if (e.size < mini_cutoff_) {
    const std::size_t mini = std::size_t{1} << kMiniShift;
    for (std::uint32_t id : chain(minifat_, e.start, mini_stream_.size() / mini + 1)) {
      if (out.size() >= e.size) break;
      // The mini stream has no header of its own, so there is no + 1 here: mini sector 3 starts at
      // 192.
      const std::uint64_t at = std::uint64_t{id} << kMiniShift;
      if (at >= mini_stream_.size()) break;
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(mini, mini_stream_.size() - at));
      out.insert(out.end(), mini_stream_.begin() + static_cast<std::ptrdiff_t>(at),
                 mini_stream_.begin() + static_cast<std::ptrdiff_t>(at + len));
    }
  } else {
    for (std::uint32_t id : chain(fat_, e.start, (bytes_.size() >> shift_) + 1)) {
      if (out.size() >= e.size) break;
      auto s = sector(id);
      if (!s) break;
      out.insert(out.end(), s->begin(), s->end());
    }
  }
  if (out.size() < e.size) return std::nullopt;
  // Drops the unused end of the last sector: 5,000 bytes need ten 512-byte sectors, so 5,120 are
  // read and 120 removed.
  out.resize(static_cast<std::size_t>(e.size));
  return out;
}

}  // namespace halvoren::loose
