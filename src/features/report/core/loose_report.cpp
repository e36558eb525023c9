/*
 * Copies the marked messages out of a loose listing, names the PDF, and turns the copies into
 * report messages. loose_report_entries or single_report_entry makes the entries;
 * gather_loose_messages then opens each one again by its id and falls back on the copied record.
 * The id is a position in the listing, so the source has to number its messages in the same way.
 */
#include "src/features/report/core/loose_report.hpp"

#include "lib/platform/utf.hpp"
#include "src/evidence/message/message.hpp"
#include "src/features/report/core/gather.hpp"

namespace halvoren::report_feature {

std::vector<LooseReportEntry> loose_report_entries(const std::vector<loose::EmailEntry>& entries,
                                                   const marks::LooseMarkStore& marks) {
  std::vector<LooseReportEntry> out;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const loose::EmailEntry& e = entries[k];
    if (!marks::is_loose_file_marked(marks, e.rel_path)) continue;
    // `k` counts the whole listing, not the marked part: with only places 2 and 5 marked, the ids
    // are 2 and 5.
    out.push_back(LooseReportEntry{k, e.rel_path, e.sha256, e.parsed});
  }
  return out;
}

LooseReportEntry single_report_entry(const loose::ParsedEmail& message, std::optional<std::string> sha256) {
  return LooseReportEntry{0, ".", std::move(sha256), message};
}

std::string loose_report_file_name(const std::filesystem::path& source) {
  std::filesystem::path p = source;
  // "/cases/mail/" has an empty last component, so its parent "/cases/mail" supplies the stem
  // "mail"; a bare root still has none and becomes "evidence".
  if (!p.has_filename()) p = p.parent_path();  // a folder given with its trailing slash
  std::string stem = p.has_filename() ? p.stem().string() : std::string();
  if (stem.empty() || stem == "." || stem == ".." || !platform::is_valid_utf8(stem)) stem = "evidence";
  return stem + "-report.pdf";
}

std::vector<report::ReportMessage> gather_loose_messages(evidence::EvidenceSource& source,
                                                        const std::vector<LooseReportEntry>& entries,
                                                        const platform::CancelFlag& cancel) {
  std::vector<report::ReportMessage> out;
  const evidence::SourceKind kind = source.kind();
  for (const LooseReportEntry& e : entries) {
    // Messages gathered before the cancel are still returned.
    if (cancel.cancelled()) break;
    GatherInput in{kind, e.sha256};
    auto opened = source.open_message(e.id);
    // A file that does not read again: the record the listing holds stands
    // in (its attachments' bytes, when not held, then read as not readable).
    const reading_pane::MessageSource message =
        opened ? std::move(*opened) : reading_pane::source_from_parsed_email(e.stored);
    out.push_back(gather_report_message(&source, e.id, message, in));
  }
  return out;
}

}  // namespace halvoren::report_feature
