/*
 * Turns raw stream bytes and member names into findings, using two needle automatons and a few
 * name tests. Each automaton is built on first use and then shared by its callers. A match comes
 * back as a pattern number, so the order in which patterns are pushed must agree with the
 * arithmetic that maps the number to a name. The stream checks append to the caller's list and add
 * nothing when nothing matches, while the name tests only return an answer and leave the finding
 * to their caller.
 */
#include "src/office_threat/office_checks.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/shell/panic.hpp"

namespace halvoren::office_threat {

using uicore::translatable;

namespace {

// Puts a zero after each character, so "ab" becomes 61 00 62 00. This is UTF-16LE only while the
// input is pure ASCII.
std::string utf16le(std::string_view ascii) {
  std::string s;
  for (char c : ascii) {
    s += c;
    s += '\0';
  }
  return s;
}

// The zero goes first here, so "ab" becomes 00 61 00 62.
std::string utf16be(std::string_view ascii) {
  std::string s;
  for (char c : ascii) {
    s += '\0';
    s += c;
  }
  return s;
}

// A view over the caller's bytes without a copy; it must not outlive them.
std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

constexpr std::array<std::string_view, 19> kDecoyExtensions = {
    "pdf", "doc", "xls", "ppt", "txt", "rtf", "csv", "jpg", "png", "gif",
    "htm", "xml", "msg", "eml", "docx", "xlsx", "pptx", "jpeg", "html"};

// Works on code points so that multi-byte blanks such as U+00A0 or U+3000 are trimmed as one unit.
// The input is sanitised first because a file name may hold invalid UTF-8. Blanks inside the part
// stay, and only ASCII letters are lowered.
std::string trim_lower(std::string_view part) {
  std::u32string u = platform::utf8_to_utf32(platform::sanitize_utf8(part));
  auto space = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
  };
  std::size_t a = 0, b = u.size();
  while (a < b && space(u[a])) ++a;
  while (b > a && space(u[b - 1])) --b;
  return ascii_lower(platform::utf32_to_utf8(u.substr(a, b - a)));
}

}  // namespace

// The two pushes per name fix the numbering that find_vba_autorun_entry_points undoes with
// m.pattern / 2 and m.pattern % 2.
const text_search::MultiPatternAutomaton& auto_run_needles() {
  static const text_search::MultiPatternAutomaton needles = [] {
    std::vector<std::string> p;
    for (auto name : kVbaAutoRunEntryPoints) {
      const std::string lower = ascii_lower(name);
      p.push_back(lower);
      p.push_back(utf16le(lower));
    }
    text_search::MultiPatternAutomaton a(p, true);
    // Seven names in two encodings make 14. Any other count would break the mapping from pattern
    // number to name, so the process stops instead of reporting the wrong entry point.
    if (a.pattern_count() != 14) shell::panic("static auto-run needles compile");
    return a;
  }();
  return needles;
}

const text_search::MultiPatternAutomaton& image_name_needles() {
  static const text_search::MultiPatternAutomaton needles = [] {
    std::vector<std::string> p;
    for (auto ext : kImageNameExtensions) {
      p.emplace_back(ext);
      p.push_back(utf16le(ext));
      p.push_back(utf16be(ext));
    }
    text_search::MultiPatternAutomaton a(p, true);
    // Fourteen extensions in three encodings make 42; the pattern numbers are only meaningful if
    // all of them were taken.
    if (a.pattern_count() != 42) shell::panic("static image-name needles compile");
    return a;
  }();
  return needles;
}

