/*
 * Runs one transcription or description on a worker and turns its events into what the user sees
 * and what is kept. run_media_job reads and hashes the attachment, answers from the stored digests
 * if it can, and otherwise runs an engine, reporting through `send` alone. apply_media_event takes
 * those events on the frame's side, ends the slot's job, and saves a successful text under the
 * attachment's digest. The worker works on a copy of the store's keys and leaves the store itself
 * to the frame.
 */
#include "src/features/local_ai/core/media_jobs.hpp"

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/local_ai/vision/describe.hpp"
#include "src/media/media_kinds.hpp"
#include "src/media/media_preview.hpp"

namespace halvoren::local_ai_feature {

using uicore::LocalText;
using uicore::translatable;

namespace {

// Characters, not bytes, of UTF-8 text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the bit pattern 10xxxxxx and are skipped, so each character
  // counts once by its first byte: "héllo" is 6 bytes and counts 5.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

void run_media_job(const MediaJobInput& in, const std::function<void(MediaEvent)>& send,
                   const platform::CancelFlag& cancel) {
  media::MediaItem item;
  item.node_id = in.node_id;
  item.attach = in.attach;
  item.filename = in.filename;
  media::SourceCache cache{in.opener, nullptr};
  auto bytes = media::load_media_bytes(item, cache);
  // The steps below work on `bytes` alone, so the source is let go before an engine run that may
  // take long.
  cache.source.reset();
  TranscribeOutcome out;
  out.filename = in.filename;
  out.node_id = in.node_id;
  // A failed read is sent as an outcome with no MediaStarted before it and an empty digest. The
  // frame handles it like an engine failure.
  if (!bytes) {
    out.result = std::unexpected(bytes.error());
    send(std::move(out));
    return;
  }
  out.attachment_sha256 = integrity::sha256_hex(*bytes);
  // The key is the digest of the content, so the same attachment under another name or in another
  // message is recognised too. No custody line is written on this path.
  if (in.stored.contains(out.attachment_sha256)) {
    send(MediaCached{out.attachment_sha256});
    return;
  }
  if (cancel.cancelled()) return;
  if (!in.describe) {
    if (!in.speech) {
      send(MediaUnavailable{"no speech-to-text engine"});
      return;
    }
    out.engine = local_ai::engine_text(*in.speech);
    out.model = local_ai::model_text(*in.speech);
    // Recorded before the engine starts, so the log holds the attempt even if the run fails. The
    // line for its end is written by apply_media_event.
    if (in.custody)
      in.custody->record(in.generation, integrity::kActionTranscribeAudio, in.filename,
                         fmt::format("bytes={} sha256={} engine={} model={}", bytes->size(), out.attachment_sha256,
                                     out.engine, out.model));
    send(MediaStarted{bytes->size(), out.attachment_sha256});
    auto text = local_ai::transcribe_attachment(*in.speech, *bytes, in.filename, &cancel);
    if (text)
      out.result = std::move(*text);
    else
      out.result = std::unexpected(local_ai::transcribe_error_message(text.error()));
    send(std::move(out));
    return;
  }
  // Describe: the converter, then the engine with its model pair.
  auto ffmpeg = media::locate_ffmpeg();
  // The converter is looked for first, so with both it and the engine absent the message is about
  // the converter.
  if (!ffmpeg) {
    send(MediaUnavailable{media::convert_error_message(ffmpeg.error())});
    return;
  }
  auto vision = local_ai::locate_vision_engine();
  if (!vision) {
    send(MediaUnavailable{local_ai::vision_error_message(vision.error())});
    return;
  }
  // File system paths need not be valid UTF-8, and these strings go on into the stored entry; the
  // model's also goes into the custody line.
  out.engine = platform::sanitize_utf8(vision->engine.string());
  out.model = platform::sanitize_utf8(vision->model.string());
  // The extension alone decides between frames and a single picture, as in transcript_titles;
  // lower_extension makes "clip.MP4" count as a video.
  const bool video = media::is_video_extension(media::lower_extension(in.filename));
  if (in.custody)
    in.custody->record(in.generation, video ? integrity::kActionAnalyzeVideo : integrity::kActionAnalyzeImage,
                       in.filename,
                       fmt::format("bytes={} sha256={} model={}", bytes->size(), out.attachment_sha256, out.model));
  send(MediaStarted{bytes->size(), out.attachment_sha256});
  // One engine for this one attachment, ended before the outcome is sent.
  auto engine = local_ai::start_vision_engine(*vision, &cancel);
  if (!engine) {
    out.result = std::unexpected(local_ai::vision_error_message(engine.error()));
  } else if (video) {
    auto frames = local_ai::describe_video_frames(**engine, *ffmpeg, *bytes, in.filename, local_ai::kVideoFrames, &cancel);
    if (frames)
      out.result = local_ai::video_description_text(*frames);
    else
      out.result = std::unexpected(local_ai::vision_error_message(frames.error()));
  } else {
    auto picture = local_ai::describe_image(**engine, *ffmpeg, *bytes, in.filename, &cancel);
    if (picture)
      out.result = local_ai::join_vision_texts(*picture);
    else
      out.result = std::unexpected(local_ai::vision_error_message(picture.error()));
  }
  // After a failed start there is no engine to end, only the error already placed in `out.result`.
  if (engine) engine->reset();
  send(std::move(out));
}

// Called for one event at a time. MediaStarted leaves the slot as it is; the other three kinds go
// through `finish`, which empties slot.job and so stops the caller's loop.
std::optional<LocalText> apply_media_event(MediaSlot& slot, local_ai::AnalysisResults& results, std::uint64_t generation,
                                           evidence::CustodySink* custody, MediaEvent event) {
  const bool describe = slot.running_describe;
  // Copied because `finish` clears running_name while the status lines below still need the name.
  const std::string name = slot.running_name;
  auto finish = [&](LastResult r) {
    slot.last = std::move(r);
    slot.running_name.clear();
    slot.job.reset();
  };
  if (std::holds_alternative<MediaStarted>(event)) return std::nullopt;
  if (auto* c = std::get_if<MediaCached>(&event)) {
    // The worker sent only the digest, so the text is looked up here. If no entry is found, the
    // text, source and model are left empty.
    const local_ai::TranscriptEntry* e = results.find(c->sha256);
    finish({name, false, e ? e->text : std::string(), e ? local_ai::transcript_provenance(*e) : std::string()});
    return LocalText::key(describe ? translatable("{filename}: analysis from {p0} (cached, not re-run).")
                                   : translatable("{filename}: transcript from {p0} (cached, not re-run)."),
                          {{"filename", name}, {"p0", e ? e->model : std::string()}});
  }
  if (auto* u = std::get_if<MediaUnavailable>(&event)) {
    finish({name, true, u->text});
    return LocalText::key(describe ? translatable("Media analysis unavailable: {e}")
                                   : translatable("Transcription unavailable: {e}"),
                          {{"e", u->text}});
  }
  // The other three kinds have returned by now, so this get cannot throw.
  auto& out = std::get<TranscribeOutcome>(event);
  if (!out.result) {
    if (custody)
      custody->record(generation,
                      describe ? integrity::kActionAnalyzeMediaFailed : integrity::kActionTranscribeAudioFailed,
                      out.filename, out.result.error());
    finish({out.filename, true, out.result.error()});
    return LocalText(out.filename + ": " + out.result.error());
  }
  const std::string text = *out.result;
  // The line holds the text's length and the attachment's digest, not the text itself.
  if (custody)
    custody->record(generation, describe ? integrity::kActionAnalyzeMediaDone : integrity::kActionTranscribeAudioDone,
                    out.filename, fmt::format("chars={} sha256={}", char_count(text), out.attachment_sha256));
  // Done before the store is looked at, so the window shows the text even when it cannot be saved.
  finish({out.filename, false, text});
  // The store must belong to the evidence the outcome is for: a store of generation 4 takes
  // nothing from an outcome applied with generation 5.
  if (!results.store || results.generation != generation)
    return LocalText::key(
        translatable("{name}: transcribed, but NOT saved (no transcript store) - it will be lost when this file is closed."),
        {{"name", out.filename}});
  local_ai::TranscriptEntry entry{out.node_id, out.filename, out.attachment_sha256, text, out.engine, out.model,
                                  checkpoints::now_unix_ms()};
  // Must come before the entry is moved into the store on the next line. `last` was filled by
  // `finish`, so it holds a value here.
  slot.last->source = local_ai::transcript_provenance(entry);
  local_ai::insert_transcript(*results.store, std::move(entry));
  // The entry is already in the store in memory; this writes it to disk, and a failure changes the
  // status line but does not take the entry out again.
  if (auto saved = local_ai::save_transcript_store(*results.store); !saved)
    return LocalText::key(
        translatable("{name}: transcribed, but the transcript could NOT be saved ({e}) - it will be lost when this "
                     "file is closed."),
        {{"name", out.filename}, {"e", saved.error()}});
  // Descriptions return here, ahead of the no-speech check, whose notice fits transcripts alone.
  if (describe)
    return LocalText::count(char_count(text), translatable("{name}: description of {n} character saved."),
                            translatable("{name}: description of {n} characters saved."), {{"name", out.filename}});
  // A blank transcript has been saved like any other by this point, so asking for it again is
  // answered from the store.
  if (no_speech(text))
    return LocalText::key(translatable("{name}: transcribed, but no speech was detected."), {{"name", out.filename}});
  return LocalText::count(char_count(text), translatable("{name}: {n} character transcribed and saved."),
                          translatable("{name}: {n} characters transcribed and saved."), {{"name", out.filename}});
}

void media_worker_vanished(MediaSlot& slot, std::string text) {
  // running_name is copied into the result before it is cleared. This end has no digest and no
  // engine to name, so `source` stays empty and nothing is stored.
  slot.last = LastResult{slot.running_name, true, std::move(text)};
  slot.running_name.clear();
  slot.job.reset();
}

// Returns translation keys, which the caller translates. A name with no known video or image
// extension, the empty name included, gets the audio titles.
TranscriptTitles transcript_titles(std::string_view filename) {
  const std::string ext = media::lower_extension(filename);
  if (media::is_video_extension(ext)) return {translatable("Halvoren · Video Analysis"), translatable("VIDEO ANALYSIS")};
  if (media::is_image_extension(ext)) return {translatable("Halvoren · Image Analysis"), translatable("IMAGE ANALYSIS")};
  return {translatable("Halvoren · Audio Transcript"), translatable("AUDIO TRANSCRIPT")};
}

bool no_speech(std::string_view text) { return uicore::trim_unicode(text).empty(); }

}  // namespace halvoren::local_ai_feature
