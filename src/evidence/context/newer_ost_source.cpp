/*
 * Serves a newer-layout OST through the EvidenceSource interface, using one shared ModernOst
 * reader for every call. The folder list is copied at construction, and a folder's position in it
 * is the index that rows() takes. The node id in each row is what open_message and open_attachment
 * take back. Contents tables are read whole and then handed out in batches, and opened messages
 * are turned into property fields, recipients and attachments by newer_ost_message_source.
 */
#include "src/evidence/context/newer_ost_source.hpp"

#include <fmt/format.h>

#include "lib/mapi/property_tags.hpp"

namespace halvoren::evidence {

namespace {

namespace prop = mapi::prop;
using modern_ost::ModernOst;

EvidenceError not_read_error(std::string text) {
  return evidence_error(EvidenceErrorKind::ReaderFailed, {{"text", std::move(text)}});
}

class NewerOstRows final : public SourceRows {
 public:
  explicit NewerOstRows(std::vector<SourceRow> rows, std::optional<std::string> not_read)
      : rows_(std::move(rows)), not_read_(std::move(not_read)) {}
  SourceRowBatch next(std::size_t max_rows) override {
    SourceRowBatch b;
    // The folder's note goes out with the first batch alone, even when that batch has no rows;
    // seeking back to row 0 does not repeat it.
    if (std::exchange(first_, false)) b.not_read = not_read_;
    // A max_rows of 0 asks for everything left. With 10 rows, at_ at 8 and max_rows 5, n is 2, at_
    // becomes 10 and the batch is done.
    const std::size_t n = std::min(max_rows == 0 ? rows_.size() : max_rows, rows_.size() - at_);
    b.rows.assign(rows_.begin() + static_cast<std::ptrdiff_t>(at_), rows_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    b.done = at_ >= rows_.size();
    return b;
  }
  std::optional<std::uint64_t> table_rows() override { return rows_.size(); }
  std::optional<std::uint64_t> position() const override { return at_; }
  bool seek(std::uint64_t row) override {
    // Seeking to exactly the row count is allowed and makes the next batch empty and done; a
    // refused seek leaves the position as it was.
    if (row > rows_.size()) return false;
    at_ = static_cast<std::size_t>(row);
    return true;
  }

 private:
  std::vector<SourceRow> rows_;
  std::optional<std::string> not_read_;
  std::size_t at_ = 0;
  bool first_ = true;
};

class NewerOstSource final : public EvidenceSource {
 public:
  NewerOstSource(std::shared_ptr<const ModernOst> ost, const std::vector<modern_ost::ModernOstFolder>& tree)
      : ost_(std::move(ost)) {
    top_.name = tree.empty() ? std::string() : tree.front().name;
    for (const auto& f : tree) {
      SourceFolder s;
      s.name = f.name;
      s.depth = static_cast<std::size_t>(f.depth);
      s.id = f.node_id;
      if (f.contents_not_read) s.not_read = "the folder's contents table was not read";
      folders_.push_back(std::move(s));
    }
  }
  SourceKind kind() const override { return SourceKind::NewerOst; }
  const SourceTop& top_folder() const override { return top_; }
  const std::vector<SourceFolder>& folders() const override { return folders_; }

  std::unique_ptr<SourceRows> rows(std::size_t folder) override {
    if (folder >= folders_.size()) return std::make_unique<NewerOstRows>(std::vector<SourceRow>{}, std::nullopt);
    // The whole table is read here, when the rows are asked for, not batch by batch. The folder id
    // is a node id, narrowed to the 32 bits the reader takes.
    auto read = modern_ost::modern_ost_folder_rows(*ost_, static_cast<std::uint32_t>(folders_[folder].id));
    std::vector<SourceRow> rows;
    if (read) {
      rows.reserve(read->size());
      for (const auto& r : *read) {
        SourceRow s;
        s.id = r.node_id;
        s.subject = r.subject.empty() ? std::string("(no subject)") : r.subject;
        s.subject_missing = r.subject.empty();
        s.sender = message_sender(r);
        s.display_to = r.display_to;
        s.received = static_cast<std::int64_t>(r.delivery_time);
        s.has_attachment = r.has_attachments;
        rows.push_back(std::move(s));
      }
    }
    return std::make_unique<NewerOstRows>(std::move(rows), folders_[folder].not_read);
  }

  // The sender as the message's own properties name it: the sender
  // columns of the contents tables this layout writes do not always hold
  // the row's own text (a row's cell can name another allocation of the
  // table's heap, a message class or another row's subject), so the row's
  // text is used only when the message's own node does not read.
  std::string message_sender(const modern_ost::ModernOstRow& r) const {
    // Opens the property block of every listed row, so a folder's listing costs one such read per
    // message.
    if (const auto* node = ost_->find_node(r.node_id))
      if (auto props = modern_ost::modern_ost_block_properties(*ost_, node->data_bid)) {
        // The order of ids is the preference: the sender name wins, and the represented name is
        // tried over all properties only when the first has no text.
        for (const std::uint16_t id : {prop::kSenderName, prop::kSentRepresentingName})
          for (const auto& p : *props)
            if (p.id == id && p.text) return *p.text;
        // The properties were read but name nobody, so the sender stays empty; falling through
        // would show the table cell, which may belong to something else.
        return std::string();
      }
    return r.sender_name;
  }

