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

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  auto re = std::make_shared<const RE2>(piece(pattern), re2_options(options));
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
    if (impl->set.Add(piece(p), &error) < 0) return std::unexpected(RegexSetError{RegexSetError::Kind::Pattern, error});
  }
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
  std::sort(v.begin(), v.end());
  out.assign(v.begin(), v.end());
  return out;
}

std::string escape_regex_literal(std::string_view text) { return RE2::QuoteMeta(piece(text)); }

}  // namespace halvoren::text_search
