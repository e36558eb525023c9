#pragma once
// A bounded reader of compound files (the container of .msg files), used
// when libgsf refuses a file: the header, the sector tables, the directory
// and the mini stream are followed only as far as they are valid, every
// chain with a visited set, so a damaged file gives whatever streams
// survive. Only reads the bytes it is given.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::loose {

// Why a compound file could not be read at all (the MSG reader's
// DamagedMsg error carries it as its `what`).
enum class CompoundFileFault : std::uint8_t {
  NoSignature,      // the first eight bytes are not D0 CF 11 E0 A1 B1 1A E1
  ShortHeader,      // fewer than 512 bytes
  BadSectorSize,    // a sector shift other than 9 or 12
  NoDirectory,      // no directory sector could be read
  NoRootEntry,      // the first directory entry is not a root storage
};
// The English phrase of a fault: the `what` of the MSG reader's DamagedMsg
// error, translated where it is drawn (loose_error_text).
std::string compound_file_fault_text(CompoundFileFault fault);

// The bytes a compound file's structures need: to the end of the highest
// sector its header and its sector-table sectors (those in the file) name,
// among those the sector table can address (its sector count from the
// header times the links a sector holds);
// none for bytes that are no compound file. More than the file holds means
// the file was cut short.
std::optional<std::uint64_t> compound_file_needed_bytes(std::span<const std::uint8_t> bytes);

struct CompoundEntry {
  std::string name;          // UTF-8
  bool storage = false;      // a storage (or the root); else a stream
  std::uint32_t start = 0;   // first sector
  std::uint64_t size = 0;    // stream size
  std::vector<std::uint32_t> children;  // entry indexes, in directory-tree order
};

class CompoundFile {
 public:
  static std::expected<CompoundFile, CompoundFileFault> open(std::span<const std::uint8_t> bytes);

  // Entry 0 is the root storage. Entries not reachable from it are absent.
  const std::vector<CompoundEntry>& entries() const { return entries_; }
  // The whole stream, or none when its chain ends, loops or leaves the file
  // before its declared size (or its size exceeds the file).
  std::optional<std::vector<std::uint8_t>> read_stream(std::uint32_t entry) const;

  // The structures that could not be read whole ("sector table",
  // "directory", "mini sector table", "mini stream"): what they held
  // (entries, links, small streams) may be missing. Empty for a sound file.
  const std::vector<std::string>& damaged_structures() const { return damaged_; }

 private:
  std::span<const std::uint8_t> bytes_;
  unsigned shift_ = 9;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_, minifat_;
  std::vector<std::uint8_t> mini_stream_;
  bool mini_stream_whole_ = false;
  std::vector<CompoundEntry> entries_;
  std::vector<std::string> damaged_;

  // The sector ids of a chain; `clean` (when given) says whether it ended
  // at its end-of-chain mark rather than at a loop, a free or unknown link
  // or the limit.
  std::vector<std::uint32_t> chain(const std::vector<std::uint32_t>& table, std::uint32_t start, std::size_t limit,
                                   bool* clean = nullptr) const;
  void mark_damaged(std::string_view structure);
  std::optional<std::span<const std::uint8_t>> sector(std::uint32_t id) const;
};

}  // namespace halvoren::loose
