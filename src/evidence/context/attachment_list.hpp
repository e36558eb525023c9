#pragma once
// A message's attachments as every writer of its canonical EML takes them,
// read only through an EvidenceSource: each attachment's bytes streamed
// block by block, an attached message as its own canonical EML, an
// attachment that holds no bytes as the link placeholder text (named
// "<name>.url.txt"), each under its resolved name. The message hash, the
// exports and the attachment saves all read attachments through here, so a
// message serialises to the same bytes wherever it is written or hashed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/bodies/eml.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::evidence {

enum class ContentKind : std::uint8_t { Bytes, EmbeddedMessage, NoBytes };

struct AttachmentContent {
  ContentKind kind = ContentKind::Bytes;
  std::string file_name;  // the resolved name (fallbacks applied)
  std::string method;     // "ByValue", "Storage", "Bytes", "EmbeddedMessage", "ByReference", ... "Link"
  std::optional<std::uint64_t> declared_size;
  std::string mime_type;  // as stored ("message/rfc822" for an attached message)
  ByteBlocks next;        // the bytes; an empty block ends them
};

// The method label of a stored PR_ATTACH_METHOD for a kind.
std::string method_label(ContentKind kind, std::optional<std::int32_t> method);
// Whether a stored method holds no bytes (afNone, by reference, ...).
bool method_holds_no_bytes(std::optional<std::int32_t> method);
// The resolved file name: the stored one, else "attachment-<message id as 8
// hex digits>.bin" (".url.txt" for no bytes); afStorage without a dot gets
// ".bin"; an attached message keeps a stored name ending in ".eml", else
// is named after its subject (strictly sanitised, trimmed, cut to 96 bytes
// at a character boundary; "embedded" when nothing is left,
// "embedded-<id>" for a blank subject) + ".eml".
std::string resolved_file_name(ContentKind kind, std::string_view stored, std::optional<std::int32_t> method,
                               std::uint64_t message, std::string_view subject);

// The canonical EML of the message attached at `path` below message
// `message` ({i}: attached as attachment i), pulled a block at a time: each
// of its own attachments streamed from the evidence when its turn comes,
// so none is held whole. Content it holds no bytes for (an attached
// message of its own, a linked file, an empty data property) is the fixed
// text "[attachment content not stored as bytes]", as in the whole form.
struct AttachedMessageEml {
  std::string subject;
  ByteBlocks next;
};
std::expected<AttachedMessageEml, std::string> attached_message_eml(EvidenceSource& source, std::uint64_t message,
                                                                  std::vector<std::size_t> path);

// `display_name`: the name the pane shows (the placeholder's original
// name; empty: the resolved file name).
std::expected<AttachmentContent, std::string> open_attachment_content(EvidenceSource& source, std::uint64_t message,
                                                                      std::size_t index, std::string_view display_name);

// Every attachment of message `id` (`listed`: the message as the source
// listed or opened it) opened, none read yet, in table order: the list a
// canonical EML is written with. One that does not open fails the list:
// "read attachment {n} ({name}): {why}".
struct MessageAttachments {
  std::vector<bodies::StreamedAttachment> attachments;
  std::vector<bool> embedded;  // per attachment: an attached message (its EML in `attachments`)
};
std::expected<MessageAttachments, std::string> message_attachments(EvidenceSource& source, std::uint64_t id,
                                                                   const reading_pane::MessageSource& listed);

}  // namespace halvoren::evidence
