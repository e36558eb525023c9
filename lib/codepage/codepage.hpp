#pragma once
// Windows code pages to text. This is the one table every reader uses (PST
// messaging, MSG, EML fall-backs): a code page number names an encoding
// label, the label is resolved the way web browsers resolve it, and the bytes
// are decoded with replacement (malformed sequences become U+FFFD).
//
//   encoding_for_codepage(bytes, 1251)   // honours a byte-order mark
//   decode_8bit(bytes, std::nullopt)     // no code page known: Windows-1252
//   clean_subject("\x01\x04Hello")       // "Hello"
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct UConverter;  // ICU's converter (typedef struct UConverter UConverter)

namespace halvoren::codepage {

// The Windows code page assumed for 8-bit text when neither the item nor the
// store declares one.
inline constexpr std::uint32_t kDefaultCodepage = 1252;

// One row of the table: the encoding label a code page names (a WHATWG
// Encoding Standard label) and the ICU converter that decodes bytes the way
// the standard decodes that label ("us-ascii" and "iso-8859-1" are
// windows-1252, "iso-8859-9" is windows-1254, "gb2312" is GBK, read by the
// GB18030 decoder).
struct CodepageEncoding {
  std::string_view label;
  const char* icu_name;
  bool operator==(const CodepageEncoding& other) const { return label == other.label; }
};

// The table row of a code page, when the table has one.
std::optional<CodepageEncoding> codepage_encoding(std::uint32_t codepage);

// Every code page number the table knows, in table order.
std::span<const std::uint32_t> known_codepages();

// The encoding label the table gives a code page ("windows-1251",
// "shift_jis", ...); "utf-8" for every code page outside the table.
std::string_view encoding_label_for_codepage(std::uint32_t codepage);

// An ICU converter for an ICU converter name, with the replacement rule of
// this table (malformed or unmapped bytes become U+FFFD; Windows-1252's five
// undefined bytes their C1 controls); null when it does not open. The caller
// closes it with ucnv_close. For decoders that take text piece by piece.
UConverter* open_icu_decoder(const char* icu_name);

// Decodes bytes with one encoding of the table, without byte-order mark
// handling. An encoding whose converter does not open decodes as UTF-8.
std::string decode_with_encoding(std::span<const std::uint8_t> bytes, const CodepageEncoding& encoding);

// Decodes bytes with the encoding of `codepage`. A byte-order mark overrides
// the code page: EF BB BF (three bytes or more) selects UTF-8, FF FE UTF-16LE
// and FE FF UTF-16BE (two bytes or more); the mark itself is dropped.
std::string encoding_for_codepage(std::span<const std::uint8_t> bytes, std::uint32_t codepage);
std::string encoding_for_codepage(std::string_view bytes, std::uint32_t codepage);

// The code page an item's 8-bit text is read with, the one order of every
// reader: PidTagMessageCodepage (0x3FFD), else PidTagInternetCodepage
// (0x3FDE), each only when stored as a number above 0; none when neither is
// (Windows-1252 then applies).
std::optional<std::uint32_t> declared_codepage(std::optional<std::int64_t> message_codepage,
                                               std::optional<std::int64_t> internet_codepage);

// 8-bit text and whether it is suspect (see decode_8bit_checked).
struct Text8 {
  std::string text;
  bool suspect = false;
};

// 8-bit text of an item: its declared code page when the table knows it;
// with none declared, Windows-1252; with a page outside the table (0
// among them), UTF-8 when the bytes are valid UTF-8, else Windows-1252.
// Text declared as UTF-8 (65001) whose bytes are not valid UTF-8 is read as
// Windows-1252 and marked suspect: the declaration is wrong, and reading
// the bytes as UTF-8 would turn every letter outside ASCII into U+FFFD.
// Any other decoding that turns bytes into U+FFFD marks the text suspect
// too (a U+FFFD stored as valid UTF-8 does not). The ISO-2022-JP family
// (50220-50222) reads bytes above 0x7F as Shift-JIS (932), the Windows page
// its writers store 8-bit strings in. Byte-order marks are honoured as above.
Text8 decode_8bit_checked(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> codepage);
std::string decode_8bit(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> codepage);
std::string decode_8bit(std::string_view bytes, std::optional<std::uint32_t> codepage);

// Every byte as the code point of the same value (Latin-1), as UTF-8.
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes);

// A stored subject that begins with U+0001 loses that character and, when
// more than one byte follows it, the next whole character (the stored
// prefix-length character). Any other subject is returned unchanged.
std::string clean_subject(std::string subject);

}  // namespace halvoren::codepage
