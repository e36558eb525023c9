#pragma once
// The sender's mail address, chosen the same way by every reader and view:
// the message list rows and their FROM column, the reading pane, the MSG
// reader and the newer OST layout's messages.
//
//   sender_address([&](std::uint16_t id) { return text_of(id); })
//
// The first of:
//   1. the sender's SMTP address (PidTagSenderSmtpAddress, 0x5D01),
//   2. the sent-representing SMTP address (0x5D02),
//   3. the sent-representing e-mail address (0x0065),
//   4. the sender's e-mail address (0x0C1F);
// the first two when they hold text that is not blank (a present but empty
// value does not hide the ones below it), the last two only when
// `is_internet_address` (an Exchange distinguished name, "/o=...", is no
// mail address). The chosen text is trimmed of white space.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::mapi {

// The text of a property of the item (String8 already decoded), or none
// when it is missing or holds no text.
using PropertyText = std::function<std::optional<std::string>(std::uint16_t id)>;

// Holds "@" and does not begin with "/" (white space around it ignored).
bool is_internet_address(std::string_view text);

std::optional<std::string> sender_address(const PropertyText& text_of);

// The sender as the message list shows it: the name, a space and the
// address in angle brackets; the address alone when the name is empty; the
// name alone without an address or when the name already holds it.
std::string sender_with_address(std::string_view name, const std::optional<std::string>& address);

}  // namespace halvoren::mapi
