// Risk labels of one URL found in a PDF, read as text: nothing is resolved
// or fetched.
#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/office_threat/helpers.hpp"
#include "src/pdf_threat/pdf_threat.hpp"

namespace halvoren::pdf_threat {

using uicore::translatable;

namespace {

bool parses_as_ip(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  // Sixteen bytes are what an IPv6 address needs; an IPv4 one takes four.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool is_ip_host(const std::string& host) {
  if (parses_as_ip(host)) return true;
  return host.size() >= 2 && host.front() == '[' && host.back() == ']' && parses_as_ip(host.substr(1, host.size() - 2));
}

// The script class of a character, or none (digits, '-', '.', ...).
std::optional<std::string_view> script_class(char32_t cp) {
  // Only unaccented Latin letters count. An é (U+00E9) has no class, so it cannot make a host
  // mixed.
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) return "Latin";
  if (cp >= 0x0400 && cp <= 0x04FF) return "Cyrillic";
  if (cp >= 0x0370 && cp <= 0x03FF) return "Greek";
  if (cp >= 0x0590 && cp <= 0x05FF) return "Hebrew";
  if (cp >= 0x0600 && cp <= 0x06FF) return "Arabic";
  if (cp >= 0x4E00 && cp <= 0x9FFF) return "CJK";
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text after the first "://", or the whole text.
std::string_view after_scheme(std::string_view t) {
  const std::size_t s = t.find("://");
  return s == std::string_view::npos ? t : t.substr(s + 3);
}

}  // namespace

// Labels are added in a fixed order: scheme, userinfo, host, TLD, path. url_label_severity
// recognises them by their wording, so a text changed here must be changed there as well. Blank
// input gives no labels.
std::vector<std::string> classify_pdf_url(std::string_view url) {
  std::vector<std::string> labels;
  const std::string_view t = uicore::trim_unicode(url);
  const std::string low = office_threat::ascii_lower(t);
  const std::size_t chars = uicore::utf8_char_count(t);

  if (chars >= 5 && low.starts_with("data:")) labels.emplace_back(translatable("data: scheme - inline payload"));
  if (chars >= 5 && low.starts_with("file:")) labels.emplace_back(translatable("file: scheme - local-file access"));
  if (chars >= 11 && low.starts_with("javascript:")) labels.emplace_back(translatable("javascript: scheme"));
  if (chars >= 4 && (low.starts_with("ftp:") || low.starts_with("ftps:"))) labels.emplace_back(translatable("ftp: scheme"));
  if (chars >= 7 && low.starts_with("http://")) labels.emplace_back(translatable("non-HTTPS"));

  std::string_view authority = after_scheme(t);
  // Text without "://" is read as if it began with the host, so "login/reset-password" has the
  // authority "login". When no delimiter is found, the min turns npos into the full length.
  authority = authority.substr(0, std::min(authority.size(), authority.find_first_of("/?#")));
  if (contains(authority, "@")) {
    labels.emplace_back(translatable("userinfo (foo@host) in URL - visual obfuscation trick"));
  }

  std::string_view host_part = authority;
  if (const std::size_t at = host_part.rfind('@'); at != std::string_view::npos) host_part.remove_prefix(at + 1);
  // Brackets go first because the colon rule below would cut "[2001:db8::1]" down to "[2001:db8:".
  if (host_part.starts_with("[") && host_part.find(']') != std::string_view::npos) {
    // A bracketed IPv6 host: the port, if any, follows the bracket.
    host_part = host_part.substr(0, host_part.find(']') + 1);
  } else if (const std::size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
    host_part = host_part.substr(0, colon);
  }
  const std::string host = uicore::unicode_lower(host_part);

  if (!host.empty()) {
    if (is_ip_host(host)) labels.emplace_back(translatable("IP-address host (no domain)"));
    const auto shorteners = url_shortener_hosts();
    // The whole host must match, so subdomains of a shortener are not labelled.
    if (std::find(shorteners.begin(), shorteners.end(), host) != shorteners.end()) {
      labels.push_back(fmt::format("URL shortener ({}) - target hidden", host));
    }
    // Letters of one script collapse into one entry and characters without a class add none, so a
    // size above 1 means at least two scripts.
    std::set<std::string_view> classes;
    for (std::size_t i = 0; i < host.size();) {
      std::size_t len = 1;
      if (auto c = script_class(uicore::decode_utf8_at(host, i, len))) classes.insert(*c);
      i += len;
    }
    if (classes.size() > 1) labels.emplace_back(translatable("mixed-script host (homograph risk)"));
    if (contains(host, "xn--")) labels.emplace_back(translatable("punycode IDN - verify visually"));
    for (const auto& brand : brand_table()) {
      const bool named = std::any_of(brand.keywords.begin(), brand.keywords.end(),
                                     [&](std::string_view k) { return contains(host, k); });
      if (!named) continue;
      const bool canonical = std::any_of(brand.canonical_domains.begin(), brand.canonical_domains.end(),
                                         [&](std::string_view d) {
                                           return host == d || (host.size() > d.size() && host.ends_with(d) &&
                                                                host[host.size() - d.size() - 1] == '.');
                                         });
      // Being canonical for one brand does not end the search; the host is still held against the
      // remaining brands.
      if (canonical) continue;
      labels.push_back(fmt::format("possible {} impersonation (host not canonical)", brand.label));
      // At most one impersonation label per URL, for the first brand in table order that fits.
      break;
    }
    const std::size_t dot = host.rfind('.');
    // A host without a dot is compared whole. The table entries carry no dot, which the label text
    // adds.
    const std::string_view last = dot == std::string::npos ? std::string_view(host) : std::string_view(host).substr(dot + 1);
    const auto tlds = low_reputation_tlds();
    if (std::find(tlds.begin(), tlds.end(), last) != tlds.end()) {
      labels.push_back(fmt::format("low-reputation TLD (.{})", last));
    }
  }

  std::string_view rest = after_scheme(t);
  const std::size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // The query and fragment are dropped, so "/x?login" leaves only "x" to search.
  path = path.substr(0, std::min(path.size(), path.find_first_of("?#")));
  const std::string lower_path = uicore::unicode_lower(path);
  for (auto word : credential_portal_words()) {
    // Matches anywhere in the path, so "verifying" also hits "verify". The first word in table
    // order wins, not the first in the path.
    if (contains(lower_path, word)) {
      labels.push_back(fmt::format("path looks like a credential portal (matched '{}')", word));
      break;
    }
  }
  return labels;
}

// The Critical tests must come before the Warning list, because labels such as "impersonation"
// also appear in that list.
ThreatSeverity url_label_severity(const std::vector<std::string>& labels) {
  auto any = [&](auto pred) { return std::any_of(labels.begin(), labels.end(), pred); };
  if (any([](const std::string& l) {
        return l.starts_with("data: scheme") || l.starts_with("file: scheme") || l.starts_with("javascript: scheme");
      })) {
    return ThreatSeverity::Critical;
  }
  if (any([](const std::string& l) { return contains(l, "impersonation"); }) &&
      any([](const std::string& l) { return contains(l, "credential portal"); })) {
    return ThreatSeverity::Critical;
  }
  // A label that matches nothing here, such as "non-HTTPS", stays Info, so a new label that should
  // warn needs an entry. Static storage lets the lambda below use the array without capturing it.
  static constexpr std::array<std::string_view, 10> kWarn = {
      "IP-address host", "URL shortener", "mixed-script host", "punycode", "ftp: scheme", "impersonation",
      "credential portal", "low-reputation TLD", "userinfo", "auto-fires when PDF"};
  if (any([](const std::string& l) {
        return std::any_of(kWarn.begin(), kWarn.end(), [&](std::string_view w) { return contains(l, w); });
      })) {
    return ThreatSeverity::Warning;
  }
  // Also the result for an empty vector, since any_of is false when there is nothing to test.
  return ThreatSeverity::Info;
}

}  // namespace halvoren::pdf_threat
