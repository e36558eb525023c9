#pragma once
// The body of the Headers tab: the gateway's authentication verdicts as
// cards, the delivery path table, the offline findings, the key headers and
// the whole block verbatim with "Copy all". Nothing is re-evaluated; every
// verdict and hop is shown as the receiving servers recorded it.
#include <optional>
#include <string>
#include <string_view>

#include "lib/ui/palette.hpp"
#include "src/mail_headers/header_block.hpp"
#include "src/mail_headers/transport.hpp"

namespace halvoren::reading_pane {

// Draws the sections; returns the text a copy control chose this frame.
// `summary` is `headers`' own; the analysis reads the same block.
// `message_key` keeps the notes section's open state apart between messages.
std::optional<std::string> headers_tab_body(const ui::ThemePalette& p, const mail_headers::HeaderSummary& summary,
                                            const mail_headers::HeaderBlock& headers, std::string_view sender_name,
                                            std::string_view sender_address, std::string_view message_key);

}  // namespace halvoren::reading_pane
