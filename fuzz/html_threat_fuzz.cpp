// One message's HTML body from outside bytes through the whole body scan:
// the cut at the size limit, the HTML pass with its attribute lookups, the
// share links and the remote hosts. The bytes are decoded as the scan job
// decodes a binary body (the first byte picks no code page, UTF-8, or
// windows-1251), so invalid UTF-8 reaches the patterns as well. The HTML
// pass with and without the which-patterns-occur filter must agree.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/html_threat/html_threat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::html_threat;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (data[0] % 3) {
    case 0: (void)scan_message_body(raw); break;  // not necessarily valid UTF-8
    case 1: (void)scan_message_body(html_body_text(bytes, std::nullopt)); break;
    default: (void)scan_message_body(html_body_text(bytes, 1251)); break;
  }
  // Passing over the patterns that occur nowhere must change nothing.
  if (raw.size() <= kBodyScanLimit) {
    FindingAccumulator filtered, unfiltered;
    PatternPresence all;
    all.set();
    scan_html_body(raw, filtered, body_threat_patterns().present_in(raw));
    report_unc_paths(raw, "HTML body", filtered, body_threat_patterns().present_in(raw));
    scan_html_body(raw, unfiltered, all);
    report_unc_paths(raw, "HTML body", unfiltered, all);
    if (filtered.entries.size() != unfiltered.entries.size()) __builtin_trap();
    for (auto a = filtered.entries.begin(), b = unfiltered.entries.begin(); a != filtered.entries.end(); ++a, ++b) {
      if (a->first != b->first || a->second.details != b->second.details ||
          a->second.occurrences != b->second.occurrences) {
        __builtin_trap();
      }
    }
  }
  (void)tag_attribute(raw, "src");
  return 0;
}
