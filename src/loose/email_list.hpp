#pragma once
// GUI-free state of the e-mail folder view: one display and search row per
// entry, the folder list derived from relative paths, and the filtered
// visible list with body snippets. The view draws from these.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/loose/folder_scan.hpp"

namespace halvoren::loose {

// "Name <address>", or whichever is present, or "".
std::string format_person(std::string_view name, std::string_view address);
// format_person of each, joined by "; " by position (a person with
// neither name nor address is an empty entry between its separators).
std::string format_people(const std::vector<AddressEntry>& people);

// A FILETIME as "%Y-%m-%d %H:%M:%S UTC"; "" for 0 or less.
std::string filetime_utc_text(std::int64_t filetime);
// Whole Unix seconds of a FILETIME (0 for 0 or less).
std::int64_t filetime_to_unix(std::int64_t filetime);

struct EmailRow {
  std::string subject;  // "(no subject)" when empty
  std::string sender;
  std::string meta;         // "[KIND] date  ·  rel_path"
  std::string search_text;  // lower-cased subject, sender, date as written, kind, rel_path
  std::string rel_path;
  std::size_t attachment_count = 0;
};

using DateTextFn = std::function<std::string(std::int64_t filetime)>;
// The row of one entry; the date text comes from `date_text` (the display
// zone of the settings), UTC when none is given.
EmailRow loose_message_search_text(const EmailEntry& entry, const DateTextFn& date_text = {});
std::vector<EmailRow> loose_filter_texts(const std::vector<EmailEntry>& entries, const DateTextFn& date_text = {});

struct EmailFolderRow {
  std::string path;
  std::string name;
  std::size_t depth = 0;
  std::size_t count = 0;
  bool operator==(const EmailFolderRow&) const = default;
};
// Folders of the rows' relative paths with every ancestor, in byte order.
std::vector<EmailFolderRow> build_email_folder_rows(const std::vector<EmailRow>& rows);
// Clears a folder filter that no longer names a folder of the list.
void keep_folder_filter_valid(std::string& folder_filter, const std::vector<EmailFolderRow>& folders);

// The passage around a match at byte offset p of length n (46 bytes each
// side, white-space runs as one space, "…" where the body goes on).
std::string body_snippet(std::string_view body, std::size_t p, std::size_t n);

using HtmlToLineFn = std::function<std::string(std::string_view html)>;
// A small stand-in for the report renderer: tags dropped, common entities
// decoded, white-space runs as one space.
std::string html_to_single_line_basic(std::string_view html);

struct EmailFilterState {
  std::string filter_text;
  bool filter_body = false;
  std::string folder_filter;
  std::vector<std::size_t> visible;
  std::vector<std::optional<std::string>> snippets;
  std::vector<std::optional<std::string>> body_cache;
  // What `visible` was computed for; row count SIZE_MAX marks it stale.
  std::string cached_query;
  std::string cached_folder;
  bool cached_body = false;
  std::size_t cached_rows = SIZE_MAX;
  void mark_stale() { cached_rows = SIZE_MAX; }
  void clear_body_cache() { body_cache.clear(); }
};

// Brings `visible` and `snippets` up to date; returns whether it recomputed.
bool update_email_visible(EmailFilterState& state, const std::vector<EmailRow>& rows,
                          const std::vector<EmailEntry>& entries, const HtmlToLineFn& html_to_line = {});

// One row of the communication-map input.
struct StoredMeta {
  std::string subject;
  std::string from_display;
  std::string to_display;
  std::int64_t date_filetime = 0;
};
// The sender-and-recipients row of an entry: format_person of its sender
// (the first From person) and format_people of its To list, kept only when
// both texts are non-empty.
std::optional<StoredMeta> loose_person_row(const EmailEntry& entry);
// The rows of the entries that have one, in list order.
std::vector<StoredMeta> loose_person_rows(const std::vector<EmailEntry>& entries);

// One message offered to the review import's matcher.
struct ReviewCandidate {
  std::string folder;
  std::string subject;
  std::string sender_name;
  std::string sender_address;
  std::string recipients;
  std::vector<std::string> attachment_names;
  std::uint32_t reserved_a = 0;
  std::uint32_t reserved_b = 0;
  std::int64_t sent_unix = 0;
  std::int64_t received_unix = 0;
  std::uint32_t loose_id = 0;
};
// Entries whose rel_path has a loose id; the folder text comes from
// `folder_text` (review_folder_text of scan_status.hpp).
std::vector<ReviewCandidate> review_candidates(const std::vector<EmailEntry>& entries,
                                               const std::map<std::string, std::uint32_t>& ids,
                                               const std::function<std::string(std::string_view)>& folder_text);

// Keyboard commands of the list, applied in order.
enum class ListNav { Up, Down, Home, End, PageUp, PageDown, Space, SelectAll };
struct ListNavResult {
  std::optional<std::size_t> select;  // entry index to select when a move happened
  std::vector<std::pair<std::string, bool>> mark_requests;  // (rel_path, mark)
};
// `marked` tells whether a rel_path is marked (for Space).
ListNavResult apply_list_nav(const std::vector<std::size_t>& visible, const std::vector<EmailRow>& rows,
                             std::optional<std::size_t> selected, const std::vector<ListNav>& keys, bool shift,
                             std::size_t page, const std::function<bool(const std::string&)>& marked);

}  // namespace halvoren::loose
