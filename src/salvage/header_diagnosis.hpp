#pragma once
// What the fixed 564-byte header of a file that failed to open says, read
// on its own without the node database: is it a Unicode PST that salvage
// can rebuild, is the file shorter than the header states, and do the two
// B-tree roots still lie inside it. The header's CRCs are never checked: a
// damaged file is expected to have a header that is partly wrong.
#include <cstdint>
#include <optional>
#include <string>

namespace halvoren::salvage {

struct HeaderDiagnosis {
  std::uint64_t next_block_id = 0;    // bidNextB (offset 516)
  std::uint64_t ib_file_eof = 0;      // ROOT.ibFileEof (offset 184)
  std::uint64_t disk_size = 0;        // the file's size from its metadata
  std::uint64_t nbt_root_offset = 0;  // ROOT.BREFNBT.ib (offset 224)
  std::uint64_t bbt_root_offset = 0;  // ROOT.BREFBBT.ib (offset 240)
  std::uint8_t crypt_method = 0;      // bCryptMethod (offset 513), as stored
  bool is_unicode = false;            // every wVer other than 14 and 15
  bool truncated = false;             // ib_file_eof > disk_size
  bool nbt_in_file = false;           // the whole 512-byte root page lies in the file
  bool bbt_in_file = false;
  // The header's own checksums (dwCRCPartial at 4 over 471 bytes from 8,
  // dwCRCFull at 524 over 516 bytes from 8): stored and computed.
  std::uint32_t crc_partial_stored = 0, crc_partial_computed = 0;
  std::uint32_t crc_full_stored = 0, crc_full_computed = 0;
  bool checksum_matches() const {
    return crc_partial_stored == crc_partial_computed && crc_full_stored == crc_full_computed;
  }
  friend bool operator==(const HeaderDiagnosis&, const HeaderDiagnosis&) = default;
};

// Whether the whole 512-byte page at `offset` lies in a file of `disk_size`
// bytes (and not in the header page); an offset that overflows is outside.
bool root_page_in_file(std::uint64_t offset, std::uint64_t disk_size);

class RawFile;
// No result: not a PST header (magics), fewer than 16 bytes, or any I/O
// error. An ANSI header gives a diagnosis with only disk_size set. The
// handle is the one the caller goes on to read (the sweep diagnoses the
// handle it sweeps, so the file cannot change in between).
std::optional<HeaderDiagnosis> diagnose_pst_header(const RawFile& file);

// The detail of the SALVAGE_CANDIDATE custody entry the open path records
// for a candidate, in the form the open path writes today.
std::string salvage_candidate_detail(const HeaderDiagnosis& d);

// A file is a Unicode PST salvage candidate exactly when this holds.
inline bool is_salvage_candidate(const std::optional<HeaderDiagnosis>& d) { return d && d->is_unicode; }

}  // namespace halvoren::salvage
