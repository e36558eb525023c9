/*
 * Names a payload's type by comparing its first bytes with known signatures, one after another,
 * and returning at the first match. What matches none is judged by its content: printable ASCII is
 * Text, the rest Unknown. The text test has to come last, since the openings of PDF, RTF and GIF
 * are printable themselves and would pass for text.
 */
#include "src/attachments/file_sniff.hpp"

#include <algorithm>
#include <initializer_list>

#include "lib/uicore/translate.hpp"

namespace halvoren::attachments {

namespace {

using uicore::translatable;

// The size is compared first, so a payload shorter than the signature is a mismatch and is not
// read past its end.
bool starts(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> sig) {
  return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
}

constexpr std::string_view archive_risk = translatable("Archive - may contain an executable; extract to a sandbox");
constexpr std::string_view exec_risk = translatable("Executable - never run unless sandboxed");

}  // namespace

FileTypeSniff sniff_file_type(std::span<const std::uint8_t> b) {
  if (starts(b, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}))
    return {{}, "PNG", translatable("Portable Network Graphics"), false, false};
  if (starts(b, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}))
    return {translatable("Legacy Office documents commonly carry VBA macros - inspect contents before opening"), "OLE2",
            translatable("OLE2 / CFB compound document (legacy Office .doc/.xls/.ppt or .msg)"), false, true};
  if (starts(b, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return {archive_risk, "7z", translatable("7-Zip archive"), false, true};
  if (starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return {archive_risk, "RAR", translatable("RAR archive"), false, true};
  if (starts(b, {'G', 'I', 'F', '8', '7', 'a'}) || starts(b, {'G', 'I', 'F', '8', '9', 'a'}))
    return {{}, "GIF", translatable("Graphics Interchange Format"), false, false};
  if (starts(b, {'%', 'P', 'D', 'F', '-'}))
    return {translatable("PDFs can embed JavaScript and launch actions - inspect, do not open in a default reader"), "PDF",
            translatable("Portable Document Format"), false, false};
  if (starts(b, {'{', '\\', 'r', 't', 'f', '1'}))
    return {translatable("RTF can carry OLE-embedded payloads (e.g. CVE-2017-11882) - inspect, do not open"), "RTF",
            translatable("Rich Text Format"), false, false};
  // A ZIP may open with any of three record marks; an archive without entries, for one, starts
  // with its end record.
  if (starts(b, {0x50, 0x4B, 0x03, 0x04}) || starts(b, {0x50, 0x4B, 0x05, 0x06}) || starts(b, {0x50, 0x4B, 0x07, 0x08}))
    return {translatable("ZIP container - may be an Office doc with macros or carry an executable"), "ZIP",
            translatable("ZIP container (also Office .docx/.xlsx/.pptx, .jar, .apk)"), false, true};
  if (starts(b, {0x7F, 'E', 'L', 'F'})) return {exec_risk, "ELF", translatable("Linux / Unix executable (ELF)"), true, false};
  // Both magic numbers appear in either byte order, since a Mach-O file is written in that of its
  // target machine; the last signature is the universal binary's.
  if (starts(b, {0xFE, 0xED, 0xFA, 0xCE}) || starts(b, {0xFE, 0xED, 0xFA, 0xCF}) || starts(b, {0xCE, 0xFA, 0xED, 0xFE}) ||
      starts(b, {0xCF, 0xFA, 0xED, 0xFE}) || starts(b, {0xCA, 0xFE, 0xBA, 0xBE}))
    return {exec_risk, "Mach-O", translatable("macOS executable (Mach-O)"), true, false};
  if (starts(b, {0x1F, 0x8B, 0x08})) return {archive_risk, "gzip", translatable("gzip-compressed data"), false, true};
  if (starts(b, {0xFF, 0xD8, 0xFF})) return {{}, "JPEG", translatable("JPEG image"), false, false};
  if (starts(b, {'M', 'Z'})) {
    // The PE offset is stored in bytes 60 to 63, so a shorter payload has none to follow.
    if (b.size() < 64) return {exec_risk, "PE", translatable("Windows executable (PE / MZ)"), true, false};
    // The offset is little-endian: 80 00 00 00 gives 128, and the payload then needs at least 132
    // bytes to hold the PE mark. In 64 bits, off + 4 cannot wrap even for an offset of 0xFFFFFFFF.
    const std::uint64_t off = std::uint64_t{b[60]} | std::uint64_t{b[61]} << 8 | std::uint64_t{b[62]} << 16 |
                              std::uint64_t{b[63]} << 24;
    if (off + 4 <= b.size() && b[off] == 'P' && b[off + 1] == 'E' && b[off + 2] == 0 && b[off + 3] == 0)
      return {exec_risk, "PE", translatable("Windows executable (PE: .exe / .dll / .scr / .sys)"), true, false};
    return {exec_risk, "MZ", translatable("DOS executable header (MZ) - may be a stub or legacy .com/.exe"), true, false};
  }
  const std::string_view unknown = translatable("Unknown / binary");
  // Without this test an empty payload would pass the loop below unchecked and be called Text.
  if (b.empty()) return {{}, "Unknown", unknown, false, false};
  const std::size_t n = std::min<std::size_t>(b.size(), 4096);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = b[i];
    // Tab, line feed, carriage return and 0x20 to 0x7E are accepted; a single other byte, such as
    // 0x00, within the first 4096 settles it as Unknown.
    if (!(c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E))) return {{}, "Unknown", unknown, false, false};
  }
  return {{}, "Text", translatable("Plain ASCII / UTF-8 text"), false, false};
}

}  // namespace halvoren::attachments
