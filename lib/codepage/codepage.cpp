#include "lib/codepage/codepage.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <vector>

#include "lib/platform/utf.hpp"

namespace halvoren::codepage {
namespace {

struct Entry {
  std::uint32_t codepage;
  CodepageEncoding encoding;
};

// The code pages of the mail clients' own table first, then further code
// pages that mail is written in (RTF font tables, HTML bodies with a declared
// PR_INTERNET_CPID): without those rows their bytes would be read as UTF-8
// and come out as replacement characters or the wrong letters. The UTF-16
// code pages (1200, 1201) are not here: 8-bit text is never UTF-16, and
// UTF-16 bytes carry a byte-order mark, which is honoured before the table.
constexpr Entry kTable[] = {
    {932, {"shift_jis", "windows-31j"}},
    {936, {"gb2312", "gb18030"}},
    {949, {"euc-kr", "windows-949"}},
    {950, {"big5", "windows-950"}},
    {1250, {"windows-1250", "windows-1250"}},
    {1251, {"windows-1251", "windows-1251"}},
    {1252, {"windows-1252", "windows-1252"}},
    {1253, {"windows-1253", "windows-1253"}},
    {1254, {"windows-1254", "windows-1254"}},
    {1255, {"windows-1255", "windows-1255"}},
    {1256, {"windows-1256", "windows-1256"}},
    {1257, {"windows-1257", "windows-1257"}},
    {1258, {"windows-1258", "windows-1258"}},
    {20127, {"us-ascii", "windows-1252"}},
    {28591, {"iso-8859-1", "windows-1252"}},
    {28592, {"iso-8859-2", "ISO-8859-2"}},
    {28593, {"iso-8859-3", "ISO-8859-3"}},
    {28594, {"iso-8859-4", "ISO-8859-4"}},
    {28595, {"iso-8859-5", "ISO-8859-5"}},
    {28596, {"iso-8859-6", "ISO-8859-6"}},
    {28597, {"iso-8859-7", "ISO-8859-7"}},
    {28598, {"iso-8859-8", "ISO-8859-8"}},
    {28599, {"iso-8859-9", "windows-1254"}},
    {28605, {"iso-8859-15", "ISO-8859-15"}},
    {65001, {"utf-8", "UTF-8"}},
    {874, {"windows-874", "windows-874"}},
    {866, {"ibm866", "ibm-866"}},
    {10000, {"macintosh", "macintosh"}},
    {10007, {"x-mac-cyrillic", "x-mac-cyrillic"}},
    {20866, {"koi8-r", "koi8-r"}},
    {21866, {"koi8-u", "koi8-u"}},
    {20932, {"euc-jp", "euc-jp"}},
    {51932, {"euc-jp", "euc-jp"}},
    {50220, {"iso-2022-jp", "iso-2022-jp"}},
    {50221, {"iso-2022-jp", "iso-2022-jp"}},
    {50222, {"iso-2022-jp", "iso-2022-jp"}},
    {51949, {"euc-kr", "windows-949"}},
    {20936, {"gb2312", "gb18030"}},
    {54936, {"gb18030", "gb18030"}},
    {28603, {"iso-8859-13", "ISO-8859-13"}},
    {28604, {"iso-8859-14", "ISO-8859-14"}},
};

const Entry* find_entry(std::uint32_t cp) {
  for (const auto& e : kTable)
    if (e.codepage == cp) return &e;
  return nullptr;
}

// ISO-2022-JP (50220, 50221, 50222) is a 7-bit encoding: a byte above 0x7F
// cannot belong to it. Mail clients declare it as the message's internet
// code page and store the 8-bit strings in the Windows code page of the same
// language, Shift-JIS (932); read as ISO-2022-JP every such byte would be
// U+FFFD. Bytes with the high bit set are therefore read as 932, 7-bit bytes
// (ASCII and escape sequences) as ISO-2022-JP.
const Entry* entry_for_bytes(std::uint32_t cp, std::span<const std::uint8_t> b) {
  if ((cp == 50220 || cp == 50221 || cp == 50222) &&
      std::any_of(b.begin(), b.end(), [](std::uint8_t c) { return c >= 0x80; }))
    return find_entry(932);
  return find_entry(cp);
}

std::size_t count_replacements(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t at = utf8.find("\xEF\xBF\xBD"); at != std::string_view::npos;
       at = utf8.find("\xEF\xBF\xBD", at + 3))
    ++n;
  return n;
}

std::string utf16be_to_utf8(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> swapped(b.begin(), b.end());
  for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  return platform::utf16le_to_utf8(swapped);
}

// ICU's own substitute callback writes the converter's SUB character (U+001A
// for single-byte sets); every illegal or unmapped sequence becomes U+FFFD.
// Windows-1252 leaves five bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D) without a
// character; the web's decoder, which the table follows, gives them the C1
// control of the same value, and so does Windows itself. `context` is
// non-null for the Windows-1252 converter.
void replace_with_fffd(const void* context, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  UChar replacement = 0xFFFD;
  if (context != nullptr && length == 1) {
    const auto b = static_cast<unsigned char>(units[0]);
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) replacement = b;
  }
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// Decodes with an ICU converter, every malformed or unmapped sequence
// becoming U+FFFD. A converter that does not open means UTF-8.
std::string decode_with(const char* icu_name, std::span<const std::uint8_t> b) {
  if (b.empty()) return {};
  UConverter* cnv = open_icu_decoder(icu_name);
  if (!cnv) {
    return platform::sanitize_utf8(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  UErrorCode err = U_ZERO_ERROR;
  std::u16string out;
  out.reserve(b.size());
  const char* src = reinterpret_cast<const char*>(b.data());
  const char* src_end = src + b.size();
  UChar buf[4096];
  for (;;) {
    UChar* dst = buf;
    err = U_ZERO_ERROR;
    ucnv_toUnicode(cnv, &dst, buf + std::size(buf), &src, src_end, nullptr, true, &err);
    out.append(buf, dst);
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  ucnv_close(cnv);
  return platform::utf16_to_utf8(out);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

UConverter* open_icu_decoder(const char* icu_name) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(icu_name, &err);
  if (U_FAILURE(err) || !cnv) return nullptr;
  err = U_ZERO_ERROR;
  static const int kWindows1252Context = 1;
  const bool is_1252 = std::string_view(icu_name) == "windows-1252";
  ucnv_setToUCallBack(cnv, replace_with_fffd, is_1252 ? &kWindows1252Context : nullptr, nullptr, nullptr, &err);
  return cnv;
}

std::optional<CodepageEncoding> codepage_encoding(std::uint32_t codepage) {
  const Entry* e = find_entry(codepage);
  if (!e) return std::nullopt;
  return e->encoding;
}

std::span<const std::uint32_t> known_codepages() {
  static const auto numbers = [] {
    std::array<std::uint32_t, std::size(kTable)> n{};
    for (std::size_t i = 0; i < std::size(kTable); ++i) n[i] = kTable[i].codepage;
    return n;
  }();
  return numbers;
}

std::string_view encoding_label_for_codepage(std::uint32_t codepage) {
  const Entry* e = find_entry(codepage);
  return e ? e->encoding.label : std::string_view("utf-8");
}

std::string decode_with_encoding(std::span<const std::uint8_t> bytes, const CodepageEncoding& encoding) {
  if (encoding.label == "utf-8") {
    return platform::sanitize_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return decode_with(encoding.icu_name, bytes);
}

std::string encoding_for_codepage(std::span<const std::uint8_t> b, std::uint32_t codepage) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    auto rest = b.subspan(3);
    return platform::sanitize_utf8(
        std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return platform::utf16le_to_utf8(b.subspan(2));
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return utf16be_to_utf8(b.subspan(2));
  const Entry* e = entry_for_bytes(codepage, b);
  if (!e) {
    return platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  return decode_with_encoding(b, e->encoding);
}

std::string encoding_for_codepage(std::string_view bytes, std::uint32_t codepage) {
  return encoding_for_codepage(as_bytes(bytes), codepage);
}

std::optional<std::uint32_t> declared_codepage(std::optional<std::int64_t> message_codepage,
                                               std::optional<std::int64_t> internet_codepage) {
  for (const auto& cp : {message_codepage, internet_codepage})
    if (cp && *cp > 0 && *cp <= 0xFFFFFFFF) return static_cast<std::uint32_t>(*cp);
  return std::nullopt;
}

Text8 decode_8bit_checked(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> codepage) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A declared page the table does not know (0 among them) tells little
  // about the bytes: they are taken as UTF-8 when they are valid UTF-8 (the
  // table's fall-back), else as Windows-1252 like undeclared text, so a
  // fall-back never turns readable bytes into U+FFFD.
  if (codepage && !codepage_encoding(*codepage)) {
    codepage = platform::is_valid_utf8(raw) ? std::optional<std::uint32_t>(65001) : std::nullopt;
  } else if (codepage && encoding_label_for_codepage(*codepage) == "utf-8") {
    const bool utf16_mark = bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) ||
                                                  (bytes[0] == 0xFE && bytes[1] == 0xFF));
    if (!utf16_mark && !platform::is_valid_utf8(raw))
      return {decode_with_encoding(bytes, *codepage_encoding(kDefaultCodepage)), true};
  }
  Text8 out{encoding_for_codepage(bytes, codepage.value_or(kDefaultCodepage)), false};
  // Any byte the decoder could not read became U+FFFD: the text is shown,
  // marked suspect. A U+FFFD stored as valid UTF-8 is the evidence's own.
  const std::size_t stored = platform::is_valid_utf8(raw) ? count_replacements(raw) : 0;
  out.suspect = count_replacements(out.text) > stored;
  return out;
}

std::string decode_8bit(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> codepage) {
  return decode_8bit_checked(bytes, codepage).text;
}

std::string decode_8bit(std::string_view bytes, std::optional<std::uint32_t> codepage) {
  return decode_8bit(as_bytes(bytes), codepage);
}

std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t c : bytes) platform::append_utf8(out, c);
  return out;
}

std::string clean_subject(std::string subject) {
  if (subject.empty() || static_cast<unsigned char>(subject[0]) != 0x01) return subject;
  subject.erase(0, 1);
  if (subject.size() > 1) {
    // Remove one whole UTF-8 character.
    std::size_t n = 1;
    while (n < subject.size() && (static_cast<unsigned char>(subject[n]) & 0xC0) == 0x80) ++n;
    subject.erase(0, n);
  }
  return subject;
}

}  // namespace halvoren::codepage
