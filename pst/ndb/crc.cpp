/*
 * Computes the checksum and applies or undoes the byte encodings of stored data, picking at run
 * time the widest instructions the processor has. The permute calls go through substitute, which
 * chooses one of four routines that map bytes through a 256-entry table with equal results; the
 * direction is just the choice of table. cyclic_decode works byte by byte with a counter seeded
 * from a key, so its result depends on position. compute_pst_crc sends long inputs to a 512-bit
 * folding routine that finishes through libdeflate, and shorter ones straight to libdeflate. The
 * only state kept between calls is the cached answers of the processor checks.
 */
#include "pst/ndb/crc.hpp"

#include <array>
#include <cstring>

#include <libdeflate.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace halvoren::ndb {
namespace {

// The 768-byte encoding table of the file format, as three tables.
inline constexpr std::array<std::uint8_t, 256> kPermuteForward = {
    0x41, 0x36, 0x13, 0x62, 0xA8, 0x21, 0x6E, 0xBB, 0xF4, 0x16, 0xCC, 0x04, 0x7F, 0x64, 0xE8, 0x5D,
    0x1E, 0xF2, 0xCB, 0x2A, 0x74, 0xC5, 0x5E, 0x35, 0xD2, 0x95, 0x47, 0x9E, 0x96, 0x2D, 0x9A, 0x88,
    0x4C, 0x7D, 0x84, 0x3F, 0xDB, 0xAC, 0x31, 0xB6, 0x48, 0x5F, 0xF6, 0xC4, 0xD8, 0x39, 0x8B, 0xE7,
    0x23, 0x3B, 0x38, 0x8E, 0xC8, 0xC1, 0xDF, 0x25, 0xB1, 0x20, 0xA5, 0x46, 0x60, 0x4E, 0x9C, 0xFB,
    0xAA, 0xD3, 0x56, 0x51, 0x45, 0x7C, 0x55, 0x00, 0x07, 0xC9, 0x2B, 0x9D, 0x85, 0x9B, 0x09, 0xA0,
    0x8F, 0xAD, 0xB3, 0x0F, 0x63, 0xAB, 0x89, 0x4B, 0xD7, 0xA7, 0x15, 0x5A, 0x71, 0x66, 0x42, 0xBF,
    0x26, 0x4A, 0x6B, 0x98, 0xFA, 0xEA, 0x77, 0x53, 0xB2, 0x70, 0x05, 0x2C, 0xFD, 0x59, 0x3A, 0x86,
    0x7E, 0xCE, 0x06, 0xEB, 0x82, 0x78, 0x57, 0xC7, 0x8D, 0x43, 0xAF, 0xB4, 0x1C, 0xD4, 0x5B, 0xCD,
    0xE2, 0xE9, 0x27, 0x4F, 0xC3, 0x08, 0x72, 0x80, 0xCF, 0xB0, 0xEF, 0xF5, 0x28, 0x6D, 0xBE, 0x30,
    0x4D, 0x34, 0x92, 0xD5, 0x0E, 0x3C, 0x22, 0x32, 0xE5, 0xE4, 0xF9, 0x9F, 0xC2, 0xD1, 0x0A, 0x81,
    0x12, 0xE1, 0xEE, 0x91, 0x83, 0x76, 0xE3, 0x97, 0xE6, 0x61, 0x8A, 0x17, 0x79, 0xA4, 0xB7, 0xDC,
    0x90, 0x7A, 0x5C, 0x8C, 0x02, 0xA6, 0xCA, 0x69, 0xDE, 0x50, 0x1A, 0x11, 0x93, 0xB9, 0x52, 0x87,
    0x58, 0xFC, 0xED, 0x1D, 0x37, 0x49, 0x1B, 0x6A, 0xE0, 0x29, 0x33, 0x99, 0xBD, 0x6C, 0xD9, 0x94,
    0xF3, 0x40, 0x54, 0x6F, 0xF0, 0xC6, 0x73, 0xB8, 0xD6, 0x3E, 0x65, 0x18, 0x44, 0x1F, 0xDD, 0x67,
    0x10, 0xF1, 0x0C, 0x19, 0xEC, 0xAE, 0x03, 0xA1, 0x14, 0x7B, 0xA9, 0x0B, 0xFF, 0xF8, 0xA3, 0xC0,
    0xA2, 0x01, 0xF7, 0x2E, 0xBC, 0x24, 0x68, 0x75, 0x0D, 0xFE, 0xBA, 0x2F, 0xB5, 0xD0, 0xDA, 0x3D,
};
inline constexpr std::array<std::uint8_t, 256> kCyclicMix = {
    0x14, 0x53, 0x0F, 0x56, 0xB3, 0xC8, 0x7A, 0x9C, 0xEB, 0x65, 0x48, 0x17, 0x16, 0x15, 0x9F, 0x02,
    0xCC, 0x54, 0x7C, 0x83, 0x00, 0x0D, 0x0C, 0x0B, 0xA2, 0x62, 0xA8, 0x76, 0xDB, 0xD9, 0xED, 0xC7,
    0xC5, 0xA4, 0xDC, 0xAC, 0x85, 0x74, 0xD6, 0xD0, 0xA7, 0x9B, 0xAE, 0x9A, 0x96, 0x71, 0x66, 0xC3,
    0x63, 0x99, 0xB8, 0xDD, 0x73, 0x92, 0x8E, 0x84, 0x7D, 0xA5, 0x5E, 0xD1, 0x5D, 0x93, 0xB1, 0x57,
    0x51, 0x50, 0x80, 0x89, 0x52, 0x94, 0x4F, 0x4E, 0x0A, 0x6B, 0xBC, 0x8D, 0x7F, 0x6E, 0x47, 0x46,
    0x41, 0x40, 0x44, 0x01, 0x11, 0xCB, 0x03, 0x3F, 0xF7, 0xF4, 0xE1, 0xA9, 0x8F, 0x3C, 0x3A, 0xF9,
    0xFB, 0xF0, 0x19, 0x30, 0x82, 0x09, 0x2E, 0xC9, 0x9D, 0xA0, 0x86, 0x49, 0xEE, 0x6F, 0x4D, 0x6D,
    0xC4, 0x2D, 0x81, 0x34, 0x25, 0x87, 0x1B, 0x88, 0xAA, 0xFC, 0x06, 0xA1, 0x12, 0x38, 0xFD, 0x4C,
    0x42, 0x72, 0x64, 0x13, 0x37, 0x24, 0x6A, 0x75, 0x77, 0x43, 0xFF, 0xE6, 0xB4, 0x4B, 0x36, 0x5C,
    0xE4, 0xD8, 0x35, 0x3D, 0x45, 0xB9, 0x2C, 0xEC, 0xB7, 0x31, 0x2B, 0x29, 0x07, 0x68, 0xA3, 0x0E,
    0x69, 0x7B, 0x18, 0x9E, 0x21, 0x39, 0xBE, 0x28, 0x1A, 0x5B, 0x78, 0xF5, 0x23, 0xCA, 0x2A, 0xB0,
    0xAF, 0x3E, 0xFE, 0x04, 0x8C, 0xE7, 0xE5, 0x98, 0x32, 0x95, 0xD3, 0xF6, 0x4A, 0xE8, 0xA6, 0xEA,
    0xE9, 0xF3, 0xD5, 0x2F, 0x70, 0x20, 0xF2, 0x1F, 0x05, 0x67, 0xAD, 0x55, 0x10, 0xCE, 0xCD, 0xE3,
    0x27, 0x3B, 0xDA, 0xBA, 0xD7, 0xC2, 0x26, 0xD4, 0x91, 0x1D, 0xD2, 0x1C, 0x22, 0x33, 0xF8, 0xFA,
    0xF1, 0x5A, 0xEF, 0xCF, 0x90, 0xB6, 0x8B, 0xB5, 0xBD, 0xC0, 0xBF, 0x08, 0x97, 0x1E, 0x6C, 0xE2,
    0x61, 0xE0, 0xC6, 0xC1, 0x59, 0xAB, 0xBB, 0x58, 0xDE, 0x5F, 0xDF, 0x60, 0x79, 0x7E, 0xB2, 0x8A,
};
// Has to undo kPermuteForward for each byte value: entry 0x00 there is 0x41, and entry 0x41 here
// is 0x00. permute_decode and the second half of cyclic_decode rely on it, so the two tables can
// only change together.
inline constexpr std::array<std::uint8_t, 256> kPermuteInverse = {
    0x47, 0xF1, 0xB4, 0xE6, 0x0B, 0x6A, 0x72, 0x48, 0x85, 0x4E, 0x9E, 0xEB, 0xE2, 0xF8, 0x94, 0x53,
    0xE0, 0xBB, 0xA0, 0x02, 0xE8, 0x5A, 0x09, 0xAB, 0xDB, 0xE3, 0xBA, 0xC6, 0x7C, 0xC3, 0x10, 0xDD,
    0x39, 0x05, 0x96, 0x30, 0xF5, 0x37, 0x60, 0x82, 0x8C, 0xC9, 0x13, 0x4A, 0x6B, 0x1D, 0xF3, 0xFB,
    0x8F, 0x26, 0x97, 0xCA, 0x91, 0x17, 0x01, 0xC4, 0x32, 0x2D, 0x6E, 0x31, 0x95, 0xFF, 0xD9, 0x23,
    0xD1, 0x00, 0x5E, 0x79, 0xDC, 0x44, 0x3B, 0x1A, 0x28, 0xC5, 0x61, 0x57, 0x20, 0x90, 0x3D, 0x83,
    0xB9, 0x43, 0xBE, 0x67, 0xD2, 0x46, 0x42, 0x76, 0xC0, 0x6D, 0x5B, 0x7E, 0xB2, 0x0F, 0x16, 0x29,
    0x3C, 0xA9, 0x03, 0x54, 0x0D, 0xDA, 0x5D, 0xDF, 0xF6, 0xB7, 0xC7, 0x62, 0xCD, 0x8D, 0x06, 0xD3,
    0x69, 0x5C, 0x86, 0xD6, 0x14, 0xF7, 0xA5, 0x66, 0x75, 0xAC, 0xB1, 0xE9, 0x45, 0x21, 0x70, 0x0C,
    0x87, 0x9F, 0x74, 0xA4, 0x22, 0x4C, 0x6F, 0xBF, 0x1F, 0x56, 0xAA, 0x2E, 0xB3, 0x78, 0x33, 0x50,
    0xB0, 0xA3, 0x92, 0xBC, 0xCF, 0x19, 0x1C, 0xA7, 0x63, 0xCB, 0x1E, 0x4D, 0x3E, 0x4B, 0x1B, 0x9B,
    0x4F, 0xE7, 0xF0, 0xEE, 0xAD, 0x3A, 0xB5, 0x59, 0x04, 0xEA, 0x40, 0x55, 0x25, 0x51, 0xE5, 0x7A,
    0x89, 0x38, 0x68, 0x52, 0x7B, 0xFC, 0x27, 0xAE, 0xD7, 0xBD, 0xFA, 0x07, 0xF4, 0xCC, 0x8E, 0x5F,
    0xEF, 0x35, 0x9C, 0x84, 0x2B, 0x15, 0xD5, 0x77, 0x34, 0x49, 0xB6, 0x12, 0x0A, 0x7F, 0x71, 0x88,
    0xFD, 0x9D, 0x18, 0x41, 0x7D, 0x93, 0xD8, 0x58, 0x2C, 0xCE, 0xFE, 0x24, 0xAF, 0xDE, 0xB8, 0x36,
    0xC8, 0xA1, 0x80, 0xA6, 0x99, 0x98, 0xA8, 0x2F, 0x0E, 0x81, 0x65, 0x73, 0xE4, 0xC2, 0xA2, 0x8A,
    0xD4, 0xE1, 0x11, 0xD0, 0x08, 0x8B, 0x2A, 0xF2, 0xED, 0x9A, 0x64, 0x3F, 0xC1, 0x6C, 0xF9, 0xEC,
};

// Each substitution reads `in` and writes `out` (the same buffer, or one
// that does not overlap it).
inline void substitute_scalar(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const std::uint8_t* t) {
  // Each byte is read before its own position is written, which is what lets in and out be the
  // same buffer. With a partial overlap a store could destroy input not yet read.
  for (; n >= 8; n -= 8, in += 8, out += 8) {
    out[0] = t[in[0]]; out[1] = t[in[1]]; out[2] = t[in[2]]; out[3] = t[in[3]];
    out[4] = t[in[4]]; out[5] = t[in[5]]; out[6] = t[in[6]]; out[7] = t[in[7]];
  }
  // Handles the last 0 to 7 bytes; with n = 0 neither loop runs and no pointer is followed.
  for (; n > 0; --n, ++in, ++out) *out = t[*in];
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// 64 bytes per step with the byte-permute instructions: two 128-entry
// lookups, the high bit of each byte choosing between them.
__attribute__((target("avx512f,avx512bw,avx512vbmi,bmi2"))) void substitute_vbmi(const std::uint8_t* in,
                                                                                 std::uint8_t* out, std::size_t n,
                                                                                 const std::uint8_t* t) {
  // The table is held as four 64-byte quarters, so t must have 256 readable bytes.
  const __m512i t0 = _mm512_loadu_si512(t);
  const __m512i t1 = _mm512_loadu_si512(t + 64);
  const __m512i t2 = _mm512_loadu_si512(t + 128);
  const __m512i t3 = _mm512_loadu_si512(t + 192);
  for (; n >= 64; n -= 64, in += 64, out += 64) {
    const __m512i idx = _mm512_loadu_si512(in);
    // The permute looks at the low 7 bits of each index, so both halves are looked up and the top
    // bit decides afterwards. Byte 0xC5 has low bits 0x45 = 69, which is entry 5 of t3, that is
    // t[197]; its top bit is set, so the blend takes hi.
    const __m512i lo = _mm512_permutex2var_epi8(t0, idx, t1);
    const __m512i hi = _mm512_permutex2var_epi8(t2, idx, t3);
    _mm512_storeu_si512(out, _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), lo, hi));
  }
  if (n > 0) {
    // The low n bits of the mask are set (n is 1 to 63 here). The masked load and store touch just
    // those bytes, so nothing past the end of either buffer is read or written.
    const __mmask64 m = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n));
    const __m512i idx = _mm512_maskz_loadu_epi8(m, in);
    const __m512i lo = _mm512_permutex2var_epi8(t0, idx, t1);
    const __m512i hi = _mm512_permutex2var_epi8(t2, idx, t3);
    _mm512_mask_storeu_epi8(out, m, _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), lo, hi));
  }
}

