// The gallery's decode and photo-details jobs through the evidence source
// of a writer-built store: one request in flight, thumbnails and full
// previews, the request choice and the thumbnail cache's eviction, batches
// of photo details (pictures read, recordings left empty but compared),
// fingerprints once similar photos are asked for, pause, and both jobs
// ended with their evidence.
#include <gtest/gtest.h>

#include <thread>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/media/gallery_workers.hpp"
#include "src/media/tests/picture_fixtures.hpp"

namespace halvoren::media {
namespace {

using namespace halvoren::media::testing;
namespace fs = std::filesystem;

template <class F>
bool wait_for(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct GalleryStore {
  halvoren::testing::TempDir dir;
  fs::path pst = dir.path() / "gallery.pst";
  std::vector<MediaItem> items;
  std::vector<std::string> keys;
  std::unique_ptr<evidence::testing_support::SettledEvidence> ev;
  explicit GalleryStore(int pictures) {
    writer::FixtureStore fx;
    writer::MessageSpec m{.subject = "Pictures"};
    for (int i = 0; i < pictures; ++i) m.attachments.push_back({"p" + std::to_string(i) + ".jpg", jpeg(40 + i, 30), {}, nullptr});
    m.attachments.push_back({"wide.png", png(400, 100), {}, nullptr});
    m.attachments.push_back({"tone.wav", Bytes(64, 1), {}, nullptr});
    fx.message(fx.folder("Inbox"), m);
    fx.save(pst);
    ev = std::make_unique<evidence::testing_support::SettledEvidence>(pst);
    auto src = ev->source();
    std::uint64_t id = 0;
    for (std::size_t f = 0; f < src->folders().size() && !id; ++f)
      for (const auto& row : src->rows(f)->next(5).rows) id = row.id;
    for (std::size_t a = 0; a < m.attachments.size(); ++a) {
      MediaItem it;
      it.node_id = id;
      it.attach = static_cast<std::uint32_t>(a);
      it.evidence = ev->context.generation();
      it.filename = m.attachments[a].file_name;
      it.kind = *media_kind_of_name(it.filename);
      it.bytes = m.attachments[a].data.size();
      items.push_back(it);
      keys.push_back(std::to_string(id) + ":" + std::to_string(a));
    }
  }
  shell::JobPlace place() { return shell::JobPlace{&ev->board, ev->context.generation(), "media"}; }
};

TEST(GalleryDecode, OneRequestAtATimeThroughTheSource) {
  GalleryStore store(2);
  GalleryDecoder decoder;
  decoder.start(store.place(), store.ev->context.source_opener());
  ThumbnailCache cache;
  const std::vector<std::size_t> drawn = {3, 2, 0, 1};  // the recording, the PNG, the JPEGs
  auto r = next_decode_request(store.items, store.keys, drawn, cache, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->item.filename, "wide.png");  // the recording is never asked for
  EXPECT_EQ(r->max_side, kThumbnailBox);
  ASSERT_TRUE(decoder.offer(*r));
  EXPECT_FALSE(decoder.offer(*r));  // one in flight
  std::optional<MediaPreview> reply;
  ASSERT_TRUE(wait_for([&] { return (reply = decoder.take()).has_value(); }));
  EXPECT_FALSE(decoder.pending());
  ASSERT_TRUE(reply->picture) << reply->picture.error();
  EXPECT_EQ(reply->picture->width, 256);
  EXPECT_EQ(reply->picture->height, 64);
  EXPECT_EQ(reply->source_width, 400u);
  take_thumbnail(cache, std::move(*reply), 7);
  ASSERT_TRUE(cache.find(store.keys[2]));
  EXPECT_TRUE(cache.find(store.keys[2])->fingerprint);
  // The next card in drawing order; a wanted full preview goes first.
  EXPECT_EQ(next_decode_request(store.items, store.keys, drawn, cache, std::nullopt)->item.filename, "p0.jpg");
  const auto full = next_decode_request(store.items, store.keys, drawn, cache, 1);
  EXPECT_EQ(full->item.filename, "p1.jpg");
  EXPECT_EQ(full->max_side, kFullPreviewBox);
  EXPECT_FALSE(next_decode_request(store.items, store.keys, {3}, cache, 3));

  // Ended with its evidence: the board's cancel of the generation.
  store.ev->board.cancel_generation(store.ev->context.generation());
  EXPECT_TRUE(wait_for([&] { return decoder.failed().has_value(); }));
  EXPECT_FALSE(decoder.offer(*r));
}

TEST(GalleryDecode, TheCacheEvictsTheThumbnailDrawnLongestAgo) {
  ThumbnailCache cache;
  for (std::size_t i = 0; i < ThumbnailCache::kCapacity; ++i)
    cache.insert("k" + std::to_string(i), ThumbnailEntry{.last_used = 100 + i});
  cache.find("k0")->last_used = 999;  // drawn again
  cache.insert("new", ThumbnailEntry{.last_used = 1000});
  EXPECT_EQ(cache.size(), ThumbnailCache::kCapacity);
  EXPECT_TRUE(cache.contains("k0"));
  EXPECT_FALSE(cache.contains("k1"));
  EXPECT_TRUE(cache.contains("new"));
}

TEST(GalleryMetadata, BatchesPauseAndFingerprints) {
  GalleryStore store(130);
  GalleryMetadata meta;
  meta.start(store.place(), store.ev->context.source_opener());
  meta.request(store.items, false);
  EXPECT_TRUE(meta.pending());
  meta.request(store.items, false);  // nothing more while one is in flight
  ASSERT_TRUE(wait_for([&] { return meta.merge(); }));
  std::size_t read = 0;
  for (const auto& d : meta.details) read += d.has_value();
  EXPECT_GE(read, 1u);
  EXPECT_LE(read, kPhotoBatch);
  // The rest, batch by batch; pause stops new batches.
  meta.paused = true;
  meta.request(store.items, false);
  EXPECT_FALSE(meta.pending());
  meta.paused = false;
  for (int i = 0; i < 100 && std::any_of(meta.details.begin(), meta.details.end(), [](const auto& d) { return !d; }); ++i) {
    meta.request(store.items, false);
    ASSERT_TRUE(wait_for([&] { return meta.merge(); }));
  }
  ASSERT_TRUE(std::all_of(meta.details.begin(), meta.details.end(), [](const auto& d) { return d.has_value(); }));
  const std::size_t wav = store.items.size() - 1, png_index = store.items.size() - 2;
  EXPECT_EQ(meta.details[0]->exif_status, 2);  // a JPEG without EXIF
  EXPECT_FALSE(meta.details[0]->similarity_checked);
  EXPECT_TRUE(meta.details[wav]->similarity_checked);  // not a picture
  EXPECT_EQ(meta.details[wav]->exif_status, 0);
  // Without similar photos asked for, no fingerprints are computed.
  meta.request(store.items, true);
  EXPECT_FALSE(meta.pending());
  meta.similarity_requested = true;
  for (int i = 0; i < 100 && !meta.details[png_index]->similarity_checked; ++i) {
    meta.request(store.items, true);
    ASSERT_TRUE(wait_for([&] { return meta.merge(); }));
  }
  ASSERT_TRUE(meta.details[png_index]->fingerprint);
  EXPECT_FLOAT_EQ(meta.details[png_index]->fingerprint->aspect, 4.0f);
  ASSERT_TRUE(meta.details[0]->fingerprint);  // the JPEG's luma grid
  EXPECT_FLOAT_EQ(meta.details[0]->fingerprint->aspect, 40.0f / 30.0f);
}

TEST(GalleryMetadata, ABatchStopsTakingItemsAfterItsBudget) {
  GalleryStore store(3);
  SourceCache cache{store.ev->context.source_opener(), nullptr, std::nullopt, store.ev->context.generation()};
  PhotoDetailsRequest r;
  for (std::size_t i = 0; i < store.items.size(); ++i) r.items.push_back({i, store.items[i], std::nullopt});
  EXPECT_EQ(read_photo_batch(r, cache, std::chrono::milliseconds(0)).size(), 1u);
  EXPECT_EQ(read_photo_batch(r, cache, std::chrono::hours(1)).size(), store.items.size());
}

}  // namespace
}  // namespace halvoren::media
