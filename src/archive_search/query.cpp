/*
 * Turns the text of an advanced query into a tree of conditions, or into a message saying why it
 * cannot. The text is first cut into tokens, and a recursive descent parser then reads them with
 * one shared position: or_chain() calls and_chain(), which calls primary(), which calls or_chain()
 * again for a parenthesis. NOT therefore binds tightest, then AND, then OR. The current field is
 * handed down by value, so a prefix covers just its own term or group. The first error ends the
 * parse and is passed up unchanged.
 */
#include "src/archive_search/query.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/text_fold.hpp"

namespace halvoren::archive_search {
namespace {

enum class TokenKind : std::uint8_t { Word, Phrase, Range, Colon, LeftParen, RightParen, And, Or, Not };

// `text` is filled only for Word, Phrase and Range; for the other kinds the kind says it all.
struct Token {
  TokenKind kind;
  std::string text;
};

std::string fixed(std::string_view english) { return std::string(uicore::translate(english)); }

// A closing bracket or a backslash does not end a word; it becomes part of it, and
// word_is_refused() then rejects the word.
bool is_word_stop(char32_t c) {
  return uicore::is_unicode_white_space(c) || c == U'"' || c == U'(' || c == U')' || c == U':' || c == U'[';
}

// The signs !, + and - are refused only at the start: "-draft" is an error, while "follow-up" is a
// plain word. The characters in the list below are refused anywhere in a word.
bool word_is_refused(std::string_view w) {
  if (!w.empty() && (w[0] == '!' || w[0] == '+' || w[0] == '-')) return true;
  return w.find_first_of("{}^~\\]&|") != std::string_view::npos;
}

// Works on code points, so that Unicode white space is recognised and no character is split. Each
// branch must move `i` forward or return, or the loop would not end.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view text) {
  const std::u32string cps = platform::utf8_to_utf32(text);
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < cps.size()) {
    const char32_t c = cps[i];
    if (uicore::is_unicode_white_space(c)) {
      ++i;
    } else if (c == U':') {
      out.push_back({TokenKind::Colon, {}});
      ++i;
    } else if (c == U'(') {
      out.push_back({TokenKind::LeftParen, {}});
      ++i;
    } else if (c == U')') {
      out.push_back({TokenKind::RightParen, {}});
      ++i;
    } else if (c == U'"' || c == U'[') {
      const char32_t close = c == U'"' ? U'"' : U']';
      std::u32string collected;
      ++i;
      bool closed = false;
      while (i < cps.size()) {
        // A backslash takes the next character as it is, so \" puts a quote inside a phrase
        // instead of closing it. The same holds inside a range.
        if (cps[i] == U'\\') {
          if (i + 1 >= cps.size()) return std::unexpected(fixed(uicore::translatable("Trailing escape.")));
          collected.push_back(cps[i + 1]);
          i += 2;
        } else if (cps[i] == close) {
          ++i;
          closed = true;
          break;
        } else {
          collected.push_back(cps[i++]);
        }
      }
      if (!closed) return std::unexpected(fmt::format("Missing closing {}.", close == U'"' ? "\"" : "]"));
      std::string t = platform::utf32_to_utf8(collected);
      // Trimming is only for the test; the token keeps its outer spaces.
      if (uicore::trim_unicode(t).empty()) return std::unexpected(fixed(uicore::translatable("Empty phrase or range.")));
      out.push_back({c == U'"' ? TokenKind::Phrase : TokenKind::Range, std::move(t)});
    } else {
      // Each character that stops a word was handled by a branch above, so the word has at least
      // one character and `i` moves on.
      std::size_t j = i;
      while (j < cps.size() && !is_word_stop(cps[j])) ++j;
      std::string w = platform::utf32_to_utf8(cps.substr(i, j - i));
      i = j;
      if (word_is_refused(w))
        return std::unexpected(fixed(uicore::translatable("Unsupported operator. Use AND, OR, NOT; quote literal special characters.")));
      // Operators count only in capitals and unquoted: "and" is an ordinary word, and a quoted
      // "AND" is a phrase that can be searched for.
      if (w == "AND") {
        out.push_back({TokenKind::And, {}});
      } else if (w == "OR") {
        out.push_back({TokenKind::Or, {}});
      } else if (w == "NOT") {
        out.push_back({TokenKind::Not, {}});
      } else {
        out.push_back({TokenKind::Word, std::move(w)});
      }
    }
  }
  return out;
}

