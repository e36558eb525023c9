/*
 * Holds the state changes behind a search over several archives, as functions on one
 * CrossSearchWorkspace and without any drawing. Background jobs report through channels that the
 * take functions poll without waiting, so they must be called repeatedly. A search starts in
 * begin_search, which clears the last one; the quick search then fills the results at once, while
 * the full scan hands its caller the input for a job. refresh_cross_results_view turns results
 * into visible_rows and view_rows, two lists with one entry per row on which selection, marks and
 * export rely. Marks are pulled from each archive's mark store, and the differences are pushed
 * back.
 */
#include "src/features/cross_search/core/cross_workspace.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/export_status.hpp"
#include "src/archive_search/text_fold.hpp"

namespace halvoren::cross_search {

namespace fs = std::filesystem;
namespace as = archive_search;

// Keeps the order chosen and drops paths already in the workspace, in preparation or earlier in
// the same choice: with b already added, {a, b, a} gives {a}.
std::vector<fs::path> paths_to_prepare(const CrossSearchWorkspace& ws, const std::vector<fs::path>& chosen) {
  std::vector<fs::path> out;
  auto known = [&](const fs::path& p) {
    for (const auto& a : ws.archives)
      if (as::same_archive_path(a.path, p)) return true;
    for (const auto& j : ws.preparing)
      if (as::same_archive_path(j.path, p)) return true;
    for (const auto& o : out)
      if (as::same_archive_path(o, p)) return true;
    return false;
  };
  for (const auto& p : chosen)
    if (!known(p)) out.push_back(p);
  return out;
}

// Drains each job's channel and removes jobs that ended. Failures go to add_failures, but finished
// archives are returned and not added to ws.archives; whoever adds them must keep archives, files,
// sources and kinds at matching indices.
std::vector<FinishedIndex> take_index_events(CrossSearchWorkspace& ws) {
  std::vector<FinishedIndex> done;
  for (auto it = ws.preparing.begin(); it != ws.preparing.end();) {
    bool finished = false;
    while (!finished) {
      auto r = it->job.events.try_recv();
      // Empty means the job is still at work: it stays in the list and the next one gets its turn.
      if (r.status == platform::RecvStatus::Empty) break;
      if (!r.has_value()) {
        finished = true;  // the job ended without a last word
        break;
      }
      if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
        ws.add_failures.push_back(platform::sanitize_utf8(it->path.string()) + ": " + failed->text);
        finished = true;
        break;
      }
      IndexReport& report = std::get<IndexReport>(*r.value);
      if (auto* p = std::get_if<as::QuickIndexProgress>(&report.event)) {
        it->progress_text = p->text;
        it->indexed = p->indexed;
      } else if (auto* e = std::get_if<as::QuickIndexError>(&report.event)) {
        ws.add_failures.push_back(platform::sanitize_utf8(it->path.string()) + ": " + e->text());
        finished = true;
      } else {
        // An event that is neither progress nor an error must hold the finished archive; std::get
        // throws for anything else.
        done.push_back({std::move(std::get<as::CrossArchive>(report.event)), std::move(report.file),
                        std::move(report.source), report.kind});
        finished = true;
      }
    }
    it = finished ? ws.preparing.erase(it) : it + 1;
  }
  return done;
}

// The new archive goes last. Call this before it joins ws.archives, or its name appears twice.
std::vector<std::string> scope_names(const CrossSearchWorkspace& ws, const as::CrossArchive& added) {
  std::vector<std::string> names;
  for (const auto& a : ws.archives) names.push_back(a.name);
  names.push_back(added.name);
  return names;
}

std::string index_added_detail(std::size_t messages, const std::vector<std::string>& scope) {
  return fmt::format("messages={} scope_after_add=[{}]", messages, fmt::join(scope, ", "));
}

// Folder 3 and node 0x21 give "folder_idx=3 node_id=0x00000021".
std::string open_archive_detail(const as::CrossSearchHit& hit) {
  return fmt::format("folder_idx={} node_id=0x{:08X}", hit.folder_index, hit.node_id);
}

std::string body_scan_target(const ScanInput& input) {
  std::vector<std::string> names;
  for (const ScanArchive& a : input.archives) names.push_back(a.name);
  return fmt::format("{}", fmt::join(names, "; "));
}

// The field list is fixed text, not derived from the input, so it has to be edited if the scan
// reads other fields.
std::string body_scan_detail(const ScanInput& input) {
  return fmt::format("archives={} keywords=[{}] fields=subject+body+from/to+attachment_names", input.archives.size(),
                     fmt::join(input.terms, ", "));
}

