#pragma once
// The walk that copies pages of another PDF, read with qpdf: kept to C++17
// so the one file that includes qpdf's headers compiles where they need it
// (clang reads qpdf 11's headers only in C++17). PdfDocument::import_pages
// and count_importable_pages are built on it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvoren::pdf::page_walk {

inline constexpr std::size_t kMaxPages = 500;
inline constexpr std::size_t kMaxObjects = 2'000'000;
inline constexpr int kMaxAncestors = 64;
// Most names of fonts without an embedded font file kept from one PDF, and
// the most bytes kept of one name.
inline constexpr std::size_t kMaxUnembeddedFonts = 100;
inline constexpr std::size_t kMaxFontNameBytes = 128;

// Where the copied objects go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::uint32_t reserve() = 0;
  virtual void object(std::uint32_t num, const std::string& body) = 0;
  virtual void stream(std::uint32_t num, const std::string& dict_entries, const char* data, std::size_t size) = 0;
};

enum class Failure : std::uint8_t { None, NotReadable, Password, NoPages, TooLarge };

struct Outcome {
  Failure failure = Failure::None;
  std::string detail;
  std::size_t pages = 0;  // in the source
  std::size_t shown = 0;  // copied (or that a copy would take)
  std::vector<std::uint32_t> page_numbers;  // the copied pages' new numbers, in order
  // The base font names (as stored, sorted, at most kMaxUnembeddedFonts) of
  // the fonts the copied pages use whose font file the PDF does not embed:
  // a reader draws their text with a substitute. Type 3 fonts draw their
  // own glyphs and count as embedded.
  std::vector<std::string> unembedded_fonts;
};

// Reads the PDF at `path` (or, when the path is empty, the bytes), decrypts
// it with `password` (empty: the empty password), and copies its first
// kMaxPages pages into `sink` with /Parent set to `tree`; without a sink it
// only counts. See PdfDocument::import_pages for what is left out.
Outcome walk(const std::string& path, const unsigned char* bytes, std::size_t size, const std::string& password,
             std::uint32_t tree, Sink* sink);

}  // namespace halvoren::pdf::page_walk
