/*
 * Recognises a picture by its leading bytes, decodes it to RGBA or, for JPEG, to luma, and scales
 * decoded pictures to fit a square box. decode_picture asks picture_format for the type and hands
 * the bytes to the decoder for it. Each decoder reads the size from the header and passes it
 * through check_size before it allocates the pixels, an order that new decoders must keep.
 * Failures come back as a DecodeFailure with a kind and a text, while a JPEG that decodes with
 * warnings is returned with its damage noted. Scaling runs in two passes, across and then down,
 * joined by unrounded sums.
 */
#include "src/media/picture_decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <stb_image.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

namespace halvoren::media {

namespace {

// Input shorter than the magic gives false. A magic with a zero byte in it must be passed with its
// length, or the view ends at the zero.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// The result converts to a std::expected of any value type with this error, so each decoder can
// return it directly.
std::unexpected<DecodeFailure> failure(DecodeFailureKind kind, std::string text) {
  return std::unexpected(DecodeFailure{kind, std::move(text)});
}

// Bounds the memory a header can make the decoders claim. The sides are tested before they are
// multiplied, and the pixel count before it is turned into bytes at 4 per pixel: 4000 x 3000 is
// 12,000,000 pixels and 48,000,000 bytes. A zero or negative side counts as corrupt, not as too
// large.
std::expected<void, DecodeFailure> check_size(long long w, long long h, const PictureLimits& limits) {
  if (w <= 0 || h <= 0) return failure(DecodeFailureKind::Corrupt, fmt::format("invalid picture size {} x {}", w, h));
  if (static_cast<std::uint64_t>(w) > limits.max_side || static_cast<std::uint64_t>(h) > limits.max_side)
    return failure(DecodeFailureKind::TooLarge, fmt::format("the picture is {} x {} pixels, above the limit of {} pixels a side",
                                                            w, h, limits.max_side));
  const std::uint64_t px = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  if (px > limits.max_pixels)
    return failure(DecodeFailureKind::TooLarge, fmt::format("the picture is {} x {} pixels, above the limit of {} pixels", w, h,
                                                            limits.max_pixels));
  if (px * 4 > limits.max_memory)
    return failure(DecodeFailureKind::TooLarge, fmt::format("the picture of {} x {} pixels needs more than {} bytes", w, h,
                                                            limits.max_memory));
  return {};
}

// Owns the decoder handle and frees it on every return path. It must not be copied, since both
// copies would destroy the same handle.
struct TjHandle {
  tjhandle h = tjInitDecompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

std::expected<DecodedPicture, DecodeFailure> decode_jpeg(std::span<const std::uint8_t> b, const PictureLimits& limits) {
  TjHandle tj;
  if (!tj.h) return failure(DecodeFailureKind::Corrupt, "the JPEG decoder could not start");
  int w = 0, h = 0, sub = 0, space = 0;
  if (b.size() > static_cast<std::size_t>(ULONG_MAX) ||
      tjDecompressHeader3(tj.h, b.data(), static_cast<unsigned long>(b.size()), &w, &h, &sub, &space) != 0)
    return failure(DecodeFailureKind::Corrupt, tjGetErrorStr2(tj.h));
  // The size comes from the header alone, so an oversized picture is refused before any pixel
  // memory is taken.
  if (auto ok = check_size(w, h, limits); !ok) return std::unexpected(ok.error());
  DecodedPicture out;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  // A pitch of 0 means rows without padding, which matches the w * h * 4 buffer. The scan limit
  // makes the decoder refuse progressive files with an excessive number of scans, which cost much
  // time for few bytes.
  if (tjDecompress2(tj.h, b.data(), static_cast<unsigned long>(b.size()), out.rgba.data(), w, 0, h, TJPF_RGBA,
                    TJFLAG_LIMITSCANS) != 0) {
    // The return value is non-zero for warnings as well, so the error code decides. Only a fatal
    // error discards the picture.
    if (tjGetErrorCode(tj.h) == TJERR_FATAL) return failure(DecodeFailureKind::Corrupt, tjGetErrorStr2(tj.h));
    // A warning: the picture is drawn, but part of it is not in the bytes.
    out.damage = tjGetErrorStr2(tj.h);
    // damage must not be empty here, since an empty text would look like an undamaged picture.
    if (out.damage.empty()) out.damage = "damaged JPEG data";
  }
  return out;
}

// Serves PNG, GIF and BMP. stb_image takes the length as an int, so larger input is refused before
// the cast.
std::expected<DecodedPicture, DecodeFailure> decode_stb(std::span<const std::uint8_t> b, const PictureLimits& limits) {
  if (b.size() > static_cast<std::size_t>(INT32_MAX)) return failure(DecodeFailureKind::TooLarge, "the file is too large");
  const int len = static_cast<int>(b.size());
  int w = 0, h = 0, n = 0;
  // Reads the header only, so that the limits are applied before stbi_load_from_memory allocates
  // the full picture.
  if (!stbi_info_from_memory(b.data(), len, &w, &h, &n)) {
    const char* why = stbi_failure_reason();
    return failure(DecodeFailureKind::Corrupt, why ? why : "unreadable header");
  }
  if (auto ok = check_size(w, h, limits); !ok) return std::unexpected(ok.error());
  // The 4 asks for RGBA whatever the file holds; n receives the file's own channel count and is
  // not used.
  std::uint8_t* px = stbi_load_from_memory(b.data(), len, &w, &h, &n, 4);
  if (!px) {
    const char* why = stbi_failure_reason();
    return failure(DecodeFailureKind::Corrupt, why ? why : "decoding failed");
  }
  DecodedPicture out;
  out.width = w;
  out.height = h;
  out.rgba.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  // The pixels were allocated by stb_image and have to be released through it, after the copy.
  stbi_image_free(px);
  return out;
}

// Decodes straight into the result's buffer, with no copy in between. The buffer's size and the
// row length of w * 4 bytes tell the library where it may write.
std::expected<DecodedPicture, DecodeFailure> decode_webp(std::span<const std::uint8_t> b, const PictureLimits& limits) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h)) return failure(DecodeFailureKind::Corrupt, "unreadable WebP header");
  if (auto ok = check_size(w, h, limits); !ok) return std::unexpected(ok.error());
  DecodedPicture out;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  if (!WebPDecodeRGBAInto(b.data(), b.size(), out.rgba.data(), out.rgba.size(), w * 4))
    return failure(DecodeFailureKind::Corrupt, "the WebP data did not decode");
  return out;
}

