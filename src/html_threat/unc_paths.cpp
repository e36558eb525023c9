// Links to files on network shares: a UNC path (\\host\share) or a
// file:// URL makes Windows connect to the host when the body renders and
// authenticate to it with the user's NTLM credentials.
#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/html_threat/html_threat.hpp"
#include "src/office_threat/helpers.hpp"

namespace halvoren::html_threat {

using uicore::translatable;

namespace {

// The number of one dotted part; a part too large for 32 bits counts as 999.
std::uint64_t dotted_part(std::string_view s) {
  std::uint32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // 999 matches none of the ranges tested for internal addresses, so such a part can't make a host
  // internal through its own value. For example, "4294967296" overflows 32 bits and comes back as
  // 999.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 999;
  return v;
}

bool all_digits(std::string_view s) {
  // An empty part is not a number, so "10..0.1" is not taken for an IPv4 address although it
  // splits into four parts.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Expects the host in lower case and without outer dots, as the comparisons are exact. An empty
// host counts as internal.
bool is_internal_share_host(std::string_view h) {
  if (h.empty() || h == "localhost" || h.ends_with(".local")) return true;
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = h.find('.', from);
    // Empty parts are kept, so the number of parts is one more than the number of dots.
    parts.push_back(h.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() == 4 && std::all_of(parts.begin(), parts.end(), all_digits)) {
    const auto a = dotted_part(parts[0]);
    const auto b = dotted_part(parts[1]);
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
           (a == 192 && b == 168);
  }
  // A name without a dot is a single label, which is taken for a machine on the local network.
  return h.find('.') == std::string_view::npos;
}

void report_unc_paths(std::string_view text, std::string_view location, FindingAccumulator& acc) {
  // For callers that have not yet looked up which patterns occur in the text.
  report_unc_paths(text, location, acc, body_threat_patterns().present_in(text));
}

void report_unc_paths(std::string_view text, std::string_view location, FindingAccumulator& acc,
                      const PatternPresence& present) {
  if (text.empty()) return;
  // `present` must have been worked out from this same text: if neither flag is set, the searches
  // below do not run and nothing is reported.
  if (!present[static_cast<std::size_t>(BodyPattern::UncPath)] && !present[static_cast<std::size_t>(BodyPattern::FileUrl)]) {
    return;
  }
  const auto& re = body_threat_patterns();
  struct Reference {
    // Views rather than copies, so the list is good only while the text is.
    std::string_view host;
    std::string_view whole;
  };
  std::vector<Reference> refs;
  for (const auto& m : re[BodyPattern::UncPath].find_all(text)) {
    const std::string_view host = m.group(text, 1);
    // \\.\ opens the Windows device namespace, not a host.
    if (host == ".") continue;
    refs.push_back({host, m.group(text, 0)});
  }
  // Findings follow this order, UNC paths first and file URLs after them, not the order of their
  // positions in the text. Nothing is merged: a host named twice gives two references.
  for (const auto& m : re[BodyPattern::FileUrl].find_all(text)) refs.push_back({m.group(text, 1), m.group(text, 0)});

  for (const auto& r : refs) {
    std::string_view trimmed = r.host;
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    // The trimmed lower-case form serves only to classify the host, so "FILESERVER." is judged as
    // "fileserver". The finding shows the host as it was written, so a reader can search for it in
    // the body.
    const std::string h = office_threat::ascii_lower(trimmed);
    const std::string host_line = fmt::format("Host: {}", r.host);
    // The one decision that sets the severity: Info for an internal host, Critical for any other.
    if (is_internal_share_host(h)) {
      record_finding(acc, translatable("UNC path to internal host"), ThreatSeverity::Info, location, r.whole,
                     {host_line, translatable("Single-label or private-range host - links to an internal file server are "
                                              "ordinary and this is reported for completeness, not as a threat")});
    } else {
      record_finding(acc, translatable("UNC path to external host (NTLM credential exposure)"),
                     ThreatSeverity::Critical, location, r.whole,
                     {host_line, translatable("Windows authenticates automatically when this renders, sending the "
                                              "user's NTLM hash to the host")});
    }
  }
}

}  // namespace halvoren::html_threat
