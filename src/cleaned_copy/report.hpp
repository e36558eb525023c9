#pragma once
// The record of a cleaned copy: one removal row per attachment taken out,
// the folders not reproduced, each source's counters, and the two side
// files written beside the copy once it is committed: the removal ledger
// ("{output}.removals.csv") and the sanitisation report ("{output}.report.txt").
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/job.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/cleaned_copy/policy.hpp"

namespace halvoren::cleaned_copy {

struct RemovalRow {
  std::filesystem::path source_pst;
  std::string message_label;  // folder path, " / ", subject
  std::uint32_t source_node_id = 0;
  std::string filename;  // as the message carried it
  std::uint64_t size_bytes = 0;
  std::string sha256;
  RemovalRule rule = RemovalRule::NotAnAllowedType;
  std::optional<ThreatSeverity> severity;  // highest of all the verdict's findings
  std::string detail;
  std::string removed_utc;
};

struct SkippedFolder {
  std::string path;
  std::string reason;
  std::uint64_t message_count = 0;
};

struct CleanedSourceSummary {
  std::filesystem::path source_path;
  std::string top_folder_name;  // empty: one-to-one copy
  std::vector<SkippedFolder> skipped;
  std::uint64_t messages_written = 0;
  std::uint64_t attachments_seen = 0;
  std::uint64_t removed = 0;
  std::uint64_t not_examined = 0;
  // Kept attachments that were not examined (for the report's note).
  std::uint64_t not_examined_kept = 0;
  std::vector<RemovalRow> removals;
};

struct CleanedCopyResult {
  std::vector<CleanedSourceSummary> sources;  // without their rows
  std::filesystem::path output, ledger, report;
  std::vector<RemovalRow> removals;
  std::string output_sha256;
  std::uint64_t messages_written = 0, attachments_seen = 0, not_examined = 0;
};

// "%Y-%m-%dT%H:%M:%S.mmmZ" of now.
std::string utc_millis_now();

std::filesystem::path side_file_path(const std::filesystem::path& output, std::string_view suffix);
inline constexpr std::string_view kLedgerSuffix = ".removals.csv";
inline constexpr std::string_view kReportSuffix = ".report.txt";

std::string double_quote_marks(std::string_view text);
// The shared cell guard (platform::csv_formula_guard: formula quote, a line
// break one U+2424, no control character), quoted with inner quotes doubled.
std::string ledger_cell(std::string_view text);

std::string ledger_text(const std::vector<RemovalRow>& rows);
// The report; `produced_utc` is the time it names.
std::string report_text(const std::vector<CleanedSourceSummary>& sources, const SanitizePolicy& policy,
                        const std::filesystem::path& output, std::string_view output_sha256,
                        std::string_view produced_utc);
std::string removal_notice_text(const RemovalRow& row);

// Writes `text` to a new file at `path` (under a temporary name, renamed
// only where no file of that name exists).
std::expected<void, std::string> write_new_text_file(const std::filesystem::path& path, std::string_view text);

// Commits the copy, hashes it and writes the ledger and the report.
std::expected<CleanedCopyResult, std::string> write_sanitize_report(writer::PstWriter writer,
                                                                    std::vector<CleanedSourceSummary> sources,
                                                                    const SanitizePolicy& policy,
                                                                    const std::filesystem::path& output,
                                                                    const platform::CancelFlag& cancel);

}  // namespace halvoren::cleaned_copy
