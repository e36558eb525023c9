#include "src/bodies/rtf_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <vector>

#include "lib/platform/utf.hpp"

namespace halvoren::bodies {
namespace {

constexpr std::size_t kTextCap = 16777216;  // 16 MiB
constexpr std::size_t kSkeletonCap = 5000;

using Bytes = std::span<const std::uint8_t>;

bool is_letter(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

bool contains_within(Bytes b, std::size_t window, std::string_view needle) {
  const std::size_t n = std::min(b.size(), window);
  if (n < needle.size()) return false;
  const auto* begin = reinterpret_cast<const char*>(b.data());
  return std::string_view(begin, n).find(needle) != std::string_view::npos;
}

constexpr std::array<std::string_view, 23> kCollapsedGroups{
    "fonttbl",  "rsidtbl",   "filetbl",    "fldinst",   "xmlopen",    "xmlclose",
    "colortbl", "mhtmltag",  "xmlnstbl",   "object",    "revtbl",     "panose",
    "pict",     "info",      "listtable",  "generator", "themedata",  "datastore",
    "stylesheet", "latentstyles", "wgrffmtfilter", "listoverridetable", "colorschememapping"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The code page of a font's \fcharset. ANSI (0), default (1) and symbol (2)
// keep the document code page.
std::optional<TextEncoding> charset_encoding(int charset) {
  switch (charset) {
    case 77: return encoding_for_code_page(10000);
    case 128: return encoding_for_code_page(932);
    case 129: return encoding_for_code_page(949);
    case 134: return encoding_for_code_page(936);
    case 136: return encoding_for_code_page(950);
    case 161: return encoding_for_code_page(1253);
    case 162: return encoding_for_code_page(1254);
    case 163: return encoding_for_code_page(1258);
    case 177: return encoding_for_code_page(1255);
    case 178: return encoding_for_code_page(1256);
    case 186: return encoding_for_code_page(1257);
    case 204: return encoding_for_code_page(1251);
    case 222: return encoding_for_code_page(874);
    case 238: return encoding_for_code_page(1250);
    default: return std::nullopt;
  }
}

std::optional<int> hex_value(std::uint8_t a, std::uint8_t b) {
  const auto digit = [](std::uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (a == '+') {
    const int d = digit(b);
    if (d < 0 || d > 9) return std::nullopt;
    return d;
  }
  const int hi = digit(a), lo = digit(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  return hi * 16 + lo;
}

struct ControlWord {
  std::string_view name;
  std::optional<std::int32_t> param;
};

// Reads a control word at pos (pointing at its first letter); pos ends after
// the optional space.
ControlWord read_control_word(Bytes in, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < in.size() && is_letter(in[pos])) ++pos;
  ControlWord w{std::string_view(reinterpret_cast<const char*>(in.data()) + start, pos - start), {}};
  bool negative = false;
  if (pos + 1 < in.size() && in[pos] == '-' && is_digit(in[pos + 1])) {
    negative = true;
    ++pos;
  }
  if (pos < in.size() && is_digit(in[pos])) {
    std::int64_t value = 0;
    bool overflow = false;
    while (pos < in.size() && is_digit(in[pos])) {
      if (!overflow) {
        value = value * 10 + (in[pos] - '0');
        if (value > 2147483648LL) overflow = true;
      }
      ++pos;
    }
    if (negative) value = -value;
    if (!overflow && value >= INT32_MIN && value <= INT32_MAX) w.param = static_cast<std::int32_t>(value);
  }
  if (pos < in.size() && in[pos] == ' ') ++pos;
  return w;
}

class Tokenizer {
 public:
  Tokenizer(Bytes in, bool html_mode)
      : in_(in), html_mode_(html_mode), doc_encoding_(rtf_code_page(in)), decoder_(doc_encoding_) {
    out_.reserve(std::min<std::size_t>(in.size(), 65536));
  }

  std::string run() {
    while (pos_ < in_.size()) {
      const std::uint8_t c = in_[pos_];
      switch (c) {
        case '\r':
        case '\n':
          ++pos_;
          continue;
        case '{':
          end_byte_run();
          stack_.push_back(cur_);
          seen_brace_ = true;
          pending_star_ = false;
          ++pos_;
          continue;
        case '}':
          end_byte_run();
          pending_star_ = false;
          ++pos_;
          if (stack_.empty()) {
            if (seen_brace_) pos_ = in_.size();  // the document's last group closed: nothing after it is read
            continue;
          }
          cur_ = stack_.back();
          stack_.pop_back();
          if (stack_.empty() && seen_brace_) pos_ = in_.size();
          continue;
        case '\\':
          break;
        case '\t':
          pending_star_ = false;
          ++pos_;
          end_byte_run();
          append(U'\t');
          continue;
        default:
          pending_star_ = false;
          ++pos_;
          append_byte(c);
          continue;
      }
      // A backslash.
      if (pos_ + 1 >= in_.size()) break;
      const std::uint8_t next = in_[pos_ + 1];
      if (is_letter(next)) {
        pos_ += 1;
        const ControlWord w = read_control_word(in_, pos_);
        control_word(w);
        pending_star_ = false;
        continue;
      }
      control_symbol(next);
    }
    end_byte_run();
    return std::move(out_);
  }

 private:
  struct Group {
    bool htmlrtf = false;
    bool skip = false;
    bool in_font_table = false;
    int font = -1;  // -1: the document's default font
  };

  bool appendable() const { return !cur_.skip && !cur_.htmlrtf && out_.size() < kTextCap; }

  TextEncoding encoding_in_force() const {
    const int font = cur_.font >= 0 ? cur_.font : default_font_;
    if (font >= 0) {
      auto it = fonts_.find(font);
      if (it != fonts_.end()) return it->second;
    }
    return doc_encoding_;
  }

  void append(char32_t cp) {
    high_surrogate_ = 0;
    if (appendable()) platform::append_utf8(out_, cp);
  }

  void append_text(std::string_view s) {
    high_surrogate_ = 0;
    if (appendable()) out_ += s;
  }

  // A text byte: decoded together with the bytes around it, so a double-byte
  // character written as two escapes (or an escape and a letter) is one
  // character.
  void append_byte(std::uint8_t b) {
    high_surrogate_ = 0;
    if (!appendable()) return;
    const TextEncoding enc = encoding_in_force();
    if (!(enc == decoder_.encoding())) {
      decoder_.flush(out_);
      decoder_.set_encoding(enc);
    }
    if (b < 0x80 && !decoder_.pending()) {
      out_.push_back(static_cast<char>(b));
      return;
    }
    decoder_.push(b, out_);
  }

  void end_byte_run() {
    if (decoder_.pending()) {
      if (out_.size() < kTextCap) {
        decoder_.flush(out_);
      } else {
        std::string sink;
        decoder_.flush(sink);
      }
    }
  }

  void control_symbol(std::uint8_t next) {
    if (next == '\'') {
      if (in_.size() - pos_ < 4) {
        pos_ += 2;
        return;
      }
      const auto v = hex_value(in_[pos_ + 2], in_[pos_ + 3]);
      pos_ += 4;
      if (v) append_byte(static_cast<std::uint8_t>(*v));
      return;
    }
    end_byte_run();
    pos_ += 2;
    switch (next) {
      case '\\':
      case '{':
      case '}':
        append(next);
        return;
      case '*':
        pending_star_ = true;
        return;
      case '-':
      case '_':
        append(U'-');
        return;
      case '~':
        append(U'\u00A0');
        return;
      default:
        return;
    }
  }

  void skip_fallback() {
    for (int n = 0; n < uc_ && pos_ < in_.size(); ++n) {
      const std::uint8_t c = in_[pos_];
      // A group boundary ends the fallback: skipping a brace would break
      // the nesting of everything after it.
      if (c == '{' || c == '}') return;
      if (c == '\\' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\'') {
        pos_ = std::min(pos_ + 4, in_.size());
      } else {
        ++pos_;
      }
    }
  }

  // The control words the tokenizer acts on. A word is looked up among
  // those of its first letter only: a document holds thousands of control
  // words, most of them none of these.
  enum class Word {
    Other, Par, Tab, Quote, DoubleQuote, Dash, Bullet, NonBreakingSpace, U, Uc, Bin, HtmlRtf, HtmlTag,
    FontTable, SkipDestination, F, FCharset, Cpg, Deff, Plain
  };

  static Word classify(std::string_view n) {
    const auto skip_if = [&](std::initializer_list<std::string_view> words) {
      for (const auto word : words)
        if (n == word) return Word::SkipDestination;
      return Word::Other;
    };
    switch (n[0]) {
      case 'b':
        if (n == "bullet") return Word::Bullet;
        if (n == "bin") return Word::Bin;
        return Word::Other;
      case 'c':
        if (n == "cpg") return Word::Cpg;
        return skip_if({"colortbl", "colorschememapping"});
      case 'd':
        if (n == "deff") return Word::Deff;
        return skip_if({"datastore"});
      case 'e':
        if (n == "emdash" || n == "endash") return Word::Dash;
        return Word::Other;
      case 'f':
        if (n == "f") return Word::F;
        if (n == "fcharset") return Word::FCharset;
        if (n == "fonttbl") return Word::FontTable;
        return skip_if({"filetbl", "fldinst"});
      case 'g': return skip_if({"generator"});
      case 'h':
        if (n == "htmlrtf") return Word::HtmlRtf;
        if (n == "htmltag") return Word::HtmlTag;
        return Word::Other;
      case 'i': return skip_if({"info"});
      case 'l':
        if (n == "line") return Word::Par;
        if (n == "lquote") return Word::Quote;
        if (n == "ldblquote") return Word::DoubleQuote;
        return skip_if({"listtable", "latentstyles", "listoverridetable"});
      case 'm': return skip_if({"mhtmltag"});
      case 'n':
        if (n == "nonbreakingspace") return Word::NonBreakingSpace;
        return Word::Other;
      case 'o': return skip_if({"object"});
      case 'p':
        if (n == "par") return Word::Par;
        if (n == "plain") return Word::Plain;
        return skip_if({"pict"});
      case 'r':
        if (n == "rquote") return Word::Quote;
        if (n == "rdblquote") return Word::DoubleQuote;
        return skip_if({"revtbl", "rsidtbl"});
      case 's': return skip_if({"stylesheet"});
      case 't':
        if (n == "tab") return Word::Tab;
        return skip_if({"themedata"});
      case 'u':
        if (n == "u") return Word::U;
        if (n == "uc") return Word::Uc;
        return Word::Other;
      case 'x': return skip_if({"xmlnstbl"});
      default: return Word::Other;
    }
  }

  void control_word(const ControlWord& w) {
    const Word word = classify(w.name);
    if (word != Word::U) end_byte_run();
    if (cur_.in_font_table) {
      if (word == Word::F && w.param) {
        defining_font_ = *w.param;
      } else if (word == Word::FCharset && w.param && defining_font_ >= 0) {
        if (auto enc = charset_encoding(*w.param)) fonts_.insert_or_assign(defining_font_, *enc);
      } else if (word == Word::Cpg && w.param && defining_font_ >= 0 && *w.param > 0) {
        if (auto enc = encoding_for_code_page(static_cast<std::uint32_t>(*w.param))) {
          fonts_.insert_or_assign(defining_font_, *enc);
        }
      }
    }
    switch (word) {
      case Word::Par:
        if (!html_mode_) append(U'\n');
        return;
      case Word::Tab: append(U'\t'); return;
      case Word::Quote: append(U'\''); return;
      case Word::DoubleQuote: append(U'"'); return;
      case Word::Dash: append(U'-'); return;
      case Word::Bullet: append(U'*'); return;
      case Word::NonBreakingSpace: append(U'\u00A0'); return;
      case Word::U:
        end_byte_run();
        unicode_char(w.param);
        skip_fallback();
        return;
      case Word::Uc: uc_ = !w.param ? 1 : (*w.param >= 1 ? *w.param : 0); return;
      case Word::Bin:
        if (w.param && *w.param >= 1) pos_ = std::min(in_.size(), pos_ + static_cast<std::size_t>(*w.param));
        return;
      case Word::HtmlRtf: cur_.htmlrtf = !w.param || *w.param != 0; return;
      case Word::HtmlTag:
        cur_.skip = false;
        cur_.htmlrtf = false;
        return;
      case Word::FontTable:
        cur_.skip = true;
        cur_.in_font_table = true;
        return;
      case Word::SkipDestination: cur_.skip = true; return;
      default:
        if (word == Word::F && w.param && !cur_.in_font_table) {
          cur_.font = *w.param;
        } else if (word == Word::Deff && w.param) {
          default_font_ = *w.param;
        } else if (word == Word::Plain) {
          cur_.font = -1;
        }
        if (pending_star_) cur_.skip = true;
        return;
    }
  }

  void unicode_char(std::optional<std::int32_t> param) {
    if (!param) {
      high_surrogate_ = 0;
      return;
    }
    const auto unit = static_cast<char16_t>(static_cast<std::uint32_t>(*param) & 0xFFFF);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A pair written as two \u words is one character beyond U+FFFF.
      if (high_surrogate_ != 0) {
        const char32_t cp = 0x10000 + ((char32_t(high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00);
        append(cp);
      }
      high_surrogate_ = 0;
      return;
    }
    append(unit);
  }

  Bytes in_;
  bool html_mode_;
  TextEncoding doc_encoding_;
  ByteStreamDecoder decoder_;
  std::string out_;
  std::size_t pos_ = 0;
  Group cur_;
  std::vector<Group> stack_;
  bool seen_brace_ = false;
  bool pending_star_ = false;
  int uc_ = 1;
  char16_t high_surrogate_ = 0;
  std::map<int, TextEncoding> fonts_;
  int defining_font_ = -1;
  int default_font_ = -1;
};

// Each code point of UTF-8 text (U+FFFD for each malformed sequence),
// decoded in place.
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) f(platform::utf8_decode_at(text, i));
}

bool is_unreadable(char32_t cp) {
  if (cp == U'\t' || cp == U'\n' || cp == U'\r') return false;
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFD;
}

bool is_alphanumeric(char32_t cp) {
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for_each_code_point(text, [&](char32_t) { ++n; });
  return n;
}

// The skeleton of describe_rtf_decode: structure only, text as [Nc].
std::string rtf_skeleton(Bytes in) {
  std::string out;
  std::size_t run = 0;
  std::size_t pos = 0;
  const auto flush_run = [&] {
    if (run > 0) {
      out += fmt::format("[{}c]", run);
      run = 0;
    }
  };
  while (pos < in.size() && out.size() < kSkeletonCap) {
    const std::uint8_t c = in[pos];
    if (c == '\r' || c == '\n') {
      ++pos;
      continue;
    }
    if (c != '\\' && c != '{' && c != '}') {
      ++run;
      ++pos;
      continue;
    }
    flush_run();
    if (c == '}') {
      out += '}';
      ++pos;
      continue;
    }
    if (c == '{') {
      std::size_t p = pos + 1;
      bool starred = false;
      if (p + 1 < in.size() && in[p] == '\\' && in[p + 1] == '*') {
        starred = true;
        p += 2;
      }
      std::string word;
      if (p < in.size() && in[p] == '\\') {
        std::size_t q = p + 1;
        while (q < in.size() && is_letter(in[q])) word.push_back(static_cast<char>(in[q++]));
      }
      if (starred || listed(kCollapsedGroups, word)) {
        out += starred ? "{\\*\\" : "{\\";
        out += (starred && word.empty()) ? std::string("?") : word;
        out += "\u2026}";
        // Continue after the matching brace.
        int depth = 0;
        std::size_t q = pos;
        bool matched = false;
        while (q < in.size()) {
          const std::uint8_t d = in[q];
          if (d == '\\') {
            q += 2;
            continue;
          }
          if (d == '{') ++depth;
          if (d == '}' && --depth == 0) {
            matched = true;
            break;
          }
          ++q;
        }
        if (!matched) break;
        pos = q + 1;
        continue;
      }
      out += '{';
      ++pos;
      continue;
    }
    // Backslash.
    if (pos + 1 >= in.size()) {
      out += '\\';
      break;
    }
    const std::uint8_t next = in[pos + 1];
    if (next == '\'') {
      out += "\\'";
      pos = std::min(pos + 4, in.size());
      continue;
    }
    if (is_letter(next)) {
      out += '\\';
      std::size_t q = pos + 1;
      while (q < in.size() && is_letter(in[q])) out.push_back(static_cast<char>(in[q++]));
      if (q < in.size() && (in[q] == '-' || is_digit(in[q]))) {
        if (in[q] == '-') ++q;
        while (q < in.size() && is_digit(in[q])) ++q;
        out += 'N';
      }
      if (q < in.size() && in[q] == ' ') ++q;
      pos = q;
      continue;
    }
    out += '\\';
    platform::append_utf8(out, next);
    pos += 2;
  }
  flush_run();
  return out;
}

bool is_from_html(Bytes rtf) { return rtf.size() >= 9 && contains_within(rtf, 2048, "\\fromhtml"); }

}  // namespace

TextEncoding rtf_code_page(std::span<const std::uint8_t> rtf) {
  const std::size_t window = std::min<std::size_t>(rtf.size(), 4096);
  const std::string_view head(reinterpret_cast<const char*>(rtf.data()), window);
  const auto at = head.find("\\ansicpg");
  if (at == std::string_view::npos) return windows_1252_encoding();
  std::size_t p = at + 8;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (p < window && is_digit(static_cast<std::uint8_t>(head[p])) && digits < 10) {
    value = value * 10 + static_cast<std::uint64_t>(head[p] - '0');
    ++p;
    ++digits;
  }
  if (digits == 0 || value > 0xFFFFFFFFull) return windows_1252_encoding();
  // Looked up by number, so the double-byte code pages 932, 936 and 950
  // (whose "windows-" names are no encoding label) still decode.
  return encoding_for_code_page(static_cast<std::uint32_t>(value)).value_or(windows_1252_encoding());
}

char32_t decode_rtf_byte(std::uint8_t byte, const TextEncoding& encoding) {
  if (byte < 0x80) return byte;
  const std::uint8_t one[1] = {byte};
  const std::string s = decode_with_encoding(one, encoding);
  char32_t first = 0xFFFD;
  bool got = false;
  for_each_code_point(s, [&](char32_t cp) {
    if (!got) {
      first = cp;
      got = true;
    }
  });
  return first;
}

std::string rtf_to_text(std::span<const std::uint8_t> rtf, bool html_mode) {
  return Tokenizer(rtf, html_mode).run();
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t cp) {
    if (!is_unreadable(cp)) platform::append_utf8(out, cp);
  });
  return out;
}

double unreadable_share(std::string_view text) {
  std::size_t total = 0, bad = 0;
  for_each_code_point(text, [&](char32_t cp) {
    ++total;
    if (is_unreadable(cp)) ++bad;
  });
  return total == 0 ? 0.0 : double(bad) / double(total);
}

bool is_readable_text(std::string_view text) { return unreadable_share(text) < 0.12; }

std::size_t count_alphanumeric(std::string_view text) {
  std::size_t n = 0;
  for_each_code_point(text, [&](char32_t cp) {
    if (is_alphanumeric(cp)) ++n;
  });
  return n;
}

bool RtfDecode::from_html() const { return is_from_html(rtf_); }

const std::string& RtfDecode::html_mode() {
  if (!html_) html_ = rtf_to_text(rtf_, true);
  return *html_;
}

const std::string& RtfDecode::plain_mode() {
  if (!plain_) plain_ = rtf_to_text(rtf_, false);
  return *plain_;
}

RtfBody extract_rtf_body(std::span<const std::uint8_t> rtf) {
  RtfDecode decode(rtf);
  return extract_rtf_body(decode);
}

RtfBody extract_rtf_body(RtfDecode& decode) {
  RtfBody body;
  if (decode.from_html()) {
    const std::string& html = decode.html_mode();
    if (html.empty()) {
      body.html = std::string();
      return body;
    }
    if (is_readable_text(html)) {
      body.html = html;
      return body;
    }
  }
  const std::string& text = decode.plain_mode();
  if (text.empty() || is_readable_text(text)) {
    body.text = text;
    return body;
  }
  std::string cleaned = strip_control_chars(text);
  if (count_alphanumeric(cleaned) > 15) body.text = std::move(cleaned);
  return body;
}

std::string describe_rtf_decode(std::span<const std::uint8_t> rtf) {
  RtfDecode decode(rtf);
  return describe_rtf_decode(decode);
}

std::string describe_rtf_decode(RtfDecode& decode) {
  const std::span<const std::uint8_t> rtf = decode.rtf();
  const std::string& html = decode.html_mode();
  const std::string& plain = decode.plain_mode();
  std::string out;
  out += fmt::format("  is_from_html      : {}\n", is_from_html(rtf));
  out += fmt::format("  html-mode chars   : {} (plausible={})\n", count_chars(html), is_readable_text(html));
  out += fmt::format("  plain-mode chars  : {} (plausible={})\n", count_chars(plain), is_readable_text(plain));
  out += fmt::format("  sanitized alnum   : {}\n", count_alphanumeric(strip_control_chars(plain)));
  out += "  structure skeleton (noise groups collapsed, literal text -> [Nc], no body content):\n";
  out += "    ";
  out += rtf_skeleton(rtf);
  out += '\n';
  return out;
}

}  // namespace halvoren::bodies
