/*
 * Builds attachment entries, reads their bytes with a running hash, and turns attachments and
 * recipients into JSON objects. Link and unreadable entries go through the in-memory builder with
 * no bytes, so their size is 0 and their hash empty. A streamed entry also starts that way, and
 * reading it returns the size and hash without changing the entry. The caller must copy both into
 * the entry before the JSON step, which prints whatever the entry holds.
 */
#include "src/report/report_message.hpp"

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"

namespace halvoren::report {

namespace {
bool has_bytes(ReportAttachmentKind k) { return k == ReportAttachmentKind::File || k == ReportAttachmentKind::Message; }

std::string_view kind_word(ReportAttachmentKind k) {
  switch (k) {
    case ReportAttachmentKind::File: return "file";
    case ReportAttachmentKind::Message: return "message";
    case ReportAttachmentKind::Link: return "link";
    case ReportAttachmentKind::Unreadable: return "unreadable";
  }
  return "file";
}
}  // namespace

ReportAttachment report_attachment_entry(std::string name, ReportAttachmentKind kind,
                                         std::vector<std::uint8_t> data) {
  ReportAttachment a;
  a.kind = kind;
  a.name = std::move(name);
  a.size = data.size();
  // Hash before the move below, which takes the bytes out of `data`. An empty File still gets the
  // hash of zero bytes.
  if (has_bytes(kind)) a.sha256 = integrity::sha256_hex(data);
  a.data = std::move(data);
  return a;
}

ReportAttachment streamed_attachment_entry(std::string name, ReportAttachmentKind kind, AttachmentOpener open) {
  ReportAttachment a;
  a.kind = kind;
  a.name = std::move(name);
  a.open = std::move(open);
  return a;
}

ReportAttachment link_attachment_entry(std::string name, std::string target) {
  ReportAttachment a = report_attachment_entry(std::move(name), ReportAttachmentKind::Link, {});
  a.target = std::move(target);
  return a;
}

ReportAttachment unreadable_attachment_entry(std::string name, std::string reason) {
  ReportAttachment a = report_attachment_entry(std::move(name), ReportAttachmentKind::Unreadable, {});
  a.reason = std::move(reason);
  return a;
}

std::expected<AttachmentRead, AttachmentReadError> read_attachment_bytes(
    const ReportAttachment& a,
    const std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>& sink) {
  integrity::Sha256 hash;
  AttachmentRead read;
  // Shared by both paths, so held and streamed bytes are counted and hashed alike. A block is
  // counted before the sink sees it, but a refusal returns the error and drops the partial totals.
  auto take = [&](std::span<const std::uint8_t> block) -> std::expected<void, AttachmentReadError> {
    hash.update(block);
    read.size += block.size();
    if (sink)
      if (auto s = sink(block); !s) return std::unexpected(AttachmentReadError{s.error(), true});
    return {};
  };
  if (!a.open) {
    // Held bytes go out as one block, even when there are none: the sink is then called once with
    // an empty span, while an empty stream never calls it.
    if (auto t = take(a.data); !t) return std::unexpected(t.error());
  } else {
    auto blocks = a.open();
    if (!blocks) return std::unexpected(AttachmentReadError{blocks.error(), false});
    while (true) {
      auto block = (*blocks)();
      if (!block) return std::unexpected(AttachmentReadError{block.error(), false});
      // A reader must not return an empty block midway, or the size and hash would cover only the
      // bytes before it.
      if (block->empty()) break;
      if (auto t = take(*block); !t) return std::unexpected(t.error());
    }
  }
  read.sha256 = hash.finish_hex();
  return read;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the
    // control-character test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  return out;
}

std::vector<std::string> attachment_json(const std::vector<ReportAttachment>& attachments) {
  std::vector<std::string> out;
  for (const auto& a : attachments) {
    // The object stays open here so that a target or reason can follow the hash.
    std::string o = fmt::format(R"({{"name": "{}", "kind": "{}", "bytes": {}, "sha256": "{}")", json_escape(a.name),
                                kind_word(a.kind), a.size, a.sha256);
    if (a.kind == ReportAttachmentKind::Link) o += fmt::format(R"(, "target": "{}")", json_escape(a.target));
    if (a.kind == ReportAttachmentKind::Unreadable) o += fmt::format(R"(, "reason": "{}")", json_escape(a.reason));
    o += "}";
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> recipient_json(const std::vector<ReportRecipient>& recipients) {
  std::vector<std::string> out;
  for (const auto& r : recipients)
    out.push_back(fmt::format(R"({{"name": "{}", "email": "{}"}})", json_escape(r.name), json_escape(r.email)));
  return out;
}

}  // namespace halvoren::report
