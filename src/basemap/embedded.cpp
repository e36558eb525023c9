// The world map file, placed in the program's read-only data at build time
// (the path comes from the build; the object is rebuilt when the file changes).
#include <cstdint>
#include <span>

#include "src/basemap/base_map.hpp"

#ifndef HALVOREN_WORLD_HBM
#error "HALVOREN_WORLD_HBM names the world map file"
#endif

#define HALVOREN_STR2(x) #x
#define HALVOREN_STR(x) HALVOREN_STR2(x)

__asm__(".section .rodata\n"
        ".global halvoren_world_hbm_begin\n"
        ".global halvoren_world_hbm_end\n"
        ".balign 16\n"
        "halvoren_world_hbm_begin:\n"
        ".incbin \"" HALVOREN_STR(HALVOREN_WORLD_HBM) "\"\n"
        "halvoren_world_hbm_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const std::uint8_t halvoren_world_hbm_begin[];
extern "C" const std::uint8_t halvoren_world_hbm_end[];

namespace halvoren::basemap {

std::span<const std::uint8_t> embedded_base_map_file() {
  return {halvoren_world_hbm_begin, static_cast<std::size_t>(halvoren_world_hbm_end - halvoren_world_hbm_begin)};
}

}  // namespace halvoren::basemap