QueryNodePtr node(auto value) {
  auto n = std::make_unique<QueryNode>();
  n->value = std::move(value);
  return n;
}

// Keeps references to the token list and the field list, so both must outlive the parser and stay
// where they are.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, std::vector<QueryField>& fields) : t_(tokens), fields_(fields) {}
  std::size_t position() const { return pos_; }

  // Builds to the left: "a OR b OR c" becomes (or (or a b) c). Neighbours in a chain share one
  // depth; only nesting raises it.
  std::expected<QueryNodePtr, std::string> or_chain(QueryField field, std::size_t depth) {
    auto left = and_chain(field, depth);
    if (!left) return left;
    QueryNodePtr acc = std::move(*left);
    while (pos_ < t_.size() && t_[pos_].kind == TokenKind::Or) {
      ++pos_;
      auto right = and_chain(field, depth);
      if (!right) return right;
      acc = node(QueryNode::Or{std::move(acc), std::move(*right)});
    }
    return acc;
  }

  std::expected<QueryNodePtr, std::string> and_chain(QueryField field, std::size_t depth) {
    auto left = primary(field, depth);
    if (!left) return left;
    QueryNodePtr acc = std::move(*left);
    while (pos_ < t_.size()) {
      // Two terms side by side are joined as if AND stood between them, so "a b OR c" becomes (or
      // (and a b) c).
      const TokenKind k = t_[pos_].kind;
      if (k == TokenKind::And) {
        ++pos_;
      } else if (k != TokenKind::Word && k != TokenKind::Phrase && k != TokenKind::LeftParen &&
                 k != TokenKind::Not) {
        // A range does not start an implied AND: at the top level, `a [x]` stops here and is
        // reported as "Unexpected token 2."
        break;
      }
      auto right = primary(field, depth);
      if (!right) return right;
      acc = node(QueryNode::And{std::move(acc), std::move(*right)});
    }
    return acc;
  }

  std::expected<QueryNodePtr, std::string> primary(QueryField field, std::size_t depth) {
    // NOT and parentheses each add a level, so this test bounds the recursion, even for a long run
    // of NOT.
    if (depth > kMaxQueryDepth) return std::unexpected(fixed(uicore::translatable("Query nesting exceeds 32 levels.")));
    if (pos_ < t_.size() && t_[pos_].kind == TokenKind::Not) {
      ++pos_;
      // The operand is a single primary, not a chain: "NOT a b" becomes (and (not a) b).
      auto child = primary(field, depth + 1);
      if (!child) return child;
      return node(QueryNode::Not{std::move(*child)});
    }
    // A word is a field name only if a colon token follows, which needs a look one token ahead. A
    // quoted name does not qualify, as it is a Phrase.
    if (pos_ + 1 < t_.size() && t_[pos_].kind == TokenKind::Word && t_[pos_ + 1].kind == TokenKind::Colon) {
      auto f = parse_query_field(t_[pos_].text);
      if (!f) return std::unexpected(f.error());
      // Each use is recorded, so a field named twice in the query appears twice in the list.
      fields_.push_back(*f);
      field = *f;
      pos_ += 2;
    }
    if (pos_ >= t_.size()) return std::unexpected(fixed(uicore::translatable("Expected a term after operator or field.")));
    const Token& tok = t_[pos_];
    // Counts from 1 for the messages below: in "subject:NOT a" the NOT after the prefix is
    // reported as token 3.
    const std::size_t here = pos_ + 1;
    ++pos_;
    switch (tok.kind) {
      case TokenKind::LeftParen: {
        auto inner = or_chain(field, depth + 1);
        if (!inner) return inner;
        if (pos_ >= t_.size() || t_[pos_].kind != TokenKind::RightParen)
          return std::unexpected(fixed(uicore::translatable("Missing closing parenthesis.")));
        ++pos_;
        return inner;
      }
      case TokenKind::Range: {
        if (field != QueryField::Date) return std::unexpected(fmt::format("Expected a term at token {}.", here));
        // The separator is TO in capitals with a plain space on each side, four characters in all.
        // In "2024-01-05 TO 2024-02-01" it is found at 10, and the end date starts at 14.
        const std::size_t cut = tok.text.find(" TO ");
        if (cut == std::string::npos) return std::unexpected(fixed(uicore::translatable("Use date:[YYYY-MM-DD TO YYYY-MM-DD].")));
        auto from = check_query_date(uicore::trim_unicode(std::string_view(tok.text).substr(0, cut)));
        if (!from) return std::unexpected(from.error());
        auto to = check_query_date(uicore::trim_unicode(std::string_view(tok.text).substr(cut + 4)));
        if (!to) return std::unexpected(to.error());
        // With four-digit years in the checked form, comparing the strings compares the dates. An
        // end given as "*" has no date to compare.
        if (*from != "*" && *to != "*" && *from > *to)
          return std::unexpected(fixed(uicore::translatable("Date range starts after it ends.")));
        return node(QueryNode::DateRange{std::move(*from), std::move(*to)});
      }
      case TokenKind::Phrase:
      case TokenKind::Word: {
        if (field == QueryField::Date) {
          auto d = check_query_date(tok.text);
          if (!d) return std::unexpected(d.error());
          // A single date is a range that starts and ends on the same day.
          return node(QueryNode::DateRange{*d, *d});
        }
        if (field == QueryField::Has) {
          if (!ascii_equal_fold(tok.text, "attachment")) return std::unexpected(fixed(uicore::translatable("Use has:attachment.")));
          return node(QueryNode::HasAttachment{});
        }
        std::string lowered = fold_text(tok.text);
        // Only unquoted words have wildcards; in a phrase, * and ? stay ordinary characters of the
        // term.
        if (tok.kind == TokenKind::Word && lowered.find_first_of("*?") != std::string::npos) {
          // Everything except the two wildcards is escaped, so a dot matches only a dot. The word
          // inv?ice* gives the pattern inv.ice.*
          std::string pattern;
          const std::u32string cps = platform::utf8_to_utf32(lowered);
          for (char32_t c : cps) {
            if (c == U'*') {
              pattern += ".*";
            } else if (c == U'?') {
              pattern += ".";
            } else {
              pattern += text_search::escape_regex_literal(platform::utf32_to_utf8(std::u32string(1, c)));
            }
          }
          // The pattern is already folded, so the regex itself compares case exactly. Dots also
          // match line breaks, which lets * reach across lines, and a pattern that does not
          // compile becomes the query's error.
          auto re = text_search::Regex::compile(pattern, {.case_insensitive = false,
                                                          .dot_matches_newline = true,
                                                          .max_program_bytes = kMaxWildcardProgramBytes});
          if (!re) return std::unexpected(re.error());
          return node(QueryNode::Wildcard{std::move(*re), field});
        }
        return node(QueryNode::Term{std::move(lowered), field});
      }
      default: return std::unexpected(fmt::format("Expected a term at token {}.", here));
    }
  }

 private:
  const std::vector<Token>& t_;
  std::vector<QueryField>& fields_;
  std::size_t pos_ = 0;
};

