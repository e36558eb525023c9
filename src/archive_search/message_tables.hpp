#pragma once
// The searchable texts of a message's attachment and recipient tables:
// attachment file names (without reading the attachments' bytes) and the
// names and addresses of the recipients of one type.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pst/messaging/message.hpp"
#include "pst/messaging/store.hpp"
#include "src/attachments/attachment_name.hpp"

namespace halvoren::archive_search {

using attachments::attachment_row_name;
using attachments::collect_attachment_names;

// The names of the message's attachments, or none when the message cannot
// be opened (a message without an attachment table gives an empty list).
std::optional<std::vector<std::string>> read_message_attachment_names(messaging::PstStore& store,
                                                                      std::uint32_t node_id);
// Display name, SMTP address and e-mail address of every recipient row of
// `type` (1 To, 2 Cc, 3 Bcc), each when present as text.
std::vector<std::string> collect_recipient_texts(const messaging::PstMessage& message, std::int32_t type);

}  // namespace halvoren::archive_search