std::string indexed_with_detail(const std::vector<std::string>& scope) {
  return fmt::format("scope=[{}]", fmt::join(scope, ", "));
}

// Works on its own duplicate of the descriptor and closes it before looking at the hash, so each
// way out leaves nothing open. A failed duplicate or a missing hash, as after a cancel, gives
// NotHashed and appends nothing; the other two outcomes tell whether the append succeeded.
IndexedWithOutcome hash_archive_for_custody(const evidence::EvidenceFile& file, const IndexedWithLine& line,
                                            const platform::CancelFlag& cancel, const CustodyAppend& append) {
  auto fd = file.duplicate();
  if (!fd) return IndexedWithOutcome::NotHashed;
  auto sha = integrity::sha256_fd_hex(*fd, [&cancel] { return cancel.cancelled(); });
  ::close(*fd);
  if (!sha) return IndexedWithOutcome::NotHashed;
  const bool written = append(*sha, line.session_id, line.operator_name, line.archive_text,
                              integrity::kActionCrossPstIndexedWith, line.open_archive_text,
                              indexed_with_detail(line.scope));
  return written ? IndexedWithOutcome::Written : IndexedWithOutcome::NotWritten;
}

// A job has one result, so anything but Empty removes it, including a channel that closed without
// a word. NotWritten is the one outcome that adds a message.
void take_hash_results(CrossSearchWorkspace& ws) {
  for (auto it = ws.hashing.begin(); it != ws.hashing.end();) {
    auto r = it->job.events.try_recv();
    if (r.status == platform::RecvStatus::Empty) {
      ++it;
      continue;
    }
    if (r.has_value())
      if (auto* out = std::get_if<IndexedWithOutcome>(&*r.value); out && *out == IndexedWithOutcome::NotWritten)
        ws.custody_failures.push_back(uicore::translate_fill(
            "{path}: its own custody log could not be written.", {{"path", platform::sanitize_utf8(it->path.string())}}));
    it = ws.hashing.erase(it);
  }
}

void remove_archive(CrossSearchWorkspace& ws, std::size_t index) {
  if (index >= ws.archives.size()) return;
  // The path is copied because the erase below destroys the element it comes from, and it is still
  // needed at the end.
  const fs::path path = ws.archives[index].path;
  ws.archives.erase(ws.archives.begin() + static_cast<std::ptrdiff_t>(index));
  // files, sources and kinds run parallel to archives, so the same index goes from each; the size
  // checks allow for shorter lists.
  if (index < ws.files.size()) ws.files.erase(ws.files.begin() + static_cast<std::ptrdiff_t>(index));
  if (index < ws.sources.size()) ws.sources.erase(ws.sources.begin() + static_cast<std::ptrdiff_t>(index));
  if (index < ws.kinds.size()) ws.kinds.erase(ws.kinds.begin() + static_cast<std::ptrdiff_t>(index));
  // Forgets the exclusion too, so an archive added again later starts out included.
  set_archive_included(ws, path, true);
}

// The workspace lists the excluded paths, so an archive nobody has unticked counts as included.
bool archive_included(const CrossSearchWorkspace& ws, const fs::path& path) {
  return std::none_of(ws.excluded.begin(), ws.excluded.end(),
                      [&](const fs::path& p) { return as::same_archive_path(p, path); });
}

// Erasing first, also when excluding, keeps a path from being listed twice.
void set_archive_included(CrossSearchWorkspace& ws, const fs::path& path, bool included) {
  std::erase_if(ws.excluded, [&](const fs::path& p) { return as::same_archive_path(p, path); });
  if (!included) ws.excluded.push_back(path);
}

// A width of 1000 gives sides of 230, a button of 178 and a query of 1000 - 460 - 178 - 24 = 338.
// The query never goes below 80, so in a very narrow window the parts add up to more than w.
SearchCardWidths search_card_widths(float w) {
  SearchCardWidths c;
  c.side = std::min(0.23f * w, 230.0f);
  c.button = std::min(0.18f * w, 178.0f);
  c.query = std::max(w - 2 * c.side - c.button - 24, 80.0f);
  return c;
}

// Unticking goes to Keywords, also from Advanced. The all-words choice is dropped either way.
void set_regex_switch(as::KeywordInput& input, bool ticked) {
  input.syntax = ticked ? as::QuerySyntax::Regex : as::QuerySyntax::Keywords;
  input.all_words = false;
}