void find_vba_autorun_entry_points(Bytes bytes, std::string_view location, Findings& out) {
  std::array<bool, 7> seen{};
  auto_run_needles().for_each_non_overlapping(as_text(bytes), [&](const text_search::PatternSpan& m) {
    // Pattern 5, for example, gives index 2 (AutoClose), and its odd number marks the UTF-16LE
    // form. Both encodings share one slot, so a name present in both is reported once, with the
    // encoding met first.
    const std::size_t i = m.pattern / 2;
    if (seen[i]) return true;
    seen[i] = true;
    out.push_back(threat_findings::new_finding(
        translatable("VBA auto-run entry point"), ThreatSeverity::Critical, std::string(location),
        fmt::format("'{}' found in this stream ({})", kVbaAutoRunEntryPoints[i], m.pattern % 2 == 0 ? "ASCII" : "UTF-16LE"),
        {translatable("this routine runs the moment the document is opened and macros are enabled - the victim never chooses to run it"),
         translatable("the name was recovered from raw stream bytes; read the macro source in an isolated environment to see what it does")}));
    // False once all seven names have been seen, since no later match could add a finding.
    return !std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
  });
}

// The MZ test comes first and returns, so a stream gets at most one of the two findings. The
// package branch looks for the stream name inside `location`, so callers must include it there.
void check_embedded_object(Bytes bytes, std::string_view location, Findings& out) {
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    out.push_back(threat_findings::new_finding(
        translatable("Embedded executable"), ThreatSeverity::Critical, std::string(location),
        "the contents begin with an MZ/PE header - a Windows executable is stored inside this document",
        {translatable("documents do not legitimately carry program images"),
         translatable("typically dropped and run by the macro that ships alongside it")}));
    return;
  }
  if (ascii_lower(location).find("ole10native") == std::string::npos || bytes.size() < 8) return;
  // The name is sought from offset 6 up to offset 266 at most, which is 260 bytes including its
  // terminator. The size test above keeps offset 6 inside the data.
  const std::size_t stop = std::min<std::size_t>(bytes.size(), 266);
  const auto begin = bytes.begin() + 6;
  const auto nul = std::find(begin, bytes.begin() + static_cast<std::ptrdiff_t>(stop), std::uint8_t{0});
  // No zero within the window, or one right at its start, means there is no usable name, and
  // nothing is reported.
  if (nul == bytes.begin() + static_cast<std::ptrdiff_t>(stop) || nul == begin) return;
  const std::string name = platform::sanitize_utf8(
      std::string_view(reinterpret_cast<const char*>(&*begin), static_cast<std::size_t>(nul - begin)));
  const auto ext = attachment_extension(name);
  const ThreatSeverity sev =
      ext && is_executable_or_script_extension(*ext) ? ThreatSeverity::Critical : ThreatSeverity::Warning;
  out.push_back(threat_findings::new_finding(
      translatable("Embedded OLE package"), sev, std::string(location),
      fmt::format("packaged object, original filename '{}'", display_safe_text(name)),
      {translatable("an OLE Package embeds an arbitrary file that runs when the icon in the document is double-clicked"),
       translatable("the icon caption in the document can say anything; this is the real name")}));
}

bool is_vba_project_part(std::string_view member_name) {
  const std::string lower = ascii_lower(member_name);
  return lower == "word/vbaproject.bin" || lower == "xl/vbaproject.bin" || lower == "ppt/vbaproject.bin";
}

// Splits at every dot: "invoice.pdf.exe" gives invoice, pdf, exe. The last part must be an
// executable or script extension, and a part between the first and the last must be a known decoy.
// Trimming makes "invoice.pdf   .exe" match too. The first part is never taken as a decoy, and
// with several decoys the leftmost is returned.
std::optional<std::pair<std::string, std::string>> double_extension_lure(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const auto dot = name.find('.', from);
    if (dot == std::string_view::npos) {
      parts.push_back(name.substr(from));
      break;
    }
    parts.push_back(name.substr(from, dot - from));
    from = dot + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  const std::string real = trim_lower(parts.back());
  if (!is_executable_or_script_extension(real)) return std::nullopt;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    const std::string decoy = trim_lower(parts[i]);
    if (std::find(kDecoyExtensions.begin(), kDecoyExtensions.end(), decoy) != kDecoyExtensions.end()) {
      return std::make_pair(decoy, real);
    }
  }
  return std::nullopt;
}

}  // namespace halvoren::office_threat
