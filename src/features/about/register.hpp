#pragma once
// The About feature's registration: the ABOUT rail entry, the About window
// (with its language section, update check and feature requests), the
// Keyboard and Forensic Features help windows, and the three support
// modals (Unsupported Format, Diagnostics, Submit Crash Report) with their
// Escape rows and their frames.
#include <functional>
#include <memory>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/about/core/about_model.hpp"
#include "src/features/about/core/support_model.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::about {

// Rows of the Escape chain.
inline constexpr int kUnsupportedEscapeRow = 15;
inline constexpr int kForensicFeaturesEscapeRow = 18;
inline constexpr int kAboutEscapeRow = 19;

struct AboutFeature {
  AboutState about = new_about_state();
  SupportState support;
  bool forensic_features_open = false;
  Services services;
  CustodyWriter custody;  // the run's custody sink unless a test sets one
  // The window's file dialogs (tests give the window a fake).
  std::function<std::shared_ptr<platform::FileDialogs>()> dialogs;
};

// Opens the Diagnostics modal for a message (the message diagnostics
// window calls it).
void open_diagnostics_modal(AboutFeature& f, std::uint64_t node_id, std::string diagnostic,
                            std::optional<std::string> raw_body_base64);

// Registers everything (the feature's state is kept by the registry);
// `host` and `evidence` must outlive the registry; `custody` gives the
// run's sink (the reports' lines go there unless a test set its own).
void register_about_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, browser::OpenEvidence& evidence,
                            std::function<std::shared_ptr<platform::FileDialogs>()> dialogs,
                            std::function<evidence::CustodySink*()> custody);

}  // namespace halvoren::about
