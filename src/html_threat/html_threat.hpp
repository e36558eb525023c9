#pragma once
// The static threat scan of one message's HTML body: what a mail client
// would do when it renders it (scripts, event handlers, remote fetches,
// tracking images, forms, redirects, encoded payloads, links to network
// shares). Nothing is rendered, fetched or run: fixed regular expressions
// (RE2, linear time) run over the source text, and repeated findings are
// merged by title and location into at most 24 kinds per message.
//
//   auto items = html_threat::scan_message_body(html_utf8);
//   // binary PR_BODY_HTML: html_body_text(bytes, internet_cpid) first
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/text_search/regex.hpp"
#include "src/threat_findings/findings.hpp"

namespace halvoren::html_threat {

using threat_findings::ThreatFindingItem;
using threat_findings::ThreatSeverity;

inline constexpr std::size_t kBodyScanLimit = 524288;    // bytes of the body examined
inline constexpr std::size_t kFindingTypeCap = 24;       // (title, location) pairs per message
inline constexpr std::size_t kDetailSamples = 3;         // distinct details kept per pair
inline constexpr std::size_t kDetailLength = 160;        // characters, then "..."
inline constexpr std::size_t kContextWidth = 40;         // bytes each side of a match
inline constexpr std::size_t kRemoteHostsNamed = 12;     // hosts named in the remote-hosts finding

// The 19 patterns of the body scan, by their index in `body_threat_patterns`.
enum class BodyPattern : std::uint8_t {
  ImgTag = 0,
  AnyTag = 1,
  AttributePair = 2,
  ScriptTag = 3,
  EventAttribute = 4,
  ScriptUrl = 5,
  EmbedTag = 6,
  FormTag = 7,
  LinkTag = 8,
  CssImport = 9,
  MetaRefresh = 10,
  PercentRun = 11,
  UnicodeEscapeRun = 12,
  EntityRun = 13,
  DecoderCall = 14,
  HttpHost = 15,
  UncPath = 16,
  FileUrl = 17,
  OpaqueToken = 18,
};
inline constexpr std::size_t kBodyPatternCount = 19;

// The pattern texts exactly as compiled (each carries its own flags; "\s"
// is the Unicode White_Space class).
std::span<const std::string_view> body_threat_pattern_sources();

// The compiled set: built once per process on first use (other callers
// wait), then shared read-only by every thread.
class BodyThreatPatterns {
 public:
  const text_search::Regex& operator[](BodyPattern p) const { return compiled_[static_cast<std::size_t>(p)]; }
  std::size_t size() const { return compiled_.size(); }
  // Which of the 19 match somewhere in a text, in one pass of the whole
  // set; all of them when the set cannot answer (it is then no filter).
  std::bitset<kBodyPatternCount> present_in(std::string_view text) const;

 private:
  friend const BodyThreatPatterns& body_threat_patterns();
  std::vector<text_search::Regex> compiled_;
  std::optional<text_search::RegexSet> set_;
};
const BodyThreatPatterns& body_threat_patterns();

// The patterns that match somewhere in the text being scanned: a pattern
// that matches nowhere in it has no match in any part of it either, so its
// check is passed over.
using PatternPresence = std::bitset<kBodyPatternCount>;

// Findings merged under one (title, location).
struct FindingAggregate {
  std::vector<std::string> details;  // up to 3 distinct, normalised, in arrival order
  std::vector<std::string> flags;    // each text once, in first-arrival order
  std::uint64_t occurrences = 0;
  ThreatSeverity severity = ThreatSeverity::Info;
};

// Local to one body scan. Keys compare byte by byte, title first.
struct FindingAccumulator {
  std::map<std::pair<std::string, std::string>, FindingAggregate> entries;  // at most 24
  std::uint64_t refused = 0;  // findings dropped because the map was full
};

// Merges one finding: the detail is normalised first; a known (title,
// location) counts one more occurrence, keeps the higher severity, a new
// distinct detail while fewer than 3 are held, and each new flag; an
// unknown one is added while fewer than 24 are held, else refused.
void record_finding(FindingAccumulator& acc, std::string_view title, ThreatSeverity severity,
                    std::string_view location, std::string_view detail,
                    std::initializer_list<std::string_view> flags);

// Control characters (U+0000..U+001F, U+007F..U+009F) and White_Space runs
// become one space, the ends are trimmed, then `truncate_detail`. The
// result is valid UTF-8 (an invalid byte becomes U+FFFD).
std::string normalise_detail(std::string_view text);
// At most 160 characters; a longer text is cut to 160 and "..." appended.
std::string truncate_detail(std::string_view text);
// The match with up to 40 bytes on either side, widened to whole characters.
std::string_view match_context(std::string_view text, std::size_t start, std::size_t end);
// One accumulator entry as a finding ("{n} occurrence(s): a  |  b  |  c
// (+{m} more not shown)" when it was met more than once).
ThreatFindingItem finding_from_aggregate(const std::pair<std::string, std::string>& key,
                                         const FindingAggregate& aggregate);

// The whole scan of one HTML body (UTF-8, possibly empty): the first 512 KiB
// (cut at a character boundary; a larger body says it was cut), the HTML
// pass, the UNC path check, the remote hosts, the finding-limit notice.
// Sorted by severity (highest first), then title; never fails.
std::vector<ThreatFindingItem> scan_message_body(std::string_view html);

// The HTML pass over the examined text (findings at "HTML body"); the
// second form is given which patterns occur in `html`.
void scan_html_body(std::string_view html, FindingAccumulator& acc);
void scan_html_body(std::string_view html, FindingAccumulator& acc, const PatternPresence& present);

// Links to network shares (\\host\share and file://host/...) in one text:
// Critical for a host outside the organisation, Info for one that can only
// be internal.
void report_unc_paths(std::string_view text, std::string_view location, FindingAccumulator& acc);
void report_unc_paths(std::string_view text, std::string_view location, FindingAccumulator& acc,
                      const PatternPresence& present);

// The value of one attribute in a tag's text (name compared without regard
// to ASCII case), trimmed; empty when the attribute has no value; none when
// the tag lacks it.
std::optional<std::string> tag_attribute(std::string_view tag, std::string_view lower_name);
// Trimmed and ASCII-lower-cased, it begins with "http://" or "https://".
bool is_http_url(std::string_view text);
// A width or height of at most 1 ("1", "0", "1px", "0%", "0.5"); absent,
// empty or unparsable is not tiny.
bool is_tiny_dimension(const std::optional<std::string>& value);

// Whether a lower-cased host can only be internal: empty, localhost,
// *.local, a private or local IPv4 address, or a single label.
bool is_internal_share_host(std::string_view lower_host);

// A binary HTML body (PR_BODY_HTML stored as bytes) as UTF-8 text: decoded
// with PR_INTERNET_CPID when the message has one, else as UTF-8; a
// byte-order mark overrides either. Invalid sequences become U+FFFD.
std::string html_body_text(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> internet_cpid);

// A page built to hand over a file it carries inside itself ("HTML
// smuggling"): it assembles the file in the browser (a Blob, an object URL,
// a base64 data: URL of a non-image type, atob) and offers it as a download
// (a download attribute, msSaveOrOpenBlob, a script's click on a link).
// None unless both halves are present. Searched in the first 512 KiB,
// without regard to ASCII case; nothing is decoded or run.
std::optional<ThreatFindingItem> html_smuggling_finding(std::string_view html);

}  // namespace halvoren::html_threat
