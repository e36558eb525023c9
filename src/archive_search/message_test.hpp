#pragma once
// Testing one message against a search: the field texts of the message
// (read on first use), the boolean walk over a query tree with a per-message
// cache of lower-cased field texts, the any-word and all-words tests with
// the field credited and its context snippet, and the HTML-to-text
// conversion used for searching.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/archive_search/matcher.hpp"
#include "src/archive_search/query.hpp"
#include "src/archive_search/records.hpp"

namespace halvoren::archive_search {

// One message as a search sees it. Texts that cost a read (body,
// attachment names, recipient tables) are produced only when asked for.
class SearchMessage {
 public:
  virtual ~SearchMessage() = default;
  virtual std::string_view subject() = 0;
  virtual std::string_view sender() = 0;
  virtual std::string_view display_to() = 0;
  virtual std::int64_t received() = 0;  // FILETIME, 0 when absent
  // The people texts the any-word and all-words tests try, in order.
  virtual std::vector<std::string_view> people() = 0;
  // The body as search text; empty when there is none.
  virtual std::string_view body() = 0;
  // True when the body (as body() gives it) is known to be all ASCII, so a
  // test need not look at its bytes again to know it; false when unknown.
  virtual bool body_known_ascii() const { return false; }
  virtual const std::vector<std::string>& attachment_names() = 0;
  // The texts of one query field, as stored (not lower-cased).
  virtual std::vector<std::string> query_texts(QueryField field) = 0;
  // Why a part a test asked for could not be read (the message then counts
  // as not read, never as checked); nothing while every read succeeded.
  virtual std::optional<std::string> read_failure() const { return std::nullopt; }
  // The parts of the message that are there but could not be read, in the
  // words of the walk that opens each message ("recipients not read:
  // ..."); none while every part was read.
  virtual std::vector<std::string> not_read_marks() const { return {}; }
};

// Subject when subject is on; from, to and cc when from_to is on; body when
// body is on; attachment when attach is on.
std::vector<QueryField> fields_from_search_options(const SearchOptions& options);

// "YYYY-MM-DD" in UTC; empty for zero or negative times.
std::string filetime_to_ymd(std::int64_t filetime);

// The lower-cased texts of each field of one message, each gathered once.
class FieldTextCache {
 public:
  explicit FieldTextCache(SearchMessage& message) : message_(message) {}
  const std::vector<std::string>& texts(QueryField field);
  // How many times a field's texts were gathered (tests).
  std::size_t reads(QueryField field) const { return reads_[static_cast<std::size_t>(field)]; }

 private:
  SearchMessage& message_;
  std::array<std::optional<std::vector<std::string>>, 11> cache_;
  std::array<std::size_t, 11> reads_{};
};

// The leaf tests over a field's (lower-cased) texts.
bool leaf_matches(const QueryNode& leaf, const std::vector<std::string>& texts);

using LeafTester = std::function<bool(QueryField, const QueryNode&)>;
bool eval_query_node(const QueryNode& node, const std::vector<QueryField>& searched, const LeafTester& test);
// eval_query_node with the leaf tester over a FieldTextCache of `message`.
bool message_matches_query(const ParsedQuery& query, const std::vector<QueryField>& searched,
                           FieldTextCache& cache);

// The snippet around a match: 40 characters either side, white space runs
// made single spaces, control characters made spaces, "..." where cut.
// `ascii`: the text is known to be all ASCII (one code point a byte).
std::string context_snippet(std::string_view text, std::size_t offset, std::size_t term_chars, bool ascii = false);

// HTML to search text: tags become one space, script and style elements
// are dropped with their contents, six entities are decoded in one pass.
std::string html_to_search_text(std::string_view html);

struct FieldMatch {
  std::string term;
  std::string snippet;
  std::uint32_t term_index = kNoTerm;
  std::uint32_t offset = 0;  // the match's byte offset in the (folded) text
};
// Folds `text` when asked, finds the first match and cuts the snippet from
// the text as passed in; `ascii`: the text is known to be all ASCII.
std::optional<FieldMatch> match_field(bool fold, const KeywordMatcher& matcher, std::string_view text,
                                      bool ascii = false);

struct MessageMatch {
  std::string term;
  std::string snippet;
  HitBadge badge = HitBadge::Subject;
  std::uint32_t term_index = kNoTerm;
  std::uint32_t offset = 0;
  std::uint16_t part = 0;  // the person (FROM/TO) or attachment (ATTACH) credited
};

// A hit's snippet made again from the message: the credited text of
// `badge` (`part` picks the person or attachment) cut at `offset` for the
// term; the query's fixed text for QUERY.
std::string rebuild_snippet(SearchMessage& message, HitBadge badge, std::uint16_t part, std::uint32_t offset,
                            std::string_view term, bool has_term);
// The whole test of one message: any word, all words, or the query.
std::optional<MessageMatch> test_search_message(SearchMessage& message, bool all_words, const SearchOptions& options,
                                                const KeywordMatcher& matcher);

}  // namespace halvoren::archive_search
