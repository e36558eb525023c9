#pragma once
// What the Attachments tab shows of one attachment, without drawing: the
// type badge's text and colour, the search match, and the detail rows
// (file name, type, size, times, attachment id, threat scan).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "src/evidence/message/attachment_actions.hpp"
#include "src/evidence/message/message.hpp"

namespace halvoren::reading_pane {

// The extension of the name's last path component, ASCII letters in lower
// case: the text after its last dot; empty when it has none, when its only
// dot is its first character, or when the name is not UTF-8.
std::string extension_lower(std::string_view file_name);

// The badge: up to four upper-case letters of the extension ("" when there
// is none: the caller draws the translated "FILE") and its fill, #RRGGBB.
struct FileBadge {
  std::string text;
  std::uint32_t rgb = 0x64748B;
};
FileBadge file_badge_for(std::string_view file_name);

// The query (trimmed, lower-cased in full Unicode) matches the entry's
// name, or else its stored MIME type. An empty query matches everything.
std::string attachment_query(std::string_view search_text);
bool attachment_matches(const AttachmentEntry& entry, std::string_view query);

// "0x" and eight upper-case hexadecimal digits; empty for 0.
std::string attachment_id_text(std::uint32_t id);

enum class AttachmentRowStyle : std::uint8_t { Plain, MonoAccent, Secondary, Danger, Success };
struct AttachmentDetailRow {
  std::string label;  // a text key, translated where it is drawn
  std::string value;
  bool copyable = false;
  AttachmentRowStyle style = AttachmentRowStyle::Plain;
};
// The seven rows of the selected attachment, values in the current
// language; times in `zone` (empty: the computer's own). The last row is
// what the threat scan said of it (`threat`, danger colour when flagged,
// else success), or, without it, that it was not scanned.
std::vector<AttachmentDetailRow> attachment_detail_rows(const AttachmentEntry& entry, std::string_view zone,
                                                        const std::optional<ThreatLine>& threat = std::nullopt);

}  // namespace halvoren::reading_pane
