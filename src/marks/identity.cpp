/*
 * Turns the path of a loose source and the listing keys of its messages into repeatable identities
 * by hashing their text, not the content of the messages.
 */
#include "src/marks/identity.hpp"

#include <system_error>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::marks {

std::pair<std::string, std::string> loose_folder_identity(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  // A path that can't be resolved, such as a missing folder, still gets an identity.
  if (ec) canonical = path;
  std::string text = platform::sanitize_utf8(canonical.string());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  std::string input(kLooseIdentityPrefix);
  input += text;
  return {integrity::sha256_hex(std::string_view(input)), text};
}

std::uint32_t loose_file_id(std::string_view key, std::uint32_t salt) {
  std::string bytes(key);
  for (char& c : bytes)
    if (c == '\\') c = '/';
  // Salt 0 adds nothing, so the plain key is hashed; salt 1 appends 01 00 00 00.
  if (salt != 0)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((salt >> (8 * i)) & 0xFF));
  const auto d = integrity::sha256_digest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // Digest bytes FF 00 00 01 give 0x7F000001.
  std::uint32_t v = (static_cast<std::uint32_t>(d[0] & 0x7F) << 24) | (static_cast<std::uint32_t>(d[1]) << 16) |
                    (static_cast<std::uint32_t>(d[2]) << 8) | static_cast<std::uint32_t>(d[3]);
  return v == 0 ? 1 : v;
}

}  // namespace halvoren::marks
