#include "src/threat_findings/findings.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace halvoren::threat_findings {

std::string_view severity_word(ThreatSeverity s) {
  switch (s) {
    case ThreatSeverity::Critical: return "critical";
    case ThreatSeverity::Warning: return "warning";
    case ThreatSeverity::Info: break;
  }
  return "info";
}

ThreatSeverity severity_from_number(std::uint8_t n) {
  return n == 2 ? ThreatSeverity::Critical : n == 1 ? ThreatSeverity::Warning : ThreatSeverity::Info;
}

ThreatFindingItem new_finding(std::string_view title, ThreatSeverity severity, std::string location,
                              std::string detail, std::initializer_list<std::string_view> lines) {
  ThreatFindingItem f;
  f.title = std::string(title);
  f.severity = severity;
  f.location = std::move(location);
  f.detail = std::move(detail);
  for (auto l : lines) f.explanation.emplace_back(l);
  return f;
}

ThreatFindingItem new_warning(std::string_view title, std::string location, std::string detail,
                              std::initializer_list<std::string_view> lines) {
  return new_finding(title, ThreatSeverity::Warning, std::move(location), std::move(detail), lines);
}

void sort_for_display(std::vector<ScanFinding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const ScanFinding& a, const ScanFinding& b) {
    if (a.item.severity != b.item.severity) return a.item.severity > b.item.severity;
    // Byte order: compare as unsigned bytes, not as (signed) char.
    return std::lexicographical_compare(
        a.filename.begin(), a.filename.end(), b.filename.begin(), b.filename.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
}

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool is_partial_finding(const ThreatFindingItem& item) {
  if (std::find(item.explanation.begin(), item.explanation.end(), kPartlyExaminedLine) != item.explanation.end())
    return true;
  const std::string t = lower_ascii(item.title);
  for (std::string_view says : {"not examined", "partly", "not fully", "ended early"})
    if (t.find(says) != std::string::npos) return true;
  static constexpr std::string_view kStops[] = {
      "Decompression bomb suspected",  "Encrypted archive member",      "Archive structure NOT UNDERSTOOD",
      "Archive member count EXCEEDS LIMIT", "Enumeration incomplete",   "Declared size EXCEEDS the read budget",
      "Body too large to scan in full"};
  return std::find(std::begin(kStops), std::end(kStops), item.title) != std::end(kStops);
}

std::size_t partly_examined_count(const ThreatScanResults& r) { return r.partly_examined + r.bodies_partly; }

std::uint64_t attachments_not_examined(const ThreatScanResults& r) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const auto& k : r.skips)
    if (k.attachment_id) seen.emplace_back(k.node_id, *k.attachment_id);
  std::sort(seen.begin(), seen.end());
  return static_cast<std::uint64_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
}

std::uint64_t items_not_examined(const ThreatScanResults& r) {
  std::uint64_t other = 0;
  for (const auto& k : r.skips) other += !k.attachment_id;
  return attachments_not_examined(r) + other;
}

std::string coverage_custody_detail(const ThreatScanResults& r) {
  return fmt::format(
      "examined={} partly={} unexamined={} findings={} headers={} bodies={} attachments={} attachments_partly={} "
      "attachments_unexamined={}",
      items_examined(r), partly_examined_count(r), items_not_examined(r), r.findings.size(), r.headers_examined,
      r.bodies_examined, r.examined, r.partly_examined, attachments_not_examined(r));
}

std::size_t partly_examined_from_findings(const ThreatScanResults& r) {
  std::vector<const ScanFinding*> partly;
  for (const auto& f : r.findings) {
    if (f.filename == "(message)" || !is_partial_finding(f.item)) continue;
    const bool seen = std::any_of(partly.begin(), partly.end(), [&](const ScanFinding* p) {
      return same_attachment(p->node_id, p->attachment_id, p->filename, f.node_id, f.attachment_id, f.filename);
    });
    if (!seen) partly.push_back(&f);
  }
  return partly.size();
}

std::uint64_t items_examined(const ThreatScanResults& r) {
  return r.examined + r.headers_examined + r.bodies_examined;
}

std::string threat_scan_summary(const ThreatScanResults& r) {
  std::size_t c = 0, w = 0, i = 0;
  for (const auto& f : r.findings) {
    switch (f.item.severity) {
      case ThreatSeverity::Critical: ++c; break;
      case ThreatSeverity::Warning: ++w; break;
      case ThreatSeverity::Info: ++i; break;
    }
  }
  std::string s = fmt::format("{} item(s) examined", items_examined(r));
  if (r.headers_examined || r.bodies_examined)
    s += fmt::format(" ({} message header(s), {} HTML body(ies), {} attachment(s))", r.headers_examined,
                     r.bodies_examined, r.examined);
  s += fmt::format(" \u00b7 {} critical, {} warning, {} info", c, w, i);
  if (const std::size_t p = partly_examined_count(r); p > 0)
    s += fmt::format(" \u00b7 {} PARTLY EXAMINED (only what the limits allowed was read)", p);
  if (!r.skips.empty()) {
    s += fmt::format(" \u00b7 {} NOT EXAMINED (see below - these are not clean results)", items_not_examined(r));
  }
  return s;
}

bool same_attachment(std::uint32_t node_id, const std::optional<std::uint32_t>& attachment_id,
                     std::string_view filename, std::uint32_t other_node,
                     const std::optional<std::uint32_t>& other_id, std::string_view other_filename) {
  if (node_id != other_node) return false;
  if (attachment_id && other_id) return *attachment_id == *other_id;
  return filename == other_filename;
}

std::vector<const ScanFinding*> findings_for_attachment(const ThreatScanResults& results,
                                                        std::uint32_t node_id,
                                                        const std::optional<std::uint32_t>& attachment_id,
                                                        std::string_view filename) {
  std::vector<const ScanFinding*> out;
  for (const auto& f : results.findings) {
    if (same_attachment(node_id, attachment_id, filename, f.node_id, f.attachment_id, f.filename)) {
      out.push_back(&f);
    }
  }
  return out;
}

}  // namespace halvoren::threat_findings
