#pragma once
// One message as a file of its own: its canonical EML or an Outlook MSG,
// hashed as it is written, and the PST writer's record of a message given
// as a field view (a loose message, a message parsed from a file).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pst/writer/pst_writer.hpp"
#include "src/bodies/eml.hpp"

namespace halvoren::exports {

struct SavedMessage {
  std::filesystem::path path;  // the path written, as given
  std::string sha256;          // of the bytes written, 64 lowercase hex digits
  std::uint64_t size = 0;      // bytes written
  // None for an EML; for an MSG whether every attachment went in whole
  // (always true: an MSG that is not whole is refused, never written).
  std::optional<bool> attachments_complete;
};

enum class MessageFileReplace : std::uint8_t { Replace, NeverReplace };

struct MessageFileError {
  std::string text;        // English: the file system's words, or kMsgNotWhole
  bool not_whole = false;  // an MSG that could not be built whole
  bool exists = false;     // NeverReplace found the name taken
};

// The message written under a temporary name beside `path` and renamed to
// it (over an existing file with Replace; never over one with
// NeverReplace). Attachments come from `attachments` a block at a time
// (`fields.attachments` is not read), so none is held whole. The MSG's
// sender is parse_address(fields.from, known_from_address). On any error
// nothing is left and a file that was at `path` stays as it was.
std::expected<SavedMessage, MessageFileError> save_message_file(const bodies::MessageFields& fields,
                                                                std::span<bodies::StreamedAttachment> attachments,
                                                                bool as_eml, const std::filesystem::path& path,
                                                                MessageFileReplace replace,
                                                                std::string_view known_from_address = {});

// A single message saved from its field view, attachments included, over
// an existing file at `path` (the examiner confirmed the name).
std::expected<SavedMessage, MessageFileError> save_message_file(const bodies::MessageFields& fields, bool as_eml,
                                                                const std::filesystem::path& path);

// The PST writer's record of a field view: class "IPM.Note", the sender
// from parse_address(from), To recipients (kind 1) then Cc (kind 2) from
// the display lists, the view's attachments in order, the HTML body and
// transport headers when not empty, and the date as all three times.
writer::MessageSpec message_from_fields(const bodies::MessageFields& fields);

}  // namespace halvoren::exports
