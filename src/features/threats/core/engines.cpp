// The one place where the HTML body checks and the PDF checks plug into
// the scan.
#include "src/features/threats/core/scan_job.hpp"
#include "src/html_threat/html_threat.hpp"
#include "src/pdf_threat/pdf_threat.hpp"

namespace halvoren::threats {

ThreatEngines built_in_engines() {
  ThreatEngines e;
  e.body = [](std::string_view html) { return html_threat::scan_message_body(html); };
  e.pdf = [](std::span<const std::uint8_t> bytes) -> std::expected<std::vector<ThreatFindingItem>, std::string> {
    auto r = pdf_threat::scan_pdf_threats(bytes);
    if (!r) return std::unexpected(r.error().joined());
    return std::move(*r);
  };
  return e;
}

}  // namespace halvoren::threats
