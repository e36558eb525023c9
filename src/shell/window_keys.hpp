#pragma once
// The keys of the child windows that more than their own feature names: the
// program's window tests save them and features point at them (a findings
// card names the window it opens). The feature that draws each window
// uses the same constant.
namespace halvoren::shell {

inline constexpr const char* kFindWindowKey = "halvoren_pst_archive_search";  // Find in Archive
inline constexpr const char* kFindingsWindowKey = "findings_catalog_modal";   // Findings
inline constexpr const char* kActivityWindowKey = "activity_log_modal";       // Activity / Chain of Custody
inline constexpr const char* kReportWindowKey = "halvoren_pst_report";         // Generate Forensic Report

}  // namespace halvoren::shell
