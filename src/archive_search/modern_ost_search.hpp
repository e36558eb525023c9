#pragma once
// Find in Archive over an OST of the newer layout (4 KB pages, compressed
// blocks): one thread lists every message of the folder walk with the
// texts of its contents-table row, tests the row's texts without opening
// the message, and opens the message (through the same PST/OST store
// stack) only when its body, recipients or attachments must be tested.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/archive_search/archive_access.hpp"
#include "src/archive_search/hit_list.hpp"
#include "src/archive_search/hit_sink.hpp"
#include "src/archive_search/records.hpp"
#include "src/shell/job_board.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::archive_search {

// One message of the newer layout's message list: the rows of every folder
// of the walk, then the messages no folder lists (orphans and
// folder-associated messages: folder id 0, labelled "(orphan)" or
// "(associated)", without row texts; searched only without a folder
// filter).
struct ModernIndexEntry {
  std::string folder;
  std::string subject, sender_name, display_to;
  std::int64_t delivery_time = 0;
  std::uint32_t folder_id = 0;  // the folder's node id; 0 for a message no folder lists
  std::uint32_t node_id = 0;
  bool from_row = true;         // the texts above are its contents-table row's
};

struct ModernOstSearchRequest {
  SearchOptions options;  // scope: a folder node id
  platform::Sender<SearchEvent> events;
  SharedAccess archive;
  std::vector<std::string> terms;
  RepaintFn window;
  platform::CancelFlag cancel;
  bool all_words = false;
  std::uint64_t hit_cap = kDefaultHitCap;
  std::optional<std::int64_t> pattern_set_budget;  // test hook, as in SearchRequest
};

// The message list of the walk, in walk and row order.
std::vector<ModernIndexEntry> modern_message_index(ArchiveReader& reader, std::uint64_t& unreadable_rows);

std::optional<std::pair<std::string, std::string>> match_with_context(bool fold, const KeywordMatcher& matcher,
                                                                      std::string_view text);

void modern_ost_search_worker(ModernOstSearchRequest request);
// The kept hits of this worker read again: a folder message with its
// contents-table row's texts, as it was tested.
std::unique_ptr<HitReader> modern_hit_reader(std::unique_ptr<ArchiveReader> reader);
// Starts the worker as a job of `board` for the evidence `generation` and
// does not wait for it. Returns the job's cancel flag (it replaces
// request.cancel).
platform::CancelFlag spawn_modern_ost_search(shell::JobBoard& board, std::uint64_t generation,
                                             ModernOstSearchRequest request);

// For the sensitive-data scan: (name, bytes) of every attachment of the
// list whose bytes can be read, in list order; the list is consumed.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> load_modern_ost_attachment_bytes(
    const modern_ost::ModernOst& ost, std::vector<modern_ost::ModernOstAttachment> attachments);

}  // namespace halvoren::archive_search
