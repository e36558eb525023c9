/*
 * Converts between UTF-8, UTF-16 and UTF-32 without failing: what does not decode becomes U+FFFD.
 * Every read of UTF-8 goes through decode_one, so conversion, repair and the validity test agree
 * on what is malformed and how many bytes it takes up. Code points are written out by append_utf8,
 * except in utf16_to_utf8, which encodes in place for speed. The byte-oriented UTF-16LE functions
 * are wrappers that add only the byte order and the odd last byte.
 */
#include "lib/platform/utf.hpp"

#include <emmintrin.h>

#include <bit>
#include <cstring>

namespace halvoren::platform {

// Surrogates and values above U+10FFFF are replaced first, so whatever is appended is well-formed.
// U+20AC takes the three-byte branch: 0xE0|2, 0x80|0x02, 0x80|0x2C, that is E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16_to_utf8(std::u16string_view u) {
  std::string out;
  // At most three bytes a unit (a surrogate pair, two units, gives four).
  out.resize_and_overwrite(u.size() * 3, [u](char* buf, std::size_t) {
    char* o = buf;
    const std::size_t n = u.size();
    for (std::size_t i = 0; i < n; ++i) {
      // Runs of ASCII eight units at a time (the bytes packed from the
      // units), then four.
      const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
      while (i + 8 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u.data() + i));
        // A lane compares equal to zero only when its unit is below 0x80, so the mask is 0xFFFF
        // only for eight ASCII units; otherwise the slower steps below take over from the same i.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), _mm_setzero_si128())) != 0xFFFF) break;
        // The saturating pack is exact here because each unit is already known to be below 0x80.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
        o += 8;
        i += 8;
      }
      // The OR of four units is below 0x80 only when each of them is.
      while (i + 4 <= n && (u[i] | u[i + 1] | u[i + 2] | u[i + 3]) < 0x80) {
        o[0] = static_cast<char>(u[i]);
        o[1] = static_cast<char>(u[i + 1]);
        o[2] = static_cast<char>(u[i + 2]);
        o[3] = static_cast<char>(u[i + 3]);
        o += 4;
        i += 4;
      }
      // The ASCII runs may have used up the input, and u[i] would then lie past its end.
      if (i == n) break;
      char32_t c = u[i];
      if (c < 0x80) {
        *o++ = static_cast<char>(c);
        continue;
      }
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra ++i skips the low
          // half, which would otherwise be read again as unpaired.
          c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(u[i + 1]) - 0xDC00);
          ++i;
        } else {
          // Only the high surrogate is replaced; the unit after it is decoded on its own in the
          // next round.
          c = 0xFFFD;
        }
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      if (c < 0x800) {
        *o++ = static_cast<char>(0xC0 | (c >> 6));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    // The returned length cuts the string from its worst-case size to the bytes written.
    return static_cast<std::size_t>(o - buf);
  });
  return out;
}

std::string utf16le_to_utf8(std::span<const std::uint8_t> b) {
  std::u16string u(b.size() / 2, u'\0');
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!u.empty()) std::memcpy(u.data(), b.data(), u.size() * 2);
  } else {
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  }
  std::string out = utf16_to_utf8(u);
  if (b.size() % 2) append_utf8(out, 0xFFFD);
  return out;
}

namespace {
// Decodes one code point at s[i]; advances i. Returns U+FFFD for bad input
// (consuming the maximal invalid prefix, at least one byte).
char32_t decode_one(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { ++i; return c; }
  int len = 0;
  char32_t cp = 0, min = 0;
  // C0 and C1 could only begin overlong forms and F5 upwards only values above U+10FFFF, so they
  // fall to the last branch as single bad bytes.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
      // The byte that broke the sequence is left for the next call: E2 82 41 yields U+FFFD and
      // then "A".
      i = j;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  i = j;
  // Overlong forms and surrogates with proper continuation bytes are caught only here, after the
  // whole sequence was consumed: E0 80 80 gives 0, below 0x800, and so one U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}
}  // namespace

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: no sequence gives more units than it has bytes.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = decode_one(s, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 make D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

char32_t utf8_decode_at(std::string_view s, std::size_t& i) { return decode_one(s, i); }

std::u32string utf8_to_utf32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out.push_back(decode_one(s, i));
  return out;
}

std::string utf32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::string utf8_to_utf16le(std::string_view s) {
  std::u16string u = utf8_to_utf16(s);
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    // Low byte first by arithmetic, so the result does not depend on the machine's byte order.
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string sanitize_utf8(std::string_view s) {
  // A well-formed sequence encodes back to its own bytes, so the text is
  // copied in runs and only what does not decode becomes U+FFFD.
  std::string out;
  out.reserve(s.size());
  // `run` is the start of the bytes not yet copied. For 61 FF 62 the loop appends "a" and U+FFFD
  // and moves `run` to 2; the append after the loop adds "b".
  size_t i = 0, run = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t at = i;
    if (decode_one(s, i) != 0xFFFD || s.substr(at, i - at) == "\xEF\xBF\xBD") continue;
    out.append(s.substr(run, at - run));
    out += "\xEF\xBF\xBD";
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    // U+FFFD is also what a well-formed EF BF BD decodes to.
    if (decode_one(s, i) == 0xFFFD && s.substr(at, i - at) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

}  // namespace halvoren::platform