std::size_t selected_count(const CrossSearchWorkspace& ws) {
  return static_cast<std::size_t>(std::count_if(ws.archives.begin(), ws.archives.end(),
                                                [&](const as::CrossArchive& a) { return archive_included(ws, a.path); }));
}

namespace {
// A loaded term list counts as a query, except in Advanced syntax, where typed text is required.
bool has_query(const as::KeywordInput& in) {
  const bool typed = !as::split_search_terms(in.text, true).empty();
  const bool listed = in.syntax != as::QuerySyntax::Advanced && in.term_list && !in.term_list->entries.empty();
  return typed || listed;
}
}  // namespace

// Does not look at ws.searching; begin_search repeats these tests and also refuses while a scan
// runs.
bool can_search(const CrossSearchWorkspace& ws) {
  return selected_count(ws) > 0 && ws.preparing.empty() && has_query(ws.keyword_input);
}

namespace {
// The terms of a search that may start now, none otherwise; a search that
// starts clears the last one's results, view, marks and coverage first.
std::optional<std::vector<std::string>> begin_search(CrossSearchWorkspace& ws, bool full) {
  // The refusals come before the first write, so a search that may not start leaves the last
  // results on screen.
  if (ws.searching || !ws.preparing.empty() || !has_query(ws.keyword_input)) return std::nullopt;
  std::vector<std::string> terms = as::collect_search_terms(ws.keyword_input);
  if (selected_count(ws) == 0 || terms.empty()) return std::nullopt;
  ws.search_label = as::term_list_summary(ws.keyword_input);
  ws.managing_archives = false;
  ws.options_open = false;
  ws.results.clear();
  ws.result_filter.clear();
  ws.source_filter.reset();
  ws.selected_row.reset();
  ws.anchor_row.reset();
  ws.query_error.reset();
  ws.status_text = {};
  ws.unsearched_archives.clear();
  ws.skipped_folders.clear();
  ws.limited_archives.clear();
  ws.scan_result_limit = false;
  // Kept after the search: result_limit_reached and search_coverage read it to pick their source.
  ws.last_search_full = full;
  ws.search_started_at = std::chrono::steady_clock::now();
  ws.current_checked = ws.current_to_check = ws.finished_checked = 0;
  ws.scan_archive_index = ws.scan_archive_total = 0;
  // The view key holds just the number of results, not their content. A new search that finds 40
  // messages after one that found 40 would otherwise keep the old rows.
  ws.view_dirty = true;
  // The marks go because their rows are gone, not because the user unmarked anything, and
  // skip_push is set along with it.
  ws.marks.clear();
  ws.skip_push = true;
  // clear_preview leaves the hit and its index alone, so both are reset here as well.
  clear_preview(ws);
  ws.preview_hit.reset();
  ws.preview_index.reset();
  return terms;
}
}  // namespace

// Runs to its end within the call and never sets ws.searching, so the refresh at the end sorts the
// rows straight away.
void run_quick(CrossSearchWorkspace& ws) {
  const auto terms = begin_search(ws, false);
  if (!terms) return;
  auto hits = as::run_quick_search(ws.archives, ws.excluded,
                                   {*terms, ws.keyword_input.syntax, ws.keyword_input.all_words});
  if (!hits) {
    // The results were already cleared, so a bad query leaves an empty list beside its error.
    ws.query_error = hits.error();
  } else {
    ws.results = std::move(*hits);
    ws.status_text = uicore::LocalText::key(
        "Search complete. Searched indexed subjects and people; message text and attachments were not searched.");
  }
  refresh_cross_results_view(ws);
}

// Prepares the scan but does not run it: the caller must start a job with the returned input.
// searching is already true by then and is not reset here, so an input left unused would block
// later searches. access_of gets an index into ws.archives, not into the included ones.
std::optional<ScanInput> begin_full_scan(CrossSearchWorkspace& ws,
                                         const std::function<as::SharedAccess(std::size_t)>& access_of) {
  const auto terms = begin_search(ws, true);
  if (!terms) return std::nullopt;
  ScanInput in;
  for (std::size_t i = 0; i < ws.archives.size(); ++i) {
    if (!archive_included(ws, ws.archives[i].path)) continue;
    in.archives.push_back({ws.archives[i].path, ws.archives[i].name, access_of(i)});
  }
  in.terms = *terms;
  in.all_words = ws.keyword_input.all_words;
  in.options.mode = ws.keyword_input.syntax;  // every field of the message is read
  // The sending end travels with the input and the receiving end stays in the workspace.
  auto [tx, rx] = platform::make_channel<CrossScanEvent>();
  in.events = std::move(tx);
  ws.scan_events = std::move(rx);
  ws.searching = true;
  refresh_cross_results_view(ws);
  return in;
}

