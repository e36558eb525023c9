/*
 * Turns the marked rows of the review window into an export and follows that export to its end.
 * plan_marked_export has collect_marked_export pick and group the rows, then applies its own
 * refusals; the resulting plan goes to begin_marked_export, which stores the receiver and cancel
 * flag in the window; drain_marked_export then takes in events until the run ends. export_rx
 * doubles as the sign of a running export: no plan is made while it is set, and the drain clears
 * it. Refusals and results are put into export_message, and custody lines are left in
 * custody_queue.
 */
#include "src/features/marks/core/marked_export.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::marks_feature {

using uicore::LocalText;
using uicore::translatable;

std::string_view marked_export_scope_name(MarkedExportScope scope) {
  switch (scope) {
    case MarkedExportScope::All: return "All";
    case MarkedExportScope::Shown: return "Shown";
    case MarkedExportScope::Selected: return "Selected";
  }
  return "All";
}

// Both branches only build a list of keys, so grouping is written once below. Shown and Selected
// read view_keys, so they follow the view as rebuild_view last left it.
std::expected<std::vector<MarkedExportGroup>, LocalText> collect_marked_export(const MarkedReviewWindow& w,
                                                                              MarkedExportScope scope) {
  std::vector<MarkedRowKey> keys;
  if (scope == MarkedExportScope::All) {
    // Tested before the running locate, so marks known to be missing are reported with their count
    // even while the search goes on.
    if (!w.unlocated.empty())
      return std::unexpected(LocalText::key(
          translatable("{p0} marked emails could not be located, so Export all is blocked to prevent a silent "
                       "omission. Export Shown or Selected, or Refresh after checking the archive."),
          {{"p0", std::to_string(w.unlocated.size())}}));
    // A finished job is not enough: with marked_total 12 and 11 rows held, All would drop one
    // mark, so the counts must agree too.
    if (w.locate || w.rows.size() != w.marked_total)
      return std::unexpected(LocalText::key(
          translatable("Still locating marked emails. Export all becomes available when every one is found.")));
    // The window is const here, so positions are sorted instead of the rows themselves.
    std::vector<std::size_t> order(w.rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const MarkedRow& x = w.rows[a];
      const MarkedRow& y = w.rows[b];
      if (x.archive != y.archive) return x.archive < y.archive;
      return x.date > y.date;
    });
    for (std::size_t i : order) keys.push_back(w.rows[i].key());
  } else {
    // Ticked rows hidden by the filter are not in view_keys, so Selected leaves them out.
    for (const MarkedRowKey& k : w.view_keys)
      if (scope == MarkedExportScope::Shown || w.selected.count(k)) keys.push_back(k);
  }
  std::vector<MarkedExportGroup> groups;
  for (const MarkedRowKey& k : keys) {
    auto it = w.row_index.find(k);
    // A key without a row is passed over; the plan counts items, not keys, so its total stays
    // equal to what is handed on.
    if (it == w.row_index.end()) continue;
    const MarkedRow& r = w.rows[it->second];
    // View order can jump between archives, so every group is searched, not just the last. Rows
    // from archives 2, 0, 2 give group 2 with two items, then group 0 with one.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const MarkedExportGroup& x) { return x.archive == r.archive; });
    if (g == groups.end()) {
      groups.push_back(MarkedExportGroup{r.archive, {}});
      // push_back may move the storage, so the iterator from the search cannot be used again.
      g = groups.end() - 1;
    }
    g->items.push_back(archive_search::HitExportItem{r.folder, r.node_id, r.subject, std::nullopt});
  }
  return groups;
}

std::vector<std::pair<MarkedExportScope, std::uint64_t>> marked_export_entries(const MarkedReviewWindow& w) {
  std::vector<std::pair<MarkedExportScope, std::uint64_t>> out{{MarkedExportScope::All, w.marked_total}};
  // The view holds a row at most once, so equal sizes mean that nothing is hidden and Shown would
  // repeat All.
  if (w.view_keys.size() != w.rows.size()) out.emplace_back(MarkedExportScope::Shown, w.view_keys.size());
  // Counted within the view, as collect_marked_export picks them; the size of `selected` would
  // include hidden ticks.
  const auto ticked = static_cast<std::uint64_t>(
      std::count_if(w.view_keys.begin(), w.view_keys.end(), [&](const MarkedRowKey& k) { return w.selected.count(k) > 0; }));
  if (ticked > 0) out.emplace_back(MarkedExportScope::Selected, ticked);
  return out;
}

