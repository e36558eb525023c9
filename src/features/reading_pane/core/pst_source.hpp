#pragma once
// A message of a PST or OST store as a message source: its property map
// (texts through the message's declared code page), the rows of its
// recipient table and its attachments with their bytes.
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

// Never fails: a recipient table that could not be read leaves the
// recipients none, an attachment that does not open is listed by its table
// row with no bytes.
MessageSource source_from_pst_message(const std::shared_ptr<messaging::PstMessage>& message);

// The message's own properties of a source (no recipients, no
// attachments): 8-bit text through the declared code page, the subject
// cleaned as the list cleans it, and the "suspect text" flag when text
// declared as UTF-8 was not valid UTF-8.
MessageSource source_from_message_properties(const ltp::PropertyMap& props);

}  // namespace halvoren::reading_pane
