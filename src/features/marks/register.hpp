#pragma once
// The marks feature's registration:
// - the run's marks (marks::MarksHub, kept by the registry: the store list,
//   the loose list and the reading pane find it and mark through it);
// - the evidence callbacks: when evidence closes, the open archive's store
//   is parked (a store whose hash had not finished is hashed to the end on
//   an identity job of its own, reading a duplicate of the evidence
//   descriptor taken before the close, then saved); when evidence opens, a
//   fresh store is made and a parked store of the same archive taken back;
//   when its hash arrives, the store is bound to it;
// - the loose source's store (bound to its path identity at once) and its
//   listing;
// - the "Marked emails" window: its per-frame update (drained whether or
//   not the window is open), its locate jobs on the job board, its custody
//   lines written to the custody sink after the update;
// - the export of marked emails (one PST or EML files, one archive, the
//   open loose folder or several archives) on the job board, through the
//   archive search's hit exports, its events drained every frame;
// - the MARKED rail entry (enabled with an archive or a loose folder, badge
//   the marked count) and the marked count as a status source;
// - the Keyboard window's lines for Space and Ctrl+A.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/job.hpp"

#include "src/evidence/context/evidence_context.hpp"
#include "src/features/marks/core/review.hpp"
#include "src/features/marks/view/marked_window.hpp"
#include "src/feature_links/marks_links.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::ui {
class GuiHost;
}
namespace halvoren::shell {
class JobBoard;
}

namespace halvoren::marks_feature {

// An identity job's answer: the SHA-256, or why there is none.
struct IdentityResult {
  std::optional<std::string> sha256;
  std::string error;
};

// The feature's own state (kept by the registry).
struct MarksFeature {
  MarkedReviewWindow review;
  MarkedSpots spots;
  shell::JobBoard* jobs = nullptr;
  struct IdentityJob {
    std::filesystem::path path;
    platform::Job<IdentityResult> job;
  };
  std::vector<IdentityJob> identity_jobs;
  // A marked message of another archive to show once that archive opens.
  struct PendingOpen {
    std::filesystem::path path;
    std::uint64_t folder_nid = 0;
    std::uint32_t node_id = 0;
  };
  std::optional<PendingOpen> pending_open;
  std::size_t adopted_entries = SIZE_MAX;  // size of the loose listing last adopted
  bool adopted_done = false;
  // The running marked export: the generation it runs under and where it writes.
  std::uint64_t export_generation = 0;
  std::filesystem::path export_destination;
  std::function<std::shared_ptr<platform::FileDialogs>()> dialogs;
  // What the other features reach of this one (the registry keeps it too).
  feature_links::MarksLinks* links = nullptr;
};
MarkedReviewWindow& review_of(MarksFeature& f);
const MarkedSpots& spots_of(const MarksFeature& f);

// `dialogs` asks the examiner where an export goes (none: exports are not offered).
void register_marks_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                            std::function<evidence::CustodySink*()> custody,
                            std::function<std::shared_ptr<platform::FileDialogs>()> dialogs = {});

}  // namespace halvoren::marks_feature
