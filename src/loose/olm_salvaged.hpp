#pragma once
// A message of an OLM archive whose ZIP index no longer opens, read from
// where the salvage found it in the raw bytes: a member by its local file
// header (stored or deflated, checked against the header's CRC-32) or a
// carved "<emails>…</emails>" run, and the attachments its XML names by the
// local headers of their members. The salvage's listing and every later
// reader of a salvaged entry go through read_salvaged_olm_message, so they
// read the same message.
//
//   SalvagedOlmPlace place{.at = header_offset};
//   auto m = read_salvaged_olm_message(fd, file_size, place);
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/loose/model.hpp"

namespace halvoren::loose {

inline constexpr std::uint64_t kSalvagedMemberCap = 268435456ull;  // 256 MiB

// One ZIP local file header as it is written.
struct ZipLocalMember {
  std::uint64_t header = 0;  // offset of "PK\x03\x04"
  std::uint64_t data = 0;    // first byte of the member's data
  std::string name;
  std::uint16_t flags = 0, method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t stored = 0, size = 0;  // compressed and uncompressed bytes (ZIP64 sizes taken)
};

enum class LocalMemberFault : std::uint8_t {
  NotAHeader,    // no usable local header there
  CutShort,      // its data run past the end of the file
  NotSupported,  // a method other than stored or deflated, or sizes kept in a data descriptor
  Damaged,       // the data do not inflate, or not to the header's size and CRC-32
  ReadFailed,    // the file could not be read
};

struct LocalMemberError {
  LocalMemberFault fault = LocalMemberFault::NotAHeader;
  std::string text;  // English
};

// The header at `at` of the `size` bytes of `fd`.
std::expected<ZipLocalMember, LocalMemberError> read_zip_local_header(int fd, std::uint64_t size, std::uint64_t at);
// Its data, inflated when deflated, checked against its size and CRC-32;
// refused above kSalvagedMemberCap.
std::expected<std::vector<std::uint8_t>, LocalMemberError> read_zip_local_data(int fd, std::uint64_t size,
                                                                              const ZipLocalMember& member);

// Where a salvaged message lies, enough to read it again.
struct SalvagedOlmPlace {
  std::uint64_t at = 0;      // located: its local header; carved: the "<" of "<emails"
  std::uint64_t length = 0;  // carved: the bytes of the run
  bool carved = false;
  // The attachment URLs of its XML whose members were found, and where
  // their local headers are.
  std::map<std::string, std::uint64_t> attachment_members;
  bool operator==(const SalvagedOlmPlace&) const = default;
};

struct SalvagedOlmRead {
  ParsedEmail message;  // attachments with the bytes that could be read
  std::string sha256;   // of the message's XML bytes (inflated for a deflated member)
};

// The local header of a member by name, for attachments the place does not
// list yet (the salvage's look-up over every header it saw).
using MemberHeaderLookup = std::function<std::optional<std::uint64_t>(const std::string& name)>;

// Reads the message at `place`; an attachment whose member is not found,
// is cut short or damaged has no data and says why (`not_read`). With
// `lookup`, attachments the place does not list are looked up and `found`
// (when given) receives each member found.
std::expected<SalvagedOlmRead, LocalMemberError> read_salvaged_olm_message(
    int fd, std::uint64_t size, const SalvagedOlmPlace& place, const MemberHeaderLookup& lookup = {},
    std::map<std::string, std::uint64_t>* found = nullptr);

}  // namespace halvoren::loose
