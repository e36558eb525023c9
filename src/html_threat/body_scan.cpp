/*
 * Searches an HTML message body for risky constructs and returns them as a sorted list of
 * findings. One pass of the combined pattern set tells which patterns occur at all, and the checks
 * get that result so they can skip searches that would find nothing. Findings gather in a
 * `FindingAccumulator`, where repeats of the same title and location merge, and become display
 * items only at the end. Limits on bytes, finding types and detail length bound the work, and
 * reaching the byte or type limit is itself reported as a finding.
 */
#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "lib/codepage/codepage.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/html_threat/html_threat.hpp"
#include "src/office_threat/helpers.hpp"

namespace halvoren::html_threat {

using uicore::translatable;

namespace {

// The position in this table is the pattern's number: the presence bits and the `BodyPattern`
// values follow it, so entries must be added or moved in both places together. Case and dot
// handling are set inside each pattern, which is why the shared options leave them off.
constexpr std::array<std::string_view, kBodyPatternCount> kPatternSources = {
    R"re((?is)<img\b[^>]*>)re",
    R"re((?is)<[a-zA-Z][a-zA-Z0-9]*\b[^>]*>)re",
    R"re((?is)([a-zA-Z_:][-a-zA-Z0-9_:.]*)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re",
    R"re((?is)<script\b[^>]*>)re",
    R"re((?is)[\s"'/]on([a-zA-Z]{2,20})\s*=)re",
    R"re((?is)(?:javascript:|vbscript:|data:\s*text/html))re",
    R"re((?is)<(iframe|embed|object|applet)\b[^>]*>)re",
    R"re((?is)<form\b[^>]*>)re",
    R"re((?is)<link\b[^>]*>)re",
    R"re((?is)@import\s+(?:url\s*\(\s*)?["']?\s*https?://[^\s"')]+)re",
    R"re((?is)<meta\b[^>]*http-equiv\s*=\s*["']?\s*refresh[^>]*>)re",
    R"re((?i)(?:%[0-9a-f]{2}){24,})re",
    R"re((?i)(?:\\u[0-9a-f]{4}){6,})re",
    R"re((?:&#[0-9]{2,6};){20,})re",
    R"re((?i)(?:eval\s*\(|unescape\s*\(|atob\s*\(|String\.fromCharCode|document\.write))re",
    R"re((?i)https?://([A-Za-z0-9_.\-]{1,255}))re",
    R"re((?is)\\{2,}([A-Za-z0-9_.\-]{1,64})\\([^\\\s"'<>]{1,80}))re",
    R"re((?is)file:/{2,6}([A-Za-z0-9_.\-]{1,64})/([^\s"'<>]{0,80}))re",
    R"re([A-Za-z0-9+/=_\-]{16,})re",
};

// Control characters U+0000 to U+001F and U+007F to U+009F count as separators along with Unicode
// white space, so none of them reaches a finding's text.
bool is_separator(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || uicore::is_unicode_white_space(cp);
}

// UTF-8 continuation bytes have the top bits 10: 0xA9 & 0xC0 is 0x80, while a lead byte such as
// 0xC3 gives 0xC0.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::span<const std::string_view> body_threat_pattern_sources() { return kPatternSources; }

const BodyThreatPatterns& body_threat_patterns() {
  // Built once (a function-local static waits for the first caller), then
  // only read. The patterns are fixed texts that compile; should one ever
  // fail, it is replaced by an expression that never matches, so its check
  // reports nothing rather than the scan failing.
  static const BodyThreatPatterns patterns = [] {
    BodyThreatPatterns p;
    text_search::RegexOptions options;
    options.case_insensitive = false;
    options.dot_matches_newline = false;
    options.unicode_white_space = true;
    std::vector<std::string> sources;
    for (auto source : kPatternSources) {
      auto re = text_search::Regex::compile(source, options);
      if (!re) re = text_search::Regex::compile("[^\\x00-\\x{10FFFF}]", options);
      // One entry is added for each source, also for a replaced one, so the numbering stays in
      // step with the table.
      p.compiled_.push_back(std::move(*re));
      sources.emplace_back(source);
    }
    // If the combined set does not compile, `set_` stays empty and `present_in` falls back to
    // reporting each pattern as present.
    if (auto set = text_search::RegexSet::compile(sources, options)) p.set_ = std::move(*set);
    return p;
  }();
  return patterns;
}

