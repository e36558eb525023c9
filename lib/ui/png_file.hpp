#pragma once
// Window pictures as PNG files: RGBA rows, top row first.

#include <filesystem>

namespace halvoren::ui {

// Writes `width` x `height` RGBA pixels (four bytes each, rows of
// width * 4 bytes) as an 8-bit RGBA PNG. Quick to write rather than small:
// zlib's fastest level and no row filters. False when the file cannot be
// written (nothing is left behind then).
bool write_png_rgba(const std::filesystem::path& file, int width, int height, const unsigned char* rgba);

}  // namespace halvoren::ui
