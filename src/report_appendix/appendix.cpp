/*
 * Sorts an attachment, given as bytes or as a file, into one of four outcomes: PDF page counts, a
 * JPEG picture, a plain file, or a failure with a reason key. The PDF signature is tested first,
 * then the picture signatures, and the format found picks the decoder. The decoders all deliver
 * the same packed RGBA buffer, so fitting, turning, laying on white and encoding are written once,
 * in reproduce_picture. Dimensions are checked against the limit before pixel memory is allocated.
 * Picture errors travel up as strings and become Failed in the two classify functions.
 */
#include "src/report_appendix/appendix.hpp"

#include <libexif/exif-data.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "lib/pdf/pdf_document.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::report_appendix {
namespace fs = std::filesystem;

namespace {

// The length test comes first, so a short input simply does not match and memcmp stays inside the
// bytes.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view sig) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

Failed pdf_failure(const pdf::ImportError& e) {
  switch (e.kind) {
    case pdf::ImportFailure::Password: return Failed{e.detail, "att.r.password"};
    case pdf::ImportFailure::NoPages: return Failed{e.detail, "att.r.no_pages"};
    case pdf::ImportFailure::TooLarge: return Failed{e.detail, "att.r.too_large"};
    case pdf::ImportFailure::NotReadable: break;
  }
  return Failed{e.detail, "att.r.pdf"};
}

ReproductionOutcome pdf_outcome(const std::expected<pdf::PdfPageCount, pdf::ImportError>& r) {
  if (!r) return pdf_failure(r.error());
  PdfPages pages{r->pages, r->shown, {}};
  // The names come out of the attachment itself and may hold broken bytes, while PdfPages promises
  // valid UTF-8.
  for (const auto& name : r->unembedded_fonts) pages.unembedded_fonts.push_back(platform::sanitize_utf8(name));
  return pages;
}

// A decoded picture, w x h x 4 bytes, held in the decoder's own buffer
// (a 24-megapixel photo is 96 MB: it is never copied).
struct Rgba {
  int w = 0, h = 0;
  std::shared_ptr<std::uint8_t[]> px;
};

// The bytes start uninitialised, so the caller has to write the whole buffer before it is read.
std::shared_ptr<std::uint8_t[]> pixels(std::size_t w, std::size_t h) {
  return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[w * h * 4]);
}

std::string too_large(std::uint64_t w, std::uint64_t h) {
  return fmt::format("a picture of {} x {} pixels needs more than 1 GiB to decode", w, h);
}

std::expected<void, std::string> within_limit(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return std::unexpected(std::string("the picture has no pixels"));
  // The limit itself is allowed: 16384 x 16384 x 4 is exactly 1 GiB and passes, 17000 x 17000 x 4
  // is 1,156,000,000 bytes and is refused.
  if (w * h * 4 > kDecodeLimitBytes) return std::unexpected(too_large(w, h));
  return {};
}

std::expected<Rgba, std::string> decode_stb(std::span<const std::uint8_t> b) {
  // stb_image takes the length as an int, so a longer input could not be described to it.
  if (b.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("the file is too large"));
  const int len = static_cast<int>(b.size());
  int w = 0, h = 0, n = 0;
  // Reads the header only, which gives the dimensions before stb_image allocates the full picture.
  if (!stbi_info_from_memory(b.data(), len, &w, &h, &n))
    return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "not a picture"));
  if (auto ok = within_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !ok)
    return std::unexpected(ok.error());
  // The final 4 asks for RGBA whatever the file stores; n still receives the file's own channel
  // count and is not used further.
  stbi_uc* p = stbi_load_from_memory(b.data(), len, &w, &h, &n, 4);
  if (!p) return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "cannot decode"));
  // stb_image allocated this buffer, so the deleter hands it back to stbi_image_free instead of
  // using delete[].
  return Rgba{w, h, std::shared_ptr<std::uint8_t[]>(p, [](std::uint8_t* q) { stbi_image_free(q); })};
}

