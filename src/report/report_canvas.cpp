/*
 * Draws report text, lines and images given in millimetres as PDF operators, and keeps a
 * DrawRecord of each drawing when the canvas has a record list. Everything works on one
 * ReportCanvas, whose layer says where operators go and whose y is the height at which the next
 * line is drawn. draw_text picks a face for each character, orders the runs for display and passes
 * each segment to draw_segment, which emits the glyphs. The paragraph, heading and field functions
 * wrap text, check the room left on the page, draw and then lower y.
 */
#include "src/report/report_canvas.hpp"

#include <unicode/ubidi.h>

#include <algorithm>
#include <cstdio>

#include "lib/platform/utf.hpp"

namespace halvoren::report {

namespace {

std::string num(float v) { return pdf::pdf_number(static_cast<double>(v)); }

// A late layer writes to content reserved earlier, so no page is opened for it. Otherwise a closed
// page leads to new_page, which replaces c.layer; emit must therefore read c.layer.content only
// after this call.
bool ensure_open_page(ReportCanvas& c) {
  if (!c.document) return false;
  if (!c.layer.late && !c.document->page_open()) new_page(c);
  return true;
}

void emit(ReportCanvas& c, std::string_view ops) {
  if (!ensure_open_page(c)) return;
  c.document->append(c.layer.content, ops);
}

// The page fields are stamped here, not by the callers. They emit first and record second, so the
// stamp names the page that emit may just have opened.
void record(ReportCanvas& c, DrawRecord r) {
  if (!c.record) return;
  r.page_number = c.page_number;
  r.page_index = c.layer.page_index;
  r.late = c.layer.late;
  c.record->push_back(std::move(r));
}

// These are coarse ranges, not bidi classes: the digit U+0661 counts too. A hit makes visual_runs
// ask ICU, which then settles the real direction, and makes draw_segment shape the text.
bool is_rtl_char(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Scripts whose glyphs depend on their neighbours: shaped with HarfBuzz.
bool needs_shaping(char32_t c) {
  return is_rtl_char(c) || (c >= 0x0900 && c <= 0x0DFF) || (c >= 0x0E00 && c <= 0x0FFF) ||
         (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x18AF) || (c >= 0x1B00 && c <= 0x1B7F) ||
         (c >= 0xA8E0 && c <= 0xA8FF) || (c >= 0x0300 && c <= 0x036F);
}

// draw_text starts a new segment wherever two neighbouring faces differ. second stays 0 for kinds
// other than SecondFallback, so equal kinds compare equal there, while two different second
// fallbacks are kept apart.
struct Face {
  RunFace kind = RunFace::Chosen;
  std::size_t second = 0;  // index into fonts.second_faces
  bool operator==(const Face&) const = default;
};

const pdf::FacePtr& face_of(const ReportCanvas& c, ReportFont font, Face f) {
  switch (f.kind) {
    case RunFace::CjkFallback: return c.fonts.fallback_face;
    case RunFace::SecondFallback: return c.fonts.second_faces[f.second].face;
    case RunFace::Marker: return c.fonts.mono_face;
    case RunFace::Replacement: return c.fonts.regular_face;
    default: return c.fonts.face(font);
  }
}

// Must choose in step with face_of: that one supplies glyph ids and widths, this one the document
// font those ids are written for. An empty result makes draw_segment emit nothing, though it still
// records the text and returns its advance.
std::optional<pdf::FontId> font_of(ReportCanvas& c, ReportFont font, Face f) {
  switch (f.kind) {
    case RunFace::CjkFallback: return c.fonts.fallback_font;
    case RunFace::SecondFallback: return second_fallback_font(c.fonts, *c.document, f.second);
    case RunFace::Marker: return c.fonts.mono_font;
    case RunFace::Replacement: return c.fonts.regular_font;
    default: return c.fonts.font(font);
  }
}

// The faces for each character of the text, white space joining the run
// before it.
std::vector<Face> choose_faces(ReportCanvas& c, std::u32string_view text, ReportFont font) {
  const pdf::FontFace& chosen = *c.fonts.face(font);
  bool outside = false;
  for (char32_t ch : text)
    if (ch > 0x7F && !chosen.has_glyph(ch)) outside = true;
  // Looked up only when a character above 0x7F is absent from the chosen face, so plain ASCII text
  // does not get here.
  if (outside) ensure_cjk_fallback(c.fonts, *c.document);
  const bool cjk = outside && c.fonts.fallback == FallbackState::Found;

  std::vector<Face> faces(text.size());
  std::vector<bool> decided(text.size(), false);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t ch = text[i];
    if (is_report_white_space(ch)) continue;
    decided[i] = true;
    if (chosen.has_glyph(ch)) continue;
    // U+FFFD is taken from the regular face before the fallbacks are tried, so it shows as the
    // replacement character and not as a marker with its code.
    if (ch == U'\uFFFD' && c.fonts.regular_face->has_glyph(ch)) {
      faces[i] = Face{RunFace::Replacement, 0};
      continue;
    }
    if (cjk && c.fonts.fallback_face->has_glyph(ch)) {
      faces[i] = Face{RunFace::CjkFallback, 0};
      continue;
    }
    ensure_second_fallback(c.fonts);
    bool found = false;
    for (std::size_t k = 0; k < c.fonts.second_faces.size(); ++k) {
      if (c.fonts.second_faces[k].face->has_glyph(ch)) {
        faces[i] = Face{RunFace::SecondFallback, k};
        found = true;
        break;
      }
    }
    if (!found) faces[i] = Face{RunFace::Marker, 0};
  }
  // White space takes the face of the run before it; leading white space
  // that of the first run.
  std::optional<Face> prev;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (decided[i]) {
      prev = faces[i];
    } else if (prev) {
      faces[i] = *prev;
    }
  }
  std::optional<Face> first;
  for (std::size_t i = 0; i < text.size() && !first; ++i)
    if (decided[i]) first = faces[i];
  // Fills the leading white space, which the pass above left alone because no run came before it.
  // For text that is white space throughout, first is empty and the chosen face is used.
  for (std::size_t i = 0; i < text.size() && !decided[i]; ++i) faces[i] = first.value_or(Face{});
  // A marker never covers white space: that keeps the face before the marker.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!decided[i] && faces[i].kind == RunFace::Marker) faces[i] = Face{};
  return faces;
}

struct VisualRun {
  std::size_t start, length;
  bool rtl;
};

// Returns the runs in display order from left to right, with offsets into the logical text. "ab "
// followed by three Hebrew letters gives {0, 3, false} and {3, 3, true}. If ICU fails, the whole
// text becomes one left-to-right run.
std::vector<VisualRun> visual_runs(std::u32string_view text) {
  bool any_rtl = false;
  for (char32_t ch : text)
    if (is_rtl_char(ch)) any_rtl = true;
  if (!any_rtl) return {VisualRun{0, text.size(), false}};
  std::u16string u16;
  std::vector<std::size_t> to32;  // UTF-16 index -> code point index
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t ch = text[i];
    if (ch >= 0x10000) {
      u16.push_back(static_cast<char16_t>(0xD800 + ((ch - 0x10000) >> 10)));
      u16.push_back(static_cast<char16_t>(0xDC00 + ((ch - 0x10000) & 0x3FF)));
      to32.push_back(i);
      to32.push_back(i);
    } else {
      u16.push_back(static_cast<char16_t>(ch));
      to32.push_back(i);
    }
  }
  // One entry past the end, so that a run reaching the end of the text maps to its size. For "a",
  // U+1F600, "b" the table is 0, 1, 1, 2, 3, the surrogate pair taking two entries.
  to32.push_back(text.size());
  UErrorCode err = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_openSized(static_cast<int32_t>(u16.size()), 0, &err);
  std::vector<VisualRun> out;
  if (U_SUCCESS(err))
    ubidi_setPara(bidi, reinterpret_cast<const UChar*>(u16.data()), static_cast<int32_t>(u16.size()),
                  UBIDI_DEFAULT_LTR, nullptr, &err);
  int32_t n = U_SUCCESS(err) ? ubidi_countRuns(bidi, &err) : 0;
  for (int32_t r = 0; U_SUCCESS(err) && r < n; ++r) {
    int32_t s = 0, len = 0;
    UBiDiDirection d = ubidi_getVisualRun(bidi, r, &s, &len);
    std::size_t a = to32[static_cast<std::size_t>(s)], b = to32[static_cast<std::size_t>(s + len)];
    if (b > a) out.push_back(VisualRun{a, b - a, d == UBIDI_RTL});
  }
  if (bidi) ubidi_close(bidi);
  if (U_FAILURE(err) || out.empty()) return {VisualRun{0, text.size(), false}};
  return out;
}

