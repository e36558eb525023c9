#pragma once
// A message of a PST or OST store as a message source: its property map
// (texts through the message's declared code page), the rows of its
// recipient table and its attachments with their bytes.
#include <functional>
#include <memory>

#include "pst/messaging/message.hpp"
#include "src/features/reading_pane/core/message.hpp"

namespace halvoren::reading_pane {

// Attachments larger than this keep their name and size but no bytes in
// the source (a preview or the canonical EML says so instead).
inline constexpr std::uint64_t kPstAttachmentBytesLimit = 64ull << 20;
// And the bytes of all attachments of one message together stop here, so
// a message with many large attachments cannot hold unbounded memory.
inline constexpr std::uint64_t kPstAttachmentBytesTotal = 256ull << 20;

// Never fails: what could not be read is marked, never passed off as
// absent. A recipient or attachment table that is there but was not read
// sets recipients_not_read / attachments_not_read; an attachment that does
// not open is listed by its table row with no bytes, no size and its
// not_read reason.
// With AttachmentBytes::NotRead the attachments are listed from their table
// rows only (name, size, id, method; no data and nothing of the attachment
// objects read), for a reader that streams each one later.
enum class AttachmentBytes : std::uint8_t { Read, NotRead };
MessageSource source_from_pst_message(const std::shared_ptr<messaging::PstMessage>& message,
                                      AttachmentBytes bytes = AttachmentBytes::Read);

// One attachment of a message opened for streaming: its properties read
// without its data, the data read one block of the file at a time when
// `next` is called (an empty block ends it). No size cap.
struct PstAttachmentStream {
  std::string name;
  std::string mime_type;
  std::optional<std::uint64_t> declared_size;  // PR_ATTACH_SIZE
  bool is_message = false;                     // an embedded message: no bytes, see open_pst_attached_message
  std::function<messaging::Result<ltp::Bytes>()> next;
  std::optional<std::int32_t> method;  // PR_ATTACH_METHOD as stored
  std::string link_target;             // PR_ATTACH_LONG_PATHNAME, else PR_ATTACH_PATHNAME
  std::uint32_t attachment_id = 0;     // the attachment's node id (its table row id)
};
// Attachment `index` (its row in the attachment table, the order
// source_from_pst_message lists them) of the message.
messaging::Result<PstAttachmentStream> open_pst_attachment_stream(const std::shared_ptr<messaging::PstMessage>& message,
                                                                  std::size_t index);
// The embedded message of attachment `index`.
messaging::Result<std::shared_ptr<messaging::PstMessage>> open_pst_attached_message(
    const std::shared_ptr<messaging::PstMessage>& message, std::size_t index);

// The message's own properties of a source (no recipients, no
// attachments): 8-bit text through the declared code page, the subject
// cleaned as the list cleans it, and the "suspect text" flag when text
// declared as UTF-8 was not valid UTF-8.
MessageSource source_from_message_properties(const ltp::PropertyMap& props);

}  // namespace halvoren::reading_pane
