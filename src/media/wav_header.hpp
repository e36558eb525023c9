#pragma once
// What a RIFF WAVE header says against the bytes the file holds.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

namespace halvoren::media {

// A RIFF WAVE file whose data chunk claims more bytes than the file holds
// after it: (claimed, stored); none for any other file.
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> wav_claims_more_than_stored(
    std::span<const std::uint8_t> w) {
  if (w.size() < 12 || std::memcmp(w.data(), "RIFF", 4) != 0 || std::memcmp(w.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  const auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(w[at]) | static_cast<std::uint32_t>(w[at + 1]) << 8 |
           static_cast<std::uint32_t>(w[at + 2]) << 16 | static_cast<std::uint32_t>(w[at + 3]) << 24;
  };
  std::size_t pos = 12;
  while (pos + 8 <= w.size()) {
    const std::uint32_t len = le32(pos + 4);
    const std::uint64_t after = w.size() - pos - 8;
    if (std::memcmp(w.data() + pos, "data", 4) == 0) {
      if (len > after) return std::pair<std::uint64_t, std::uint64_t>(len, after);
      return std::nullopt;
    }
    if (len > after) return std::nullopt;  // a chunk before the data runs past the end: not ours to judge
    pos += 8 + static_cast<std::size_t>(len) + (len & 1);
  }
  return std::nullopt;
}

}  // namespace halvoren::media