std::string hex4(std::uint16_t g) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", g);
  return b;
}

// One text object; returns its advance in font units.
std::int64_t draw_segment(ReportCanvas& c, std::u32string_view seg, bool rtl, ReportFont font, Face f,
                          float size_pt, float x_mm, float y_mm) {
  std::u32string shown(seg);
  if (f.kind == RunFace::Marker) {
    // From here on the marker text stands in for the segment: a missing U+0E01 is drawn, measured
    // and recorded as the eight characters of its marker.
    shown.clear();
    for (char32_t ch : seg) shown += platform::utf8_to_utf32(missing_glyph_marker(ch));
  }
  const pdf::FontFace& face = *face_of(c, font, f);
  auto font_id = font_of(c, font, f);
  const std::int64_t upem = face.units_per_em();
  const std::int32_t half_em = static_cast<std::int32_t>(upem / 2);

  struct Glyph {
    std::optional<std::uint16_t> gid;
    std::int32_t advance;
    std::int32_t offset;
    std::u32string text;
  };
  std::vector<Glyph> glyphs;
  bool shape = rtl;
  for (char32_t ch : shown)
    if (needs_shaping(ch)) shape = true;
  if (shape) {
    auto shaped = face.shape(shown, rtl);
    // Cluster texts: from a cluster's first code point to the next cluster's.
    std::vector<std::uint32_t> starts;
    for (const auto& g : shaped) starts.push_back(g.cluster);
    // Right-to-left shaping can return clusters in falling order, so a cluster's end is looked up
    // in the sorted starts and not taken from the next glyph. With starts 2, 1, 0 in a text of
    // three characters, cluster 2 ends at 3 and cluster 0 at 1.
    std::vector<std::uint32_t> sorted = starts;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<std::uint32_t> given;
    for (const auto& g : shaped) {
      auto it = std::upper_bound(sorted.begin(), sorted.end(), g.cluster);
      std::uint32_t end = it == sorted.end() ? static_cast<std::uint32_t>(shown.size()) : *it;
      Glyph out{std::nullopt, g.x_advance, g.x_offset, {}};
      if (g.gid != 0) out.gid = g.gid;
      // Only the first glyph of a cluster carries its text. When a base letter and its mark share
      // a cluster, the second glyph gets none, so use_glyph is not given the same characters
      // twice.
      if (std::find(given.begin(), given.end(), g.cluster) == given.end()) {
        given.push_back(g.cluster);
        out.text = shown.substr(g.cluster, end - g.cluster);
      }
      // A character without a glyph still takes half an em, so it leaves a visible gap instead of
      // vanishing between its neighbours.
      if (!out.gid && out.advance == 0) out.advance = half_em;
      glyphs.push_back(std::move(out));
    }
  } else {
    for (char32_t ch : shown) {
      Glyph g{face.glyph(ch), half_em, 0, std::u32string(1, ch)};
      if (g.gid) g.advance = face.advance(*g.gid);
      glyphs.push_back(std::move(g));
    }
  }

  // TJ: glyph ids, with adjustments wherever the pen must differ from the
  // glyph widths the font's /W gives.
  std::string tj = "[";
  // pen is where the layout wants the next glyph, pdf_pen where a viewer stands after adding the
  // font's own widths. TJ numbers are thousandths of an em and move left when positive: with 2048
  // units per em, a glyph 1024 wide but shaped to advance 1000 leaves a difference of 24, written
  // as about 11.72.
  std::int64_t pen = 0, pdf_pen = 0;
  bool open_hex = false;
  auto adjust = [&](std::int64_t by_units) {
    if (by_units == 0) return;
    if (open_hex) {
      tj += ">";
      open_hex = false;
    }
    tj += " " + pdf::pdf_number(static_cast<double>(by_units) * 1000.0 / static_cast<double>(upem)) + " ";
  };
  for (const auto& g : glyphs) {
    // Only pen moves for a missing glyph, so the next real glyph's adjustment opens the gap: at
    // 1000 units per em, a skipped half em gives -500, a move to the right.
    if (!g.gid) {
      pen += g.advance;
      continue;
    }
    adjust(pdf_pen - (pen + g.offset));
    pdf_pen = pen + g.offset;
    if (!open_hex) {
      tj += "<";
      open_hex = true;
    }
    tj += hex4(*g.gid);
    pdf_pen += face.advance(*g.gid);
    pen += g.advance;
    if (font_id) c.document->use_glyph(*font_id, *g.gid, g.text);
  }
  if (open_hex) tj += ">";
  tj += "]";

  if (font_id && tj != "[]") {
    emit(c, "BT /" + c.document->font_resource(*font_id) + " " + num(size_pt) + " Tf " + num(x_mm * kMmToPt) +
                " " + num(y_mm * kMmToPt) + " Td " + tj + " TJ ET");
  }
  DrawRecord r;
  r.kind = DrawRecord::Kind::Text;
  r.text = platform::utf32_to_utf8(shown);
  r.size_pt = size_pt;
  r.font = font;
  r.face = f.kind;
  r.x = x_mm;
  r.y = y_mm;
  record(c, std::move(r));
  return pen;
}

}  // namespace

