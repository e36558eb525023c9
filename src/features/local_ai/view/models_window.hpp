#pragma once
// The "Halvoren · Local AI models" window's body: what would be fetched
// and from where, the tier buttons, the progress of a run with its stall
// notice, the outcome line, and the buttons (Download and install, Not
// now, Don't ask again; Cancel and Close while a run is in progress).
#include <optional>
#include <string>
#include <vector>

#include "lib/ui/palette.hpp"
#include "src/local_ai/models/model_download.hpp"

namespace halvoren::local_ai_feature {

struct ModelWindowInput {
  bool evidence_open = false;
  bool running = false;
  std::optional<std::pair<std::string, bool>> status;  // the outcome line (translated) and whether it is a failure
  local_ai::ModelTier tier = local_ai::ModelTier::Standard;
  std::vector<local_ai::ModelFile> missing;  // of the current tier
  // Each tier's label ("Standard (1.7 GB)", "… - installed", "… left of …").
  std::string tier_labels[2];
  std::optional<local_ai::ProvisionProgress> progress;
  std::string host;    // the model host's name; empty: none is set
  std::string folder;  // where the files go (the per-user Halvoren folder)
  // The SHA-256 of each accepted file of the tier ("{file}: {digest}", or
  // "{file}: SHA-256 not computed yet").
  std::vector<std::string> digests;
};

struct ModelWindowOutput {
  std::optional<local_ai::ModelTier> tier;
  bool cancel = false, close = false, download = false, dont_ask = false;
};

std::string tier_button_label(local_ai::ModelTier tier, const std::vector<local_ai::ModelFile>& missing);

ModelWindowOutput draw_models_window(const ui::ThemePalette& p, const ModelWindowInput& in);

}  // namespace halvoren::local_ai_feature