std::optional<MarkedExportPlan> plan_marked_export(MarkedReviewWindow& w, MarkedExportScope scope, bool loose_open) {
  if (w.export_rx) return std::nullopt;
  auto groups = collect_marked_export(w, scope);
  if (!groups) {
    w.export_message = groups.error();
    return std::nullopt;
  }
  // Also guards the call to front() further down.
  if (groups->empty()) return std::nullopt;
  MarkedExportPlan plan;
  for (const auto& g : *groups) plan.total += g.items.size();
  auto is_loose = [&](const MarkedExportGroup& g) { return g.archive < w.archives.size() && w.archives[g.archive].loose_folder; };
  // Tested before loose_open, so a mixed choice gets this text even when the folder is closed.
  if (groups->size() > 1 && std::any_of(groups->begin(), groups->end(), is_loose)) {
    w.export_message = LocalText::key(translatable(
        "A folder of loose messages cannot be combined with archives in one export. Filter to the folder and export "
        "it on its own."));
    return std::nullopt;
  }
  plan.loose = is_loose(groups->front());
  if (plan.loose && !loose_open) {
    w.export_message =
        LocalText::key(translatable("The loose folder is no longer open. Open it again to export its marked messages."));
    return std::nullopt;
  }
  plan.groups = std::move(*groups);
  return plan;
}

void begin_marked_export(MarkedReviewWindow& w, const std::filesystem::path& destination, MarkedExportScope scope,
                         const MarkedExportPlan& plan, platform::Receiver<archive_search::ExportEvent> events,
                         platform::CancelFlag cancel) {
  w.export_total = plan.total;
  w.export_done = 0;
  // Clears the last run's destination, so it cannot be taken for this run's output.
  w.export_output.reset();
  w.export_rx = std::move(events);
  w.export_cancel = std::move(cancel);
  w.export_message = LocalText::key(translatable("Exporting {total} emails with attachments..."),
                                    {{"total", std::to_string(plan.total)}});
  std::string names;
  for (const auto& g : plan.groups) {
    if (!names.empty()) names += "; ";
    // Names are joined with "; ", so archives A.pst and B.pst are written as archives=[A.pst;
    // B.pst].
    names += g.archive < w.archives.size() ? w.archives[g.archive].name : std::string();
  }
  w.custody_queue.push_back(
      {platform::sanitize_utf8(destination.string()), std::string(integrity::kActionExportMarked),
       fmt::format("scope={} count={} archives=[{}]", marked_export_scope_name(scope), plan.total, names)});
}

void drain_marked_export(MarkedReviewWindow& w) {
  // Set by a done or failed event. The loop then keeps reading until the channel is empty or
  // closed, and the flag keeps the closing from replacing the result with the "ended unexpectedly"
  // text.
  bool finished = false;
  while (w.export_rx) {
    auto r = w.export_rx->try_recv();
    if (r.status == platform::RecvStatus::Empty) {
      // Nothing waiting and no end seen: the receiver stays in place for the next call.
      if (!finished) return;
      break;
    }
    if (r.closed()) {
      if (!finished)
        w.export_message =
            LocalText::key(translatable("Export ended unexpectedly. Check the destination; marks kept."));
      break;
    }
    const auto& ev = *r.value;
    if (auto* s = std::get_if<archive_search::ExportStarted>(&ev)) {
      // The job's own count replaces the planned one, and the done event is judged against it.
      w.export_total = s->total;
      w.export_done = 0;
    } else if (auto* p = std::get_if<archive_search::ExportProgress>(&ev)) {
      w.export_done = p->done;
      w.export_message = LocalText::key(translatable("Exporting {done} of {p0}..."),
                                        {{"done", std::to_string(p->done)}, {"p0", std::to_string(w.export_total)}});
    } else if (auto* d = std::get_if<archive_search::ExportDone>(&ev)) {
      w.export_done = d->exported;
      const std::string path = platform::sanitize_utf8(d->destination.string());
      w.export_message =
          d->exported == w.export_total
              ? LocalText::key(translatable("Exported all {exported} emails, with attachments, to {p0}. Marks kept."),
                               {{"exported", std::to_string(d->exported)}, {"p0", path}})
              : LocalText::key(translatable("Incomplete: {exported} of {p0} emails written to {p1}. Marks kept."),
                               {{"exported", std::to_string(d->exported)},
                                {"p0", std::to_string(w.export_total)},
                                {"p1", path}});
      w.custody_queue.push_back({path, std::string(integrity::kActionExportMarkedDone),
                                 fmt::format("exported={} expected={}{}{}", d->exported, w.export_total,
                                             d->sha256.empty() ? std::string() : " output_sha256=" + d->sha256,
                                             d->manifest_sha256.empty() ? std::string()
                                                                        : " manifest_sha256=" + d->manifest_sha256)});
      w.export_output = d->destination;
      finished = true;
    } else if (auto* f = std::get_if<archive_search::ExportFailed>(&ev)) {
      w.export_message = LocalText::key(
          translatable("Export failed: {err}. Marks kept; any partial output remains at the destination."),
          {{"err", f->error}});
      finished = true;
    }
  }
  // Frees the window for the next plan. Reached only after an end or a closed channel, never while
  // the job may still report.
  w.export_rx.reset();
  w.export_cancel.reset();
}

}  // namespace halvoren::marks_feature
