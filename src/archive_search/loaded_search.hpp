#pragma once
// Find in Archive over messages already parsed (a folder of loose MSG and
// EML files, or an OLM archive): one thread tests the items in order and
// sends the same events as the archive search.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/archive_search/hit_sink.hpp"
#include "src/archive_search/matcher.hpp"
#include "src/archive_search/message_test.hpp"
#include "src/archive_search/records.hpp"
#include "src/shell/job_board.hpp"
#include "src/loose/folder_scan.hpp"

namespace halvoren::archive_search {

struct LoadedSearchRequest {
  SearchOptions options;
  platform::Sender<SearchEvent> events;
  std::vector<std::string> terms;
  std::vector<LooseSearchItem> items;
  RepaintFn window;
  platform::CancelFlag cancel;
  bool all_words = false;
  std::uint64_t hit_cap = kDefaultHitCap;
};

// The folder label of an entry's relative path: up to its last "/" or "\",
// or the translation of "(top of folder)".
std::string loose_folder_label(const std::string& rel_path);
// One listed message as a search item.
LooseSearchItem loose_search_item(const loose::EmailEntry& entry, std::uint32_t loose_id);
// text_body when not blank, else html_body as one line of text, else empty.
std::string loose_body_text(const LooseSearchItem& item);

// One item as the search tests it (the item must outlive it).
std::unique_ptr<SearchMessage> loose_search_message(const LooseSearchItem& item);

std::optional<MessageMatch> match_loose_message(const LooseSearchItem& item, bool all_words,
                                                const SearchOptions& options, const KeywordMatcher& matcher);

void search_loaded_messages(LoadedSearchRequest request);
// Starts the search as a job of `board` for the evidence `generation` and
// does not wait for it. Returns the job's cancel flag (it replaces
// request.cancel).
platform::CancelFlag spawn_loaded_search(shell::JobBoard& board, std::uint64_t generation,
                                         LoadedSearchRequest request);

}  // namespace halvoren::archive_search
