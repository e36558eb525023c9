/*
 * Loads the three report faces, embeds them in a PDF document and looks for fallback faces among
 * font files on the machine. The stored faces are parsed once per process, while their ids are
 * made per document. Each fallback search runs at most once per ReportFonts, which records its
 * state, so later calls return at once. The CJK search embeds the face it finds; the second search
 * only parses, and second_fallback_font embeds a face when it is first asked for. ReportFonts
 * keeps the ids, so these calls must be given the document it was loaded for.
 */
#include "src/report_fonts/report_fonts.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace halvoren::report {
namespace fs = std::filesystem;

namespace {
// A font file larger than this is not a font we embed.
constexpr std::uint64_t kMaxFontFile = 64ull * 1024 * 1024;

using Bytes = std::vector<std::uint8_t>;
using BytesPtr = std::shared_ptr<const Bytes>;

std::expected<BytesPtr, std::string> read_font_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  // Checks the opened descriptor, not the path, so the type and size belong to the very file that
  // is read. Directories and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFontFile) {
    ::close(fd);
    return std::unexpected(std::string("file too large for a font"));
  }
  auto out = std::make_shared<Bytes>(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may return less than asked or be interrupted by a signal, so it is repeated until the
  // buffer is full or no more data comes.
  while (got < out->size()) {
    ssize_t r = ::read(fd, out->data() + got, out->size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out->resize(got);
  // Passes on the same buffer as read-only shared bytes, without copying the font.
  return BytesPtr(std::move(out));
}

// Does no bounds check: the caller must know that at + 3 lies inside the file. The bytes are
// widened to unsigned first, since shifting a promoted int by 24 could reach its sign bit.
std::uint32_t be32(std::span<const std::uint8_t> f, std::size_t at) {
  return (std::uint32_t{f[at]} << 24) | (std::uint32_t{f[at + 1]} << 16) | (std::uint32_t{f[at + 2]} << 8) |
         f[at + 3];
}
std::uint16_t be16(std::span<const std::uint8_t> f, std::size_t at) {
  return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]);
}

// Keeps the error as well as the face, so a failed load is remembered like a successful one.
struct LoadedFace {
  std::expected<pdf::FacePtr, std::string> face;
};

// The parser gets a shared copy of the bytes and never sees the caller's span.
std::expected<pdf::FacePtr, std::string> load_face(std::span<const std::uint8_t> file) {
  auto face = pdf::FontFace::parse(std::make_shared<const Bytes>(file.begin(), file.end()));
  if (!face) return std::unexpected("bundled font: " + face.error());
  if (!(*face)->has_truetype_outlines())
    return std::unexpected(std::string("bundled font: the font has no TrueType outlines"));
  return *face;
}

std::expected<ReportFonts, std::string> embed(pdf::PdfDocument& doc, pdf::FacePtr regular,
                                              pdf::FacePtr semibold, pdf::FacePtr mono) {
  ReportFonts fonts;
  fonts.regular_face = std::move(regular);
  fonts.semibold_face = std::move(semibold);
  fonts.mono_face = std::move(mono);
  // Pairs each face with the slot for its id, so the two cannot get out of step. The first failure
  // ends the call without a ReportFonts; fonts added to doc before it are not taken out here.
  for (auto [face, slot] : {std::pair{&fonts.regular_face, &fonts.regular_font},
                            std::pair{&fonts.semibold_face, &fonts.semibold_font},
                            std::pair{&fonts.mono_face, &fonts.mono_font}}) {
    auto id = doc.add_font(*face);
    if (!id) return std::unexpected("embed font: " + id.error());
    *slot = *id;
  }
  return fonts;
}

// Probes one Han character and one hiragana character. A font with Han but no kana is turned down,
// as is one without TrueType outlines.
bool is_cjk_face(const pdf::FontFace& f) {
  return f.has_glyph(U'\u4E2D') && f.has_glyph(U'\u3042') && f.has_truetype_outlines();
}
}  // namespace

// For a search that stops at the first fit, as ensure_cjk_fallback does, the order of this list is
// an order of preference.
std::vector<std::string> cjk_fallback_fonts() {
  return {
      "C:\\Windows\\Fonts\\msyh.ttc",
      "C:\\Windows\\Fonts\\YuGothR.ttc",
      "C:\\Windows\\Fonts\\meiryo.ttc",
      "C:\\Windows\\Fonts\\msgothic.ttc",
      "C:\\Windows\\Fonts\\simsun.ttc",
      "/System/Library/Fonts/STHeiti Light.ttc",
      "/System/Library/Fonts/STHeiti Medium.ttc",
      "/System/Library/Fonts/Supplemental/Songti.ttc",
      "/Library/Fonts/Arial Unicode.ttf",
      "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
      "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
      "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
      "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
      "/usr/share/fonts/truetype/arphic/uming.ttc",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
  };
}

