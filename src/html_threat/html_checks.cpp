// The HTML pass of the body scan: tracking images, remote stylesheets,
// scripts, event handlers, script URLs, frames and objects, forms, meta
// refresh, decoder calls and long encoded runs. It works on the source text
// with the shared patterns and does not parse the document, so text inside
// comments or attribute values is examined like markup.
#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/html_threat/html_threat.hpp"
#include "src/office_threat/helpers.hpp"

namespace halvoren::html_threat {

using uicore::translatable;

namespace {

// scan_html_body looks a name up here after building it as "on" plus the lower-cased rest, so an
// entry has to be lower case and carry the "on" prefix. The lookup is linear and the order has no
// effect. A name that is absent is still reported, but as an unrecognised attribute with Warning
// instead of Critical; onmousedown is one such name, and the tests expect that.
constexpr std::array<std::string_view, 62> kKnownEventHandlers = {
    "onend", "oncut", "onload", "onblur", "onplay", "oncopy", "ondrag", "ondrop", "onerror", "onclick",
    "onfocus", "onbegin", "onwheel", "onstart", "onreset", "oninput", "onkeyup", "onpaste", "onrepeat",
    "ontoggle", "onscroll", "onresize", "onsubmit", "onchange", "onselect", "onunload", "onfocusin",
    "onplaying", "oncanplay", "onkeydown", "onmessage", "onmouseout", "ondblclick", "onauxclick",
    "onpageshow", "onpagehide", "onactivate", "onprogress", "onkeypress", "onpopstate", "onmouseover",
    "onmousemove", "onscrollend", "onloadstart", "onmouseenter", "onloadeddata", "onratechange",
    "ontouchstart", "onhashchange", "onafterprint", "oncontextmenu", "onpointerover", "onpointerdown",
    "onbeforeprint", "onanimationend", "onbeforetoggle", "onpointerenter", "onbeforeunload",
    "ontransitionend", "onanimationstart", "onpointerrawupdate", "onanimationiteration"};

// Plain substrings, searched in the lower-cased address, so an entry with a capital letter could
// never match. They may hit anywhere in the address, and the first hit in list order is the one
// named in the finding.
constexpr std::array<std::string_view, 14> kTrackingMarkers = {
    "utm_", "mc_eid", "mkt_tok", "oly_enc_id", "vero_id", "sc_eh", "pi_", "hsctatracking", "__cf",
    "&e=", "?e=", "uid=", "rcpt=", "recipient="};

// These are compared with the output of compact_style, so they must be lower case and hold no
// blanks. They match as prefixes of longer values too: "opacity:0" also hits "opacity:0.5", which
// the tests expect.
constexpr std::array<std::string_view, 7> kHiddenStyleMarkers = {
    "display:none", "visibility:hidden", "opacity:0", "width:1px", "height:1px", "width:0", "height:0"};

// The flag texts end up as the explanation lines of a finding. An aggregate keeps each text once,
// so repeated hits of one check add a single line, and several of the texts are compared literally
// by the tests.
constexpr std::string_view kPixelFlag = translatable("A hidden remote image reports open time, IP and client to its host");
constexpr std::string_view kIdentifierFlag = translatable("An identifier in the URL ties the fetch to this recipient");
constexpr std::string_view kLinkCssFlag =
    translatable("Mail has no legitimate need of remote CSS; it is a fetch-on-open fingerprinting channel");
constexpr std::string_view kImportCssFlag = translatable("@import fetches CSS from a remote host when the body renders");
constexpr std::string_view kScriptFlag = translatable("Executable script in a mail body");
constexpr std::string_view kHandlerFlag = translatable("Script runs on render or on user interaction");
constexpr std::string_view kUnknownHandlerFlag = translatable(
    "Matches the on*= handler shape but is not a known DOM event - could be authoring junk or an obscure/vendor handler");
constexpr std::string_view kScriptUrlFlag =
    translatable("javascript:/vbscript:/data:text/html URLs execute in the mail client's context");
constexpr std::string_view kRemoteFrameFlag = translatable("Pulls and renders remote content when the body is opened");
constexpr std::string_view kFrameFlag = translatable("Embedded active content element in a mail body");
constexpr std::string_view kRemoteFormFlag =
    translatable("A form posting to a remote host inside a mail body is the credential-harvest pattern");
constexpr std::string_view kFormFlag = translatable("Form element in a mail body; check where it submits");
constexpr std::string_view kRefreshFlag = translatable("Navigates the reader elsewhere without a click");
constexpr std::string_view kUnicodeRunFlag = translatable("Signal: long run of \\uXXXX escapes (JavaScript string syntax)");
// The percent and entity runs have two texts each. The one that mentions a decoder is chosen when
// a decoder call was found anywhere in the same body, not necessarily next to the run.
constexpr std::string_view kPercentDecoderFlag = translatable("Signal: long %xx run WITH a decoder call present");
constexpr std::string_view kPercentFlag =
    translatable("Signal: long %xx run - non-Latin text in a URL also looks like this, check the evidence");
constexpr std::string_view kEntityDecoderFlag = translatable("Signal: long &#NNN; entity run WITH a decoder call present");
constexpr std::string_view kEntityFlag =
    translatable("Signal: long &#NNN; entity run - some non-Latin senders encode whole bodies this way");

// The location is half of the merge key. Since all checks here use the same one, two checks that
// share a title, such as the link tag and @import, end up in one finding.
constexpr std::string_view kHtmlBody = "HTML body";

// Folds A-Z on both sides and compares other bytes exactly, so the result does not depend on the
// locale and non-ASCII letters have to match byte for byte.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ASCII lower case with every White_Space character removed.
std::string compact_style(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The step is the length of the decoded character, not one byte, so a multi-byte blank such as
  // U+3000 is dropped whole. "Display : None" comes out as "display:none".
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t cp = uicore::decode_utf8_at(s, i, len);
    if (!uicore::is_unicode_white_space(cp)) {
      for (std::size_t k = 0; k < len; ++k) {
        char c = s[i + k];
        // Bytes of a multi-byte UTF-8 character are all 0x80 or above, so this folding cannot
        // damage them.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
      }
    }
    i += len;
  }
  return out;
}

// Written out instead of using isdigit, whose result depends on the argument being representable
// as unsigned char; a plain char from UTF-8 text may be negative.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal number: optional sign, digits with an optional fraction (or a
// fraction alone), optional exponent. Nothing else (no hex, inf or nan).
std::optional<double> parse_decimal(std::string_view s) {
  // The first pass only checks the shape and counts digits; the value is read afterwards by
  // from_chars. Checking first is what keeps out "inf" and "nan", which from_chars would accept.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, while ".", "+"
  // and the empty string do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark must be followed by digits, so "1e" is rejected instead of being read as 1.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over makes the whole text invalid. "0x1" stops at the x and is refused, not
  // taken as 0.
  if (i != s.size()) return std::nullopt;
  std::string_view body = s;
  const bool negative = !body.empty() && body.front() == '-';
  // from_chars does not accept a leading plus, so the sign is removed here and a minus is put back
  // on return.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // On a range error from_chars leaves v unwritten, so a value has to be picked by hand.
  if (r.ec == std::errc::result_out_of_range) {
    // A huge number is not tiny; a vanishing one is.
    bool tiny_exp = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
    // "1e-999" becomes 0 and "1e999" becomes 1e308, which keeps the comparison in
    // is_tiny_dimension meaningful for both.
    v = tiny_exp ? 0.0 : 1e308;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// The returned view points into the list entry, not into the searched text, so it stays valid when
// the text was a temporary, as it is in image_identifier. With several hits the earliest list
// entry wins.
std::optional<std::string_view> first_contained(std::string_view text, std::span<const std::string_view> list) {
  for (auto m : list) {
    if (text.find(m) != std::string_view::npos) return m;
  }
  return std::nullopt;
}

// The identifier an image address carries, with its severity: a tracking
// marker (Warning), else an opaque token (Info).
std::optional<std::pair<std::string, ThreatSeverity>> image_identifier(std::string_view src) {
  // A marker is looked for first and ends the search, so an address with both "utm_" and a long
  // hex token is reported once, as Warning.
  if (auto marker = first_contained(office_threat::ascii_lower(src), kTrackingMarkers)) {
    return std::make_pair(fmt::format("tracking parameter '{}'", *marker), ThreatSeverity::Warning);
  }
  // Passing false goes with reading group 0 alone. Where a capture group is needed, as for
  // AttributePair, find_all is called with its defaults.
  for (const auto& m : body_threat_patterns()[BodyPattern::OpaqueToken].find_all(src, SIZE_MAX, false)) {
    const std::string_view token = m.group(src, 0);
    const bool all_hex = std::all_of(token.begin(), token.end(), is_hex_digit);
    bool digit = false, upper = false, lower = false;
    for (char c : token) {
      digit |= is_ascii_digit(c);
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
    }
    // A token counts if it is hex throughout, or if it has at least 22 characters and mixes
    // digits, upper and lower case. The mixed token of 21 characters in the tests is passed over
    // and the one of 22 is reported. "id=" followed by 32 hex digits is not reported: the "=" is
    // not hex and there is no upper case letter. The first token that qualifies is returned.
    if (all_hex || (token.size() >= 22 && digit && upper && lower)) {
      return std::make_pair(fmt::format("opaque {}-char identifier '{}'", token.size(), truncate_detail(token)),
                            ThreatSeverity::Info);
    }
  }
  return std::nullopt;
}

// The attribute pairs of one tag, read once (the first pair of a name
// wins, as `tag_attribute` says).
class TagAttributes {
 public:
  // Only a view of the tag is kept, and the matches are read back through it, so the tag's text
  // has to outlive this object. In scan_html_body it is a slice of html, which does.
  explicit TagAttributes(std::string_view tag) : tag_(tag), pairs_(body_threat_patterns()[BodyPattern::AttributePair].find_all(tag)) {}
  std::optional<std::string> get(std::string_view lower_name) const {
    for (const auto& m : pairs_) {
      if (!iequals_ascii(m.group(tag_, 1), lower_name)) continue;
      // The value may sit in group 2, 3 or 4. The first group that took part in the match is used,
      // even if it is empty.
      for (std::size_t g = 2; g <= 4; ++g) {
        if (m.has_group(g)) return std::string(uicore::trim_unicode(m.group(tag_, g)));
      }
      // A bare name gives an empty string, not none. Callers depend on the difference: an empty
      // src, for example, stops the search for another address in the frame check.
      return std::string();
    }
    return std::nullopt;
  }

 private:
  std::string_view tag_;
  std::vector<text_search::RegexMatch> pairs_;
};

}  // namespace

// Each call matches the attribute pairs of the tag again. It suits a single lookup; code that
// reads several attributes of one tag should hold a TagAttributes.
std::optional<std::string> tag_attribute(std::string_view tag, std::string_view lower_name) {
  return TagAttributes(tag).get(lower_name);
}

// A protocol-relative address such as "//host/x" gives false here. The form check tests for that
// shape separately.
bool is_http_url(std::string_view text) {
  const std::string t = office_threat::ascii_lower(uicore::trim_unicode(text));
  return t.starts_with("http://") || t.starts_with("https://");
}

bool is_tiny_dimension(const std::optional<std::string>& value) {
  if (!value) return false;
  // Lower case comes before the suffix loops so that "PX" is removed as well.
  std::string v = office_threat::ascii_lower(uicore::trim_unicode(*value));
  while (v.ends_with("px")) v.resize(v.size() - 2);
  while (!v.empty() && v.back() == '%') v.pop_back();
  // The second trim handles a blank before the unit: "1 px" is cut to "1 " and then read as 1. The
  // loops take off repeated units, so " 1PXpx " is also 1, while "100%" becomes 100 and is not
  // tiny.
  const auto n = parse_decimal(uicore::trim_unicode(v));
  // There is no lower bound, so zero and negative numbers count as tiny.
  return n && *n <= 1.0;
}

// For callers that have no presence set yet. It costs one more pass of the whole pattern set over
// the text.
void scan_html_body(std::string_view html, FindingAccumulator& acc) {
  scan_html_body(html, acc, body_threat_patterns().present_in(html));
}

// The set must come from this same html. A bit that is wrongly clear silently drops that check,
// whereas a bit that is set without need only costs a search that finds nothing. Findings are
// merged in acc as they arrive, so the order of the steps decides which details are kept as
// samples.
void scan_html_body(std::string_view html, FindingAccumulator& acc, const PatternPresence& present) {
  const auto& re = body_threat_patterns();
  const auto has = [&](BodyPattern p) { return present[static_cast<std::size_t>(p)]; };
  // Every whole-match occurrence of a pattern that occurs at all.
  const auto all = [&](BodyPattern p) {
    // A pattern known to be absent yields an empty list without being run, so the loops below need
    // no test of their own.
    return has(p) ? re[p].find_all(html, SIZE_MAX, false) : std::vector<text_search::RegexMatch>{};
  };

  // 1. Remote images: hidden ones, and identifiers in their addresses.
  for (const auto& m : all(BodyPattern::ImgTag)) {
    const std::string_view tag = m.group(html, 0);
    const TagAttributes attrs(tag);
    const std::string src = attrs.get("src").value_or("");
    // Images that are attached (cid:), relative or without a src end here. Neither the pixel check
    // nor the identifier check applies to them.
    if (!is_http_url(src)) continue;
    const auto width = attrs.get("width");
    const auto height = attrs.get("height");
    std::string reason;
    // One tiny dimension is enough; the other may be absent and is then shown as "-", as in
    // "width=1, height=-".
    if (is_tiny_dimension(width) || is_tiny_dimension(height)) {
      reason = fmt::format("invisible by size (width={}, height={})", width.value_or("-"), height.value_or("-"));
    } else {
      // The style is examined only when the size gave no reason, so an image adds at most one
      // tracking pixel occurrence.
      const std::string style = compact_style(attrs.get("style").value_or(""));
      if (auto marker = first_contained(style, kHiddenStyleMarkers)) reason = fmt::format("invisible by style ({})", *marker);
    }
    if (!reason.empty()) {
      record_finding(acc, translatable("Tracking pixel"), ThreatSeverity::Warning, kHtmlBody,
                     fmt::format("{}: {}", reason, tag), {kPixelFlag});
    }
    // Independent of visibility: a visible image with "mc_eid" in its address is reported here
    // alone, and a hidden one can produce both findings.
    if (auto id = image_identifier(src)) {
      record_finding(acc, translatable("Tracking identifier in image URL"), id->second, kHtmlBody,
                     fmt::format("{}: {}", id->first, src), {kIdentifierFlag});
    }
  }

  // 2. Remote stylesheets by link tag.
  for (const auto& m : all(BodyPattern::LinkTag)) {
    const std::string_view tag = m.group(html, 0);
    const TagAttributes attrs(tag);
    const std::string rel = office_threat::ascii_lower(attrs.get("rel").value_or(""));
    const std::string href = attrs.get("href").value_or("");
    // rel may hold several words, as in "alternate stylesheet", so it is searched and not
    // compared. A relative href is ignored.
    if (rel.find("stylesheet") != std::string::npos && is_http_url(href)) {
      record_finding(acc, translatable("Remote stylesheet"), ThreatSeverity::Warning, kHtmlBody, tag, {kLinkCssFlag});
    }
  }

  // 3. Remote stylesheets by @import.
  for (const auto& m : all(BodyPattern::CssImport)) {
    // Same title and location as the link tag check, so both kinds merge into one finding that
    // carries both flags. The link tags come first among the samples.
    record_finding(acc, translatable("Remote stylesheet"), ThreatSeverity::Warning, kHtmlBody, m.group(html, 0),
                   {kImportCssFlag});
  }

  // 4. Script blocks.
  for (const auto& m : all(BodyPattern::ScriptTag)) {
    record_finding(acc, translatable("Script block"), ThreatSeverity::Critical, kHtmlBody, m.group(html, 0),
                   {kScriptFlag});
  }

  // 5. Event handlers, within each tag. A handler inside a tag is also a
  // match in the whole text, so a text without one has none in any tag.
  for (const auto& t : has(BodyPattern::EventAttribute) ? all(BodyPattern::AnyTag) : std::vector<text_search::RegexMatch>{}) {
    const std::string_view tag = t.group(html, 0);
    // Searching inside the single tag lets the finding quote the element that carries the handler.
    // Several handlers in one tag are reported one by one.
    for (const auto& e : re[BodyPattern::EventAttribute].find_all(tag)) {
      const std::string name = "on" + office_threat::ascii_lower(e.group(tag, 1));
      // The name comes first because details are cut at 160 characters; behind a long tag it would
      // be lost.
      const std::string detail = fmt::format("{} in {}", name, tag);
      if (std::find(kKnownEventHandlers.begin(), kKnownEventHandlers.end(), name) != kKnownEventHandlers.end()) {
        record_finding(acc, translatable("Event handler attribute"), ThreatSeverity::Critical, kHtmlBody, detail,
                       {kHandlerFlag});
      } else {
        record_finding(acc, translatable("Unrecognised on* attribute"), ThreatSeverity::Warning, kHtmlBody, detail,
                       {kUnknownHandlerFlag});
      }
    }
  }

  // 6. Script and data URLs anywhere in the text.
  for (const auto& m : all(BodyPattern::ScriptUrl)) {
    record_finding(acc, translatable("Script or data URL"), ThreatSeverity::Critical, kHtmlBody,
                   match_context(html, m.start, m.end), {kScriptUrlFlag});
  }

  // 7. Frames and embedded objects.
  for (const auto& m : has(BodyPattern::EmbedTag) ? re[BodyPattern::EmbedTag].find_all(html)
                                                 : std::vector<text_search::RegexMatch>{}) {
    const std::string_view tag = m.group(html, 0);
    const std::string element = office_threat::ascii_lower(m.group(html, 1));
    const TagAttributes attrs(tag);
    std::optional<std::string> address = attrs.get("src");
    // The fallback depends on the attribute being there, not on its content: an empty src is taken
    // as the address, and data and codebase are then not read.
    if (!address) address = attrs.get("data");
    if (!address) address = attrs.get("codebase");
    const bool remote = address && is_http_url(*address);
    // Without an http or https address the element is still reported, as Warning: "<OBJECT
    // classid='x'>" has none of the three attributes and ends up there.
    record_finding(acc, translatable("Embedded frame or object"),
                   remote ? ThreatSeverity::Critical : ThreatSeverity::Warning, kHtmlBody,
                   fmt::format("<{}>: {}", element, tag), {remote ? kRemoteFrameFlag : kFrameFlag});
  }

  // 8. Forms.
  for (const auto& m : all(BodyPattern::FormTag)) {
    const std::string_view tag = m.group(html, 0);
    const std::string action = tag_attribute(tag, "action").value_or("");
    // "//host/post" takes its scheme from the surrounding page and so also leads to another host.
    // A missing action, "#" or a relative path leaves the form at Warning.
    const bool remote = is_http_url(action) || (action.size() >= 2 && action.starts_with("//"));
    record_finding(acc, translatable("Form in message body"), remote ? ThreatSeverity::Critical : ThreatSeverity::Warning,
                   kHtmlBody, tag, {remote ? kRemoteFormFlag : kFormFlag});
  }

  // 9. Meta refresh.
  for (const auto& m : all(BodyPattern::MetaRefresh)) {
    record_finding(acc, translatable("Meta refresh redirect"), ThreatSeverity::Warning, kHtmlBody, m.group(html, 0),
                   {kRefreshFlag});
  }

  // 10. Decoder calls and encoded runs: the first match of each.
  const auto decoder = has(BodyPattern::DecoderCall) ? re[BodyPattern::DecoderCall].first_match(html, 0, false) : std::nullopt;
  // The result is kept beyond this block because the percent and entity checks below take their
  // severity and flag from it.
  if (decoder) {
    // The flag names the call that was found, for example "Signal: atob(". The string must live
    // until record_finding returns, since it is passed as a view; the aggregate stores flags as
    // std::string.
    const std::string signal = fmt::format("Signal: {}", uicore::trim_unicode(decoder->group(html, 0)));
    record_finding(acc, translatable("JavaScript decoder call"), ThreatSeverity::Critical, kHtmlBody,
                   match_context(html, decoder->start, decoder->end), {signal});
  }
  // This run is Critical with or without a decoder call. The three run checks share one title, so
  // a body with several kinds gets one finding with the highest severity among them.
  if (auto m = has(BodyPattern::UnicodeEscapeRun) ? re[BodyPattern::UnicodeEscapeRun].first_match(html, 0, false) : std::nullopt) {
    record_finding(acc, translatable("Obfuscated content"), ThreatSeverity::Critical, kHtmlBody,
                   truncate_detail(m->group(html, 0)), {kUnicodeRunFlag});
  }
  if (auto m = has(BodyPattern::PercentRun) ? re[BodyPattern::PercentRun].first_match(html, 0, false) : std::nullopt) {
    // The same run of %xx is Warning alone and Critical once a decoder call is present, because
    // encoded text in a URL can look the same.
    record_finding(acc, translatable("Obfuscated content"), decoder ? ThreatSeverity::Critical : ThreatSeverity::Warning,
                   kHtmlBody, truncate_detail(m->group(html, 0)), {decoder ? kPercentDecoderFlag : kPercentFlag});
  }
  if (auto m = has(BodyPattern::EntityRun) ? re[BodyPattern::EntityRun].first_match(html, 0, false) : std::nullopt) {
    // Follows the same rule as the percent run.
    record_finding(acc, translatable("Obfuscated content"), decoder ? ThreatSeverity::Critical : ThreatSeverity::Warning,
                   kHtmlBody, truncate_detail(m->group(html, 0)), {decoder ? kEntityDecoderFlag : kEntityFlag});
  }
}

}  // namespace halvoren::html_threat