// Dropping the channel abandons a load still under way, and clearing preview_tried allows a new
// attempt.
void clear_preview(CrossSearchWorkspace& ws) {
  ws.preview.reset();
  ws.preview_events.reset();
  ws.preview_tried = false;
}

// Goes from the selected row through visible_rows to the result. With no valid selection it
// returns early, so filtering the list does not blank the preview. The hit is copied and does not
// depend on the results afterwards.
void follow_preview(CrossSearchWorkspace& ws) {
  if (!ws.selected_row || *ws.selected_row >= ws.visible_rows.size()) return;
  const std::size_t index = ws.visible_rows[*ws.selected_row];
  if (index >= ws.results.size() || ws.preview_index == index) return;
  ws.preview_index = index;
  ws.preview_hit = ws.results[index];
  clear_preview(ws);
}

// Gives a hit only when nothing is loaded, loading or already tried. Without the last test, a load
// that brought nothing would be asked for again and again.
std::optional<as::CrossSearchHit> preview_to_load(const CrossSearchWorkspace& ws) {
  if (!ws.preview_hit || ws.preview || ws.preview_events || ws.preview_tried) return std::nullopt;
  return ws.preview_hit;
}

// Expects one answer and drops the channel after it, or after a close. An answer whose node is not
// that of the current hit is discarded.
void take_preview_event(CrossSearchWorkspace& ws) {
  if (!ws.preview_events) return;
  auto r = ws.preview_events->try_recv();
  if (r.status == platform::RecvStatus::Empty) return;
  if (r.has_value() && *r.value && ws.preview_hit && (*r.value)->node_id == ws.preview_hit->node_id)
    ws.preview = std::move(*r.value);
  ws.preview_events.reset();
}

// A list 200 wide in 1000 gives 0.2, raised to 0.3, so neither side can be dragged shut. A width
// of 0 would divide by zero and gets 0.46.
float split_fraction_after_drag(float list_width, float width) {
  if (width <= 0) return 0.46f;
  return std::clamp(list_width / width, 0.3f, 0.7f);
}

// A full scan reports its limit in a flag; for a quick search it is read off the number of
// results.
bool result_limit_reached(const CrossSearchWorkspace& ws) {
  return ws.scan_result_limit || (!ws.last_search_full && ws.results.size() >= as::kQuickSearchLimit);
}

Coverage search_coverage(const CrossSearchWorkspace& ws) {
  Coverage c;
  c.archives = ws.unsearched_archives.size();
  for (const auto& [name, why] : ws.unsearched_archives) c.lines.push_back(name + ": " + why);
  // A full scan lists the folders it skipped itself. A quick search relies on the indexes, so the
  // folders skipped when indexing the included archives count instead.
  if (ws.last_search_full) {
    c.folders = ws.skipped_folders.size();
    c.lines.insert(c.lines.end(), ws.skipped_folders.begin(), ws.skipped_folders.end());
  } else {
    for (const auto& a : ws.archives) {
      if (!archive_included(ws, a.path)) continue;
      c.folders += a.skipped_folders.size();
      for (const auto& f : a.skipped_folders) c.lines.push_back(a.name + ": " + f);
    }
  }
  return c;
}

// The order of the tests matters: an error or an unread archive must be named before "no matches"
// is claimed. A set search_label shows that a search has been started.
std::string empty_results_headline(const CrossSearchWorkspace& ws) {
  if (ws.searching) return std::string(uicore::translate("Your first match will appear here."));
  if (ws.query_error) return std::string(uicore::translate("Check your search query."));
  if (!ws.unsearched_archives.empty()) return std::string(uicore::translate("Some archives could not be searched."));
  if (!ws.search_label.empty()) return std::string(uicore::translate("No matching messages."));
  return std::string(uicore::translate("Find the connections between archives."));
}

std::string_view result_sort_label(ResultSort sort) {
  switch (sort) {
    case ResultSort::NewestFirst: return uicore::translatable("Newest first");
    case ResultSort::OldestFirst: return uicore::translatable("Oldest first");
    case ResultSort::SourceArchive: return uicore::translatable("Source archive");
    case ResultSort::Sender: return uicore::translatable("Sender");
  }
  return uicore::translatable("Newest first");
}

