#pragma once
// RTF to readable text: one tokenizer with a plain-text mode and an HTML
// de-encapsulation mode (bodies written with \fromhtml), the choice between
// them, and a content-free diagnostic of why a body came out empty.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/bodies/codepage.hpp"

namespace halvoren::bodies {

struct RtfBody {
  std::string text;                 // UTF-8 plain text, or empty
  std::optional<std::string> html;  // present only for de-encapsulated HTML
};

// The document code page from the first \ansicpg in the first 4096 bytes;
// windows-1252 when there is none or it is not known.
TextEncoding rtf_code_page(std::span<const std::uint8_t> rtf);

// One byte on its own in an encoding (U+FFFD when it decodes to nothing).
char32_t decode_rtf_byte(std::uint8_t byte, const TextEncoding& encoding);

// The tokenizer. Text bytes are decoded with the code page in force: the
// font's \fcharset (or \cpg) where the font table gives one, else \ansicpg;
// consecutive bytes of a double-byte character are decoded together, and
// \u surrogate pairs are joined.
std::string rtf_to_text(std::span<const std::uint8_t> rtf, bool html_mode);

// Drops control characters other than TAB, LF and CR, U+007F to U+009F
// and U+FFFD.
std::string strip_control_chars(std::string_view text);

// Share of unreadable characters (controls, U+007F-U+009F, U+FFFD).
double unreadable_share(std::string_view text);
bool is_readable_text(std::string_view text);
std::size_t count_alphanumeric(std::string_view text);

// One RTF document's two tokenizer passes, each made at most once and kept:
// the body choice and the diagnostic of the same document share them.
class RtfDecode {
 public:
  explicit RtfDecode(std::span<const std::uint8_t> rtf) : rtf_(rtf) {}
  std::span<const std::uint8_t> rtf() const { return rtf_; }
  bool from_html() const;
  const std::string& html_mode();   // rtf_to_text(rtf, true)
  const std::string& plain_mode();  // rtf_to_text(rtf, false)

 private:
  std::span<const std::uint8_t> rtf_;
  std::optional<std::string> html_, plain_;
};

RtfBody extract_rtf_body(std::span<const std::uint8_t> rtf);
RtfBody extract_rtf_body(RtfDecode& decode);

// Several lines, each ending in LF; shows the structure, never the text.
std::string describe_rtf_decode(std::span<const std::uint8_t> rtf);
std::string describe_rtf_decode(RtfDecode& decode);

}  // namespace halvoren::bodies
