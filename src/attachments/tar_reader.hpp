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
#include <span>
#include <string>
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

}  // namespace halvoren::attachments
