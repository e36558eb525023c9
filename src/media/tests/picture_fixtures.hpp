/*
 * Builds encoded test pictures in memory. One RGBA buffer, four bytes a pixel with no row padding,
 * feeds each encoder; the stb encoders hand their output to a shared callback, while libturbojpeg
 * and WebP allocate a buffer of their own that is copied into the result and then freed.
 */
#pragma once
// Pictures the media tests make with the system's encoders: a w x h
// gradient (red rising to the right, green downwards, opaque) as PNG, BMP,
// JPEG (stb's, or libturbojpeg's for large sizes) and lossless WebP.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <stb_image_write.h>
#include <turbojpeg.h>
#include <webp/encode.h>

namespace halvoren::media::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes pixels(int w, int h) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      // At width 3 the columns get 0, 127 and 255; the max keeps a width of 1 from dividing by
      // zero.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 80;
      p[3] = 255;
    }
  return px;
}

inline void append(void* ctx, void* data, int size) {
  auto* out = static_cast<Bytes*>(ctx);
  // stb may deliver one picture in several calls, so each block goes after what is already there.
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

inline Bytes png(int w, int h) {
  Bytes out;
  const Bytes px = pixels(w, h);
  stbi_write_png_to_func(append, &out, w, h, 4, px.data(), w * 4);
  return out;
}
inline Bytes stb_jpeg(int w, int h) {
  Bytes out;
  const Bytes px = pixels(w, h);
  stbi_write_jpg_to_func(append, &out, w, h, 4, px.data(), 90);
  return out;
}
inline Bytes bmp(int w, int h) {
  Bytes out;
  const Bytes px = pixels(w, h);
  stbi_write_bmp_to_func(append, &out, w, h, 4, px.data());
  return out;
}
inline Bytes jpeg(int w, int h) {
  const Bytes px = pixels(w, h);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Pitch 0 means tightly packed rows; the null buffer lets the library allocate, which is why
  // tjFree releases it after the copy.
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGBA, &buf, &size, TJSAMP_420, 80, 0);
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}
inline Bytes webp(int w, int h) {
  const Bytes px = pixels(w, h);
  std::uint8_t* data = nullptr;
  const std::size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &data);
  Bytes out(data, data + n);
  WebPFree(data);
  return out;
}

}  // namespace halvoren::media::testing