std::string missing_glyph_marker(char32_t c) {
  char b[16];
  std::snprintf(b, sizeof b, "%04X", static_cast<unsigned>(c));
  return std::string("\u27E6U+") + b + "\u27E7";
}

// Keeps a pointer to doc, which must outlive the canvas. A page already open is used as it is, and
// page_number starts at 1 even when the document holds earlier pages, so it need not equal
// page_index + 1.
ReportCanvas new_report_canvas(ReportFonts fonts, pdf::PdfDocument& doc, std::uint8_t language) {
  ReportCanvas c;
  c.fonts = std::move(fonts);
  c.document = &doc;
  if (!doc.page_open()) doc.begin_page();
  c.page_index = doc.page_count() - 1;
  c.layer = PdfLayer{c.page_index, doc.page_content(), false};
  c.page_number = 1;
  c.y = kPageTopY;
  c.language = language;
  return c;
}

void new_page(ReportCanvas& c) {
  if (!c.document) return;
  c.page_index = c.document->begin_page();
  c.layer = PdfLayer{c.page_index, c.document->page_content(), false};
  c.y = kPageTopY;
  c.page_number += 1;
}

namespace {
void set_colour(ReportCanvas& c, float r, float g, float b, const char* op, DrawRecord::Kind kind) {
  emit(c, num(r) + " " + num(g) + " " + num(b) + " " + op);
  DrawRecord d;
  d.kind = kind;
  d.r = r, d.g = g, d.b = b;
  record(c, std::move(d));
}
}  // namespace

