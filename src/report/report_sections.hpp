#pragma once
// The sections of every PDF report, drawn on the report canvas in the
// report language: the front pages (what the report is, its source, its
// attachments folder, what could not be read, its limits), the recovery
// results, the marked threats, and one section per message (sender and
// origin, authentication verdicts, recipients, attachments with their
// SHA-256 and exhibits, body, headers, references, exhibit pages).
//
// default_report_sections() is the one table every report caller hands
// write_report_pdf; no caller builds its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/report/exhibits.hpp"
#include "src/report/report_canvas.hpp"
#include "src/report/report_context.hpp"
#include "src/report/report_message.hpp"
#include "src/report/report_pdf.hpp"

namespace halvoren::report {

// The sections below, the attachments folder from attachments_folder_for.
ReportSections default_report_sections();

std::optional<DeferredPlace> write_front_sections(ReportCanvas& canvas, const ReportContext& context,
                                                  std::optional<std::uint64_t> total, const ReportExhibits* exhibits);
void write_threats_section(ReportCanvas& canvas, const std::vector<ReportThreat>& threats);
void write_recovery_section(ReportCanvas& canvas, const ReportRecovery& recovery);
void write_message_section(ReportCanvas& canvas, std::uint64_t index, std::optional<std::uint64_t> total,
                           const ReportMessage& message, bool full_headers, ReportExhibits* exhibits);

// "name <email>", the one that is there, else "(unknown recipient)" in the
// report language.
std::string recipient_text(std::uint8_t language, std::string_view name, std::string_view email);
// "0x000001f400 High": the offset as at least 10 hex digits and the
// confidence word.
std::string recovered_offset_label(std::uint8_t language, const checkpoints::RecoveredItem& item);
// The artefacts a recovery listing shows at most.
inline constexpr std::size_t kRecoveryListedArtifacts = 200;

}  // namespace halvoren::report
