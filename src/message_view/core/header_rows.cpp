/*
 * Maps parsed header data to the strings and tones that are shown, in free functions that keep no
 * state. Verdict words become a card, hop dates become UTC text and delays from one dated hop to
 * the next, and header fields are looked up by name with ASCII case ignored. Missing data yields
 * fixed words, empty cells or no row, not an error.
 */
#include "src/message_view/core/header_rows.hpp"

#include <ctime>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/mail_headers/text.hpp"

namespace halvoren::reading_pane {

VerdictCard verdict_card(const mail_headers::MethodVerdict& v) {
  if (!v.verdict) return {std::string(uicore::translate("NOT RECORDED")), Tone::Neutral};
  const std::string& w = *v.verdict;
  if (w == "pass") return {std::string(uicore::translate("PASS")), Tone::Success};
  std::string upper = w;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Words are compared in lower case as they stand; one outside these lists, such as "none",
  // becomes "NONE" in the neutral tone.
  if (w == "fail" || w == "hardfail") return {upper, Tone::Danger};
  if (w == "policy" || w == "neutral" || w == "softfail" || w == "permerror" || w == "temperror") return {upper, Tone::Warning};
  return {upper, Tone::Neutral};
}

namespace {

std::string utc_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r returns null when the year does not fit; the limits 1 to 9999 keep the year to four
  // digits and the text well within buf.
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 1) return "unreadable";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string delay_text(std::int64_t d) {
  if (d < 0) return uicore::translate_fill("{d}s (clock skew)", {{"d", std::to_string(d)}});
  // Under two minutes stays in seconds: 119 gives "119s", 120 gives "2m 0s". Hours are not split
  // off, so 3725 gives "62m 5s".
  if (d < 120) return fmt::format("{}s", d);
  return fmt::format("{}m {}s", d / 60, d % 60);
}

}  // namespace

std::vector<HopCells> hop_cells(const std::vector<mail_headers::TransportHop>& hops) {
  std::vector<HopCells> out;
  std::optional<std::int64_t> last;
  for (const auto& h : hops) {
    HopCells c;
    c.received = h.date ? utc_text(*h.date) : std::string("unreadable");
    if (h.date) {
      if (last) {
        const std::int64_t d = *h.date - *last;
        c.delay = delay_text(d);
        c.delay_warns = d < 0 || d > 3600;
      }
      // An undated hop leaves last alone, while a hop that goes back in time still replaces it:
      // dates 100, none, 90, 150 give no delay, no delay, -10 s and 60 s.
      last = h.date;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string first_field(const mail_headers::HeaderSummary& s, std::string_view name) {
  const std::string lower = mail_headers::lower_ascii(name);
  for (const auto& [n, v] : s.fields)
    if (mail_headers::lower_ascii(n) == lower) return v;
  return {};
}

std::vector<std::pair<std::string, std::string>> key_header_rows(const mail_headers::HeaderSummary& s) {
  static constexpr std::string_view kTranslated[] = {
      uicore::translatable("Return-Path"), uicore::translatable("From"), uicore::translatable("Sender"),
      uicore::translatable("Reply-To"), uicore::translatable("To"), uicore::translatable("Cc"),
      uicore::translatable("Date"), uicore::translatable("Message-ID"), uicore::translatable("In-Reply-To"),
      uicore::translatable("References")};
  static constexpr std::string_view kAsWritten[] = {"X-Originating-IP", "X-Sender-IP", "X-Mailer", "User-Agent",
                                                    "X-MS-Exchange-Organization-AuthAs", "X-MS-Exchange-Organization-SCL",
                                                    "X-Spam-Status", "Content-Type"};
  std::vector<std::pair<std::string, std::string>> rows;
  auto add = [&](std::string_view name, std::string label) {
    const std::string lower = mail_headers::lower_ascii(name);
    for (const auto& [n, v] : s.fields) {
      if (mail_headers::lower_ascii(n) != lower) continue;
      // A value of only spaces gives no row.
      if (!mail_headers::trim(v).empty()) rows.emplace_back(std::move(label), v);
      // The first field of the name decides: if it is blank there is no row, even when a later
      // field of that name has text. Leaving here also means label is moved from once at most.
      return;
    }
  };
  for (std::string_view n : kTranslated) add(n, std::string(uicore::translate(n)));
  for (std::string_view n : kAsWritten) add(n, std::string(n));
  return rows;
}

}  // namespace halvoren::reading_pane
