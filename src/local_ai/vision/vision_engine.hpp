#pragma once
// The local vision engine: the model server `llama-server` with a vision
// model and its projector, found in HALVOREN_VISION_DIR (an absolute
// folder; an empty or relative value is skipped) or in the per-user
// Halvoren/vision folder. No package provides it: on a machine without it
// Describe reports EngineNotFound and offers the model set-up.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "src/media/media_convert.hpp"

namespace halvoren::local_ai {

struct VisionEngineSetup {
  std::filesystem::path engine;
  std::filesystem::path model;
  std::filesystem::path projector;
  bool operator==(const VisionEngineSetup&) const = default;
};

enum class VisionErrorKind : std::uint8_t {
  EngineNotFound,
  ModelNotFound,
  DidNotStart,
  FailedToAnswer,
  TimedOut,
  CouldNotPrepare,
};
struct VisionError {
  VisionErrorKind kind = VisionErrorKind::FailedToAnswer;
  std::string text;                      // every variant but CouldNotPrepare
  media::MediaConvertError preparation;  // CouldNotPrepare
};
// The examiner's text (fixed English, as the engine texts are).
std::string vision_error_message(const VisionError& e);

// The folders searched, in order.
std::vector<std::filesystem::path> vision_candidate_dirs();
std::expected<VisionEngineSetup, VisionError> locate_vision_engine();

}  // namespace halvoren::local_ai
