#include "src/features/cross_search/core/cross_workspace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/export_status.hpp"
#include "src/archive_search/text_fold.hpp"

namespace halvoren::cross_search {

namespace fs = std::filesystem;
namespace as = archive_search;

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

std::vector<FinishedIndex> take_index_events(CrossSearchWorkspace& ws) {
  std::vector<FinishedIndex> done;
  for (auto it = ws.preparing.begin(); it != ws.preparing.end();) {
    bool finished = false;
    while (!finished) {
      auto r = it->job.events.try_recv();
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
        done.push_back({std::move(std::get<as::CrossArchive>(report.event)), std::move(report.file),
                        std::move(report.source)});
        finished = true;
      }
    }
    it = finished ? ws.preparing.erase(it) : it + 1;
  }
  return done;
}

std::vector<std::string> scope_names(const CrossSearchWorkspace& ws, const as::CrossArchive& added) {
  std::vector<std::string> names;
  for (const auto& a : ws.archives) names.push_back(a.name);
  names.push_back(added.name);
  return names;
}

std::string index_added_detail(std::size_t messages, const std::vector<std::string>& scope) {
  return fmt::format("messages={} scope_after_add=[{}]", messages, fmt::join(scope, ", "));
}

std::string open_archive_detail(const as::CrossSearchHit& hit) {
  return fmt::format("folder_idx={} node_id=0x{:08X}", hit.folder_index, hit.node_id);
}

std::size_t selected_count(const CrossSearchWorkspace& ws) {
  return static_cast<std::size_t>(std::count_if(ws.archives.begin(), ws.archives.end(), [&](const as::CrossArchive& a) {
    return std::none_of(ws.excluded.begin(), ws.excluded.end(),
                        [&](const fs::path& p) { return as::same_archive_path(p, a.path); });
  }));
}

namespace {
bool has_query(const as::KeywordInput& in) {
  const bool typed = !as::split_search_terms(in.text, true).empty();
  const bool listed = in.syntax != as::QuerySyntax::Advanced && in.term_list && !in.term_list->entries.empty();
  return typed || listed;
}
}  // namespace

bool can_search(const CrossSearchWorkspace& ws) {
  return selected_count(ws) > 0 && ws.preparing.empty() && has_query(ws.keyword_input);
}

void run_quick(CrossSearchWorkspace& ws) {
  if (!ws.preparing.empty() || !has_query(ws.keyword_input)) return;
  const std::vector<std::string> terms = as::collect_search_terms(ws.keyword_input);
  if (selected_count(ws) == 0 || terms.empty()) return;
  ws.search_label = as::term_list_summary(ws.keyword_input);
  ws.results.clear();
  ws.result_filter.clear();
  ws.selected_row.reset();
  ws.query_error.reset();
  ws.status_text.clear();
  ws.view_dirty = true;
  ws.marks.clear();
  ws.skip_push = true;
  auto hits = as::run_quick_search(ws.archives, ws.excluded,
                                   {terms, ws.keyword_input.syntax, ws.keyword_input.all_words});
  if (!hits) {
    ws.query_error = hits.error();
  } else {
    ws.results = std::move(*hits);
    ws.status_text = std::string(uicore::translate(
        "Search complete. Searched indexed subjects and people; message text and attachments were not searched."));
  }
  refresh_cross_results_view(ws);
}

bool result_limit_reached(const CrossSearchWorkspace& ws) { return ws.results.size() >= as::kQuickSearchLimit; }

void refresh_cross_results_view(CrossSearchWorkspace& ws) {
  const std::string key = fmt::format("{}|{}", ws.results.size(), ws.result_filter);
  if (key == ws.view_key && !ws.view_dirty) return;
  ws.view_key = key;
  ws.view_dirty = false;
  ws.selected_row.reset();
  ws.visible_rows.clear();
  const std::string needle = as::fold_text(ws.result_filter);
  for (std::size_t i = 0; i < ws.results.size(); ++i) {
    const as::CrossSearchHit& h = ws.results[i];
    if (!needle.empty()) {
      const std::string hay = as::fold_text(h.subject + "\n" + h.sender + "\n" + h.archive_name + "\n" + h.folder +
                                            "\n" + h.matched_term);
      if (hay.find(needle) == std::string::npos) continue;
    }
    ws.visible_rows.push_back(i);
  }
  std::stable_sort(ws.visible_rows.begin(), ws.visible_rows.end(),
                   [&](std::size_t a, std::size_t b) { return ws.results[a].received > ws.results[b].received; });
}

CrossMarkKey cross_mark_key(const as::CrossSearchHit& hit) {
  return {platform::sanitize_utf8(hit.archive_path.string()), static_cast<std::uint32_t>(hit.node_id)};
}
void set_cross_mark(std::set<CrossMarkKey>& marks, const CrossMarkKey& key, bool mark) {
  if (mark) marks.insert(key);
  else marks.erase(key);
}
void toggle_cross_mark(std::set<CrossMarkKey>& marks, const CrossMarkKey& key) {
  if (!marks.erase(key)) marks.insert(key);
}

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

std::vector<as::HitExportGroup> export_groups(const CrossSearchWorkspace& ws, bool marked_only) {
  std::vector<as::HitExportGroup> groups;
  for (std::size_t a = 0; a < ws.archives.size(); ++a) {
    as::HitExportGroup g;
    g.open = a < ws.sources.size() ? ws.sources[a] : evidence::SourceOpener();
    g.label = ws.archives[a].name;
    for (std::size_t i : ws.visible_rows) {
      const as::CrossSearchHit& h = ws.results[i];
      if (!as::same_archive_path(h.archive_path, ws.archives[a].path)) continue;
      if (marked_only && !ws.marks.contains(cross_mark_key(h))) continue;
      as::HitExportItem item;
      item.folder = h.folder;
      item.node_id = static_cast<std::uint32_t>(h.node_id);
      item.subject = h.subject;
      g.items.push_back(std::move(item));
    }
    if (!g.items.empty()) groups.push_back(std::move(g));
  }
  return groups;
}

void take_export_events(CrossSearchWorkspace& ws) {
  while (ws.export_events) {
    auto r = ws.export_events->try_recv();
    if (r.status == platform::RecvStatus::Empty) return;
    bool done = r.closed();
    if (r.has_value()) {
      auto& ev = *r.value;
      if (auto* st = std::get_if<as::ExportStarted>(&ev)) ws.export_total = st->total;
      std::uint64_t not_exported = 0;
      if (auto* d = std::get_if<as::ExportDone>(&ev)) {
        ws.last_export = d->destination;
        not_exported = ws.not_exported->load();
      }
      if (std::holds_alternative<as::ExportDone>(ev) || std::holds_alternative<as::ExportFailed>(ev)) done = true;
      ws.export_status = as::export_status_text(ev, ws.export_total, ws.export_as_pst, not_exported);
      // A stopped export says so rather than reading like a finished one.
      if (auto* d = std::get_if<as::ExportDone>(&ev);
          d && ws.export_cancel && ws.export_cancel->cancelled() && d->exported < ws.export_total) {
        ws.export_status = uicore::translate_fill("Stopped: exported {k} of {n} message(s).",
                                                  {{"k", std::to_string(d->exported)}, {"n", std::to_string(ws.export_total)}});
        if (not_exported > 0)
          ws.export_status +=
              " " + uicore::translate_fill("{k} not exported (see the manifest).", {{"k", std::to_string(not_exported)}});
      }
    }
    if (done) {
      ws.export_running = false;
      ws.export_events.reset();
    }
  }
}

}  // namespace halvoren::cross_search