// Each name is one script or symbol set: "Thai" becomes NotoSansThai-Regular.ttf in the same
// folder as the others.
std::vector<std::string> second_fallback_fonts() {
  std::vector<std::string> out;
  for (const char* name :
       {"Arabic", "Hebrew", "Devanagari", "Thai", "Math", "Symbols", "Symbols2", "Armenian", "Georgian",
        "Bengali", "Tamil", "Telugu", "Kannada", "Malayalam", "Gujarati", "Gurmukhi", "Oriya", "Sinhala",
        "Khmer", "Lao", "Myanmar", "Ethiopic", "Syriac", "Thaana", "Cherokee", "CanadianAboriginal",
        "Mongolian"}) {
    out.push_back(std::string("/usr/share/fonts/truetype/noto/NotoSans") + name + "-Regular.ttf");
  }
  return out;
}

const pdf::FacePtr& ReportFonts::face(ReportFont f) const {
  switch (f) {
    case ReportFont::SemiBold: return semibold_face;
    case ReportFont::Mono: return mono_face;
    default: return regular_face;
  }
}

// Must choose by the same cases as face(), or text would be measured with one font and drawn with
// another. Regular answers for any value not listed.
pdf::FontId ReportFonts::font(ReportFont f) const {
  switch (f) {
    case ReportFont::SemiBold: return semibold_font;
    case ReportFont::Mono: return mono_font;
    default: return regular_font;
  }
}

std::expected<ReportFonts, std::string> load_report_fonts(pdf::PdfDocument& doc) {
  // Read and parsed once per process; each document embeds them anew.
  static std::once_flag once;
  static std::unique_ptr<LoadedFace> faces[3];
  // Threads that arrive during the first load wait for it. A load error is kept in its slot, so
  // later calls return that error and do not try again.
  std::call_once(once, [] {
    const ReportFont stored[3] = {ReportFont::Regular, ReportFont::SemiBold, ReportFont::Mono};
    for (int i = 0; i < 3; ++i)
      faces[i] = std::make_unique<LoadedFace>(LoadedFace{load_face(stored_font_file(stored[i]))});
  });
  // All three are checked before embed is called, so a bad face leaves doc untouched.
  for (const auto& f : faces)
    if (!f->face) return std::unexpected(f->face.error());
  return embed(doc, *faces[0]->face, *faces[1]->face, *faces[2]->face);
}

std::expected<ReportFonts, std::string> load_report_fonts_from(pdf::PdfDocument& doc,
                                                               std::span<const std::uint8_t> regular,
                                                               std::span<const std::uint8_t> semibold,
                                                               std::span<const std::uint8_t> mono) {
  // Nothing is cached here: the given files are parsed on each call, and all must load before doc
  // is changed.
  pdf::FacePtr loaded[3];
  const std::span<const std::uint8_t> files[3] = {regular, semibold, mono};
  for (int i = 0; i < 3; ++i) {
    auto f = load_face(files[i]);
    if (!f) return std::unexpected(f.error());
    loaded[i] = *f;
  }
  return embed(doc, loaded[0], loaded[1], loaded[2]);
}