std::expected<Rgba, std::string> decode_webp(std::span<const std::uint8_t> b) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h)) return std::unexpected(std::string("not a readable WebP picture"));
  if (auto ok = within_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !ok)
    return std::unexpected(ok.error());
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  Rgba out{w, h, pixels(static_cast<std::size_t>(w), static_cast<std::size_t>(h))};
  // libwebp writes straight into our buffer and is told its size. The row stride w * 4 fits an int
  // because within_limit has capped the whole picture at 2^30 bytes.
  if (!WebPDecodeRGBAInto(b.data(), b.size(), out.px.get(), n, w * 4))
    return std::unexpected(std::string("the WebP picture does not decode"));
  return out;
}

// libtiff over bytes in memory.
struct TiffMemory {
  // A view of the caller's bytes plus a read position. The position may lie past the end after a
  // seek; tiff_read then reports that nothing is left.
  std::span<const std::uint8_t> bytes;
  toff_t at = 0;
};
tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  if (m->at >= m->bytes.size()) return 0;
  // Cuts the request to what remains. The test above has made sure that at is below the size, so
  // the unsigned subtraction cannot wrap.
  tsize_t n = static_cast<tsize_t>(std::min<toff_t>(static_cast<toff_t>(size), m->bytes.size() - m->at));
  std::memcpy(buf, m->bytes.data() + m->at, static_cast<std::size_t>(n));
  m->at += static_cast<toff_t>(n);
  return n;
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  // SEEK_SET starts from 0. toff_t is unsigned, so a backward move arrives as a huge value and
  // works by wrapping: from 100, an offset of -20 lands on 80.
  toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  m->at = base + off;
  return m->at;
}
// Nothing to release: the bytes belong to the caller and the TiffMemory to decode_tiff.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
// Returning 0 declines memory mapping, as the "m" in the open mode does too, so libtiff fetches
// data through tiff_read.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

std::expected<Rgba, std::string> decode_tiff(std::span<const std::uint8_t> b) {
  // These handlers are global to libtiff, not tied to this picture. With none set, its messages
  // are dropped and failures show only in return values.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  // Declared before t so that it is destroyed after it: TIFFClose still uses the client handle.
  TiffMemory mem{b, 0};
  std::unique_ptr<TIFF, void (*)(TIFF*)> t(TIFFClientOpen("attachment", "rm", &mem, tiff_read, tiff_write, tiff_seek,
                                                          tiff_close, tiff_size, tiff_map, tiff_unmap),
                                           TIFFClose);
  if (!t) return std::unexpected(std::string("not a readable TIFF picture"));
  // A missing tag leaves its 0 in place, and within_limit then refuses the picture.
  std::uint32_t w = 0, h = 0;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
  if (auto ok = within_limit(w, h); !ok) return std::unexpected(ok.error());
  // libtiff packs each pixel as one 32-bit word.
  std::unique_ptr<std::uint32_t[]> raster(new std::uint32_t[static_cast<std::size_t>(w) * h]);
  // Asks for the top row first, the row order the other decoders give. The last argument, 0, lets
  // libtiff carry on after an error in the data instead of stopping at once.
  if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster.get(), ORIENTATION_TOPLEFT, 0))
    return std::unexpected(std::string("the TIFF picture does not decode"));
  Rgba out{static_cast<int>(w), static_cast<int>(h), pixels(w, h)};
  // The channels are taken out with libtiff's macros because the byte order of a 32-bit word
  // depends on the machine. raster and out are alive together here, so the pixel memory is doubled
  // for a while.
  for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
    const std::uint32_t v = raster[i];
    out.px[i * 4 + 0] = static_cast<std::uint8_t>(TIFFGetR(v));
    out.px[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(v));
    out.px[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(v));
    out.px[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(v));
  }
  return out;
}

