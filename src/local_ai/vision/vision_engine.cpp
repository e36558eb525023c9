#include "src/local_ai/vision/vision_engine.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "lib/platform/folders.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::local_ai {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string joined(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : " or ") + platform::sanitize_utf8(p.string());
  return out;
}

}  // namespace

std::string vision_error_message(const VisionError& e) {
  switch (e.kind) {
    case VisionErrorKind::EngineNotFound:
      return fmt::format(
          "local vision engine not found ({}). No image or video was analysed - this is NOT a finding that the "
          "attachments are empty or harmless.",
          e.text);
    case VisionErrorKind::ModelNotFound:
      return fmt::format(
          "local vision model not found. Searched: {}. Nothing was fetched and nothing was analysed - this is NOT a "
          "finding about what the attachments contain.",
          e.text);
    case VisionErrorKind::DidNotStart:
      return fmt::format(
          "the local vision engine did not start: {}. Nothing was analysed - this is NOT a finding about what the "
          "attachments contain.",
          e.text);
    case VisionErrorKind::FailedToAnswer:
      return fmt::format(
          "the local vision engine failed to answer: {}. This attachment was NOT analysed - that is NOT a finding "
          "about its content.",
          e.text);
    case VisionErrorKind::TimedOut:
      return fmt::format(
          "the local vision engine did not answer in time ({}). This attachment was NOT analysed - that is NOT a "
          "finding about its content.",
          e.text);
    case VisionErrorKind::CouldNotPrepare:
      return fmt::format(
          "this attachment could not be prepared for the vision model: {} Nothing was analysed, which is NOT a "
          "finding about its content.",
          media::convert_error_message(e.preparation));
  }
  return e.text;
}

std::vector<fs::path> vision_candidate_dirs() {
  std::vector<fs::path> out;
  if (const char* v = std::getenv("HALVOREN_VISION_DIR"); v && *v && fs::path(v).is_absolute()) out.emplace_back(v);
  if (auto base = platform::local_appdata_dir()) out.push_back(*base / "Halvoren" / "vision");
  return out;
}

std::expected<VisionEngineSetup, VisionError> locate_vision_engine() {
  const auto dirs = vision_candidate_dirs();
  if (dirs.empty())
    return std::unexpected(VisionError{VisionErrorKind::EngineNotFound,
                                       "no candidate directory could be determined (HALVOREN_VISION_DIR is unset and "
                                       "LOCALAPPDATA could not be read)",
                                       {}});
  std::vector<fs::path> engines;
  for (const auto& d : dirs) engines.push_back(d / "llama-server");
  const fs::path* engine = nullptr;
  for (const auto& e : engines)
    if (regular_file(e)) {
      engine = &e;
      break;
    }
  if (!engine) return std::unexpected(VisionError{VisionErrorKind::EngineNotFound, joined(engines), {}});
  std::vector<fs::path> searched;
  for (const auto& d : dirs) {
    for (const auto& [model, projector] : {std::pair{"vision-hi-v1.bin", "vision-hi-proj-v1.bin"},
                                           std::pair{"vision-lo-v1.bin", "vision-lo-proj-v1.bin"}}) {
      searched.push_back(d / model);
      searched.push_back(d / projector);
      if (regular_file(d / model) && regular_file(d / projector)) return VisionEngineSetup{*engine, d / model, d / projector};
    }
  }
  return std::unexpected(VisionError{VisionErrorKind::ModelNotFound, joined(searched), {}});
}

}  // namespace halvoren::local_ai
