#pragma once
// The one gathering of a report message, for every kind of evidence: the
// message as the evidence source opens it (the reading pane's
// MessageSource) becomes a ReportMessage that no longer needs the archive
// (but for its attachments' bytes, streamed through the same source while
// the message's section is written).
//
// A store's message follows the store rules (the sender search, the body
// rules, the canonical EML hash); a loose message (MSG, EML, an OLM
// member) the loose rules: its plain body, else its HTML body as text, and
// the hash of its file when one is known ("(unavailable)" otherwise).
// Dates are printed in UTC.
#include <cstdint>
#include <optional>
#include <string>

#include "src/evidence/context/evidence_source.hpp"
#include "src/report/report_message.hpp"

namespace halvoren::report_feature {

inline constexpr std::string_view kNoSmtpAddress = "(no SMTP address available)";
inline constexpr std::string_view kHashUnavailable = "(unavailable)";

struct GatherInput {
  evidence::SourceKind kind = evidence::SourceKind::PstStore;
  // A loose message's file hash, when known.
  std::optional<std::string> file_sha256;
};

// `message` is what `source` opened for row `id`; the attachment entries
// read through `source` (which must outlive the record's section). Without
// a source every attachment is Unreadable ("archive not open for
// attachment reads").
report::ReportMessage gather_report_message(evidence::EvidenceSource* source, std::uint64_t id,
                                            const reading_pane::MessageSource& message, const GatherInput& in = {});

// The body a report prints: the text and whether it was rendered from HTML.
struct ReportBody {
  std::string text;
  bool html = false;
};
ReportBody report_body(const bodies::MessagePropertySource& props, evidence::SourceKind kind);
// The sender address of a store's message by the report's search.
std::string report_sender_email(const bodies::MessagePropertySource& props);

}  // namespace halvoren::report_feature
