#pragma once
// The MSG writer: one message as an Outlook message file, a compound file
// of major version 4 (4096-byte sectors) written by libgsf, with the
// message's string properties, the sender (name, "SMTP", address), one
// storage per attachment and the property streams whose header counts the
// attachments. Attachment bytes stream into the file block by block; the
// file is written under a temporary name and renamed to a name not taken.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/bodies/eml.hpp"

namespace halvoren::exports {

struct MsgSender {
  std::string name;
  std::string address;  // SMTP; empty: no address type either
};

struct MsgOutcome {
  std::vector<std::uint8_t> bytes;  // write_msg only
  bool complete = false;            // every attachment went in whole
};

// In memory (small messages, tests): empty bytes when the file could not be made.
MsgOutcome write_msg(const bodies::MessageFields& fields, const MsgSender& sender,
                     std::span<bodies::StreamedAttachment> attachments);

// Into a file at `target`, written under a temporary name beside it and
// renamed: over an existing file when `replace`, else never over one
// (`exists` is set then). Fails when the file could not be made or an
// attachment did not go in whole (`not_whole`: the message could not be
// built whole; otherwise the file's error); nothing is left then, and a
// file that was at `target` stays as it was.
struct MsgFileError {
  std::string text;
  bool not_whole = false;
  bool exists = false;
};
struct MsgFileWritten {
  std::string sha256;  // of the bytes of the file, 64 lowercase hex digits
  std::uint64_t size = 0;
};
inline constexpr std::string_view kMsgNotWhole = "the MSG could not be built whole";
std::expected<MsgFileWritten, MsgFileError> write_msg_file(const bodies::MessageFields& fields, const MsgSender& sender,
                                                          std::span<bodies::StreamedAttachment> attachments,
                                                          const std::filesystem::path& target, bool replace = false);

// The bytes of a property stream: the header (8 bytes for an attachment,
// 32 for the message with its next ids and counts), the fixed entries,
// then the stream entries.
struct MsgPropertyEntry {
  std::uint64_t value = 0;
  std::uint32_t size = 0;
  std::uint16_t property_id = 0;
  std::uint16_t property_type = 0;
};
std::vector<std::uint8_t> write_msg_property_table(const std::vector<MsgPropertyEntry>& streams,
                                                   const std::vector<MsgPropertyEntry>& fixed, bool is_attachment,
                                                   std::uint32_t attachment_count = 0);

}  // namespace halvoren::exports