void set_fill_colour(ReportCanvas& c, float r, float g, float b) {
  set_colour(c, r, g, b, "rg", DrawRecord::Kind::FillColour);
}

void set_outline_colour(ReportCanvas& c, float r, float g, float b) {
  set_colour(c, r, g, b, "RG", DrawRecord::Kind::OutlineColour);
}

void set_line_width(ReportCanvas& c, float width_pt) {
  emit(c, num(width_pt) + " w");
  DrawRecord d;
  d.kind = DrawRecord::Kind::LineWidth;
  // The record has no field of its own for a width here; readers find it in r.
  d.r = width_pt;
  record(c, std::move(d));
}

void draw_line(ReportCanvas& c, float x1, float y1, float x2, float y2) {
  emit(c, num(x1 * kMmToPt) + " " + num(y1 * kMmToPt) + " m " + num(x2 * kMmToPt) + " " + num(y2 * kMmToPt) +
              " l S");
  DrawRecord d;
  d.kind = DrawRecord::Kind::Line;
  d.x = x1, d.y = y1, d.x2 = x2, d.y2 = y2;
  record(c, std::move(d));
}

void draw_image(ReportCanvas& c, pdf::ImageId image, float x_mm, float y_mm, float w_mm, float h_mm) {
  if (!c.document) return;
  // Images are painted into the unit square, so cm scales it to the wanted size and moves its
  // lower left corner to x, y. The q and Q pair keeps that matrix from affecting later drawing.
  emit(c, "q " + num(w_mm * kMmToPt) + " 0 0 " + num(h_mm * kMmToPt) + " " + num(x_mm * kMmToPt) + " " +
              num(y_mm * kMmToPt) + " cm /" + c.document->image_resource(image) + " Do Q");
  DrawRecord d;
  d.kind = DrawRecord::Kind::Image;
  // For an image x2 and y2 hold the width and height, not a second point as for a line.
  d.x = x_mm, d.y = y_mm, d.x2 = w_mm, d.y2 = h_mm;
  record(c, std::move(d));
}

