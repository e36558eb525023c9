// The icon font file, placed in the program's read-only data at build time
// (the path comes from the build; the object is rebuilt when the file changes).
#include <cstddef>
#include <span>

#include "lib/ui/icons.hpp"

#ifndef HALVOREN_ICON_FONT
#error "HALVOREN_ICON_FONT names the icon font file"
#endif

#define HALVOREN_STR2(x) #x
#define HALVOREN_STR(x) HALVOREN_STR2(x)

__asm__(".section .rodata\n"
        ".global halvoren_icon_font_begin\n"
        ".global halvoren_icon_font_end\n"
        ".balign 16\n"
        "halvoren_icon_font_begin:\n"
        ".incbin \"" HALVOREN_STR(HALVOREN_ICON_FONT) "\"\n"
        "halvoren_icon_font_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const unsigned char halvoren_icon_font_begin[];
extern "C" const unsigned char halvoren_icon_font_end[];

namespace halvoren::ui {

std::span<const unsigned char> icon_font_file() {
  return {halvoren_icon_font_begin, static_cast<std::size_t>(halvoren_icon_font_end - halvoren_icon_font_begin)};
}

}  // namespace halvoren::ui