// The EXIF orientation of a JPEG (1 to 8), 1 when it records none.
int exif_orientation(std::span<const std::uint8_t> b) {
  if (b.size() > static_cast<std::size_t>(UINT32_MAX)) return 1;
  std::unique_ptr<ExifData, void (*)(ExifData*)> d(
      exif_data_new_from_data(b.data(), static_cast<unsigned int>(b.size())), exif_data_unref);
  if (!d) return 1;
  ExifEntry* e = exif_content_get_entry(d->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  // The entry must be a SHORT with at least two bytes before exif_get_short reads two bytes from
  // it; anything else counts as upright.
  if (!e || e->format != EXIF_FORMAT_SHORT || e->components < 1 || e->size < 2) return 1;
  // The EXIF block states its own byte order, so the value cannot be read in the machine's order.
  const int v = exif_get_short(e->data, exif_data_get_byte_order(d.get()));
  return v >= 1 && v <= 8 ? v : 1;
}

// Turns the picture as its orientation value says (the display is the
// stored picture transformed back).
Rgba orient(Rgba in, int orientation) {
  if (orientation <= 1) return in;
  // Values 5 to 8 exchange the axes, so width and height change places; the pixel count stays the
  // same.
  const bool swap = orientation >= 5;
  Rgba out{swap ? in.h : in.w, swap ? in.w : in.h,
           pixels(static_cast<std::size_t>(in.w), static_cast<std::size_t>(in.h))};
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      // Walks the output and looks up where each pixel was stored. With orientation 6 and a stored
      // 4 x 3 picture, the output is 3 x 4: output (0, 0) takes stored (0, 2), the lower left
      // corner, and output (2, 0) takes stored (0, 0), which is a clockwise quarter turn.
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = in.w - 1 - x; sy = y; break;
        case 3: sx = in.w - 1 - x; sy = in.h - 1 - y; break;
        case 4: sx = x; sy = in.h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = in.h - 1 - x; break;
        case 7: sx = in.w - 1 - y; sy = in.h - 1 - x; break;
        case 8: sx = in.w - 1 - y; sy = x; break;
      }
      std::memcpy(&out.px[(static_cast<std::size_t>(y) * out.w + x) * 4],
                  &in.px[(static_cast<std::size_t>(sy) * in.w + sx) * 4], 4);
    }
  return out;
}

