/*
 * Turns the listed attachments of one message into report entries, one for each and in the same
 * order, so positions match the listing. What cannot be opened becomes an unreadable entry with
 * its reason, and what has no bytes becomes a link. The others carry an opener that fetches the
 * bytes block by block when called.
 */
#include "src/report/source_attachments.hpp"

#include "src/evidence/attachment/attachment_content.hpp"

namespace halvoren::report {

std::vector<ReportAttachment> source_report_attachments(evidence::EvidenceSource* from, std::uint64_t message,
                                                        const reading_pane::MessageSource& listing) {
  std::vector<ReportAttachment> out;
  if (!from) {
    for (std::size_t i = 0; i < listing.attachments.size(); ++i)
      out.push_back(unreadable_attachment_entry(std::string(kUnnamedAttachment), std::string(kArchiveNotOpen)));
    return out;
  }
  evidence::EvidenceSource& source = *from;
  for (std::size_t i = 0; i < listing.attachments.size(); ++i) {
    const reading_pane::SourceAttachment& listed = listing.attachments[i];
    const std::string stored = listed.name.empty() ? std::string(kUnnamedAttachment) : listed.name;
    if (listed.not_read) {
      out.push_back(unreadable_attachment_entry(stored, *listed.not_read));
      continue;
    }
    auto content = attachments_feature::open_attachment_content(source, message, i, {});
    if (!content) {
      out.push_back(unreadable_attachment_entry(stored, content.error()));
      continue;
    }
    using attachments_feature::ContentKind;
    if (content->kind == ContentKind::NoBytes) {
      // Opened again for the link target alone. If that fails, the entry stays a link with an
      // empty target.
      auto stream = source.open_attachment(message, i);
      out.push_back(link_attachment_entry(content->file_name, stream ? stream->link_target : std::string()));
      continue;
    }
    const ReportAttachmentKind kind =
        content->kind == ContentKind::EmbeddedMessage ? ReportAttachmentKind::Message : ReportAttachmentKind::File;
    // The opener keeps a reference to the source, which must therefore outlive the entries. It
    // opens the content anew on each call, so the one opened above serves only for the name and
    // kind.
    out.push_back(streamed_attachment_entry(
        content->file_name, kind, [&source, message, i]() -> std::expected<AttachmentBlocks, std::string> {
          auto c = attachments_feature::open_attachment_content(source, message, i, {});
          if (!c) return std::unexpected(c.error());
          return AttachmentBlocks([next = std::move(c->next)]() -> std::expected<std::vector<std::uint8_t>, std::string> {
            auto block = next();
            if (!block) return std::unexpected(evidence::evidence_error_text(block.error()));
            return std::move(*block);
          });
        }));
  }
  return out;
}

}  // namespace halvoren::report