// Tells which patterns are worth a search of their own. Without a set, or when its search fails,
// all bits are set: the checks then do more work but miss nothing, whereas an empty answer would
// hide findings.
std::bitset<kBodyPatternCount> BodyThreatPatterns::present_in(std::string_view text) const {
  std::bitset<kBodyPatternCount> present;
  if (!set_) return present.set();
  const auto hits = set_->matching(text);
  if (!hits) return present.set();
  for (std::size_t i : *hits) {
    if (i < kBodyPatternCount) present.set(i);
  }
  return present;
}

// The limit counts characters, not bytes, so the cut falls between whole characters. The three
// dots come on top of it.
std::string truncate_detail(std::string_view text) {
  const std::size_t n = uicore::utf8_char_count(text);
  if (n <= kDetailLength) return std::string(text);
  std::string out(text.substr(0, uicore::utf8_prefix_bytes(text, kDetailLength)));
  out += "...";
  return out;
}

// Turns each run of separators into one space and drops those at both ends: tab, "a", line break,
// space, "b", space becomes "a b".
std::string normalise_detail(std::string_view text) {
  std::string out;
  // A UTF-8 character takes at most 4 bytes, so this covers a full-length detail without reserving
  // for a huge input.
  out.reserve(std::min<std::size_t>(text.size(), 4 * kDetailLength + 8));
  bool pending_space = false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t cp = uicore::decode_utf8_at(text, i, len);
    i += len;
    if (is_separator(cp)) {
      // The space is only noted here and written before the next visible character, so one at the
      // end is never written. With nothing written yet it is not noted at all.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      ++chars;
      pending_space = false;
    }
    platform::append_utf8(out, cp);
    // Only the first 160 characters are kept; one more says it was longer.
    if (++chars > kDetailLength) break;
  }
  return truncate_detail(out);
}

// Returns the match with up to `kContextWidth` bytes on each side, as a view into `text` that
// lives no longer than it. Positions beyond the text are clamped, and an `end` before `start`
// counts as `start`.
std::string_view match_context(std::string_view text, std::size_t start, std::size_t end) {
  start = std::min(start, text.size());
  end = std::clamp(end, start, text.size());
  std::size_t from = start >= kContextWidth ? start - kContextWidth : 0;
  std::size_t to = std::min(text.size(), end + kContextWidth);
  // Both ends move outward to a character boundary, so no character is split. Three steps are
  // enough, as a UTF-8 character has at most three continuation bytes.
  for (int k = 0; k < 3 && from > 0 && is_continuation(text[from]); ++k) --from;
  for (int k = 0; k < 3 && to < text.size() && is_continuation(text[to]); ++k) ++to;
  return text.substr(from, to - from);
}

// Adds one occurrence under its title and location. A repeat raises the count, can raise the
// severity but not lower it, and adds only details and flags not yet held.
void record_finding(FindingAccumulator& acc, std::string_view title, ThreatSeverity severity,
                    std::string_view location, std::string_view detail,
                    std::initializer_list<std::string_view> flags) {
  std::string normal = normalise_detail(detail);
  auto key = std::make_pair(std::string(title), std::string(location));
  auto it = acc.entries.find(key);
  if (it != acc.entries.end()) {
    FindingAggregate& a = it->second;
    ++a.occurrences;
    a.severity = std::max(a.severity, severity);
    // Samples are compared after normalising, so texts that differ only in spacing count as one.
    // The occurrence is counted even when its detail is not kept.
    if (a.details.size() < kDetailSamples && std::find(a.details.begin(), a.details.end(), normal) == a.details.end()) {
      a.details.push_back(std::move(normal));
    }
    for (auto f : flags) {
      if (std::find(a.flags.begin(), a.flags.end(), f) == a.flags.end()) a.flags.emplace_back(f);
    }
    return;
  }
  // The cap stops new kinds of finding only; those already held go on counting, since they
  // returned above.
  if (acc.entries.size() >= kFindingTypeCap) {
    ++acc.refused;
    return;
  }
  FindingAggregate a;
  a.details.push_back(std::move(normal));
  for (auto f : flags) a.flags.emplace_back(f);
  a.occurrences = 1;
  a.severity = severity;
  acc.entries.emplace(std::move(key), std::move(a));
}

// A single occurrence shows its detail as it is. Five occurrences with three samples read "5
// occurrence(s): a  |  b  |  c (+2 more not shown)", where the remainder also counts repeats of a
// kept sample.
ThreatFindingItem finding_from_aggregate(const std::pair<std::string, std::string>& key,
                                         const FindingAggregate& a) {
  ThreatFindingItem f;
  f.title = key.first;
  f.location = key.second;
  f.severity = a.severity;
  f.explanation = a.flags;
  if (a.occurrences <= 1) {
    f.detail = a.details.empty() ? std::string() : a.details.front();
  } else {
    f.detail = fmt::format("{} occurrence(s): {}", a.occurrences, fmt::join(a.details, "  |  "));
    if (a.details.size() < a.occurrences) {
      f.detail += fmt::format(" (+{} more not shown)", a.occurrences - a.details.size());
    }
  }
  return f;
}