// Returns the width drawn in millimetres, which draw_label_value uses to see whether a label
// reaches the value column. It neither wraps nor lowers c.y; callers do both.
float draw_text(ReportCanvas& c, std::string_view text, float size_pt, ReportFont font, float x_mm,
                float y_mm) {
  if (text.empty() || !c.document) return 0;
  ensure_open_page(c);
  const std::u32string u = platform::utf8_to_utf32(text);
  const std::vector<Face> faces = choose_faces(c, u, font);
  float x = x_mm;
  for (const auto& run : visual_runs(u)) {
    // Face segments of this bidi run, in logical order.
    std::vector<std::pair<std::size_t, std::size_t>> segs;
    for (std::size_t i = run.start; i < run.start + run.length;) {
      std::size_t j = i + 1;
      while (j < run.start + run.length && faces[j] == faces[i]) ++j;
      segs.emplace_back(i, j - i);
      i = j;
    }
    // Segments are placed from left to right, so in a right-to-left run the one read last must be
    // drawn first.
    if (run.rtl) std::reverse(segs.begin(), segs.end());
    for (const auto& [s, n] : segs) {
      const Face f = faces[s];
      const pdf::FontFace& face = *face_of(c, font, f);
      std::int64_t units = draw_segment(c, std::u32string_view(u).substr(s, n), run.rtl, font, f, size_pt, x, y_mm);
      // Font units become millimetres by way of points: 500 units of a 1000-unit em at 10 pt are 5
      // pt, about 1.76 mm.
      x += static_cast<float>(units) / static_cast<float>(face.units_per_em()) * size_pt * kPtToMm;
    }
  }
  return x - x_mm;
}

namespace {
void page_break(ReportCanvas& c, float need) {
  if (c.y - need < kBottomLimit) new_page(c);
}

// Trims by code point but returns a view into s, so the trimmed limits are mapped back to byte
// offsets. In "é x " the end is code point 3, which is byte 4. The loop runs one step past the
// last byte so that an end at the text's size is found as well.
std::string_view trim_white(std::string_view s, bool leading) {
  std::u32string u = platform::utf8_to_utf32(s);
  std::size_t a = 0, b = u.size();
  if (leading)
    while (a < b && is_report_white_space(u[a])) ++a;
  while (b > a && is_report_white_space(u[b - 1])) --b;
  // Byte offsets of code points a and b.
  std::size_t cp = 0, byte_a = s.size(), byte_b = s.size();
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (cp == a && byte_a == s.size()) byte_a = i;
      if (cp == b) {
        byte_b = i;
        break;
      }
      ++cp;
    }
  }
  if (byte_a > byte_b) return {};
  return s.substr(byte_a, byte_b - byte_a);
}
}  // namespace

// Each line feed ends a piece, and an empty piece lowers y by 2.5 mm. "a" with a line feed after
// it is two pieces and takes 4.8 + 1.5 + 2.5 = 8.8 mm. Leading white space is kept for wrap_text.
void draw_paragraph(ReportCanvas& c, std::string_view text) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    piece = trim_white(piece, false);
    if (piece.empty()) {
      c.y -= 2.5f;
    } else {
      for (const auto& line : wrap_text(piece, 96)) {
        // The break comes before the colour because a new PDF page starts with the default
        // graphics state, and a colour set on the old page would not carry over.
        page_break(c, 5.8f);
        set_fill_colour(c, 0.1f, 0.1f, 0.1f);
        draw_text(c, line, 9.5f, ReportFont::Regular, kLabelX, c.y);
        c.y -= 4.8f;
      }
      c.y -= 1.5f;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// Without a page break this lowers y by 18.5 mm: 5 above the text, 6.5 down to the rule and 7
// below it.
void draw_heading(ReportCanvas& c, std::string_view text) {
  c.y -= 5.0f;
  page_break(c, 6.0f);
  set_fill_colour(c, 0.282f, 0.624f, 0.251f);
  draw_text(c, text, 10.0f, ReportFont::SemiBold, kLabelX, c.y);
  c.y -= 6.5f;
  page_break(c, 2.0f);
  set_outline_colour(c, 0.282f, 0.624f, 0.251f);
  set_line_width(c, 0.4f);
  draw_line(c, kLabelX, c.y, kRuleEndX, c.y);
  c.y -= 7.0f;
}

namespace {
// The least room between a label's end and its value's column (mm).
constexpr float kLabelGap = 1.5f;
// The two label/value rows differ only in their sizes, faces, colours and steps.
struct FieldStyle {
  // need is the room checked before the label's line and line_need that before each further value
  // line. line_step is the drop to such a line, after the drop below the last one.
  float need, label_pt, value_pt;
  ReportFont value_font;
  float value_grey;
  std::size_t columns;
  float line_step, line_need, after;
  bool skip_empty_label;
};

// A value of nothing but white space draws neither value nor label and leaves y unchanged.
void draw_label_value(ReportCanvas& c, std::string_view label, std::string_view value, const FieldStyle& s) {
  if (trim_white(value, true).empty()) return;
  page_break(c, s.need);
  set_fill_colour(c, 0.45f, 0.45f, 0.45f);
  float label_w = 0;
  if (!(label.empty() && s.skip_empty_label))
    label_w = draw_text(c, std::string(label) + ":", s.label_pt, ReportFont::Regular, kLabelX, c.y);
  set_fill_colour(c, s.value_grey, s.value_grey, s.value_grey);
  const auto lines = wrap_text(value, s.columns);
  // A label that reaches the value's column keeps its line: the value
  // starts on the next one.
  const bool below = kLabelX + label_w > kValueX - kLabelGap;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // When the label is too long even the first value line steps down, so a one-line value in
    // draw_field's style takes 4.5 + 5 = 9.5 mm instead of 5.
    if (i > 0 || below) {
      c.y -= s.line_step;
      page_break(c, s.line_need);
    }
    draw_text(c, lines[i], s.value_pt, s.value_font, kValueX, c.y);
  }
  c.y -= s.after;
}
}  // namespace

