#pragma once
// A streaming PDF object writer. Objects go to a temporary file beside the
// target as soon as they are complete: each page's content stream (Flate)
// and page object when the page ends. What can only be known at the end
// (fonts subset to the glyphs used, their widths and ToUnicode maps, content
// streams kept open for a value known late, the page tree) is written by
// finish(), then the cross-reference table and trailer, and the temporary
// file is renamed over the target. Memory holds the open page, the late
// streams, the glyphs used per font and one offset per object, so it does
// not grow with the text of earlier pages.
//
//   auto doc = PdfDocument::create(path, "Report");   // A4 pages
//   doc->begin_page();
//   auto f = doc->add_font(face);                     // Type0 / Identity-H
//   doc->append(doc->page_content(), "BT ... ET");
//   doc->finish();                                    // or drop it: nothing remains
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pdf/font_face.hpp"
#include "lib/pdf/page_walk.hpp"

namespace halvoren::platform {
class AtomicFileWriter;
}

namespace halvoren::pdf {

inline constexpr double kA4WidthPt = 595.2756;
inline constexpr double kA4HeightPt = 841.8898;

struct FontId {
  std::uint32_t index = 0;
  bool operator==(const FontId&) const = default;
};
struct ContentId {
  std::uint32_t index = 0;
  bool operator==(const ContentId&) const = default;
};
struct ImageId {
  std::uint32_t index = 0;
  bool operator==(const ImageId&) const = default;
};

// What the page import copies of another PDF, at most.
inline constexpr std::size_t kImportMaxPages = page_walk::kMaxPages;
inline constexpr std::size_t kImportMaxObjects = page_walk::kMaxObjects;
inline constexpr int kImportMaxAncestors = page_walk::kMaxAncestors;

// Why another PDF's pages cannot be copied.
enum class ImportFailure : std::uint8_t { NotReadable, Password, NoPages, TooLarge };
struct ImportError {
  ImportFailure kind = ImportFailure::NotReadable;
  std::string detail;  // the reader's own words, or the limit that was met
};
// The page count of a PDF, and how many of its pages an import copies.
struct PdfPageCount {
  std::size_t pages = 0;
  std::size_t shown = 0;
  // Fonts of the copied pages that the PDF names but does not embed (see
  // page_walk::Outcome::unembedded_fonts).
  std::vector<std::string> unembedded_fonts;
};
// Reads a PDF as import_pages would (an encrypted one with the empty
// password), walking every object the copy of its first pages would take,
// without writing anything.
std::expected<PdfPageCount, ImportError> count_importable_pages(const std::filesystem::path& pdf);
std::expected<PdfPageCount, ImportError> count_importable_pages(std::span<const std::uint8_t> bytes);

// A PDF string of text (UTF-8 in): UTF-16BE with a byte-order mark, in hex.
std::string pdf_text_string(std::string_view utf8);
// A real number as PDF writes it: up to four decimals, no exponent.
std::string pdf_number(double v);

class PdfDocument {
 public:
  // Creates the temporary file beside the target. Fails with the system's
  // reason when it cannot be created.
  static std::expected<std::unique_ptr<PdfDocument>, std::string> create(
      const std::filesystem::path& target, std::string title);
  ~PdfDocument();  // an unfinished document leaves no file behind
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // Objects. A reserved number is written later (or as null by finish()).
  std::uint32_t reserve_object();
  void write_object(std::uint32_t num, std::string_view body);
  // dict_entries without the brackets; /Length (and /Filter when flate) added.
  void write_stream(std::uint32_t num, std::string_view dict_entries, std::string_view data,
                    bool flate);

  // Pages (A4, portrait). begin_page ends an open page first.
  std::size_t begin_page();
  void end_page();
  bool page_open() const { return page_open_; }
  std::size_t page_count() const { return kids_.size() + (page_open_ ? 1 : 0); }
  // The open page's main content stream.
  ContentId page_content() const { return current_content_; }
  // One more content stream of the open page, listed after its main one in
  // /Contents and written by finish(): for a value drawn after later pages.
  ContentId reserve_late_content();
  void append(ContentId content, std::string_view operators);

