#pragma once
// The one SHA-256 of a message, as every place that shows, exports, marks
// or reports it states it: the SHA-256 of the message's canonical EML with
// its attachment list as the exports write it (message_attachments: each
// attachment's bytes streamed, an attached message as its own .eml part,
// an attachment with no bytes as its "<name>.url.txt" placeholder, each
// under its resolved name).
#include <cstdint>
#include <expected>
#include <string>

#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/message/loading.hpp"

namespace halvoren::evidence {

// `message` is row `id`'s message as source.open_message (or its listing)
// gave it: its fields; its attachments are opened again through `source`.
// 64 lowercase hex digits, or why not.
std::expected<std::string, std::string> message_sha256(EvidenceSource& source, std::uint64_t id,
                                                       const reading_pane::MessageSource& message);

// The same canonical EML handed to `sink` as it is hashed (an export's
// file): what is written is what the hash states, each attachment streamed.
std::expected<reading_pane::WrittenEml, std::string> write_message_eml(EvidenceSource& source, std::uint64_t id,
                                                                      const reading_pane::MessageSource& message,
                                                                      const bodies::EmlSink& sink);

}  // namespace halvoren::evidence
