#pragma once
// The open feature's registration: the rail's OPEN FILE (Ctrl+O) and OPEN
// FOLDER (Ctrl+Shift+O), the first two commands of a frame. The native
// dialog runs as a job (it blocks until the examiner answers); its answer
// becomes the run's requested open, which the shell routes and opens.
#include <functional>
#include <memory>

#include "lib/platform/file_dialogs.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::open_feature {

// `dialogs` gives the window's file dialogs (tests give a fake).
void register_open_feature(shell::FeatureRegistry& registry,
                           std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::open_feature
