/*
 * Adapts the export's message-file writer to the callable type the pane's saves take, mapping its
 * result and error to the pane's own structs.
 */
#include "src/features/reading_pane/message_files.hpp"

#include "src/export/message_file.hpp"

namespace halvoren::reading_pane {

MessageFileWriter message_file_writer() {
  return [](const bodies::MessageFields& fields, std::span<bodies::StreamedAttachment> attachments, bool as_eml,
            const std::filesystem::path& dst,
            std::string_view from_address) -> std::expected<WrittenMessageFile, MessageFileFailure> {
    // NeverReplace is fixed here, so a caller of the returned writer has no way to ask for an
    // overwrite.
    auto saved = exports::save_message_file(fields, attachments, as_eml, dst, exports::MessageFileReplace::NeverReplace,
                                            from_address);
    if (!saved) return std::unexpected(MessageFileFailure{saved.error().text, saved.error().exists});
    return WrittenMessageFile{saved->size, std::move(saved->sha256)};
  };
}

}  // namespace halvoren::reading_pane
