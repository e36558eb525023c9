/*
 * Finds the EXIF block in a picture file's bytes, reads position, capture time and camera from it
 * with libexif, and groups photos by fingerprint or capture time. locate_exif picks a container
 * walker by the leading bytes, and the walker returns a view into the caller's buffer, which must
 * therefore outlive the ExifBlock. read_photo_details checks that view, copies it for libexif and
 * fills PhotoDetails except for the fingerprint, which photo_fingerprint computes from decoded
 * pixels. similar_photo_stacks and burst_stacks both return a map from representative to members,
 * and visible_items uses it to hide collapsed members. No state is kept between calls.
 */
#include "src/media/photo_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

namespace halvoren::media {

namespace {

using Span = std::span<const std::uint8_t>;

// The byte readers index without checking, so the caller must first make sure that the four bytes
// (eight for be64) lie within the view. The top byte is widened before its shift because 0x80 or
// more shifted by 24 does not fit a signed int.
std::uint32_t be32(Span b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}
std::uint64_t be64(Span b, std::size_t at) { return (static_cast<std::uint64_t>(be32(b, at)) << 32) | be32(b, at + 4); }
std::uint32_t le32(Span b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// The offset is subtracted from the size, after the first test, instead of being added to the
// magic's length, so a huge offset cannot wrap round. Input that is too short gives false.
bool at(Span b, std::size_t off, std::string_view magic) {
  return b.size() >= off && b.size() - off >= magic.size() && std::memcmp(b.data() + off, magic.data(), magic.size()) == 0;
}
// The magics contain a zero byte, so their length is given: from a plain literal the view would
// stop at the zero and "MM\0*" would match on "MM" alone.
bool tiff_header(Span b) { return at(b, 0, std::string_view("II*\0", 4)) || at(b, 0, std::string_view("MM\0*", 4)); }

// in_jpeg hands over its segment with the marker still on and relies on its removal here. The TIFF
// header is not checked at this point; first_directory_fits does that before parsing.
ExifBlock found(Span tiff) {
  // Some writers keep the "Exif\0\0" marker inside the container's block.
  if (at(tiff, 0, std::string_view("Exif\0\0", 6))) tiff = tiff.subspan(6);
  return {ExifLocate::Found, tiff};
}
// Means that the walk reached a place where no block can follow. read_photo_details turns this
// into status 2, while unknown() leaves status 0, so the two must not be swapped.
ExifBlock none() { return {ExifLocate::NoExif, {}}; }
ExifBlock unknown() { return {ExifLocate::NotRecognised, {}}; }

ExifBlock in_jpeg(Span b) {
  std::size_t pos = 2;
  // Four bytes are needed for a marker and its length. A marker without a length near the end of
  // the data therefore also ends the loop.
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return unknown();
    const std::uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return none();  // end, or the image data begins
    // These markers stand alone, without a length field, so reading one would take the following
    // bytes for a size and lose the segment chain.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker. With pos = 2 and a length of 16, the
    // body starts at 6 and the next segment at 20. A length below 2 would put the end before the
    // body.
    const std::size_t len = (b[pos + 2] << 8) | b[pos + 3];
    if (len < 2) return unknown();
    const std::size_t body = pos + 4, end = pos + 2 + len;
    // Other data, such as XMP, also travels in this segment type, so the marker text decides. A
    // segment that is cut short is still returned, clamped to the bytes present.
    if (marker == 0xE1 && at(b, body, std::string_view("Exif\0\0", 6)))
      return found(b.subspan(body, std::min(end, b.size()) - body));
    if (end > b.size()) return unknown();
    pos = end;
  }
  return unknown();  // cut before the image data
}

// Walks the chunks after the 8-byte signature: length, type, data, then a 4-byte checksum, which
// is skipped and not verified. The eXIf test comes before the size test, so a truncated block is
// still returned with the bytes that are there.
ExifBlock in_png(Span b) {
  std::size_t pos = 8;
  while (pos + 8 <= b.size()) {
    const std::uint64_t len = be32(b, pos);
    const std::size_t data = pos + 8;
    if (at(b, pos + 4, "eXIf")) return found(b.subspan(data, std::min<std::uint64_t>(len, b.size() - data)));
    if (at(b, pos + 4, "IEND")) return none();
    // The remaining size is compared by subtraction, and the checksum must fit too, so pos cannot
    // pass the end of the data.
    if (len > b.size() - data || b.size() - data - len < 4) return unknown();
    pos = data + len + 4;
  }
  return unknown();
}

ExifBlock in_webp(Span b) {
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::uint64_t len = le32(b, pos + 4);
    const std::size_t data = pos + 8;
    if (at(b, pos, "EXIF")) return found(b.subspan(data, std::min<std::uint64_t>(len, b.size() - data)));
    if (len > b.size() - data) return unknown();
    // RIFF chunks are padded to an even length: a chunk of 5 bytes moves pos by 8 + 5 + 1 = 14.
    pos = data + len + (len & 1);
  }
  // Ending exactly on a chunk boundary proves that there was no EXIF chunk; leftover bytes or an
  // absent pad byte leave the question open.
  return pos == b.size() ? none() : unknown();
}

// ISO base-media boxes: the HEIC file's Exif item, found through its
// meta box's item information (iinf/infe) and locations (iloc).
struct Box {
  std::string type;
  std::size_t body = 0, end = 0;
};
// Reads one box header; limit is the end of the enclosing box and must not exceed the view. Size 1
// means that a 64-bit size follows the type, and size 0 that the box runs to the limit. Refusing a
// size below the header's guarantees that end lies beyond pos, which the loops that step from box
// to box need in order to finish.
std::optional<Box> box_at(Span b, std::size_t pos, std::size_t limit) {
  if (pos + 8 > limit) return std::nullopt;
  std::uint64_t size = be32(b, pos);
  std::size_t header = 8;
  if (size == 1) {
    if (pos + 16 > limit) return std::nullopt;
    size = be64(b, pos + 8);
    header = 16;
  } else if (size == 0) {
    size = limit - pos;
  }
  if (size < header || size > limit - pos) return std::nullopt;
  return Box{std::string(reinterpret_cast<const char*>(b.data() + pos + 4), 4), pos + header,
             pos + static_cast<std::size_t>(size)};
}
// Returns the first box of the type among siblings. A malformed box before it ends the search,
// since the position of the next one is then unknown.
std::optional<Box> child(Span b, std::size_t from, std::size_t limit, std::string_view type) {
  for (std::size_t pos = from; pos < limit;) {
    auto box = box_at(b, pos, limit);
    if (!box) return std::nullopt;
    if (box->type == type) return box;
    pos = box->end;
  }
  return std::nullopt;
}
// Big-endian, without a bounds check. A width of 0 reads nothing and gives 0, which in_heic relies
// on for iloc fields that the file declares absent.
std::uint64_t read_n(Span b, std::size_t pos, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[pos + i];
  return v;
}

ExifBlock in_heic(Span b) {
  auto meta = child(b, 0, b.size(), "meta");
  if (!meta) return unknown();
  const std::size_t mbody = meta->body + 4;  // full box: version and flags
  auto iinf = child(b, mbody, meta->end, "iinf");
  auto iloc = child(b, mbody, meta->end, "iloc");
  if (!iinf || !iloc) return unknown();
  // The item id of the Exif item.
  std::size_t p = iinf->body;
  if (p + 4 > iinf->end) return unknown();
  const int iinf_version = b[p];
  // The entry count is skipped, not used: the loop below walks the infe boxes up to the end of
  // iinf. The count takes 2 bytes in version 0 and 4 in later ones.
  p += 4 + (iinf_version == 0 ? 2 : 4);
  std::optional<std::uint32_t> exif_id;
  for (std::size_t q = p; q < iinf->end && !exif_id;) {
    auto infe = box_at(b, q, iinf->end);
    if (!infe) return unknown();
    if (infe->type == "infe" && infe->body + 4 <= infe->end) {
      const int v = b[infe->body];
      std::size_t r = infe->body + 4;
      if (v >= 2) {
        // From version 2 on an entry holds its id, a 2-byte protection index and a 4-byte type.
        // Older entries carry no such type and are passed over.
        const int idn = v == 2 ? 2 : 4;
        if (r + idn + 2 + 4 <= infe->end && at(b, r + idn + 2, "Exif"))
          exif_id = static_cast<std::uint32_t>(read_n(b, r, idn));
      }
    }
    q = infe->end;
  }
  if (!exif_id) return none();
  // Its first extent.
  p = iloc->body;
  if (p + 6 > iloc->end) return unknown();
  const int version = b[p];
  // The field widths are packed as half bytes: 0x44 gives 4-byte offsets and 4-byte lengths. The
  // entries below can only be stepped through with these widths.
  const int offset_size = b[p + 4] >> 4, length_size = b[p + 4] & 15, base_size = b[p + 5] >> 4;
  const int index_size = version >= 1 ? (b[p + 5] & 15) : 0;
  p += 6;
  const int count_n = version < 2 ? 2 : 4, id_n = version < 2 ? 2 : 4;
  if (p + count_n > iloc->end) return unknown();
  const std::uint64_t items = read_n(b, p, count_n);
  p += count_n;
  for (std::uint64_t i = 0; i < items; ++i) {
    if (p + id_n > iloc->end) return unknown();
    const std::uint64_t id = read_n(b, p, id_n);
    p += id_n;
    if (version >= 1) p += 2;  // construction method
    p += 2;                    // data reference index
    if (p + base_size + 2 > iloc->end) return unknown();
    const std::uint64_t base = read_n(b, p, base_size);
    p += base_size;
    const std::uint64_t extents = read_n(b, p, 2);
    p += 2;
    // The extents of other items are read as well, because their sizes have to be added up to
    // reach the next item's entry.
    for (std::uint64_t e = 0; e < extents; ++e) {
      if (p + index_size + offset_size + length_size > iloc->end) return unknown();
      p += index_size;
      const std::uint64_t off = read_n(b, p, offset_size);
      p += offset_size;
      const std::uint64_t len = read_n(b, p, length_size);
      p += length_size;
      if (id == *exif_id && e == 0) {
        const std::uint64_t start = base + off;
        // The length is compared with what remains after start, so the sum cannot overflow. At
        // least 4 bytes are needed for the word read next.
        if (start > b.size() || len > b.size() - start || len < 4) return unknown();
        Span item = b.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
        const std::uint32_t skip = be32(item, 0);  // offset of the TIFF header after this word
        // A skip of 6 usually steps over the "Exif\0\0" marker, so the header starts at byte 10 of
        // the item. With a skip of 0 and the marker present, found() removes it.
        if (skip > item.size() - 4) return unknown();
        return found(item.subspan(4 + skip));
      }
    }
  }
  return unknown();
}

// The EXIF data as libexif reads it, the container's marker put in front.
struct ExifDataPtr {
  ExifData* d = nullptr;
  ~ExifDataPtr() {
    if (d) exif_data_unref(d);
  }
};

// Whether the first directory of a TIFF block lies within it.
bool first_directory_fits(Span t) {
  if (t.size() < 8 || !tiff_header(t)) return false;
  const bool le = t[0] == 'I';
  const std::uint32_t off = le ? le32(t, 4) : be32(t, 4);
  if (off < 8 || off > t.size() - 2) return false;
  const std::size_t n = le ? (t[off] | (t[off + 1] << 8)) : ((t[off] << 8) | t[off + 1]);
  return n > 0 && static_cast<std::uint64_t>(off) + 2 + n * 12ull <= t.size();
}

// Gives the entry as trimmed UTF-8, or nothing when it is missing, not ASCII-typed or blank, so a
// returned text has at least one character; coordinate depends on that. Zero bytes are dropped
// wherever they stand, and bytes from 0x80 are taken as Latin-1: 0xE9 becomes 0xC3 0xA9.
std::optional<std::string> ascii_text(ExifData* d, ExifIfd ifd, ExifTag tag) {
  ExifEntry* e = exif_content_get_entry(d->ifd[ifd], tag);
  if (!e || e->format != EXIF_FORMAT_ASCII || !e->data) return std::nullopt;
  std::string out;
  for (unsigned i = 0; i < e->size; ++i) {
    const unsigned char c = e->data[i];
    if (c == 0) continue;
    if (c < 0x80) out += static_cast<char>(c);
    else out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!out.empty() && space(out.back())) out.pop_back();
  std::size_t lead = 0;
  while (lead < out.size() && space(out[lead])) ++lead;
  out.erase(0, lead);
  if (out.empty()) return std::nullopt;
  return out;
}

// Three rationals of 8 bytes each hold degrees, minutes and seconds: 48, 30 and 36 give 36/3600 +
// (30/60 + 48) = 48.51. The reference letter sets the sign and may be in lower case; without one
// there is no result.
std::optional<double> coordinate(ExifData* d, ExifTag value_tag, ExifTag ref_tag, char negative) {
  ExifEntry* e = exif_content_get_entry(d->ifd[EXIF_IFD_GPS], value_tag);
  if (!e || e->format != EXIF_FORMAT_RATIONAL || e->components < 3 || !e->data || e->size < 24) return std::nullopt;
  const auto ref = ascii_text(d, EXIF_IFD_GPS, ref_tag);
  if (!ref) return std::nullopt;
  const ExifByteOrder order = exif_data_get_byte_order(d);
  double part[3];
  for (int i = 0; i < 3; ++i) {
    const ExifRational r = exif_get_rational(e->data + 8 * i, order);
    // A zero denominator gives infinity or NaN here, not an error; read_photo_details drops such
    // values with isfinite.
    part[i] = static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
  }
  double v = part[2] / 3600.0 + (part[1] / 60.0 + part[0]);
  const char first = (*ref)[0];
  if (first == negative || first == negative + ('a' - 'A')) v = -v;
  return v;
}

// Lower case of ASCII and Latin-1 letters (the texts come from Latin-1 bytes).
std::string lower(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c + 32);
    else if (c == 0xC3 && i + 1 < s.size()) {
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9E && n != 0x97) n += 0x20;
      out += static_cast<char>(c), out += static_cast<char>(n);
      ++i;
    } else out += static_cast<char>(c);
  }
  return out;
}

