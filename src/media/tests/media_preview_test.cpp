// The preview decoder: pictures of each decoded format (made by the
// system's encoders), the reduction to the side limit, the refusals with
// their reasons, and the read through the evidence source of a
// writer-built store.
#include <gtest/gtest.h>


#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/media/media_preview.hpp"
#include "src/media/tests/picture_fixtures.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::media {
namespace {

using namespace halvoren::media::testing;

// The smallest GIF: one transparent pixel.
const Bytes kGif{0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
                 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

Bytes with_text(std::string_view head, std::size_t size = 64) {
  Bytes b(size, 0);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

TEST(MediaPreview, DecodesEachFormatAndFitsTheSideLimit) {
  struct Case {
    const char* what;
    Bytes bytes;
    int side, width, height;
  };
  const Case cases[] = {
      {"small PNG keeps its size", png(16, 12), 1600, 16, 12},
      {"wide PNG reduced, proportions kept", png(3200, 800), 1600, 1600, 400},
      {"tall JPEG reduced", stb_jpeg(300, 900), 450, 150, 450},
      {"BMP", bmp(40, 20), 1600, 40, 20},
      {"WebP", webp(50, 30), 25, 25, 15},
      {"GIF", kGif, 1600, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = decode_picture_bytes(c.bytes, "x", c.side);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->width, c.width);
    EXPECT_EQ(d->height, c.height);
    EXPECT_EQ(d->rgba.size(), static_cast<std::size_t>(c.width) * c.height * 4);
  }
  // The reduction averages: the left edge of a red ramp stays dark, the
  // right edge bright.
  const auto wide = decode_picture_bytes(png(3200, 800), "x", 1600);
  ASSERT_TRUE(wide);
  EXPECT_LT(wide->rgba[0], 10);
  EXPECT_GT(wide->rgba[(1600 - 1) * 4], 245);
}

TEST(MediaPreview, RefusesWithAReason) {
  // A PNG header that claims a 12000 x 12000 canvas.
  Bytes huge = png(2, 2);
  huge[16] = 0x00, huge[17] = 0x00, huge[18] = 0x2E, huge[19] = 0xE0;
  huge[20] = 0x00, huge[21] = 0x00, huge[22] = 0x2E, huge[23] = 0xE0;
  Bytes heic = with_text(std::string_view("\0\0\0\x18" "ftypheic", 12));
  Bytes avif = with_text(std::string_view("\0\0\0\x18" "ftypavif", 12));
  const Bytes whole = png(8, 8);
  const Bytes cut(whole.begin(), whole.begin() + 40);
  struct Case {
    Bytes bytes;
    std::string_view reason;
  };
  const Case cases[] = {
      {heic, "HEIC and HEIF pictures are not decoded here."},
      {avif, "AVIF pictures are not decoded here."},
      // A TIFF header with nothing behind it: TIFF is decoded, this one cannot be.
      {with_text(std::string_view("II*\0", 4)), "The picture could not be decoded."},
      {with_text("%PDF-1.4"), "Not a picture format the preview decodes."},
      {{}, "Not a picture format the preview decodes."},
      {huge, "The picture claims more than 100 million pixels; it is not decoded."},
      {cut, "The picture could not be decoded."},
  };
  for (const Case& c : cases) {
    const auto d = decode_picture_bytes(c.bytes, "x.jpg", 1600);
    ASSERT_FALSE(d.has_value()) << c.reason;
    EXPECT_EQ(d.error(), c.reason);
  }
}

TEST(MediaPreview, ReadsThroughTheEvidenceSource) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  writer::MessageSpec m{.subject = "Pictures"};
  const Bytes picture = png(2400, 1200);
  m.attachments = {{"notes.txt", Bytes{'h', 'i'}, {}, nullptr}, {"wide.PNG", picture, {}, nullptr}};
  fx.message(inbox, m);
  const auto pst = dir.path() / "pictures.pst";
  fx.save(pst);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  context.open(pst);
  evidence::testing_support::settle(context);
  auto src = context.source_opener()();
  ASSERT_TRUE(src);
  std::uint64_t id = 0;
  for (std::size_t f = 0; f < (*src)->folders().size() && !id; ++f)
    for (const auto& r : (*src)->rows(f)->next(10).rows)
      if (r.subject == "Pictures") id = r.id;
  ASSERT_NE(id, 0u);

  SourceCache cache{context.source_opener(), nullptr};
  MediaItem item;
  item.node_id = id;
  item.attach = 1;
  item.filename = "wide.PNG";
  item.bytes = picture.size();
  const auto d = decode_media_preview(item, cache, 1600);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->width, 1600);
  EXPECT_EQ(d->height, 800);
  EXPECT_TRUE(cache.source);  // kept for the next decode of the call
  // Not a picture; a recorded size above the limit is refused unread.
  item.attach = 0;
  EXPECT_EQ(decode_media_preview(item, cache, 1600).error(), "Not a picture format the preview decodes.");
  item.bytes = kPreviewByteLimit + 1;
  EXPECT_EQ(decode_media_preview(item, cache, 1600).error(), "The picture is larger than the 96 MB preview limit.");
  snap.expect_unchanged();
}

}  // namespace
}  // namespace halvoren::media
