#pragma once
// Local analysis in the window: the attachment actions Transcribe and
// Describe (feature_links::MediaActions, kept here), the store of results
// of the open evidence (local_ai::AnalysisResults, kept here: loaded on a
// job once the evidence is hashed), the one job slot drained each frame
// (custody lines, the stored entry, the status line) and the transcript
// window ("halvoren_pst_transcript").
#include <functional>

#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/local_ai/core/media_jobs.hpp"
#include "src/local_ai/models/model_download.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::local_ai_feature {

inline constexpr std::string_view kFeature = "local_ai";
inline constexpr const char* kTranscriptWindowId = "halvoren_pst_transcript";

// The store of the open evidence as its job found it.
struct StoreLoaded {
  std::optional<local_ai::TranscriptStore> store;
};

inline constexpr const char* kModelWindowId = "halvoren_model_download";

// The Local AI models window and its download run.
struct ModelWindowState {
  bool open = false;
  bool offer_checked = false;
  bool focus = false;
  local_ai::ModelTier tier = local_ai::ModelTier::Standard;
  local_ai::ModelTier running_tier = local_ai::ModelTier::Standard;  // of the run in progress
  std::optional<platform::Job<local_ai::ProvisionEvent>> job;
  std::optional<local_ai::ProvisionProgress> progress;
  std::optional<std::pair<uicore::LocalText, bool>> status;  // the outcome line, and whether it is a failure
  // Digests of hand-placed files being computed (a job).
  std::optional<platform::Job<std::vector<std::string>>> digest_job;
  std::vector<std::string> digests;
};

struct LocalAiFeature {
  MediaSlot slot;
  ModelWindowState models;
  // The evidence was hashed: its store is loaded on the next frame.
  std::optional<std::pair<std::uint64_t, std::filesystem::path>> store_wanted;
  std::optional<platform::Job<StoreLoaded>> store_job;
  std::uint64_t store_generation = 0;
};

void register_local_ai_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                               std::function<evidence::CustodySink*()> custody);

}  // namespace halvoren::local_ai_feature
