#pragma once
// The records every search of one archive shares: its options, one hit,
// the events of the search workers, the field badge of a hit, a loose
// message prepared for searching, the loaded preview of a hit and a
// completed search kept for reopening.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/archive_search/keyword_input.hpp"

namespace halvoren::archive_search {

struct SearchOptions {
  std::optional<std::uint64_t> scope;  // a folder ordinal (the newer layout's worker: a folder node id)
  bool ignore_case = true;
  bool subject = true;
  bool body = true;
  bool from_to = true;
  bool attach = true;
  QuerySyntax mode = QuerySyntax::Keywords;
};

// Keywords and Phrase always compare lower-cased texts: their automaton
// holds lower-cased terms, so without folding capitalised text is missed.
bool effective_ignore_case(const SearchOptions& options);

enum class HitBadge : std::uint8_t { Subject = 0, Body = 1, FromTo = 2, Attach = 3, Spoken = 4, Query = 5 };
// "SUBJ", "BODY", "FROM/TO", "ATTACH", "SPOKEN", "QUERY" through the lookup.
std::string_view hit_badge_label(HitBadge badge);

struct SearchHit {
  std::string folder;
  std::string subject;
  std::string sender;
  std::string display_to;
  std::string term;
  std::string snippet;
  std::uint64_t folder_ref = 0;
  std::int64_t received = 0;  // FILETIME, signed (0 when absent)
  std::uint32_t node_id = 0;
  HitBadge badge = HitBadge::Subject;
  bool operator==(const SearchHit&) const = default;
};

// One immutable hit list: the window's results and a kept recent search
// hold the same list, never a copy.
using SharedHits = std::shared_ptr<const std::vector<SearchHit>>;

struct SearchProgress {
  std::uint64_t folder_ref = 0;
  std::uint64_t checked = 0;
  std::uint64_t total = 0;
  std::string folder;
};
struct SearchBatch {
  std::vector<SearchHit> hits;  // at most kBatchHits
};
struct SearchFinished {
  bool limit_reached = false;
  std::uint64_t hits = 0;
  std::uint64_t checked = 0;
  std::vector<std::string> skipped_folders;  // "{folder} ({n} messages not searched)" or a folder label
  std::uint64_t unread = 0;                  // messages that could not be opened
};
struct SearchFailed {
  std::string text;
};
using SearchEvent = std::variant<SearchProgress, SearchBatch, SearchFinished, SearchFailed>;

inline constexpr std::size_t kBatchHits = 50;
inline constexpr std::uint64_t kDefaultHitCap = 1'000'000;

// A message of a folder of loose files (or an OLM archive) prepared for a
// search.
struct LooseSearchItem {
  std::string folder;
  std::string subject;
  std::string from;
  std::string from_address;
  std::string to, cc, bcc;
  std::string text_body;
  std::string html_body;
  std::vector<std::string> attachment_names;
  std::int64_t time = 0;
  std::uint32_t loose_id = 0;
};

struct HitExportItem {
  std::string folder;
  std::uint32_t node_id = 0;
  std::string subject;
};

struct ExportStarted {
  std::uint64_t total = 0;
};
struct ExportProgress {
  std::uint64_t done = 0;
};
struct ExportDone {
  std::filesystem::path destination;
  std::uint64_t exported = 0;
};
struct ExportFailed {
  std::string error;
};
using ExportEvent = std::variant<ExportStarted, ExportProgress, ExportDone, ExportFailed>;

struct HitPreview {
  std::string sender;
  std::string to_line;
  std::string subject;
  std::string body_text;
  std::string html_body;
  std::int64_t received = 0;
  std::uint32_t node_id = 0;
};

struct RecentSearch {
  SearchOptions options;
  std::string outcome;
  std::string query_text;
  std::string last_query;
  SharedHits hits;
  std::int64_t finished_at = 0;
  std::uint64_t checked = 0;
  bool all_words = false;
  bool limit_reached = false;
};

}  // namespace halvoren::archive_search
