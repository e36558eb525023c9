#pragma once
// The search text the examiner types and an optional term list read from a
// text file, and what the matchers are given of them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::archive_search {

// How the typed text is read.
enum class QuerySyntax : std::uint8_t { Keywords = 0, Phrase = 1, Regex = 2, Advanced = 3 };
// "Keywords", "Phrase", "Regex", "Advanced".
std::string_view query_syntax_name(QuerySyntax syntax);

// The five match modes of the search forms, in the order they are offered.
enum class MatchMode : std::uint8_t { AnyWords = 0, AllWords = 1, ExactPhrase = 2, RegularExpression = 3, AdvancedQuery = 4 };

// Largest term-list file read (8 MiB; exactly this much is accepted).
inline constexpr std::uint64_t kMaxTermListBytes = 8ull * 1024 * 1024;

struct TermList {
  std::string name;                  // the file's own name
  std::vector<std::string> entries;  // trimmed, none empty, none "#...", no byte-equal repeats
};

struct KeywordInput {
  std::string text;
  QuerySyntax syntax = QuerySyntax::Keywords;
  bool all_words = false;
  std::optional<TermList> term_list;
  std::optional<std::string> list_error;
};

void set_match_mode(KeywordInput& input, MatchMode mode);
MatchMode match_mode(const KeywordInput& input);

// With `whole`: the trimmed text as the only term (none when it is empty);
// otherwise the text cut at Unicode white space and commas, empty pieces
// dropped, and pieces equal under ASCII case folding to an earlier one
// dropped (the first form stays).
std::vector<std::string> split_search_terms(std::string_view text, bool whole);

// The terms the matchers receive: the typed terms, then the list entries
// (not for Advanced) that do not equal, under ASCII case folding, one
// already collected.
std::vector<std::string> collect_search_terms(const KeywordInput& input);
// The one-line description of what is searched.
std::string term_list_summary(const KeywordInput& input);
// "{n} terms from {name}" ("1 term from {name}") of a loaded list.
std::string term_list_label(const TermList& list);
// The first error a regular-expression search would meet, or none.
std::optional<std::string> check_regex_input(const KeywordInput& input);
std::optional<std::string> compile_single_pattern(const std::string& pattern);

// Term-list file bytes to text: a UTF-8 mark, else a UTF-16 mark (LE/BE),
// else UTF-8 when valid, else Windows-1252.
std::string decode_term_list_bytes(std::span<const std::uint8_t> bytes);
// The entries of a decoded term-list text.
std::vector<std::string> term_list_entries(std::string_view text);
// Reads a term-list file into `input` (see the load rules: a failure
// removes the list and sets list_error; success clears list_error).
void load_term_list(KeywordInput& input, const std::filesystem::path& path);

}  // namespace halvoren::archive_search
