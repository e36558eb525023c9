#pragma once
// The sensitive-data scan's registration: the SENS-DATA SCAN rail entry,
// the window's Escape row, the scan's drain (requests and jobs, window open
// or not), the match count for the rail and the Findings card, the window
// with its run, stop, jump and CSV export, and the reset when the evidence
// closes or changes.
#include <functional>
#include <memory>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/sensitive_scan/core/scan_state.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::sensitive_feature {

// The scan window's row in the Escape chain.
inline constexpr int kScanEscapeRow = 7;

// What the registry keeps of the feature.
struct ScanFeature {
  ScanWindowState window;
  // The first progress of a whole-archive scan names how many were queued.
  bool announce_queue = false;
};

// `host` and `context` must outlive the registry.
void register_sensitive_scan_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                     evidence::EvidenceContext& context,
                                     std::function<evidence::CustodySink*()> custody,
                                     std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::sensitive_feature