  // Fonts: Type0 / CIDFontType2, Identity-H, 2-byte glyph ids, subset at
  // finish() with glyph ids retained. Refuses a face without TrueType outlines.
  std::expected<FontId, std::string> add_font(FacePtr face);
  const std::string& font_resource(FontId font) const;
  const FontFace& font_face(FontId font) const;
  // Records a drawn glyph; text is what ToUnicode gives for it: the first
  // non-empty text recorded for the glyph (a shaped cluster gives its text
  // to its first glyph and none to the others).
  void use_glyph(FontId font, std::uint16_t gid, std::u32string_view text);
  std::size_t font_count() const { return fonts_.size(); }

  // A JPEG (DCTDecode, 8-bit RGB) as an image XObject, written at once;
  // drawn with draw_image_operators.
  ImageId add_jpeg_image(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height);
  const std::string& image_resource(ImageId image) const;

  // Appends the first kImportMaxPages pages of another PDF (read with qpdf;
  // an encrypted one opens with the password, else the empty one) after the
  // pages so far: the open page ends first. Objects reachable from those
  // pages are copied under new numbers, streams as stored; each page takes
  // what it inherits (Resources, MediaBox, CropBox, Rotate) from at most
  // kImportMaxAncestors page-tree levels. No action, script, link target or
  // parent link travels (the keys P, A, AA, JS, Next, Dest, Parent and
  // OpenAction are dropped from every dictionary), and annotations that
  // carry files or media (FileAttachment, Sound, Movie, Screen, RichMedia,
  // 3D) are left out of a page's /Annots. Returns the number of pages
  // imported.
  std::expected<std::size_t, std::string> import_pages(const std::filesystem::path& pdf,
                                                       const std::string& password = {});
  std::expected<std::size_t, ImportError> import_pages_checked(const std::filesystem::path& pdf,
                                                               const std::string& password = {});

  // Writes what is left, the cross-reference table and trailer, and renames
  // the temporary file over the target.
  std::expected<void, std::string> finish();
  // The first failure of a write so far (empty when none).
  const std::string& error() const { return error_; }
  const std::filesystem::path& temp_path() const;
  std::uint64_t bytes_written() const { return offset_; }

 private:
  struct Font {
    FacePtr face;
    std::uint32_t type0 = 0;
    std::string resource;
    std::map<std::uint16_t, std::u32string> to_unicode;
  };
  struct LateContent {
    std::uint32_t num = 0;
    std::string ops;
  };
  PdfDocument() = default;
  void put(std::string_view bytes);
  void flush_buffer();
  void begin_object(std::uint32_t num);
  void write_font(const Font& f);

  struct Deflater;
  std::unique_ptr<platform::AtomicFileWriter> file_;
  std::unique_ptr<Deflater> deflater_;
  std::string packed_;
  std::string title_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
  std::vector<std::uint64_t> offsets_{0};  // by object number; 0 = not written
  std::string error_;
  bool finished_ = false;

  std::uint32_t catalog_ = 0, pages_ = 0, resources_ = 0, info_ = 0;
  std::vector<std::uint32_t> kids_;  // page objects written so far

  bool page_open_ = false;
  std::uint32_t page_num_ = 0;
  ContentId current_content_{};
  std::string page_ops_;                  // the open page's main content
  std::vector<std::uint32_t> page_late_;  // late streams of the open page
  std::uint32_t next_content_ = 1;
  std::map<std::uint32_t, LateContent> late_;  // by ContentId index

  std::vector<Font> fonts_;
  struct Image {
    std::uint32_t num = 0;
    std::string resource;
  };
  std::vector<Image> images_;
};

}  // namespace halvoren::pdf
