/*
 * Builds the pane's display text, highlight ranges, scroll steps and sender rows purely from what
 * the caller passes in; the one shared table is constant. An attachment's text uses the stored
 * media type first and consults the extension table only when there is none. Searching takes one
 * of two routes: digit queries are compared directly with the text, while other queries run on a
 * lower-cased copy whose origin table leads each match back to offsets in the original. Raw
 * headers are parsed into a summary first, and the overload taking that summary builds the rows.
 */
#include "src/evidence/message/lookups.hpp"

#include <algorithm>
#include <array>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/loose/model.hpp"

namespace halvoren::reading_pane {
namespace {

// Both views point at string literals, so a type handed out from the table stays valid for the
// whole run.
struct ExtType {
  std::string_view ext, type;
};
// Keys must be lower-case and carry no dot, because the lookup lowers only the file name's side.
// The size is explicit: adding a row means raising 58, and a count above the number of rows would
// leave empty entries at the end.
constexpr std::array<ExtType, 58> kTypes{{
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"rtf", "application/rtf"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
    {"gz", "application/gzip"},
    {"rar", "application/vnd.rar"},
    {"tar", "application/x-tar"},
    {"iso", "application/x-iso9660-image"},
    {"eml", "message/rfc822"},
    {"msg", "application/vnd.ms-outlook"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"svg", "image/svg+xml"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"flac", "audio/flac"},
    {"opus", "audio/opus"},
    {"amr", "audio/amr"},
    {"wma", "audio/x-ms-wma"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"wmv", "video/x-ms-wmv"},
    {"webm", "video/webm"},
    {"exe", "application/vnd.microsoft.portable-executable"},
    {"ps1", "application/x-powershell"},
    {"bat", "application/x-bat"},
    {"cmd", "application/x-bat"},
    {"vbs", "text/vbscript"},
    {"js", "text/javascript"},
    {"lnk", "application/x-ms-shortcut"},
}};

using platform::is_valid_utf8;

// Reads the length from the lead byte's high bits: 0xC3 >> 5 is 6, giving 2, and 0xE2 >> 4 is 14,
// giving 3. A stray continuation or invalid byte counts as 1, so a loop stepping by this length
// always advances.
std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string_view> mime_type_for_extension(std::string_view name) {
  // The final path component, then what follows its last dot; a name whose
  // only dot is its first character has no extension (".profile").
  if (const auto slash = name.find_last_of("/"); slash != std::string_view::npos) name = name.substr(slash + 1);
  const auto dot = name.rfind('.');
  // ".." needs its own test: its last dot is at index 1, so the check for a leading dot does not
  // catch it.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  std::string ext(name.substr(dot + 1));
  // A trailing dot, as in "report.", leaves an empty extension, which is treated as none.
  if (ext.empty() || !is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.type;
  return std::nullopt;
}

std::string attachment_type_text(std::string_view stored, std::string_view file_name) {
  // Any non-empty stored type wins, even where the file name suggests another.
  if (!stored.empty()) return std::string(stored);
  if (auto t = mime_type_for_extension(file_name))
    return uicore::translate_fill("{type} (inferred)", {{"type", std::string(*t)}});
  return std::string(uicore::translate("Type not recorded"));
}

std::string describe_message_class(std::string_view cls) {
  // The descriptions stay untranslated keys here; only the chosen one is translated further down.
  static constexpr std::pair<std::string_view, std::string_view> kExact[] = {
      {"IPM.Note", uicore::translatable("standard mail note")},
      {"IPM.Post", uicore::translatable("post item")},
      {"IPM.Task", uicore::translatable("task item")},
      {"IPM.Contact", uicore::translatable("contact item")},
      {"IPM.StickyNote", uicore::translatable("sticky note")},
      {"IPM.Appointment", uicore::translatable("calendar appointment")},
      {"IPM.Schedule.Meeting.Request", uicore::translatable("meeting request")},
      {"IPM.Schedule.Meeting.Canceled", uicore::translatable("meeting cancellation")},
      {"IPM.Note.SMIME", uicore::translatable("S/MIME encrypted note")},
      {"IPM.Note.SMIME.MultipartSigned", uicore::translatable("S/MIME signed note (not verified)")},
      {"REPORT.IPM.Note.DR", uicore::translatable("delivery receipt")},
      {"REPORT.IPM.Note.NDR", uicore::translatable("non-delivery report")},
      {"REPORT.IPM.Note.IPNRN", uicore::translatable("read receipt")},
  };
  std::string_view desc;
  // Compares the whole class, case included. The classes in the table are distinct, so running on
  // after a hit cannot replace it.
  for (auto [c, d] : kExact)
    if (c == cls) desc = d;
  if (desc.empty()) {
    // Prefixes are tried only after the exact table. "IPM.Note.SMIME.MultipartSigned" also starts
    // with "IPM.Note.SMIME", and testing prefixes first would reduce it to the vaguer "S/MIME
    // variant".
    if (cls.starts_with("IPM.Note.Voltage"))
      desc = uicore::translatable("Voltage-encrypted message");
    else if (cls.starts_with("IPM.Note.SMIME"))
      desc = uicore::translatable("S/MIME variant");
  }
  if (desc.empty()) return std::string(cls);
  const std::string_view shown = uicore::translate(desc);
  // An empty translation gives the class alone rather than a separator with nothing behind it.
  if (shown.empty()) return std::string(cls);
  return std::string(cls) + "  \u00B7  " + std::string(shown);
}

// For "aÉb", where É takes two bytes and its lower case also two, the origins are 0, 1, 1, 3 and
// the closing 4.
LoweredText lower_with_origins(std::string_view text) {
  LoweredText out;
  out.text.reserve(text.size());
  out.origin.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    if (c < 0x80) {
      out.text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      out.origin.push_back(i);
      ++i;
      continue;
    }
    // The clamp keeps a sequence cut off at the end of the text from reaching past it.
    const std::size_t n = std::min(utf8_length(c), text.size() - i);
    const std::string lowered = loose::lower_unicode(text.substr(i, n));
    out.text += lowered;
    // One entry per byte produced, not per byte read, keeps origin parallel to the lowered text
    // when the lengths differ.
    out.origin.insert(out.origin.end(), lowered.size(), i);
    i += n;
  }
  out.origin.push_back(text.size());
  return out;
}

std::vector<MatchRange> find_highlight_ranges(std::string_view text, std::string_view query) {
  std::vector<MatchRange> out;
  const std::string_view q = loose::trim_unicode(query);
  if (q.empty()) return out;
  // A single digit takes the ordinary route below, as does a query mixing digits with anything
  // else.
  if (q.size() > 1 && std::all_of(q.begin(), q.end(), is_digit)) {
    std::size_t k = 0;
    while (k < text.size()) {
      if (text[k] != q[0]) {
        ++k;
        continue;
      }
      // With query "1234" and text "12-34 5", j steps over the dash and stops after the 4, giving
      // the range [0, 5). It stops at the last digit, so trailing separators stay outside the
      // range.
      std::size_t j = k, matched = 0;
      bool ok = false;
      while (j < text.size()) {
        const char c = text[j];
        if (is_digit(c)) {
          // matched is below q.size() here, since the loop ends as soon as the two are equal.
          if (c != q[matched]) break;
          ++matched;
          ++j;
          if (matched == q.size()) {
            ok = true;
            break;
          }
        } else if (c == ' ' || c == '\t' || c == '-') {
          ++j;
        } else {
          break;
        }
      }
      if (ok) {
        out.emplace_back(k, j);
        k = j;
      } else {
        // Only one byte is skipped after a failure, because a match may begin inside the failed
        // attempt: "123" in "1123" fails at 0 and is found at 1.
        ++k;
      }
    }
    return out;
  }
  // Matching runs on the lower-cased text; each match is mapped back to the
  // characters of the original it came from, so a character whose lower
  // case is longer or shorter never shifts a later highlight.
  const LoweredText low = lower_with_origins(text);
  const std::string lq = loose::lower_unicode(q);
  // An empty needle would match at every position without moving from forward, and the loop below
  // would not end.
  if (lq.empty()) return out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = low.text.find(lq, from);
    if (at == std::string::npos) break;
    const std::size_t end_low = at + lq.size();
    const std::size_t start = low.origin[at];
    // The end is the end of the original character the last matched byte came from.
    const std::size_t last_char = low.origin[end_low - 1];
    std::size_t end = last_char + utf8_length(static_cast<unsigned char>(text[last_char]));
    end = std::min(end, text.size());
    // Two matches can fall within the lowered form of one original character; the second then
    // starts before the previous end and is dropped, which keeps ranges from overlapping.
    if (out.empty() || start >= out.back().second) out.emplace_back(start, end);
    from = end_low;
  }
  return out;
}

// A height of 600 gives a step of 504; a height of 100 would give 4 and is raised to 48.
float keyboard_page_step(float visible_height) { return std::max(visible_height - 96.f, 48.f); }

// Opposite keys held together cancel out, and Home wins over End. A jump does not clear delta, so
// both can be set in one result.
ScrollMove scroll_move_for_keys(const ScrollKeys& k, float visible_height) {
  ScrollMove m;
  const float page = keyboard_page_step(visible_height);
  if (k.up) m.delta -= 48.f;
  if (k.down) m.delta += 48.f;
  if (k.page_up) m.delta -= page;
  if (k.page_down) m.delta += page;
  if (k.home)
    m.to_top = true;
  else if (k.end)
    m.to_bottom = true;
  return m;
}

}  // namespace halvoren::reading_pane

