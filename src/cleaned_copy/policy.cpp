/*
 * Turns the typed card settings into a removal policy and applies that policy to one attachment at
 * a time. build_sanitize_policy parses both extension lists up front; scan_attachment_verdict then
 * reduces an attachment's bytes to findings and an examined flag, and decide_removal weighs name,
 * verdict and policy. Extensions from the card and from attachment names are compared by plain
 * equality, so parse_extension_list and policy_extension must keep producing the same form: A-Z
 * lower-cased, no leading dot. No state is kept between calls.
 */
#include "src/cleaned_copy/policy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/platform/quote.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/office_threat/analysis.hpp"
#include "src/office_threat/helpers.hpp"
#include "src/office_threat/triage.hpp"
#include "src/pdf_threat/pdf_threat.hpp"

namespace halvoren::cleaned_copy {

// NotUsed maps to no severity at all rather than to a very high one, and decide_removal skips its
// scanner step when the optional is empty.
std::optional<ThreatSeverity> threshold_severity(RemovalThreshold t) {
  switch (t) {
    case RemovalThreshold::CriticalOnly: return ThreatSeverity::Critical;
    case RemovalThreshold::WarningAndCritical: return ThreatSeverity::Warning;
    case RemovalThreshold::AnyFinding: return ThreatSeverity::Info;
    case RemovalThreshold::NotUsed: break;
  }
  return std::nullopt;
}

// The views point at string literals, so they stay valid for the whole run and report_text can use
// them as map keys.
std::string_view rule_text(RemovalRule r) {
  switch (r) {
    case RemovalRule::NotAnAllowedType: return "not-an-allowed-type";
    case RemovalRule::DeniedType: return "denied-type";
    case RemovalRule::ScannerVerdict: return "scanner-verdict";
    case RemovalRule::CouldNotBeExamined: break;
  }
  return "could-not-be-examined";
}

std::string_view severity_name(std::optional<ThreatSeverity> s) {
  if (!s) return "not scanned";
  switch (*s) {
    case ThreatSeverity::Info: return "informational finding";
    case ThreatSeverity::Warning: return "warning";
    case ThreatSeverity::Critical: break;
  }
  return "critical finding";
}

std::vector<VerdictFinding> verdict_findings(const std::vector<threat_findings::ThreatFindingItem>& items) {
  std::vector<VerdictFinding> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back({i.severity, i.title});
  return out;
}

// Each scanner runs under guarded_parse, and a failed result adds nothing and leaves examined as
// it was. Examined with no findings therefore differs from not examined: only the latter can reach
// the unexaminable rule in decide_removal. PDF findings come before content findings, which
// matters there for ties.
AttachmentVerdict scan_attachment_verdict(std::string_view name, Bytes bytes) {
  AttachmentVerdict v;
  const office_threat::AttachmentRoute route = office_threat::route_attachment(name, bytes);
  if (office_threat::route_has_pdf(route)) {
    auto r = office_threat::guarded_parse("PDF", [&] { return pdf_threat::scan_pdf_threats(bytes); });
    if (r && *r) {
      v.examined = true;
      auto f = verdict_findings(**r);
      v.findings.insert(v.findings.end(), f.begin(), f.end());
    }
  }
  if (office_threat::route_has_content(route)) {
    auto r = office_threat::guarded_parse("attachment",
                                          [&] { return office_threat::analyse_attachment_bytes(name, bytes); });
    if (r && r->examined) {
      v.examined = true;
      auto f = verdict_findings(r->findings);
      v.findings.insert(v.findings.end(), f.begin(), f.end());
    }
  }
  if (!v.examined) v.findings.clear();
  return v;
}

std::string_view file_name_part(std::string_view name) {
  const std::size_t at = name.find_last_of("/\\");
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

// The folder part is cut off first so that a dot in a folder name is not taken for the extension:
// "v1.2/readme" gives none, while "a.tar.GZ" gives "gz" and "a." gives none.
std::optional<std::string> policy_extension(std::string_view name) {
  const std::string_view part = file_name_part(name);
  const std::size_t dot = part.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view trimmed = uicore::trim_end_unicode(uicore::trim_start_unicode(part.substr(dot + 1)));
  if (trimmed.empty()) return std::nullopt;
  std::string ext(trimmed);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Starts empty instead of at Info, so that a list holding only Info findings can be told from an
// empty list.
std::optional<ThreatSeverity> highest_severity(const std::vector<VerdictFinding>& findings) {
  std::optional<ThreatSeverity> best;
  for (const auto& f : findings)
    if (!best || f.severity > *best) best = f.severity;
  return best;
}

// The rules are tried in a fixed order and the first match supplies the rule and reason: permitted
// types, always-removed types, scanner findings, then unexaminable. An extension on both lists is
// thus removed as a denied type. When nothing matches, remove is false and the rule field carries
// no meaning.
RemovalDecision decide_removal(std::string_view name, const AttachmentVerdict& verdict, const SanitizePolicy& policy) {
  const std::optional<std::string> ext = policy_extension(name);
  const auto listed = [&](const std::vector<std::string>& list) {
    return ext && std::find(list.begin(), list.end(), *ext) != list.end();
  };
  // With an allow-list in force a name without an extension is removed; without one it passes both
  // list checks, since listed() is false for it.
  if (policy.permitted_types) {
    if (!ext)
      return {true, RemovalRule::NotAnAllowedType, "the file has no extension, so its type could not be established"};
    if (!listed(*policy.permitted_types))
      return {true, RemovalRule::NotAnAllowedType, fmt::format(".{} is not among the permitted file types", *ext)};
  }
  if (listed(policy.always_removed))
    return {true, RemovalRule::DeniedType, fmt::format(".{} is on the list of types that are always removed", *ext)};
  if (policy.scanner_threshold) {
    // Picks the most severe finding at or above the threshold, the later one on a tie: Warning A,
    // Critical B, Critical C names C. The comparisons need ThreatSeverity's values to ascend from
    // Info to Critical.
    const VerdictFinding* named = nullptr;
    for (const auto& f : verdict.findings)
      if (f.severity >= *policy.scanner_threshold && (!named || f.severity >= named->severity)) named = &f;
    if (named)
      return {true, RemovalRule::ScannerVerdict, fmt::format("{}: {}", severity_name(named->severity), named->kind)};
  }
  if (!verdict.examined && policy.remove_unexaminable)
    return {true, RemovalRule::CouldNotBeExamined,
            "the attachment could not be examined, and policy does not permit unexaminable files"};
  return {};
}

namespace {

// The length of the separator (comma, semicolon, Unicode white space) at
// `i`, 0 when there is none.
std::size_t separator_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ',' || c == ';') return 1;
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C2 A0, n is
  // 2 and cp goes from 2 to (2 << 6) | 0x20 = 0xA0, the no-break space, so 2 is returned.
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  return uicore::is_unicode_white_space(cp) ? n : 0;
}

}  // namespace

// One bad piece rejects the whole list, while empty text gives an empty list and no error.
std::expected<std::vector<std::string>, std::string> parse_extension_list(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (const std::size_t n = separator_at(text, i)) {
      // Adjacent separators leave i equal to start, so no empty piece is stored between them.
      if (i > start) pieces.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  for (const std::string_view piece : pieces) {
    const auto bad = [&] {
      return std::unexpected(
          fmt::format("Invalid extension {}. Use extensions such as pdf, docx, exe.", platform::quoted_for_message(piece)));
    };
    // Only leading dots are dropped. An inner dot fails the character check below, so ".tar.gz" is
    // refused, and a piece made of dots alone is refused as empty.
    std::string_view rest = piece;
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    if (rest.empty()) return bad();
    std::string ext(rest);
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return bad();
    }
    // Compared after lower-casing, so "pdf .PDF" yields one entry.
    if (std::find(out.begin(), out.end(), ext) == out.end()) out.push_back(std::move(ext));
  }
  return out;
}

std::expected<SanitizePolicy, std::string> build_sanitize_policy(const PolicyFields& fields) {
  SanitizePolicy p;
  // Parsed even when only_keep_listed is off, so a bad piece in the allow text blocks the policy
  // either way.
  auto allow = parse_extension_list(fields.allow_extensions_text);
  if (!allow) return std::unexpected(allow.error());
  if (fields.only_keep_listed) {
    // An empty allow-list would remove every attachment, so it is refused here instead of being
    // put in force.
    if (allow->empty()) return std::unexpected(std::string(kEnterPermittedExtension));
    p.permitted_types = std::move(*allow);
  }
  auto deny = parse_extension_list(fields.deny_extensions_text);
  if (!deny) return std::unexpected(deny.error());
  p.always_removed = std::move(*deny);
  p.scanner_threshold = threshold_severity(fields.removal_threshold);
  p.remove_unexaminable = fields.remove_unexaminable;
  return p;
}

}  // namespace halvoren::cleaned_copy
