/*
 * Judges a script by looking for fixed substrings in a lowered copy of its first bytes. The
 * contents are first tested for being text at all, then UTF-16 is narrowed by dropping zero bytes,
 * and the marker lists are searched in the result. Network and execution markers are weighed as a
 * pair, while encoding, hiding and persistence each give a finding of their own. A non-empty
 * script always leaves at least one finding, because a closing entry is added when nothing else
 * was.
 */
#include "src/office_threat/script_checks.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::office_threat {

using uicore::translatable;

namespace {

// Every marker in these lists must be lower case, since the text is lowered before the search and
// the comparison is exact.
constexpr std::array<std::string_view, 10> kNetworkFetch = {
    "downloadstring", "downloadfile", "downloaddata", "invoke-webrequest", "invoke-restmethod",
    "system.net.webclient", "msxml2.xmlhttp", "winhttp.winhttprequest", "bitsadmin", "certutil -urlcache"};
// The blank in "iex " and the bracket in "iex(" keep the short name from matching inside longer
// words.
constexpr std::array<std::string_view, 13> kDynamicExecution = {
    "invoke-expression", "iex ", "iex(", "start-process", "wscript.shell", "shell.application", "cmd /c",
    "cmd.exe /c", "rundll32", "mshta", "regsvr32", "eval(", "activexobject"};
// The blank after "-enc" keeps "-encoding" from counting as an encoded command.
constexpr std::array<std::string_view, 5> kEncodedCommand = {
    "-encodedcommand", "-enc ", "frombase64string", "certutil -decode", "[convert]::frombase64"};
constexpr std::array<std::string_view, 9> kHiddenExecution = {
    "-windowstyle hidden", "-w hidden", "createnowindow", "windowstyle=hidden", "vbhide",
    "-noprofile", "-nop ", "-executionpolicy bypass", "-ep bypass"};
// As a substring, "currentversion\run" covers the RunOnce key as well.
constexpr std::array<std::string_view, 5> kPersistence = {
    "currentversion\\run", "schtasks", "new-scheduledtask", "register-scheduledtask", "startup\\"};

// Returns the first marker in list order, not the one that comes first in the text. The view
// points into the constant list, so it stays valid after the text is gone.
template <std::size_t N>
std::optional<std::string_view> first_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (auto m : list) {
    if (text.find(m) != std::string_view::npos) return m;
  }
  return std::nullopt;
}

// A line break is not in the set, so base64 wrapped over several lines counts as separate runs.
bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

}  // namespace

