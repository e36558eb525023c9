#pragma once
// The icon set: the Regular style of the Phosphor icon font (MIT), placed
// in the program at build time from assets/fonts/Phosphor.ttf and merged
// into the interface font at every size, so an icon works anywhere text
// does. Each icon is a Private Use Area code point of that font; the
// constants carry the font's own glyph names.
#include <cstdint>
#include <span>
#include <string>

namespace halvoren::ui {

namespace icon {
inline constexpr char16_t kArrowArcLeft = 0xE014, kArrowBendDownLeft = 0xE018, kArrowBendUpRight = 0xE026,
                          kCalendar = 0xE10A, kCaretDoubleDown = 0xE126, kCaretDown = 0xE136, kCaretLeft = 0xE138,
                          kCaretRight = 0xE13A, kCaretUp = 0xE13C, kCheckCircle = 0xE184, kCopy = 0xE1CA,
                          kDotsThree = 0xE1FE, kDownload = 0xE20C, kEye = 0xE220, kFilePlus = 0xE236,
                          kFileSearch = 0xE238, kFileText = 0xE23A, kFingerprint = 0xE23E, kFolder = 0xE24A,
                          kFolderOpen = 0xE256, kImage = 0xE2CA, kInfo = 0xE2CE, kMagnifier = 0xE30C, kMoon = 0xE330,
                          kNotePencil = 0xE34C, kPaperclip = 0xE39A, kPath = 0xE39C, kPause = 0xE39E, kPlay = 0xE3D0,
                          kPushPin = 0xE3E2, kShield = 0xE40A, kStar = 0xE46A, kStop = 0xE46C, kSun = 0xE472,
                          kTrash = 0xE4A6, kWarning = 0xE4E0, kWarningOctagon = 0xE4E4, kClose = 0xE4F6,
                          kOpenOut = 0xE5DE, kTreeStructure = 0xE67C, kSparkle = 0xE6A2, kAddressBook = 0xE6F8,
                          kFilmStrip = 0xE792, kWaveform = 0xE802, kExport = 0xEAF0;
}

// Every code point the program draws as an icon, ascending: the glyphs
// baked into the atlas.
std::span<const char16_t> icon_code_points();
bool has_icon(char16_t cp);

// The icon font file (TrueType), as placed in the program.
std::span<const unsigned char> icon_font_file();

// The UTF-8 text of a code point (for labels mixing icons and words).
std::string icon_utf8(char16_t cp);

}  // namespace halvoren::ui
