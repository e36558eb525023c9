#pragma once
// The R-IRI Search feature's registration:
// - the R-IRI SEARCH rail entry (enabled with an archive or a loose folder
//   open), its Escape row and its Keyboard window line;
// - the window "Halvoren · R-IRI Search" in its own OS window (1440 x 900,
//   at least 720 x 420), drawn while it is open;
// - "+  Add archives": the several-files dialog on the job board, then one
//   quick-index job per new archive (the file opened read-only once, on
//   that job, and read only through it), CROSS_PST_INDEX_ADDED when an
//   index joins;
// - the search over the indexes, and a result opened in the main window:
//   in the open archive at once, another archive opened there first (its
//   folder and message shown once its rows are listed, CROSS_PST_OPEN_ARCHIVE).
#include <functional>
#include <memory>
#include <optional>

#include "lib/platform/file_dialogs.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/cross_search/core/cross_workspace.hpp"
#include "src/features/cross_search/view/cross_window.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::ui {
class GuiHost;
}
namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::cross_search {

inline constexpr const char* kWindowKey = "halvoren_pst_cross_search";
inline constexpr int kCrossEscapeRow = 17;

struct ChosenArchives {
  std::vector<std::filesystem::path> paths;
  std::string error;
};

struct CrossFeature {
  CrossSearchWorkspace ws;
  CrossSpots spots;
  std::function<std::shared_ptr<platform::FileDialogs>()> dialogs;
  std::optional<platform::Job<ChosenArchives>> add_dialog;
  // A result of another archive, shown once that archive is open.
  std::optional<archive_search::CrossSearchHit> pending_open;
  // The main status line's "Scanning message bodies ..." of the scan
  // running, replaced by the scan's outcome when it ends.
  std::optional<std::string> scan_status_line;
};

void register_cross_search_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                   evidence::EvidenceContext& context,
                                   std::function<evidence::CustodySink*()> custody,
                                   std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::cross_search
