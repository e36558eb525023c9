#pragma once
// The R-IRI Search workspace without its drawing: the archives added
// beside the open one and their quick indexes (jobs that build them, the
// failures), the search input, the results of the last search and their
// shown view, and the texts the custody lines carry.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/archive_search/keyword_input.hpp"
#include "src/archive_search/quick_index.hpp"
#include "src/archive_search/quick_search.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/marks/mark_store.hpp"

namespace halvoren::cross_search {

// What an index job reports: its events, and with the finished index the
// archive's file as the job opened it (read-only, read only through it).
struct IndexReport {
  archive_search::QuickIndexEvent event;
  std::shared_ptr<const evidence::EvidenceFile> file;
  evidence::SourceOpener source;  // reads the archive through `file`
};

// A marked result: its archive's path as text and its node id.
struct CrossMarkKey {
  std::string archive;
  std::uint32_t node_id = 0;
  auto operator<=>(const CrossMarkKey&) const = default;
};
CrossMarkKey cross_mark_key(const archive_search::CrossSearchHit& hit);
void set_cross_mark(std::set<CrossMarkKey>& marks, const CrossMarkKey& key, bool mark);
void toggle_cross_mark(std::set<CrossMarkKey>& marks, const CrossMarkKey& key);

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
  std::vector<evidence::SourceOpener> sources;                       // one per archive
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
  // The search's marks, as the archives' stores hold them (pulled when the
  // results or a store changed) and as the window changed them.
  std::set<CrossMarkKey> marks;
  std::string marks_key;     // what the last pull saw
  bool skip_push = false;    // the results were replaced this frame
  bool export_running = false;
  std::string export_status;
  std::optional<platform::Receiver<archive_search::ExportEvent>> export_events;
  std::optional<platform::CancelFlag> export_cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> not_exported = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t export_total = 0;
  bool export_as_pst = false;
  std::optional<std::filesystem::path> last_export;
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
  evidence::SourceOpener source;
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

// The marks of the results' archives: `store_of(path)` is the archive's
// store (the open one's, or a parked one), none when it has none.
using StoreOf = std::function<const marks::MarkStore*(const std::filesystem::path&)>;
// What a pull would see: the results and each archive's store revision.
std::string marks_key(const CrossSearchWorkspace& ws, const StoreOf& store_of);
// `marks` made what the stores hold for every result; returns it.
std::set<CrossMarkKey> pull_marks(CrossSearchWorkspace& ws, const StoreOf& store_of);
// The marks the window added and removed since `before`, among the current
// results, by archive (in path order).
struct MarkChanges {
  std::filesystem::path archive;
  std::string archive_text;
  std::vector<std::uint32_t> added, removed;
};
std::vector<MarkChanges> mark_changes(const CrossSearchWorkspace& ws, const std::set<CrossMarkKey>& before);
// "from=r-iri-search archive={archive}".
std::string mark_custody_detail(const std::string& archive_text);

// The export's items: the shown results (or the marked ones among them),
// one group per archive in the workspace's order, each read through that
// archive's source.
std::vector<archive_search::HitExportGroup> export_groups(const CrossSearchWorkspace& ws, bool marked_only);
// Takes the export job's events: progress, the end ("Exported ...",
// "Stopped: exported {k} of {n} message(s).", "Export failed: {err}").
void take_export_events(CrossSearchWorkspace& ws);

}  // namespace halvoren::cross_search
