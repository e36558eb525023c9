#pragma once
// A thin wrapper over RE2 (linear time on hostile input): one compiled
// expression, and a set of expressions that tells in one pass which of
// them match somewhere in a text. Errors are RE2's own texts, apart from
// a set too large for its budget, which is named (RegexSetError::TooLarge).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace halvoren::text_search {

// The memory an expression, or a whole set, may use for its compiled
// program and its matching automaton (RE2's max_mem). The largest fixed
// pattern list of the program (the body threat scan's 19 expressions, with
// counted runs such as {24,} and {1,255}) compiles as one set to about
// 7,600 instructions and matches within 1 MiB; 8 MiB leaves it ample room.
inline constexpr std::int64_t kDefaultRegexBudget = 8ll * 1024 * 1024;

struct RegexOptions {
  bool case_insensitive = true;
  bool dot_matches_newline = false;
  std::int64_t max_program_bytes = kDefaultRegexBudget;
  // "\s" (outside and inside a character class) stands for the characters
  // with the Unicode White_Space property instead of RE2's ASCII
  // [\t\n\f\r ]; "\b" keeps RE2's ASCII word boundary.
  bool unicode_white_space = false;
};

// One match: byte offsets of the whole match and of each capture group
// (index 1 upward; a group that took no part is absent).
struct RegexMatch {
  struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
  };
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<std::optional<Span>> groups;  // groups[0] is group 1

  // The text of group n (0 = the whole match); empty when it is absent.
  std::string_view group(std::string_view text, std::size_t n) const;
  bool has_group(std::size_t n) const { return n == 0 || (n <= groups.size() && groups[n - 1].has_value()); }
};

// Why a pattern set gives no answer. `TooLarge`: the set does not fit its
// budget, when compiled or while matching (RE2's out-of-memory), which is
// never "no match"; `Pattern`: a pattern does not compile (RE2's text).
struct RegexSetError {
  enum class Kind : std::uint8_t { Pattern, TooLarge };
  Kind kind = Kind::Pattern;
  std::string text;
  bool too_large() const { return kind == Kind::TooLarge; }
};

class Regex {
 public:
  static std::expected<Regex, std::string> compile(std::string_view pattern, const RegexOptions& options);
  // Byte offset of the first (leftmost) match, or none.
  std::optional<std::size_t> first_match_start(std::string_view text) const;
  bool matches(std::string_view text) const;
  // The leftmost match with its groups, searched from byte `from`. Without
  // `capture_groups` only the whole match is found (`groups` stays empty),
  // which costs RE2 one automaton pass instead of two.
  std::optional<RegexMatch> first_match(std::string_view text, std::size_t from = 0,
                                        bool capture_groups = true) const;
  // Every match from left to right, non-overlapping (leftmost-first, as
  // RE2 matches); after an empty match the search moves on one character.
  // At most `max_matches` are returned.
  std::vector<RegexMatch> find_all(std::string_view text, std::size_t max_matches = SIZE_MAX,
                                   bool capture_groups = true) const;
  const std::string& pattern() const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

class RegexSet {
 public:
  // All patterns with the same options; the set's whole memory budget is
  // options.max_program_bytes.
  static std::expected<RegexSet, RegexSetError> compile(const std::vector<std::string>& patterns,
                                                        const RegexOptions& options);
  // Indices of every pattern that matches somewhere in `text`, ascending;
  // TooLarge when the set ran out of memory on this text.
  std::expected<std::vector<std::size_t>, RegexSetError> matching(std::string_view text) const;

 private:
  struct Impl;
  explicit RegexSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The pattern with every "\s" written out as the class of the characters
// with the Unicode White_Space property (what `unicode_white_space` does).
std::string with_unicode_white_space(std::string_view pattern);

// `text` with every character that has a meaning in a pattern escaped, so
// the pattern matches exactly that text.
std::string escape_regex_literal(std::string_view text);

}  // namespace halvoren::text_search
