#pragma once
// The Find in Archive window without its drawing: what the examiner typed
// and chose, the running search's channel and cancel flag, the hits (a
// compact list) and the texts of those shown, the shown list (filter and
// order), the selected hit and the mark anchor, the hit preview, the recent
// searches of the run, and the rules that move them: the query label of a
// start, the event intake of a frame, the list's keys, the marks of a range.
//
// The texts of a hit (subject, sender, recipients, snippet) are kept for at
// most `texts_kept` hits: all of them while a search finds no more, else
// those of the rows last drawn. Rows drawn without their texts are made
// again from their messages on a job; a filter or a text order over a list
// whose texts are not all kept is worked out on a job too (the frame never
// reads evidence), over the same rule as the one worked out in the frame.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/archive_search/hit_list.hpp"
#include "src/archive_search/hit_text.hpp"
#include "src/archive_search/jobs.hpp"
#include "src/archive_search/keyword_input.hpp"
#include "src/archive_search/recent_searches.hpp"
#include "src/archive_search/records.hpp"
#include "src/evidence/model/list_marks.hpp"
#include "src/marks/mark_store.hpp"

namespace halvoren::find_in_archive {

using archive_search::HitPreview;
using archive_search::SearchEvent;
using archive_search::SearchHit;
using archive_search::SearchOptions;

using archive_search::HitList;
using archive_search::SharedHits;

// Hits whose texts are kept at most (see above).
inline constexpr std::size_t kTextsKept = 20'000;

// Events taken in per frame; the rest wait for the next frame.
inline constexpr std::size_t kEventsPerFrame = 128;
// Rows moved by Page Up / Page Down.
inline constexpr std::size_t kPageRows = 20;

// The list orders of the View menu ("Newest first" / "Oldest first" are 0
// with and without oldest_first; 5 keeps the search's own order).
enum class HitOrder : std::uint8_t { Received = 0, Folder = 1, Sender = 2, Subject = 3, Field = 4, AsFound = 5 };

struct HitRef {
  std::uint64_t folder_ref = 0;
  std::uint32_t node_id = 0;
  bool operator==(const HitRef&) const = default;
};

// One completed search kept for reopening (newest first).
// A kept search: the form's text (its query text), syntax and all-words
// choice, the label it ran as, its outcome and the same hit list.
using RecentEntry = archive_search::RecentSearch;
inline constexpr std::size_t kRecentLimit = archive_search::kRecentSearchLimit;

// The shown list's key: what `visible` was worked out for.
struct VisibleKey {
  std::string filter;  // lower-cased
  std::size_t hits = 0;
  bool oldest_first = false;
  HitOrder order = HitOrder::Received;
  bool operator==(const VisibleKey&) const = default;
};
// The filter or the order reads the hits' texts.
bool needs_texts(const VisibleKey& key);

// What the order job hands back: the shown list of list `list_id` for `key`.
struct ShownHits {
  std::uint64_t list_id = 0;
  VisibleKey key;
  std::vector<std::size_t> visible;
};

struct PreviewRequest {
  std::filesystem::path archive;
  std::uint32_t node_id = 0;
  bool operator==(const PreviewRequest&) const = default;
};

struct FindState {
  bool open = false;
  // The form.
  archive_search::KeywordInput input;
  SearchOptions options;
  std::vector<std::pair<std::uint64_t, std::string>> folders;  // (pane index, display name): step 2's choices
  bool options_open = false;
  // Where the options window opens: under its button (screen pixels).
  float options_x = 0, options_y = 0;
  // The search. `hits` is the list shown; while a search runs `found` is
  // the same list, filled from the search's batches (only on this thread:
  // a job takes a subset away with it). `list_id` changes with the list.
  SharedHits hits = std::make_shared<const HitList>();
  std::shared_ptr<HitList> found;
  std::uint64_t list_id = 0;
  // The texts of hits by hit index (see above), and how many are kept.
  std::unordered_map<std::size_t, SearchHit> texts;
  std::size_t texts_kept = kTextsKept;
  // Rows drawn this frame without their texts (set by the drawing), and the
  // running rows job: its channel and the hit indices it makes again.
  std::vector<std::size_t> rows_wanted;
  std::vector<std::size_t> rows_drawn;  // every row drawn this frame (their texts stay kept)
  std::optional<platform::Receiver<archive_search::HitRows>> rows_events;
  std::vector<std::size_t> rows_asked;
  std::uint64_t rows_list_id = 0;
  // A shown list that needs a job (set by refresh_visible_hits), and the
  // running order job's channel.
  std::optional<VisibleKey> order_wanted;
  std::optional<platform::Receiver<ShownHits>> order_events;
  // The running order job's key and its stop (set by the caller that
  // starts it): a job for another filter or order is stopped at once.
  std::optional<VisibleKey> order_running;
  std::optional<platform::CancelFlag> order_cancel;
  std::optional<platform::Receiver<SearchEvent>> events;
  std::optional<platform::CancelFlag> cancel;
  bool running = false;
  bool limit_reached = false;
  std::uint64_t checked = 0, total = 0, folder_ref = 0, unread = 0;
  std::string current_folder;
  std::vector<std::string> skipped_folders;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::string last_query;
  std::string outcome;  // already in the examiner's language
  bool outcome_warning = false;
  std::optional<std::filesystem::path> searched_archive;
  std::uint64_t searched_generation = 0;
  // The shown list.
  std::string result_filter;
  HitOrder order = HitOrder::Received;
  bool oldest_first = false;
  bool compact_rows = false;
  std::vector<std::size_t> visible;
  std::optional<VisibleKey> visible_key;
  std::optional<HitRef> selected;
  std::optional<std::size_t> mark_anchor;
  // The preview of the selected hit.
  std::optional<HitPreview> preview;
  std::optional<PreviewRequest> preview_request;
  std::optional<platform::Receiver<std::optional<HitPreview>>> preview_events;
  int preview_view = 0;  // 0 text, 1 formatted
  // The hit export (independent of the search).
  std::optional<platform::Receiver<archive_search::ExportEvent>> export_events;
  std::optional<platform::CancelFlag> export_cancel;
  bool exporting = false;
  bool export_as_pst = false;  // the running (or last) export writes one PST
  std::uint64_t exported = 0, export_total = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> not_exported = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::string export_status;  // already in the examiner's language
  std::optional<std::filesystem::path> last_export;
  std::uint64_t export_generation = 0;  // the evidence the export read
  // A finished export whose custody line is still to be written (its
  // detail: archive_search::export_done_detail).
  std::optional<std::pair<std::string, std::string>> export_custody;
  // Completed searches of this run.
  std::vector<RecentEntry> recent;
};

// ---- the form ----
// At least one message field is chosen, or the query names its own fields.
bool can_search(const FindState& s);
// can_search, and something to search for: typed text, or (outside
// Advanced) a loaded term list with a term.
bool start_allowed(const FindState& s);
// The label of a start: the terms joined by ", " with the mode's tag
// ("\"..\" [PHRASE]", ".. [REGEX]", ".. [QUERY]", ".. [ALL]", ".. [ANY]" for
// two or more words, the one word alone).
std::string query_label(const archive_search::KeywordInput& input, const std::vector<std::string>& terms);
// Restores the four fields and "Any of the words"; scope and text stay.
void reset_search_options(FindState& s);

// What a granted start hands to the search: its terms, all-words flag,
// options and label.
struct StartRequest {
  std::vector<std::string> terms;
  bool all_words = false;
  SearchOptions options;
  std::string label;
};
// The form's request checked and turned into a start: none when it is not
// granted (an invalid query or pattern writes the outcome line). A granted
// start resets the results, the filter, the selection and the preview, and
// sets running, started, the label and `cancel` cleared.
std::optional<StartRequest> prepare_start(FindState& s, std::chrono::steady_clock::time_point now);

// ---- a frame's intake ----
// Takes in at most kEventsPerFrame search events: batches append hits,
// progress moves the counters, the final event writes the outcome line and
// a recent entry and releases the channel and flag; a channel closed without
// one is an interrupted search. Returns how many were taken.
std::size_t take_search_events(FindState& s, std::size_t limit = kEventsPerFrame);
// "Search complete. ..." / "Search stopped. ..." / "Result limit reached. ..."
// with the unread messages and the folders not searched under it.
std::string finished_outcome(const archive_search::SearchFinished& f, std::size_t shown_hits, bool stopped);

// ---- the texts of hits ----
// The kept texts of hit `i`, or none.
const SearchHit* hit_texts(const FindState& s, std::size_t i);
// Hit `i` as it is drawn: with its texts when kept, else its kept fields.
SearchHit shown_hit(const FindState& s, std::size_t i);
// Every hit's texts are kept.
bool all_texts_kept(const FindState& s);
// A rows job to start now: the hits of this frame's rows without texts, as
// a list of their own, with their indices (none while one runs). Clears
// `rows_wanted`; the caller sets `rows_events`.
struct RowsRequest {
  SharedHits list;
  std::vector<std::size_t> indices;
};
std::optional<RowsRequest> rows_to_load(FindState& s);
// Takes in the rows job's answer when it is for the list shown: its texts
// are kept (beyond `texts_kept`, only those of the rows just made again and
// of the rows drawn).
void take_rows_event(FindState& s);

// ---- the shown list ----
bool hit_passes_filter(const std::string& lowered_filter, const SearchHit& hit);
// The shown list of `list` for `key`: the hits passing the filter in hit
// order, then ordered stably. `texts(i)` gives hit i's texts; it is asked
// only when the key needs texts, once per hit, in increasing order.
std::vector<std::size_t> order_hits(const HitList& list, const VisibleKey& key,
                                    const std::function<const SearchHit&(std::size_t)>& texts);
// order_hits over texts made again from the messages, a few hundred at a
// time (the order job's body); none when cancelled.
std::optional<std::vector<std::size_t>> order_hits_from_messages(const HitList& list, const VisibleKey& key,
                                                                 archive_search::HitReader& reader,
                                                                 const platform::CancelFlag& cancel);
// Recomputes `visible` when its key changed (filter, hit count, order).
// When the key needs texts that are not all kept, `order_wanted` is set
// instead and the shown list stays as it is until the order job answers.
// A running order job for another filter or order (not merely fewer hits)
// is stopped.
void refresh_visible_hits(FindState& s);
// An order job to start now (none while one runs): the list it orders (a
// copy while the search still fills it) and the key. The caller sets
// `order_events`.
struct OrderRequest {
  SharedHits list;
  std::uint64_t list_id = 0;
  VisibleKey key;
};
std::optional<OrderRequest> order_to_run(FindState& s);
// Takes in the order job's answer: applied when it is for the list and the
// key shown now, else dropped (a later refresh asks again).
void take_order_event(FindState& s);
// The shown position of the selected hit, when it is shown.
std::optional<std::size_t> selected_position(const FindState& s);
// Selects the hit at shown position `pos` and drops a preview of another
// message.
void select_position(FindState& s, std::size_t pos);

// The list's commands of one frame, in the order they were pressed.
enum class ListCommand : std::uint8_t { Up, Down, Home, End, PageUp, PageDown, ToggleMark, SelectAll };
struct ListKeys {
  std::vector<ListCommand> commands;
  bool shift = false;
};

// The marks and custody lines of one frame of the list.
struct MarkOutcome {
  std::vector<browser::MarkLine> custody;
  std::size_t changed = 0;
};
// The list's keys of this frame (Up, Down, Home, End, Page Up/Down, Space,
// Ctrl+A, Shift ranges) over the shown list. A range or Select all marks
// (never unmarks) in one change with one save.
MarkOutcome apply_list_keys(FindState& s, const ListKeys& keys, marks::MarkStore* marks);
// Marks from a row click: toggle one; mark a range from the anchor to `pos`.
MarkOutcome toggle_hit_mark(FindState& s, std::size_t pos, marks::MarkStore* marks);
MarkOutcome mark_hit_range(FindState& s, std::size_t pos, marks::MarkStore* marks);
// "Mark all visible messages" / "Clear marks on visible messages".
MarkOutcome mark_visible(FindState& s, bool mark, marks::MarkStore* marks);
std::size_t visible_marked(const FindState& s, const marks::MarkStore* marks);

// ---- the result menus ----
// The sort menu's entries, in drawn order: the order and its direction.
struct SortEntry {
  std::string_view label;  // lookup key
  HitOrder order;
  bool ascending;
};
inline constexpr SortEntry kSortEntries[] = {
    {uicore::translatable("Newest first"), HitOrder::Received, false},
    {uicore::translatable("Oldest first"), HitOrder::Received, true},
    {uicore::translatable("Sender"), HitOrder::Sender, true},
    {uicore::translatable("Subject"), HitOrder::Subject, true},
    {uicore::translatable("Folder"), HitOrder::Folder, true},
    {uicore::translatable("Matched field"), HitOrder::Field, true}};
inline constexpr std::size_t kSortEntryCount = std::size(kSortEntries);
// Shown selected: both its order and its direction are the list's.
bool sort_entry_chosen(const FindState& s, const SortEntry& e);
// The list's order and direction ("Ascending order"); the shown list is
// worked out again when either changed.
void choose_sort(FindState& s, HitOrder order, bool ascending);
// The closed menu's text: the chosen entry's, else the first entry of the
// list's order.
std::string_view sort_menu_label(const FindState& s);
// What the mark and export menus show for the shown list: the marked
// count among the shown hits; "Mark all visible messages" with a hit
// shown, "Clear marks on visible messages" with one marked; the export
// menu's heading ("Export {marked_count} marked messages", else "Export
// {p0} visible messages"), and the label of its action ("Export {n}
// marked", else "Export {p0} results"), which exports the marked hits
// when any is marked, else every shown one.
struct ResultMenus {
  std::size_t visible = 0, marked = 0;
  bool can_mark_all = false, can_clear = false;
  std::string marked_line, export_heading, export_label;
  bool export_marked = false;
};
ResultMenus result_menus(const FindState& s, const marks::MarkStore* marks);

// ---- the hit export ----
// The messages of the shown hits (or of the marked ones among them), each
// once, in shown order.
std::vector<archive_search::HitExportItem> export_items(const FindState& s, const marks::MarkStore* marks,
                                                        bool marked_only);
// Takes in every waiting export event: the status line, the count, the
// destination at the end; the channel and flag are released at the end.
void take_export_events(FindState& s);

// ---- the preview ----
// Drops the preview and its load record (a load still running is ignored).
void clear_hit_preview(FindState& s);
// Takes in the loader's answer when it is for the selected message of the
// searched archive (else drops it).
void take_preview_event(FindState& s);
// A load should start now for the selected message (none loaded, none
// running, and not already tried).
std::optional<PreviewRequest> preview_to_load(const FindState& s);

using archive_search::elapsed_text;
using archive_search::highlight_spans;
using archive_search::TextSpan;

// ---- recent searches ----
// The finished search kept at the front (entries of the same label first
// removed; at most kRecentLimit).
void keep_recent(FindState& s);
// Entry `index` loaded as the current search: its hits handle is shared.
void choose_recent(FindState& s, std::size_t index);

// ---- the Findings hub's cards ----
// The current search first (title "Current: \"{query}\"", shown as it is,
// or the key "Find in archive" while the query is blank), then one card per
// recent search (its query between double quotes, how many messages it
// scanned, whether it stopped at the hit ceiling), each with its hit count.
struct HubCard {
  std::string title;
  bool title_is_key = false;
  std::optional<std::uint64_t> scanned;  // recent searches only
  bool capped = false;
  std::uint64_t hits = 0;
};
std::vector<HubCard> hub_cards(const FindState& s);
// Card `index` of hub_cards chosen: 0 leaves the current search; a recent
// one is loaded as the current search after the current search, when it has
// hits and another query, is kept at the front of the recent list (its
// entries of that query removed first, at most kRecentLimit). Nothing is
// loaded while a search runs.
void choose_hub_card(FindState& s, std::size_t index);

}  // namespace halvoren::find_in_archive
