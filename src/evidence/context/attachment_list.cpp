/*
 * Turns a message's attachments into named pull functions that hand out their bytes one block per
 * call. message_attachments opens each listed attachment through open_attachment_content, which
 * either passes on the source's stream, builds a short link text, or has attached_message_eml
 * write a nested message as EML. Opening errors come back at once as text, while read errors
 * surface later from the pull functions. Those functions keep their position between calls, so
 * each is a single pass. The one for a nested message also refers to the source, which must
 * outlive it.
 */
#include "src/evidence/context/attachment_list.hpp"

#include <memory>

#include <fmt/format.h>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/attachments/save_names.hpp"

namespace halvoren::evidence {

namespace {

// The first `max` bytes of UTF-8 text, cut between two characters.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
  // Past this return, max is below s.size(), so reading s[n] in the loop stays in range.
  if (s.size() <= max) return s;
  // s[n] is the first byte left out; while it is a continuation byte, the cut would split a
  // character, so it moves back. With "aé" (61 C3 A9) and max 2, s[2] is A9, n drops to 1, s[1] is
  // C3, and "a" is returned.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Changes A to Z only, so the bytes of multi-byte UTF-8 characters pass through untouched. The
// result is used for suffix tests, not as a file name.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ByteBlocks one_block(std::vector<std::uint8_t> bytes) {
  // Held through a shared pointer so that copies of the returned function share one state: the
  // first call gives the bytes, and each later call gives the empty block that marks the end.
  auto held = std::make_shared<std::optional<std::vector<std::uint8_t>>>(std::move(bytes));
  return [held]() -> std::expected<std::vector<std::uint8_t>, EvidenceError> {
    std::vector<std::uint8_t> b = held->value_or(std::vector<std::uint8_t>{});
    held->reset();
    return b;
  };
}

// The fixed text the canonical EML carries for content not stored as bytes.
std::vector<std::uint8_t> not_stored_as_bytes() {
  constexpr std::string_view kText = "[attachment content not stored as bytes]";
  return std::vector<std::uint8_t>(kText.begin(), kText.end());
}

// The evidence's blocks as the EML writer takes them.
bodies::EmlPullStream::Blocks bytes_blocks(ByteBlocks blocks) {
  return [blocks = std::move(blocks)]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto b = blocks();
    if (!b) return std::unexpected(evidence_error_text(b.error()));
    return std::move(*b);
  };
}

}  // namespace

bool method_holds_no_bytes(std::optional<std::int32_t> method) {
  // A missing method counts as holding bytes, but a stored 0 does not: no value gives false, 0 and
  // 7 give true, 5 gives false.
  return method && *method != 1 && *method != 5 && *method != 6;
}

std::string method_label(ContentKind kind, std::optional<std::int32_t> method) {
  // A missing method reads as 0, which matches none of the numbers below and so ends in "Bytes" or
  // "Link", depending on the kind.
  const std::int32_t m = method.value_or(0);
  switch (kind) {
    case ContentKind::Bytes: return m == 1 ? "ByValue" : m == 6 ? "Storage" : "Bytes";
    case ContentKind::EmbeddedMessage: return "EmbeddedMessage";
    case ContentKind::NoBytes: return m == 2 ? "ByReference" : m == 4 ? "ByReferenceOnly" : m == 7 ? "ByWebReference" : "Link";
  }
  return "Bytes";
}

std::string resolved_file_name(ContentKind kind, std::string_view stored, std::optional<std::int32_t> method,
                               std::uint64_t message, std::string_view subject) {
  // Only the low 32 bits of the id are kept, so 0x100200024 becomes "00200024".
  const std::string id = fmt::format("{:08x}", static_cast<std::uint32_t>(message));
  switch (kind) {
    case ContentKind::Bytes: {
      std::string name = stored.empty() ? "attachment-" + id + ".bin" : std::string(stored);
      if (method.value_or(0) == 6 && name.find('.') == std::string::npos) name += ".bin";
      return name;
    }
    case ContentKind::EmbeddedMessage: {
      // Case is ignored for the test but kept in the result: "Note.EML" is returned as it stands.
      if (!stored.empty() && lower_ascii(stored).ends_with(".eml")) return std::string(stored);
      const std::string_view trimmed = uicore::trim_unicode(subject);
      if (trimmed.empty()) return "embedded-" + id + ".eml";
      const std::string clean = uicore::sanitize_file_name_strict(trimmed);
      // The 96 bytes do not count the extension, so the finished name is at most 100 bytes long.
      std::string base(cut_utf8(uicore::trim_unicode(clean), 96));
      if (base.empty()) base = "embedded";
      return base + ".eml";
    }
    // A stored name is returned without ".url.txt"; message_attachments adds that ending for the
    // EML's list.
    case ContentKind::NoBytes: return stored.empty() ? "attachment-" + id + ".url.txt" : std::string(stored);
  }
  return std::string(stored);
}

