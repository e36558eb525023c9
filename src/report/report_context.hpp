#pragma once
// What a caller hands the PDF report writer besides the messages.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::report {

// Deleted-item recovery results, as the recovery section prints them.
struct ReportRecovery;

// One marked threat finding, already translated and in print order.
struct ReportThreat {
  std::string severity_label;
  std::string title;
  std::string file;
  std::string message;
  std::string location;
  std::string detail;
  std::vector<std::string> lines;
};

// What the report's messages are: the ones the examiner marked, every
// readable message of the archive, or those of one of its folders.
enum class ReportCoverage : std::uint8_t { Marked, WholeArchive, Folder };

struct ReportContext {
  std::optional<std::string> source_sha256;  // 64 lowercase hex digits, when computed
  std::filesystem::path source_path;         // the evidence the messages come from
  std::string session_id;
  std::string version;
  std::vector<std::string> unread_folders;
  std::vector<ReportThreat> threats;
  std::shared_ptr<const ReportRecovery> recovery;  // absent for most reports
  std::uint8_t language = 0;                 // report-language row of the word table
  ReportCoverage coverage = ReportCoverage::Marked;
  bool full_headers = false;
  bool include_attachments = false;
  // E-mail folders under examination: no output is ever written into them.
  std::vector<std::filesystem::path> examined_folders;
  // The archive's index did not open and its messages were salvaged from
  // its raw bytes: why the index did not open.
  std::optional<std::string> salvaged_because;
};

}  // namespace halvoren::report
