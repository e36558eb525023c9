#include "src/evidence/attachment/attachment_content.hpp"

#include <memory>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/attachments/file_sniff.hpp"
#include "src/attachments/save_names.hpp"
#include "src/evidence/message/loading.hpp"

namespace halvoren::attachments_feature {

namespace fs = std::filesystem;

namespace {

// The first `max` bytes of UTF-8 text, cut between two characters.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

evidence::ByteBlocks one_block(std::vector<std::uint8_t> bytes) {
  auto held = std::make_shared<std::optional<std::vector<std::uint8_t>>>(std::move(bytes));
  return [held]() -> std::expected<std::vector<std::uint8_t>, evidence::EvidenceError> {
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
bodies::EmlPullStream::Blocks bytes_blocks(evidence::ByteBlocks blocks) {
  return [blocks = std::move(blocks)]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto b = blocks();
    if (!b) return std::unexpected(evidence::evidence_error_text(b.error()));
    return std::move(*b);
  };
}

}  // namespace

bool method_holds_no_bytes(std::optional<std::int32_t> method) {
  return method && *method != 1 && *method != 5 && *method != 6;
}

std::string method_label(ContentKind kind, std::optional<std::int32_t> method) {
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
  const std::string id = fmt::format("{:08x}", static_cast<std::uint32_t>(message));
  switch (kind) {
    case ContentKind::Bytes: {
      std::string name = stored.empty() ? "attachment-" + id + ".bin" : std::string(stored);
      if (method.value_or(0) == 6 && name.find('.') == std::string::npos) name += ".bin";
      return name;
    }
    case ContentKind::EmbeddedMessage: {
      if (!stored.empty() && lower_ascii(stored).ends_with(".eml")) return std::string(stored);
      const std::string_view trimmed = uicore::trim_unicode(subject);
      if (trimmed.empty()) return "embedded-" + id + ".eml";
      const std::string clean = uicore::sanitize_file_name_strict(trimmed);
      std::string base(cut_utf8(uicore::trim_unicode(clean), 96));
      if (base.empty()) base = "embedded";
      return base + ".eml";
    }
    case ContentKind::NoBytes: return stored.empty() ? "attachment-" + id + ".url.txt" : std::string(stored);
  }
  return std::string(stored);
}

std::expected<AttachedMessageEml, std::string> attached_message_eml(evidence::EvidenceSource& source,
                                                                  std::uint64_t message,
                                                                  std::vector<std::size_t> path) {
  auto listing = source.open_nested_message_listing(message, path);
  if (!listing) return std::unexpected(evidence::evidence_error_text(listing.error()));
  bodies::ExportMessage fields = bodies::gather_export_message(listing->props);
  AttachedMessageEml out;
  out.subject = fields.subject;
  std::vector<std::string> names;
  for (const auto& a : listing->attachments) names.push_back(a.name);
  // Each attachment streamed from its place below the row's message; one
  // that holds no bytes of its own (an attached message, a linked file)
  // carries the fixed text the canonical EML gives it.
  auto held = std::make_shared<reading_pane::MessageSource>(std::move(*listing));
  auto opener = [&source, message, path, held](std::size_t i) -> std::expected<bodies::EmlPullStream::Blocks, std::string> {
    const reading_pane::SourceAttachment& a = held->attachments[i];
    if (a.not_read) return std::unexpected(*a.not_read);
    if (a.data) return bytes_blocks(evidence::byte_blocks(*a.data));
    std::vector<std::size_t> at = path;
    at.push_back(i);
    auto stream = source.open_nested_attachment(message, at);
    if (!stream) return std::unexpected(evidence::evidence_error_text(stream.error()));
    if (stream->is_message || method_holds_no_bytes(stream->method))
      return bytes_blocks(evidence::byte_blocks(not_stored_as_bytes()));
    // An attachment whose data holds no bytes at all gets the fixed text too.
    return [next = std::move(stream->next), first = true]() mutable -> std::expected<std::vector<std::uint8_t>, std::string> {
      auto block = next();
      if (!block) return std::unexpected(evidence::evidence_error_text(block.error()));
      if (first && block->empty()) {
        first = false;
        return not_stored_as_bytes();
      }
      first = false;
      return std::move(*block);
    };
  };
  auto pull = std::make_shared<bodies::EmlPullStream>(std::move(fields), std::move(names), std::move(opener));
  out.next = [pull]() -> std::expected<std::vector<std::uint8_t>, evidence::EvidenceError> {
    auto piece = pull->next();
    if (!piece) return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", piece.error()}}));
    return std::move(*piece);
  };
  return out;
}

std::expected<AttachmentContent, std::string> open_attachment_content(evidence::EvidenceSource& source,
                                                                      std::uint64_t message, std::size_t index,
                                                                      std::string_view display_name) {
  auto stream = source.open_attachment(message, index);
  if (!stream) return std::unexpected(evidence::evidence_error_text(stream.error()));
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
  c.method = method_label(c.kind, stream->method);
  return c;
}

SavedFile write_content(AttachmentContent& content, std::string_view target, const fs::path& dst, WriteMode mode,
                        const platform::CancelFlag& cancel) {
  SavedFile out;
  out.target = std::string(target);
  out.dst = dst;
  out.method = content.method;
  out.resolved = content.file_name;
  auto w = platform::AtomicFileWriter::open(dst);
  if (!w) {
    out.error = w.error();
    return out;
  }
  integrity::Sha256 hash;
  for (;;) {
    if (cancel.cancelled()) {
      out.error = "cancelled";
      return out;
    }
    auto block = content.next();
    if (!block) {
      out.error = evidence::evidence_error_text(block.error());
      out.read_failed = true;
      return out;
    }
    if (block->empty()) break;
    hash.update(*block);
    if (auto r = w->write(*block); !r) {
      out.error = r.error();
      return out;
    }
  }
  out.bytes = w->bytes_written();
  if (mode == WriteMode::Replace) {
    if (auto r = w->commit(); !r) {
      out.error = r.error();
      return out;
    }
  } else if (auto r = w->commit_no_replace(); !r) {
    out.error = r.error().text;
    out.exists = r.error().exists;
    return out;
  }
  out.sha256 = hash.finish_hex();
  return out;
}

SavedFile save_attachment(evidence::EvidenceSource& source, std::uint64_t message, std::size_t index,
                          std::string_view display_name, const fs::path& dst, const platform::CancelFlag& cancel) {
  auto content = open_attachment_content(source, message, index, display_name);
  if (!content) {
    SavedFile f;
    f.target = std::string(display_name);
    f.dst = dst;
    f.error = content.error();
    f.read_failed = true;
    return f;
  }
  return write_content(*content, display_name, dst, WriteMode::Replace, cancel);
}

std::vector<SavedFile> save_all_attachments(evidence::EvidenceSource& source, std::uint64_t message,
                                            const std::vector<std::string>& names, const fs::path& folder,
                                            const platform::CancelFlag& cancel) {
  std::vector<SavedFile> out;
  for (std::size_t i = 0; i < names.size() && !cancel.cancelled(); ++i) {
    const std::string name = uicore::fit_file_name(uicore::sanitize_file_name(names[i]), uicore::kMaxFileNameBytes - 8);
    // A name taken between the choice and the commit is tried again under
    // the next free number.
    for (int attempt = 0;; ++attempt) {
      const auto path = attachments::unique_save_path(folder, name);
      if (!path) {
        SavedFile f;
        f.target = names[i];
        f.dst = folder / name;
        f.error = fmt::format("every name from {} to _{} is taken", name, attachments::kMaxNumberedName);
        out.push_back(std::move(f));
        break;
      }
      auto content = open_attachment_content(source, message, i, names[i]);
      if (!content) {
        SavedFile f;
        f.target = names[i];
        f.dst = *path;
        f.error = content.error();
        f.read_failed = true;
        out.push_back(std::move(f));
        break;
      }
      SavedFile f = write_content(*content, names[i], *path, WriteMode::NeverReplace, cancel);
      if (f.exists && attempt < 8) continue;
      out.push_back(std::move(f));
      break;
    }
  }
  return out;
}

std::expected<Inspection, std::string> inspect_attachment(evidence::EvidenceSource& source, std::uint64_t message,
                                                          std::size_t index, std::string_view display_name,
                                                          const platform::CancelFlag& cancel) {
  auto content = open_attachment_content(source, message, index, display_name);
  if (!content) return std::unexpected(content.error());
  const auto too_large = [](std::uint64_t n) {
    return fmt::format("not read: attachment is {} bytes, above the 256 MiB in-memory limit", n);
  };
  if (content->declared_size && *content->declared_size > attachments::kInMemoryLimit)
    return std::unexpected(too_large(*content->declared_size));
  Inspection in;
  in.file_name = content->file_name;
  for (;;) {
    if (cancel.cancelled()) return std::unexpected(std::string("cancelled"));
    auto block = content->next();
    if (!block) return std::unexpected(evidence::evidence_error_text(block.error()));
    if (block->empty()) break;
    if (in.payload.size() + block->size() > attachments::kInMemoryLimit)
      return std::unexpected(too_large(in.payload.size() + block->size()));
    in.payload.insert(in.payload.end(), block->begin(), block->end());
  }
  integrity::Sha256 hash;
  hash.update(in.payload);
  in.sha256 = hash.finish_hex();
  in.is_pdf = attachments::sniff_file_type(in.payload).kind == "PDF";
  if (!in.is_pdf) in.facts = attachments::safe_view_facts(in.payload);
  return in;
}

}  // namespace halvoren::attachments_feature