int popcount(std::uint64_t v) { return __builtin_popcountll(v); }

}  // namespace

// A TIFF file is itself the block, so it needs no walk. Any file with "ftyp" at offset 4 goes to
// in_heic, whatever its brand.
ExifBlock locate_exif(Span b) {
  if (at(b, 0, "\xFF\xD8")) return in_jpeg(b);
  if (tiff_header(b)) return found(b);
  if (at(b, 0, "\x89PNG\r\n\x1A\n")) return in_png(b);
  if (at(b, 0, "RIFF") && at(b, 8, "WEBP")) return in_webp(b);
  if (at(b, 4, "ftyp")) return in_heic(b);
  return unknown();
}

// Years are counted from March, which puts the leap day last and lets one formula give the day of
// the year. 2024-02-29 comes out as day 739250 and 2024-03-01 as 739251, so differences across a
// month's end are right.
std::int64_t ExifDateTime::seconds() const {
  // Days from civil (proleptic Gregorian).
  const int y = year - (month <= 2);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<ExifDateTime> parse_exif_datetime(std::string_view t) {
  // The length test comes first because the fixed positions after it are read without further
  // checks.
  if (t.size() != 19 || t[4] != ':' || t[7] != ':' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  // Returns -1 for a non-digit, which each of the range tests below rejects.
  auto num = [&](std::size_t from, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  ExifDateTime d{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
  // Second 60 is let through for leap seconds. The month must be checked before it indexes kDays.
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.hour < 0 || d.hour > 23 || d.minute < 0 ||
      d.minute > 59 || d.second < 0 || d.second > 60)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  if (d.day > kDays[d.month - 1] + (d.month == 2 && leap)) return std::nullopt;
  return d;
}

// Status 0 stands until libexif has delivered a non-empty first directory, so each early return
// without a status reports unreadable data.
PhotoDetails read_photo_details(Span file) {
  PhotoDetails out;
  const ExifBlock block = locate_exif(file);
  if (block.status == ExifLocate::NoExif) {
    out.exif_status = 2;
    return out;
  }
  // The size cap leaves room for the 6 marker bytes within the unsigned length that libexif takes.
  if (block.status != ExifLocate::Found || !first_directory_fits(block.tiff) ||
      block.tiff.size() > 0xFFFFFFF0u)
    return out;
  std::vector<unsigned char> buf(6 + block.tiff.size());
  std::memcpy(buf.data(), "Exif\0\0", 6);
  std::memcpy(buf.data() + 6, block.tiff.data(), block.tiff.size());
  ExifDataPtr d{exif_data_new()};
  if (!d.d) return out;
  // Must come before loading: with this option set, libexif adds, corrects and removes entries to
  // fit the specification, and the file's own values would not be seen unchanged.
  exif_data_unset_option(d.d, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(d.d, buf.data(), static_cast<unsigned>(buf.size()));
  if (!d.d->ifd[EXIF_IFD_0] || d.d->ifd[EXIF_IFD_0]->count == 0) return out;
  out.exif_status = 1;
  const auto lat = coordinate(d.d, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE), static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), 'S');
  const auto lon = coordinate(d.d, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE), static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), 'W');
  // Both coordinates must be present and in range. The pair 0, 0 is treated as no position.
  if (lat && lon && std::isfinite(*lat) && std::isfinite(*lon) && std::abs(*lat) <= 90 && std::abs(*lon) <= 180 &&
      !(*lat == 0 && *lon == 0))
    out.gps = std::make_pair(*lat, *lon);
  out.exif_datetime = ascii_text(d.d, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  // The text is kept even when it does not parse, so exif_datetime can be set while taken is
  // empty.
  if (out.exif_datetime) out.taken = parse_exif_datetime(*out.exif_datetime);
  const auto make = ascii_text(d.d, EXIF_IFD_0, EXIF_TAG_MAKE), model = ascii_text(d.d, EXIF_IFD_0, EXIF_TAG_MODEL);
  // The make is left out when the model already begins with it, ignoring case: "Acme" and "ACME
  // X1" give "ACME X1", while "Acme" and "X1" give "Acme X1".
  if (make && model) out.camera = lower(*model).starts_with(lower(*make)) ? *model : *make + " " + *model;
  else if (make) out.camera = make;
  else if (model) out.camera = model;
  return out;
}

// Samples single pixels on a grid that spans the picture from corner to corner, without smoothing.
// Nine columns give eight comparisons between neighbours per row, hence 64 bits. Alpha is ignored.
std::optional<PhotoFingerprint> photo_fingerprint(const DecodedPicture& p) {
  if (p.width < 9 || p.height < 8 ||
      p.rgba.size() < static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4)
    return std::nullopt;
  const std::int64_t w = p.width, h = p.height;
  int luma[8][9];
  int lo = 255, hi = 0, sum = 0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 9; ++c) {
      // The last row and column land on h - 1 and w - 1. At a width of 17 the columns sampled are
      // 0, 2, 4 and so on to 16.
      const std::int64_t y = r * (h - 1) / 7, x = c * (w - 1) / 8;
      const std::uint8_t* px = &p.rgba[static_cast<std::size_t>((y * w + x) * 4)];
      const int v = (299 * px[0] + 587 * px[1] + 114 * px[2]) / 1000;
      luma[r][c] = v;
      lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
    }
  // Equal neighbours leave their bits clear, so nearly flat pictures would get much the same hash
  // whatever they show.
  if (hi - lo < 16) return std::nullopt;
  PhotoFingerprint f;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      if (luma[r][c] > luma[r][c + 1]) f.hash |= 1ull << (r * 8 + c);
  f.mean_luma = static_cast<std::uint8_t>(sum / 72);
  f.aspect = static_cast<float>(p.width) / static_cast<float>(p.height);
  return f;
}