// Without the byte permutes, 16 in-lane byte shuffles per 64 bytes. Each
// half of the table (bytes below 0x80, and those at or above it with their
// top bit flipped) is 8 rows of 16. For a byte y of row H of its half,
// y + (0x70 - 16h) with unsigned saturation keeps the low nibble and leaves
// the top bit clear exactly when H <= h < 8, so the shuffle of row h reads
// entry y & 15 then and gives zero otherwise (a byte of the other half,
// 0x80 or above, always gives zero). With stored rows d[h] = row[h] ^
// row[h + 1] (none past the half's last row) the exclusive-or of the
// shuffles telescopes to row[H][y & 15].
__attribute__((target("avx512f,avx512bw"))) inline __m512i substitute_step(const __m512i* d, const __m512i* bias,
                                                                           __m512i x) {
  const __m512i flipped = _mm512_xor_si512(x, _mm512_set1_epi8(static_cast<char>(0x80)));
  __m512i r = _mm512_setzero_si512();
  // For byte 0x35 (row 3), h = 2 gives 0x35 + 0x50 = 0x85, whose top bit makes the shuffle return
  // zero, while h = 3 gives 0x35 + 0x40 = 0x75, which reads entry 5. Rows 3 to 7 then cancel down
  // to row 3. The saturation matters for the other half: 0xB5 + 0x70 stays at 0xFF instead of
  // wrapping to 0x25 and adding a wrong entry.
  for (int h = 0; h < 8; ++h) {
    r = _mm512_xor_si512(r, _mm512_shuffle_epi8(d[h], _mm512_adds_epu8(x, bias[h])));
    r = _mm512_xor_si512(r, _mm512_shuffle_epi8(d[h + 8], _mm512_adds_epu8(flipped, bias[h])));
  }
  return r;
}

