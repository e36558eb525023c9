# Finds every library the tree links. Layers link the imported targets
# named here; nothing else calls find_package.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG QUIET)
find_package(ZLIB REQUIRED)
# Window pictures (test screenshots) as PNG.
find_package(PNG REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(BZip2 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# The node database's CRC-32 (carry-less multiplication where the processor has it).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

# GUI
find_package(SDL2 CONFIG REQUIRED)
find_package(Freetype REQUIRED)
find_package(OpenGL REQUIRED)
pkg_check_modules(IMGUI REQUIRED imgui)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
# The media engine's decoders and EXIF reader, and its in-memory audio decoding.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(EXIF REQUIRED IMPORTED_TARGET libexif)
pkg_check_modules(AVFORMAT REQUIRED IMPORTED_TARGET libavformat)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec)
pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample)
pkg_check_modules(AVUTIL REQUIRED IMPORTED_TARGET libavutil)
find_library(IMGUI_A NAMES libimgui.a REQUIRED)
add_library(imgui::imgui STATIC IMPORTED GLOBAL)
set_target_properties(imgui::imgui PROPERTIES IMPORTED_LOCATION ${IMGUI_A}
  INTERFACE_INCLUDE_DIRECTORIES "${IMGUI_INCLUDE_DIRS}")
target_link_libraries(imgui::imgui INTERFACE PkgConfig::STB SDL2::SDL2 Freetype::Freetype OpenGL::GL)
find_package(Backward CONFIG REQUIRED)

# Formats
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GSF REQUIRED IMPORTED_TARGET libgsf-1)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# minizip writes the hostile ZIPs of the threat tests (its include folder is
# not added: its zip.h would shadow libzip's, so <minizip/zip.h> is named).
pkg_check_modules(MINIZIP REQUIRED minizip)
# Streaming XML (the review workbook's parts, read as they inflate).
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
# A peer's workbook writer: the review import's tests read its files.
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
find_package(LibArchive REQUIRED)
find_package(pugixml CONFIG REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(YARA REQUIRED IMPORTED_TARGET yara)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(HARFBUZZ_SUBSET REQUIRED IMPORTED_TARGET harfbuzz-subset)
find_package(qpdf CONFIG REQUIRED)
