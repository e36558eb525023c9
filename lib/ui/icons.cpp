#include "lib/ui/icons.hpp"

#include <algorithm>
#include <array>

namespace halvoren::ui {
namespace {

constexpr auto kPoints = [] {
  std::array<char16_t, 45> v{
      icon::kArrowArcLeft, icon::kArrowBendDownLeft, icon::kArrowBendUpRight, icon::kCalendar, icon::kCaretDoubleDown,
      icon::kCaretDown,    icon::kCaretLeft,         icon::kCaretRight,       icon::kCaretUp,  icon::kCheckCircle,
      icon::kCopy,         icon::kDotsThree,         icon::kDownload,         icon::kEye,      icon::kFilePlus,
      icon::kFileSearch,   icon::kFileText,          icon::kFingerprint,      icon::kFolder,   icon::kFolderOpen,
      icon::kImage,        icon::kInfo,              icon::kMagnifier,        icon::kMoon,     icon::kNotePencil,
      icon::kPaperclip,    icon::kPath,              icon::kPause,            icon::kPlay,     icon::kPushPin,
      icon::kShield,       icon::kStar,              icon::kStop,             icon::kSun,      icon::kTrash,
      icon::kWarning,      icon::kWarningOctagon,    icon::kClose,            icon::kOpenOut,  icon::kTreeStructure,
      icon::kSparkle,      icon::kAddressBook,       icon::kFilmStrip,        icon::kWaveform, icon::kExport};
  std::sort(v.begin(), v.end());
  return v;
}();

}  // namespace

std::span<const char16_t> icon_code_points() { return kPoints; }

bool has_icon(char16_t cp) { return std::binary_search(kPoints.begin(), kPoints.end(), cp); }

std::string icon_utf8(char16_t cp) {
  std::string s;
  s += static_cast<char>(0xE0 | (cp >> 12));
  s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (cp & 0x3F));
  return s;
}

}  // namespace halvoren::ui
