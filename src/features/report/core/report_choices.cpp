/*
 * Turns report scopes and formats into names, extensions and labels, derives the default file stem
 * and folds a frame's clicks into the window state.
 */
#include "src/features/report/core/report_choices.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::report_feature {

std::string_view scope_name(ReportScope s) {
  switch (s) {
    case ReportScope::MarkedOnly: return "MarkedOnly";
    case ReportScope::WholeArchive: return "WholeArchive";
    case ReportScope::PerFolder: return "PerFolder";
  }
  // Reached only by a value that is no enumerator; it falls back to the scope a new window state
  // starts with.
  return "WholeArchive";
}

std::string_view format_name(ReportFormat f) {
  switch (f) {
    case ReportFormat::Pdf: return "Pdf";
    case ReportFormat::Csv: return "Csv";
    case ReportFormat::Json: return "Json";
    case ReportFormat::AllFormats: return "AllFormats";
  }
  return "Pdf";
}

std::string_view format_extension(ReportFormat f) {
  switch (f) {
    case ReportFormat::Csv: return "csv";
    case ReportFormat::Json: return "json";
    default: return "pdf";
  }
}

std::string_view format_label(ReportFormat f) {
  switch (f) {
    case ReportFormat::Csv: return uicore::translatable("CSV");
    case ReportFormat::Json: return uicore::translatable("JSON");
    case ReportFormat::AllFormats: return uicore::translatable("All formats");
    default: return uicore::translatable("PDF");
  }
}

std::string default_report_stem(const std::filesystem::path& evidence) {
  std::string stem = evidence.has_filename() ? evidence.stem().string() : std::string();
  // "mail.pst" gives "mail-report" and "mail.tar.gz" gives "mail.tar-report"; a path ending in a
  // slash has no file name and gives "evidence-report".
  if (stem.empty() || stem == "." || stem == "..") stem = "evidence";
  return stem + "-report";
}

void apply_pending_choices(ReportWindowState& state, const PendingChoices& pending, ReportOptions& defaults) {
  if (pending.scope) {
    state.scope = *pending.scope;
    // This must come before the format is applied: PerFolder clicked while Csv is set gives Pdf,
    // but a format clicked in the same frame still wins.
    if (state.scope != ReportScope::MarkedOnly) state.format = ReportFormat::Pdf;
  }
  if (pending.format) state.format = *pending.format;
  if (pending.full_headers) state.options.full_headers = defaults.full_headers = *pending.full_headers;
  if (pending.include_attachments)
    state.options.include_attachments = defaults.include_attachments = *pending.include_attachments;
}

}  // namespace halvoren::report_feature
