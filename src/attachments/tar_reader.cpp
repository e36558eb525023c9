/*
 * Lists the entries of an uncompressed tar held in memory without copying their data.
 * read_tar_entries steps from header to header, taking the size from the octal field and the next
 * position from the size rounded up to whole blocks. A long-name record is held back and names the
 * entry that follows it. Sizes and positions are checked for overflow and against the buffer
 * before they are used.
 */
#include "src/attachments/tar_reader.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "lib/platform/utf.hpp"

namespace halvoren::attachments {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// A name that fills its field has no closing NUL, so the end of the field also ends the text.
std::string tar_field_text(std::span<const std::uint8_t> f) {
  const auto end = std::find(f.begin(), f.end(), std::uint8_t{0});
  return platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(f.data()), static_cast<std::size_t>(end - f.begin())));
}

bool tar_zero_block(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

std::optional<std::span<const std::uint8_t, 512>> tar_header_at(std::span<const std::uint8_t> tar, std::uint64_t at) {
  if (at > tar.size() || tar.size() - at < 512) return std::nullopt;
  return tar.subspan(static_cast<std::size_t>(at)).first<512>();
}

// A blank field counts as 0, but a lone "+" or a digit above 7 is unreadable. "644" goes 6, 52,
// 420.
std::optional<std::uint64_t> tar_octal(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (s.empty()) return 0;
  std::size_t at = s[0] == '+' ? 1 : 0;
  if (at == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; at < s.size(); ++at) {
    const char c = s[at];
    if (c < '0' || c > '7') return std::nullopt;
    // Checked before the shift, which would otherwise drop the top three bits.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v << 3 | static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Data is padded to whole 512-byte blocks: from a header at 0, size 0 leads to 512, size 1 to 1024
// and size 513 to 1536.
std::optional<std::uint64_t> tar_next_position(std::uint64_t header_at, std::uint64_t size) {
  if (size > UINT64_MAX - 511) return std::nullopt;
  const std::uint64_t padded = (size + 511) / 512 * 512;
  if (header_at > UINT64_MAX - 512 || padded > UINT64_MAX - 512 - header_at) return std::nullopt;
  return header_at + 512 + padded;
}

// Only octal text is read; a binary size, with the top bit of its first byte set, is an error.
std::expected<std::uint64_t, TarFormatError> tar_size_field(std::span<const std::uint8_t, 12> field) {
  std::size_t n = 0;
  while (n < field.size() && field[n] != 0 && field[n] != ' ') ++n;
  auto v = tar_octal(std::string_view(reinterpret_cast<const char*>(field.data()), n));
  if (!v) return std::unexpected(TarFormatError{"unreadable size field"});
  return *v;
}

std::expected<std::vector<TarEntry>, TarFormatError> read_tar_entries(std::span<const std::uint8_t> tar) {
  std::vector<TarEntry> out;
  std::optional<std::string> long_name;
  std::uint64_t at = 0;
  // `at` never passes the end of the buffer, so the subtraction cannot wrap; a tail shorter than a
  // header is ignored.
  while (tar.size() - at >= 512) {
    const auto h = *tar_header_at(tar, at);
    if (tar_zero_block(h)) break;
    auto size = tar_size_field(h.subspan<124, 12>());
    if (!size) return std::unexpected(size.error());
    const std::uint64_t start = at + 512;
    // This test must come first, since the sum on the next line could wrap and look small.
    if (*size > UINT64_MAX - start) return std::unexpected(TarFormatError{"size field overflows"});
    if (start + *size > tar.size()) return std::unexpected(TarFormatError{"entry runs past the end"});
    const std::uint64_t next = tar_next_position(at, *size).value_or(tar.size());
    // Old archives mark a regular file with a NUL type.
    const char type = h[156] == 0 ? '0' : static_cast<char>(h[156]);
    if (type == 'L') {
      std::string n = platform::sanitize_utf8(
          std::string_view(reinterpret_cast<const char*>(tar.data() + start), static_cast<std::size_t>(*size)));
      while (!n.empty() && n.back() == '\0') n.pop_back();
      long_name = std::move(n);
    } else if (type != 'g' && type != 'x') {
      // Records of type 'g' and 'x' are skipped and their contents are not applied; a pending long
      // name survives them.
      TarEntry e;
      e.type = type;
      if (long_name) {
        e.name = std::move(*long_name);
        long_name.reset();
      } else {
        const std::string name = tar_field_text(h.subspan(0, 100));
        const std::string prefix = tar_field_text(h.subspan(345, 155));
        e.name = prefix.empty() ? name : prefix + "/" + name;
      }
      e.link_name = tar_field_text(h.subspan(157, 100));
      // An offset into `tar`, so the caller needs the same buffer to reach the data.
      e.data_offset = start;
      e.size = *size;
      out.push_back(std::move(e));
    }
    // The last entry's padding may be cut off; the entry is kept and reading stops.
    if (next > tar.size()) break;
    at = next;
  }
  return out;
}

}  // namespace halvoren::attachments