// Builds the difference rows and biases that substitute_step needs, then runs it over 64 bytes at
// a time. The setup is repeated on each call, whatever the length.
__attribute__((target("avx512f,avx512bw,bmi2"))) void substitute_avx512bw(const std::uint8_t* in, std::uint8_t* out,
                                                                          std::size_t n, const std::uint8_t* t) {
  __m512i d[16], bias[8];
  for (int h = 0; h < 16; ++h) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * h));
    // Rows 7 and 15 end their halves and are stored unchanged. Mixing row 8 into row 7 would break
    // the cancelling within the first half, and for row 15 the next load would lie past the table.
    const __m128i next =
        h % 8 == 7 ? _mm_setzero_si128() : _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * (h + 1)));
    // The byte shuffle works inside each 128-bit lane, so each lane needs its own copy of the row.
    d[h] = _mm512_broadcast_i32x4(_mm_xor_si128(row, next));
  }
  // Runs from 0x70 for row 0 down to 0 for row 7.
  for (int h = 0; h < 8; ++h) bias[h] = _mm512_set1_epi8(static_cast<char>(0x70 - 16 * h));
  for (; n >= 64; n -= 64, in += 64, out += 64)
    _mm512_storeu_si512(out, substitute_step(d, bias, _mm512_loadu_si512(in)));
  if (n > 0) {
    const __mmask64 m = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n));
    _mm512_mask_storeu_epi8(out, m, substitute_step(d, bias, _mm512_maskz_loadu_epi8(m, in)));
  }
}

