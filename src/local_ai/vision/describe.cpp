/*
 * Turns a picture or a video into JPEGs with ffmpeg, asks the running vision engine about each
 * one, and joins the answers into text for storing. Preparation comes first in both describe
 * functions, so input that cannot be converted costs no request. The cancel flag reaches ffmpeg
 * through its limits but is not handed to the chat request, so the video loop looks at it between
 * frames.
 */
#include "src/local_ai/vision/describe.hpp"

#include <fstream>

#include <fmt/format.h>

#include "lib/uicore/text_util.hpp"

namespace halvoren::local_ai {

namespace fs = std::filesystem;

namespace {

// The converter's error travels whole in the last field, so the text field stays empty.
VisionError could_not_prepare(media::MediaConvertError e) { return {VisionErrorKind::CouldNotPrepare, {}, std::move(e)}; }

std::string base_url(const VisionEngine& engine) { return fmt::format("http://127.0.0.1:{}", engine.port()); }

}  // namespace

std::expected<std::vector<std::uint8_t>, media::MediaConvertError> prepare_vision_image(
    const fs::path& ffmpeg, std::span<const std::uint8_t> bytes, std::string_view filename,
    const platform::CancelFlag* cancel) {
  using media::MediaConvertError;
  using media::MediaConvertErrorKind;
  auto dir = media::MediaTempDir::make();  // removed with all it holds on every path
  if (!dir) return std::unexpected(dir.error());
  auto staged = media::stage_media_file(*dir, bytes, filename);
  if (!staged) return std::unexpected(staged.error());
  // The added ".vision" keeps the output apart from the staged input in the same folder: a staged
  // photo.jpg is written to photo.vision.jpg.
  const fs::path out = dir->path() / (staged->stem().string() + ".vision.jpg");
  media::FfmpegLimits limits;
  limits.cancel = cancel;
  // The box is capped by the picture's own size, which rules out enlarging, and "decrease" keeps
  // the proportions inside it: 4000x3000 gets a 1024x1024 box and becomes 1024x768, while 640x480
  // stays as it is. The single quotes stop ffmpeg from reading the commas inside min() as filter
  // separators. One output frame is asked for, so an animated picture yields a single still.
  auto ran = media::run_ffmpeg(ffmpeg,
                               {"-i", staged->string(), "-vf",
                                "scale='min(1024,iw)':'min(1024,ih)':force_original_aspect_ratio=decrease", "-frames:v",
                                "1", "-q:v", "4", out.string()},
                               limits);
  if (!ran) return std::unexpected(ran.error());
  std::ifstream in(out, std::ios::binary);
  if (!in) return std::unexpected(MediaConvertError{MediaConvertErrorKind::StagingFailed, "the converted picture could not be read"});
  // The bytes must be in memory before returning, since the folder and the file in it go when
  // `dir` does.
  std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), {});
  if (jpeg.empty()) return std::unexpected(MediaConvertError{MediaConvertErrorKind::NoOutput, std::string(filename)});
  return jpeg;
}

std::expected<VisionResult, VisionError> describe_image(const VisionEngine& engine, const fs::path& ffmpeg,
                                                        std::span<const std::uint8_t> bytes, std::string_view filename,
                                                        const platform::CancelFlag* cancel) {
  auto jpeg = prepare_vision_image(ffmpeg, bytes, filename, cancel);
  if (!jpeg) return std::unexpected(could_not_prepare(jpeg.error()));
  return vision_chat_request(base_url(engine), *jpeg, kImagePrompt, kImageAnswerTokens);
}

std::expected<std::vector<VisionResult>, VisionError> describe_video_frames(
    const VisionEngine& engine, const fs::path& ffmpeg, std::span<const std::uint8_t> bytes, std::string_view filename,
    std::uint32_t max_frames, const platform::CancelFlag* cancel) {
  media::FfmpegLimits limits;
  limits.cancel = cancel;
  auto frames = media::extract_video_frames(ffmpeg, bytes, filename, max_frames, limits);
  if (!frames) return std::unexpected(could_not_prepare(frames.error()));
  std::vector<VisionResult> out;
  for (const auto& frame : *frames) {
    // Looked at before each frame, for the caller's flag and for the current job alike. A cancel
    // that arrives during the last request is not noticed here, and the full result is returned.
    if ((cancel && cancel->cancelled()) || platform::current_job_cancelled())
      return std::unexpected(VisionError{VisionErrorKind::FailedToAnswer, "cancelled", {}});
    auto r = vision_chat_request(base_url(engine), frame, kFramePrompt, kFrameAnswerTokens);
    if (!r) return std::unexpected(r.error());  // nothing of the earlier frames is kept
    out.push_back(std::move(*r));
  }
  return out;
}

std::string join_vision_texts(const VisionResult& result) {
  // Trimming comes before the emptiness tests, so a part of nothing but white space adds no stray
  // line feed. The views point into `result`, and the returned string is a copy.
  const std::string_view d = uicore::trim_unicode(result.description), o = uicore::trim_unicode(result.ocr_text);
  if (!d.empty() && !o.empty()) return std::string(d) + "\n" + std::string(o);
  return std::string(d.empty() ? o : d);
}

std::string video_description_text(const std::vector<VisionResult>& results) {
  std::string out;
  // Frames are numbered from 1 by their place in the list, and one without text keeps its label so
  // that the later numbers hold. Texts "a" and "b" give "[frame 1]\na\n\n[frame 2]\nb".
  for (std::size_t i = 0; i < results.size(); ++i)
    out += fmt::format("{}[frame {}]\n{}", i ? "\n\n" : "", i + 1, join_vision_texts(results[i]));
  return out;
}

}  // namespace halvoren::local_ai
