#pragma once
// The reading pane's registration. The pane is drawn inside the store's and
// the loose side's central areas (each holds the message it shows); what
// the pane adds to the shell itself is the keys it answers to (the
// Keyboard window's READING and QUOTING rows), its note of the Forensic
// Features window, and the message actions its hosts hand on
// (`MessageActions`: "Save as email file (.eml)" with its dialog and write
// on the board, EXTRACT_MESSAGE, the status line of an action).
#include <functional>
#include <memory>

#include "lib/platform/file_dialogs.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::evidence {
class CustodySink;
class EvidenceContext;
}  // namespace halvoren::evidence

namespace halvoren::reading_pane {

void register_reading_pane_feature(shell::FeatureRegistry& registry, evidence::EvidenceContext& context,
                                   std::function<std::shared_ptr<platform::FileDialogs>()> dialogs,
                                   std::function<evidence::CustodySink*()> custody);

}  // namespace halvoren::reading_pane
