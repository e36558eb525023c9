#include "src/mail_headers/received.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "src/mail_headers/text.hpp"

namespace halvoren::mail_headers {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Where each comment of `s` ends: for the "(" at i, one past its ")"
// (nested comments and quoted pairs are inside it); npos for a "(" that is
// not closed, which is then an ordinary character. One pass, so hostile
// text of many "(" costs no more than its length; one entry for each "(",
// not for each byte (a header value may be tens of kilobytes).
class CommentEnds {
 public:
  explicit CommentEnds(std::string_view s) {
    std::vector<std::size_t> open;  // entries of the "(" not closed yet
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '(') {
        open.push_back(ends_.size());
        ends_.emplace_back(i, std::string_view::npos);
      } else if (s[i] == ')' && !open.empty()) {
        ends_[open.back()].second = i + 1;
        open.pop_back();
      }
    }
  }

  // The comments of the text's first `n` bytes: a "(" before n is closed
  // there exactly when its ")" here is before n.
  CommentEnds prefix(std::size_t n) const {
    CommentEnds p;
    for (const auto& [at, end] : ends_) {
      if (at >= n) break;
      p.ends_.emplace_back(at, end != std::string_view::npos && end <= n ? end : std::string_view::npos);
    }
    return p;
  }

  // npos where i is not a "(" that is closed.
  std::size_t operator[](std::size_t i) const {
    const auto it = std::lower_bound(ends_.begin(), ends_.end(), i,
                                     [](const auto& entry, std::size_t at) { return entry.first < at; });
    return it != ends_.end() && it->first == i ? it->second : std::string_view::npos;
  }

 private:
  CommentEnds() = default;
  std::vector<std::pair<std::size_t, std::size_t>> ends_;  // ("(" position, end), by position
};

std::size_t quoted_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

struct Token {
  bool comment = false;
  std::string_view text;  // a comment without its outer parentheses
  std::size_t begin = 0, end = 0;
};

std::vector<Token> tokens_of(std::string_view s, const CommentEnds& ends) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (ascii_ws(s[i])) {
      ++i;
      continue;
    }
    Token t;
    t.begin = i;
    if (s[i] == '(' && ends[i] != std::string_view::npos) {
      t.comment = true;
      t.end = ends[i];
      t.text = s.substr(i + 1, t.end - i - 2);
    } else if (s[i] == '[') {
      const std::size_t close = s.find(']', i);
      t.end = close == std::string_view::npos ? s.size() : close + 1;
      t.text = s.substr(i, t.end - i);
    } else {
      std::size_t j = s[i] == '(' ? i + 1 : i;
      while (j < s.size() && !ascii_ws(s[j]) && s[j] != '(') j = s[j] == '"' ? quoted_end(s, j) : j + 1;
      t.end = j;
      t.text = s.substr(i, j - i);
    }
    out.push_back(t);
    i = t.end;
  }
  return out;
}

std::vector<Token> tokens_of(std::string_view s) { return tokens_of(s, CommentEnds(s)); }

// Where the date begins: one past the last ";" outside comments and quotes.
std::optional<std::size_t> date_start(std::string_view s, const CommentEnds& ends) {
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '(' && ends[i] != std::string_view::npos) {
      i = ends[i];
    } else if (s[i] == '"') {
      i = quoted_end(s, i);
    } else {
      if (s[i] == ';') at = i;
      ++i;
    }
  }
  if (!at) return std::nullopt;
  return *at + 1;
}

// The dotted IPv4 inside an address literal ("[192.0.2.1]", "[IPv6:::ffff:192.0.2.1]").
std::optional<std::string> literal_ipv4(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '[') return std::nullopt;
  std::string_view inner = literal.substr(1, literal.find(']') == std::string_view::npos ? std::string_view::npos
                                                                                          : literal.find(']') - 1);
  if (const std::size_t colon = inner.rfind(':'); colon != std::string_view::npos) inner = inner.substr(colon + 1);
  if (dotted_ipv4(inner)) return std::string(inner);
  return std::nullopt;
}

// A dotted IPv4 address, perhaps with a ":port" after it.
std::optional<std::string> bare_ipv4(std::string_view w) {
  if (const std::size_t colon = w.find(':'); colon != std::string_view::npos) {
    const std::string_view port = w.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    w = w.substr(0, colon);
  }
  if (dotted_ipv4(w)) return std::string(w);
  return std::nullopt;
}

bool names_helo(std::string_view lower) { return lower == "helo" || lower == "ehlo" || lower == "lhlo"; }

