#pragma once
// The media index: every picture, recording and clip attached to a message
// of the open evidence (any kind: a PST or OST store of any layout, a
// folder of loose messages, an OLM archive, one message), with where it was
// found and the SHA-256 of its bytes. Built by a job in two passes: the
// walk of every folder collects (folder, row id, label) and gives the
// total; then each message is opened and its attachments are streamed
// through the source, hashed block by block and dropped. Nothing is
// skipped silently: a folder, message or attachment that cannot be read is
// an unreadable line of the index.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/media/media_kinds.hpp"

namespace halvoren::media {

struct MediaItem {
  std::uint64_t node_id = 0;  // the source's row id of the carrying message
  std::uint32_t attach = 0;   // the attachment's position in that message's list (from 0)
  std::int64_t sent_filetime = 0;  // delivery time (FILETIME), 0 when not recorded
  std::string sender;
  std::string folder_name;
  std::string message_label;
  std::string filename;
  MediaKind kind = MediaKind::Image;
  std::uint64_t bytes = 0;
  std::optional<std::string> sha256;  // 64 lower-case hex digits
  bool analysed = false;  // an analysis result is stored for this SHA-256
  // The open evidence the item was indexed from (the evidence context's
  // generation, stamped as the index arrives; never saved); 0 for an item
  // made by the reader that asks for it.
  std::uint64_t evidence = 0;

  bool operator==(const MediaItem&) const = default;
};

struct MediaIndex {
  std::vector<MediaItem> items;         // walk order
  std::vector<std::string> unreadable;  // what could not be read, in walk order (English)
  std::uint64_t messages_seen = 0;

  bool operator==(const MediaIndex&) const = default;
};

// What the index job sends.
struct MediaIndexProgress {
  std::uint64_t done = 0, total = 0;
};
struct MediaIndexBatch {
  std::vector<MediaItem> items;
};
struct MediaIndexDone {
  MediaIndex index;
  // The index was read from the saved file, not walked.
  bool loaded = false;
  // The evidence file's fingerprint taken by the job (the key to save
  // under); none for evidence whose index is never kept.
  std::optional<checkpoints::EvidenceFingerprint> fingerprint;
};
struct MediaIndexFailed {
  std::string text;
};
using MediaIndexEvent = std::variant<MediaIndexProgress, MediaIndexBatch, MediaIndexDone, MediaIndexFailed>;

// Attachments above this are never decoded, fingerprinted or played
// (96 MiB); hashing reads any size.
inline constexpr std::uint64_t kMediaLoadLimit = 96ull * 1024 * 1024;

// The line of a folder whose message list could not be read.
std::string folder_unreadable_line(const std::string& folder_name);

// What the job body needs. The descriptor, when given, is a duplicate of
// the opened evidence file that the job reads its fingerprint through (and
// closes); it is given only for evidence whose index is kept (a PST or OST).
struct MediaIndexInput {
  evidence::SourceOpener opener;
  std::set<std::string> analysed;
  std::shared_ptr<int> evidence_fd;
  std::optional<std::string> evidence_sha256;
  bool use_saved = true;  // a saved index of the same evidence is taken instead of a walk
  // Called once the walk begins (not when a saved index is taken): the
  // custody line of the start.
  std::function<void()> on_walk_begins;
};

// The job body: sends Progress (0, total), then Batch and Progress at most
// five times a second and after the last message, then Done; or Failed
// when the evidence does not open. The cancel flag is read before each
// message; a cancelled job ends without Done.
void build_media_index(const MediaIndexInput& input, const std::function<void(MediaIndexEvent)>& send,
                       const platform::CancelFlag& cancel);

// "{n} media attachments across {m} messages · {a} audio, {i} image,
// {v} video · {x} not yet analysed" and, with unreadable lines, " · {u}
// locations COULD NOT BE READ, so this list may be incomplete" (English in
// every language; each count in its singular or plural).
std::string summarize_media_counts(const MediaIndex& index);

}  // namespace halvoren::media
