#pragma once
// The drawing layer under every page of the PDF report: one cursor moving
// down A4 pages (millimetres from the bottom-left corner, text placed by its
// baseline, sizes in points), a page break below 22 mm, and the primitives
// the section writers draw with. draw_text picks the face of each character
// (the chosen face, the Chinese/Japanese fallback, the second fallback),
// orders right-to-left text with ICU's bidi algorithm and shapes complex
// runs with HarfBuzz; a character no face has is drawn as the marker
// "⟦U+{hex}⟧" in the Mono face, so evidence text never vanishes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pdf/pdf_document.hpp"
#include "src/report/text_wrap.hpp"
#include "src/report_fonts/report_fonts.hpp"

namespace halvoren::report {

inline constexpr float kMmToPt = 2.834646f;
inline constexpr float kPtToMm = 0.352778f;
inline constexpr float kPageTopY = 275.0f;
inline constexpr float kBottomLimit = 22.0f;
inline constexpr float kLabelX = 18.0f;
inline constexpr float kValueX = 60.0f;
inline constexpr float kRuleEndX = 192.0f;

// Where drawing goes: a page and one of its content streams (its main one,
// or one kept open for a value known only at the end).
struct PdfLayer {
  std::size_t page_index = 0;
  pdf::ContentId content;
  bool late = false;
};

// Which face drew a text object.
// Replacement: U+FFFD stored in the text, drawn from the Regular face when
// the chosen one lacks it.
enum class RunFace : std::uint8_t { Chosen, CjkFallback, SecondFallback, Marker, Replacement };

// One drawing operation as the canvas issued it (tests read these).
struct DrawRecord {
  enum class Kind : std::uint8_t { Text, Line, FillColour, OutlineColour, LineWidth, Image } kind = Kind::Text;
  std::uint64_t page_number = 0;
  std::size_t page_index = 0;
  bool late = false;
  std::string text;  // UTF-8, as shown (a marker run holds the marker text)
  float size_pt = 0;
  ReportFont font = ReportFont::Regular;
  RunFace face = RunFace::Chosen;
  float x = 0, y = 0, x2 = 0, y2 = 0;  // mm (an image: lower-left corner, width, height)
  float r = 0, g = 0, b = 0;           // colours; LineWidth keeps its width in r
};

struct ReportCanvas {
  ReportFonts fonts;
  pdf::PdfDocument* document = nullptr;
  PdfLayer layer;
  std::uint64_t page_index = 0;
  std::uint64_t page_number = 1;
  float y = kPageTopY;
  std::uint8_t language = 0;
  // When set, every operation is appended here as well.
  std::vector<DrawRecord>* record = nullptr;
};

// The canvas over a document whose first page is open.
ReportCanvas new_report_canvas(ReportFonts fonts, pdf::PdfDocument& doc, std::uint8_t language);

void new_page(ReportCanvas& canvas);
void set_fill_colour(ReportCanvas& canvas, float r, float g, float b);
void set_outline_colour(ReportCanvas& canvas, float r, float g, float b);
void set_line_width(ReportCanvas& canvas, float width_pt);
void draw_line(ReportCanvas& canvas, float x1, float y1, float x2, float y2);
// A picture added with PdfDocument::add_jpeg_image, its lower-left corner
// at (x, y), drawn w x h mm.
void draw_image(ReportCanvas& canvas, pdf::ImageId image, float x_mm, float y_mm, float w_mm, float h_mm);

// Advance in mm of what draw_text would draw.
float draw_text(ReportCanvas& canvas, std::string_view text, float size_pt, ReportFont font, float x_mm,
                float y_mm);
void draw_paragraph(ReportCanvas& canvas, std::string_view text);
void draw_heading(ReportCanvas& canvas, std::string_view text);
void draw_field(ReportCanvas& canvas, std::string_view label, std::string_view value);
void draw_mono_field(ReportCanvas& canvas, std::string_view label, std::string_view value);
// The monospaced value lines between the value column and the right margin
// (8 pt at about 1.7 mm a column: 76 columns from 60 mm end before 192 mm).
inline constexpr std::size_t kMonoValueColumns = 76;
void draw_mono_field_within(ReportCanvas& canvas, std::string_view label, std::string_view value);
// Lines from the left margin, at most `columns` wide, `step` mm apart.
void draw_lines_within(ReportCanvas& canvas, std::string_view text, float size_pt, ReportFont font, float grey,
                       std::size_t columns, float step);

// The place on the current page of a value drawn only after later pages
// (the message count of an open-ended report): its own content stream of
// this page, kept open until the document is saved.
struct DeferredPlace {
  PdfLayer layer;
  std::uint64_t page_number = 0;
  float y = 0;
};
DeferredPlace reserve_deferred_place(ReportCanvas& canvas);

// Appends every page of a PDF right after the current page (an exhibit
// after its caption page). The next drawing starts a new page after them.
std::expected<std::size_t, std::string> import_exhibit_pages(ReportCanvas& canvas,
                                                             const std::filesystem::path& pdf,
                                                             const std::string& password = {});

// The marker drawn for a character no face has: "⟦U+1F389⟧".
std::string missing_glyph_marker(char32_t c);

}  // namespace halvoren::report
