/*
 * Lets the search read an archive through an evidence source. Opening the access runs the opener
 * and wraps the source it gives in a reader, which then owns it. The reader lists folders,
 * collects their rows and opens messages by node id; an opened message copies its short fields at
 * once and works out its body on first use. The ordinal given out with a folder is the index later
 * used to ask the source for its rows.
 */
#include "src/archive_search/source_access.hpp"

#include "src/bodies/html_text.hpp"
#include "src/bodies/properties.hpp"

namespace halvoren::archive_search {

namespace {

namespace prop = mapi::prop;

// A property the message does not have reads as an empty string, so callers cannot tell absent
// from empty.
std::string text_of(const reading_pane::MessageSource& m, std::uint16_t id) {
  const std::string* t = m.props.text(id);
  return t ? *t : std::string();
}

// One message read whole through the source.
class SourceSearchMessage final : public SearchMessage {
 public:
  SourceSearchMessage(reading_pane::MessageSource m, std::string folder)
      : m_(std::move(m)), folder_(std::move(folder)) {
    // The parameter m was moved from in the initialiser list, so everything is read from m_. The
    // copies back the string views the getters hand out, which therefore hold only while this
    // message lives.
    subject_ = text_of(m_, prop::kSubject);
    sender_ = text_of(m_, prop::kSenderName);
    to_ = text_of(m_, prop::kDisplayTo);
    cc_ = text_of(m_, prop::kDisplayCc);
    if (const auto* t = m_.props.find(prop::kMessageDeliveryTime)) received_ = t->integer;
    for (const auto& a : m_.attachments) names_.push_back(a.name);
  }
  std::string_view subject() override { return subject_; }
  std::string_view sender() override { return sender_; }
  std::string_view display_to() override { return to_; }
  std::int64_t received() override { return received_; }
  std::vector<std::string_view> people() override { return {sender_, to_, cc_}; }
  std::string_view body() override {
    // An unset body_ means not worked out yet, while an empty string is a finished result, so a
    // message without any text is converted only once. The HTML is turned into text only when the
    // plain body is empty.
    if (!body_) {
      body_ = text_of(m_, prop::kBody);
      if (body_->empty()) body_ = bodies::html_to_single_line(text_of(m_, prop::kHtml));
    }
    return *body_;
  }
  const std::vector<std::string>& attachment_names() override { return names_; }
  std::vector<std::string> not_read_marks() const override { return reading_pane::not_read_notes(m_); }
  std::vector<std::string> query_texts(QueryField f) override {
    std::vector<std::string> t;
    // Adds the name and the address of each recipient of one kind, leaving out blank ones. A
    // recipient without a kind counts as kind 1, so it is found under To. A message without a
    // recipient table adds nothing.
    auto add_recipients = [&](std::int32_t type) {
      if (!m_.recipients) return;
      for (const auto& r : *m_.recipients)
        if (r.kind.value_or(1) == type) {
          if (!r.name.empty()) t.push_back(r.name);
          if (!r.address.empty()) t.push_back(r.address);
        }
    };
    switch (f) {
      case QueryField::Subject: t.push_back(subject_); break;
      case QueryField::From: t = {sender_, text_of(m_, prop::kSenderEmailAddress)}; break;
      case QueryField::To:
        // The display line goes in first and the recipients' own names and addresses after it, so
        // a name can appear twice, and an address the display line lacks can still match.
        t.push_back(to_);
        add_recipients(1);
        break;
      case QueryField::Cc:
        t.push_back(cc_);
        add_recipients(2);
        break;
      case QueryField::Bcc:
        t.push_back(text_of(m_, prop::kDisplayBcc));
        add_recipients(3);
        break;
      case QueryField::Body: t.emplace_back(body()); break;
      case QueryField::Attachment: t = names_; break;
      case QueryField::Folder: t.push_back(folder_); break;
      case QueryField::Date: t.push_back(filetime_to_ymd(received_)); break;
      case QueryField::Has: t.push_back(names_.empty() ? "false" : "true"); break;
      case QueryField::Any: break;
    }
    return t;
  }

