#pragma once
// The one writer behind every PDF report: front sections, recovery results,
// marked threats, then one section per message, each on pages of its own.
// Pages are streamed to a temporary file beside the output as they end; the
// message count of an open-ended report is drawn on page 1 after the last
// message; with attachments the manifest is written before the PDF is
// renamed into place. Exhibit pages are imported right after their caption
// pages while the report is drawn (import_exhibit_pages), so nothing
// rewrites the finished file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/report/exhibits.hpp"
#include "src/report/report_canvas.hpp"
#include "src/report/report_context.hpp"

namespace halvoren::report {

// The forensic record of one message, gathered from the evidence.
struct ReportMessage;

// Where the messages come from: a prepared list (total known) or a stream
// over an archive or folder (total counted only at the end). next() gives
// the next message, valid until the following call, or null at the end;
// references that yield no message are skipped inside the source.
// What an open-ended report did not cover: the job was cancelled, or
// messages it was to include could not be read.
struct ReportShortfall {
  bool cancelled = false;
  std::vector<std::uint64_t> not_read;  // node ids of the messages not read
  std::vector<std::string> notes;       // the reasons, as the reader gave them
  bool complete() const { return !cancelled && not_read.empty() && notes.empty(); }
};

class ReportMessageSource {
 public:
  virtual ~ReportMessageSource() = default;
  virtual std::optional<std::uint64_t> total() const = 0;
  virtual const ReportMessage* next() = 0;
  // Asked once after the last message. Not complete (a cancel, a message
  // not read, or a part of one not read): page 1's count of an open-ended
  // report reads "{n} (INCOMPLETE: see the last page)" and a last page lists
  // the cancel, the node ids not read and the reasons.
  virtual ReportShortfall shortfall() const { return {}; }
};

// The section writers the report calls, in report order.
struct ReportSections {
  // Returns the place of the message count when the total is open.
  std::function<std::optional<DeferredPlace>(ReportCanvas&, const ReportContext&, std::optional<std::uint64_t> total,
                                             ReportExhibits*)>
      front;
  std::function<void(ReportCanvas&, const ReportRecovery&)> recovery;
  std::function<void(ReportCanvas&, const ReportContext&)> threats;
  std::function<void(ReportCanvas&, std::uint64_t n, std::optional<std::uint64_t> total, const ReportMessage&,
                     bool full_headers, ReportExhibits*)>
      message;
  // The attachments folder beside the report (default: "<stem> attachments").
  std::function<std::filesystem::path(const std::filesystem::path& output)> attachments_folder;
  // When set, every draw call of the report is recorded here.
  std::vector<DrawRecord>* record = nullptr;
};

std::filesystem::path default_attachments_folder(const std::filesystem::path& output);

// Writes the report to `output`. Errors: the output guard's refusal,
// "create pdf: {}", "bundled font: {}", "embed font: {}", the manifest's
// "attachments folder: {}" / "attachments manifest: {}", "save pdf: {}".
// A failure leaves no partial file and an older report intact.
std::expected<void, std::string> write_report_pdf(ReportMessageSource& source, const std::filesystem::path& output,
                                                  const ReportContext& context, const ReportSections& sections);

}  // namespace halvoren::report