// The same sixteen lookups as above, 32 bytes a step, for processors
// without the 512-bit instructions.
__attribute__((target("avx2"))) inline __m256i substitute_step_avx2(const __m256i* d, const __m256i* bias, __m256i x) {
  const __m256i flipped = _mm256_xor_si256(x, _mm256_set1_epi8(static_cast<char>(0x80)));
  __m256i r = _mm256_setzero_si256();
  for (int h = 0; h < 8; ++h) {
    r = _mm256_xor_si256(r, _mm256_shuffle_epi8(d[h], _mm256_adds_epu8(x, bias[h])));
    r = _mm256_xor_si256(r, _mm256_shuffle_epi8(d[h + 8], _mm256_adds_epu8(flipped, bias[h])));
  }
  return r;
}

// Same setup as substitute_avx512bw, with each row copied to two lanes instead of four.
__attribute__((target("avx2"))) void substitute_avx2(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                                     const std::uint8_t* t) {
  __m256i d[16], bias[8];
  for (int h = 0; h < 16; ++h) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * h));
    const __m128i next =
        h % 8 == 7 ? _mm_setzero_si128() : _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * (h + 1)));
    d[h] = _mm256_broadcastsi128_si256(_mm_xor_si128(row, next));
  }
  for (int h = 0; h < 8; ++h) bias[h] = _mm256_set1_epi8(static_cast<char>(0x70 - 16 * h));
  for (; n >= 32; n -= 32, in += 32, out += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        substitute_step_avx2(d, bias, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in))));
  // There is no masked byte store here, so the last 0 to 31 bytes go through the plain table; in,
  // out and n have already been advanced by the loop.
  substitute_scalar(in, out, n, t);
}

