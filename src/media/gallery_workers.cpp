/*
 * Runs two background jobs, one decoding pictures and one reading photo details, each tied to its
 * page object by a shared one-slot mailbox. The page puts a request in the slot and sets
 * `pending_`; `serve` takes it, works unlocked, stores the reply and asks for a repaint; `take` or
 * `merge` then empties the slot and clears `pending_`, which lets the next request in. Requests
 * are refused or dropped until `start` has given the object a job. The remaining functions choose
 * the next picture, bound the thumbnail cache and compute one batch of details.
 */
#include "src/media/gallery_workers.hpp"

#include "src/media/job_end.hpp"

#include <algorithm>
#include <chrono>

namespace halvoren::media {

namespace {

using Clock = std::chrono::steady_clock;

// The job body of both workers: wait for a request (reading the cancel flag
// every 50 ms), work on it outside the lock, hand the reply over (waiting
// while the previous one is not taken), ask for a frame.
template <class Box, class Work>
void serve(const std::shared_ptr<Box>& box, const platform::CancelFlag& cancel, const std::function<void()>& repaint,
           Work work) {
  for (;;) {
    std::unique_lock lk(box->mu);
    while (!box->request && !box->closed && !cancel.cancelled()) box->cv.wait_for(lk, std::chrono::milliseconds(50));
    // Closing or cancelling also ends the wait, so this test must come before the request is
    // dereferenced.
    if (box->closed || cancel.cancelled()) return;
    auto request = std::move(*box->request);
    // A moved-from optional still holds a value; without the reset the same request would be
    // served again.
    box->request.reset();
    lk.unlock();
    // Runs unlocked, so the page can use the mailbox during a long decode.
    auto reply = work(request);
    lk.lock();
    while (box->reply && !box->closed && !cancel.cancelled()) box->cv.wait_for(lk, std::chrono::milliseconds(50));
    if (box->closed || cancel.cancelled()) return;
    box->reply = std::move(reply);
    lk.unlock();
    // Called after unlocking, because a callback that takes the reply at once needs the same
    // mutex.
    if (repaint) repaint();
  }
}

// Sets the flag under the lock, so a worker about to sleep cannot miss it, and wakes it at once
// instead of after up to 50 ms.
template <class Box>
void close_box(const std::shared_ptr<Box>& box) {
  {
    std::lock_guard lk(box->mu);
    box->closed = true;
  }
  box->cv.notify_all();
}

}  // namespace

void GalleryDecoder::start(const shell::JobPlace& place, evidence::SourceOpener opener, std::function<void()> repaint) {
  // The job captures this copy of the pointer and not `this`, so the mailbox lives as long as the
  // job needs it.
  auto box = box_;
  job_ = place.start<std::string>(kDecodeJobName, [box, opener = std::move(opener), repaint = std::move(repaint),
                                                   evidence = place.generation](auto&, const auto& cancel) {
    SourceCache cache{opener, nullptr, std::nullopt, evidence};
    serve(box, cancel, repaint, [&](const DecodeRequest& r) { return gallery_preview(r.item, cache, r.max_side, r.thumb_key); });
  });
}

GalleryDecoder::~GalleryDecoder() {
  close_box(box_);
  if (job_) job_->cancel.cancel();
}

bool GalleryDecoder::offer(DecodeRequest request) {
  // `pending_` stays set until `take` collects the reply, so a finished but uncollected reply
  // still blocks a new offer.
  if (pending_ || !job_) return false;
  {
    std::lock_guard lk(box_->mu);
    if (box_->request) return false;
    box_->request = std::move(request);
  }
  box_->cv.notify_all();
  pending_ = true;
  return true;
}

std::optional<MediaPreview> GalleryDecoder::take() {
  std::optional<MediaPreview> out;
  {
    std::lock_guard lk(box_->mu);
    out.swap(box_->reply);
  }
  if (out) {
    pending_ = false;
    box_->cv.notify_all();
  }
  return out;
}

// Also clears `job_` once its channel has closed, after which `offer` returns false.
std::optional<std::string> GalleryDecoder::failed() { return job_end_text(job_, failed_, "the worker stopped"); }

void ThumbnailCache::insert(const std::string& key, ThumbnailEntry entry) {
  // Replacing a known key evicts nothing; a new key arriving at 256 entries first removes the one
  // with the lowest `last_used`.
  if (!entries_.contains(key) && entries_.size() >= kCapacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    entries_.erase(oldest);
  }
  entries_[key] = std::move(entry);
}

// Does not touch `last_used`; the caller must update it or the entry ages. The pointer holds until
// that entry is evicted or the cache is cleared.
ThumbnailEntry* ThumbnailCache::find(const std::string& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<DecodeRequest> next_decode_request(const std::vector<MediaItem>& items,
                                                 const std::vector<std::string>& keys,
                                                 const std::vector<std::size_t>& drawn, const ThumbnailCache& cache,
                                                 std::optional<std::size_t> full_preview_target) {
  if (full_preview_target && *full_preview_target < items.size() && items[*full_preview_target].kind == MediaKind::Image)
    return DecodeRequest{items[*full_preview_target], keys.at(*full_preview_target), kFullPreviewBox};
  // A failed thumbnail is cached with its error, so it counts as present and is not asked for
  // again while it stays.
  for (std::size_t i : drawn)
    if (i < items.size() && items[i].kind == MediaKind::Image && !cache.contains(keys.at(i)))
      return DecodeRequest{items[i], keys[i], kThumbnailBox};
  return std::nullopt;
}

void take_thumbnail(ThumbnailCache& cache, MediaPreview reply, std::uint64_t frame) {
  ThumbnailEntry e;
  e.source_width = reply.source_width;
  e.source_height = reply.source_height;
  e.last_used = frame;
  if (reply.picture) {
    // Must come before the next line, which moves the picture away.
    e.fingerprint = photo_fingerprint(*reply.picture);
    e.picture = std::move(*reply.picture);
  } else {
    e.error = reply.picture.error();
  }
  cache.insert(reply.thumb_key, std::move(e));
}

PhotoDetailsReply read_photo_batch(const PhotoDetailsRequest& request, SourceCache& cache,
                                   std::chrono::milliseconds budget) {
  const auto start = Clock::now();
  PhotoDetailsReply out;
  for (const PhotoWorkItem& w : request.items) {
    PhotoDetails d;
    const bool picture = w.item.kind == MediaKind::Image;
    if (w.previous) {
      d = *w.previous;
    } else if (picture && w.item.bytes <= kMediaLoadLimit) {
      if (auto bytes = load_media_bytes(w.item, cache)) d = read_photo_details(*bytes);
    }
    if (picture && request.with_fingerprints) {
      const MediaPreview thumb = make_thumbnail(w.item, cache);
      if (thumb.picture) {
        d.fingerprint = photo_fingerprint(*thumb.picture);
        // The aspect comes from the source size, not the thumbnail's: 4000 by 3000 gives 1.33. A
        // height of zero is taken as 1 to avoid dividing by zero.
        if (d.fingerprint)
          d.fingerprint->aspect =
              static_cast<float>(thumb.source_width) / static_cast<float>(std::max<std::uint64_t>(thumb.source_height, 1));
      }
    }
    // Items that are not pictures count as checked, so `request` does not offer them again for
    // fingerprints.
    d.similarity_checked = !picture || request.with_fingerprints;
    out.emplace_back(std::move(d), w.index);
    // Tested after the item is stored, so even a slow first item is returned and each batch makes
    // progress.
    if (Clock::now() - start >= budget) break;
  }
  return out;
}

void GalleryMetadata::start(const shell::JobPlace& place, evidence::SourceOpener opener, std::function<void()> repaint) {
  auto box = box_;
  job_ = place.start<std::string>(kMetadataJobName, [box, opener = std::move(opener), repaint = std::move(repaint),
                                                     evidence = place.generation](auto&, const auto& cancel) {
    SourceCache cache{opener, nullptr, std::nullopt, evidence};
    serve(box, cancel, repaint, [&](const PhotoDetailsRequest& r) { return read_photo_batch(r, cache); });
  });
}

GalleryMetadata::~GalleryMetadata() {
  close_box(box_);
  if (job_) job_->cancel.cancel();
}

void GalleryMetadata::request(const std::vector<MediaItem>& items, bool want) {
  if (details.size() < items.size()) {
    details.resize(items.size());
    ++generation;
  }
  if (pending_ || paused || !job_) return;
  PhotoDetailsRequest r;
  for (std::size_t i = 0; i < items.size() && r.items.size() < kPhotoBatch; ++i)
    if (!details[i]) r.items.push_back({i, items[i], std::nullopt});
  // Fingerprints for items already read wait until no empty slot is left; the known details go
  // along so the file's details are not read twice.
  if (r.items.empty() && want && similarity_requested)
    for (std::size_t i = 0; i < items.size() && r.items.size() < kPhotoBatch; ++i)
      if (details[i] && !details[i]->similarity_checked) r.items.push_back({i, items[i], details[i]});
  if (r.items.empty()) return;
  r.with_fingerprints = want && similarity_requested;
  {
    std::lock_guard lk(box_->mu);
    if (box_->request) return;
    box_->request = std::move(r);
  }
  box_->cv.notify_all();
  pending_ = true;
}

bool GalleryMetadata::merge() {
  std::optional<PhotoDetailsReply> reply;
  {
    std::lock_guard lk(box_->mu);
    reply.swap(box_->reply);
  }
  if (!reply) return false;
  box_->cv.notify_all();
  for (auto& [d, i] : *reply)
    if (i < details.size()) details[i] = std::move(d);
  ++generation;
  pending_ = false;
  return true;
}

std::optional<std::string> GalleryMetadata::failed() { return job_end_text(job_, failed_, "the worker stopped"); }

}  // namespace halvoren::media