// libtiff over the bytes in memory: reads only, never maps a file.
struct TiffMemory {
  std::span<const std::uint8_t> bytes;
  std::uint64_t pos = 0;
  std::string error;
};
// Returns fewer bytes at the end of the data: with 100 bytes, pos at 90 and 20 requested, it
// copies 10. At or past the end it returns 0.
tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  if (size <= 0 || m->pos >= m->bytes.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->bytes.size() - m->pos);
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
// A position past the end is accepted, and the next read then returns 0. A sum that would wrap is
// refused and leaves pos unchanged.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  m->pos = base + off;
  return m->pos;
}
// There is nothing to release, since the bytes belong to the caller.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
// Returning 0 tells libtiff that mapping is not available, so it goes through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
// Keeps the first message, as later ones tend to follow from it. Returning 1 marks the error as
// handled, so libtiff does not pass it on to its global handler, which would print it.
int tiff_error(TIFF*, void* user, const char* module, const char* fmtext, va_list ap) {
  auto* m = static_cast<TiffMemory*>(user);
  if (m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmtext, ap);
    m->error = module ? fmt::format("{}: {}", module, buf) : std::string(buf);
  }
  return 1;
}
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::expected<DecodedPicture, DecodeFailure> decode_tiff(std::span<const std::uint8_t> b, const PictureLimits& limits) {
  // Declared before the options and the TIFF so that it is destroyed after them: closing the TIFF
  // still calls the callbacks with its address.
  TiffMemory mem{b, 0, {}};
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> opts(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_error, &mem);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_quiet, nullptr);
  // Caps a single allocation inside libtiff, which may be driven by sizes in the file that
  // check_size does not see.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(limits.max_memory));
  // The "m" in the mode turns off memory mapping.
  std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(
      TIFFClientOpenExt("attachment", "rm", &mem, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                        tiff_unmap, opts.get()),
      TIFFClose);
  if (!tif) return failure(DecodeFailureKind::Corrupt, mem.error.empty() ? "unreadable TIFF header" : mem.error);
  // The sides start at 0, so a file without the size tags fails check_size as corrupt.
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  if (auto ok = check_size(w, h, limits); !ok) return std::unexpected(ok.error());
  DecodedPicture out;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  // Asking for the top-left orientation puts the first row first, as in the other decoders;
  // libtiff's default raster starts at the bottom. The last argument, 0, lets it carry on after a
  // read error instead of stopping.
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
    return failure(DecodeFailureKind::Corrupt, mem.error.empty() ? "the TIFF data did not decode" : mem.error);
  out.rgba.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Each raster value packs four channels. Taking them out with libtiff's macros gives the R, G,
    // B, A byte order whatever the machine's endianness.
    const std::uint32_t p = raster[i];
    out.rgba[i * 4 + 0] = static_cast<std::uint8_t>(TIFFGetR(p));
    out.rgba[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
    out.rgba[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
    out.rgba[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
  }
  return out;
}

}  // namespace