// The processor is asked once, on the first call, and the answer is kept. Running a routine whose
// target features are absent would stop the program with an illegal instruction, so these checks
// must be kept in step with the target attributes.
bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool cpu_has_avx512bw() {
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
  return has;
}

bool cpu_has_vbmi() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
  return has;
}
#endif

// Picks a routine by length and processor; the choice affects speed, not the result. The length is
// tested first, so short inputs, empty ones included, reach the scalar loop without a processor
// check.
inline void substitute(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                       const std::array<std::uint8_t, 256>& table) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Accepts shorter inputs than the next two because its setup is four loads and its masked step
  // covers a partial register: 20 bytes take one masked step here but go to the scalar loop on
  // other processors.
  if (n >= 16 && cpu_has_vbmi()) return substitute_vbmi(in, out, n, table.data());
  if (n >= 64 && cpu_has_avx512bw()) return substitute_avx512bw(in, out, n, table.data());
  if (n >= 64 && cpu_has_avx2()) return substitute_avx2(in, out, n, table.data());
#endif
  substitute_scalar(in, out, n, table.data());
}

}  // namespace

namespace {

// libdeflate's CRC-32 (folded 16 bytes at a time with carry-less
// multiplication where the processor has it) is the same reflected
// polynomial with the value inverted before and after: the format's CRC
// from `start` is ~crc32(~start).
inline std::uint32_t crc_libdeflate(std::uint32_t start, const std::uint8_t* p, std::size_t n) {
  // The two outer inversions cancel those inside libdeflate, so the value carries no inversion and
  // a result can be passed back as start to continue over more bytes.
  return ~libdeflate_crc32(~start, p, n);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// 256 bytes per step with the 512-bit carry-less multiply: four registers
// of four 128-bit lanes, each lane folded onto the lane 2048 bits further
// on, then the registers onto each other and the lanes onto the last one.
// A lane (high half h, low half l, D bits before the lane it is folded
// onto) becomes l * k(D + 32) ^ h * k(D - 32), with k(e) = x^e mod P
// bit-reflected and shifted left by one. The 16 bytes left fold to the
// same CRC from 0 as the whole prefix does from `crc` (which is added into
// its first four bytes), so the format's own CRC finishes them and the
// tail.
constexpr std::uint64_t kFold2048Lo = 0x11542778a, kFold2048Hi = 0x1322d1430;
// The number in each name is the distance D in bits: 512 is one register, and 384, 256 and 128 are
// how far lanes 0, 1 and 2 lie before lane 3.
constexpr std::uint64_t kFold512Lo = 0x154442bd4, kFold512Hi = 0x1c6e41596;
constexpr std::uint64_t kFold384Lo = 0x03db1ecdc, kFold384Hi = 0x174359406;
constexpr std::uint64_t kFold256Lo = 0x0f1da05aa, kFold256Hi = 0x15a546366;
constexpr std::uint64_t kFold128Lo = 0x1751997d0, kFold128Hi = 0x0ccaa009e;
// crc_vpclmul loads 256 bytes before it tests any length, so this must not be lowered.
constexpr std::size_t kWideCrcMin = 256;

// Multiplies low half by low constant and high half by high constant in each lane, and adds the
// data folded onto; 0x96 is the truth table of a three-way exclusive-or.
__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11),
                                   next, 0x96);
}

