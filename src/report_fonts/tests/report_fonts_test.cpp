/*
 * Checks loading of the stored faces, extraction from font collections and the two fallback
 * searches, using the program's own fonts and fonts installed on the machine. Helpers write
 * big-endian fields and join whole font files into a collection in memory, so a search can meet a
 * face offset that leads nowhere. Search state lives in ReportFonts and embedded fonts in the
 * document, so tests and table rows start from a fresh load into a fresh document. Candidate lists
 * must be replaced before the first search call, because a later call does nothing.
 */
#include "src/report_fonts/report_fonts.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/testing/testing.hpp"

namespace halvoren::report {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
constexpr const char* kNotoCjkCff = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// Font files store numbers with the high byte first. The bytes are widened before the shift so
// that one of 0x80 or more does not overflow a signed int. The caller must keep at + 3 inside the
// buffer.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// Overwrites four bytes in place and never grows the buffer, so the space has to exist already.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A font collection of whole font files; `bad` face offsets point past the end.
Bytes build_collection(const std::vector<Bytes>& fonts, std::size_t bad_first) {
  // Faces with bad offsets come first, so fonts[k] becomes face bad_first + k: with two fonts and
  // bad_first 1, face 0 is bad and the fonts are faces 1 and 2.
  const std::size_t n = bad_first + fonts.size();
  Bytes out(12 + 4 * n, 0);
  std::memcpy(out.data(), "ttcf", 4);
  put32(out, 4, 0x00010000);
  put32(out, 8, static_cast<std::uint32_t>(n));
  std::vector<std::size_t> bases;
  for (const auto& f : fonts) {
    while (out.size() % 4) out.push_back(0);
    bases.push_back(out.size());
    out.insert(out.end(), f.begin(), f.end());
  }
  // Runs after the last font is appended, when out.size() is final; a size taken earlier could
  // point into a later font.
  for (std::size_t i = 0; i < bad_first; ++i) put32(out, 12 + 4 * i, static_cast<std::uint32_t>(out.size() + 64));
  for (std::size_t k = 0; k < fonts.size(); ++k) {
    const std::size_t base = bases[k];
    put32(out, 12 + 4 * (bad_first + k), static_cast<std::uint32_t>(base));
    const std::size_t tables = (std::size_t{out[base + 4]} << 8) | out[base + 5];
    for (std::size_t j = 0; j < tables; ++j) {
      const std::size_t rec = base + 12 + 16 * j;
      // Table offsets in a standalone file count from its own start, but in a collection from the
      // start of the whole file. With three faces the header takes 24 bytes, so a table at 300 in
      // the first font moves to 324.
      put32(out, rec + 8, static_cast<std::uint32_t>(be32(out, rec + 8) + base));
    }
  }
  return out;
}

std::unique_ptr<pdf::PdfDocument> new_doc(const halvoren::testing::TempDir& dir) {
  auto d = pdf::PdfDocument::create(dir / "fonts.pdf", "t");
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is only recorded
  // here and null is returned.
  EXPECT_TRUE(d.has_value());
  return d ? std::move(*d) : nullptr;
}

TEST(ReportFonts, StoredFacesLoadAndAFaceThatDoesNotParseFailsTheLoad) {
  halvoren::testing::TempDir dir;
  auto doc = new_doc(dir);
  auto fonts = load_report_fonts(*doc);
  ASSERT_TRUE(fonts.has_value()) << fonts.error();
  for (auto f : {ReportFont::Regular, ReportFont::SemiBold, ReportFont::Mono}) {
    EXPECT_EQ(fonts->face(f)->units_per_em(), 1000u);
    EXPECT_TRUE(fonts->face(f)->has_truetype_outlines());
  }
  EXPECT_TRUE(fonts->regular_face->has_glyph(U'\uFFFD'));
  EXPECT_TRUE(fonts->mono_face->has_glyph(U'\u27E6'));
  EXPECT_TRUE(fonts->mono_face->has_glyph(U'\u27E7'));
  // Loading starts no search; the state changes at the first ensure call.
  EXPECT_EQ(fonts->fallback, FallbackState::NotLookedFor);
  EXPECT_EQ(doc->font_count(), 3u);
  // The Part's faces, from the program itself: no font file is read.
  EXPECT_EQ(fonts->regular_face->postscript_name(), "IBMPlexSans-Regular");
  EXPECT_EQ(fonts->semibold_face->postscript_name(), "IBMPlexSans-SemiBold");
  EXPECT_EQ(fonts->mono_face->postscript_name(), "JetBrainsMono-Regular");
  EXPECT_EQ(fonts->candidate_reads, 0u);
  for (auto f : {ReportFont::Regular, ReportFont::SemiBold, ReportFont::Mono}) {
    SCOPED_TRACE(static_cast<int>(f));
    const auto stored = stored_font_file(f);
    EXPECT_EQ(stored.size(), fonts->face(f)->bytes().size());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), fonts->face(f)->bytes().begin()));
  }
  // Every letter of the report languages' own alphabets, Greek too.
  for (char32_t c : {U'\u0142', U'\u0131', U'\u015F', U'\u011F', U'\u00DF', U'\u00F1', U'\u00E7', U'\u0416',
                     U'\u044F', U'\u03A9', U'\u20AC', U'\u2192'})
    for (auto f : {ReportFont::Regular, ReportFont::SemiBold, ReportFont::Mono})
      EXPECT_TRUE(fonts->face(f)->has_glyph(c)) << std::hex << static_cast<unsigned>(c);

  const auto regular = stored_font_file(ReportFont::Regular), mono = stored_font_file(ReportFont::Mono);
  const Bytes junk(40, 7);
  auto bad = load_report_fonts_from(*doc, regular, junk, mono);
  ASSERT_FALSE(bad.has_value());
  // With position 0, rfind can match only at the start, so this tests the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(bad.error().rfind("bundled font: ", 0), 0u) << bad.error();
  const Bytes cff_file = halvoren::testing::read_file_bytes(kNotoCjkCff);
  if (!cff_file.empty()) {
    auto cff = load_report_fonts_from(*doc, cff_file, regular, mono);
    ASSERT_FALSE(cff.has_value());
    EXPECT_EQ(cff.error(), "bundled font: the font has no TrueType outlines");
  }
}