void check_script_content(std::string_view name, Bytes bytes, std::string_view location, Findings& out) {
  // An empty script gives no finding at all. The return also keeps `n` and `w` above zero for the
  // divisions below.
  if (bytes.empty()) return;
  const std::string loc(location);
  const std::size_t n = std::min<std::size_t>(bytes.size(), 4096);
  std::size_t printable = 0, zeros = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = bytes[i];
    if (c == 9 || c == 10 || c == 13 || (c >= 0x20 && c <= 0x7E)) ++printable;
    if (c == 0) ++zeros;
  }
  // Both shares must be low before the file is refused. ASCII text in UTF-16 is about 50%
  // printable and 50% zeros: it fails the first test but has enough zeros to be read. A file with
  // 40% printable bytes and 10% zeros is refused.
  if (printable * 100 / n < 60 && zeros * 100 / n < 30) {
    out.push_back(threat_findings::new_warning(
        translatable("Script is not text"), loc,
        fmt::format("{} carries a script extension but its contents are not text, so it was NOT read as one", name),
        {translatable("an extension that does not match the contents is itself a finding")}));
    return;
  }
  const std::size_t w = std::min<std::size_t>(bytes.size(), kScriptReadLimit);
  const auto head = bytes.first(w);
  // Measured again over the whole window, because the sample above covers no more than the first
  // 4096 bytes.
  const std::size_t zeros_w = static_cast<std::size_t>(std::count(head.begin(), head.end(), std::uint8_t{0}));
  std::string raw;
  raw.reserve(w);
  for (std::uint8_t c : head) {
    // With zeros at 30% or more the text is taken as UTF-16 and they are dropped, so that "i 0 e 0
    // x 0" becomes "iex" and the markers can match. Below that share they are kept.
    if (c == 0 && zeros_w * 100 / w >= 30) continue;
    raw += static_cast<char>(c);
  }
  // Decoded as UTF-8 (invalid sequences replaced), then ASCII lower case.
  const std::string text = ascii_lower(platform::sanitize_utf8(raw));

  const auto net = first_of(text, kNetworkFetch);
  const auto exec = first_of(text, kDynamicExecution);
  const bool encoded = first_of(text, kEncodedCommand).has_value();
  const bool hidden = first_of(text, kHiddenExecution).has_value();
  const bool persist = first_of(text, kPersistence).has_value();
  // Longest run of base64 characters, counted in characters of the text.
  std::size_t run = 0, cur = 0;
  for (char c : text) {
    // Any other character resets the count, so `run` ends as the longest unbroken stretch.
    cur = base64_char(c) ? cur + 1 : 0;
    run = std::max(run, cur);
  }
  // The caller's list may already hold findings, for example the one for an .hta name, so only
  // growth from here on shows that this call reported something.
  const std::size_t before = out.size();
  // The pair gives one Critical finding in place of the two warnings. Either marker alone is
  // common in ordinary administration.
  if (net && exec) {
    out.push_back(threat_findings::new_finding(
        translatable("Script downloads and executes"), ThreatSeverity::Critical, loc,
        fmt::format("{} both retrieves content from the network ({}) and executes content ({}). That pairing is a downloader.", name, *net, *exec),
        {translatable("the payload is not in this file - it is fetched when the script runs, so the script alone does not show what was delivered"),
         translatable("record the URL before anything is quarantined")}));
  } else if (net) {
    out.push_back(threat_findings::new_warning(
        translatable("Script contacts the network"), loc,
        fmt::format("{} retrieves content from the network ({})", name, *net),
        {translatable("ordinary in administrative scripts; read it against where it came from")}));
  } else if (exec) {
    out.push_back(threat_findings::new_warning(
        translatable("Script executes dynamic content"), loc,
        fmt::format("{} executes content built at run time ({})", name, *exec),
        {translatable("what actually runs cannot be read off the file")}));
  }
  // A named decoding command makes the finding Critical; a run of 120 characters or more without
  // one is only a Warning, as long plain data can look the same.
  if (encoded || run >= kBase64RunThreshold) {
    std::string detail = encoded && run >= kBase64RunThreshold
                             ? fmt::format("{} decodes an encoded command and carries a {}-character base64 run", name, run)
                         : encoded ? fmt::format("{} decodes an encoded command", name)
                                   : fmt::format("{} carries a {}-character base64 run", name, run);
    out.push_back(threat_findings::new_finding(
        translatable("Script carries encoded content"), encoded ? ThreatSeverity::Critical : ThreatSeverity::Warning, loc,
        std::move(detail),
        {translatable("the encoded text was NOT decoded here - decoding attacker-controlled data to inspect it is how an analyser becomes the first victim"),
         translatable("decode it in an isolated environment if the case warrants it")}));
  }
  if (hidden) {
    out.push_back(threat_findings::new_warning(
        translatable("Script hides its own execution"), loc,
        fmt::format("{} suppresses its window or bypasses execution policy", name),
        {translatable("legitimate automation rarely needs to be invisible to the person at the keyboard")}));
  }
  if (persist) {
    out.push_back(threat_findings::new_warning(
        translatable("Script establishes persistence"), loc,
        fmt::format("{} writes a run key, startup entry or scheduled task", name),
        {translatable("persistence is what turns one execution into every boot")}));
  }
  // This has to stay ahead of the closing test: the warning makes the list grow, so a script that
  // was cut off is never described as read in full.
  if (bytes.size() > kScriptReadLimit) {
    out.push_back(threat_findings::new_warning(
        translatable("Script only PARTLY read"), loc,
        fmt::format("{} is {} bytes and only the first {} were examined", name, bytes.size(), kScriptReadLimit),
        {translatable("the remainder was NOT examined and nothing above covers it")}));
  }
  // Tells the reader that the script was examined, which an empty list would not.
  if (out.size() == before) {
    out.push_back(threat_findings::new_finding(
        translatable("Script read, nothing flagged"), ThreatSeverity::Info, loc,
        fmt::format("{} was read in full and matched no indicator", name),
        {translatable("this is a read result, not an unexamined one")}));
  }
}

}  // namespace halvoren::office_threat
