/*
 * Rewrites a raw header value so that neighbouring encoded words are merged before decoding. The
 * value is scanned once into a list of parsed words with their offsets and decoded bytes; runs are
 * then found from the gaps between those offsets. Bytes are joined rather than characters, so a
 * character split across two words becomes whole again. Text outside a run is copied from the
 * input by offset.
 */
#include "src/loose/encoded_words.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace halvoren::loose {
namespace {

struct EncodedWord {
  std::size_t begin = 0, end = 0;  // [begin, end) in the raw text
  std::string charset;             // as written, without an RFC 2231 language
  std::string charset_key;         // lower-cased, for comparison
  std::string bytes;               // the decoded payload
};

bool is_lws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Collects 6 bits per digit and emits a byte once 8 are held. "SGk=" gives 18, 6, 36: after 12
// bits 'H' (72) leaves with 4 bits over, after the next digit 'i' (105) leaves, and the last 2
// bits are dropped at '='. Characters outside the alphabet are skipped.
std::string decode_b(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = b64val(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// "=41_b" becomes "A b". An '=' without two hex digits after it is kept as written, so a malformed
// escape loses no text.
std::string decode_q(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && hexval(text[i + 1]) >= 0 && hexval(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(text[i + 1]) * 16 + hexval(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string encode_b(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One leftover byte gives two digits and "==", two give three digits and "=": "H" becomes
  // "SA==", "Hi" becomes "SGk=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The encoded word that starts at `at` ("=?charset?B|Q?text?="), if one does.
std::optional<EncodedWord> word_at(std::string_view raw, std::size_t at) {
  if (raw.substr(at, 2) != "=?") return std::nullopt;
  const std::size_t q1 = raw.find('?', at + 2);
  // Refuses an empty charset, and checks the length before raw[q1 + 2] is read.
  if (q1 == std::string_view::npos || q1 == at + 2 || q1 + 3 > raw.size() || raw[q1 + 2] != '?') return std::nullopt;
  const char enc = raw[q1 + 1];
  if (enc != 'B' && enc != 'b' && enc != 'Q' && enc != 'q') return std::nullopt;
  const std::size_t text_begin = q1 + 3;
  // The search starts after the third '?', so in "=?utf-8?Q?=41?=" the "?=" formed by that '?' and
  // the escape is not taken for the end.
  const std::size_t close = raw.find("?=", text_begin);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view charset = raw.substr(at + 2, q1 - at - 2);
  const std::string_view text = raw.substr(text_begin, close - text_begin);
  for (char c : charset)
    if (is_lws(c) || c == '"' || c == '(' || c == ')') return std::nullopt;
  for (char c : text)
    if (is_lws(c) || c == '?') return std::nullopt;
  EncodedWord w;
  w.begin = at;
  w.end = close + 2;
  // "utf-8*en" is cut to "utf-8"; without a '*' find returns npos and the whole name is kept.
  w.charset = std::string(charset.substr(0, charset.find('*')));
  for (char c : w.charset) w.charset_key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  w.bytes = (enc == 'B' || enc == 'b') ? decode_b(text) : decode_q(text);
  return w;
}

}  // namespace

std::string join_adjacent_encoded_words(std::string_view raw) {
  // Every encoded word, in order.
  std::vector<EncodedWord> words;
  for (std::size_t i = raw.find("=?"); i != std::string_view::npos; i = raw.find("=?", i)) {
    if (auto w = word_at(raw, i)) {
      i = w->end;
      words.push_back(std::move(*w));
    } else {
      i += 2;
    }
  }
  // Words that touch with no gap at all count as adjacent too.
  auto adjacent = [&](const EncodedWord& a, const EncodedWord& b) {
    for (std::size_t k = a.end; k < b.begin; ++k)
      if (!is_lws(raw[k])) return false;
    return true;
  };
  bool joined = false;
  for (std::size_t k = 1; k < words.size() && !joined; ++k) joined = adjacent(words[k - 1], words[k]);
  if (!joined) return std::string(raw);

  std::string out;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < words.size();) {
    // A run of adjacent words; within it, groups of one character set.
    std::size_t run_end = k + 1;
    while (run_end < words.size() && adjacent(words[run_end - 1], words[run_end])) ++run_end;
    // A lone word is not rewritten; `pos` stays put, so the next append copies it verbatim.
    if (run_end == k + 1) {
      ++k;
      continue;
    }
    out.append(raw.substr(pos, words[k].begin - pos));
    bool first = true;
    for (std::size_t g = k; g < run_end;) {
      std::size_t g_end = g + 1;
      // B and Q words mix freely here because both are already decoded. "SA==" and "aQ==" in one
      // charset come out as the single word "SGk=".
      std::string bytes = words[g].bytes;
      while (g_end < run_end && words[g_end].charset_key == words[g].charset_key) bytes += words[g_end++].bytes;
      // This space stands between two encoded words, so a decoder drops it again.
      if (!first) out.push_back(' ');
      first = false;
      out += "=?" + words[g].charset + "?B?" + encode_b(bytes) + "?=";
      g = g_end;
    }
    pos = words[run_end - 1].end;
    k = run_end;
  }
  out.append(raw.substr(pos));
  return out;
}

}  // namespace halvoren::loose