#include "src/mail_headers/text.hpp"
#include "src/mail_headers/transport.hpp"

namespace halvoren::reading_pane {

std::vector<std::pair<std::string, std::string>> sender_identity_rows(const mail_headers::HeaderSummary& summary,
                                                                      std::string_view sender_smtp) {
  std::vector<std::pair<std::string, std::string>> rows;
  // The name asked for must already be lower-case, as only the header's side is lowered. With
  // repeated headers the first one counts.
  const auto first_named = [&](std::string_view lower_name) -> std::optional<std::string> {
    for (const auto& [name, value] : summary.fields)
      if (mail_headers::lower_ascii(name) == lower_name) return value;
    return std::nullopt;
  };
  std::string sent_by = mail_headers::sender_address(summary, sender_smtp);
  // The placeholder is translated only when no address was passed in, so a stored value that
  // happens to read the same is shown as it is.
  if (sent_by == "Address not recorded" && loose::is_blank(sender_smtp)) sent_by = std::string(uicore::translate("Address not recorded"));
  rows.emplace_back(std::string(uicore::translate("SENT BY")), sent_by);
  auto ip = first_named("x-originating-ip");
  if (!ip) ip = first_named("x-sender-ip");
  if (ip) rows.emplace_back(std::string(uicore::translate("Originating IP (header)")), *ip);
  // Takes the first hop as the oldest, so the summary must list its hops from oldest to newest.
  if (!summary.hops.empty()) {
    const auto& oldest = summary.hops.front();
    const std::string not_recorded(uicore::translate("Not recorded"));
    rows.emplace_back(std::string(uicore::translate("Earliest recorded sender / relay")),
                      oldest.from.empty() ? not_recorded : oldest.from);
    rows.emplace_back(std::string(uicore::translate("First receiving server")), oldest.by.empty() ? not_recorded : oldest.by);
  }
  return rows;
}

std::vector<std::pair<std::string, std::string>> sender_identity_rows(std::string_view headers,
                                                                      std::string_view sender_smtp) {
  return sender_identity_rows(mail_headers::authentication_findings(headers), sender_smtp);
}

}  // namespace halvoren::reading_pane