TEST(ReportFonts, CjkFallbackSearchOverCollectionsWindowsPathsAndCffFaces) {
  if (!fs::exists(kDroid)) GTEST_SKIP() << "fonts-droid-fallback is not installed";
  halvoren::testing::TempDir dir;
  const auto stored = stored_font_file(ReportFont::Regular);
  const Bytes plex(stored.begin(), stored.end());
  const Bytes droid = halvoren::testing::read_file_bytes(kDroid);
  // The set holds face 0 with an offset past the end, face 1 without Chinese or Japanese glyphs
  // and face 2 with them.
  halvoren::testing::write_file_bytes(dir / "set.ttc", build_collection({plex, droid}, 1));
  // A face taken out of the collection is the font file as it was.
  auto one = extract_collection_face(halvoren::testing::read_file_bytes(dir / "set.ttc"), 2);
  ASSERT_TRUE(one.has_value());
  auto face = pdf::FontFace::parse(std::make_shared<const Bytes>(*one));
  ASSERT_TRUE(face.has_value());
  EXPECT_TRUE((*face)->has_glyph(U'\u4E2D'));
  EXPECT_FALSE(extract_collection_face(halvoren::testing::read_file_bytes(dir / "set.ttc"), 0).has_value());
  EXPECT_FALSE(extract_collection_face(halvoren::testing::read_file_bytes(dir / "set.ttc"), 3).has_value());
  EXPECT_FALSE(extract_collection_face(Bytes{'t', 't', 'c', 'f'}, 0).has_value());

  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    FallbackState expected;
    std::uint32_t reads;
  } cases[] = {
      {"collection: bad offset skipped, face without CJK skipped, third face chosen",
       {"C:\\Windows\\Fonts\\msyh.ttc", (dir / "absent.ttc").string(), (dir / "set.ttc").string()},
       FallbackState::Found, 2},
      {"CFF outlines refused", {kNotoCjkCff}, FallbackState::NoneFound, 1},
      {"relative path never opened", {"set.ttc"}, FallbackState::NoneFound, 0},
      {"the packaged fallback", cjk_fallback_fonts(), FallbackState::Found, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = new_doc(dir);
    auto fonts = load_report_fonts(*doc);
    ASSERT_TRUE(fonts.has_value());
    fonts->cjk_candidates = c.candidates;
    ensure_cjk_fallback(*fonts, *doc);
    EXPECT_EQ(fonts->fallback, c.expected);
    if (c.reads) {
      EXPECT_EQ(fonts->candidate_reads, c.reads);
    }
    const auto reads = fonts->candidate_reads;
    ensure_cjk_fallback(*fonts, *doc);  // once per report
    EXPECT_EQ(fonts->candidate_reads, reads);
    if (c.expected == FallbackState::Found) {
      EXPECT_TRUE(fonts->fallback_face->has_glyph(U'\u3042'));
      // The search itself embeds the face it picks, as the fourth font after the three stored
      // ones.
      EXPECT_EQ(doc->font_count(), 4u);
    } else {
      EXPECT_EQ(doc->font_count(), 3u);
    }
  }
}

TEST(ReportFonts, SecondFallbackCoversScriptsTheFourFacesLack) {
  halvoren::testing::TempDir dir;
  auto doc = new_doc(dir);
  auto fonts = load_report_fonts(*doc);
  ASSERT_TRUE(fonts.has_value());
  // This search gets no document, so it only gathers faces and embeds none.
  ensure_second_fallback(*fonts);
  ASSERT_EQ(fonts->second, FallbackState::Found);
  const auto reads = fonts->candidate_reads;
  ensure_second_fallback(*fonts);
  EXPECT_EQ(fonts->candidate_reads, reads);
  for (char32_t c : {U'\u0627', U'\u05D0', U'\u0915', U'\u0E01', U'\u2205'}) {
    bool covered = false;
    // One face with the glyph is enough; no single face has to cover the whole list.
    for (const auto& f : fonts->second_faces) covered = covered || f.face->has_glyph(c);
    EXPECT_TRUE(covered) << std::hex << static_cast<unsigned>(c);
  }
  // The regular face lacks the empty set sign, so a search limited to that face would not have
  // covered it.
  EXPECT_FALSE(fonts->regular_face->has_glyph(U'\u2205'));
}

}  // namespace
}  // namespace halvoren::report
