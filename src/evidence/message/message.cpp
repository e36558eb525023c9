/*
 * Turns a message, from a mail store or a loose file, into the OpenedMessage the reading pane
 * shows. Loose mail is first converted to a MessageSource with the same property ids a store uses,
 * so build_opened_message and choose_body treat both kinds alike. Until a message is loaded, or
 * when its properties cannot be read, a preview is made from its list row instead. The details
 * functions work on the finished OpenedMessage: one makes labelled rows and the other joins the
 * filled ones into plain text. What could not be read travels along as notes beside the data.
 */
#include "src/evidence/message/message.hpp"

#include "lib/integrity/hashing.hpp"

#include <ctime>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/mapi/sender.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/utc_text.hpp"
#include "lib/uicore/translate.hpp"
#include "src/loose/email_list.hpp"
#include "src/bodies/codepage.hpp"
#include "src/bodies/eml.hpp"
#include "src/bodies/html_text.hpp"
#include "src/bodies/message_body.hpp"
#include "src/evidence/message/diagnostics.hpp"
#include "src/loose/loose_notes.hpp"

namespace halvoren::reading_pane {
namespace {

using bodies::MessagePropertyKind;
using bodies::MessagePropertySource;
namespace bp = bodies::prop;

bool blank(std::string_view s) { return loose::is_blank(s); }

// A missing property and one without readable text both come back empty; white space is kept,
// unlike in non_blank.
std::string text_or_empty(const MessagePropertySource& p, std::uint16_t id) {
  const std::string* t = p.text(id);
  return t ? *t : std::string();
}

// The stored text when it is not blank, else empty.
std::string non_blank(const MessagePropertySource& p, std::uint16_t id) {
  const std::string* t = p.text(id);
  return (t && !blank(*t)) ? *t : std::string();
}

// A property of another kind counts as absent rather than being converted.
std::optional<std::int32_t> int32_of(const MessagePropertySource& p, std::uint16_t id) {
  const auto* v = p.find(id);
  if (v && v->kind == MessagePropertyKind::Integer32) return static_cast<std::int32_t>(v->integer);
  return std::nullopt;
}

// Zero and negative times count as not set, so callers can tell "no date" from a real one.
std::optional<std::int64_t> positive_time(const MessagePropertySource& p, std::uint16_t id) {
  const auto* v = p.find(id);
  if (v && v->kind == MessagePropertyKind::Time && v->integer > 0) return v->integer;
  return std::nullopt;
}

std::string format_received(std::int64_t filetime, std::string_view zone) {
  // An unset time gives empty text instead of a date at the start of the FILETIME epoch, 1601.
  if (filetime < 1) return {};
  return uicore::format_filetime_display(filetime, zone.empty() ? std::string_view("UTC") : zone);
}

// A recipient list of the pane: every person's text (loose::format_person)
// joined by "; ", a person with neither name nor address left out.
void append_person(std::string& list, std::string_view name, std::string_view address) {
  const std::string entry = loose::format_person(name, address);
  if (entry.empty()) return;
  // The separator is added only once an entry is known to have text, so skipped people leave no
  // stray "; ".
  if (!list.empty()) list += "; ";
  list += entry;
}

// substr stops at the end of s, so text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string hex_lower(const std::vector<std::uint8_t>& bytes) { return integrity::hex_lower(bytes); }

std::string truncate_body_text(std::string_view text) {
  if (text.size() <= kBodyTextLimit) return std::string(text);
  // text[cut] is the first byte left out. If a two-byte character starts at limit - 1, its second
  // byte sits at the limit, cut moves back by one, and the whole character is dropped. The notice
  // is added after the cut, so the result can be longer than the limit.
  std::size_t cut = kBodyTextLimit;
  // A UTF-8 continuation byte at the cut means a character would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\n\n... (truncated at 256 KB)";
  return out;
}

// Decodes the RTF itself. A caller that also needs the RTF for something else should decode once
// and use the other overload.
BodyChoice choose_body(const MessagePropertySource& props) {
  return choose_body(props, bodies::read_rtf_body(props));
}

// Tries the sources in order: HTML found in the plain body, plain text of some length, the HTML
// property, RTF, then even very short plain text. If none gives text, the label tells apart an
// undecodable body, an empty one and none at all. The text comes back untruncated.
BodyChoice choose_body(const MessagePropertySource& props, const bodies::RtfBodyRead& rtf) {
  const std::string* body = props.text(bp::kBody);
  if (body) {
    // The plain-text property can hold markup, which is rendered rather than shown as tags.
    if (bodies::looks_like_html(*body))
      return {bodies::html_to_text(*body, bodies::kRenderedBodyWidth),
              std::string(uicore::translatable("HTML (rendered to text)"))};
    // At least three characters once white space is trimmed.
    std::string_view trimmed = loose::trim_unicode(*body);
    // Counts characters by skipping UTF-8 continuation bytes: "é!" is three bytes but two
    // characters, so it does not pass yet and a fuller HTML or RTF body gets its chance.
    std::size_t chars = 0;
    for (unsigned char c : trimmed) chars += (c & 0xC0) != 0x80;
    if (chars >= 3) return {*body, std::string(uicore::translatable("Plain text"))};
  }
  if (const auto* html = props.find(bp::kHtml)) {
    if (html->kind == MessagePropertyKind::Text)
      return {bodies::html_to_text(html->text, bodies::kRenderedBodyWidth),
              std::string(uicore::translatable("HTML (rendered to text)"))};
    if (html->kind == MessagePropertyKind::Bytes) {
      // HTML stored as bytes needs a code page to decode; without a stored one, 65001, which is
      // UTF-8, is assumed.
      const std::uint32_t cp = static_cast<std::uint32_t>(int32_of(props, bp::kInternetCodepage).value_or(65001));
      return {bodies::html_to_text(bodies::decode_codepage_text(html->bytes, cp), bodies::kRenderedBodyWidth),
              std::string(uicore::translatable("HTML (rendered to text)"))};
    }
  }
  if (rtf.rendered && !blank(rtf.rendered->text)) return {rtf.rendered->text, rtf.rendered->source_label};
  // A very short body such as "OK" ends up here once no richer source has been found.
  if (body && !body->empty()) return {*body, std::string(uicore::translatable("Plain text"))};
  // A compressed RTF body that decoded to no text is empty, not undecodable.
  const bool rtf_undecoded = props.find(bp::kRtfCompressed) && !rtf.empty;
  // A plain-text body stored as text with no characters is an empty body:
  // only bytes that are there and did not decode are "could not be decoded".
  const bool body_undecoded = props.find(bp::kBody) && !body;
  // An HTML property still present at this point is neither text nor bytes, because both of those
  // kinds have returned above.
  if (body_undecoded || props.find(bp::kHtml) || rtf_undecoded)
    return {{}, std::string(uicore::translatable("(body present but could not be decoded - not an empty message)"))};
  // The body is an empty string here, so it keeps the plain-text label and is not reported as
  // missing.
  if (body) return {{}, std::string(uicore::translatable("Plain text"))};
  return {{}, std::string(uicore::translatable("(no body)"))};
}

// Fills the message in one pass over the source. Several steps build on fields set earlier:
// received needs delivery_time, the fallback for from needs sender_name, and the extra fields need
// message_class.
OpenedMessage build_opened_message(const MessageSource& source, std::string_view display_zone) {
  const auto& p = source.props;
  OpenedMessage m;
  const std::string* subject = p.text(bp::kSubject);
  // Only a missing subject gets the placeholder; a subject stored as empty text stays empty.
  m.subject = subject ? *subject : "(no subject)";
  if (const std::string* n = p.text(bp::kSenderName))
    m.sender_name = *n;
  else if (const std::string* r = p.text(bp::kSentRepresentingName))
    m.sender_name = *r;
  else
    m.sender_name = "(unknown)";
  // Every From mailbox, each "Name <address>", or the address alone when
  // it has no display name.
  const std::string address = text_or_empty(p, bp::kSenderEmailAddress);
  const std::string* stored_name = p.text(bp::kSenderName);
  // The name is looked up again instead of reusing sender_name, which may be "(unknown)"; that
  // placeholder would otherwise be joined to a real address.
  if (!stored_name) stored_name = p.text(bp::kSentRepresentingName);
  m.from = source.from_all.size() > 1 ? loose::format_senders(source.from_all)
                                       : loose::format_person(stored_name ? *stored_name : std::string(), address);
  // With neither name nor address the line would be blank, so it takes sender_name, placeholder
  // included.
  if (m.from.empty()) m.from = m.sender_name;
  // The address search asks for properties by id through this callback, and text that is missing
  // is passed on as nullopt.
  m.sender_smtp = mapi::sender_address([&](std::uint16_t id) -> std::optional<std::string> {
                    if (const std::string* t = p.text(id)) return *t;
                    return std::nullopt;
                  }).value_or("");
  m.sender_addrtype = non_blank(p, prop::kSenderAddrType);

  // Unlike the start and end times, this one is stored without a check on its sign;
  // format_received turns values below 1 into empty text.
  if (const auto* t = p.find(bp::kMessageDeliveryTime); t && t->kind == MessagePropertyKind::Time)
    m.delivery_time = t->integer;
  m.received = format_received(m.delivery_time, display_zone);
  m.start_time = positive_time(p, prop::kStartDate);
  m.end_time = positive_time(p, prop::kEndDate);
  m.importance = int32_of(p, prop::kImportance);
  m.sensitivity = int32_of(p, prop::kSensitivity);
  m.message_class = non_blank(p, prop::kMessageClass);
  m.internet_message_id = non_blank(p, bp::kInternetMessageId);
  m.transport_headers = non_blank(p, bp::kTransportMessageHeaders);
  if (const auto* ci = p.bytes(prop::kConversationIndex)) m.conversation_index = hex_lower(*ci);

  if (source.recipients) {
    for (const auto& r : *source.recipients) {
      // 2 goes to Cc and 3 to Bcc; a missing kind or any other number goes to To, so no recipient
      // is lost over an odd kind.
      const int kind = r.kind.value_or(1);
      append_person(kind == 2 ? m.cc : kind == 3 ? m.bcc : m.to, r.name, r.address);
    }
  }
  // The stored display strings are used only if the recipient table gave nobody at all. Filling
  // lists one by one would mix two sources in one message.
  if (m.to.empty() && m.cc.empty() && m.bcc.empty()) {
    m.to = text_or_empty(p, bp::kDisplayTo);
    m.cc = text_or_empty(p, bp::kDisplayCc);
    m.bcc = text_or_empty(p, prop::kDisplayBcc);
  }

  // The compressed RTF is decoded once; the body, the HTML body and the
  // diagnostics share it.
  const bodies::RtfBodyRead rtf = bodies::read_rtf_body(p);
  BodyChoice body = choose_body(p, rtf);
  m.html_body = bodies::message_html_body(p, rtf);
  // The hash covers the complete HTML body, and stays unset when there is none.
  if (!m.html_body.empty()) m.html_sha256 = integrity::sha256_hex(m.html_body);
  // Encodes the bytes as stored, still compressed, not the decoded RTF.
  if (const auto* stored = p.bytes(bp::kRtfCompressed)) m.rtf_base64 = bodies::base64_encode(*stored);
  // Must run before the next two lines: the report gets the full body text and its label, and the
  // label is moved out of body afterwards.
  m.body_diagnostics = body_diagnostics_report(p, rtf, body);
  m.body_text = truncate_body_text(body.text);
  m.body_kind = std::move(body.kind);

  for (std::size_t i = 0; i < source.attachments.size(); ++i) {
    const auto& a = source.attachments[i];
    // The index i is stored with each entry and ties it to its place in source.attachments. Values
    // are given by position, so their order has to follow the fields of the attachment struct.
    m.attachments.push_back({a.name.empty() ? std::string(uicore::translate("(unnamed attachment)")) : a.name,
                             a.size, a.mime_type, i, a.not_read, a.created, a.modified, a.attachment_id, a.method,
                             a.recovered});
  }
  m.attachment_count = m.attachments.size();
  m.suspect_text = source.suspect_text;
  m.recipients_not_read = source.recipients_not_read;
  m.attachments_not_read = source.attachments_not_read;
  m.reader_notes = source.reader_notes;

  // The prefix test also accepts longer classes, such as "IPM.Contact.Custom". Labels in
  // extra_fields are stored as untranslated keys.
  if (starts_with(m.message_class, "IPM.Contact")) {
    static constexpr std::pair<std::string_view, std::uint16_t> kContact[] = {
        {uicore::translatable("Name"), prop::kDisplayName},
        {uicore::translatable("Company"), prop::kCompanyName},
        {uicore::translatable("Job title"), prop::kTitle},
        {uicore::translatable("Department"), prop::kDepartmentName},
        {uicore::translatable("Email"), prop::kEmailAddress},
        {uicore::translatable("Business phone"), prop::kBusinessTelephoneNumber},
        {uicore::translatable("Home phone"), prop::kHomeTelephoneNumber},
        {uicore::translatable("Mobile"), prop::kMobileTelephoneNumber},
        {uicore::translatable("Address"), prop::kStreetAddress}};
    for (auto [label, id] : kContact) {
      std::string v = non_blank(p, id);
      if (!v.empty()) m.extra_fields.emplace_back(std::string(label), std::move(v));
    }
  } else if (starts_with(m.message_class, "IPM.Appointment") || starts_with(m.message_class, "IPM.Schedule")) {
    // Reads the stored display list rather than m.to, so the row appears only when the message
    // itself has that property.
    std::string v = non_blank(p, bp::kDisplayTo);
    if (!v.empty()) m.extra_fields.emplace_back(std::string(uicore::translatable("Attendees")), std::move(v));
  }
  return m;
}

namespace {
// The fields a list row gives of its message.
OpenedMessage row_preview(const ListRowSummary& row, std::string_view display_zone) {
  OpenedMessage m;
  m.subject = row.subject;
  m.from = row.from;
  m.to = row.display_to;
  m.delivery_time = row.delivery_time;
  m.received = format_received(row.delivery_time, display_zone);
  return m;
}
}  // namespace

// Shows what the folder list knows when the message itself fails to open. If a partial source is
// given, its attachments are listed too, but their data is not offered as read.
OpenedMessage header_only_preview(const ListRowSummary& row, std::string_view error, std::string_view display_zone,
                                  const MessageSource* partial) {
  OpenedMessage m = row_preview(row, display_zone);
  // What happened is the reader's reason; what is shown is what was read.
  m.body_text = uicore::translate_fill(
      "[This message's own properties could not be read, so its body is not shown.]\n\nReason reported by the PST "
      "reader: {e}\n\nThe subject, sender, recipients and date shown come from the folder's contents table, which "
      "is read apart from the message. The rest of the PST is unaffected; you can keep clicking other messages.",
      {{"e", std::string(error)}});
  if (partial) {
    for (std::size_t i = 0; i < partial->attachments.size(); ++i) {
      const auto& a = partial->attachments[i];
      // Each entry gets the same reason, replacing any of its own, since here the failure lies
      // with the message and not with a single attachment.
      m.attachments.push_back({a.name.empty() ? std::string(uicore::translate("(unnamed attachment)")) : a.name,
                               a.size, a.mime_type, i, std::string(uicore::translate("not read: the message's own properties did not read")),
                               a.created, a.modified, a.attachment_id, a.method});
    }
    m.attachment_count = m.attachments.size();
    m.attachments_not_read = partial->attachments_not_read;
    // Appended after the loop so the sentence can give the final count; with no attachments it is
    // left out.
    if (!m.attachments.empty())
      m.body_text += "\n\n" + uicore::translate_count(m.attachments.size(),
                                                      "Its attachment table reads: {n} attachment is listed below.",
                                                      "Its attachment table reads: {n} attachments are listed below.");
  }
  m.body_kind = "(header-only - message properties unreadable)";
  m.body_diagnostics = open_failure_report(error);
  return m;
}

// Stands in while the message loads, with subject, people and date already taken from the row.
OpenedMessage loading_preview(const ListRowSummary& row, std::string_view display_zone) {
  OpenedMessage m = row_preview(row, display_zone);
  m.body_text = std::string(uicore::translate("Loading message..."));
  return m;
}

namespace {
// The stored bodies of a loose message as a store holds them.
void put_body_properties(const loose::ParsedEmail& e, bodies::MessagePropertyTable& p) {
  // A body the file lacks sets no property at all, which lets choose_body tell "no body" from an
  // empty one.
  if (e.text_body) p.set_text(bp::kBody, *e.text_body);
  if (e.html_body) p.set_text(bp::kHtml, *e.html_body);
  if (e.rtf_compressed) p.set_bytes(bp::kRtfCompressed, *e.rtf_compressed);
}
}  // namespace

// Goes through a temporary property table so that loose mail follows the same order of preference
// as stored mail. The limit is applied here because choose_body does not apply it.
BodyChoice choose_loose_body(const loose::ParsedEmail& e) {
  bodies::MessagePropertyTable p;
  put_body_properties(e, p);
  BodyChoice body = choose_body(p);
  body.text = truncate_body_text(body.text);
  return body;
}

MessageSource source_from_parsed_email(const loose::ParsedEmail& e) {
  MessageSource s;
  auto& p = s.props;
  p.set_text(bp::kSubject, e.subject);
  p.set_text(bp::kSenderName, e.from_name);
  // A single sender is already covered by the name and address properties; build_opened_message
  // uses this list only when it holds more than one.
  if (e.from_all.size() > 1) s.from_all = e.from_all;
  if (!e.from_address.empty()) {
    // The address is stored under both ids, the general one for the From line and the SMTP one for
    // the sender address lookup.
    p.set_text(bp::kSenderEmailAddress, e.from_address);
    p.set_text(bp::kSenderSmtpAddress, e.from_address);
  }
  // The received time is preferred and the message's own date is the fallback; if both are zero,
  // no delivery time is stored.
  const std::int64_t delivered = e.received_time ? e.received_time : e.date;
  if (delivered) p.set_time(bp::kMessageDeliveryTime, delivered);
  if (e.message_id) p.set_text(bp::kInternetMessageId, *e.message_id);
  if (e.message_class) p.set_text(prop::kMessageClass, *e.message_class);
  if (e.raw_headers) p.set_text(bp::kTransportMessageHeaders, *e.raw_headers);
  put_body_properties(e, p);
  std::vector<SourceRecipient> recipients;
  // The kinds given here, 1, 2 and 3, are the ones build_opened_message sorts into To, Cc and Bcc.
  auto add = [&](const std::vector<loose::AddressEntry>& list, std::int32_t kind) {
    for (const auto& a : list) recipients.push_back({a.name, a.address, kind});
  };
  add(e.to, 1);
  add(e.cc, 2);
  add(e.bcc, 3);
  // The display lists a store would hold, for the canonical EML.
  auto joined = [](const std::vector<loose::AddressEntry>& list) {
    std::string out;
    for (const auto& a : list) append_person(out, a.name, a.address);
    return out;
  };
  if (!e.to.empty()) p.set_text(bp::kDisplayTo, joined(e.to));
  if (!e.cc.empty()) p.set_text(bp::kDisplayCc, joined(e.cc));
  // Set even when the list is empty, so a message without recipients still counts as having had
  // them read.
  s.recipients = std::move(recipients);
  for (const auto& a : e.attachments) {
    // Data that was not read gets size 0 instead of the size the file claims.
    s.attachments.push_back({a.name, a.not_read ? 0 : a.size, a.content_type, a.data, a.not_read});
    if (a.recovered_from) s.attachments.back().recovered = loose::loose_recovered_text(a);
  }
  s.suspect_text = e.suspect_text;
  // The reader's notes; those of one attachment are its own mark above.
  for (const auto& n : e.not_read)
    if (!loose::is_attachment_note(n)) s.reader_notes.push_back(n);
  return s;
}

// Counts one for each line not_read_notes gives, so the two must be changed together.
std::size_t not_read_count(const MessageSource& s) {
  std::size_t n = s.reader_notes.size() + (s.recipients_not_read ? 1 : 0) + (s.attachments_not_read ? 1 : 0);
  for (const auto& a : s.attachments) n += a.not_read ? 1 : 0;
  return n;
}

// Failures of whole lists come first, then single attachments, then the reader's notes. The
// wording stays English, with no translation call on any line.
std::vector<std::string> not_read_notes(const MessageSource& s) {
  std::vector<std::string> out;
  if (s.recipients_not_read) out.push_back("recipients not read: " + *s.recipients_not_read);
  if (s.attachments_not_read) out.push_back("attachments not read: " + *s.attachments_not_read);
  for (const auto& a : s.attachments)
    if (a.not_read) out.push_back(fmt::format("attachment data not read ({}): {}", a.name, *a.not_read));
  for (const auto& n : s.reader_notes) out.push_back(loose::loose_note_english(n));
  return out;
}

}  // namespace halvoren::reading_pane

namespace halvoren::reading_pane {

std::string filetime_utc_text(std::int64_t filetime) { return uicore::filetime_text(filetime); }

// Gives the same rows in the same order for every message, with empty values left in. The SHA-256
// row shows m.eml_sha256, which build_opened_message does not fill, so it has to be set before
// this call.
std::vector<DetailRow> message_details_rows(const OpenedMessage& m, std::string_view source_archive) {
  const auto tr = [](std::string_view k) { return std::string(uicore::translate(k)); };
  std::string importance;
  if (m.importance) {
    static constexpr std::string_view kWords[] = {uicore::translatable("Low"), uicore::translatable("Normal"),
                                                  uicore::translatable("High")};
    // The range check guards the array index. A value of 2 gives "High" and the coloured style
    // below, while 5 leaves the text empty and the style plain.
    if (*m.importance >= 0 && *m.importance <= 2) importance = tr(kWords[*m.importance]);
  }
  std::string sensitivity;
  if (m.sensitivity) {
    static constexpr std::string_view kWords[] = {uicore::translatable("Normal"), uicore::translatable("Personal"),
                                                  uicore::translatable("Private"), uicore::translatable("Confidential")};
    // Works the same way with four words: 3 gives "Confidential", and anything outside 0 to 3
    // stays empty.
    if (*m.sensitivity >= 0 && *m.sensitivity <= 3) sensitivity = tr(kWords[*m.sensitivity]);
  }
  return {
      {tr(uicore::translatable("Subject")), m.subject, true, DetailStyle::Plain},
      {tr(uicore::translatable("From")), m.from, true, DetailStyle::Plain},
      {tr(uicore::translatable("To")), m.to, true, DetailStyle::Plain},
      {tr(uicore::translatable("Cc")), m.cc, true, DetailStyle::Plain},
      {tr(uicore::translatable("Bcc")), m.bcc, true, DetailStyle::Plain},
      {tr(uicore::translatable("Received")), filetime_utc_text(m.delivery_time), false, DetailStyle::Plain},
      {tr(uicore::translatable("Received (local)")), m.received, false, DetailStyle::Plain},
      {tr(uicore::translatable("Message class")), m.message_class, false, DetailStyle::Badge},
      {tr(uicore::translatable("Importance")), importance, false,
       m.importance && *m.importance == 2 ? DetailStyle::Coloured : DetailStyle::Plain},
      {tr(uicore::translatable("Sensitivity")), sensitivity, false, DetailStyle::Plain},
      {tr(uicore::translatable("Conversation index")), m.conversation_index, true, DetailStyle::Mono},
      {tr(uicore::translatable("Message ID")), m.internet_message_id, true, DetailStyle::Mono},
      {tr(uicore::translatable("Source archive")), std::string(source_archive), true, DetailStyle::Plain},
      {"SHA-256", m.eml_sha256, true, DetailStyle::Mono},
  };
}

std::string details_text(const std::vector<DetailRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    if (loose::is_blank(r.value)) continue;
    // The line break goes before every row but the first one written, so skipped rows leave no gap
    // and the text has no trailing break. Subject "Hi", a blank Cc and message class "IPM.Note"
    // give two lines.
    if (!out.empty()) out += '\n';
    out += r.label + ": " + r.value;
  }
  return out;
}

}  // namespace halvoren::reading_pane
