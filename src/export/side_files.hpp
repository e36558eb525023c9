#pragma once
// The files an export leaves beside its output: the forensic report
// (<output>.report.txt), the list of messages kept only as stubs
// (<output>.unexported.csv) and the list of messages the filters left out
// (the withheld list). English, never translated. Each is written under a
// temporary name and renamed into place, so a failed write leaves no half
// file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::exports {

inline constexpr std::string_view kProgramVersion = "1.6.30";
inline constexpr std::string_view kStubHash = "(metadata-only stub; original not written)";

struct ExportReportDetails {
  std::string source_path;
  std::string folders;
  std::string session_id;
  std::string program_version = std::string(kProgramVersion);
  std::optional<std::string> source_sha256;
  std::optional<std::string> withheld_summary;
};

struct ExportSummary {
  std::filesystem::path output_path;
  std::filesystem::path report_path;
  std::string output_sha256;
  std::uint64_t messages = 0;
  std::uint64_t stubs = 0;
};

struct IntegrityRow {
  std::string hash;
  std::string date;
  std::string sender;
  std::uint64_t index = 0;
  std::string subject;
};

struct UnexportedRow {
  std::string subject;
  std::uint64_t index = 0;
  std::uint32_t node_id = 0;
  std::string reason;
};

// What the unexported list reads of the export list's row at `index` - 1.
struct ListedRow {
  std::string subject;
  std::string sender;
  std::string display_to;
  std::int64_t received = 0;
  bool has_attachment = false;
};

struct WithheldRow {
  std::string folder, from, to, subject, item_id;
  std::int64_t received = 0;
  bool has_attachments = false;
  bool marked = false;
  bool before_cutoff = false;
};

enum class ReportVariant : std::uint8_t { Mbox, Pst };

// Every CR and LF becomes one space.
std::string line_breaks_to_spaces(std::string_view text);
// The output's file name followed by `suffix`, in the output's folder.
std::filesystem::path side_file_path(const std::filesystem::path& output, std::string_view suffix);

struct ReportFacts {
  ReportVariant variant = ReportVariant::Mbox;
  std::optional<std::uint64_t> source_size;  // none: the line is left out
  std::filesystem::path output_path;
  std::uint64_t output_size = 0;
  std::string output_sha256;
  std::uint64_t messages = 0;
  std::uint64_t stubs = 0;
  std::int64_t generated_unix = 0;  // the "Generated" time
};
std::string export_report_text(const ExportReportDetails& details, const ReportFacts& facts,
                               const std::vector<IntegrityRow>& rows, const std::vector<UnexportedRow>& stubs);

std::string unexported_csv_text(const std::vector<ListedRow>& list, const std::vector<UnexportedRow>& rows);
// "write unexported csv: {}" on failure.
std::optional<std::string> write_unexported_csv(const std::filesystem::path& output,
                                                const std::vector<ListedRow>& list,
                                                const std::vector<UnexportedRow>& rows);

std::string withheld_csv_text(std::string_view source_archive, const std::vector<WithheldRow>& rows,
                              const std::optional<std::string>& date_label);
// The list's SHA-256, or "write withheld list {path}: {error}".
std::optional<std::string> write_withheld_csv(const std::filesystem::path& list_path, std::string_view source_archive,
                                              const std::vector<WithheldRow>& rows,
                                              const std::optional<std::string>& date_label, std::string* sha256);

// A whole text under its final name (temporary file, then rename).
std::optional<std::string> write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace halvoren::exports
