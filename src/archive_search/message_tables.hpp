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

namespace halvoren::archive_search {

// The name of one attachment-table row: the long name when there is one
// (even an empty one); else a short name holding "~" is replaced by the
// attachment object's own name (`object_name`, asked only then) when that
// gives one; else the short name; none when the row has neither.
std::optional<std::string> attachment_row_name(std::optional<std::string> long_name,
                                               std::optional<std::string> short_name,
                                               const std::function<std::optional<std::string>()>& object_name);

// The names of the message's attachments, or none when the message cannot
// be opened (a message without an attachment table gives an empty list).
std::optional<std::vector<std::string>> read_message_attachment_names(messaging::PstStore& store,
                                                                      std::uint32_t node_id);
// Appends the attachment names of an opened message to `out`: the long
// name, else the short name (an abbreviated 8.3 name holding "~" is
// replaced by the attachment object's own name when it has one); a row
// with neither name gives no entry.
void collect_attachment_names(const std::shared_ptr<messaging::PstMessage>& message, std::vector<std::string>& out);
// Display name, SMTP address and e-mail address of every recipient row of
// `type` (1 To, 2 Cc, 3 Bcc), each when present as text.
std::vector<std::string> collect_recipient_texts(const messaging::PstMessage& message, std::int32_t type);

}  // namespace halvoren::archive_search