Rgba fit(Rgba in) {
  auto [w, h] = fitted_size(in.w, in.h);
  if (w == in.w && h == in.h) return in;
  Rgba out{w, h, pixels(static_cast<std::size_t>(w), static_cast<std::size_t>(h))};
  // Strides of 0 mean packed rows. Channel 3 is named as alpha with no flags set, so colours are
  // weighted by their alpha and those of transparent pixels do not bleed into their neighbours.
  // Linear here means the stored values are averaged without sRGB conversion.
  stbir_resize_uint8_generic(in.px.get(), in.w, in.h, 0, out.px.get(), w, h, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

// The JPEG encoder delivers its output in pieces, so each call adds to the vector behind ctx.
void append_bytes(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

}  // namespace

// Only shrinks. A 4000 x 3000 picture has scale 0.6 and becomes 2400 x 1800. For 10000 x 1 the
// short side would round from 0.24 to 0, so it is held at 1.
std::pair<int, int> fitted_size(int w, int h, int side) {
  if (w <= side && h <= side) return {w, h};
  const double scale = static_cast<double>(side) / static_cast<double>(std::max(w, h));
  return {std::max(1, static_cast<int>(std::lround(w * scale))), std::max(1, static_cast<int>(std::lround(h * scale)))};
}

bool looks_like_pdf(std::span<const std::uint8_t> head) {
  const std::size_t n = std::min(head.size(), kPdfSignatureWindow);
  // Written as a sum because n - 5 would wrap for short input. In a full window the last start
  // tried is 1019.
  for (std::size_t i = 0; i + 5 <= n; ++i)
    if (std::memcmp(head.data() + i, "%PDF-", 5) == 0) return true;
  return false;
}

PictureFormat picture_format(std::span<const std::uint8_t> b) {
  if (starts(b, 0, "\xFF\xD8\xFF")) return PictureFormat::Jpeg;
  if (starts(b, 0, "\x89PNG\r\n\x1A\n")) return PictureFormat::Png;
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return PictureFormat::Gif;
  // Two letters alone would also match ordinary text, so a minimum length is required as well.
  if (starts(b, 0, "BM") && b.size() >= 26) return PictureFormat::Bmp;
  // These signatures contain a zero byte, at which a plain literal would be cut off, so the length
  // is given.
  if (starts(b, 0, std::string_view("II*\0", 4)) || starts(b, 0, std::string_view("MM\0*", 4)))
    return PictureFormat::Tiff;
  // Other RIFF files, such as WAV, share the first four bytes; the type stands at byte 8, after
  // the size field.
  if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return PictureFormat::WebP;
  return PictureFormat::None;
}

std::expected<Picture, std::string> reproduce_picture(std::span<const std::uint8_t> bytes, PictureFormat format) {
  std::expected<Rgba, std::string> decoded = std::unexpected(std::string("not a picture"));
  int orientation = 1;
  switch (format) {
    case PictureFormat::Jpeg:
      // Only a JPEG has its EXIF orientation read; the other formats keep 1 and are not turned
      // here.
      orientation = exif_orientation(bytes);
      [[fallthrough]];
    case PictureFormat::Png:
    case PictureFormat::Gif:
    case PictureFormat::Bmp: decoded = decode_stb(bytes); break;
    case PictureFormat::Tiff: decoded = decode_tiff(bytes); break;
    case PictureFormat::WebP: decoded = decode_webp(bytes); break;
    case PictureFormat::None: break;
  }
  if (!decoded) return std::unexpected(decoded.error());
  // Fitted before it is turned: the box is square, and the turn then works
  // on the smaller picture.
  Rgba pic = orient(fit(std::move(*decoded)), orientation);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(pic.w) * pic.h * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(pic.w) * pic.h; i < n; ++i) {
    // JPEG has no alpha, so each channel is mixed with white. A value of 200 at alpha 128 gives
    // (127 * 255 + 200 * 128) / 255 = 227; alpha 0 gives 255 and alpha 255 keeps the value.
    const unsigned a = pic.px[i * 4 + 3];
    for (int k = 0; k < 3; ++k)
      rgb[i * 3 + k] = static_cast<std::uint8_t>(((255 - a) * 255 + pic.px[i * 4 + k] * a) / 255);
  }
  // Frees the RGBA pixels before encoding; w and h remain valid.
  pic.px.reset();
  Picture out;
  out.width = static_cast<std::uint32_t>(pic.w);
  out.height = static_cast<std::uint32_t>(pic.h);
  if (!stbi_write_jpg_to_func(append_bytes, &out.jpeg, pic.w, pic.h, 3, rgb.data(), kJpegQuality) || out.jpeg.empty())
    return std::unexpected(std::string("the JPEG encoder failed"));
  return out;
}

ReproductionOutcome classify_attachment(std::span<const std::uint8_t> bytes) {
  // The PDF test wins over the picture test, so a picture with "%PDF-" in its first 1,024 bytes is
  // handled as a PDF.
  if (bytes.size() >= 5 && looks_like_pdf(bytes)) return pdf_outcome(pdf::count_importable_pages(bytes));
  const PictureFormat f = picture_format(bytes);
  if (f == PictureFormat::None) return FileOnly{};
  auto pic = reproduce_picture(bytes, f);
  if (!pic) return Failed{pic.error(), "att.r.image"};
  return std::move(*pic);
}

ReproductionOutcome classify_exhibit_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened is listed as a file only; problems after recognition become
  // Failed.
  if (!in) return FileOnly{};
  std::vector<std::uint8_t> head(kPdfSignatureWindow);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // A file shorter than the window leaves zeros at the end of the buffer, which must not count as
  // content.
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.size() >= 5 && looks_like_pdf(head)) return pdf_outcome(pdf::count_importable_pages(file));
  const PictureFormat f = picture_format(head);
  if (f == PictureFormat::None) return FileOnly{};
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return Failed{ec.message(), "att.r.image"};
  // Checked before the buffer for the whole file is allocated.
  if (size > kDecodeLimitBytes) return Failed{"the picture file is larger than 1 GiB", "att.r.image"};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // Reading the head of a file under 1,024 bytes sets the end and fail bits. Without clearing them
  // the seek and the second read would do nothing.
  in.clear();
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Keeps only what was really read, should the file have become shorter since its size was taken.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  auto pic = reproduce_picture(bytes, f);
  if (!pic) return Failed{pic.error(), "att.r.image"};
  return std::move(*pic);
}

}  // namespace halvoren::report_appendix
