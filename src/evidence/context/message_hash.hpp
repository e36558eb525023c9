#pragma once
// The one SHA-256 of a message, as every place that shows, exports, marks
// or reports it states it: the SHA-256 of the message's canonical EML
// (reading_pane::canonical_eml) with each attachment's stored bytes, read a
// block at a time through the source (an attached message, or an attachment
// with no bytes stored, stands as the fixed "not stored as bytes" text).
#include <cstdint>
#include <expected>
#include <string>

#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/message/loading.hpp"

namespace halvoren::evidence {

// `message` is row `id`'s message as source.open_message gave it (the
// listing form names its attachments from the table rows, which is another
// EML); attachments it holds without bytes are read through
// source.open_attachment. 64 lowercase hex digits, or why not.
std::expected<std::string, std::string> message_sha256(EvidenceSource& source, std::uint64_t id,
                                                       const reading_pane::MessageSource& message);

// The same canonical EML handed to `sink` as it is hashed (an export's
// file): what is written is what the hash states, each attachment streamed.
std::expected<reading_pane::WrittenEml, std::string> write_message_eml(EvidenceSource& source, std::uint64_t id,
                                                                      const reading_pane::MessageSource& message,
                                                                      const bodies::EmlSink& sink);

// The attachment reader of the same rule, for a caller that hashes through
// reading_pane::canonical_eml_sha256 itself.
reading_pane::AttachmentReader source_attachment_reader(EvidenceSource& source, std::uint64_t id);

}  // namespace halvoren::evidence
