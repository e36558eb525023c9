#pragma once
// The advanced query language: words and quoted phrases, field prefixes
// (from:, subject:, ...), date ranges in square brackets, has:attachment,
// AND, OR, NOT and parentheses. Parsing either gives the whole tree or one
// error text; it never partly succeeds.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/text_search/regex.hpp"

namespace halvoren::archive_search {

enum class QueryField : std::uint8_t {
  Subject = 0, From = 1, To = 2, Cc = 3, Bcc = 4, Body = 5, Attachment = 6, Folder = 7, Date = 8, Has = 9, Any = 10,
};

inline constexpr std::size_t kMaxQueryBytes = 8192;
inline constexpr std::size_t kMaxQueryTokens = 256;
inline constexpr std::size_t kMaxQueryDepth = 32;
inline constexpr std::int64_t kMaxWildcardProgramBytes = 1024 * 1024;

struct QueryNode;
using QueryNodePtr = std::unique_ptr<QueryNode>;

struct QueryNode {
  struct Term {
    std::string text;  // lower-cased
    QueryField field;
  };
  struct Wildcard {
    text_search::Regex regex;
    QueryField field;
  };
  struct DateRange {
    std::string from, to;  // "YYYY-MM-DD" or "*"
    QueryField field = QueryField::Date;
  };
  struct HasAttachment {
    QueryField field = QueryField::Has;
  };
  struct And {
    QueryNodePtr left, right;
  };
  struct Or {
    QueryNodePtr left, right;
  };
  struct Not {
    QueryNodePtr child;
  };
  std::variant<Term, Wildcard, DateRange, HasAttachment, And, Or, Not> value;
};

struct ParsedQuery {
  std::vector<QueryField> fields;  // one per field prefix, in order, repeats kept
  QueryNodePtr root;
};

std::expected<ParsedQuery, std::string> parse_advanced_query(std::string_view text);
std::expected<QueryField, std::string> parse_query_field(std::string_view word);
std::expected<std::string, std::string> check_query_date(std::string_view text);

// A readable form of a tree for tests and diagnostics:
// (and a b), (or a b), (not a), subject:a, date:[x..y], has:attachment, ~wild.
std::string describe_query(const QueryNode& node);

}  // namespace halvoren::archive_search
