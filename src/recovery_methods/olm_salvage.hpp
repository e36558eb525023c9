#pragma once
// The salvage carve of an OLM archive that no longer opens as a ZIP archive:
// message members found by their local file headers (stored or deflated,
// "located"), then "<emails>…</emails>" elements outside those members
// parsed from the raw text ("carved"); each is read through
// read_salvaged_olm_message, its attachments from the members its XML names.
// Only reads; what it could not use is counted, and the messages come back
// in file order, attachments listed with their sizes but without their bytes.
//
//   auto r = salvage_olm_members(fd, size, "/evidence/archive.olm");
//
// Reads go through `fd` (pread) in windows of 4 MiB; a member's data, at
// most 256 MiB, is read only to parse it. Located spans are sorted once and
// binary-searched for the containment test of the carving pass.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/loose/model.hpp"
#include "src/loose/olm_salvaged.hpp"

namespace halvoren::recovery_methods {

inline constexpr std::uint64_t kOlmMemberCap = 268435456ull;  // 256 MiB

struct SalvagedOlmMessage {
  std::string sha256;  // of exactly the bytes parsed
  loose::ParsedEmail message;
  std::optional<std::string> member_name;  // located messages only
  std::uint64_t offset = 0;                // first data byte, or the "<" of "<emails"
  bool carved = false;
  loose::SalvagedOlmPlace place;  // where every later reader reads it again
};

struct OlmSalvageResult {
  std::vector<SalvagedOlmMessage> messages;  // ascending offset
  std::uint64_t other_members = 0, cut_short = 0, unreadable = 0;
  // The run was cancelled before the end: the byte the pass reached.
  std::optional<std::uint64_t> stopped_at;
};

// True for a name whose last "/" part is at least 8 bytes, begins with
// "message_" and ends with ".xml".
bool is_olm_message_name(std::string_view name);

// The first message `olm_parse_recovered_message` reads from the bytes
// (decoded as UTF-8, invalid sequences as U+FFFD), or none.
std::optional<loose::ParsedEmail> parse_carved_olm_message(std::span<const std::uint8_t> bytes);

// The carve over the `size` bytes of `fd`; "read {display_path}: {error}"
// when a read fails. `cancel` is read before every window.
std::expected<OlmSalvageResult, std::string> salvage_olm_members(int fd, std::uint64_t size,
                                                                 std::string_view display_path,
                                                                 const platform::CancelFlag* cancel = nullptr);

}  // namespace halvoren::recovery_methods
