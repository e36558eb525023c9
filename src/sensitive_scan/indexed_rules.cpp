#include "src/sensitive_scan/indexed_rules.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace halvoren::sensitive_scan {

namespace {

bool is_plain(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A repeat count `{n}`, `{n,}`, `{n,m}` or `{,m}` at `at`: its length and
// its bounds (`max` none: unbounded).
struct Repeat {
  std::size_t length = 0;
  std::size_t min = 0;
  std::optional<std::size_t> max;
};

std::optional<std::size_t> read_count(std::string_view s, std::size_t& at) {
  const std::size_t from = at;
  std::size_t n = 0;
  while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
    n = n * 10 + static_cast<std::size_t>(s[at] - '0');
    if (n > 100000) return std::nullopt;
    ++at;
  }
  if (at == from) return std::nullopt;
  return n;
}

std::optional<Repeat> read_repeat(std::string_view s, std::size_t at) {
  if (at >= s.size() || s[at] != '{') return std::nullopt;
  std::size_t i = at + 1;
  Repeat r;
  const auto min = read_count(s, i);
  r.min = min.value_or(0);
  if (i < s.size() && s[i] == '}') {
    if (!min) return std::nullopt;
    r.max = r.min;
  } else if (i < s.size() && s[i] == ',') {
    ++i;
    r.max = read_count(s, i);
    if (i >= s.size() || s[i] != '}' || (!min && !r.max) || (r.max && *r.max < r.min)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  r.length = i + 1 - at;
  return r;
}

// The element chosen to carry the index: [begin, end) is its spelling,
// followed by its repeat [end, after).
struct Chosen {
  std::size_t begin = 0, end = 0, after = 0;
  std::string chars;  // the characters it stands for
  std::size_t min = 1;
  std::optional<std::size_t> max;  // none: unbounded
  bool lazy = false;
};

std::string count_text(std::size_t min, std::optional<std::size_t> max) {
  if (max && *max == min) return "{" + std::to_string(min) + "}";
  return "{" + std::to_string(min) + "," + (max ? std::to_string(*max) : std::string()) + "}";
}

}  // namespace

std::string indexed_expression(std::string_view body) {
  const std::string as_written(body);
  std::optional<Chosen> chosen;
  int depth = 0;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    std::size_t end = i + 1;
    std::string chars;  // set when the element may carry the index
    if (c == '\\') {
      if (i + 1 >= body.size()) return as_written;
      const char e = body[i + 1];
      // Any escape but these stands for a literal byte, which the engine
      // indexes already.
      if (std::string_view("bBdDwWsS").find(e) == std::string_view::npos) return as_written;
      end = i + 2;
      if (e == 'd') chars = "0123456789";
    } else if (c == '[') {
      std::size_t j = i + 1;
      const bool negated = j < body.size() && body[j] == '^';
      if (negated) ++j;
      if (j < body.size() && body[j] == ']') return as_written;  // a leading ']' is read differently by engines
      bool plain = !negated;
      std::string members;
      for (; j < body.size() && body[j] != ']'; ++j) {
        if (body[j] == '[') return as_written;
        if (body[j] == '\\') {
          plain = false;
          if (++j >= body.size()) return as_written;
          continue;
        }
        if (!is_plain(body[j])) plain = false;
        members += body[j];
      }
      if (j >= body.size()) return as_written;
      end = j + 1;
      std::sort(members.begin(), members.end());
      members.erase(std::unique(members.begin(), members.end()), members.end());
      if (plain && members.size() >= 2 && members.size() <= 10) chars = members;
    } else if (c == '(') {
      if (i + 1 < body.size() && body[i + 1] == '?') return as_written;
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return as_written;
    } else if (c == '|') {
      if (depth == 0) return as_written;  // no element is required by every match
    } else if (c == '{') {
      const auto r = read_repeat(body, i);
      if (!r) return as_written;  // a literal brace
      end = i + r->length;
    } else if (std::string_view(".^$?*+").find(c) == std::string_view::npos) {
      return as_written;  // a literal: the engine indexes it already
    }
    // An element of the top level that every match contains at least once.
    if (!chars.empty() && depth == 0 && !chosen) {
      Chosen k{i, end, end, chars};
      if (end < body.size() && (body[end] == '?' || body[end] == '*')) {
        k.min = 0;
        k.after = end + 1;
      } else if (end < body.size() && body[end] == '+') {
        k.max.reset();
        k.after = end + 1;
      } else if (const auto r = read_repeat(body, end)) {
        k.min = r->min;
        k.max = r->max;
        k.after = end + r->length;
      } else {
        k.max = 1;
      }
      if (k.after > end && k.after < body.size() && body[k.after] == '?') {
        k.lazy = true;
        ++k.after;
      }
      if (k.min >= 1) chosen = k;
    }
    i = end;
  }
  if (depth != 0 || !chosen) return as_written;
  const Chosen& k = *chosen;
  // One required occurrence, or two where the pairs are few, spelt out as
  // their strings (an index of two bytes is hit far less often than one of
  // one), the rest of the repeat as written.
  const std::size_t spelt = k.min >= 2 && k.chars.size() * k.chars.size() <= 100 ? 2 : 1;
  std::string alternation = "(";
  for (char a : k.chars) {
    if (spelt == 1) {
      alternation += alternation.size() > 1 ? "|" : "";
      alternation += a;
      continue;
    }
    for (char b : k.chars) {
      alternation += alternation.size() > 1 ? "|" : "";
      alternation += a;
      alternation += b;
    }
  }
  alternation += ')';
  std::string rest;
  const std::string element(body.substr(k.begin, k.end - k.begin));
  const std::size_t min = k.min - spelt;
  const std::optional<std::size_t> max = k.max ? std::optional<std::size_t>(*k.max - spelt) : std::nullopt;
  if (!max) rest = element + (min == 0 ? "*" : min == 1 ? "+" : count_text(min, max));
  else if (*max == 1 && min == 1) rest = element;
  else if (*max > 0) rest = element + count_text(min, max);
  if (!rest.empty() && k.lazy) rest += '?';
  return std::string(body.substr(0, k.begin)) + alternation + rest + std::string(body.substr(k.after));
}

std::string indexed_rule_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t j = i + 1;
    if (c == '"') {
      // A text string, to its closing quote (or the line's end).
      while (j < text.size() && text[j] != '"' && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      j = std::min(text.size(), j + (j < text.size() && text[j] == '"'));
      out.append(text.substr(i, j - i));
    } else if (c == '/' && j < text.size() && text[j] == '/') {
      j = std::min(text.size(), text.find('\n', j));
      out.append(text.substr(i, j - i));
    } else if (c == '/' && j < text.size() && text[j] == '*') {
      const std::size_t close = text.find("*/", j + 1);
      j = close == std::string_view::npos ? text.size() : close + 2;
      out.append(text.substr(i, j - i));
    } else if (c == '/') {
      // A regular expression: the engine ends it at the first slash not
      // escaped, inside a class or not, and never past the line.
      while (j < text.size() && text[j] != '/' && text[j] != '\n') {
        if (text[j] == '\\' && (j + 1 >= text.size() || text[j + 1] == '\n')) break;
        j += text[j] == '\\' ? 2 : 1;
      }
      if (j >= text.size() || text[j] != '/') {
        out.append(text.substr(i));  // not closed: the engine will say so
        return out;
      }
      out += '/';
      out += indexed_expression(text.substr(i + 1, j - i - 1));
      out += '/';
      ++j;
    } else {
      out += c;
    }
    i = j;
  }
  return out;
}

}  // namespace halvoren::sensitive_scan