// needle must already be folded, as the text it is compared with is folded here. Each field is
// searched alone, so a match cannot span two of them.
bool result_passes_filter(const as::CrossSearchHit& h, const std::optional<fs::path>& source, const std::string& needle) {
  if (source && !as::same_archive_path(*source, h.archive_path)) return false;
  if (needle.empty()) return true;
  for (const std::string* t : {&h.subject, &h.sender, &h.folder, &h.archive_name, &h.context})
    if (as::fold_text(*t).find(needle) != std::string::npos) return true;
  return false;
}

// Equal hits give false both ways, as a sort requires, and the stable sort then keeps them in the
// order found.
bool result_sorts_before(ResultSort sort, const as::CrossSearchHit& a, const as::CrossSearchHit& b) {
  switch (sort) {
    case ResultSort::NewestFirst: return b.received < a.received;
    case ResultSort::OldestFirst: return a.received < b.received;
    case ResultSort::SourceArchive:
      if (a.archive_name != b.archive_name) return a.archive_name < b.archive_name;
      return b.received < a.received;
    case ResultSort::Sender: return a.sender < b.sender;
  }
  return false;
}

namespace {
// Text of nothing but blanks has no first character to keep; without the early return, substr
// would throw on npos.
std::string trimmed(const std::string& t) {
  const auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}
}  // namespace

// Rebuilds the rows when the key changed or view_dirty is set, and otherwise returns at once, so
// it can be called often without losing the selection.
void refresh_cross_results_view(CrossSearchWorkspace& ws) {
  // The leading "+" keeps a source filter apart from "-", which stands for no filter.
  const std::string key =
      fmt::format("{}|{}|{}|{}", ws.results.size(), ws.result_filter, static_cast<unsigned>(ws.sort_choice),
                  ws.source_filter ? "+" + ws.source_filter->string() : std::string("-"));
  if (key == ws.view_key && !ws.view_dirty) return;
  ws.view_key = key;
  ws.view_dirty = false;
  // Row numbers mean other messages after a rebuild, so selection and anchor cannot be carried
  // over.
  ws.selected_row.reset();
  ws.anchor_row.reset();
  ws.visible_rows.clear();
  const std::string needle = as::fold_text(trimmed(ws.result_filter));
  for (std::size_t i = 0; i < ws.results.size(); ++i)
    if (result_passes_filter(ws.results[i], ws.source_filter, needle)) ws.visible_rows.push_back(i);
  // During a scan the rows stay in the order found, so new hits join at the end and do not shuffle
  // the list. searching is not part of the key, so sorting after the scan needs view_dirty.
  if (!ws.searching && ws.visible_rows.size() > 1)
    std::stable_sort(ws.visible_rows.begin(), ws.visible_rows.end(), [&](std::size_t a, std::size_t b) {
      return result_sorts_before(ws.sort_choice, ws.results[a], ws.results[b]);
    });
  // view_rows[r] is the mark key of results[visible_rows[r]]; the two lists must be rebuilt
  // together.
  ws.view_rows.clear();
  ws.view_rows.reserve(ws.visible_rows.size());
  for (std::size_t i : ws.visible_rows) ws.view_rows.push_back(cross_mark_key(ws.results[i]));
}

// One entry per archive, in the order of its first hit and with that hit's name.
std::vector<std::pair<fs::path, std::string>> result_sources(const CrossSearchWorkspace& ws) {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& h : ws.results)
    if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return as::same_archive_path(o.first, h.archive_path); }))
      out.emplace_back(h.archive_path, h.archive_name);
  return out;
}

namespace {
// Includes both ends, takes them in either order and stops at the last row: 5 and 2 in a list of 4
// rows mark rows 2 and 3.
void mark_range(CrossSearchWorkspace& ws, std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  for (std::size_t r = a; r <= b && r < ws.view_rows.size(); ++r) ws.marks.insert(ws.view_rows[r]);
}
}  // namespace

