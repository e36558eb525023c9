#pragma once
// The attachments that no container inspection takes: Windows shortcuts,
// OneNote notebooks, programs and scripts known only by their name, and
// HTML pages (which the caller hands to the HTML body checks). Whatever
// else is left is "not examined" with the reason `kNoCheckForKind`, never
// passed over in silence.
#include <string_view>

#include "src/office_threat/analysis.hpp"

namespace halvoren::office_threat {

// The skip reason of an attachment that no check applies to.
inline constexpr std::string_view kNoCheckForKind = "no check for this kind";

// The shell-link header: size 0x4C and the class id
// 00021401-0000-0000-C000-000000000046.
bool is_shell_link(Bytes bytes);
// The OneNote revision-store file signature
// {7B5C52E4-D88C-4DA7-AEB1-5378D02996D3}.
bool is_onenote(Bytes bytes);
// An HTML page by its name (.htm, .html, .xhtml, .shtml) or by its first
// KiB ("<!doctype html", "<html" after white space and a byte-order mark).
// An HTML application (.hta) is a program, not a page.
bool is_html_attachment(std::string_view name, Bytes bytes);

// "Executable attachment" for a name whose extension is a program kind
// (Critical); an .hta names the HTML application host.
ThreatFindingItem executable_by_name_finding(std::string_view name, std::string_view ext);

// The checks of an attachment the routing sends nowhere: a shortcut, a
// OneNote notebook, a program or a script by its name. Not examined, with
// `kNoCheckForKind`, when none of them applies.
AnalysisOutcome analyse_other_attachment(std::string_view name, Bytes bytes);

}  // namespace halvoren::office_threat
