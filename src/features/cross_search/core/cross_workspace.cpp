#include "src/features/cross_search/core/cross_workspace.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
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
        done.push_back({std::move(std::get<as::CrossArchive>(report.event)), std::move(report.file)});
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

}  // namespace halvoren::cross_search
