/*
 * Turns a PST message into the source the reading pane shows. The properties are copied into a
 * table by type, with 8-bit text decoded by the message's declared code page; recipients and
 * attachments are then read row by row from their tables. Unreadable values become empty text or
 * stay unset instead of failing the whole message, and an attachment that cannot be opened is
 * still listed from its row.
 */
#include "src/features/reading_pane/core/pst_source.hpp"

#include <variant>

#include "lib/codepage/codepage.hpp"
#include "pst/ltp/table_context.hpp"
#include "pst/messaging/store.hpp"

namespace halvoren::reading_pane {

namespace {

namespace ltp = halvoren::ltp;
namespace msg = halvoren::messaging;


// One property value into the table the reading pane reads. Returns true
// for 8-bit text declared as UTF-8 whose bytes are not (read as
// Windows-1252: "suspect text").
bool put(bodies::MessagePropertyTable& t, std::uint16_t id, const ltp::PropertyValue& v,
         std::optional<std::uint32_t> codepage) {
  switch (v.type()) {
    case ltp::PropertyType::String8:
      if (const auto* b = v.get<ltp::Bytes>()) {
        codepage::Text8 text = codepage::decode_8bit_checked(*b, codepage);
        t.set_text(id, std::move(text.text));
        return text.suspect;
      }
      t.set_other(id);
      return false;
    case ltp::PropertyType::Unicode:
      if (auto s = msg::value_text(v, codepage)) t.set_text(id, std::move(*s));
      else t.set_other(id);
      return false;
    // For binary, integer and time values a mismatch between type and content sets nothing, while
    // unreadable text is at least noted through set_other.
    case ltp::PropertyType::Binary:
      if (const auto* b = v.get<ltp::Bytes>()) t.set_bytes(id, *b);
      return false;
    case ltp::PropertyType::Integer32:
      if (const auto* i = v.get<std::int32_t>()) t.set_integer32(id, *i);
      return false;
    case ltp::PropertyType::Time:
      if (const auto* i = v.get<std::int64_t>()) t.set_time(id, *i);
      return false;
    default:
      t.set_other(id);
      return false;
  }
}

// One cell of a table row as a property value.
std::optional<ltp::PropertyValue> cell(const ltp::TableContext& t, const ltp::TableRow& row, std::uint16_t prop) {
  auto col = ltp::find_column(t.info(), prop);
  if (!col) return std::nullopt;
  auto values = ltp::read_row_values(row, t.info());
  // The same index addresses the column list and the row's values. A row can be shorter than the
  // list or lack this cell, and both count as absent.
  if (!values || *col >= values->size() || !(*values)[*col]) return std::nullopt;
  auto v = t.read_column(*(*values)[*col], t.info().columns[*col].type);
  if (!v) return std::nullopt;
  return *v;
}

// Absent and undecodable values both become an empty string, which the callers test to try the
// next property.
std::string text_of(const std::optional<ltp::PropertyValue>& v, std::optional<std::uint32_t> cp) {
  if (!v) return {};
  auto s = msg::value_text(*v, cp);
  return s ? *s : std::string();
}

std::string prop_text(const ltp::PropertyMap& props, std::uint16_t id, std::optional<std::uint32_t> cp) {
  const ltp::PropertyValue* v = ltp::find_property(props, id);
  if (!v) return {};
  auto s = msg::value_text(*v, cp);
  return s ? *s : std::string();
}

// Widens 32-bit values, so a size stored in either width can be read; other types give nothing.
std::optional<std::int64_t> int_of(const ltp::PropertyValue* v) {
  if (!v) return std::nullopt;
  if (const auto* i = v->get<std::int32_t>()) return *i;
  if (const auto* i = v->get<std::int64_t>()) return *i;
  return std::nullopt;
}

}  // namespace

MessageSource source_from_message_properties(const ltp::PropertyMap& props) {
  MessageSource s;
  const auto cp = msg::declared_codepage(props);
  // put has to stand left of the ||: with the flag first, one suspect text would short-circuit the
  // rest and their properties would not be copied.
  for (const auto& [id, value] : props) s.suspect_text = put(s.props, id, value, cp) || s.suspect_text;
  // The stored subject may begin with the prefix marker (U+0001 and the
  // prefix-length character); the pane shows it as the list does.
  if (const std::string* subject = s.props.text(bodies::prop::kSubject); subject && !subject->empty())
    s.props.set_text(bodies::prop::kSubject, codepage::clean_subject(*subject));
  return s;
}

MessageSource source_from_pst_message(const std::shared_ptr<messaging::PstMessage>& message) {
  if (!message) return {};
  const ltp::PropertyMap& props = message->message_properties();
  const auto cp = msg::declared_codepage(props);
  MessageSource s = source_from_message_properties(props);

  // Without a readable table the recipients stay as they were, whereas a table with no rows
  // assigns an empty list.
  if (auto rt = message->message_recipient_table()) {
    std::vector<SourceRecipient> recipients;
    for (const auto& row : rt->rows()) {
      SourceRecipient r;
      r.name = text_of(cell(*rt, row, prop::kDisplayName), cp);
      r.address = text_of(cell(*rt, row, prop::kSmtpAddress), cp);
      // The SMTP address is preferred, and the general address property fills in only when it is
      // empty.
      if (r.address.empty()) r.address = text_of(cell(*rt, row, prop::kEmailAddress), cp);
      if (auto type = cell(*rt, row, prop::kRecipientType); type && type->get<std::int32_t>())
        r.kind = *type->get<std::int32_t>();
      recipients.push_back(std::move(r));
    }
    s.recipients = std::move(recipients);
  }

  if (auto at = message->message_attachment_table()) {
    // Counts only bytes really copied. Were the total 100 with 70 kept, a 40 byte attachment would
    // be listed without data and a later one of 20 could still fit.
    std::uint64_t kept = 0;  // bytes of attachments kept so far
    for (const auto& row : at->rows()) {
      SourceAttachment a;
      auto opened = msg::open_attachment(message, row.id);
      if (!opened) {
        // Listed from its table row so it is not lost from view.
        a.name = text_of(cell(*at, row, prop::kAttachLongFilename), cp);
        if (a.name.empty()) a.name = text_of(cell(*at, row, prop::kAttachFilename), cp);
        // A negative size is raised to 0, as -1 cast to unsigned would show as an enormous
        // attachment.
        if (auto n = cell(*at, row, prop::kAttachSize); n && n->get<std::int32_t>())
          a.size = static_cast<std::uint64_t>(std::max<std::int32_t>(0, *n->get<std::int32_t>()));
        s.attachments.push_back(std::move(a));
        continue;
      }
      const ltp::PropertyMap& ap = (*opened)->attachment_properties();
      // An attachment's own code page wins over the message's.
      const auto acp = msg::declared_codepage(ap) ? msg::declared_codepage(ap) : cp;
      a.name = prop_text(ap, prop::kAttachLongFilename, acp);
      if (a.name.empty()) a.name = prop_text(ap, prop::kAttachFilename, acp);
      if (a.name.empty()) a.name = prop_text(ap, prop::kDisplayName, acp);
      a.mime_type = prop_text(ap, prop::kAttachMimeTag, acp);
      if (const auto* b = std::get_if<ltp::Bytes>(&(*opened)->attachment_data())) {
        // Set before the limit check, so an attachment too large to keep still shows its real
        // size.
        a.size = b->size();
        if (b->size() <= kPstAttachmentBytesLimit && kept + b->size() <= kPstAttachmentBytesTotal) {
          a.data = *b;
          kept += b->size();
        }
      } else if (auto n = int_of(ltp::find_property(ap, prop::kAttachSize)); n && *n > 0) {
        // For content not held as plain bytes the size comes from the property; zero or negative
        // values leave the default.
        a.size = static_cast<std::uint64_t>(*n);
      }
      s.attachments.push_back(std::move(a));
    }
  }
  return s;
}

}  // namespace halvoren::reading_pane
