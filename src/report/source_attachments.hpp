#pragma once
// A message's attachments as report entries, read through the evidence
// source: each one is opened once to learn its kind and output name, and
// its bytes are streamed later, block by block, when its section reaches
// it. An attachment the source cannot read is an Unreadable entry with the
// reader's words; the list always has one entry per attachment.
#include <cstdint>
#include <vector>

#include "src/evidence/context/evidence_source.hpp"
#include "src/report/report_message.hpp"

namespace halvoren::report {

// `listing` is the message as open_message_listing gave it. The entries
// read through `source`, which must outlive them. Without a source every
// entry is "(unnamed attachment)", Unreadable: "archive not open for
// attachment reads".
inline constexpr std::string_view kArchiveNotOpen = "archive not open for attachment reads";
std::vector<ReportAttachment> source_report_attachments(evidence::EvidenceSource* source, std::uint64_t message,
                                                        const reading_pane::MessageSource& listing);

}  // namespace halvoren::report