const char* field_name(QueryField f) {
  // Indexed by the numeric value of the field, so the names must stay in the order in which
  // QueryField declares its values.
  static const char* names[] = {"subject", "from", "to", "cc", "bcc", "body", "attachment", "folder", "date", "has", "any"};
  return names[static_cast<int>(f)];
}

}  // namespace

std::expected<ParsedQuery, std::string> parse_advanced_query(std::string_view text) {
  // The byte limit is tested before any token is made, and the token limit before parsing, so the
  // work done for a long input stays bounded.
  if (text.size() > kMaxQueryBytes) return std::unexpected(fixed(uicore::translatable("Query exceeds 8192 bytes.")));
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(tokens.error());
  if (tokens->empty()) return std::unexpected(fixed(uicore::translatable("Enter a query.")));
  if (tokens->size() > kMaxQueryTokens) return std::unexpected(fixed(uicore::translatable("Query exceeds 256 tokens.")));
  ParsedQuery q;
  Parser p(*tokens, q.fields);
  auto root = p.or_chain(QueryField::Any, 0);
  if (!root) return std::unexpected(root.error());
  // The parser stops at a token it cannot continue with. In "a )" it stops after the first token,
  // and the leftover parenthesis is reported as token 2.
  if (p.position() < tokens->size()) return std::unexpected(fmt::format("Unexpected token {}.", p.position() + 1));
  q.root = std::move(*root);
  return q;
}

