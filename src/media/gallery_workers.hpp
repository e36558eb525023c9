#pragma once
// The gallery's two picture jobs and what the page decides for them, GUI-
// free: "gallery-decode" takes one picture request at a time (a thumbnail
// in a 256 box, or a full preview in a 2048 box) and gives back its
// `MediaPreview`; "gallery-metadata" reads the photo details of batches of
// at most 128 items (each batch stops taking items after 50 ms; pausable),
// with fingerprints once similar photos are asked for. Each job reads
// through a source of its own, is ended with its evidence's jobs and joined
// at exit; one request is in flight at a time, offered without waiting.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/evidence/context/evidence_source.hpp"
#include "src/media/media_preview.hpp"
#include "src/media/photo_analysis.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::media {

inline constexpr std::string_view kDecodeJobName = "gallery-decode";
inline constexpr std::string_view kMetadataJobName = "gallery-metadata";

// One slot each way between the page and a job (capacity 1).
template <class Request, class Reply>
struct JobMailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Request> request;
  std::optional<Reply> reply;
  bool closed = false;  // the page let go
};

struct DecodeRequest {
  MediaItem item;
  std::string thumb_key;
  std::uint32_t max_side = kThumbnailBox;
};

class GalleryDecoder {
 public:
  // Starts the job; when it cannot start, `failed()` says why.
  void start(const shell::JobPlace& place, evidence::SourceOpener opener, std::function<void()> repaint = {});
  ~GalleryDecoder();
  // Offers a request without waiting: false while one is in flight or the
  // job does not run.
  bool offer(DecodeRequest request);
  // The reply, when one has arrived (never waits).
  std::optional<MediaPreview> take();
  bool pending() const { return pending_; }
  std::optional<std::string> failed();

 private:
  using Box = JobMailbox<DecodeRequest, MediaPreview>;
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
  std::optional<platform::Job<std::string>> job_;
  std::optional<std::string> failed_;
  bool pending_ = false;
};

// The thumbnails kept for the grid: at most 256; a new one evicts the one
// drawn longest ago.
struct ThumbnailEntry {
  std::optional<PhotoFingerprint> fingerprint;
  std::optional<DecodedPicture> picture;  // none when decoding failed
  std::optional<std::string> error;
  std::uint64_t source_width = 0, source_height = 0;
  std::uint64_t last_used = 0;
};
class ThumbnailCache {
 public:
  static constexpr std::size_t kCapacity = 256;
  void insert(const std::string& key, ThumbnailEntry entry);
  ThumbnailEntry* find(const std::string& key);
  bool contains(const std::string& key) const { return entries_.contains(key); }
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::map<std::string, ThumbnailEntry> entries_;
};

// The next picture to ask for: a wanted full preview of a picture first,
// else the first picture of the drawn cards (in drawing order) without a
// thumbnail; audio and video never.
std::optional<DecodeRequest> next_decode_request(const std::vector<MediaItem>& items,
                                                 const std::vector<std::string>& thumb_keys,
                                                 const std::vector<std::size_t>& drawn, const ThumbnailCache& cache,
                                                 std::optional<std::size_t> full_preview_target);
// A thumbnail reply taken into the cache (with its fingerprint) at frame `frame`.
void take_thumbnail(ThumbnailCache& cache, MediaPreview reply, std::uint64_t frame);

struct PhotoWorkItem {
  std::size_t index = 0;
  MediaItem item;
  std::optional<PhotoDetails> previous;
};
struct PhotoDetailsRequest {
  std::vector<PhotoWorkItem> items;  // at most 128
  bool with_fingerprints = false;
};
using PhotoDetailsReply = std::vector<std::pair<PhotoDetails, std::size_t>>;

inline constexpr std::size_t kPhotoBatch = 128;

// The details of one batch, as the job computes them: stops taking items
// once `budget` has passed (the rest is asked for again later).
PhotoDetailsReply read_photo_batch(const PhotoDetailsRequest& request, SourceCache& cache,
                                   std::chrono::milliseconds budget = std::chrono::milliseconds(50));

class GalleryMetadata {
 public:
  void start(const shell::JobPlace& place, evidence::SourceOpener opener, std::function<void()> repaint = {});
  ~GalleryMetadata();
  // The page's slots: one per item (none: not read yet).
  std::vector<std::optional<PhotoDetails>> details;
  bool paused = false;
  bool similarity_requested = false;
  std::uint64_t generation = 0;  // raised whenever the details change
  // Offers the next batch: empty slots first; with `want` and similar
  // photos asked for, pictures not yet compared. Nothing while paused or
  // while a batch is in flight.
  void request(const std::vector<MediaItem>& items, bool want);
  // Takes a reply into the slots, when one has arrived.
  bool merge();
  bool pending() const { return pending_; }
  std::optional<std::string> failed();

 private:
  using Box = JobMailbox<PhotoDetailsRequest, PhotoDetailsReply>;
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
  std::optional<platform::Job<std::string>> job_;
  std::optional<std::string> failed_;
  bool pending_ = false;
};

}  // namespace halvoren::media
