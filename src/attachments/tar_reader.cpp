#include "src/attachments/tar_reader.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "lib/platform/utf.hpp"

namespace halvoren::attachments {

namespace {

std::string field_text(std::span<const std::uint8_t> f) {
  const auto end = std::find(f.begin(), f.end(), std::uint8_t{0});
  return platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(f.data()), static_cast<std::size_t>(end - f.begin())));
}

bool zero_block(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

}  // namespace

std::expected<std::uint64_t, TarFormatError> tar_size_field(std::span<const std::uint8_t, 12> field) {
  std::string s;
  for (const std::uint8_t c : field) {
    if (c == 0 || c == ' ') break;
    s += static_cast<char>(c);
  }
  while (!s.empty() && (s.back() == '\t' || s.back() == '\n' || s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
  s = s.substr(i);
  if (s.empty()) return 0;
  const TarFormatError bad{"unreadable size field"};
  std::size_t at = s[0] == '+' ? 1 : 0;
  if (at == s.size()) return std::unexpected(bad);
  std::uint64_t v = 0;
  for (; at < s.size(); ++at) {
    const char c = s[at];
    if (c < '0' || c > '7') return std::unexpected(bad);
    if (v > (UINT64_MAX >> 3)) return std::unexpected(bad);
    v = v << 3 | static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::expected<std::vector<TarEntry>, TarFormatError> read_tar_entries(std::span<const std::uint8_t> tar) {
  std::vector<TarEntry> out;
  std::optional<std::string> long_name;
  std::uint64_t at = 0;
  while (tar.size() - at >= 512) {
    const auto h = tar.subspan(at, 512);
    if (zero_block(h)) break;
    auto size = tar_size_field(h.subspan<124, 12>());
    if (!size) return std::unexpected(size.error());
    const std::uint64_t start = at + 512;
    if (*size > UINT64_MAX - start) return std::unexpected(TarFormatError{"size field overflows"});
    if (start + *size > tar.size()) return std::unexpected(TarFormatError{"entry runs past the end"});
    const std::uint64_t padded = (*size + 511) / 512 * 512;
    const std::uint64_t next = padded < *size || start + padded < start ? tar.size() : start + padded;
    const char type = h[156] == 0 ? '0' : static_cast<char>(h[156]);
    if (type == 'L') {
      std::string n = platform::sanitize_utf8(
          std::string_view(reinterpret_cast<const char*>(tar.data() + start), static_cast<std::size_t>(*size)));
      while (!n.empty() && n.back() == '\0') n.pop_back();
      long_name = std::move(n);
    } else if (type != 'g' && type != 'x') {
      TarEntry e;
      e.type = type;
      if (long_name) {
        e.name = std::move(*long_name);
        long_name.reset();
      } else {
        const std::string name = field_text(h.subspan(0, 100));
        const std::string prefix = field_text(h.subspan(345, 155));
        e.name = prefix.empty() ? name : prefix + "/" + name;
      }
      e.link_name = field_text(h.subspan(157, 100));
      e.data_offset = start;
      e.size = *size;
      out.push_back(std::move(e));
    }
    if (next > tar.size()) break;
    at = next;
  }
  return out;
}

}  // namespace halvoren::attachments
