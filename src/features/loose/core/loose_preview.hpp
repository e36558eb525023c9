#pragma once
// What the preview of a loose message lists and labels: an attachment's
// shown name, the label of the loose evidence, and the body view in effect.
#include <cstdint>
#include <string>

#include "src/evidence/model/loose_session.hpp"
#include "src/loose/model.hpp"

namespace halvoren::loose {

// The stored name; an embedded message whose name does not end in ".msg"
// (exact case) is listed as "{name} [embedded message]".
std::string loose_attachment_display_name(const LooseAttachment& a);

// The evidence's label: a folder or archive by its whole path (invalid
// text shown as U+FFFD); a single file by its last path component when that
// is valid text, else "(message)".
std::string loose_folder_label(const LooseSession& s);

// The body views of the preview.
enum class PreviewBodyView : std::uint8_t { Text = 0, Formatted = 1, Raw = 2 };

// The view drawn for `stored`: Formatted counts as Text while the HTML
// body, trimmed of white space, is empty (the stored choice is kept).
PreviewBodyView effective_body_view(PreviewBodyView stored, const ParsedEmail& m);

// The stored choice of the session, and a pick on the switch.
PreviewBodyView stored_body_view(const LooseSession& s);
void set_body_view(LooseSession& s, PreviewBodyView view);

// Whether the message has an HTML body with more than white space.
bool has_formatted_body(const ParsedEmail& m);

}  // namespace halvoren::loose
