#pragma once
// The sweep of a damaged Unicode PST: the B-tree roots are ignored, and the
// whole file is read once for node and block B-tree leaf pages and once for
// data blocks that prove themselves intact by their trailers and CRCs.
//
//   auto file = source.open();   // a handle of its own (SalvageSource, raw_file.hpp)
//   auto r = sweep_damaged_pst(std::move(*file), progress, cancel);
//   if (auto* scan = std::get_if<SalvageScan>(&r)) read_salvaged_block(*scan, bid);
//
// The file is read in 4 MiB windows through its handle (pread on a
// descriptor of the opened evidence file, or bytes in memory), never mapped
// and never opened again by its path; the scan keeps the handle for later
// block reads, so a file cut short meanwhile gives PastEnd, never a signal.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/salvage/header_diagnosis.hpp"
#include "src/salvage/raw_file.hpp"

namespace halvoren::salvage {

// One surviving NBTENTRY and the trailer BID of the leaf page that held it.
struct SalvagedNode {
  std::uint64_t bid_data = 0;
  std::uint64_t bid_sub = 0;
  std::uint64_t page_bid = 0;
  std::uint32_t nid = 0;
  std::uint32_t parent_nid = 0;
  friend bool operator==(const SalvagedNode&, const SalvagedNode&) = default;
};

struct SalvagedBlock {
  std::uint64_t offset = 0;  // the block's first byte
  std::uint16_t size = 0;    // the trailer's cb, 1 to 8176
  bool verified = false;     // found and checked by the block sweep; false: known only from a BBT entry
  friend bool operator==(const SalvagedBlock&, const SalvagedBlock&) = default;
};

enum class BlockReadError {
  Missing,  // the id is not in the scan
  PastEnd,  // the block's extent runs past the end of the file
  Damaged,  // a block known only from a BBT entry fails its trailer or CRC
};

class SalvageScan {
 public:
  SalvageScan(RawFile file, HeaderDiagnosis diagnosis) : diagnosis(diagnosis), file_(std::move(file)) {}
  SalvageScan(SalvageScan&&) = default;
  SalvageScan& operator=(SalvageScan&&) = default;

  const RawFile& file() const { return file_; }
  std::uint64_t len() const { return file_.size; }

  HeaderDiagnosis diagnosis;
  std::map<std::uint32_t, SalvagedNode> nodes;
  std::map<std::uint64_t, SalvagedBlock> blocks;

 private:
  RawFile file_;
};

// progress(step, done, total): step 0 counts 512-byte pages, step 1 64-byte
// units; the last call of each step reports done == total.
using SweepProgress = std::function<void(std::uint8_t step, std::uint64_t done, std::uint64_t total)>;

struct NotCandidate {};
struct SweepIoError {
  std::string text;  // the system's message
};
using SweepResult = std::variant<SalvageScan, NotCandidate, SweepIoError>;

// Progress is reported, and cancel read, every 8192 pages and every 131072
// units. Cancel cuts the current step short; the sweep still returns a scan.
inline constexpr std::uint64_t kPageCheckpoint = 8192;
inline constexpr std::uint64_t kUnitCheckpoint = 131072;

// The header is diagnosed again on the same handle first: a file that is no
// longer a candidate is NotCandidate.
SweepResult sweep_damaged_pst(RawFile file, const SweepProgress& progress, const platform::CancelFlag& cancel);

// The [MS-PST] signature of a page or block at `ib` with id `bid`.
std::uint16_t compute_sig(std::uint64_t ib, std::uint64_t bid);

// A block's stored bytes (exactly `size` bytes, still encoded), or why not.
std::variant<std::vector<std::uint8_t>, BlockReadError> read_salvaged_block(const SalvageScan& scan, std::uint64_t bid);

// The end of a block's aligned extent (offset + (size + 16 rounded up to
// 64)); none on overflow.
std::optional<std::uint64_t> block_extent_end(const SalvagedBlock& block);

}  // namespace halvoren::salvage