std::expected<QueryField, std::string> parse_query_field(std::string_view word) {
  // Any is left out, so "any:" is refused as an unknown field. Letter case is ignored for ASCII
  // letters, so "Subject:" is accepted.
  static constexpr QueryField order[] = {QueryField::Subject, QueryField::From, QueryField::To, QueryField::Cc,
                                         QueryField::Bcc, QueryField::Body, QueryField::Attachment,
                                         QueryField::Folder, QueryField::Date, QueryField::Has};
  for (QueryField f : order)
    if (ascii_equal_fold(word, field_name(f))) return f;
  return std::unexpected(fmt::format(
      "Unknown field '{}'. Use subject, from, to, cc, bcc, body, attachment, folder, date, or has.", word));
}

// Accepts "*" or a real calendar date in its exact written form, and returns the text unchanged.
std::expected<std::string, std::string> check_query_date(std::string_view text) {
  if (text == "*") return std::string(text);
  auto invalid = [&] { return std::unexpected(fmt::format("Invalid date '{}'; use YYYY-MM-DD.", text)); };
  // %Y-%m-%d: a year of digits (an optional sign), then one or two digits
  // for month and day, and nothing after.
  std::size_t i = 0;
  // Reads up to `max` digits from the shared position `i` and moves it past them; false means that
  // there was no digit at all.
  auto digits = [&](std::size_t max, long& value) {
    const std::size_t start = i;
    value = 0;
    while (i < text.size() && i - start < max && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    return i > start;
  };
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long y = 0, m = 0, d = 0;
  // The parts are tested strictly from left to right, as each one moves `i`. Nine digits for the
  // year still fit in a 32-bit long.
  if (!digits(9, y) || i >= text.size() || text[i++] != '-' || !digits(2, m) || i >= text.size() ||
      text[i++] != '-' || !digits(2, d) || i != text.size())
    return invalid();
  if (negative) y = -y;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                        std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // The range is tested on the number as read, because std::chrono::year cannot hold a value
  // beyond it reliably. ok() refuses days that do not exist, such as 2023-02-29.
  if (y < -32767 || y > 32767 || !ymd.ok()) return invalid();
  const std::string back = y < 0 ? fmt::format("-{:04}-{:02}-{:02}", -y, m, d) : fmt::format("{:04}-{:02}-{:02}", y, m, d);
  // Writing the date back and comparing catches loose spellings: "2024-1-5" is a valid date but
  // comes back as "2024-01-05", so it is refused, as is a leading plus sign.
  if (back != text) return std::unexpected(fixed(uicore::translatable("Dates must use YYYY-MM-DD.")));
  return std::string(text);
}

// Writes the tree in prefix form, with folded terms and a field name unless the field is Any:
// "subject:A OR NOT b" gives (or subject:a (not b)).
std::string describe_query(const QueryNode& n) {
  struct V {
    std::string operator()(const QueryNode::Term& t) const {
      return t.field == QueryField::Any ? t.text : std::string(field_name(t.field)) + ":" + t.text;
    }
    std::string operator()(const QueryNode::Wildcard& w) const {
      // The tilde marks a regex, and what follows is the built pattern rather than the typed word:
      // inv* is shown as ~inv.*
      return std::string(w.field == QueryField::Any ? "" : std::string(field_name(w.field)) + ":") + "~" +
             w.regex.pattern();
    }
    std::string operator()(const QueryNode::DateRange& r) const { return "date:[" + r.from + ".." + r.to + "]"; }
    std::string operator()(const QueryNode::HasAttachment&) const { return "has:attachment"; }
    std::string operator()(const QueryNode::And& a) const {
      return "(and " + describe_query(*a.left) + " " + describe_query(*a.right) + ")";
    }
    std::string operator()(const QueryNode::Or& o) const {
      return "(or " + describe_query(*o.left) + " " + describe_query(*o.right) + ")";
    }
    std::string operator()(const QueryNode::Not& x) const { return "(not " + describe_query(*x.child) + ")"; }
  };
  return std::visit(V{}, n.value);
}

}  // namespace halvoren::archive_search
