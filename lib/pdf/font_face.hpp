#pragma once
// A TrueType face parsed with HarfBuzz: glyph look-up, advances, units per
// em, outline kind, shaping of complex and right-to-left runs, and the
// subset that a PDF embeds (glyph ids retained, so text drawn on earlier
// pages stays valid whatever is added later).
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct hb_blob_t;
struct hb_face_t;
struct hb_font_t;

namespace halvoren::pdf {

struct ShapedGlyph {
  std::uint16_t gid = 0;
  std::uint32_t cluster = 0;  // index of the first code point of its cluster
  std::int32_t x_advance = 0;  // font units
  std::int32_t x_offset = 0;   // font units
};

class FontFace {
 public:
  // Parses face 0 of a font file. Fails with a short reason when HarfBuzz
  // finds no face or the face has no glyphs.
  static std::expected<std::shared_ptr<const FontFace>, std::string> parse(
      std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  ~FontFace();
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  std::optional<std::uint16_t> glyph(char32_t cp) const;
  bool has_glyph(char32_t cp) const { return glyph(cp).has_value(); }
  // Horizontal advance in font units (default instance of a variable font).
  std::int32_t advance(std::uint16_t gid) const;
  std::uint32_t units_per_em() const { return upem_; }
  std::uint32_t glyph_count() const { return glyph_count_; }
  // glyf with its loca index: TrueType outlines (CFF faces have neither).
  bool has_truetype_outlines() const { return truetype_outlines_; }
  std::string postscript_name() const;
  std::int32_t ascender() const;
  std::int32_t descender() const;
  std::int32_t cap_height() const;
  // xMin, yMin, xMax, yMax from the head table (font units).
  std::array<std::int16_t, 4> bbox() const;

  // Shapes code points in one direction (rtl: visual order, left to right).
  std::vector<ShapedGlyph> shape(std::u32string_view text, bool rtl) const;

  // A standalone font holding only these glyphs (and glyph 0), glyph ids
  // retained. Fails with HarfBuzz's refusal.
  std::expected<std::vector<std::uint8_t>, std::string> subset(
      const std::set<std::uint16_t>& glyphs) const;

  const std::vector<std::uint8_t>& bytes() const { return *bytes_; }

 private:
  FontFace() = default;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  hb_blob_t* blob_ = nullptr;
  hb_face_t* face_ = nullptr;
  hb_font_t* font_ = nullptr;
  std::uint32_t upem_ = 1000;
  std::uint32_t glyph_count_ = 0;
  bool truetype_outlines_ = false;
};

using FacePtr = std::shared_ptr<const FontFace>;

}  // namespace halvoren::pdf
