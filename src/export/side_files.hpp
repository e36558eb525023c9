#pragma once
// The files an export leaves beside its output: the forensic report
// (<output>.report.txt), the list of messages kept only as stubs
// (<output>.unexported.csv) and the list of messages the filters left out
// (the withheld list). English, never translated. Each is written under a
// temporary name and renamed into place, so a failed write leaves no half
// file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/export/spool.hpp"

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
  std::string report_sha256;      // of the .report.txt as written
  std::string unexported_sha256;  // of the .unexported.csv; empty when none was written
  std::uint64_t messages = 0;
  std::uint64_t stubs = 0;
};

// " report_sha256={h}" and, when one was written, " unexported_sha256={h}":
// the custody words of the side files beside an export.
std::string side_file_hashes(const ExportSummary& s);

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
// The report's pieces, in file order: the head (up to the stub section's
// preamble when a PST has stubs), a stub's two lines (PST only), the
// integrity section's head, a message's line, the tail.
std::string report_head(const ExportReportDetails& details, const ReportFacts& facts);
std::string report_stub_lines(const UnexportedRow& stub);
std::string report_rows_head();
std::string report_row_line(const IntegrityRow& row);
std::string report_tail(ReportVariant variant);
std::string export_report_text(const ExportReportDetails& details, const ReportFacts& facts,
                               const std::vector<IntegrityRow>& rows, const std::vector<UnexportedRow>& stubs);

inline constexpr std::string_view kUnexportedCsvHeader =
    "index,source_node_id,received_utc,from,to,subject,has_attachments,reason\n";
std::string unexported_csv_line(const UnexportedRow& stub, const ListedRow* listed);
std::string unexported_csv_text(const std::vector<ListedRow>& list, const std::vector<UnexportedRow>& rows);
// "write unexported csv: {}" on failure.
std::optional<std::string> write_unexported_csv(const std::filesystem::path& output,
                                                const std::vector<ListedRow>& list,
                                                const std::vector<UnexportedRow>& rows);

inline constexpr std::string_view kWithheldCsvHeader =
    "source_archive,folder,received_utc,from,to,subject,has_attachments,item_id,reason\r\n";
std::string withheld_csv_line(std::string_view source_archive, const WithheldRow& row,
                              const std::optional<std::string>& date_label);
std::string withheld_csv_text(std::string_view source_archive, const std::vector<WithheldRow>& rows,
                              const std::optional<std::string>& date_label);
// The list's SHA-256, or "write withheld list {path}: {error}".
std::optional<std::string> write_withheld_csv(const std::filesystem::path& list_path, std::string_view source_archive,
                                              const std::vector<WithheldRow>& rows,
                                              const std::optional<std::string>& date_label, std::string* sha256);

// The report and the unexported list of an export being written: each
// message's lines go to scratch files as it is done, so nothing of the
// export list is held in memory; finish() writes both under their final
// names (temporary file, then rename), the list only when there are stubs.
class ExportSideFiles {
 public:
  static std::expected<ExportSideFiles, std::string> create(ReportVariant variant, ExportReportDetails details,
                                                            std::filesystem::path output);
  std::expected<void, std::string> add(const IntegrityRow& row);
  // A stub's report lines and its unexported-list row (its integrity row
  // is added as well, with add()).
  std::expected<void, std::string> add_stub(const UnexportedRow& stub, const ListedRow& listed);
  std::uint64_t messages() const { return messages_; }
  std::uint64_t stubs() const { return stubs_; }
  // "write report: {e}" or "write unexported csv: {e}" when it fails.
  std::expected<ExportSummary, std::string> finish(std::uint64_t output_size, const std::string& output_sha256);

 private:
  ExportSideFiles(ReportVariant variant, ExportReportDetails details, std::filesystem::path output, Spool rows,
                  Spool stubs, Spool unexported);
  ReportVariant variant_;
  ExportReportDetails details_;
  std::filesystem::path output_;
  Spool rows_, stub_lines_, unexported_;
  std::uint64_t messages_ = 0, stubs_ = 0;
};

// The withheld list of an export being gathered, row by row into a scratch
// file; commit() writes it under its name and gives its SHA-256.
class WithheldListWriter {
 public:
  static std::expected<WithheldListWriter, std::string> create(std::string source_archive,
                                                               std::optional<std::string> date_label);
  std::expected<void, std::string> add(const WithheldRow& row);
  std::uint64_t count() const { return count_; }
  std::uint64_t marked() const { return marked_; }
  std::uint64_t before_cutoff() const { return early_; }
  // "write withheld list {path}: {error}" when it fails.
  std::expected<std::string, std::string> commit(const std::filesystem::path& list_path);

 private:
  WithheldListWriter(std::string source_archive, std::optional<std::string> date_label, Spool lines)
      : source_(std::move(source_archive)), label_(std::move(date_label)), lines_(std::move(lines)) {}
  std::string source_;
  std::optional<std::string> label_;
  Spool lines_;
  std::uint64_t count_ = 0, marked_ = 0, early_ = 0;
};

// A whole text under its final name (temporary file, then rename).
std::optional<std::string> write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace halvoren::exports
