#pragma once
// One message of the open evidence made ready for a writer: its fields and
// its attachment list, each attachment opened but not read (its bytes come
// a block at a time while the message is written). An attached message is
// its canonical EML; an attachment without bytes is the link placeholder
// text, named "<name>.url.txt".
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "src/bodies/eml.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/export/message_file.hpp"

namespace halvoren::exports {

struct StreamedMessage {
  bodies::ExportMessage message;
  std::vector<bodies::StreamedAttachment> attachments;
  std::vector<bool> embedded;  // per attachment: an attached message (its EML in `attachments`)
  reading_pane::MessageSource source;  // the opened message (attachment data dropped)
};

struct OpenFailure {
  std::string reason;        // for the stub and the unexported list
  bool attachments = false;  // the message opened; a part of it (an attachment, its recipients) did not
};

// Every attachment is opened before anything is written: one that does not
// open fails the whole message ("its attachments could not be read: ...").
// So does a message carrying any other "not read" mark of its reader (its
// recipient table, a loose reader's note): "parts of it could not be read:
// {the walk's notes, joined by "; "}".
std::expected<StreamedMessage, OpenFailure> open_streamed_message(evidence::EvidenceSource& source, std::uint64_t id);

// Message `id` of `source` saved whole as a file of its own, its canonical
// EML (`as_eml`) or an Outlook MSG, through save_message_file: attachments
// streamed, the sender's stored address kept. A message that does not open
// whole is not written ({reason}, `not_whole` set).
std::expected<SavedMessage, MessageFileError> save_source_message(evidence::EvidenceSource& source, std::uint64_t id,
                                                                  bool as_eml, const std::filesystem::path& path,
                                                                  MessageFileReplace replace);

// The reason of a message whose reader marked parts as not read, in the
// words of the walk that opens each message.
std::string not_read_parts(const std::vector<std::string>& notes);

// The reason of an attachment that failed while it was read.
std::string attachments_not_read(std::string_view error);

}  // namespace halvoren::exports