 private:
  reading_pane::MessageSource m_;
  std::string folder_;
  std::string subject_, sender_, to_, cc_;
  std::int64_t received_ = 0;
  std::optional<std::string> body_;
  std::vector<std::string> names_;
};

class SourceReader final : public ArchiveReader {
 public:
  explicit SourceReader(std::unique_ptr<evidence::EvidenceSource> source) : source_(std::move(source)) {}
  std::vector<SearchFolder> folders() override {
    std::vector<SearchFolder> out;
    const auto& list = source_->folders();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].first_listing) continue;  // its messages are those of its first listing
      // The ordinal is the folder's index in the source's own list, not in this result: if entry 1
      // is skipped, entry 2 still carries ordinal 2. folder_rows depends on that.
      out.push_back({list[i].name, i, static_cast<std::uint32_t>(list[i].id)});
    }
    return out;
  }
  FolderRows folder_rows(const SearchFolder& folder, bool) override {
    FolderRows out;
    auto rows = source_->rows(static_cast<std::size_t>(folder.ordinal));
    for (;;) {
      // Rows come in steps of up to 1500 until the source says it is done. Unreadable rows add up
      // over the steps, while a later not_read reason replaces an earlier one.
      auto b = rows->next(1500);
      if (b.not_read) out.not_read = b.not_read;
      out.unreadable += b.unreadable;
      for (const auto& r : b.rows)
        out.rows.push_back({static_cast<std::uint32_t>(r.id), r.subject, r.sender, r.display_to, r.received});
      if (b.done) break;
    }
    return out;
  }
  std::expected<std::unique_ptr<SearchMessage>, std::string> open_message(std::uint32_t node_id,
                                                                          std::string_view folder) override {
    auto m = source_->open_message(node_id);
    if (!m) return std::unexpected(evidence::evidence_error_text(m.error()));
    return std::make_unique<SourceSearchMessage>(std::move(*m), std::string(folder));
  }
  std::optional<HitPreview> preview(std::uint32_t node_id) override {
    auto m = source_->open_message(node_id);
    // A message that does not open gives no preview, and the reason is dropped here, unlike in
    // open_message.
    if (!m) return std::nullopt;
    HitPreview h;
    h.node_id = node_id;
    h.subject = text_of(*m, prop::kSubject);
    h.sender = text_of(*m, prop::kSenderName);
    h.to_line = text_of(*m, prop::kDisplayTo);
    // With "Bob" as To and "Cy" as Cc the line becomes "Bob; cc: Cy"; an empty Cc adds nothing.
    if (const std::string cc = text_of(*m, prop::kDisplayCc); !cc.empty()) h.to_line += "; cc: " + cc;
    h.body_text = text_of(*m, prop::kBody);
    h.html_body = text_of(*m, prop::kHtml);
    if (const auto* t = m->props.find(prop::kMessageDeliveryTime)) h.received = t->integer;
    return h;
  }

 private:
  std::unique_ptr<evidence::EvidenceSource> source_;
};

class SourceAccess final : public ArchiveAccess {
 public:
  SourceAccess(evidence::SourceOpener open, std::string describe)
      : open_(std::move(open)), describe_(std::move(describe)) {}
  std::expected<std::unique_ptr<ArchiveReader>, std::string> open() const override {
    // An empty opener must be caught before the call, since calling an empty std::function throws.
    if (!open_) return std::unexpected(std::string("no evidence is open"));
    auto source = open_();
    if (!source) return std::unexpected(evidence::evidence_error_text(source.error()));
    return std::make_unique<SourceReader>(std::move(*source));
  }
  std::string describe() const override { return describe_; }

 private:
  evidence::SourceOpener open_;
  std::string describe_;
};

}  // namespace

SharedAccess source_archive_access(evidence::SourceOpener open, std::string describe) {
  return std::make_shared<SourceAccess>(std::move(open), std::move(describe));
}

}  // namespace halvoren::archive_search
