#pragma once
// The file name of one attachment, read from the attachment object itself:
// its long file name, else its short file name, else its display name.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pst/messaging/message.hpp"
#include "pst/messaging/store.hpp"

namespace halvoren::attachments {

// Opens attachment `attachment_id` (the row id of its attachment-table
// row) of an opened message; none when it cannot be opened or holds none
// of the three names. 8-bit names use the code page the attachment (else
// the message) declares, else Windows-1252.
std::optional<std::string> attachment_file_name(const std::shared_ptr<messaging::PstMessage>& message,
                                                std::uint32_t attachment_id);
// The same, opening the message by its entry id first.
std::optional<std::string> attachment_file_name(messaging::PstStore& store, const messaging::EntryId& message,
                                                std::uint32_t attachment_id);

}  // namespace halvoren::attachments
