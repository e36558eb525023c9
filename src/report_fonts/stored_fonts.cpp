// The three report fonts, placed in the program's read-only data at build
// time (the paths come from the build; the object is rebuilt when a file
// changes). No font file is read at run time.
#include <cstdint>
#include <span>

#include "src/report_fonts/report_fonts.hpp"

#if !defined(HALVOREN_FONT_REGULAR) || !defined(HALVOREN_FONT_SEMIBOLD) || !defined(HALVOREN_FONT_MONO)
#error "HALVOREN_FONT_REGULAR, HALVOREN_FONT_SEMIBOLD and HALVOREN_FONT_MONO name the report font files"
#endif

#define HALVOREN_STR2(x) #x
#define HALVOREN_STR(x) HALVOREN_STR2(x)
#define HALVOREN_STORED_FONT(name, file)  \
  ".global " #name "_begin\n"             \
  ".global " #name "_end\n"               \
  ".balign 16\n" #name "_begin:\n"        \
  ".incbin \"" HALVOREN_STR(file) "\"\n"  \
  #name "_end:\n"                         \
  ".byte 0\n"

__asm__(".section .rodata\n"
        HALVOREN_STORED_FONT(halvoren_font_regular, HALVOREN_FONT_REGULAR)
        HALVOREN_STORED_FONT(halvoren_font_semibold, HALVOREN_FONT_SEMIBOLD)
        HALVOREN_STORED_FONT(halvoren_font_mono, HALVOREN_FONT_MONO)
        ".previous\n");

extern "C" const std::uint8_t halvoren_font_regular_begin[];
extern "C" const std::uint8_t halvoren_font_regular_end[];
extern "C" const std::uint8_t halvoren_font_semibold_begin[];
extern "C" const std::uint8_t halvoren_font_semibold_end[];
extern "C" const std::uint8_t halvoren_font_mono_begin[];
extern "C" const std::uint8_t halvoren_font_mono_end[];

namespace halvoren::report {

std::span<const std::uint8_t> stored_font_file(ReportFont font) {
  auto span_of = [](const std::uint8_t* b, const std::uint8_t* e) {
    return std::span<const std::uint8_t>(b, static_cast<std::size_t>(e - b));
  };
  switch (font) {
    case ReportFont::SemiBold: return span_of(halvoren_font_semibold_begin, halvoren_font_semibold_end);
    case ReportFont::Mono: return span_of(halvoren_font_mono_begin, halvoren_font_mono_end);
    default: return span_of(halvoren_font_regular_begin, halvoren_font_regular_end);
  }
}

}  // namespace halvoren::report
