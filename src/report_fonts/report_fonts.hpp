#pragma once
// The report's fonts: three faces stored inside the program (parsed once per
// process, never replaced by a setting or HALVOREN_FONT), the
// Chinese/Japanese fallback looked for once per report at fixed absolute
// paths, and a second fallback from packaged Noto faces (Arabic, Hebrew,
// Indic, Thai, symbols, mathematics...) for what the four faces lack, also
// looked for once per report. Every face is embedded through the PDF writer
// and subset to the glyphs used when the document is saved.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/pdf/pdf_document.hpp"

namespace halvoren::report {

enum class ReportFont : std::uint8_t { Regular = 0, SemiBold = 1, Mono = 2 };

enum class FallbackState : std::uint8_t { NotLookedFor, NoneFound, Found };

// The three report faces, kept whole in the program's read-only data (the
// files and their SIL Open Font License 1.1 texts are in assets/fonts):
// Regular = IBM Plex Sans Regular, SemiBold = IBM Plex Sans SemiBold, Mono =
// JetBrains Mono Regular. All TrueType outlines, 1000 units per em.
std::span<const std::uint8_t> stored_font_file(ReportFont font);

// Chinese/Japanese fallback candidates, tried in this order. Paths that are
// not absolute on this system (the Windows ones) are skipped, never opened
// relative to the working folder.
std::vector<std::string> cjk_fallback_fonts();
// The second fallback: packaged Noto faces, in order of preference.
std::vector<std::string> second_fallback_fonts();

// Most faces looked at in one font collection.
inline constexpr std::uint32_t kMaxCollectionFaces = 256;

struct ExtraFace {
  pdf::FacePtr face;
  std::optional<pdf::FontId> font;  // added to the document at first use
};

struct ReportFonts {
  pdf::FacePtr regular_face, semibold_face, mono_face;
  pdf::FontId regular_font, semibold_font, mono_font;

  FallbackState fallback = FallbackState::NotLookedFor;
  pdf::FontId fallback_font;  // valid when Found
  pdf::FacePtr fallback_face;

  FallbackState second = FallbackState::NotLookedFor;
  std::vector<ExtraFace> second_faces;

  // Where the searches look (tests put their own candidates here).
  std::vector<std::string> cjk_candidates = cjk_fallback_fonts();
  std::vector<std::string> second_candidates = second_fallback_fonts();
  // Candidate files read so far by the two searches.
  std::uint32_t candidate_reads = 0;

  const pdf::FacePtr& face(ReportFont f) const;
  pdf::FontId font(ReportFont f) const;
};

// Adds the three stored faces to the document. "bundled font: {reason}"
// when one does not parse, "embed font: {reason}" when the PDF writer
// refuses one.
std::expected<ReportFonts, std::string> load_report_fonts(pdf::PdfDocument& doc);
// The same from given font files' bytes (not cached): tests.
std::expected<ReportFonts, std::string> load_report_fonts_from(pdf::PdfDocument& doc,
                                                               std::span<const std::uint8_t> regular,
                                                               std::span<const std::uint8_t> semibold,
                                                               std::span<const std::uint8_t> mono);

// Runs the Chinese/Japanese fallback search once per report.
void ensure_cjk_fallback(ReportFonts& fonts, pdf::PdfDocument& doc);
// Runs the second fallback search once per report.
void ensure_second_fallback(ReportFonts& fonts);
// The document font of a second-fallback face, added at its first use.
std::optional<pdf::FontId> second_fallback_font(ReportFonts& fonts, pdf::PdfDocument& doc,
                                                std::size_t index);

// A standalone TrueType font from face `index` of a font collection, or
// nothing when the collection is malformed at that face.
std::optional<std::vector<std::uint8_t>> extract_collection_face(std::span<const std::uint8_t> file,
                                                                 std::uint32_t index);

}  // namespace halvoren::report
