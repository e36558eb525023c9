#pragma once
// The reading pane's registration. The pane is drawn inside the store's and
// the loose side's central areas (each holds the message it shows); what
// the pane adds to the shell itself is the keys it answers to (the
// Keyboard window's READING and QUOTING rows) and its note of the Forensic
// Features window.
#include "src/shell/feature_registry.hpp"

namespace halvoren::reading_pane {

void register_reading_pane_feature(shell::FeatureRegistry& registry);

}  // namespace halvoren::reading_pane