__attribute__((target("avx512f"))) inline __m512i load(const std::uint8_t* at) { return _mm512_loadu_si512(at); }

__attribute__((target("avx512f"))) inline __m512i constants(std::uint64_t lo, std::uint64_t hi) {
  return _mm512_broadcast_i32x4(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
}

// One lane's fold without the addition; the caller does the exclusive-or.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold128(__m128i x, std::uint64_t lo, std::uint64_t hi) {
  const __m128i k = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Requires n >= 256. For 700 bytes, the first 256 are loaded, one wide round leaves 188, two
// 64-byte steps leave 60, and libdeflate finishes those.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) std::uint32_t crc_vpclmul(std::uint32_t crc,
                                                                                    const std::uint8_t* p,
                                                                                    std::size_t n) {
  __m512i x0 = _mm512_xor_si512(load(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m512i x1 = load(p + 64), x2 = load(p + 128), x3 = load(p + 192);
  p += 256;
  n -= 256;
  const __m512i k2048 = constants(kFold2048Lo, kFold2048Hi);
  for (; n >= 256; n -= 256, p += 256) {
    x0 = fold512(x0, k2048, load(p));
    x1 = fold512(x1, k2048, load(p + 64));
    x2 = fold512(x2, k2048, load(p + 128));
    x3 = fold512(x3, k2048, load(p + 192));
  }
  const __m512i k512 = constants(kFold512Lo, kFold512Hi);
  // The registers are merged oldest first, since x0 holds the earliest bytes and each fold moves
  // the data one register on.
  __m512i x = fold512(fold512(fold512(x0, k512, x1), k512, x2), k512, x3);
  for (; n >= 64; n -= 64, p += 64) x = fold512(x, k512, load(p));
  // Lane 3 holds the latest bytes, so it stays in place and the other three are folded onto it.
  __m128i r = _mm512_extracti32x4_epi32(x, 3);
  r = _mm_xor_si128(r, fold128(_mm512_extracti32x4_epi32(x, 0), kFold384Lo, kFold384Hi));
  r = _mm_xor_si128(r, fold128(_mm512_extracti32x4_epi32(x, 1), kFold256Lo, kFold256Hi));
  r = _mm_xor_si128(r, fold128(_mm512_extracti32x4_epi32(x, 2), kFold128Lo, kFold128Hi));
  alignas(16) std::uint8_t left[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(left), r);
  // The first pass starts from 0 because crc was already added into the data at the top; starting
  // from it again would count it twice.
  return crc_libdeflate(crc_libdeflate(0, left, sizeof left), p, n);
}

bool cpu_has_vpclmul() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return has;
}
#endif

}  // namespace

