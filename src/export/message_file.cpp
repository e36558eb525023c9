/*
 * Saves one message as an MSG or EML file, and turns a field view into the record the PST writer
 * takes. The streaming overload of save_message_file does the writing: an MSG goes to
 * write_msg_file, which handles its own temporary file and hash, while an EML passes piece by
 * piece through a hash and an atomic writer. The shorter overload wraps attachments already in
 * memory as block readers and calls the streaming one. message_from_fields writes no file.
 */
#include "src/export/message_file.hpp"

#include <vector>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "src/export/msg_writer.hpp"
#include "src/export/pst_export.hpp"

namespace halvoren::exports {

namespace fs = std::filesystem;

std::expected<SavedMessage, MessageFileError> save_message_file(const bodies::MessageFields& fields,
                                                                std::span<bodies::StreamedAttachment> attachments,
                                                                bool as_eml, const fs::path& path,
                                                                MessageFileReplace replace,
                                                                std::string_view known_from_address) {
  const bool replacing = replace == MessageFileReplace::Replace;
  SavedMessage out;
  out.path = path;
  if (!as_eml) {
    const auto [name, address] = parse_address(fields.from, known_from_address);
    auto r = write_msg_file(fields, MsgSender{name, address}, attachments, path, replacing);
    // A message that is not whole gets the fixed kMsgNotWhole text in place of the writer's own
    // reason; other failures keep their text. `exists` is passed on so that a caller can tell a
    // taken name from a disk error.
    if (!r)
      return std::unexpected(MessageFileError{r.error().not_whole ? std::string(kMsgNotWhole) : r.error().text,
                                              r.error().not_whole, r.error().exists});
    out.sha256 = std::move(r->sha256);
    out.size = r->size;
    out.attachments_complete = true;
    return out;
  }
  auto w = platform::AtomicFileWriter::open(path);
  if (!w) return std::unexpected(MessageFileError{w.error()});
  integrity::Sha256 hash;
  // Each piece is hashed as it is handed to the file, so the digest covers the same bytes in the
  // same order without a second read.
  auto written = bodies::write_eml_streamed(fields, attachments, [&](std::string_view piece) {
    hash.update(piece);
    return w->write(piece);
  });
  if (!written) return std::unexpected(MessageFileError{written.error()});
  out.size = w->bytes_written();
  if (replacing) {
    if (auto c = w->commit(); !c) return std::unexpected(MessageFileError{c.error()});
  } else if (auto c = w->commit_no_replace(); !c) {
    return std::unexpected(MessageFileError{c.error().text, false, c.error().exists});
  }
  out.sha256 = hash.finish_hex();
  return out;
}

std::expected<SavedMessage, MessageFileError> save_message_file(const bodies::MessageFields& fields, bool as_eml,
                                                                const fs::path& path) {
  // The view's attachments, each handed over as one block.
  std::vector<bodies::StreamedAttachment> streamed;
  streamed.reserve(fields.attachments.size());
  // The first call gives a copy of the bytes and the second an empty block, which ends the
  // attachment; an empty attachment ends at the first call. The closure keeps a pointer into
  // `fields`, which must stay alive until the save below returns.
  for (const bodies::ExportAttachment& a : fields.attachments)
    streamed.push_back({a.file_name, [bytes = &a.bytes, done = false]() mutable
                                         -> std::expected<std::vector<std::uint8_t>, std::string> {
                          if (done) return std::vector<std::uint8_t>{};
                          done = true;
                          return *bytes;
                        }});
  return save_message_file(fields, streamed, as_eml, path, MessageFileReplace::Replace);
}

writer::MessageSpec message_from_fields(const bodies::MessageFields& f) {
  writer::MessageSpec spec;
  spec.message_class = "IPM.Note";
  spec.subject = std::string(f.subject);
  auto [name, address] = parse_address(f.from, {});
  spec.sender_name = std::move(name);
  spec.sender_email = std::move(address);
  spec.display_to = std::string(f.to);
  spec.display_cc = std::string(f.cc);
  spec.body_text = std::string(f.body_text);
  split_address_list(f.to, 1, spec.recipients);
  split_address_list(f.cc, 2, spec.recipients);
  for (const bodies::ExportAttachment& a : f.attachments) {
    writer::AttachmentSpec as;
    as.file_name = a.file_name;
    as.data = a.bytes;
    spec.attachments.push_back(std::move(as));
  }
  if (!f.body_html.empty()) spec.body_html = writer::Bytes(f.body_html.begin(), f.body_html.end());
  if (!f.transport_headers.empty()) spec.transport_headers = std::string(f.transport_headers);
  // Zero and negative dates become 0: cast directly, -1 would turn into 18446744073709551615.
  const std::uint64_t date = f.date > 0 ? static_cast<std::uint64_t>(f.date) : 0;
  spec.delivery_time = spec.creation_time = spec.modification_time = date;
  return spec;
}

}  // namespace halvoren::exports
