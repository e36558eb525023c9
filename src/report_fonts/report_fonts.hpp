#pragma once
// The report's fonts: three faces from Debian packages at fixed paths (read
// once per process, never replaced by a setting or HALVOREN_FONT), the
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

// The three report faces: Regular, SemiBold (nearest packaged weight: Bold),
// Mono. All TrueType outlines, 1000 units per em.
inline constexpr const char* kRegularFontPath = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
inline constexpr const char* kSemiBoldFontPath = "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf";
inline constexpr const char* kMonoFontPath =
    "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf";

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

// Adds the three faces to the document. "bundled font: {path}: {reason}"
// when a file is missing or does not parse, "embed font: {reason}" when the
// PDF writer refuses one.
std::expected<ReportFonts, std::string> load_report_fonts(pdf::PdfDocument& doc);
// The same from given files (not cached): tests.
std::expected<ReportFonts, std::string> load_report_fonts_from(pdf::PdfDocument& doc,
                                                               const std::string& regular,
                                                               const std::string& semibold,
                                                               const std::string& mono);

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