// Runs the checks in turn over the examined part and merges their results. An oversized body is
// still scanned up to the limit, with a warning that the rest was not looked at.
std::vector<ThreatFindingItem> scan_message_body(std::string_view html) {
  FindingAccumulator acc;
  std::string_view examined = html;
  if (html.size() > kBodyScanLimit) {
    std::size_t cut = kBodyScanLimit;
    // Steps back while the first byte left out continues a character, so the examined part ends on
    // a whole one. The body is longer than the limit here, so reading `html[cut]` is within
    // bounds.
    for (int k = 0; k < 3 && cut > 0 && is_continuation(html[cut]); ++k) --cut;
    examined = html.substr(0, cut);
    record_finding(acc, translatable("Body too large to scan in full"), ThreatSeverity::Warning, "HTML body",
                   fmt::format("scanned the first {} bytes of {} - the remainder was NOT examined", kBodyScanLimit,
                               html.size()),
                   {translatable("Unscanned bytes are unexamined, not clean")});
  }
  const PatternPresence present = body_threat_patterns().present_in(examined);
  if (!examined.empty()) scan_html_body(examined, acc, present);
  report_unc_paths(examined, "HTML body", acc, present);

  std::set<std::string> hosts;
  // The host is the whole match after "://" (group 1 of the pattern).
  const std::vector<text_search::RegexMatch> host_matches =
      present[static_cast<std::size_t>(BodyPattern::HttpHost)]
          ? body_threat_patterns()[BodyPattern::HttpHost].find_all(examined, SIZE_MAX, false)
          : std::vector<text_search::RegexMatch>{};
  for (const auto& m : host_matches) {
    std::string_view h = m.group(examined, 0);
    // The pattern requires "://", so the search cannot fail. With trailing dots removed and ASCII
    // letters lowered, "Mail.Test." and "mail.test" count as one host.
    h.remove_prefix(h.find("://") + 3);
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    hosts.insert(office_threat::ascii_lower(h));
  }
  if (!hosts.empty()) {
    // These views point into the strings of `hosts`, which must stay unchanged until the detail is
    // formatted. The set is sorted, so the hosts named are the first in byte order, not the first
    // in the body.
    std::vector<std::string_view> named;
    for (const auto& h : hosts) {
      if (named.size() == kRemoteHostsNamed) break;
      named.push_back(h);
    }
    std::string detail = fmt::format("{} distinct remote host(s): {}", hosts.size(), fmt::join(named, ", "));
    if (hosts.size() > kRemoteHostsNamed) detail += fmt::format(" (+{} more)", hosts.size() - kRemoteHostsNamed);
    record_finding(acc, translatable("Remote hosts referenced by this body"), ThreatSeverity::Info, "message body",
                   detail, {translatable("Hosts that would be contacted if this body were rendered with remote content enabled")});
  }

  std::vector<ThreatFindingItem> items;
  items.reserve(acc.entries.size() + 1);
  for (const auto& [key, aggregate] : acc.entries) items.push_back(finding_from_aggregate(key, aggregate));
  if (acc.refused > 0) {
    // Added directly to the list: `record_finding` would refuse it, because the accumulator is
    // already at its cap. The extra place reserved above is for this item.
    items.push_back(threat_findings::new_finding(
        translatable("Finding limit reached"), ThreatSeverity::Warning, "message body",
        fmt::format("{} further finding type(s) were suppressed after the {}-type cap - this message was NOT fully reported",
                    acc.refused, kFindingTypeCap),
        {translatable("Suppressed findings are unreported, not absent")}));
  }
  // The most severe come first, then by title. Being stable, the sort leaves findings equal in
  // both, such as one title at two locations, in the accumulator's order.
  std::stable_sort(items.begin(), items.end(), [](const ThreatFindingItem& a, const ThreatFindingItem& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.title < b.title;
  });
  return items;
}

// Produces body text from raw bytes: the code page conversion comes first, and the UTF-8 clean-up
// works on its result, not on the original bytes.
std::string html_body_text(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> internet_cpid) {
  // 65001 is UTF-8; a code page the table does not know also reads as UTF-8.
  return platform::sanitize_utf8(codepage::encoding_for_codepage(bytes, internet_cpid.value_or(65001)));
}

}  // namespace halvoren::html_threat
