/*
 * Splits text into lines that fit a number of display columns. UTF-8 input becomes UTF-32 first,
 * so widths are counted and cuts are made between whole code points, and the results are turned
 * back at the end. wrap_text cuts its input at line feeds, splits each part into tokens and packs
 * these into lines. A token wider than a line goes through break_u32, which break_to_columns uses
 * directly. Nothing is kept between calls.
 */
#include "src/report/text_wrap.hpp"

#include "lib/platform/utf.hpp"

namespace halvoren::report {

bool is_report_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t display_columns(char32_t c) {
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                    (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

std::size_t display_columns(std::string_view utf8) {
  std::size_t n = 0;
  for (char32_t c : platform::utf8_to_utf32(utf8)) n += display_columns(c);
  return n;
}

namespace {
std::size_t columns(std::u32string_view s) {
  std::size_t n = 0;
  for (char32_t c : s) n += display_columns(c);
  return n;
}

std::vector<std::u32string> break_u32(std::u32string_view text, std::size_t max_columns) {
  std::vector<std::u32string> out;
  std::u32string piece;
  std::size_t width = 0;
  for (char32_t c : text) {
    std::size_t w = display_columns(c);
    // The empty check gives a character wider than the limit a piece of its own; without it an
    // empty piece would be pushed before that character.
    if (width + w > max_columns && !piece.empty()) {
      out.push_back(std::move(piece));
      piece.clear();
      width = 0;
    }
    piece += c;
    width += w;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}
}  // namespace

std::vector<std::string> break_to_columns(std::string_view text, std::size_t max_columns) {
  std::vector<std::string> out;
  for (const auto& p : break_u32(platform::utf8_to_utf32(text), max_columns))
    out.push_back(platform::utf32_to_utf8(p));
  return out;
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t max_columns) {
  std::vector<std::string> lines;
  const std::u32string all = platform::utf8_to_utf32(text);
  std::size_t start = 0;
  while (true) {
    std::size_t end = all.find(U'\n', start);
    std::u32string_view piece(all.data() + start, (end == std::u32string::npos ? all.size() : end) - start);

    struct Token {
      std::u32string text;
      bool after_space;
    };
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < piece.size()) {
      while (i < piece.size() && is_report_white_space(piece[i])) ++i;
      bool first = true;
      while (i < piece.size() && !is_report_white_space(piece[i])) {
        Token t{{}, first};
        first = false;
        // A wide character is a token by itself, so a line may break on either side of it. "ab漢字
        // cd" gives ab, 漢, 字 and cd, and only ab and cd have after_space set.
        if (display_columns(piece[i]) == 2) {
          t.text = piece[i++];
        } else {
          while (i < piece.size() && !is_report_white_space(piece[i]) && display_columns(piece[i]) == 1)
            t.text += piece[i++];
        }
        tokens.push_back(std::move(t));
      }
    }

    std::u32string line;
    std::size_t width = 0;
    for (auto& t : tokens) {
      const std::size_t w = columns(t.text);
      if (!line.empty()) {
        // The space counts too: "ab cd" fits 5 columns as 2 + 2 + 1, but at 4 columns "cd" starts
        // a new line.
        std::size_t candidate = width + w + (t.after_space ? 1 : 0);
        if (candidate <= max_columns) {
          if (t.after_space) line += U' ';
          line += t.text;
          width = candidate;
          continue;
        }
        lines.push_back(platform::utf32_to_utf8(line));
        line.clear();
        width = 0;
      }
      if (w <= max_columns) {
        line = t.text;
        width = w;
      } else {
        // "abcdefg" at 3 columns gives abc and def as finished lines and leaves g open with width
        // 1, so the next token can still join it.
        auto pieces = break_u32(t.text, max_columns);
        for (std::size_t k = 0; k + 1 < pieces.size(); ++k) lines.push_back(platform::utf32_to_utf8(pieces[k]));
        line = pieces.back();
        width = columns(line);
      }
    }
    if (!line.empty()) lines.push_back(platform::utf32_to_utf8(line));
    if (end == std::u32string::npos) break;
    // A text that ends in a line feed gets one more round with an empty part, which adds no line.
    start = end + 1;
  }
  return lines;
}

}  // namespace halvoren::report
