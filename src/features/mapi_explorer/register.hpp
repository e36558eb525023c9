#pragma once
// The raw MAPI property explorer: "View raw MAPI properties" in the reading
// pane's "Message actions" menu reads the message's stored properties on a
// job (through a source of the open evidence) and, when they arrive, opens
// the window "Halvoren · MAPI Properties" with their rows and logs
// OPEN_MAPI_EXPLORER; a message whose properties cannot be read gets
// "Could not read MAPI properties for this message." and no custody line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/mapi_explorer/core/property_rows.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::mapi_explorer {

// Escape closes it right after the safe view, before the timeline and the
// other tool windows.
inline constexpr int kExplorerEscapeRow = 3;

struct ExplorerFeature {
  bool open = false;
  std::string label;
  std::vector<PropertyRow> rows;
  std::string filter;
  // Kept while the window is closed and reopened (a stale id selects nothing).
  std::optional<std::uint16_t> selected;
  // The read of a message's properties while it runs.
  struct Pending {
    platform::Job<std::optional<std::vector<PropertyRow>>> job;
    std::string label;
    std::uint64_t node_id = 0;
  };
  std::optional<Pending> pending;
};

// `custody` gives the run's sink. The store feature must be registered first.
void register_mapi_explorer_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                    evidence::EvidenceContext& context, std::function<evidence::CustodySink*()> custody);

}  // namespace halvoren::mapi_explorer
