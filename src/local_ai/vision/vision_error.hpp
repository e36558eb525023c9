#pragma once
// The one error of every vision operation, and its examiner's text: each
// says that nothing was analysed and that this is not a finding about the
// attachment's content.
#include <cstdint>
#include <string>

#include "src/media/media_convert.hpp"

namespace halvoren::local_ai {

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

}  // namespace halvoren::local_ai