// The hash is split into five bands, four of 13 bits and one of 12. Hashes that differ in at most
// 4 bits must agree on at least one whole band, so looking up equal bands misses no match and
// avoids comparing every pair. The order of shown matters: an earlier photo becomes the seed for
// later ones.
PhotoStacks similar_photo_stacks(const std::vector<std::size_t>& shown,
                                 const std::vector<std::optional<PhotoDetails>>& details) {
  PhotoStacks stacks;
  std::map<std::pair<int, std::uint64_t>, std::vector<std::size_t>> bands;
  auto fp_of = [&](std::size_t i) -> const PhotoFingerprint* {
    if (i >= details.size() || !details[i] || !details[i]->fingerprint) return nullptr;
    return &*details[i]->fingerprint;
  };
  for (std::size_t u : shown) {
    const PhotoFingerprint* fu = fp_of(u);
    if (!fu) continue;
    std::pair<int, std::uint64_t> keys[5];
    for (int k = 0; k < 5; ++k) {
      const int bits = k < 4 ? 13 : 12;
      keys[k] = {k, (fu->hash >> (k * 13)) & ((1ull << bits) - 1)};
    }
    std::set<std::size_t> candidates;
    for (const auto& key : keys)
      if (auto it = bands.find(key); it != bands.end()) candidates.insert(it->second.begin(), it->second.end());
    std::optional<std::size_t> seed;
    // The set removes repeats from several bands and runs in ascending order, so the lowest
    // matching index wins, not the closest hash. fp_of needs no null test here, because photos
    // enter the bands only with a fingerprint.
    for (std::size_t y : candidates) {
      const PhotoFingerprint* fy = fp_of(y);
      if (popcount(fu->hash ^ fy->hash) <= 4 && std::abs(int(fu->mean_luma) - int(fy->mean_luma)) <= 16 &&
          std::fabs(fu->aspect / fy->aspect - 1.0f) < 0.04f) {
        seed = y;
        break;
      }
    }
    if (seed) {
      // The entry is created when a second photo joins, so a single photo gets no stack.
      auto& s = stacks[*seed];
      if (s.empty()) s.push_back(*seed);
      s.push_back(u);
    } else {
      // Only photos that matched no seed are entered in the bands. Adding joined ones too would
      // let a stack drift away from its seed.
      for (const auto& key : keys) bands[key].push_back(u);
    }
  }
  return stacks;
}

