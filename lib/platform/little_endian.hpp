#pragma once
// Little-endian field reads, the one copy every reader uses (the PST node
// database and lists, the newer OST layout, MSG property streams, compressed
// RTF, image headers).
//
//   le32(p)          four bytes at p; the caller has checked the bounds
//   le32(bytes, at)  four bytes at offset `at`; 0 when they do not fit
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvoren::platform {

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32); }

// Bounded forms: a value that does not fit in the buffer reads as 0
// (callers check sizes first where 0 would be ambiguous).
inline bool fits(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  return at <= b.size() && b.size() - at >= n;
}
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return fits(b, at, 2) ? le16(b.data() + at) : 0;
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return fits(b, at, 4) ? le32(b.data() + at) : 0;
}
inline std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  return fits(b, at, 8) ? le64(b.data() + at) : 0;
}

}  // namespace halvoren::platform
