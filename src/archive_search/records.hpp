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

// No term is credited (a hit whose field gave no first match).
inline constexpr std::uint32_t kNoTerm = 0xFFFFFFFFu;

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
  // Where the texts above come from, so that a kept hit needs none of
  // them: the credited term's index, the match's byte offset in the
  // credited text and which text of the field it is (the person of
  // FROM/TO, the attachment of ATTACH).
  std::uint32_t term_index = kNoTerm;
  std::uint32_t match_offset = 0;
  std::uint16_t part = 0;
  bool operator==(const SearchHit&) const = default;
};

class HitList;
// One immutable hit list (hit_list.hpp): the window's results and a kept
// recent search hold the same list, never a copy.
using SharedHits = std::shared_ptr<const HitList>;

struct SearchProgress {
  std::uint64_t folder_ref = 0;
  std::uint64_t checked = 0;
  std::uint64_t total = 0;
  std::string folder;
};
struct SearchBatch {
  std::vector<SearchHit> hits;  // at most kBatchHits
};
// A message a search could not read, and why (the reader's own words).
struct UnreadMessage {
  std::uint32_t node_id = 0;
  std::string folder;
  std::string reason;
  bool operator==(const UnreadMessage&) const = default;
};
// The unread messages a final event names one by one; `unread` counts all.
inline constexpr std::size_t kUnreadListed = 1000;

struct SearchFinished {
  bool limit_reached = false;
  std::uint64_t hits = 0;
  std::uint64_t checked = 0;
  std::vector<std::string> skipped_folders;  // "{folder} ({n} messages not searched)" or a folder label
  // Messages that could not be read (opened, or a part their test needed):
  // never counted as checked and never a hit.
  std::uint64_t unread = 0;
  std::vector<UnreadMessage> unread_messages;  // the first kUnreadListed, in the order met
  // Parts of searched messages that are there but could not be read (a
  // recipient or an attachment table), each counted once with its reason
  // in the words of the walk that opens each message; the message itself
  // was searched and counted as checked.
  std::uint64_t parts_not_read = 0;
  std::vector<UnreadMessage> parts_not_read_listed;  // the first kUnreadListed, in the order met
};
struct SearchFailed {
  // Whether the search input itself was refused (the same for every
  // archive) or this archive could not be searched.
  enum class Kind { ArchiveFailed, QueryRejected };
  std::string text;
  Kind kind = Kind::ArchiveFailed;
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
  std::string folder;  // a loose message's: its path relative to the opened folder
  std::uint32_t node_id = 0;
  std::string subject;
  // The row the evidence source opens when it is not the node id (a loose
  // message's entry).
  std::optional<std::uint64_t> source_id;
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
  // The SHA-256 of the files written, read back from disk when the export
  // ended: the PST (the one-file form) and the manifest; empty for a file
  // that is not there.
  std::string sha256;
  std::string manifest_sha256;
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
