/*
 * Wraps HarfBuzz objects that are built once in parse and then read by the const methods. The
 * chain runs from the shared file bytes to a blob, a face and a font, each resting on the one
 * before, so the bytes must live as long as the face. Look-ups and shaping go through the font;
 * table reads and subsetting go through the face.
 */
#include "lib/pdf/font_face.hpp"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

namespace halvoren::pdf {

namespace {
// HarfBuzz returns an empty blob for a missing table, so absence shows as length 0. The reference
// must be given back even then.
std::size_t table_length(hb_face_t* face, hb_tag_t tag) {
  hb_blob_t* b = hb_face_reference_table(face, tag);
  std::size_t n = hb_blob_get_length(b);
  hb_blob_destroy(b);
  return n;
}
}  // namespace

std::expected<FacePtr, std::string> FontFace::parse(
    std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  if (!bytes || bytes->size() < 12) return std::unexpected(std::string("not a font file"));
  // The constructor is private, which rules out make_shared. From here on an early return runs the
  // destructor, which releases whatever was created so far.
  std::shared_ptr<FontFace> f(new FontFace());
  f->bytes_ = std::move(bytes);
  // READONLY mode makes the blob point into bytes_ without a copy, and without a destroy callback
  // HarfBuzz does not free that memory.
  f->blob_ = hb_blob_create(reinterpret_cast<const char*>(f->bytes_->data()),
                            static_cast<unsigned>(f->bytes_->size()), HB_MEMORY_MODE_READONLY,
                            nullptr, nullptr);
  if (hb_face_count(f->blob_) == 0) return std::unexpected(std::string("no font face in the file"));
  f->face_ = hb_face_create(f->blob_, 0);
  f->glyph_count_ = hb_face_get_glyph_count(f->face_);
  if (f->glyph_count_ == 0) return std::unexpected(std::string("the face has no glyphs"));
  f->upem_ = hb_face_get_upem(f->face_);
  // Users of the face divide by this value, as write_font does for its scale, so it must not be
  // zero.
  if (f->upem_ == 0) f->upem_ = 1000;
  // A new font's scale defaults to the units per em, which is why advances and extents come out in
  // font units.
  f->font_ = hb_font_create(f->face_);
  f->truetype_outlines_ = table_length(f->face_, HB_TAG('g', 'l', 'y', 'f')) > 0 &&
                          table_length(f->face_, HB_TAG('l', 'o', 'c', 'a')) > 0;
  return FacePtr(std::move(f));
}

FontFace::~FontFace() {
  if (font_) hb_font_destroy(font_);
  if (face_) hb_face_destroy(face_);
  if (blob_) hb_blob_destroy(blob_);
}

std::optional<std::uint16_t> FontFace::glyph(char32_t cp) const {
  hb_codepoint_t g = 0;
  // Glyph 0 is the "missing glyph" box, so it counts as not found; ids above 0xFFFF do not fit the
  // 16-bit result.
  if (!hb_font_get_nominal_glyph(font_, cp, &g) || g == 0 || g > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(g);
}

std::int32_t FontFace::advance(std::uint16_t gid) const {
  return hb_font_get_glyph_h_advance(font_, gid);
}

std::string FontFace::postscript_name() const {
  char buf[128];
  unsigned len = sizeof buf;
  // len goes in as the buffer size and comes back as the bytes written, while n is the full length
  // of the name. The loop stops at the smaller, so a long name is cut.
  unsigned n = hb_ot_name_get_utf8(face_, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &len, buf);
  std::string out;
  for (unsigned i = 0; i < n && i < len; ++i) {
    char c = buf[i];
    // The name is written into PDF name objects unescaped, so spaces and delimiters are dropped:
    // "My Font(1)" becomes "MyFont1".
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (ok) out += c;
  }
  return out.empty() ? std::string("Font") : out;
}

std::int32_t FontFace::ascender() const {
  hb_font_extents_t e{};
  hb_font_get_h_extents(font_, &e);
  return e.ascender;
}

std::int32_t FontFace::descender() const {
  hb_font_extents_t e{};
  hb_font_get_h_extents(font_, &e);
  return e.descender;
}

std::int32_t FontFace::cap_height() const {
  hb_position_t v = 0;
  if (hb_ot_metrics_get_position(font_, HB_OT_METRICS_TAG_CAP_HEIGHT, &v)) return v;
  return ascender();
}

std::array<std::int16_t, 4> FontFace::bbox() const {
  // The em square stands in when the head table is missing or shorter than 44 bytes.
  std::array<std::int16_t, 4> out{0, 0, static_cast<std::int16_t>(upem_), static_cast<std::int16_t>(upem_)};
  hb_blob_t* b = hb_face_reference_table(face_, HB_TAG('h', 'e', 'a', 'd'));
  unsigned len = 0;
  const char* d = hb_blob_get_data(b, &len);
  if (d && len >= 44) {
    for (int i = 0; i < 4; ++i) {
      auto hi = static_cast<std::uint8_t>(d[36 + 2 * i]);
      auto lo = static_cast<std::uint8_t>(d[37 + 2 * i]);
      // Big-endian and signed: the bytes FF 38 give -200.
      out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>((hi << 8) | lo);
    }
  }
  hb_blob_destroy(b);
  return out;
}

std::vector<ShapedGlyph> FontFace::shape(std::u32string_view text, bool rtl) const {
  std::vector<ShapedGlyph> out;
  if (text.empty()) return out;
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf32(buf, reinterpret_cast<const std::uint32_t*>(text.data()),
                      static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buf);
  // Must follow the guess, which sets a direction of its own along with script and language; the
  // caller's choice has to win.
  hb_buffer_set_direction(buf, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_shape(font_, buf, nullptr, 0);
  unsigned n = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    ShapedGlyph g;
    g.gid = static_cast<std::uint16_t>(info[i].codepoint > 0xFFFF ? 0 : info[i].codepoint);
    g.cluster = info[i].cluster;
    g.x_advance = pos[i].x_advance;
    g.x_offset = pos[i].x_offset;
    out.push_back(g);
  }
  hb_buffer_destroy(buf);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> FontFace::subset(
    const std::set<std::uint16_t>& glyphs) const {
  hb_subset_input_t* in = hb_subset_input_create_or_fail();
  if (!in) return std::unexpected(std::string("font subsetting is not available"));
  hb_set_t* gs = hb_subset_input_glyph_set(in);
  hb_set_add(gs, 0);
  for (auto g : glyphs) hb_set_add(gs, g);
  // Without this flag HarfBuzz would renumber the kept glyphs, and glyph 57 in page content would
  // draw something else.
  hb_subset_input_set_flags(in, HB_SUBSET_FLAGS_RETAIN_GIDS);
  hb_face_t* sub = hb_subset_or_fail(face_, in);
  hb_subset_input_destroy(in);
  if (!sub) return std::unexpected(std::string("the font could not be subset"));
  hb_blob_t* b = hb_face_reference_blob(sub);
  unsigned len = 0;
  const char* d = hb_blob_get_data(b, &len);
  // Copied before the blob, which owns the data, is released.
  std::vector<std::uint8_t> out(d, d + len);
  hb_blob_destroy(b);
  hb_face_destroy(sub);
  if (out.empty()) return std::unexpected(std::string("the font subset is empty"));
  return out;
}

}  // namespace halvoren::pdf
