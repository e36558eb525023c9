#pragma once
// Small lookups of the reading pane: attachment media types by extension,
// plain-language descriptions of message classes, find-in-message ranges.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/mail_headers/transport.hpp"

namespace halvoren::reading_pane {

// The media type of a file name's (last) extension, ASCII lower-cased.
std::optional<std::string_view> mime_type_for_extension(std::string_view file_name);

// What the attachment details show: the stored type, else the inferred one
// with " (inferred)", else "Type not recorded" (translated).
std::string attachment_type_text(std::string_view stored, std::string_view file_name);

// "<class>  ·  <description>" or the class unchanged.
std::string describe_message_class(std::string_view message_class);

// Byte ranges [start, end) of the query in `text`, increasing, never
// overlapping. An all-digit query of two or more digits matches across
// spaces, tabs and dashes; any other is matched without regard to case.
// Offsets are always byte offsets of `text` itself on character
// boundaries, even where lower-casing changes a character's length.
using MatchRange = std::pair<std::size_t, std::size_t>;
std::vector<MatchRange> find_highlight_ranges(std::string_view text, std::string_view query);

// The text lower-cased character by character with, for each byte of the
// result, the offset in the original of the character it came from.
struct LoweredText {
  std::string text;
  std::vector<std::size_t> origin;  // size text.size() + 1; last = original size
};
LoweredText lower_with_origins(std::string_view text);

// The page step of keyboard scrolling: visible height minus 96, at least 48.
float keyboard_page_step(float visible_height);

struct ScrollKeys {
  bool up = false, down = false, page_up = false, page_down = false, home = false, end = false;
};
struct ScrollMove {
  float delta = 0;            // points, positive moves content up
  bool to_top = false, to_bottom = false;
};
ScrollMove scroll_move_for_keys(const ScrollKeys& keys, float visible_height);

}  // namespace halvoren::reading_pane

namespace halvoren::reading_pane {

// The rows of the sender identity block: "SENT BY", "Originating IP
// (header)" when a header gives one, and the two rows of the oldest
// Received hop when one was read. Labels are translated, values as stored.
std::vector<std::pair<std::string, std::string>> sender_identity_rows(std::string_view transport_headers,
                                                                      std::string_view sender_smtp);
// The same rows from a block already parsed.
std::vector<std::pair<std::string, std::string>> sender_identity_rows(const mail_headers::HeaderSummary& summary,
                                                                      std::string_view sender_smtp);

}  // namespace halvoren::reading_pane
