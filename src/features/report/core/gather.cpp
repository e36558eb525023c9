/*
 * Builds one report entry from a loaded message: sender, subject, date, header facts, recipients,
 * body, hash and attachments. gather_report_message drives the work and calls the sender and body
 * pickers, which try several properties in a fixed order and take the first usable one. The source
 * kind decides much of the result, since messages from a PST store and loose messages follow
 * different rules for sender, body, message id and hash.
 */
#include "src/features/report/core/gather.hpp"

#include "lib/integrity/hashing.hpp"
#include "lib/mapi/sender.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/utc_text.hpp"
#include "src/bodies/html_text.hpp"
#include "src/bodies/message_body.hpp"
#include "src/evidence/context/message_hash.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/mail_headers/block.hpp"
#include "src/mail_headers/header_block.hpp"
#include "src/report/source_attachments.hpp"

namespace halvoren::report_feature {

namespace {

namespace prop = ::halvoren::mapi::prop;
using bodies::MessagePropertyKind;
using bodies::MessagePropertySource;

const std::string* text_of(const MessagePropertySource& p, std::uint16_t id) { return p.text(id); }

// Blank counts as absent, and the value returned is trimmed.
std::optional<std::string> non_blank(const MessagePropertySource& p, std::uint16_t id) {
  const std::string* t = text_of(p, id);
  if (!t || uicore::trim_unicode(*t).empty()) return std::nullopt;
  return std::string(uicore::trim_unicode(*t));
}

// The leading slash test turns away directory-style names such as "/O=ORG/CN=NAME", even when they
// contain an @. The value is returned untrimmed.
std::optional<std::string> internet_address(const MessagePropertySource& p, std::uint16_t id) {
  const std::string* t = text_of(p, id);
  if (!t || t->find('@') == std::string::npos || t->starts_with('/')) return std::nullopt;
  return *t;
}

// The subject without a leading U+0001 and the character after it.
std::string clean_subject(std::string s) {
  // The second character may take several bytes, so its decoded length sets how much to erase.
  // With a one-byte second character, 1 + 1 = 2 bytes go. A lone U+0001 is left alone.
  if (s.size() >= 2 && s[0] == '\x01') {
    std::size_t len = 1;
    uicore::decode_utf8_at(s, 1, len);
    s.erase(0, 1 + len);
  }
  return s;
}

std::string html_text(std::string_view html) { return bodies::html_to_text(html, bodies::kRenderedBodyWidth); }

// A property of another kind counts as no HTML, so the body search moves on.
bool has_html_property(const MessagePropertySource& p) {
  const auto* h = p.find(prop::kHtml);
  return h && (h->kind == MessagePropertyKind::Text || h->kind == MessagePropertyKind::Bytes);
}

}  // namespace

std::string report_sender_email(const MessagePropertySource& p) {
  // The SMTP properties come first; an empty one does not end the search.
  if (auto a = non_blank(p, prop::kSenderSmtpAddress)) return *a;
  if (auto a = non_blank(p, prop::kSentRepresentingSmtpAddress)) return *a;
  if (const std::string* headers = text_of(p, prop::kTransportMessageHeaders)) {
    // The header's path ranks above the plain address properties below. Angle brackets are
    // stripped from both ends, so an empty path "<>", as bounces carry, becomes empty and the
    // search goes on.
    if (auto rp = mail_headers::header_values(*headers, "return-path")) {
      std::string_view v = *rp;
      while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
      v = uicore::trim_unicode(v);
      if (!v.empty() && v.find('@') != std::string_view::npos) return std::string(v);
    }
  }
  if (auto a = internet_address(p, prop::kSenderEmailAddress)) return *a;
  if (auto a = internet_address(p, prop::kSentRepresentingEmailAddress)) return *a;
  // Reached when no candidate passed; the caller gets a fixed marker instead of an empty string.
  return std::string(kNoSmtpAddress);
}

ReportBody report_body(const MessagePropertySource& p, evidence::SourceKind kind) {
  const std::string* plain = text_of(p, prop::kBody);
  if (kind != evidence::SourceKind::PstStore) {
    // A loose message: its plain body, else its HTML body as text.
    if (plain && !plain->empty()) return {*plain, false};
    if (has_html_property(p)) return {html_text(bodies::message_html_body(p)), true};
    return {};
  }
  // Markup stored in the plain body is converted and flagged as HTML before the length test can
  // accept it as it stands.
  if (plain && bodies::looks_like_html(*plain)) return {html_text(*plain), true};
  std::optional<std::string> set_aside;
  if (plain) {
    // A body under three characters after trimming, such as "ok", is set aside while the HTML and
    // rendered bodies are tried. It is used at the end if they give nothing.
    if (uicore::utf8_char_count(uicore::trim_unicode(*plain)) >= 3) return {*plain, false};
    set_aside = *plain;
  }
  // PR_HTML as text, or as bytes in the message's internet code page.
  if (has_html_property(p)) return {html_text(bodies::message_html_body(p)), true};
  // The HTML flag rests on an exact match with the label rendered_body_text sets, so changing that
  // wording there would silently clear the flag here.
  if (auto rendered = bodies::rendered_body_text(p); rendered && !uicore::trim_unicode(rendered->text).empty())
    return {rendered->text, rendered->source_label == "HTML (rendered to text)"};
  if (set_aside && !set_aside->empty()) return {*set_aside, false};
  return {};
}

report::ReportMessage gather_report_message(evidence::EvidenceSource* source, std::uint64_t id,
                                            const reading_pane::MessageSource& message, const GatherInput& in) {
  const MessagePropertySource& p = message.props;
  const bool store = in.kind == evidence::SourceKind::PstStore;
  report::ReportMessage m;
  // The entry keeps the low 32 bits; the hash and attachment calls below get the full id.
  m.node_id = static_cast<std::uint32_t>(id);
  if (const std::string* s = text_of(p, prop::kSubject)) m.subject = clean_subject(*s);
  if (const std::string* n = text_of(p, prop::kSenderName)) m.sender_name = *n;
  else if (const std::string* r = text_of(p, prop::kSentRepresentingName)) m.sender_name = *r;
  if (const std::string* h = text_of(p, prop::kTransportMessageHeaders)) m.raw_headers = *h;
  if (store) {
    m.sender_email = report_sender_email(p);
  } else {
    // Loose messages use the shared MAPI sender lookup, fed by copies of the text properties. No
    // address leaves the field empty, where the store branch gives a marker.
    auto addr = mapi::sender_address([&](std::uint16_t pid) -> std::optional<std::string> {
      if (const std::string* t = text_of(p, pid)) return *t;
      return std::nullopt;
    });
    m.sender_email = addr.value_or(std::string());
  }
  // A missing property or one of another kind leaves the date empty.
  if (const auto* t = p.find(prop::kMessageDeliveryTime); t && t->kind == MessagePropertyKind::Time)
    m.date = uicore::filetime_text(t->integer);
  // The block is parsed once and serves all the header lookups. The message id property is
  // consulted only for a loose message with no header text at all.
  if (m.raw_headers) {
    const mail_headers::HeaderBlock block(*m.raw_headers);
    m.return_path = mail_headers::header_values(block, "return-path");
    m.message_id = mail_headers::header_values(block, "message-id");
    m.auth = mail_headers::explain_authentication(block);
    const auto origin = mail_headers::received_from_host(block);
    m.source_ip = origin.ip;
    m.source_host = origin.host;
  } else if (!store) {
    if (const std::string* mid = text_of(p, prop::kInternetMessageId)) m.message_id = *mid;
  }
  if (message.recipients)
    for (const auto& r : *message.recipients) {
      // MAPI recipient types: 1 is To, 2 is Cc, 3 is Bcc. A missing type counts as To, and other
      // values are left out of the report.
      const std::int32_t kind = r.kind.value_or(1);
      if (kind == 1) m.to.push_back({r.name, r.address});
      else if (kind == 2) m.cc.push_back({r.name, r.address});
      else if (kind == 3) m.bcc.push_back({r.name, r.address});
    }
  const ReportBody body = report_body(p, in.kind);
  m.body_text = body.text;
  m.body_is_html = body.html;
  if (store) {
    // The message's one hash: its canonical EML with the attachment list
    // the exports write, read through the source.
    auto hash = source ? evidence::message_sha256(*source, id, message)
                       : reading_pane::canonical_eml_sha256(message, reading_pane::AttachmentReader{});
    // A failed hash puts a marker in the field and does not stop the entry from being built.
    m.sha256 = hash ? *hash : std::string(kHashUnavailable);
  } else {
    // For a loose message this is the hash of the file, supplied by the caller; nothing is
    // computed here.
    m.sha256 = in.file_sha256.value_or(std::string(kHashUnavailable));
  }
  m.attachments = report::source_report_attachments(source, id, message);
  return m;
}

}  // namespace halvoren::report_feature