std::uint32_t compute_pst_crc(std::uint32_t start, std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, for which libdeflate returns its initial value 0
  // instead of the checksum passed in; that would turn any start into 0xFFFFFFFF.
  if (bytes.empty()) return start;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (bytes.size() >= kWideCrcMin && cpu_has_vpclmul()) return crc_vpclmul(start, bytes.data(), bytes.size());
#endif
  return crc_libdeflate(start, bytes.data(), bytes.size());
}

void permute_decode(std::span<std::uint8_t> buffer) {
  substitute(buffer.data(), buffer.data(), buffer.size(), kPermuteInverse);
}
void permute_encode(std::span<std::uint8_t> buffer) {
  substitute(buffer.data(), buffer.data(), buffer.size(), kPermuteForward);
}
// The target needs room for from.size() bytes, and must be the source buffer itself or not overlap
// it.
void permute_encode(std::span<const std::uint8_t> from, std::uint8_t* to) {
  substitute(from.data(), to, from.size(), kPermuteForward);
}
void permute_decode(std::span<const std::uint8_t> from, std::uint8_t* to) {
  substitute(from.data(), to, from.size(), kPermuteInverse);
}

// Decodes in place. The counter starts at the buffer's first byte, so a block has to be decoded
// whole: a later piece passed alone with the same key would start from the wrong counter.
void cyclic_decode(std::span<std::uint8_t> buffer, std::uint32_t key) {
  // Folds the key to 16 bits: 0x00010002 gives 0x0002 ^ 0x0001 = 0x0003.
  std::uint16_t w = static_cast<std::uint16_t>(key ^ (key >> 16));
  for (std::uint8_t& byte : buffer) {
    std::uint8_t b = byte;
    const std::uint8_t lo = static_cast<std::uint8_t>(w & 0xFF);
    const std::uint8_t hi = static_cast<std::uint8_t>(w >> 8);
    // The steps after the mix lookup undo those before it in reverse order. Sums wrap at 256, so
    // each index stays inside its table. With w = 0x0003, byte 0x00 becomes 0x03, 0x62 by the
    // forward table, 0x19 by the mix, 0xE3 by the inverse, and 0xE0 once lo is taken off.
    b = static_cast<std::uint8_t>(b + lo);
    b = kPermuteForward[b];
    b = static_cast<std::uint8_t>(b + hi);
    b = kCyclicMix[b];
    b = static_cast<std::uint8_t>(b - hi);
    b = kPermuteInverse[b];
    b = static_cast<std::uint8_t>(b - lo);
    byte = b;
    // Wraps from 0xFFFF to 0; hi changes once in 256 bytes, when lo overflows.
    w = static_cast<std::uint16_t>(w + 1);
  }
}

// These pointers refer to 256-byte constants that live as long as the program; the length is not
// passed along, so callers must keep indexes below 256.
const std::uint8_t* permute_forward_table() { return kPermuteForward.data(); }
const std::uint8_t* cyclic_mix_table() { return kCyclicMix.data(); }
const std::uint8_t* permute_inverse_table() { return kPermuteInverse.data(); }

}  // namespace halvoren::ndb
