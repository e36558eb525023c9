#pragma once
// The Find in Archive feature's registration:
// - the FIND IN ARCHIVE rail entry (enabled with an archive or a loose
//   folder) and Ctrl+Shift+F; with nothing open the status line says
//   "Open a PST or OST first to search inside it." and nothing opens;
// - the window "Halvoren · Find in Archive" in its own OS window
//   (1440 x 900, at least 720 x 440), drawn while it is open;
// - the search on the job board under the evidence generation (a store of
//   either page size through the coordinator and its workers, a loose
//   folder's listed messages on one job), its events drained in the frame
//   at most 128 at a time, Stop and Escape cancelling it; one preview load
//   at a time on the board; the jump from a hit to its message in the main
//   window; the export of the shown or marked hits as numbered EML files
//   with their manifest (a job with Stop, ARCHIVE_SEARCH_EXPORT_BEGIN);
// - custody: ARCHIVE_SEARCH_BEGIN and ARCHIVE_SEARCH_JUMP, and the marks a
//   list change makes (MARK_MESSAGE / UNMARK_MESSAGE, a range as MARK_RANGE
//   with its count then one line per message);
// - the Escape row, the Keyboard window's line, the result count as a
//   status source.
#include <functional>
#include <memory>
#include <optional>

#include "lib/platform/file_dialogs.hpp"

#include "src/archive_search/archive_access.hpp"
#include "src/archive_search/jobs.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/find_in_archive/core/find_state.hpp"
#include "src/features/find_in_archive/view/find_window.hpp"
#include "src/shell/feature_registry.hpp"
#include "src/shell/window_keys.hpp"

namespace halvoren::ui {
class GuiHost;
}
namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::find_in_archive {

inline constexpr const char* kWindowKey = shell::kFindWindowKey;
inline constexpr int kFindEscapeRow = 16;

struct FindFeature {
  FindState state;
  FindSpots spots;
  // What the last search read: the archive (previews) or the loose items.
  archive_search::SharedAccess access;
  archive_search::LoadedItems loaded;
  bool over_loose = false;
  bool focus_request = false;
};

void register_find_in_archive_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                      evidence::EvidenceContext& context,
                                      std::function<evidence::CustodySink*()> custody,
                                      std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::find_in_archive
