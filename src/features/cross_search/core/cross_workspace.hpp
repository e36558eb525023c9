#pragma once
// The R-IRI Search workspace without its drawing: the archives added
// beside the open one and their quick indexes (jobs that build them, the
// failures), the search input, the results of the last search and their
// shown view, and the texts the custody lines carry.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/archive_search/keyword_input.hpp"
#include "src/archive_search/quick_index.hpp"
#include "src/archive_search/quick_search.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/evidence/model/pst_store.hpp"
#include "src/features/cross_search/core/full_scan.hpp"
#include "src/marks/mark_store.hpp"
#include "src/marks/marks_hub.hpp"

namespace halvoren::cross_search {

// What an index job reports: its events, and with the finished index the
// archive's file as the job opened it (read-only, read only through it).
struct IndexReport {
  archive_search::QuickIndexEvent event;
  std::shared_ptr<const evidence::EvidenceFile> file;
  evidence::SourceOpener source;  // reads the archive through `file`
  browser::StoreKind kind{};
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

// The order of the shown results.
enum class ResultSort : std::uint8_t { NewestFirst = 0, OldestFirst = 1, SourceArchive = 2, Sender = 3 };
// "Newest first", "Oldest first", "Source archive", "Sender" (lookup keys).
std::string_view result_sort_label(ResultSort sort);

struct QuickIndexJob {
  std::filesystem::path path;
  platform::Job<IndexReport> job;
  std::string progress_text;
  std::uint64_t indexed = 0;
};

// What the hash-and-record job of an added archive ended with.
enum class IndexedWithOutcome { Written, NotHashed, NotWritten };
struct HashJob {
  std::filesystem::path path;
  platform::Job<IndexedWithOutcome> job;
};

struct CrossSearchWorkspace {
  bool open = false;
  std::vector<archive_search::CrossArchive> archives;
  std::vector<std::shared_ptr<const evidence::EvidenceFile>> files;  // one per archive
  std::vector<evidence::SourceOpener> sources;                       // one per archive
  std::vector<browser::StoreKind> kinds;                             // one per archive
  std::vector<QuickIndexJob> preparing;
  std::vector<std::string> add_failures;
  std::vector<HashJob> hashing;
  // Archives whose own custody log refused their CROSS_PST_INDEXED_WITH line.
  std::vector<std::string> custody_failures;
  bool managing_archives = false;
  std::vector<std::filesystem::path> excluded;
  archive_search::KeywordInput keyword_input;
  std::vector<archive_search::CrossSearchHit> results;
  std::string search_label;
  uicore::LocalText status_text;  // made in the language shown
  std::optional<std::string> query_error;
  std::string result_filter;
  std::optional<std::filesystem::path> source_filter;  // only this archive's results
  ResultSort sort_choice = ResultSort::NewestFirst;    // kept across searches
  bool compact_rows = false;                           // kept across searches
  std::vector<std::size_t> visible_rows;
  std::vector<CrossMarkKey> view_rows;  // the mark key of each shown row
  std::string view_key;
  bool view_dirty = false;
  std::optional<std::size_t> selected_row;
  std::optional<std::size_t> anchor_row;
  // The preview: the result it shows (the chosen row's), its message once
  // read, the read running, whether it was tried, Text or Formatted.
  std::optional<archive_search::CrossSearchHit> preview_hit;
  std::optional<std::size_t> preview_index;  // into `results`
  std::optional<archive_search::HitPreview> preview;
  std::optional<platform::Receiver<std::optional<archive_search::HitPreview>>> preview_events;
  bool preview_tried = false;
  int preview_view = 0;
  // The share of the row list beside the preview (the divider
  // "xpst_split"), kept while the window is closed.
  float split_fraction = 0.46f;
  std::optional<std::filesystem::path> open_archive_path;
  // The scope of the next search: the quick indexes, or every message.
  bool quick_scope = false;  // starts at "Full messages"
  bool options_open = false;
  // The full search while it runs, and how complete the last one was.
  std::optional<platform::Receiver<CrossScanEvent>> scan_events;
  std::optional<platform::CancelFlag> scan_cancel;
  bool searching = false;
  std::string current_archive_name;
  std::size_t scan_archive_index = 0, scan_archive_total = 0;
  std::uint64_t current_checked = 0, current_to_check = 0, finished_checked = 0;
  std::vector<std::pair<std::string, std::string>> unsearched_archives;  // name, error
  std::vector<std::string> skipped_folders;                              // "{archive}: {folder}"
  std::vector<std::string> limited_archives;
  bool scan_result_limit = false;  // the full search reached its overall limit
  bool last_search_full = false;
  std::optional<std::chrono::steady_clock::time_point> search_started_at;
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
  std::uint64_t export_generation = 0;  // the evidence open when the export began
  // A finished export whose custody line is still to be written.
  std::optional<std::pair<std::string, std::string>> export_custody;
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
  browser::StoreKind kind{};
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

// CROSS_PST_BODY_SCAN's target ("a.pst; b.pst", the archives a full
// search reads) and detail ("archives={n} keywords=[t1, t2]
// fields=subject+body+from/to+attachment_names").
std::string body_scan_target(const ScanInput& input);
std::string body_scan_detail(const ScanInput& input);

// "scope=[a, b]".
std::string indexed_with_detail(const std::vector<std::string>& scope);
// The line CROSS_PST_INDEXED_WITH into an added archive's own custody log.
struct IndexedWithLine {
  std::string session_id, operator_name;
  std::string archive_text;       // the added archive's path as text
  std::string open_archive_text;  // the archive open in the main window, empty when none
  std::vector<std::string> scope;
};
using CustodyAppend = std::function<bool(std::string_view key, std::string_view session_id,
                                         std::string_view operator_name, std::string_view display,
                                         std::string_view action, std::string_view target, std::string_view detail)>;
// Hashes the archive through its open descriptor (never a path re-open)
// and writes the line into the log its hash keys, through `append`
// (`integrity::append_custody_entry_to`: that log's open segment, or a new
// one after a sealed one). A file that cannot be read, or a stop, writes
// nothing.
IndexedWithOutcome hash_archive_for_custody(const evidence::EvidenceFile& file, const IndexedWithLine& line,
                                            const platform::CancelFlag& cancel,
                                            const CustodyAppend& append = integrity::append_custody_entry_to);
// Takes the finished hash jobs; a line its log refused joins
// `custody_failures`.
void take_hash_results(CrossSearchWorkspace& ws);
// Removes the archive at `index` with its index (its results stay) and its
// path from `excluded`.
void remove_archive(CrossSearchWorkspace& ws, std::size_t index);
// Includes or leaves out an archive in the next search.
void set_archive_included(CrossSearchWorkspace& ws, const std::filesystem::path& path, bool included);
bool archive_included(const CrossSearchWorkspace& ws, const std::filesystem::path& path);

// The search card's row at width W: where to look and how words match
// min(0.23 W, 230) each, the button min(0.18 W, 178), the query the rest
// (at least 80).
struct SearchCardWidths {
  float query = 0, side = 0, button = 0;
};
SearchCardWidths search_card_widths(float w);

// "Use a regular expression": ticked, the mode becomes regular expression;
// unticked, words ("Any of the words"); the all-words flag is cleared
// either way.
void set_regex_switch(archive_search::KeywordInput& input, bool ticked);

// The archives the next search reads (those not in `excluded`).
std::size_t selected_count(const CrossSearchWorkspace& ws);
// A search may start: an archive selected, none being prepared, a query.
bool can_search(const CrossSearchWorkspace& ws);
// The quick search over the selected indexes: its hits replace the
// results, or its refusal goes to `query_error`.
void run_quick(CrossSearchWorkspace& ws);
// A full search's worker input: the selected archives (`access_of` reads
// each by its position in `archives`), the terms and match mode; the
// results, coverage and counts are cleared and the receiving end kept.
// None when no search may start.
std::optional<ScanInput> begin_full_scan(CrossSearchWorkspace& ws,
                                         const std::function<archive_search::SharedAccess(std::size_t)>& access_of);
// What the last search could not read: the archives it could not search
// (with why), and the folders it skipped: after a full search its list;
// after a quick one those of the included archives' indexes.
struct Coverage {
  std::size_t archives = 0, folders = 0;
  std::vector<std::string> lines;  // "{archive}: {reason}", then the folders
};
Coverage search_coverage(const CrossSearchWorkspace& ws);
// The headline of the empty results.
std::string empty_results_headline(const CrossSearchWorkspace& ws);
// "Result limit reached. ..." applies to the last search.
bool result_limit_reached(const CrossSearchWorkspace& ws);

// Whether a result is shown: of the chosen source archive (if one is
// chosen), and holding `needle` (trimmed, lower-cased) in its subject,
// sender, folder, archive name or context.
bool result_passes_filter(const archive_search::CrossSearchHit& hit, const std::optional<std::filesystem::path>& source,
                          const std::string& needle);
bool result_sorts_before(ResultSort sort, const archive_search::CrossSearchHit& a,
                         const archive_search::CrossSearchHit& b);
// The shown rows and their mark keys: the results that pass the filters,
// in the chosen order (arrival order while a full search runs).
// Recomputed only when the results, the filters, the sort or `view_dirty`
// change; the cursor and the anchor are cleared then.
void refresh_cross_results_view(CrossSearchWorkspace& ws);
// The preview follows the chosen row: another result drops the message
// shown and its read.
void follow_preview(CrossSearchWorkspace& ws);
void clear_preview(CrossSearchWorkspace& ws);
// The preview's result when its message should be read now (none shown,
// none being read, not tried yet).
std::optional<archive_search::CrossSearchHit> preview_to_load(const CrossSearchWorkspace& ws);
// The read's answer, when it is for the preview's result.
void take_preview_event(CrossSearchWorkspace& ws);
// The divider dragged to leave the list `list_width` of `width` (the
// split area less its gap): the list's share, 0.3 to 0.7.
float split_fraction_after_drag(float list_width, float width);

// The archives among the results, each once in order of first appearance
// (path, the name of its first result).
std::vector<std::pair<std::filesystem::path, std::string>> result_sources(const CrossSearchWorkspace& ws);

// The cursor moved by `d` rows; with Shift the rows from the anchor to it
// are marked (only ever added).
enum class RowMove { Unchanged, Moved, MovedAndMarked };
RowMove move_selected_row(CrossSearchWorkspace& ws, long d, bool shift);
// One list key of the frame, as the window's key reader names them (same
// order, so the view converts by value).
enum class ListKey : std::uint8_t { Up, Down, Home, End, PageUp, PageDown, ToggleMark, SelectAll };
// The frame's list keys in order; true when the cursor moved.
bool handle_list_keys(CrossSearchWorkspace& ws, const std::vector<ListKey>& commands, bool shift,
                      std::size_t page_rows);
// A click on shown row `r`: Shift marks the range from the anchor; Ctrl
// toggles its mark; the cursor goes to it.
void apply_row_click(CrossSearchWorkspace& ws, std::size_t r, bool ctrl, bool shift);
// "Mark all visible messages" / "Clear marks on visible messages".
void mark_visible_rows(CrossSearchWorkspace& ws, bool mark);
std::size_t visible_marked_count(const CrossSearchWorkspace& ws);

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
// The store that holds an archive's marks: the open archive's (when the
// hub's open path and `open_path` both name it), else its parked one;
// made when `make` and missing (its identity job started through
// `start_identity`), none otherwise.
marks::MarkStore* cross_mark_store(marks::MarksHub& hub, const std::optional<std::filesystem::path>& open_path,
                                   const std::filesystem::path& archive, bool make,
                                   const std::function<void(const std::filesystem::path&)>& start_identity);
// One custody line of a changed mark: action, target, detail.
using MarkLine = std::function<void(std::string_view action, std::string target, std::string detail)>;
// The window's mark changes since `before` into each archive's store,
// archive by archive in path order: one MARK_MESSAGE per newly marked
// message, then one UNMARK_MESSAGE per newly unmarked one, then the store
// changed (a parked store made for an archive that has none). A mark made
// and taken back in one frame changes nothing and logs nothing.
void push_marks(const CrossSearchWorkspace& ws, const std::set<CrossMarkKey>& before, marks::MarksHub& hub,
                const MarkLine& line, const std::function<void(const std::filesystem::path&)>& start_identity);

// The export's items: the shown results (or the marked ones among them)
// in shown order, one group per archive in order of first appearance, each
// read through that archive's source.
std::vector<archive_search::HitExportGroup> export_groups(const CrossSearchWorkspace& ws, bool marked_only);
// CROSS_PST_EXPORT_BEGIN's detail: "scope=Export {n} marked messages
// count={n} format={pst|eml} archives={groups} sources=[{a}; {b}]".
std::string export_begin_detail(const std::vector<archive_search::HitExportGroup>& groups, bool marked, bool as_pst);
// Takes the export job's events: progress, the end ("Exported ...",
// "Stopped: exported {k} of {n} message(s).", "Export failed: {err}").
void take_export_events(CrossSearchWorkspace& ws);

}  // namespace halvoren::cross_search