// Rebuilds one face of a font collection as a font file of its own: header, table records, then
// table data. Table offsets in a collection count from the start of the whole file, so they are
// written anew. Anything that points outside the file gives nullopt.
std::optional<std::vector<std::uint8_t>> extract_collection_face(std::span<const std::uint8_t> file,
                                                                 std::uint32_t index) {
  const std::uint64_t len = file.size();
  if (len < 12) return std::nullopt;
  const std::uint32_t n = be32(file, 8);
  // The list of face offsets starts at byte 12 with four bytes each, so entry index ends at 16 + 4
  // * index. Index 2 needs at least 24 bytes.
  if (index >= n || 16 + 4ull * index > len) return std::nullopt;
  const std::uint64_t p = be32(file, 12 + 4ull * index);
  // The face's header takes 12 bytes from p, with the table count at p + 4. p is 64 bits wide, so
  // the sum cannot wrap.
  if (len < 6 || p > len - 6 || p + 12 > len) return std::nullopt;
  const std::uint16_t t = be16(file, p + 4);
  struct Record {
    std::uint32_t tag, checksum, offset, length;
  };
  std::vector<Record> records;
  records.reserve(t);
  for (std::uint32_t j = 0; j < t; ++j) {
    const std::uint64_t at = p + 12 + 16ull * j;
    if (at + 16 > len) return std::nullopt;
    Record r{be32(file, at), be32(file, at + 4), be32(file, at + 8), be32(file, at + 12)};
    // Added in 64 bits, because a large offset plus length could wrap in 32 and appear to fit.
    if (std::uint64_t{r.offset} + r.length > len) return std::nullopt;
    records.push_back(r);
  }
  // The header can be copied as it is: its fields depend on the font type and the number of
  // tables, and neither changes.
  std::vector<std::uint8_t> out(file.begin() + static_cast<std::ptrdiff_t>(p),
                                file.begin() + static_cast<std::ptrdiff_t>(p + 12));
  auto put32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  // Table data begins after the header and 16 bytes per record: with 10 tables, at 172.
  std::uint64_t next = 12 + 16ull * t;
  for (const auto& r : records) {
    // Records may share the same data, which is then written once for each, so the total can
    // outgrow the 32-bit offset field.
    if (next > 0xFFFFFFFFull) return std::nullopt;
    put32(r.tag);
    put32(r.checksum);
    put32(static_cast<std::uint32_t>(next));
    put32(r.length);
    // The record keeps the true length, but the next table starts on a multiple of four: a table
    // of 10 bytes at 172 puts the next one at 184.
    next += (std::uint64_t{r.length} + 3) / 4 * 4;
  }
  // Must follow the order and padding of the loop above, or the offsets already written would
  // point to the wrong data.
  for (const auto& r : records) {
    out.insert(out.end(), file.begin() + r.offset, file.begin() + r.offset + r.length);
    while (out.size() % 4) out.push_back(0);
  }
  return out;
}

void ensure_cjk_fallback(ReportFonts& fonts, pdf::PdfDocument& doc) {
  if (fonts.fallback != FallbackState::NotLookedFor) return;
  // Set before the search, so every exit without a match leaves this state and the files are not
  // read again.
  fonts.fallback = FallbackState::NoneFound;
  for (const auto& path : fonts.cjk_candidates) {
    // A Windows drive path is not absolute on a POSIX system, so it is passed over there and not
    // counted as a read.
    if (!fs::path(path).is_absolute()) continue;
    auto file = read_font_file(path);
    ++fonts.candidate_reads;
    if (!file) continue;
    const Bytes& f = **file;
    const bool collection = f.size() >= 12 && std::memcmp(f.data(), "ttcf", 4) == 0;
    // A plain font file counts as one face. For a collection the number comes from the file, so it
    // is capped before it drives the loop.
    std::uint32_t count = collection ? be32(f, 8) : (f.size() >= 4 ? 1 : 0);
    if (count > kMaxCollectionFaces) count = kMaxCollectionFaces;
    for (std::uint32_t i = 0; i < count; ++i) {
      // A plain font shares the file's buffer; a collection face gets its own extracted bytes.
      BytesPtr candidate = *file;
      if (collection) {
        auto one = extract_collection_face(f, i);
        // One unusable face does not rule out the others in the same collection.
        if (!one) continue;
        candidate = std::make_shared<const Bytes>(std::move(*one));
      }
      auto face = pdf::FontFace::parse(candidate);
      if (!face || !is_cjk_face(**face)) continue;
      auto id = doc.add_font(*face);
      if (!id) return;  // NoneFound: no later candidate is tried
      fonts.fallback = FallbackState::Found;
      fonts.fallback_font = *id;
      fonts.fallback_face = *face;
      return;
    }
  }
}

void ensure_second_fallback(ReportFonts& fonts) {
  if (fonts.second != FallbackState::NotLookedFor) return;
  fonts.second = FallbackState::NoneFound;
  // Unlike the CJK search, this one keeps every face that fits, in candidate order. None is
  // embedded yet, so an unused face adds nothing to the document.
  for (const auto& path : fonts.second_candidates) {
    if (!fs::path(path).is_absolute()) continue;
    auto file = read_font_file(path);
    ++fonts.candidate_reads;
    if (!file) continue;
    auto face = pdf::FontFace::parse(*file);
    if (!face || !(*face)->has_truetype_outlines()) continue;
    fonts.second_faces.push_back(ExtraFace{*face, std::nullopt});
  }
  if (!fonts.second_faces.empty()) fonts.second = FallbackState::Found;
}

std::optional<pdf::FontId> second_fallback_font(ReportFonts& fonts, pdf::PdfDocument& doc,
                                                std::size_t index) {
  if (index >= fonts.second_faces.size()) return std::nullopt;
  auto& extra = fonts.second_faces[index];
  // The first request embeds the face and stores its id; later ones reuse it. A failed attempt
  // stores nothing, so the next request tries again.
  if (!extra.font) {
    auto id = doc.add_font(extra.face);
    if (!id) return std::nullopt;
    extra.font = *id;
  }
  return extra.font;
}

}  // namespace halvoren::report