void draw_field(ReportCanvas& c, std::string_view label, std::string_view value) {
  draw_label_value(c, label, value, FieldStyle{6.0f, 9.0f, 10.0f, ReportFont::SemiBold, 0.05f, 70, 4.5f, 5.0f, 5.0f, false});
}

// An empty label draws nothing, not even the colon. 8-point monospaced
// glyphs advance 0.6 em (1.69 mm): 76 of them end before the rule's end at
// 192 mm, inside the A4 page.
constexpr std::size_t kMonoColumns = 76;
void draw_mono_field(ReportCanvas& c, std::string_view label, std::string_view value) {
  draw_label_value(c, label, value, FieldStyle{5.0f, 8.0f, 8.0f, ReportFont::Mono, 0.4f, kMonoColumns, 3.5f, 4.0f, 4.0f, true});
}

void draw_mono_field_within(ReportCanvas& c, std::string_view label, std::string_view value) {
  draw_label_value(c, label, value,
                   FieldStyle{5.0f, 8.0f, 8.0f, ReportFont::Mono, 0.4f, kMonoValueColumns, 3.9f, 4.4f, 4.0f, true});
}

void draw_lines_within(ReportCanvas& c, std::string_view text, float size_pt, ReportFont font, float grey,
                       std::size_t columns, float step) {
  for (const auto& line : wrap_text(text, columns)) {
    page_break(c, step + 1.0f);
    set_fill_colour(c, grey, grey, grey);
    draw_text(c, line, size_pt, font, kLabelX, c.y);
    c.y -= step;
  }
}

// Notes the current page and height so that text can be drawn there after the canvas has moved on.
// The late flag keeps ensure_open_page from opening a new page when that layer is drawn to.
DeferredPlace reserve_deferred_place(ReportCanvas& c) {
  ensure_open_page(c);
  DeferredPlace p;
  p.layer = PdfLayer{c.layer.page_index, c.document->reserve_late_content(), true};
  p.page_number = c.page_number;
  p.y = c.y;
  return p;
}

std::expected<std::size_t, std::string> import_exhibit_pages(ReportCanvas& c, const std::filesystem::path& pdf,
                                                             const std::string& password) {
  if (!c.document) return std::unexpected(std::string("no document"));
  auto n = c.document->import_pages(pdf, password);
  if (!n) return n;
  // A failed import has returned by now with the canvas unchanged. The imported pages count in the
  // numbering, so the page opened after three of them is numbered four higher than the one before.
  c.page_number += *n;
  c.page_index = c.document->page_count() - 1;
  // The canvas has no content of its own on an imported page. This layer only holds the place
  // until new_page sets a real one, which emit asks for when it finds no page open.
  c.layer = PdfLayer{c.page_index, pdf::ContentId{0}, false};
  return n;
}

}  // namespace halvoren::report
