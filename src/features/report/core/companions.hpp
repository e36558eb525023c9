#pragma once
// The marked-email report's formats: the PDF (the report writer), and the
// CSV and JSON companions made here. Companions are UTF-8 without a
// byte-order mark, with LF line ends, written whole through a temporary
// file beside the target. Attachment sizes and hashes are read (streamed)
// before the text is made.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "src/features/report/core/report_choices.hpp"
#include "src/report/report_context.hpp"
#include "src/report/report_pdf.hpp"

namespace halvoren::report_feature {

inline constexpr std::string_view kReportSchema = "halvoren-pst-report/v1";

// The companions' texts (attachments as their entries hold them).
std::string report_csv_text(const std::vector<report::ReportMessage>& messages, const report::ReportContext& context);
std::string report_json_text(const std::vector<report::ReportMessage>& messages,
                             const report::ReportContext& context);

// Reads each streamed File or Message attachment once to learn its size
// and hash; one that stops becomes Unreadable with the reader's words.
void resolve_attachment_hashes(std::vector<report::ReportMessage>& messages);

// One format (Pdf, Csv or Json) at `path`; the error text otherwise.
// AllFormats is the caller's to expand.
std::expected<void, std::string> write_report_files(std::vector<report::ReportMessage>& messages,
                                                    const report::ReportContext& context, ReportFormat format,
                                                    const std::filesystem::path& path,
                                                    const report::ReportSections& sections);

}  // namespace halvoren::report_feature
