#pragma once
// EXIF blocks written with libexif for the media tests (position, capture
// time, camera), and a small JPEG carrying one in its APP1 segment.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <libexif/exif-data.h>

#include "src/media/tests/picture_fixtures.hpp"

namespace halvoren::media::testing {

struct ExifSpec {
  std::optional<std::string> make, model, datetime;
  std::optional<std::array<std::array<std::uint32_t, 2>, 3>> lat, lon;
  std::string lat_ref = "N", lon_ref = "E";
};
inline void add_entry(ExifData* d, ExifIfd ifd, int tag, ExifFormat format, unsigned components, const void* data,
                      unsigned size) {
  ExifMem* mem = exif_mem_new_default();
  ExifEntry* e = exif_entry_new_mem(mem);
  e->data = static_cast<unsigned char*>(exif_mem_alloc(mem, size));
  std::memcpy(e->data, data, size);
  e->size = size;
  e->tag = static_cast<ExifTag>(tag);
  e->components = components;
  e->format = format;
  exif_content_add_entry(d->ifd[ifd], e);
  exif_entry_unref(e);
  exif_mem_unref(mem);
}
inline void add_ascii(ExifData* d, ExifIfd ifd, int tag, const std::string& s) {
  add_entry(d, ifd, tag, EXIF_FORMAT_ASCII, static_cast<unsigned>(s.size() + 1), s.c_str(),
            static_cast<unsigned>(s.size() + 1));
}
inline void add_rationals(ExifData* d, int tag, const std::array<std::array<std::uint32_t, 2>, 3>& v) {
  unsigned char buf[24];
  for (int i = 0; i < 3; ++i) exif_set_rational(buf + 8 * i, EXIF_BYTE_ORDER_INTEL, {v[i][0], v[i][1]});
  add_entry(d, EXIF_IFD_GPS, tag, EXIF_FORMAT_RATIONAL, 3, buf, 24);
}
// The TIFF block (without the "Exif\0\0" marker).
inline Bytes exif_block(const ExifSpec& s) {
  ExifData* d = exif_data_new();
  exif_data_unset_option(d, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_byte_order(d, EXIF_BYTE_ORDER_INTEL);
  add_ascii(d, EXIF_IFD_0, 0x010E, "picture");  // ImageDescription: the first directory is never empty
  if (s.make) add_ascii(d, EXIF_IFD_0, EXIF_TAG_MAKE, *s.make);
  if (s.model) add_ascii(d, EXIF_IFD_0, EXIF_TAG_MODEL, *s.model);
  if (s.datetime) add_ascii(d, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, *s.datetime);
  if (s.lat) add_ascii(d, EXIF_IFD_GPS, 1, s.lat_ref), add_rationals(d, 2, *s.lat);
  if (s.lon) add_ascii(d, EXIF_IFD_GPS, 3, s.lon_ref), add_rationals(d, 4, *s.lon);
  unsigned char* buf = nullptr;
  unsigned int len = 0;
  exif_data_save_data(d, &buf, &len);
  Bytes out(buf + 6, buf + len);
  free(buf);
  exif_data_unref(d);
  return out;
}
// The block in an APP1 segment right after the JPEG's start marker.
inline Bytes in_jpeg(const Bytes& tiff_block, Bytes j = jpeg(16, 16)) {
  Bytes seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), tiff_block.begin(), tiff_block.end());
  const std::size_t len = seg.size() - 2;
  seg[2] = static_cast<std::uint8_t>(len >> 8), seg[3] = static_cast<std::uint8_t>(len);
  j.insert(j.begin() + 2, seg.begin(), seg.end());
  return j;
}
// Degrees as the three EXIF rationals (degrees, minutes, seconds / 1000).
inline std::array<std::array<std::uint32_t, 2>, 3> dms(double degrees) {
  const double a = degrees < 0 ? -degrees : degrees;
  const auto d = static_cast<std::uint32_t>(a);
  const auto m = static_cast<std::uint32_t>((a - d) * 60);
  const auto s = static_cast<std::uint32_t>(((a - d) * 60 - m) * 60 * 1000 + 0.5);
  return {{{d, 1}, {m, 1}, {s, 1000}}};
}

// A w x h JPEG taken at (lat, lon): south and west negative.
inline Bytes jpeg_at(double lat, double lon, int w = 64, int h = 48) {
  ExifSpec s;
  s.lat = dms(lat);
  s.lon = dms(lon);
  s.lat_ref = lat < 0 ? "S" : "N";
  s.lon_ref = lon < 0 ? "W" : "E";
  return in_jpeg(exif_block(s), jpeg(w, h));
}

}  // namespace halvoren::media::testing
