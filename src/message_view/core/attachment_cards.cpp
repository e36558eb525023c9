/*
 * Turns an attachment entry into text, colours and match results for the pane, with no state of
 * its own. The search text is trimmed and lower-cased by attachment_query, and attachment_matches
 * then lower-cases the entry's fields in the same way before looking for it. The badge builds on
 * the extension found by extension_lower, and the detail rows combine the entry's stored fields
 * with the outcome of a threat scan, if there is one.
 */
#include "src/message_view/core/attachment_cards.hpp"

#include <unicode/unistr.h>

#include <fmt/format.h>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/message/lookups.hpp"

namespace halvoren::reading_pane {

namespace {

// Goes through ICU's UTF-16 strings because lower-casing beyond ASCII can change a text's length;
// the explicit size means the view needs no terminating zero.
std::string lower_unicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string extension_lower(std::string_view name) {
  if (!uicore::is_valid_utf8(name)) return {};
  // The folder part goes first, so that a dot in it is not taken for the extension's:
  // "v1.2/readme" has none, "docs\a.tar.GZ" gives "gz".
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

FileBadge file_badge_for(std::string_view file_name) {
  std::string ext = extension_lower(file_name);
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // A blank on both sides of each word makes the search below match whole extensions alone: " XL "
  // is not found, though XLS is listed.
  static constexpr std::pair<std::uint32_t, std::string_view> kColours[] = {
      {0xDC2626, " PDF "},
      {0x2563EB, " DOC DOCX RTF ODT "},
      {0x16A34A, " XLS XLSX CSV ODS "},
      {0xEA580C, " PPT PPTX ODP "},
      {0x9333EA, " JPG JPEG PNG GIF BMP TIF TIFF WEBP HEIC "},
      {0x0D9488, " WAV MP3 M4A AMR OGG WMA AAC FLAC "},
      {0xDB2777, " MP4 MOV AVI MKV WMV 3GP "},
      {0xA16207, " ZIP RAR TAR 7Z GZ "},
      {0xB91C1C, " EXE DLL VBS BAT PS1 MSI SCR JS "},
  };
  FileBadge b;
  if (ext.empty()) return b;
  // The first four characters (whole UTF-8 sequences).
  std::size_t cut = 0;
  // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it, so the cut does
  // not split a character; "NUMBERS" becomes "NUMB".
  for (int n = 0; cut < ext.size() && n < 4; ++n) {
    ++cut;
    while (cut < ext.size() && (static_cast<unsigned char>(ext[cut]) & 0xC0) == 0x80) ++cut;
  }
  b.text = ext.substr(0, cut);
  // The colour goes by the whole extension, not the cut text. One with a blank in it is kept out,
  // since "DOC DOCX" would otherwise match two neighbouring words of a list.
  if (ext.find(' ') == std::string::npos)
    for (const auto& [rgb, list] : kColours)
      if (list.find(" " + ext + " ") != std::string_view::npos) b.rgb = rgb;
  return b;
}

std::string attachment_query(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return lower_unicode(s);
}

// The query must come from attachment_query: an upper-case ASCII letter left in it would find
// nothing in the lower-cased fields.
bool attachment_matches(const AttachmentEntry& e, std::string_view query) {
  if (query.empty()) return true;
  if (lower_unicode(e.display_name).find(query) != std::string::npos) return true;
  return lower_unicode(e.mime_type).find(query) != std::string::npos;
}

std::string attachment_id_text(std::uint32_t id) { return id == 0 ? std::string() : fmt::format("0x{:08X}", id); }

std::vector<AttachmentDetailRow> attachment_detail_rows(const AttachmentEntry& e, std::string_view zone,
                                                        const std::optional<ThreatLine>& threat) {
  using uicore::translatable;
  std::vector<AttachmentDetailRow> rows;
  rows.push_back({std::string(translatable("File name")), uicore::mark_hidden_format_chars(e.display_name), true,
                  AttachmentRowStyle::Plain});
  rows.push_back({std::string(translatable("File type")), attachment_type_text(e.mime_type, e.display_name), false,
                  e.mime_type.empty() ? AttachmentRowStyle::Secondary : AttachmentRowStyle::Plain});
  // A size below 1, or an entry marked not_read, shows as not recorded rather than as zero bytes.
  rows.push_back({std::string(translatable("File size")),
                  e.size < 1 || e.not_read
                      ? std::string(uicore::translate("Not recorded"))
                      : uicore::translate_fill("{p0} ({p1} bytes)", {{"p0", uicore::format_byte_size(e.size)},
                                                                     {"p1", uicore::format_thousands(e.size)}}),
                  false, AttachmentRowStyle::Plain});
  // Times below 1 count as absent and give an empty value; the row itself stays, which keeps the
  // rows at seven.
  const auto when = [&](std::int64_t t) { return t >= 1 ? uicore::format_filetime_display(t, zone) : std::string(); };
  rows.push_back({std::string(translatable("Created")), when(e.created), false, AttachmentRowStyle::Plain});
  rows.push_back({std::string(translatable("Modified")), when(e.modified), false, AttachmentRowStyle::Plain});
  rows.push_back({std::string(translatable("Attachment ID")), attachment_id_text(e.attachment_id), true,
                  AttachmentRowStyle::MonoAccent});
  if (threat)
    rows.push_back({std::string(translatable("Threat scan")), threat->text, false,
                    threat->flagged ? AttachmentRowStyle::Danger : AttachmentRowStyle::Success});
  else
    rows.push_back({std::string(translatable("Threat scan")),
                    std::string(uicore::translate("Not scanned. Run SCAN THREATS from the rail.")), false,
                    AttachmentRowStyle::Secondary});
  return rows;
}

}  // namespace halvoren::reading_pane