std::expected<AttachedMessageEml, std::string> attached_message_eml(EvidenceSource& source,
                                                                  std::uint64_t message,
                                                                  std::vector<std::size_t> path) {
  auto listing = source.open_nested_message_listing(message, path);
  if (!listing) return std::unexpected(evidence_error_text(listing.error()));
  bodies::ExportMessage fields = bodies::gather_export_message(listing->props);
  AttachedMessageEml out;
  // Copied here because fields is moved into the EML stream further down.
  out.subject = fields.subject;
  std::vector<std::string> names;
  // Taken before the listing is moved away, and in its order, since the opener's index i must mean
  // the same attachment as names[i].
  for (const auto& a : listing->attachments) names.push_back(a.name);
  // Each attachment streamed from its place below the row's message; one
  // that holds no bytes of its own (an attached message, a linked file)
  // carries the fixed text the canonical EML gives it.
  auto held = std::make_shared<reading_pane::MessageSource>(std::move(*listing));
  auto opener = [&source, message, path, held](std::size_t i) -> std::expected<bodies::EmlPullStream::Blocks, std::string> {
    const reading_pane::SourceAttachment& a = held->attachments[i];
    if (a.not_read) return std::unexpected(*a.not_read);
    if (a.data) return bytes_blocks(byte_blocks(*a.data));
    // The nested attachment's place is the message's own path plus its index: attachment 0 of the
    // message at {2} is {2, 0}.
    std::vector<std::size_t> at = path;
    at.push_back(i);
    auto stream = source.open_nested_attachment(message, at);
    if (!stream) return std::unexpected(evidence_error_text(stream.error()));
    if (stream->is_message || method_holds_no_bytes(stream->method))
      return bytes_blocks(byte_blocks(not_stored_as_bytes()));
    // An attachment whose data holds no bytes at all gets the fixed text too.
    return [next = std::move(stream->next), first = true]() mutable -> std::expected<std::vector<std::uint8_t>, std::string> {
      auto block = next();
      if (!block) return std::unexpected(evidence_error_text(block.error()));
      // Only an empty first block means there was no data. After the fixed text the stream is
      // asked again, and its empty block then passes through as the end.
      if (first && block->empty()) {
        first = false;
        return not_stored_as_bytes();
      }
      first = false;
      return std::move(*block);
    };
  };
  auto pull = std::make_shared<bodies::EmlPullStream>(std::move(fields), std::move(names), std::move(opener));
  out.next = [pull]() -> std::expected<std::vector<std::uint8_t>, EvidenceError> {
    auto piece = pull->next();
    // The EML stream reports errors as text, so the text is wrapped to fit the error type of
    // ByteBlocks.
    if (!piece) return std::unexpected(evidence_error(EvidenceErrorKind::ReaderFailed, {{"text", piece.error()}}));
    return std::move(*piece);
  };
  return out;
}

std::expected<AttachmentContent, std::string> open_attachment_content(EvidenceSource& source,
                                                                      std::uint64_t message, std::size_t index,
                                                                      std::string_view display_name) {
  auto stream = source.open_attachment(message, index);
  if (!stream) return std::unexpected(evidence_error_text(stream.error()));
  AttachmentContent c;
  c.declared_size = stream->declared_size;
  c.mime_type = stream->mime_type;
  if (stream->is_message) {
    // An attached message is written as its canonical EML. An EML part
    // kept as bytes (message/rfc822) is written as stored.
    auto eml = attached_message_eml(source, message, {index});
    if (!eml) return std::unexpected(eml.error());
    c.kind = ContentKind::EmbeddedMessage;
    c.mime_type = "message/rfc822";
    c.file_name = resolved_file_name(c.kind, stream->name, stream->method, message, eml->subject);
    c.declared_size.reset();  // known only once it is written
    c.next = std::move(eml->next);
  } else if (method_holds_no_bytes(stream->method)) {
    c.kind = ContentKind::NoBytes;
    c.file_name = resolved_file_name(c.kind, stream->name, stream->method, message, {});
    // What is handed out is the link text, not data of the stored type.
    c.mime_type.clear();
    const std::string text = attachments::link_placeholder_text(display_name.empty() ? c.file_name : display_name,
                                                                method_label(c.kind, stream->method), stream->link_target);
    c.declared_size = text.size();
    c.next = one_block(std::vector<std::uint8_t>(text.begin(), text.end()));
  } else {
    c.kind = ContentKind::Bytes;
    c.file_name = resolved_file_name(c.kind, stream->name, stream->method, message, {});
    c.next = std::move(stream->next);
  }
  // Set after the branches because the label depends on the kind chosen there: method 5 gives
  // "EmbeddedMessage" for a message, but "Bytes" for one passed on as stored bytes.
  c.method = method_label(c.kind, stream->method);
  return c;
}

std::expected<MessageAttachments, std::string> message_attachments(EvidenceSource& source, std::uint64_t id,
                                                                   const reading_pane::MessageSource& listed) {
  // A store lists its attachments by their table rows; the name the pane
  // shows is the attachment object's, which its stream carries (an empty
  // name here lets it stand).
  const bool listed_by_table = source.kind() == SourceKind::PstStore;
  MessageAttachments out;
  for (std::size_t i = 0; i < listed.attachments.size(); ++i) {
    const std::string& listed_name = listed.attachments[i].name;
    auto c = open_attachment_content(source, id, i, listed_by_table ? std::string_view() : std::string_view(listed_name));
    // The number is counted from 1, and the name is the listed one, as no resolved name exists
    // when opening fails.
    if (!c) return std::unexpected(fmt::format("read attachment {} ({}): {}", i + 1, listed_name, c.error()));
    // Pushed once per attachment, like the entry below, so both vectors share the same index.
    out.embedded.push_back(c->kind == ContentKind::EmbeddedMessage);
    std::string name = c->file_name;
    // "report.docx" becomes "report.docx.url.txt", while the fallback name already has the ending
    // and is not given it twice.
    if (c->kind == ContentKind::NoBytes && !lower_ascii(name).ends_with(".url.txt")) name += ".url.txt";
    out.attachments.push_back(bodies::StreamedAttachment{
        std::move(name), [next = std::move(c->next)]() -> std::expected<std::vector<std::uint8_t>, std::string> {
          auto b = next();
          if (!b) return std::unexpected(evidence_error_text(b.error()));
          return std::move(*b);
        }});
  }
  return out;
}

}  // namespace halvoren::evidence
