/*
 * Recognises shortcuts, OneNote notebooks, HTML pages and files known by a program or script
 * extension, and builds their findings. Signatures in the bytes and the extension of the name are
 * weighed together: either is enough to call a file a shortcut or a notebook, and the finding says
 * which of them was missing. analyse_other_attachment drives the checks in a fixed order and takes
 * the first branch that fits; is_html_attachment stands apart from it and only answers its caller.
 */
#include "src/office_threat/other_kinds.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/office_threat/containers.hpp"
#include "src/office_threat/script_checks.hpp"

namespace halvoren::office_threat {

using threat_findings::new_finding;
using uicore::translatable;

namespace {

// Four bytes of size, then the class id as it is stored: its leading fields are little-endian, so
// 00021401 appears as 01 14 02 00.
constexpr std::array<std::uint8_t, 20> kShellLinkHeader = {0x4C, 0x00, 0x00, 0x00, 0x01, 0x14, 0x02,
                                                           0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,
                                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::array<std::uint8_t, 16> kOneNoteSignature = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                                            0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
// The header of a OneNote FileDataStoreObject (an embedded file's bytes):
// {BDE316E7-2665-4511-A4C4-8D4D0B7A9EAC}.
constexpr std::array<std::uint8_t, 16> kOneNoteFileData = {0xE7, 0x16, 0xE3, 0xBD, 0x65, 0x26, 0x11, 0x45,
                                                           0xA4, 0xC4, 0x8D, 0x4D, 0x0B, 0x7A, 0x9E, 0xAC};

// What a shortcut's stored command line may start, searched in its first
// 64 KiB (ASCII and UTF-16LE alike: zero bytes are dropped first).
constexpr std::size_t kShortcutReadLimit = 65536;
// Kept in lower case because the text searched is lowered first. The last entry is two
// backslashes, the start of a network path.
constexpr std::array<std::string_view, 13> kShortcutMarkers = {
    "powershell", "cmd.exe", "cmd /c", "mshta", "wscript", "cscript", "rundll32", "regsvr32",
    "bitsadmin",  "certutil", "http://", "https://", "\\\\"};

// The size is compared first, so memcmp never reads past a file shorter than the signature; such a
// file simply does not match.
template <std::size_t N>
bool begins(Bytes b, const std::array<std::uint8_t, N>& sig) {
  return b.size() >= N && std::memcmp(b.data(), sig.data(), N) == 0;
}

// Counts matches that do not overlap, resuming 16 bytes after the start of each one. The step
// stays within the data because a match always has its full length there.
std::size_t occurrences(Bytes b, const std::array<std::uint8_t, 16>& needle) {
  std::size_t n = 0;
  for (auto it = b.begin();;) {
    it = std::search(it, b.end(), needle.begin(), needle.end());
    if (it == b.end()) return n;
    ++n;
    it += static_cast<std::ptrdiff_t>(needle.size());
  }
}

// Lists at most `shown` names: a, b, c with a limit of 2 gives "a, b, ...". The ellipsis appears
// only when something was left out.
std::string joined(const std::vector<std::string>& names, std::size_t shown) {
  std::string s;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) s += (i ? ", " : "") + names[i];
  if (names.size() > shown) s += ", ...";
  return s;
}

// The severity is Critical with or without the shell-link header, as the extension alone decides
// what Windows does on opening; `header` only changes the wording.
ThreatFindingItem shortcut_finding(std::string_view name, Bytes bytes, bool header) {
  std::string narrow;
  // The limit counts bytes of the file, not characters kept, so 64 KiB of UTF-16LE yields about 32
  // KiB of text. Dropping every zero also joins neighbouring strings that only zeros separated.
  for (std::size_t i = 0; i < bytes.size() && i < kShortcutReadLimit; ++i)
    if (bytes[i] != 0) narrow += static_cast<char>(bytes[i]);
  narrow = ascii_lower(narrow);
  std::vector<std::string> seen;
  for (auto m : kShortcutMarkers)
    if (narrow.find(m) != std::string::npos) seen.emplace_back(m);
  std::string detail = header ? "the attachment is a Windows shortcut (shell-link header)"
                              : "the attachment is named as a Windows shortcut (.lnk) but has no shell-link header";
  if (!seen.empty()) detail += fmt::format("; its stored command line or target names {}", joined(seen, seen.size()));
  return new_finding(translatable("Windows shortcut attachment"), ThreatSeverity::Critical, std::string(name), detail,
                     {translatable("opening a shortcut runs the program and the arguments stored in it, often "
                                   "powershell or cmd with a download"),
                      translatable("its icon and name can be any document's; nothing is run or followed here")});
}

ThreatFindingItem onenote_finding(std::string_view name, Bytes bytes, bool signature) {
  // Objects are counted over the whole file, while names are sought only in the first
  // kDiskImageScanLimit bytes. A large notebook can therefore show more objects than names.
  const std::size_t embedded = occurrences(bytes, kOneNoteFileData);
  const Bytes head = bytes.first(std::min<std::size_t>(bytes.size(), kDiskImageScanLimit));
  const std::vector<std::string> names = executable_names_in(head);
  std::string detail = fmt::format("{}; {} embedded file object(s)",
                                   signature ? "the attachment is a OneNote notebook (revision-store signature)"
                                             : "the attachment is named as a OneNote notebook (.one) but has no "
                                               "OneNote signature",
                                   embedded);
  if (!names.empty())
    detail += fmt::format("; executable or script names in its bytes: {}", joined(names, kImageNamesShown));
  detail += ". Its pages were not parsed: the embedded files were counted and their names read from the raw bytes";
  // One embedded object or one executable name is enough for Critical; a notebook with neither
  // stays a Warning.
  return new_finding(translatable("OneNote notebook attachment"),
                     embedded > 0 || !names.empty() ? ThreatSeverity::Critical : ThreatSeverity::Warning,
                     std::string(name), detail,
                     {translatable("a notebook can hold files behind a 'double-click to view' picture; the file "
                                   "runs when it is opened from the page"),
                      translatable("notebooks are not mailed between people as often as documents are")});
}

}  // namespace

bool is_shell_link(Bytes bytes) { return begins(bytes, kShellLinkHeader); }
bool is_onenote(Bytes bytes) { return begins(bytes, kOneNoteSignature); }

// The extension is tried first and settles the matter for page names and for hta. Any other
// extension, or none, falls through to the contents, so a page named notes.txt is still
// recognised.
bool is_html_attachment(std::string_view name, Bytes bytes) {
  if (const auto ext = attachment_extension(name)) {
    // Must come before the content test, because an HTML application may well begin with "<html"
    // and would then be taken for a page.
    if (*ext == "hta") return false;
    if (*ext == "htm" || *ext == "html" || *ext == "xhtml" || *ext == "shtml") return true;
  }
  std::size_t i = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  // `i` never passes the size, so the subtraction cannot wrap, and an empty file gives an empty
  // head. The 1024 bytes are counted from the first byte that is not blank.
  const std::size_t n = std::min<std::size_t>(bytes.size() - i, 1024);
  const std::string head = ascii_lower(std::string_view(reinterpret_cast<const char*>(bytes.data() + i), n));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

// The hta text promises that the script content is checked below, so a caller has to follow it
// with check_script_content, as analyse_other_attachment does.
ThreatFindingItem executable_by_name_finding(std::string_view name, std::string_view ext) {
  if (ext == "hta")
    return new_finding(translatable("HTML application attachment"), ThreatSeverity::Critical, std::string(name),
                       "named .hta: Windows opens it with mshta.exe, which runs its script outside the browser",
                       {translatable("an HTML application runs script with the user's full rights, without the "
                                     "browser's sandbox or prompt"),
                        translatable("there is no reason to mail one; its script content is checked below")});
  return new_finding(translatable("Executable attachment"), ThreatSeverity::Critical, std::string(name),
                     fmt::format("named .{}, a kind Windows runs as a program when it is opened; its bytes are no "
                                 "Windows executable image this scan recognises",
                                 ext),
                     {translatable("the name decides what Windows does with the file on a double-click"),
                      translatable("most mail gateways strip these, so one that arrived intact is worth explaining")});
}

// Shortcut comes before notebook, and both before the extension lists. A file with the shell-link
// header is a shortcut whatever its name, and one named .lnk is a shortcut even when it carries
// the OneNote signature.
AnalysisOutcome analyse_other_attachment(std::string_view name, Bytes bytes) {
  AnalysisOutcome r;
  // May be empty. Comparing an empty optional with "lnk" or "one" is simply false, but the later
  // branches test it before they dereference it.
  const auto ext = attachment_extension(name);
  const bool link = is_shell_link(bytes);
  const bool one = is_onenote(bytes);
  if (link || ext == "lnk") {
    r.findings.push_back(shortcut_finding(name, bytes, link));
  } else if (one || ext == "one") {
    r.findings.push_back(onenote_finding(name, bytes, one));
  } else if (ext && is_executable_extension(*ext)) {
    r.findings.push_back(executable_by_name_finding(name, *ext));
    // Pushed after the executable finding so that the script results follow the text that
    // announces them.
    if (*ext == "hta") check_script_content(name, bytes, "whole file", r.findings);
  } else if (ext && is_script_extension(*ext)) {
    check_script_content(name, bytes, "whole file", r.findings);
  } else {
    // Returns before `examined` is set, so the caller sees the reason and not a file that passed
    // its checks.
    r.reason = std::string(kNoCheckForKind);
    return r;
  }
  r.examined = true;
  return r;
}

}  // namespace halvoren::office_threat
