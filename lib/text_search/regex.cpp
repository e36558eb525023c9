/*
 * Turns the wrapper's options and texts into RE2 calls and RE2's pointer results back into byte
 * offsets. A pattern may first be rewritten so that \s covers Unicode white space; it is then
 * compiled once and held through a shared const pointer, so copies refer to the same program. The
 * search for several matches calls the single search again from a moving position, and the set
 * search keeps "nothing matched" apart from "no answer".
 */
#include "lib/text_search/regex.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

namespace halvoren::text_search {
namespace {

RE2::Options re2_options(const RegexOptions& o) {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingUTF8);
  opt.set_case_sensitive(!o.case_insensitive);
  opt.set_dot_nl(o.dot_matches_newline);
  opt.set_max_mem(o.max_program_bytes);
  opt.set_log_errors(false);
  return opt;
}

// The result borrows the bytes of s, so the text must outlive the pieces made from it, submatches
// included.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The White_Space characters as the inside of a character class.
constexpr std::string_view kWhiteSpaceClassBody =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// Length of the UTF-8 character that starts at i (1 for a stray byte).
std::size_t char_length_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes; a lone continuation byte such as
  // 0xA9 fits no case and counts as one.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

// Copies the pattern in one pass and tracks whether it is inside brackets, because \s needs
// brackets of its own outside a class but bare ranges inside one.
std::string with_unicode_white_space(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      if (n == 's') {
        if (in_class) {
          out += kWhiteSpaceClassBody;
        } else {
          out += '[';
          out += kWhiteSpaceClassBody;
          out += ']';
        }
      } else if (n == 'S' && !in_class) {
        out += "[^";
        out += kWhiteSpaceClassBody;
        out += ']';
      } else {
        // Other escapes are copied as a pair: in \\s the second backslash is used up here and the
        // s stays a literal, and \[ or \] leaves in_class alone.
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A leading '^' and a ']' right after the opening are part of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      // Copied here so that the test further down does not take it for the end of the class.
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // A POSIX class such as [:alpha:] stays as written.
      const std::size_t close = p.find(":]", i + 2);
      // The ] of ":]" would otherwise close the class too early. Without a closing ":]" the [ is
      // copied as a plain member.
      if (close != std::string_view::npos) {
        out.append(p.substr(i, close + 2 - i));
        i = close + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

std::string_view RegexMatch::group(std::string_view text, std::size_t n) const {
  if (n == 0) return text.substr(start, end - start);
  if (n > groups.size() || !groups[n - 1]) return {};
  return text.substr(groups[n - 1]->start, groups[n - 1]->end - groups[n - 1]->start);
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  const std::string source = options.unicode_white_space ? with_unicode_white_space(pattern) : std::string(pattern);
  auto re = std::make_shared<const RE2>(piece(source), re2_options(options));
  if (!re->ok()) return std::unexpected(re->error());
  return Regex(std::move(re));
}

std::optional<std::size_t> Regex::first_match_start(std::string_view text) const {
  re2::StringPiece m;
  const re2::StringPiece t = piece(text);
  if (!re_->Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  return static_cast<std::size_t>(m.data() - t.data());
}

bool Regex::matches(std::string_view text) const { return RE2::PartialMatch(piece(text), *re_); }

// The whole text goes to RE2 with a start offset, not a substring, so the offsets stay relative to
// the full text. A `from` equal to the size is allowed, since an empty match can sit at the end.
std::optional<RegexMatch> Regex::first_match(std::string_view text, std::size_t from, bool capture_groups) const {
  if (from > text.size()) return std::nullopt;
  const int groups = capture_groups ? re_->NumberOfCapturingGroups() : 0;
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups) + 1);
  const re2::StringPiece t = piece(text);
  if (!re_->Match(t, from, t.size(), RE2::UNANCHORED, sub.data(), groups + 1)) return std::nullopt;
  RegexMatch m;
  m.start = static_cast<std::size_t>(sub[0].data() - t.data());
  m.end = m.start + sub[0].size();
  m.groups.resize(static_cast<std::size_t>(groups));
  for (int g = 1; g <= groups; ++g) {
    // Null data marks a group that took no part; a group that matched nothing but did take part
    // gets a span of length zero.
    if (sub[g].data() == nullptr) continue;
    const auto s = static_cast<std::size_t>(sub[g].data() - t.data());
    m.groups[g - 1] = RegexMatch::Span{s, s + sub[g].size()};
  }
  return m;
}

std::vector<RegexMatch> Regex::find_all(std::string_view text, std::size_t max_matches, bool capture_groups) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  while (out.size() < max_matches && pos <= text.size()) {
    auto m = first_match(text, pos, capture_groups);
    if (!m) break;
    if (m->end == m->start) {
      // An empty match at the end puts pos past the size, which ends the loop; staying in place
      // would find the same match forever.
      pos = m->end < text.size() ? m->end + char_length_at(text, m->end) : text.size() + 1;
    } else {
      pos = m->end;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

// With unicode_white_space this is the rewritten pattern, not the one passed to compile.
const std::string& Regex::pattern() const { return re_->pattern(); }

struct RegexSet::Impl {
  explicit Impl(const RE2::Options& o) : set(o, RE2::UNANCHORED) {}
  RE2::Set set;
};

std::expected<RegexSet, RegexSetError> RegexSet::compile(const std::vector<std::string>& patterns,
                                                         const RegexOptions& options) {
  auto impl = std::make_shared<Impl>(re2_options(options));
  for (const auto& p : patterns) {
    std::string error;
    const std::string source = options.unicode_white_space ? with_unicode_white_space(p) : p;
    // Add numbers the patterns from 0 in the order given, so the results of matching are indices
    // into `patterns`.
    if (impl->set.Add(piece(source), &error) < 0) {
      return std::unexpected(RegexSetError{RegexSetError::Kind::Pattern, error});
    }
  }
  // RE2 needs this step after the last Add and before the first Match.
  if (!impl->set.Compile()) return std::unexpected(RegexSetError{RegexSetError::Kind::TooLarge, {}});
  return RegexSet(std::move(impl));
}

std::expected<std::vector<std::size_t>, RegexSetError> RegexSet::matching(std::string_view text) const {
  std::vector<int> v;
  std::vector<std::size_t> out;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  if (!impl_->set.Match(piece(text), &v, &info)) {
    // No match, or no answer: the automaton ran out of memory, which must
    // never read as "nothing here".
    if (info.kind == RE2::Set::kNoError) return out;
    return std::unexpected(RegexSetError{RegexSetError::Kind::TooLarge, {}});
  }
  // RE2 promises no order for the indices, so they are sorted to be ascending.
  std::sort(v.begin(), v.end());
  out.assign(v.begin(), v.end());
  return out;
}

std::string escape_regex_literal(std::string_view text) { return RE2::QuoteMeta(piece(text)); }

}  // namespace halvoren::text_search
