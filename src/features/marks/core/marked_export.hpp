#pragma once
// The export of marked emails from the Marked emails workspace, without its
// drawing: which rows a scope takes (every mark, the shown rows, the ticked
// ones) grouped by archive, the refusals that keep an export from leaving a
// mark out silently, the start (the window's state, the EXPORT_MARKED line
// queued) and the per-frame intake of the export job's events (the bottom
// bar's texts, EXPORT_MARKED_DONE queued). The writing itself is the
// archive search's hit export (one archive, the open loose folder, or
// several archives at once); marks are never changed by an export.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/archive_search/records.hpp"
#include "src/features/marks/core/review.hpp"

namespace halvoren::marks_feature {

// "All", "Shown", "Selected": as the custody detail writes them.
std::string_view marked_export_scope_name(MarkedExportScope scope);

// One archive's share of an export: its position in `archives` and its
// messages in the scope's order.
struct MarkedExportGroup {
  std::uint64_t archive = 0;
  std::vector<archive_search::HitExportItem> items;
};

// The groups of a scope, or the text that refuses it: All while marks are
// unlocated or still being located; Shown and Selected take the view's
// rows (ticked ones for Selected) in view order. All is ordered by archive,
// then newest first.
std::expected<std::vector<MarkedExportGroup>, uicore::LocalText> collect_marked_export(const MarkedReviewWindow& w,
                                                                                      MarkedExportScope scope);

// The drop-down's entries: (scope, count) in drawn order; Shown only when
// the view hides rows, Selected only when rows are ticked.
std::vector<std::pair<MarkedExportScope, std::uint64_t>> marked_export_entries(const MarkedReviewWindow& w);

// What a start will write, once the checks passed.
struct MarkedExportPlan {
  std::vector<MarkedExportGroup> groups;
  std::uint64_t total = 0;
  bool loose = false;  // the one group is the open loose folder
};
// The checks of a start: none when an export runs, when the scope is
// refused or several archives include the loose folder (export_message
// says why), when the loose folder is no longer open, or when there is
// nothing to export (no message).
std::optional<MarkedExportPlan> plan_marked_export(MarkedReviewWindow& w, MarkedExportScope scope, bool loose_open);

// The window made ready for the started job: its channel and flag, the
// counts, "Exporting {total} emails with attachments..." and EXPORT_MARKED
// queued (target the destination, detail "scope= count= archives=[a; b]").
void begin_marked_export(MarkedReviewWindow& w, const std::filesystem::path& destination, MarkedExportScope scope,
                         const MarkedExportPlan& plan, platform::Receiver<archive_search::ExportEvent> events,
                         platform::CancelFlag cancel);

// Takes in every waiting event of the running export: progress, the end
// ("Exported all ..." or "Incomplete: ...", EXPORT_MARKED_DONE queued), a
// failure, or a job that ended without saying how.
void drain_marked_export(MarkedReviewWindow& w);

}  // namespace halvoren::marks_feature
