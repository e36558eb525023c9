#pragma once
// The R-IRI Search workspace without its drawing: the archives added
// beside the open one and their quick indexes (jobs that build them, the
// failures), the search input, the results of the last search and their
// shown view, and the texts the custody lines carry.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/archive_search/keyword_input.hpp"
#include "src/archive_search/quick_index.hpp"
#include "src/archive_search/quick_search.hpp"
#include "src/evidence/evidence_file.hpp"

namespace halvoren::cross_search {

// What an index job reports: its events, and with the finished index the
// archive's file as the job opened it (read-only, read only through it).
struct IndexReport {
  archive_search::QuickIndexEvent event;
  std::shared_ptr<const evidence::EvidenceFile> file;
};

struct QuickIndexJob {
  std::filesystem::path path;
  platform::Job<IndexReport> job;
  std::string progress_text;
  std::uint64_t indexed = 0;
};

struct CrossSearchWorkspace {
  bool open = false;
  std::vector<archive_search::CrossArchive> archives;
  std::vector<std::shared_ptr<const evidence::EvidenceFile>> files;  // one per archive
  std::vector<QuickIndexJob> preparing;
  std::vector<std::string> add_failures;
  std::vector<std::filesystem::path> excluded;
  archive_search::KeywordInput keyword_input;
  std::vector<archive_search::CrossSearchHit> results;
  std::string search_label;
  std::string status_text;
  std::optional<std::string> query_error;
  std::string result_filter;
  std::vector<std::size_t> visible_rows;
  std::string view_key;
  bool view_dirty = false;
  std::optional<std::size_t> selected_row;
  std::optional<std::filesystem::path> open_archive_path;
};

// The chosen paths that start an index job, in the dialog's order: none
// that is already an archive of the workspace, being prepared, or chosen
// earlier in the same answer.
std::vector<std::filesystem::path> paths_to_prepare(const CrossSearchWorkspace& ws,
                                                    const std::vector<std::filesystem::path>& chosen);

// One finished index taken from a job, not yet in `archives`.
struct FinishedIndex {
  archive_search::CrossArchive archive;
  std::shared_ptr<const evidence::EvidenceFile> file;
};
// Takes every waiting event of every preparing job: progress updates the
// job; a failure joins `add_failures` ("{path}: {error}"); finished and
// failed jobs leave `preparing`. The finished indexes come back in the
// order their jobs stood.
std::vector<FinishedIndex> take_index_events(CrossSearchWorkspace& ws);

// The names of the archives in the workspace, then `added`'s.
std::vector<std::string> scope_names(const CrossSearchWorkspace& ws, const archive_search::CrossArchive& added);
// "messages={n} scope_after_add=[a, b]".
std::string index_added_detail(std::size_t messages, const std::vector<std::string>& scope);
// "folder_idx={i} node_id=0x{NODE:08X}".
std::string open_archive_detail(const archive_search::CrossSearchHit& hit);

// The archives the next search reads (those not in `excluded`).
std::size_t selected_count(const CrossSearchWorkspace& ws);
// A search may start: an archive selected, none being prepared, a query.
bool can_search(const CrossSearchWorkspace& ws);
// The quick search over the selected indexes: its hits replace the
// results, or its refusal goes to `query_error`.
void run_quick(CrossSearchWorkspace& ws);
// "Result limit reached. ..." applies to the last search.
bool result_limit_reached(const CrossSearchWorkspace& ws);

// The shown rows: the results whose subject, sender, archive, folder or
// matched term holds the filter (case folded), newest first. Recomputed
// only when the results, the filter or `view_dirty` change.
void refresh_cross_results_view(CrossSearchWorkspace& ws);

}  // namespace halvoren::cross_search
