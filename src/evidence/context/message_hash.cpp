#include "src/evidence/context/message_hash.hpp"

#include <memory>

namespace halvoren::evidence {

reading_pane::AttachmentReader source_attachment_reader(EvidenceSource& source, std::uint64_t id) {
  return [&source, id](std::size_t i) -> std::expected<std::optional<reading_pane::AttachmentBlocks>, std::string> {
    auto stream = source.open_attachment(id, i);
    if (!stream) return std::unexpected(evidence_error_text(stream.error()));
    if (stream->is_message || !stream->next) return std::nullopt;
    // No bytes stored: the fixed text, as for content not stored as bytes.
    auto first = stream->next();
    if (!first) return std::unexpected(evidence_error_text(first.error()));
    if (first->empty()) return std::nullopt;
    auto held = std::make_shared<std::optional<std::vector<std::uint8_t>>>(std::move(*first));
    return reading_pane::AttachmentBlocks(
        [held, next = std::move(stream->next)]() -> std::expected<std::vector<std::uint8_t>, std::string> {
          if (*held) {
            std::vector<std::uint8_t> out = std::move(**held);
            held->reset();
            return out;
          }
          auto block = next();
          if (!block) return std::unexpected(evidence_error_text(block.error()));
          return std::move(*block);
        });
  };
}

std::expected<std::string, std::string> message_sha256(EvidenceSource& source, std::uint64_t id,
                                                       const reading_pane::MessageSource& message) {
  return reading_pane::canonical_eml_sha256(message, source_attachment_reader(source, id));
}

std::expected<reading_pane::WrittenEml, std::string> write_message_eml(EvidenceSource& source, std::uint64_t id,
                                                                      const reading_pane::MessageSource& message,
                                                                      const bodies::EmlSink& sink) {
  return reading_pane::write_canonical_eml(message, source_attachment_reader(source, id), sink);
}

}  // namespace halvoren::evidence
