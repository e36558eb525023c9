#pragma once
// A message of a PST or OST store as a message source: its property map
// (texts through the message's declared code page), the rows of its
// recipient table and its attachments with their bytes.
#include <functional>
#include <memory>

#include "pst/messaging/message.hpp"
#include "src/evidence/message/message.hpp"

namespace halvoren::reading_pane {

// What a message holds whole when a reader needs its attachments' bytes
// in memory (an attached message, which is read as one piece): each
// attachment up to this size, and all of them together up to the total.
// Larger ones keep their name and size but no bytes.
inline constexpr std::uint64_t kPstAttachmentBytesLimit = 64ull << 20;
inline constexpr std::uint64_t kPstAttachmentBytesTotal = 256ull << 20;

// Never fails: what could not be read is marked, never passed off as
// absent. A recipient or attachment table that is there but was not read
// sets recipients_not_read / attachments_not_read; an attachment that does
// not open is listed by its table row with no size and its not_read
// reason. No attachment's bytes are read: each is listed from its object
// (name, type, method, times, the size its data tree records) and read
// later, block by block, through open_pst_attachment_stream.
// With AttachmentListing::TableRows the attachments are listed from their
// table rows only (name, size, id, method; nothing of the attachment
// objects read), for a walk that only counts or names them.
enum class AttachmentListing : std::uint8_t { Objects, TableRows };
MessageSource source_from_pst_message(const std::shared_ptr<messaging::PstMessage>& message,
                                      AttachmentListing listing = AttachmentListing::Objects);

// The bytes of the message's attachments read into `source` (listed from
// `message`) within kPstAttachmentBytesLimit / kPstAttachmentBytesTotal,
// for a reader that holds the message whole (an attached message). An
// attachment whose bytes do not read is marked not_read.
void read_pst_attachment_bytes(const std::shared_ptr<messaging::PstMessage>& message, MessageSource& source);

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
  // The byte count the data records (its data tree's total, read from the
  // tree's first block, not the data); none for an attached message or an
  // attachment without bytes.
  std::optional<std::uint64_t> data_size;
  std::int64_t created = 0, modified = 0;  // raw FILETIME, below 1: not recorded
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
