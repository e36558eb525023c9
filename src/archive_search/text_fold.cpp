#include "src/archive_search/text_fold.hpp"

#include <cstdint>
#include <cstring>

#include "lib/platform/utf.hpp"
#include "lib/uicore/helpers.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace halvoren::archive_search {

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t any = 0;
  // Four words a step: a 30 KB body is tested at memory speed.
  for (; n >= 32; p += 32, n -= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) return false;
  }
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    any |= w;
  }
  for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
  return (any & 0x8080808080808080ull) == 0;
}

std::string fold_text(std::string_view text) {
  std::string out(text);
  fold_text_in_place(out);
  return out;
}

void fold_text_in_place(std::string& out) {
  if (!is_ascii(out)) {
    out = uicore::unicode_lower(out);
    return;
  }
  // Eight ASCII bytes at a time: x + 0x3F sets the top bit from 'A' up and
  // x + 0x25 from '[' up (no carry leaves a byte below 0x80), so the top
  // bits of the one and not the other mark A-Z; shifted down they are the
  // 0x20 that lower-cases each.
  char* p = out.data();
  std::size_t n = out.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t upper = (w + 0x3F3F3F3F3F3F3F3Full) & ~(w + 0x2525252525252525ull) & 0x8080808080808080ull;
    w |= upper >> 2;
    std::memcpy(p, &w, 8);
  }
  for (; n > 0; ++p, --n)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
}

namespace {
#if defined(__x86_64__)
// Packs the ASCII units from the start into `out` (room for every unit),
// 32 a step; returns how many were packed (up to the first unit at or above
// 0x80, rounded down to the step).
__attribute__((target("avx512f,avx512bw"))) std::size_t pack_ascii_avx512(const char16_t* u, std::size_t n,
                                                                           char* out) {
  const __m512i high = _mm512_set1_epi16(static_cast<short>(0xFF80));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512i v = _mm512_loadu_si512(u + i);
    if (_mm512_test_epi16_mask(v, high) != 0) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi16_epi8(v));
  }
  return i;
}
#endif
}  // namespace

std::string utf16_to_utf8_text(std::u16string_view units, bool& ascii) {
  std::size_t packed = 0;
  std::string out;
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512bw");
  if (avx512 && units.size() >= 32) {
    out.resize_and_overwrite(units.size(), [&](char* buf, std::size_t) {
      packed = pack_ascii_avx512(units.data(), units.size(), buf);
      return packed;
    });
  }
#endif
  // The rest starts at an ASCII boundary (no surrogate pair is cut), so
  // converting it apart gives the same bytes.
  if (packed == 0) {
    out = platform::utf16_to_utf8(units);
    ascii = out.size() == units.size();  // any other unit gives two bytes or more
  } else if (packed < units.size()) {
    const std::size_t before = out.size();
    out += platform::utf16_to_utf8(units.substr(packed));
    ascii = out.size() - before == units.size() - packed;
  } else {
    ascii = true;
  }
  return out;
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace halvoren::archive_search
