#pragma once
// The name of an attachment, chosen the same way by every reader and view
// (the attachment list, the search and review indexes, the MSG reader, the
// newer OST layout and the salvage reader):
//
//   attachment_name([&](std::uint16_t id) { return text_of(id); })
//
// The first of the long file name (PR_ATTACH_LONG_FILENAME, 0x3707), the
// display name (PR_DISPLAY_NAME, 0x3001) and the 8.3 short file name
// (PR_ATTACH_FILENAME, 0x3704) that holds text which is not blank; a present
// but empty or blank value does not hide the ones after it. The chosen
// name is returned as stored.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/mapi/sender.hpp"

namespace halvoren::mapi {

// The three names in the order they are preferred.
inline constexpr std::array<std::uint16_t, 3> kAttachmentNameOrder{0x3707, 0x3001, 0x3704};

std::optional<std::string> attachment_name(const PropertyText& text_of);

}  // namespace halvoren::mapi