// Judges by content, not by a file name. "BM" is only two letters and could open plain text, so a
// minimum size is asked for as well. For ISO files only the major brand at offset 8 is compared,
// so one that is not listed gives Unknown.
PictureFormat picture_format(std::span<const std::uint8_t> b) {
  if (starts(b, 0, "\xFF\xD8\xFF")) return PictureFormat::Jpeg;
  if (starts(b, 0, "\x89PNG\r\n\x1A\n")) return PictureFormat::Png;
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return PictureFormat::Gif;
  if (starts(b, 0, "BM") && b.size() >= 26) return PictureFormat::Bmp;
  if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return PictureFormat::WebP;
  if (starts(b, 0, std::string_view("II*\0", 4)) || starts(b, 0, std::string_view("MM\0*", 4))) return PictureFormat::Tiff;
  if (starts(b, 4, "ftyp")) {
    for (std::string_view brand : {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1", "heif"})
      if (starts(b, 8, brand)) return PictureFormat::Heic;
    if (starts(b, 8, "avif") || starts(b, 8, "avis")) return PictureFormat::Avif;
  }
  return PictureFormat::Unknown;
}

std::expected<DecodedPicture, DecodeFailure> decode_picture(std::span<const std::uint8_t> bytes,
                                                           const PictureLimits& limits) {
  // HEIC and AVIF are recognised so that the message can name them, though they fail with the same
  // kind as unknown content. The switch has no default, so compilers can warn when a format is
  // added without a case.
  switch (picture_format(bytes)) {
    case PictureFormat::Jpeg: return decode_jpeg(bytes, limits);
    case PictureFormat::Png:
    case PictureFormat::Gif:
    case PictureFormat::Bmp: return decode_stb(bytes, limits);
    case PictureFormat::WebP: return decode_webp(bytes, limits);
    case PictureFormat::Tiff: return decode_tiff(bytes, limits);
    case PictureFormat::Heic: return failure(DecodeFailureKind::NotAPicture, "no HEIC decoder is built in");
    case PictureFormat::Avif: return failure(DecodeFailureKind::NotAPicture, "no AVIF decoder is built in");
    case PictureFormat::Unknown: break;
  }
  return failure(DecodeFailureKind::NotAPicture, "the content is not a picture format this program decodes");
}

// Decodes to brightness alone, one byte per pixel, without building RGBA first. Only max_pixels
// comes from the caller; the other limits keep the defaults of PictureLimits, and check_size still
// reckons 4 bytes per pixel.
std::expected<LumaPicture, DecodeFailure> decode_jpeg_luma(std::span<const std::uint8_t> b, std::uint64_t max_pixels) {
  if (!starts(b, 0, "\xFF\xD8\xFF")) return failure(DecodeFailureKind::NotAPicture, "not a JPEG");
  TjHandle tj;
  int w = 0, h = 0, sub = 0, space = 0;
  if (!tj.h || b.size() > static_cast<std::size_t>(ULONG_MAX) ||
      tjDecompressHeader3(tj.h, b.data(), static_cast<unsigned long>(b.size()), &w, &h, &sub, &space) != 0)
    return failure(DecodeFailureKind::Corrupt, tj.h ? tjGetErrorStr2(tj.h) : "no decoder");
  PictureLimits limits;
  limits.max_pixels = max_pixels;
  if (auto ok = check_size(w, h, limits); !ok) return std::unexpected(ok.error());
  LumaPicture out;
  out.width = w;
  out.height = h;
  out.luma.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  // Warnings are passed over, so a damaged JPEG returns what could be drawn, with no note of the
  // damage. Only a fatal error fails.
  if (tjDecompress2(tj.h, b.data(), static_cast<unsigned long>(b.size()), out.luma.data(), w, 0, h, TJPF_GRAY,
                    TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.h) == TJERR_FATAL)
    return failure(DecodeFailureKind::Corrupt, tjGetErrorStr2(tj.h));
  return out;
}

namespace {

// How one axis of `in` pixels maps onto `out`: a reduction averages the
// source pixels of each output pixel's span (a box); an enlargement
// blends the two nearest source pixels by the output pixel's centre.
struct AxisMap {
  std::vector<std::uint32_t> first, count;   // reduction: the span of each output pixel
  std::vector<std::uint32_t> lo, hi, weight;  // enlargement: two pixels and hi's share of 256
  bool reduce = false;
};

// Reducing 5 pixels to 2 gives the spans 0-1 and 2-4: neighbouring spans meet, so each source
// pixel counts once. Enlarging 2 to 4 gives hi the weights 0, 64, 192 and 0 of 256. An equal size
// takes the enlarging branch with all weights 0, which copies. Both sizes must be at least 1.
AxisMap axis_map(std::uint32_t in, std::uint32_t out) {
  AxisMap m;
  m.reduce = out < in;
  if (m.reduce) {
    m.first.resize(out), m.count.resize(out);
    for (std::uint32_t o = 0; o < out; ++o) {
      const auto a = static_cast<std::uint32_t>(std::uint64_t(o) * in / out);
      // The count is kept at 1 or more because it becomes a divisor in resample_down.
      const auto b = std::max(a + 1, static_cast<std::uint32_t>(std::uint64_t(o + 1) * in / out));
      m.first[o] = a, m.count[o] = b - a;
    }
  } else {
    m.lo.resize(out), m.hi.resize(out), m.weight.resize(out);
    for (std::uint32_t o = 0; o < out; ++o) {
      // Output pixel centres are mapped onto source centres. Clamping makes the outer pixels
      // repeat the edge instead of reading beyond it.
      const double x = std::clamp((o + 0.5) * in / out - 0.5, 0.0, double(in - 1));
      const auto l = static_cast<std::uint32_t>(x);
      m.lo[o] = l, m.hi[o] = std::min(l + 1, in - 1);
      m.weight[o] = static_cast<std::uint32_t>(std::lround((x - l) * 256));
    }
  }
  return m;
}

// Each of `rows` rows of `in` RGBA pixels to the output width, kept as
// unrounded sums: each output column's channels are `scale[o]` times their
// value (the span's size, or 256 for a blend), so the picture is rounded
// only once, at the end.
void resample_across(const std::uint8_t* src, std::size_t in, std::size_t rows, const AxisMap& m,
                     std::vector<std::uint32_t>& dst, std::vector<std::uint32_t>& scale) {
  const std::size_t out = m.reduce ? m.first.size() : m.lo.size();
  dst.resize(out * rows * 4);
  scale.resize(out);
  // The divisor is stored per column because spans can differ in size: 5 to 2 gives columns of 2
  // and 3 pixels.
  for (std::size_t o = 0; o < out; ++o) scale[o] = m.reduce ? m.count[o] : 256;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::uint8_t* s = src + row * in * 4;
    std::uint32_t* d = dst.data() + row * out * 4;
    for (std::size_t o = 0; o < out; ++o, d += 4) {
      if (m.reduce) {
        std::uint32_t sum[4] = {0, 0, 0, 0};
        const std::uint8_t* q = s + std::size_t(m.first[o]) * 4;
        for (std::uint32_t k = 0; k < m.count[o]; ++k, q += 4) sum[0] += q[0], sum[1] += q[1], sum[2] += q[2], sum[3] += q[3];
        for (int c = 0; c < 4; ++c) d[c] = sum[c];
      } else {
        const std::uint8_t* a = s + std::size_t(m.lo[o]) * 4;
        const std::uint8_t* b = s + std::size_t(m.hi[o]) * 4;
        const std::uint32_t w = m.weight[o];
        // The two weights add up to 256, the scale stored for an enlarged column, so a flat colour
        // comes out unchanged.
        for (int c = 0; c < 4; ++c) d[c] = a[c] * (256 - w) + b[c] * w;
      }
    }
  }
}

// The rows of `width` pixels of sums to the output height, row by row, each
// value rounded to the nearest.
void resample_down(const std::vector<std::uint32_t>& src, const std::vector<std::uint32_t>& scale, const AxisMap& m,
                   std::uint8_t* dst) {
  const std::size_t width = scale.size(), n = width * 4, out = m.reduce ? m.first.size() : m.lo.size();
  // 64-bit sums are needed because the incoming values are already multiplied by the column's
  // scale and are now added up over rows or weighted again.
  std::vector<std::uint64_t> sum(n);
  for (std::size_t o = 0; o < out; ++o) {
    std::fill(sum.begin(), sum.end(), 0u);
    std::uint64_t rows_scale = 256;
    if (m.reduce) {
      rows_scale = m.count[o];
      for (std::uint32_t k = 0; k < m.count[o]; ++k) {
        const std::uint32_t* r = src.data() + (std::size_t(m.first[o]) + k) * n;
        for (std::size_t i = 0; i < n; ++i) sum[i] += r[i];
      }
    } else {
      const std::uint32_t* a = src.data() + std::size_t(m.lo[o]) * n;
      const std::uint32_t* b = src.data() + std::size_t(m.hi[o]) * n;
      const std::uint64_t w = m.weight[o];
      for (std::size_t i = 0; i < n; ++i) sum[i] = a[i] * (256 - w) + b[i] * w;
    }
    std::uint8_t* d = dst + o * n;
    for (std::size_t x = 0; x < width; ++x) {
      // The divisor undoes both passes at once: a span of 3 columns and 2 rows divides by 6, a
      // blend both ways by 256 * 256 = 65536. Adding half of it first rounds to the nearest, and
      // as a weighted mean of bytes the result stays within 0 to 255.
      const std::uint64_t den = rows_scale * scale[x];
      for (int c = 0; c < 4; ++c) d[x * 4 + c] = static_cast<std::uint8_t>((sum[x * 4 + c] + den / 2) / den);
    }
  }
}

}  // namespace

// Keeps the proportions and also enlarges: with a box of 400, 4000 x 3000 becomes 400 x 300 and 40
// x 30 becomes 400 x 300 too. An empty picture or a box of 0 returns the input as it is.
DecodedPicture scale_into_box(const DecodedPicture& p, std::uint32_t box) {
  if (p.width <= 0 || p.height <= 0 || box == 0) return p;
  const double ratio = std::min(static_cast<double>(box) / p.width, static_cast<double>(box) / p.height);
  DecodedPicture out;
  out.damage = p.damage;
  // A very long picture could round to a side of 0: 100 x 1 in a box of 10 gives a height of 0.1,
  // which is raised to 1.
  out.width = std::max(1, static_cast<int>(std::lround(p.width * ratio)));
  out.height = std::max(1, static_cast<int>(std::lround(p.height * ratio)));
  if (out.width == p.width && out.height == p.height) return p;
  // A box average where a side shrinks, a blend of the two nearest pixels
  // where it grows: across first (each row to the new width), then down.
  const std::size_t w = static_cast<std::size_t>(p.width), h = static_cast<std::size_t>(p.height);
  const std::size_t ow = static_cast<std::size_t>(out.width), oh = static_cast<std::size_t>(out.height);
  std::vector<std::uint32_t> across, scale;
  // The intermediate buffer has the new width but still the old height, so the second pass must
  // use the map made from the heights. It holds four 32-bit sums per pixel, 16 bytes in place of
  // 4.
  resample_across(p.rgba.data(), w, h, axis_map(p.width, out.width), across, scale);
  out.rgba.resize(ow * oh * 4);
  resample_down(across, scale, axis_map(p.height, out.height), out.rgba.data());
  return out;
}

}  // namespace halvoren::media
