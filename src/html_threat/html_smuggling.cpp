/*
 * Searches the lower-cased start of a page for two groups of fixed substrings and reports a single
 * Critical finding when both groups have a hit. html_smuggling_finding gets its text from
 * lower_head and runs markers_present over it once for each group. The hits of both groups are
 * then quoted in the detail through listed.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/html_threat/html_threat.hpp"

namespace halvoren::html_threat {

using uicore::translatable;

namespace {

// Entries must be lower case, since the text they are searched in is.
constexpr std::array<std::string_view, 6> kBuilds = {"new blob(", "createobjecturl", "atob(",
                                                     "data:application/", "uint8array", "fromcharcode"};
constexpr std::array<std::string_view, 6> kHandsOver = {"download=", "download =", ".download",
                                                        "mssaveoropenblob", "mssaveblob", ".click()"};

std::string lower_head(std::string_view html) {
  // The cut counts bytes and may split a character, which cannot affect the ASCII markers.
  std::string s(html.substr(0, std::min(html.size(), kBodyScanLimit)));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

template <std::size_t N>
std::vector<std::string_view> markers_present(const std::string& text, const std::array<std::string_view, N>& markers) {
  // The views refer to the marker arrays, and hits keep array order.
  std::vector<std::string_view> out;
  for (auto m : markers)
    if (text.find(m) != std::string::npos) out.push_back(m);
  return out;
}

std::string listed(const std::vector<std::string_view>& v) {
  std::string s;
  for (auto m : v) s += (s.empty() ? "" : ", ") + std::string(m);
  return s;
}

}  // namespace

std::optional<ThreatFindingItem> html_smuggling_finding(std::string_view html) {
  const std::string text = lower_head(html);
  const auto builds = markers_present(text, kBuilds);
  const auto hands = markers_present(text, kHandsOver);
  // "atob(" without a download marker gives nothing.
  if (builds.empty() || hands.empty()) return std::nullopt;
  return threat_findings::new_finding(
      translatable("HTML smuggling"), ThreatSeverity::Critical, "HTML page",
      fmt::format("the page builds a file in the browser ({}) and hands it over as a download ({})", listed(builds),
                  listed(hands)),
      {translatable("the file is carried inside the page, so a gateway that inspects attachments never sees it"),
       translatable("opening the page in a browser writes the file to the Downloads folder; nothing was decoded "
                    "or run here")});
}

}  // namespace halvoren::html_threat