// What one from-clause comment says of the sending side.
void read_tcp_info(std::string_view comment, ReceivedStamp& s) {
  const std::vector<Token> words = tokens_of(comment);
  std::size_t plain = 0;  // words that are not comments
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (words[k].comment) continue;
    ++plain;
    const std::string_view w = words[k].text;
    // Only the first five characters can make "helo=" or a command name.
    const std::string lower = lower_ascii(w.substr(0, 5));
    if (lower.starts_with("helo=")) {
      if (!s.helo && w.size() > 5) s.helo = std::string(strip_chars(w.substr(5), ","));
      continue;
    }
    if (names_helo(lower)) {
      if (!s.helo && k + 1 < words.size() && !words[k + 1].comment)
        s.helo = std::string(strip_chars(words[k + 1].text, ","));
      ++k;
      continue;
    }
    // An address literal, alone ("[192.0.2.1]") or glued to a word
    // ("Verified[192.0.2.1]").
    const std::size_t open = w.find('[');
    if (open == std::string_view::npos) continue;
    const std::string_view literal = w.substr(open);
    if (!s.from_ip) s.from_ip = literal_ipv4(literal);
    // "name [address]" as the comment's first two words: the name the
    // receiving side looked up for the address.
    if (!s.from_rdns && open == 0 && k == 1 && !words[0].comment) {
      std::string_view name = strip_chars(words[0].text, ",");
      if (const std::size_t at = name.rfind('@'); at != std::string_view::npos) name = name.substr(at + 1);
      if (!name.empty()) s.from_rdns = std::string(name);
    }
  }
  // The address alone, without brackets: "(192.0.2.1)".
  if (!s.from_ip && plain == 1 && !words.front().comment) s.from_ip = bare_ipv4(words.front().text);
}

}  // namespace

bool dotted_ipv4(std::string_view run) {
  if (run.size() > 15 || run.empty()) return false;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < run.size() && is_digit(run[j])) ++j;
    const std::size_t len = j - i;
    if (len == 0 || len > 3) return false;
    if (len > 1 && run[i] == '0') return false;
    int v = 0;
    for (std::size_t k = i; k < j; ++k) v = v * 10 + (run[k] - '0');
    if (v > 255) return false;
    ++parts;
    if (j == run.size()) break;
    if (run[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

ReceivedStamp parse_received(std::string_view value) {
  ReceivedStamp s;
  // The comments are found once for the value; the clauses before the date
  // are a prefix of it.
  const CommentEnds ends(value);
  std::string_view clauses = value;
  if (const auto d = date_start(value, ends)) {
    clauses = value.substr(0, *d - 1);
    if (const std::string_view date = trim(value.substr(*d)); !date.empty()) s.date = std::string(date);
  }
  static constexpr std::array<std::string_view, 6> kKeywords = {"from", "by", "via", "with", "id", "for"};
  std::optional<ReceivedClause>* current = nullptr;
  std::size_t text_begin = 0, text_end = 0;
  auto close = [&] {
    if (current) (*current)->text = std::string(trim(clauses.substr(text_begin, text_end - text_begin)));
  };
  std::optional<ReceivedClause>* const slots[] = {&s.from, &s.by, &s.via, &s.with, &s.id, &s.for_};
  for (const Token& t : tokens_of(clauses, ends.prefix(clauses.size()))) {
    // A keyword starts a clause where the clause before it has its word.
    if (!t.comment && (!current || !(*current)->word.empty())) {
      // No keyword is longer than four characters.
      const std::string lower = lower_ascii(t.text.substr(0, 5));
      std::size_t k = 0;
      while (k < kKeywords.size() && kKeywords[k] != lower) ++k;
      if (k < kKeywords.size()) {
        close();
        // A clause said twice keeps its first reading.
        current = *slots[k] ? nullptr : slots[k];
        if (current) current->emplace();
        text_begin = text_end = t.end;
        continue;
      }
    }
    if (!current) continue;
    ReceivedClause& c = **current;
    if (t.comment) {
      c.comments.emplace_back(t.text);
    } else {
      if (c.word.empty()) c.word = std::string(t.text);
      c.words.emplace_back(t.text);
    }
    text_end = t.end;
  }
  close();
  if (s.from) {
    for (const std::string& comment : s.from->comments) read_tcp_info(comment, s);
    for (std::size_t k = 1; k < s.from->words.size() && !s.from_ip; ++k) s.from_ip = literal_ipv4(s.from->words[k]);
    if (!s.from_ip) s.from_ip = literal_ipv4(s.from->word);
    if (!s.from_ip) s.from_ip = bare_ipv4(s.from->word);
  }
  return s;
}

}  // namespace halvoren::mail_headers
