#pragma once
// A thin wrapper over RE2 (linear time on hostile input): one compiled
// expression, and a set of expressions that tells in one pass which of
// them match somewhere in a text. Errors are RE2's own texts.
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

struct RegexOptions {
  bool case_insensitive = true;
  bool dot_matches_newline = false;
  std::int64_t max_program_bytes = 8 * 1024 * 1024;
};

class Regex {
 public:
  static std::expected<Regex, std::string> compile(std::string_view pattern, const RegexOptions& options);
  // Byte offset of the first (leftmost) match, or none.
  std::optional<std::size_t> first_match_start(std::string_view text) const;
  bool matches(std::string_view text) const;
  const std::string& pattern() const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

class RegexSet {
 public:
  // All patterns with the same options; the set's whole memory budget is
  // options.max_program_bytes.
  static std::expected<RegexSet, std::string> compile(const std::vector<std::string>& patterns,
                                                      const RegexOptions& options);
  // Indices of every pattern that matches somewhere in `text`, ascending.
  std::vector<std::size_t> matching(std::string_view text) const;

 private:
  struct Impl;
  explicit RegexSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// `text` with every character that has a meaning in a pattern escaped, so
// the pattern matches exactly that text.
std::string escape_regex_literal(std::string_view text);

}  // namespace halvoren::text_search
