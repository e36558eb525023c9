#pragma once
// The entries of an inflated tar archive, header by header: the type flag,
// the name (a pending "L" long name, else prefix "/" name), the link name,
// and where the data lies. Only name, size, type, link name and prefix are
// read; checksum, magic, mode, owner and times are not. The walk ends at
// a zero block or when fewer than 512 bytes are left. Extended headers
// ("g", "x") are stepped over with their data and not applied. What a type
// or a name means is the caller's rule.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::attachments {

struct TarEntry {
  char type = '0';        // the type flag; NUL is given as '0'
  std::string name;       // UTF-8, invalid sequences replaced
  std::string link_name;  // up to its first NUL
  std::uint64_t data_offset = 0;
  std::uint64_t size = 0;
};

// "unreadable size field", "size field overflows", "entry runs past the end".
struct TarFormatError {
  std::string message;
};

std::expected<std::vector<TarEntry>, TarFormatError> read_tar_entries(std::span<const std::uint8_t> tar);

// The size field (12 bytes): up to the first NUL or space, trimmed, octal
// with an optional "+"; empty is 0; none when unreadable.
std::expected<std::uint64_t, TarFormatError> tar_size_field(std::span<const std::uint8_t, 12> field);

// The pieces every tar walk shares; each caller keeps its own rules on
// top (where a field ends, which types count, long names).
//
// The 512-byte header at `at`, none when fewer than 512 bytes are left.
std::optional<std::span<const std::uint8_t, 512>> tar_header_at(std::span<const std::uint8_t> tar, std::uint64_t at);
bool tar_zero_block(std::span<const std::uint8_t> block);
// A header field up to its first NUL (or whole), as UTF-8 with invalid
// sequences replaced.
std::string tar_field_text(std::span<const std::uint8_t> field);
// An octal number as the size field writes it: trimmed of white space, an
// optional "+", then one or more digits 0-7 that fit in 64 bits; an empty
// text is 0; none for anything else.
std::optional<std::uint64_t> tar_octal(std::string_view text);
// Where the header after an entry lies: `header_at` + 512 + the size
// rounded up to 512; none when that overflows 64 bits.
std::optional<std::uint64_t> tar_next_position(std::uint64_t header_at, std::uint64_t size);

}  // namespace halvoren::attachments