// The target is held inside the list: from row 8 of 10, a move of 5 ends on row 9. Callers tell
// from the result whether the selection moved and whether rows were marked.
RowMove move_selected_row(CrossSearchWorkspace& ws, long d, bool shift) {
  const std::size_t n = ws.view_rows.size();
  if (n == 0) return RowMove::Unchanged;
  // With nothing selected, the first key lands on an end of the list, whatever the distance, and
  // marks nothing even with Shift.
  if (!ws.selected_row) {
    ws.selected_row = ws.anchor_row = d > 0 ? 0 : n - 1;
    return RowMove::Moved;
  }
  const long last = static_cast<long>(n) - 1;
  const std::size_t now = static_cast<std::size_t>(std::clamp(static_cast<long>(*ws.selected_row) + d, 0L, last));
  if (now == *ws.selected_row && !shift) return RowMove::Unchanged;
  if (!shift) {
    ws.selected_row = ws.anchor_row = now;
    return RowMove::Moved;
  }
  // The anchor stays put, so repeated Shift moves extend from one start. Marks are only added:
  // moving back does not unmark the rows passed.
  const std::size_t start = ws.anchor_row.value_or(*ws.selected_row);
  ws.selected_row = now;
  mark_range(ws, start, now);
  return RowMove::MovedAndMarked;
}

// Applies the keys in order and returns true when one of them moved the selection to a valid row.
// A page is at least one row, so the page keys still move when page_rows is 0.
bool handle_list_keys(CrossSearchWorkspace& ws, const std::vector<ListKey>& commands, bool shift,
                      std::size_t page_rows) {
  const std::size_t n = ws.view_rows.size();
  if (n == 0) return false;
  const long page = static_cast<long>(std::max<std::size_t>(page_rows, 1));
  bool moved = false;
  for (ListKey c : commands) {
    switch (c) {
      case ListKey::Up: moved |= move_selected_row(ws, -1, shift) != RowMove::Unchanged; break;
      case ListKey::Down: moved |= move_selected_row(ws, 1, shift) != RowMove::Unchanged; break;
      case ListKey::PageUp: moved |= move_selected_row(ws, -page, shift) != RowMove::Unchanged; break;
      case ListKey::PageDown: moved |= move_selected_row(ws, page, shift) != RowMove::Unchanged; break;
      case ListKey::Home:
        // With Shift, the rows from the top to the selected one are marked and the anchor stays;
        // with no selection that is row 0 alone.
        if (shift) mark_range(ws, 0, ws.selected_row ? std::min(*ws.selected_row, n - 1) : 0);
        else ws.anchor_row = 0;
        ws.selected_row = 0;
        moved = true;
        break;
      case ListKey::End:
        if (shift) mark_range(ws, ws.selected_row ? std::min(*ws.selected_row, n - 1) : n - 1, n - 1);
        else ws.anchor_row = n - 1;
        ws.selected_row = n - 1;
        moved = true;
        break;
      // Marking keys leave moved alone, so on their own they make the function return false.
      case ListKey::ToggleMark:
        if (ws.selected_row && *ws.selected_row < n) toggle_cross_mark(ws.marks, ws.view_rows[*ws.selected_row]);
        break;
      case ListKey::SelectAll:
        for (const auto& k : ws.view_rows) ws.marks.insert(k);
        break;
    }
  }
  return moved && ws.selected_row && *ws.selected_row < n;
}

// Shift wins over Ctrl and leaves the anchor where it was, so a second Shift click spans from the
// same start. Other clicks set a new anchor.
void apply_row_click(CrossSearchWorkspace& ws, std::size_t r, bool ctrl, bool shift) {
  if (r >= ws.view_rows.size()) return;
  if (shift) {
    const std::size_t start = ws.anchor_row.value_or(r);
    ws.selected_row = r;
    mark_range(ws, start, r);
    return;
  }
  if (ctrl) toggle_cross_mark(ws.marks, ws.view_rows[r]);
  ws.selected_row = ws.anchor_row = r;
}

// Rows hidden by the filter keep their marks as they are.
void mark_visible_rows(CrossSearchWorkspace& ws, bool mark) {
  for (const auto& k : ws.view_rows) set_cross_mark(ws.marks, k, mark);
}

// Counts rows in the view, so marks on filtered-out messages are left out.
std::size_t visible_marked_count(const CrossSearchWorkspace& ws) {
  if (ws.marks.empty()) return 0;
  return static_cast<std::size_t>(
      std::count_if(ws.view_rows.begin(), ws.view_rows.end(), [&](const CrossMarkKey& k) { return ws.marks.contains(k); }));
}

// Marks and view_rows are both compared through this key, so they must be built by it. The archive
// part is compared as exact text, unlike same_archive_path.
CrossMarkKey cross_mark_key(const as::CrossSearchHit& hit) {
  return {platform::sanitize_utf8(hit.archive_path.string()), static_cast<std::uint32_t>(hit.node_id)};
}
void set_cross_mark(std::set<CrossMarkKey>& marks, const CrossMarkKey& key, bool mark) {
  if (mark) marks.insert(key);
  else marks.erase(key);
}
// erase returns 0 when the key was not there, and then it is inserted.
void toggle_cross_mark(std::set<CrossMarkKey>& marks, const CrossMarkKey& key) {
  if (!marks.erase(key)) marks.insert(key);
}

