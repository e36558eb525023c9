/*
 * Reads the header from an open file once, rejects it unless both magics match, and takes the
 * remaining fields from fixed offsets. The file's real size then decides whether it is truncated
 * and whether each root page lies inside it.
 */
#include "src/salvage/header_diagnosis.hpp"

#include <array>
#include <fmt/format.h>

#include "pst/ndb/crc.hpp"
#include "pst/ndb/header.hpp"
#include "pst/ndb/layout.hpp"
#include "src/salvage/raw_file.hpp"

namespace halvoren::salvage {

// The second test keeps the sum in the third from wrapping round. In a 1024-byte file offset 512
// passes, as the page ends exactly at 1024, while 513 fails.
bool root_page_in_file(std::uint64_t offset, std::uint64_t disk_size) {
  if (offset < ndb::kPageSize) return false;
  if (offset > UINT64_MAX - ndb::kPageSize) return false;
  return offset + ndb::kPageSize <= disk_size;
}

std::string salvage_candidate_detail(const HeaderDiagnosis& d) {
  return fmt::format("ib_file_eof={} disk={} truncated={} nbt_in_file={} bbt_in_file={}", d.ib_file_eof, d.disk_size,
                     d.truncated, d.nbt_in_file, d.bbt_in_file);
}

std::optional<HeaderDiagnosis> diagnose_pst_header(const RawFile& file) {
  HeaderDiagnosis d;
  d.disk_size = file.size;

  // Zero-filled because a short read is accepted: fields past its end read as 0, and a root offset
  // of 0 is then reported as outside the file.
  std::array<std::uint8_t, ndb::kUnicodeHeaderSize> head{};
  const std::int64_t got = file.read_at(0, head);
  if (got < 16) return std::nullopt;  // an I/O error (-1) or a file too short
  if (ndb::le32(head.data()) != ndb::kNdbMagic || ndb::le16(head.data() + 8) != ndb::kMagicClientPst) return std::nullopt;
  const std::uint16_t wver = ndb::le16(head.data() + 10);
  // Returns before the reads below, whose offsets hold for the Unicode layout only.
  if (wver == 14 || wver == 15) return d;

  d.is_unicode = true;
  d.next_block_id = ndb::le64(head.data() + 516);
  d.ib_file_eof = ndb::le64(head.data() + 184);
  d.nbt_root_offset = ndb::le64(head.data() + 224);
  d.bbt_root_offset = ndb::le64(head.data() + 240);
  d.crypt_method = head[513];
  d.truncated = d.ib_file_eof > d.disk_size;
  d.nbt_in_file = root_page_in_file(d.nbt_root_offset, d.disk_size);
  d.bbt_in_file = root_page_in_file(d.bbt_root_offset, d.disk_size);
  if (got >= static_cast<std::int64_t>(ndb::kUnicodeHeaderSize)) {
    // The span starts at file offset 8, so 471 bytes cover 8 to 478 and 516 bytes cover 8 to 523,
    // ending just before the stored full CRC at 524.
    const std::span<const std::uint8_t> body(head.data() + 8, head.size() - 8);
    d.crc_partial_stored = ndb::le32(head.data() + 4);
    d.crc_partial_computed = ndb::compute_pst_crc(0, body.first(471));
    d.crc_full_stored = ndb::le32(head.data() + 524);
    d.crc_full_computed = ndb::compute_pst_crc(0, body.first(516));
  }
  return d;
}

}  // namespace halvoren::salvage
