#pragma once
// The store feature's registration: the PST/OST side of the main window.
// Its per-frame step (the open's result, the hash, the folder index, the
// next rows of the selected folder, the read of the selected message), the
// central area while a store opens or is open (the three panes, or
// "Loading…"; for a file only the newer-layout reader opens, that
// reader's own folder pane, message list and reading pane), the detached reading pane, the header strip's evidence
// line, the pane widths kept between runs, and its rows of the Keyboard
// and Forensic Features windows.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "lib/platform/job.hpp"
#include "src/features/store/view/newer_ost_panes.hpp"
#include "src/features/store/view/store_views.hpp"
#include "src/modern_ost/modern_ost.hpp"
#include "src/shell/app_store.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::store_views {

// The Diagnostics window of a 4 KB-layout store: its counts, computed once
// per open file on a job, kept until another file opens.
using LayoutCountsOutcome = std::expected<modern_ost::ModernOstCounts, std::string>;
struct LayoutDiagnostics {
  bool open = false;
  std::uint64_t generation = 0;  // the evidence the counts are of
  std::optional<modern_ost::ModernOstCounts> counts;
  std::optional<std::string> error;
  std::optional<platform::Job<LayoutCountsOutcome>> job;
  std::uint64_t walks = 0;  // counting runs started for this file (one)
};

// The store side's own state, kept by the registry.
struct StoreFeature {
  LayoutDiagnostics diagnostics;
  StoreReader reader;
  // The panes of a file only the newer layout's own reader opened.
  NewerOstPanes newer;
  StorePaneWidths widths;
  // The status line this feature wrote last (in the language of then): it
  // is written again only when it changes, so another feature's status
  // (a job's result) is not overwritten on the next frame.
  std::string status_written;
};

// `context` and `host` must outlive the registry; `saved` (none: defaults)
// gives the pane widths of the last run; `custody` gives the run's sink.
void register_store_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                            const shell::KeyValueStore* saved, std::function<evidence::CustodySink*()> custody);

}  // namespace halvoren::store_views
