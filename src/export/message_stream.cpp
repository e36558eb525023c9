#include "src/export/message_stream.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/evidence/context/attachment_list.hpp"
#include "src/loose/loose_notes.hpp"

namespace halvoren::exports {

std::string attachments_not_read(std::string_view error) {
  return fmt::format("its attachments could not be read: {}", error);
}

std::string not_read_parts(const std::vector<std::string>& notes) {
  return fmt::format("parts of it could not be read: {}", fmt::join(notes, "; "));
}

std::expected<StreamedMessage, OpenFailure> open_streamed_message(evidence::EvidenceSource& source, std::uint64_t id) {
  // Listed, not read: each attachment's bytes come later, a block at a
  // time, so none is held whole (a store would otherwise copy them at open).
  auto m = source.open_message_listing(id);
  if (!m) return std::unexpected(OpenFailure{evidence::evidence_error_text(m.error()), false});
  if (m->attachments_not_read)
    return std::unexpected(OpenFailure{attachments_not_read(*m->attachments_not_read), true});
  // Any other part the reader could not read (the recipient table, a loose
  // reader's note) would be written as if it were not there: the message is
  // not written whole, for the reasons the walk names. (An attachment whose
  // data did not read fails below, when it is opened.)
  {
    // A decoding defect leaves no part unread: the message is written as it
    // decodes, as mail readers decode it. Text outside the parts leaves
    // none unread either (a part found in it is a recovered attachment).
    std::erase_if(m->reader_notes, loose::is_decode_defect);
    std::erase_if(m->reader_notes, loose::is_outside_parts_note);
    std::vector<std::string> notes = reading_pane::not_read_notes(*m);
    std::erase_if(notes, [](const std::string& n) { return n.starts_with("attachment data not read ("); });
    if (!notes.empty()) return std::unexpected(OpenFailure{not_read_parts(notes), true});
  }
  StreamedMessage out;
  out.message = bodies::gather_export_message(m->props);
  for (auto& a : m->attachments) a.data.reset();
  auto list = evidence::message_attachments(source, id, *m);
  if (!list) return std::unexpected(OpenFailure{attachments_not_read(list.error()), true});
  out.attachments = std::move(list->attachments);
  out.embedded = std::move(list->embedded);
  out.source = std::move(*m);
  return out;
}

std::expected<SavedMessage, MessageFileError> save_source_message(evidence::EvidenceSource& source, std::uint64_t id,
                                                                  bool as_eml, const std::filesystem::path& path,
                                                                  MessageFileReplace replace) {
  auto msg = open_streamed_message(source, id);
  if (!msg) return std::unexpected(MessageFileError{msg.error().reason, true});
  return save_message_file(bodies::message_fields(msg->message, {}), msg->attachments, as_eml, path, replace,
                           msg->message.from_address);
}

}  // namespace halvoren::exports