  std::expected<reading_pane::MessageSource, EvidenceError> open_message(std::uint64_t id) override {
    auto m = modern_ost::modern_ost_read_message(*ost_, static_cast<std::uint32_t>(id));
    if (!m) return std::unexpected(not_read_error(fmt::format("message node 0x{:X} was not read", id)));
    return newer_ost_message_source(*ost_, *m);
  }

  std::expected<AttachmentStream, EvidenceError> open_attachment(std::uint64_t message, std::size_t index) override {
    const auto list = modern_ost::modern_ost_attachments(*ost_, static_cast<std::uint32_t>(message));
    // The index counts in the order modern_ost_attachments gives, the same order
    // newer_ost_message_source lists them in, so an index taken from an opened message is valid
    // here.
    if (index >= list.size()) return std::unexpected(not_read_error("no such attachment"));
    const auto& a = list[index];
    auto bytes = modern_ost::modern_ost_attachment_bytes(*ost_, a.message_id, a.attachment_id);
    if (!bytes) return std::unexpected(not_read_error(fmt::format("the bytes of attachment {} were not read", a.name)));
    AttachmentStream s;
    s.name = a.name;
    s.mime_type = a.mime_type;
    s.declared_size = a.size;
    s.method = static_cast<std::int32_t>(a.method);
    // The bytes are already whole in memory at this point; byte_blocks takes them over and hands
    // them out piecewise.
    s.next = byte_blocks(std::move(*bytes));
    return s;
  }

  std::expected<reading_pane::MessageSource, EvidenceError> open_attached_message(std::uint64_t,
                                                                                  std::size_t) override {
    return std::unexpected(not_read_error("this reader does not open attached messages"));
  }

  std::expected<modern_ost::ModernOstCounts, EvidenceError> node_counts() override {
    return modern_ost::modern_ost_counts(*ost_);
  }

 private:
  std::shared_ptr<const ModernOst> ost_;
  SourceTop top_;
  std::vector<SourceFolder> folders_;
};

}  // namespace

reading_pane::MessageSource newer_ost_message_source(const ModernOst& ost, const modern_ost::ModernOstMessage& m) {
  reading_pane::MessageSource s;
  auto& p = s.props;
  // Subject and sender name are set even when empty. The fields below are set only when they hold
  // something, so a missing one stays absent instead of becoming an empty property.
  p.set_text(prop::kSubject, m.subject);
  p.set_text(prop::kSenderName, m.sender_name);
  if (!m.sender_email.empty()) p.set_text(prop::kSenderEmailAddress, m.sender_email);
  if (!m.display_to.empty()) p.set_text(prop::kDisplayTo, m.display_to);
  if (!m.display_cc.empty()) p.set_text(prop::kDisplayCc, m.display_cc);
  if (!m.display_bcc.empty()) p.set_text(prop::kDisplayBcc, m.display_bcc);
  if (m.delivery_time) p.set_time(prop::kMessageDeliveryTime, static_cast<std::int64_t>(m.delivery_time));
  if (!m.message_class.empty()) p.set_text(prop::kMessageClass, m.message_class);
  if (m.transport_headers) p.set_text(prop::kTransportMessageHeaders, *m.transport_headers);
  // A body the reader made from the HTML (no plain body is stored) is not
  // given as one: the pane makes its own text of the HTML.
  const bool body_from_html = !m.html_body.empty() && m.body == modern_ost::modern_ost_strip_html_tags(m.html_body);
  if (!m.body.empty() && !body_from_html) p.set_text(prop::kBody, m.body);
  if (!m.html_body.empty()) p.set_text(prop::kHtml, m.html_body);
  std::vector<reading_pane::SourceRecipient> recipients;
  for (const auto& r : modern_ost::modern_ost_recipients(ost, m.node_id))
    recipients.push_back({r.display_name, r.address, static_cast<std::int32_t>(r.recipient_type)});
  s.recipients = std::move(recipients);
  for (const auto& a : modern_ost::modern_ost_attachments(ost, m.node_id)) {
    reading_pane::SourceAttachment sa;
    sa.name = a.name;
    sa.mime_type = a.mime_type;
    sa.attachment_id = a.attachment_id;
    sa.method = static_cast<std::int32_t>(a.method);
    if (auto bytes = modern_ost::modern_ost_attachment_bytes(ost, a.message_id, a.attachment_id)) {
      // The size has to be taken before the bytes are moved into sa.data on the next line. It is
      // the count of bytes read, not the size the attachment record states.
      sa.size = bytes->size();
      sa.data = std::move(*bytes);
    } else {
      sa.not_read = "its bytes were not read";
    }
    s.attachments.push_back(std::move(sa));
  }
  return s;
}

std::unique_ptr<EvidenceSource> make_newer_ost_source(std::shared_ptr<const ModernOst> ost,
                                                      std::vector<modern_ost::ModernOstFolder> folders) {
  return std::make_unique<NewerOstSource>(std::move(ost), folders);
}

SourceOpener newer_ost_opener(std::shared_ptr<const ModernOst> ost, std::vector<modern_ost::ModernOstFolder> folders) {
  // The folder tree is held once behind a shared pointer, so copies of the opener share it. Each
  // call builds a source of its own over the same ModernOst.
  auto tree = std::make_shared<const std::vector<modern_ost::ModernOstFolder>>(std::move(folders));
  return [ost = std::move(ost), tree]() -> std::expected<std::unique_ptr<EvidenceSource>, EvidenceError> {
    return make_newer_ost_source(ost, *tree);
  };
}

}  // namespace halvoren::evidence
