#pragma once
// Checks inside Office documents and compound-file streams, and the name
// tests the container inspections share. Each appends findings to the
// caller's list; none executes, decodes or decompresses what it finds.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/text_search/multi_pattern.hpp"
#include "src/office_threat/helpers.hpp"
#include "src/threat_findings/findings.hpp"

namespace halvoren::office_threat {

using threat_findings::ThreatFindingItem;
using threat_findings::ThreatSeverity;
using Findings = std::vector<ThreatFindingItem>;

inline constexpr std::array<std::string_view, 7> kVbaAutoRunEntryPoints = {
    "AutoOpen", "AutoExec", "AutoClose", "Document_Open", "Workbook_Open", "Auto_Open", "Workbook_Activate"};
inline constexpr std::array<std::string_view, 14> kImageNameExtensions = {
    ".exe", ".scr", ".lnk", ".hta", ".vbs", ".ps1", ".bat", ".cmd", ".msi", ".wsf", ".dll", ".jar", ".vbe", ".jse"};

// Entry point i is pattern 2i (ASCII) and 2i+1 (UTF-16LE); ASCII letters
// in either case. Built once per process.
const text_search::MultiPatternAutomaton& auto_run_needles();
// Extension i is pattern 3i (ASCII), 3i+1 (UTF-16LE), 3i+2 (UTF-16BE).
const text_search::MultiPatternAutomaton& image_name_needles();

// "VBA auto-run entry point" once per entry point found, in the order of
// first occurrence.
void find_vba_autorun_entry_points(Bytes bytes, std::string_view location, Findings& out);
// "Embedded executable" for bytes starting MZ; else, for an Ole10Native
// stream, "Embedded OLE package" with the packaged file's name.
void check_embedded_object(Bytes bytes, std::string_view location, Findings& out);
// word/, xl/ or ppt/vbaProject.bin, ASCII case-insensitive, exactly.
bool is_vba_project_part(std::string_view member_name);
// (decoy, real) for a name such as invoice.pdf.exe.
std::optional<std::pair<std::string, std::string>> double_extension_lure(std::string_view name);

}  // namespace halvoren::office_threat