// Builds a text that differs when the results, the view or an archive's store changed, so
// comparing it with an earlier one shows whether marks need pulling. The store's address is part
// of it, so a replaced store counts as a change.
std::string marks_key(const CrossSearchWorkspace& ws, const StoreOf& store_of) {
  std::string key = std::to_string(ws.results.size()) + "|" + ws.view_key;
  for (const auto& a : ws.archives) {
    const marks::MarkStore* s = store_of(a.path);
    key += s ? fmt::format(";{:p}:{}:{}:{}", static_cast<const void*>(s), s->change_count, s->marked.size(),
                           s->pending.size())
             : std::string(";-");
  }
  return key;
}

// Rebuilds ws.marks from the stores and returns a copy, which can later serve as the "before" set
// of mark_changes. A missing store is remembered as null and its messages count as unmarked.
std::set<CrossMarkKey> pull_marks(CrossSearchWorkspace& ws, const StoreOf& store_of) {
  std::map<std::string, const marks::MarkStore*> stores;  // one lookup per archive
  ws.marks.clear();
  for (const auto& h : ws.results) {
    const CrossMarkKey key = cross_mark_key(h);
    auto it = stores.find(key.archive);
    if (it == stores.end()) it = stores.emplace(key.archive, store_of(h.archive_path)).first;
    if (it->second && marks::is_marked(*it->second, key.node_id)) ws.marks.insert(key);
  }
  return ws.marks;
}

// With before {1, 2} and marks {2, 3}, node 3 is added and node 1 removed, provided both are in
// the results; marks outside the results are ignored. A message found twice is handled once.
std::vector<MarkChanges> mark_changes(const CrossSearchWorkspace& ws, const std::set<CrossMarkKey>& before) {
  std::map<fs::path, MarkChanges> by_path;
  std::set<CrossMarkKey> seen;
  for (const auto& h : ws.results) {
    const CrossMarkKey key = cross_mark_key(h);
    if (!seen.insert(key).second) continue;
    const bool now = ws.marks.contains(key), was = before.contains(key);
    if (now == was) continue;
    MarkChanges& c = by_path[h.archive_path];
    c.archive = h.archive_path;
    c.archive_text = key.archive;
    (now ? c.added : c.removed).push_back(key.node_id);
  }
  std::vector<MarkChanges> out;
  for (auto& [p, c] : by_path) out.push_back(std::move(c));
  return out;
}

std::string mark_custody_detail(const std::string& archive_text) { return "from=r-iri-search archive=" + archive_text; }

// Picks the store that holds an archive's marks: the open one, or one parked under its path. With
// make set the result is never null, as a parked store is supplied; without it, null means there
// is none.
marks::MarkStore* cross_mark_store(marks::MarksHub& hub, const std::optional<fs::path>& open_path,
                                   const fs::path& archive, bool make,
                                   const std::function<void(const fs::path&)>& start_identity) {
  // Both the hub and the caller must name this archive as the open one; otherwise hub.open could
  // hold the marks of a different file.
  if (open_path && hub.open_path && marks::same_archive_path(*hub.open_path, archive) &&
      marks::same_archive_path(*open_path, archive))
    return &hub.open;
  if (make) return &marks::parked_marks_for_path(hub.parked, archive, start_identity);
  auto it = hub.parked.entries.find(archive);
  return it == hub.parked.entries.end() ? nullptr : &it->second.store;
}

// Sends each archive's differences to its store, writing one log line per message before the store
// changes. An empty line function skips the log but not the marks.
void push_marks(const CrossSearchWorkspace& ws, const std::set<CrossMarkKey>& before, marks::MarksHub& hub,
                const MarkLine& line, const std::function<void(const fs::path&)>& start_identity) {
  for (const MarkChanges& c : mark_changes(ws, before)) {
    const std::string detail = mark_custody_detail(c.archive_text);
    if (line) {
      for (std::uint32_t n : c.added) line(integrity::kActionMarkMessage, "node_id=" + std::to_string(n), detail);
      for (std::uint32_t n : c.removed) line(integrity::kActionUnmarkMessage, "node_id=" + std::to_string(n), detail);
    }
    marks::MarkStore* store = cross_mark_store(hub, ws.open_archive_path, c.archive, true, start_identity);
    if (!c.added.empty()) marks::set_marks_many(*store, c.added, true);
    if (!c.removed.empty()) marks::set_marks_many(*store, c.removed, false);
  }
}

