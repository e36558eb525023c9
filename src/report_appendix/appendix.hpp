#pragma once
// What a report can show of an attachment, decided from its bytes: the
// pages of a PDF (copied in after the attachment's caption page), a picture
// re-encoded as JPEG, the file only, or a failure with its reason. GUI-free.
//
// A PDF is one whose first 1,024 bytes hold "%PDF-"; its pages are counted
// by the same walk that copies them (at most 500 shown, 2,000,000 objects;
// an encrypted one opens with the empty password). A picture (JPEG, PNG,
// GIF, BMP, TIFF, WebP, by content) is decoded only when width x height x 4
// stays within 1 GiB, turned by its EXIF orientation, fitted into
// 2400 x 2400 with the triangle filter, laid on white and encoded as JPEG
// at quality 90.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvoren::report_appendix {

inline constexpr std::size_t kPdfSignatureWindow = 1024;
inline constexpr std::uint64_t kDecodeLimitBytes = 1ull << 30;
inline constexpr int kPictureSide = 2400;
inline constexpr int kJpegQuality = 90;

struct PdfPages {
  std::size_t pages = 0;  // in the attachment
  std::size_t shown = 0;  // reproduced: at most 500
  // The fonts the reproduced pages name but the attachment does not embed,
  // by their stored names (valid UTF-8, sorted): they stay the attachment's
  // own, drawn by a reader with a substitute.
  std::vector<std::string> unembedded_fonts;
};
struct Picture {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0, height = 0;
};
struct FileOnly {};
struct Failed {
  std::string detail;      // the reader's or decoder's words (English)
  std::string reason_key;  // report word: att.r.pdf, .password, .no_pages, .too_large, .image
};
using ReproductionOutcome = std::variant<PdfPages, Picture, FileOnly, Failed>;

enum class PictureFormat : std::uint8_t { None, Jpeg, Png, Gif, Bmp, Tiff, WebP };

bool looks_like_pdf(std::span<const std::uint8_t> head);
PictureFormat picture_format(std::span<const std::uint8_t> head);

// The outcome for bytes held in memory.
ReproductionOutcome classify_attachment(std::span<const std::uint8_t> bytes);
// The outcome for an exhibit file as it was written (a PDF is read from
// the file; a picture's bytes are read whole only once recognised).
ReproductionOutcome classify_exhibit_file(const std::filesystem::path& file);

// A recognised picture decoded, oriented, fitted and encoded.
std::expected<Picture, std::string> reproduce_picture(std::span<const std::uint8_t> bytes, PictureFormat format);

// The size a picture of w x h is fitted to (each side rounded, at least 1).
std::pair<int, int> fitted_size(int w, int h, int side = kPictureSide);

}  // namespace halvoren::report_appendix
