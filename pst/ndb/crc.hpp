#pragma once
// The CRC-32 that protects the header, every page and every block, and the
// two encodings that hide the contents of data blocks.
#include <cstdint>
#include <span>

namespace halvoren::ndb {

// Reflected CRC-32 (polynomial 0xEDB88320) from `start`, with no inversion
// before or after. compute_pst_crc(0, "abc") == 0xCA6598D0.
std::uint32_t compute_pst_crc(std::uint32_t start, std::span<const std::uint8_t> bytes);

// The permutation encoding (NDB_CRYPT_PERMUTE), in place.
void permute_decode(std::span<std::uint8_t> buffer);
void permute_encode(std::span<std::uint8_t> buffer);
// The same encoding (decoding) of `from` written to `to` (from.size() bytes
// that do not overlap it): the copy and the encoding in one pass.
void permute_encode(std::span<const std::uint8_t> from, std::uint8_t* to);
void permute_decode(std::span<const std::uint8_t> from, std::uint8_t* to);

// The cyclic encoding (NDB_CRYPT_CYCLIC), in place; its own inverse.
void cyclic_decode(std::span<std::uint8_t> buffer, std::uint32_t key);
inline void cyclic_encode(std::span<std::uint8_t> buffer, std::uint32_t key) { cyclic_decode(buffer, key); }

// The three 256-byte tables of the encoding (forward, mixing, inverse).
const std::uint8_t* permute_forward_table();
const std::uint8_t* cyclic_mix_table();
const std::uint8_t* permute_inverse_table();

}  // namespace halvoren::ndb
