/*
 * Builds one message's canonical EML and its SHA-256 in a single streamed pass. The attachment
 * list comes from the source, the header and body fields from the message's properties, and each
 * piece the EML writer produces is hashed and counted before it goes to the caller's sink.
 * message_sha256 runs the same pass with no sink, so a hash asked for alone equals the one given
 * with a written file.
 */
#include "src/evidence/context/message_hash.hpp"

#include "lib/integrity/hashing.hpp"
#include "src/evidence/context/attachment_list.hpp"

namespace halvoren::evidence {

std::expected<std::string, std::string> message_sha256(EvidenceSource& source, std::uint64_t id,
                                                       const reading_pane::MessageSource& message) {
  auto written = write_message_eml(source, id, message, {});
  if (!written) return std::unexpected(written.error());
  return std::move(written->sha256);
}

std::expected<reading_pane::WrittenEml, std::string> write_message_eml(EvidenceSource& source, std::uint64_t id,
                                                                      const reading_pane::MessageSource& message,
                                                                      const bodies::EmlSink& sink) {
  auto list = message_attachments(source, id, message);
  if (!list) return std::unexpected(list.error());
  integrity::Sha256 hash;
  std::uint64_t length = 0;
  const bodies::ExportMessage fields = bodies::gather_export_message(message.props);
  auto written = bodies::write_eml_streamed(bodies::message_fields(fields, {}), list->attachments,
                                            [&](std::string_view piece) -> std::expected<void, std::string> {
                                              // Hash and length are updated before the sink sees
                                              // the piece, in the order of writing; an error from
                                              // the sink goes back to the writer.
                                              hash.update(piece);
                                              length += piece.size();
                                              if (sink) return sink(piece);
                                              return {};
                                            });
  if (!written) return std::unexpected(written.error());
  return reading_pane::WrittenEml{hash.finish_hex(), length};
}

}  // namespace halvoren::evidence