// Walks the visible rows in their order, so filtered-out messages are left out even when marked.
// Groups follow the first row of each archive, and group_paths shares their indices.
std::vector<as::HitExportGroup> export_groups(const CrossSearchWorkspace& ws, bool marked_only) {
  std::vector<as::HitExportGroup> groups;
  std::vector<fs::path> group_paths;
  for (std::size_t i : ws.visible_rows) {
    const as::CrossSearchHit& h = ws.results[i];
    if (marked_only && !ws.marks.contains(cross_mark_key(h))) continue;
    std::size_t g = 0;
    while (g < group_paths.size() && !as::same_archive_path(group_paths[g], h.archive_path)) ++g;
    if (g == group_paths.size()) {
      // A group reads its archive through the source its index was read by.
      as::HitExportGroup group;
      // An archive removed since the search is not found here, and group.open then stays as
      // constructed.
      for (std::size_t a = 0; a < ws.archives.size(); ++a)
        if (as::same_archive_path(ws.archives[a].path, h.archive_path) && a < ws.sources.size()) group.open = ws.sources[a];
      group.label = h.archive_name;
      groups.push_back(std::move(group));
      group_paths.push_back(h.archive_path);
    }
    as::HitExportItem item;
    item.folder = h.folder;
    item.node_id = static_cast<std::uint32_t>(h.node_id);
    item.subject = h.subject;
    groups[g].items.push_back(std::move(item));
  }
  return groups;
}

// Three marked messages from archives a and b, saved as eml, give "scope=Export 3 marked messages
// count=3 format=eml archives=2 sources=[a; b]".
std::string export_begin_detail(const std::vector<as::HitExportGroup>& groups, bool marked, bool as_pst) {
  std::size_t count = 0;
  std::vector<std::string> names;
  for (const auto& g : groups) {
    count += g.items.size();
    names.push_back(g.label);
  }
  const std::string label = fmt::format("Export {} {} messages", count, marked ? "marked" : "visible");
  return fmt::format("scope={} count={} format={} archives={} sources=[{}]", label, count, as_pst ? "pst" : "eml",
                     groups.size(), fmt::join(names, "; "));
}

// Handles the waiting events until the channel is empty or the export ends. A channel that closes
// without a final event also ends it, and the last status stays.
void take_export_events(CrossSearchWorkspace& ws) {
  while (ws.export_events) {
    auto r = ws.export_events->try_recv();
    if (r.status == platform::RecvStatus::Empty) return;
    bool done = r.closed();
    if (r.has_value()) {
      auto& ev = *r.value;
      // The total is stored first because the status text and the check for a stopped export below
      // both use it.
      if (auto* st = std::get_if<as::ExportStarted>(&ev)) ws.export_total = st->total;
      std::uint64_t not_exported = 0;
      if (auto* d = std::get_if<as::ExportDone>(&ev)) {
        ws.last_export = d->destination;
        // The shared counter is read when the export is done, so the custody line and the status
        // show the same number.
        not_exported = ws.not_exported->load();
        ws.export_custody.emplace(platform::sanitize_utf8(d->destination.string()),
                                  as::export_done_detail(*d, ws.export_as_pst, not_exported));
      }
      if (std::holds_alternative<as::ExportDone>(ev) || std::holds_alternative<as::ExportFailed>(ev)) done = true;
      ws.export_status = as::export_status_text(ev, ws.export_total, ws.export_as_pst, not_exported, true);
      // A stopped export says so rather than reading like a finished one.
      if (auto* d = std::get_if<as::ExportDone>(&ev);
          d && ws.export_cancel && ws.export_cancel->cancelled() && d->exported < ws.export_total) {
        // Replaces the status set above when a cancel left messages over, such as 4 of 10. A
        // cancel that came after the last message keeps the normal text.
        ws.export_status = uicore::translate_fill("Stopped: exported {k} of {n} message(s).",
                                                  {{"k", std::to_string(d->exported)}, {"n", std::to_string(ws.export_total)}});
        if (not_exported > 0)
          ws.export_status +=
              " " + uicore::translate_fill("{k} not exported (see the manifest).", {{"k", std::to_string(not_exported)}});
      }
    }
    // Dropping the channel also ends the loop, whose condition tests it.
    if (done) {
      ws.export_running = false;
      ws.export_events.reset();
    }
  }
}

}  // namespace halvoren::cross_search