PhotoStacks burst_stacks(std::vector<BurstCandidate> c) {
  // Sorting puts each message and camera together in time order, so one pass suffices and the time
  // differences below are not negative.
  std::sort(c.begin(), c.end(), [](const BurstCandidate& a, const BurstCandidate& b) {
    return std::tie(a.message, a.camera, a.taken, a.index) < std::tie(b.message, b.camera, b.taken, b.index);
  });
  PhotoStacks stacks;
  const BurstCandidate* anchor = nullptr;
  // Each photo is measured against the burst's first, not its predecessor: times 0, 2, 4 and 5 s
  // give the stacks 0, 2 and 4, 5. The anchor points into c, which must not change during the
  // loop.
  for (const BurstCandidate& x : c) {
    if (anchor && x.message == anchor->message && x.camera == anchor->camera &&
        x.taken.seconds() - anchor->taken.seconds() < 4) {
      auto& s = stacks[anchor->index];
      if (s.empty()) s.push_back(anchor->index);
      s.push_back(x.index);
    } else {
      anchor = &x;
    }
  }
  return stacks;
}

std::vector<std::size_t> visible_items(const std::vector<std::size_t>& shown, const PhotoStacks& stacks,
                                       const std::vector<std::size_t>& expanded) {
  std::set<std::size_t> hidden;
  // Skipping the first member keeps the representative on view. Each member list must be
  // non-empty, which holds for the stacks built above.
  for (const auto& [rep, members] : stacks)
    if (std::find(expanded.begin(), expanded.end(), rep) == expanded.end())
      hidden.insert(members.begin() + 1, members.end());
  std::vector<std::size_t> out;
  for (std::size_t i : shown)
    if (!hidden.contains(i)) out.push_back(i);
  return out;
}

}  // namespace halvoren::media
