#pragma once
// What the threat scan said of one attachment, as the Attachments tab's
// "Threat scan" row and the PDF handler check show it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/evidence/message/attachment_actions.hpp"
#include "src/threat_findings/findings.hpp"

namespace halvoren::attachments_feature {

// The attachment is the one of message `node_id` with `attachment_id`;
// records without an id (saved before ids were kept), or an attachment
// without one, match by file name within that message.
// - no results: none;
// - listed as not examined (the first such record counts): flagged, with
//   the record's reason;
// - no finding names it: "Scanned by this tool with no findings. …" when
//   the scan examined any file, else none;
// - else the count, the critical count and up to four distinct titles in
//   byte order: flagged.
std::optional<reading_pane::ThreatLine> attachment_threat_summary(const threat_findings::ThreatScanResults* results,
                                                                  std::uint32_t node_id,
                                                                  std::optional<std::uint32_t> attachment_id,
                                                                  std::string_view file_name);

}  // namespace halvoren::attachments_feature
