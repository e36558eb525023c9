// One message: header fields, bodies, contact and calendar fields,
// recipients, attachments and attachment bytes.
#include <unicode/uchar.h>

#include <unordered_set>

#include "lib/mapi/attachment_name.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/mapi/sender.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/modern_ost/bytes.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::modern_ost {

namespace prop = mapi::prop;

namespace {

// Gives only text the property reader has already decoded. A property that is present with an
// empty string still counts as found, so a caller's fallback is not taken for it.
std::optional<std::string> text_of(const ModernOstPropertyContext& pc, std::uint16_t id) {
  const auto* p = pc.find(id);
  if (!p || !p->text) return std::nullopt;
  return p->text;
}

using mapi::is_internet_address;

// A time takes eight bytes and the record's raw field has four, so raw is resolved as a heap id.
// The type test comes first because raw is not such an id for every type, and the size test keeps
// the read inside the value.
std::optional<std::uint64_t> filetime_of(const ModernOstPropertyContext& pc, std::uint16_t id) {
  const auto* p = pc.find(id);
  if (!p || p->type != mapi::type::kSystime) return std::nullopt;
  auto v = modern_ost_resolve_hid(pc.heap, p->raw);
  if (!v || v->size() < 8) return std::nullopt;
  return le64(*v, 0);
}

std::string trim_unicode(const std::string& s) { return std::string(uicore::trim_unicode(s)); }

struct Field {
  const char* label;
  std::uint16_t id;
};
// The order here is the order in which contact fields are added to the message.
constexpr Field kContactFields[] = {
    {"Name", prop::kDisplayName},
    {"Company", prop::kCompanyName},
    {"Job title", prop::kTitle},
    {"Department", prop::kDepartmentName},
    {"Email", prop::kEmailAddress},
    {"Business phone", prop::kBusinessTelephoneNumber},
    {"Home phone", prop::kHomeTelephoneNumber},
    {"Mobile", prop::kMobileTelephoneNumber},
    {"Address", prop::kStreetAddress},
};

// Opens the attachment's own property context out of the message's sub-node tree. A failure at any
// step gives none, so the caller loses this one attachment and goes on with the rest.
std::optional<ModernOstAttachment> read_attachment(const ModernOst& ost, std::uint64_t msg_sub,
                                                   std::uint32_t msg_nid, std::uint32_t att_nid) {
  auto segs = modern_ost_find_subnode_segments(ost, msg_sub, att_nid);
  // The outer test catches a read error, the inner one an id that is not in the tree.
  if (!segs || !*segs) return std::nullopt;
  auto heap = modern_ost_open_heap_pages(std::move(**segs));
  // 0xBC marks a heap that holds a property context, the only kind the next call is meant for.
  if (!heap || heap->client_sig != 0xBC) return std::nullopt;
  auto props = modern_ost_read_properties(*heap);
  if (!props) return std::nullopt;
  // The properties have to be read before this line, because the heap is moved from here.
  ModernOstPropertyContext pc{std::move(*heap), std::move(*props)};
  ModernOstAttachment a;
  a.message_id = msg_nid;
  a.attachment_id = att_nid;
  a.name = mapi::attachment_name([&](std::uint16_t id) { return text_of(pc, id); }).value_or("(unnamed)");
  if (auto s = text_of(pc, prop::kAttachMimeTag)) a.mime_type = *s;
  // These are 32-bit values held in the record itself, so no heap lookup is needed. Size and
  // method stay 0 when the property is absent.
  if (const auto* p = pc.find(prop::kAttachSize)) a.size = p->raw;
  if (const auto* p = pc.find(prop::kAttachMethod)) a.method = p->raw;
  return a;
}

}  // namespace

// Drops what stands between angle brackets and folds each run of white space in the remaining text
// into one space: "Hi", a newline, two blanks and "there" become "Hi there". Character entities
// are copied as they are.
std::string modern_ost_strip_html_tags(std::string_view html) {
  std::u16string in = platform::utf8_to_utf16(html);
  std::u16string out;
  out.reserve(in.size() / 2);
  // Starting with last_space set drops leading white space. A trailing run still leaves one space.
  bool in_tag = false, last_space = true;
  // Going by UTF-16 units is enough here: the brackets and all Unicode white space are single
  // units, so both halves of a surrogate pair are kept or dropped together.
  for (char16_t c : in) {
    if (c == u'<') {
      in_tag = true;
      continue;
    }
    if (c == u'>') {
      in_tag = false;
      continue;
    }
    if (in_tag) continue;
    if (u_isUWhiteSpace(c) || c == 0x0B || c == 0x0C) {
      if (!last_space) out += u' ';
      last_space = true;
      continue;
    }
    out += c;
    last_space = false;
  }
  return platform::utf16_to_utf8(out);
}

// Gives none only when the node is missing or its property context cannot be read. Any other
// absent value leaves its field empty, zero, unset or at a placeholder.
std::optional<ModernOstMessage> modern_ost_read_message(const ModernOst& ost, std::uint32_t nid) {
  const ModernOstNodeEntry* node = ost.find_node(nid);
  if (!node) return std::nullopt;
  auto pc = modern_ost_block_context(ost, node->data_bid);
  if (!pc) return std::nullopt;
  const std::uint64_t sub = node->subnode_bid;
  ModernOstMessage m;
  m.node_id = nid;
  if (auto s = text_of(*pc, prop::kSubject))
    m.subject = modern_ost_strip_subject_prefix(*s);
  else
    m.subject = "(no subject)";
  if (auto s = text_of(*pc, prop::kSenderName))
    m.sender_name = *s;
  else if (auto s2 = text_of(*pc, prop::kSentRepresentingName))
    m.sender_name = *s2;
  m.sender_email = mapi::sender_address([&](std::uint16_t id) { return text_of(*pc, id); }).value_or("");
  m.display_to = text_of(*pc, prop::kDisplayTo).value_or("");
  m.display_cc = text_of(*pc, prop::kDisplayCc).value_or("");
  m.display_bcc = text_of(*pc, prop::kDisplayBcc).value_or("");
  // Headers and bodies use lookups that also receive the sub-node id, whereas text_of sees only
  // decoded text. The headers stay optional, so absent differs from empty.
  m.transport_headers = modern_ost_text_property(pc->properties, pc->heap, ost, sub, prop::kTransportMessageHeaders);
  m.delivery_time = filetime_of(*pc, prop::kMessageDeliveryTime).value_or(0);
  // Read before the plain body, which is derived from it when the message has none of its own.
  auto html = modern_ost_html_body(pc->properties, pc->heap, ost, sub);
  if (html) m.html_body = *html;
  if (auto body = modern_ost_text_property(pc->properties, pc->heap, ost, sub, prop::kBody))
    m.body = *body;
  else if (html)
    m.body = modern_ost_strip_html_tags(*html);
  m.message_class = text_of(*pc, prop::kMessageClass).value_or("");
  // A prefix test, so longer classes that begin with this text match as well.
  if (m.message_class.starts_with("IPM.Contact")) {
    for (const auto& f : kContactFields)
      if (auto s = text_of(*pc, f.id)) {
        auto t = trim_unicode(*s);
        if (!t.empty()) m.fields.emplace_back(f.label, std::move(t));
      }
  } else if (m.message_class.starts_with("IPM.Appointment") ||
             m.message_class.starts_with("IPM.Schedule")) {
    // Depends on display_to having been filled above; that field itself stays untrimmed.
    auto t = trim_unicode(m.display_to);
    if (!t.empty()) m.fields.emplace_back("Attendees", std::move(t));
  }
  // The signed cast rejects zero and values with the top bit set: all 64 bits set reads as -1 and
  // leaves start_time unset.
  if (auto t = filetime_of(*pc, prop::kStartDate); t && static_cast<std::int64_t>(*t) > 0) m.start_time = *t;
  if (auto t = filetime_of(*pc, prop::kEndDate); t && static_cast<std::int64_t>(*t) > 0) m.end_time = *t;
  return m;
}

std::vector<ModernOstRecipient> modern_ost_recipients(const ModernOst& ost,
                                                      std::uint32_t message_nid) {
  std::vector<ModernOstRecipient> out;
  const ModernOstNodeEntry* node = ost.find_node(message_nid);
  if (!node || node->subnode_bid == 0) return out;
  // Recipient String8 cells use the message's declared code page.
  std::optional<std::uint32_t> code_page;
  // If the context cannot be read, the code page stays unset and String8 cells are decoded as
  // Windows-1252.
  if (auto pc = modern_ost_block_context(ost, node->data_bid))
    code_page = modern_ost_declared_code_page(pc->properties);
  for (const auto& [nid, data_bid] : modern_ost_list_subnodes(ost, node->subnode_bid)) {
    // The low five bits of a node id are its type, and 0x12 is a recipient table: 0x692 & 0x1F
    // gives 0x12.
    if ((nid & 0x1F) != 0x12) continue;
    auto segs = modern_ost_read_data_segments(ost, data_bid);
    if (!segs) continue;
    auto heap = modern_ost_open_heap_pages(std::move(*segs));
    if (!heap) continue;
    auto table = modern_ost_read_table(*heap, ost, node->subnode_bid);
    if (!table) continue;
    bool suspect = false;
    // Text that fails the plausible-text rule is kept and flagged.
    auto text = [&](std::size_t r, std::uint16_t id) -> std::optional<std::string> {
      auto t = modern_ost_cell_text(*table, r, id, *heap, ost, node->subnode_bid, code_page);
      // A read error and an absent cell are treated alike, so one bad cell does not lose the row.
      if (!t || !*t) return std::nullopt;
      if (!modern_ost_plausible_text(**t)) suspect = true;
      return *t;
    };
    for (std::size_t r = 0; r < table->row_count(); ++r) {
      // The lambda sets this flag by reference, so it is cleared for each row to keep one row's
      // bad text from marking the next.
      suspect = false;
      ModernOstRecipient rec;
      rec.display_name = text(r, prop::kDisplayName).value_or("");
      // The SMTP address is preferred. The other property may hold a directory name instead, so it
      // is taken only if it has the form of an internet address.
      if (auto s = text(r, prop::kSmtpAddress); s && !s->empty())
        rec.address = *s;
      else if (auto s2 = text(r, prop::kEmailAddress); s2 && is_internet_address(*s2))
        rec.address = *s2;
      if (rec.display_name.empty() && rec.address.empty()) continue;
      if (auto c = table->cell_in_place(r, prop::kRecipientType, 4)) rec.recipient_type = le32(*c, 0);
      rec.suspect_text = suspect;
      out.push_back(std::move(rec));
    }
    // The first table that yields a recipient ends the search; later ones are not merged in.
    if (!out.empty()) break;
  }
  return out;
}

// Follows the attachment table first and falls back to scanning the sub-nodes by type when that
// yields nothing.
std::vector<ModernOstAttachment> modern_ost_attachments(const ModernOst& ost,
                                                        std::uint32_t message_nid) {
  std::vector<ModernOstAttachment> out;
  const ModernOstNodeEntry* node = ost.find_node(message_nid);
  if (!node || node->subnode_bid == 0) return out;
  const auto subs = modern_ost_list_subnodes(ost, node->subnode_bid);
  std::unordered_set<std::uint32_t> listed;
  for (const auto& [nid, data_bid] : subs) {
    if ((nid & 0x1F) != 0x11) continue;
    auto segs = modern_ost_read_data_segments(ost, data_bid);
    if (!segs) continue;
    auto heap = modern_ost_open_heap_pages(std::move(*segs));
    if (!heap || heap->client_sig != 0x7C) continue;
    auto table = modern_ost_read_table(*heap, ost, node->subnode_bid);
    if (!table) continue;
    for (std::size_t r = 0; r < table->row_count(); ++r) {
      // This cell is used as the attachment's node id in the message's sub-node tree.
      auto cell = table->cell_in_place(r, 0x67F2, 4);
      if (!cell) continue;
      const std::uint32_t att = le32(*cell, 0);
      // The id is recorded before the read, so a repeated row is skipped even if the first attempt
      // failed.
      if (att == 0 || !listed.insert(att).second) continue;
      if (auto a = read_attachment(ost, node->subnode_bid, message_nid, att)) out.push_back(std::move(*a));
    }
  }
  if (!out.empty()) return out;
  for (const auto& [nid, data_bid] : subs) {
    // Type 0x05 is an attachment node, so the sub-node's own id serves directly.
    if ((nid & 0x1F) != 0x05) continue;
    if (auto a = read_attachment(ost, node->subnode_bid, message_nid, nid)) out.push_back(std::move(*a));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> modern_ost_attachment_bytes(const ModernOst& ost,
                                                                     std::uint32_t message_nid,
                                                                     std::uint32_t attachment_nid) {
  const ModernOstNodeEntry* node = ost.find_node(message_nid);
  if (!node || node->subnode_bid == 0) return std::nullopt;
  auto segs = modern_ost_find_subnode_segments(ost, node->subnode_bid, attachment_nid);
  if (!segs || !*segs) return std::nullopt;
  auto heap = modern_ost_open_heap_pages(std::move(**segs));
  if (!heap || heap->client_sig != 0xBC) return std::nullopt;
  auto props = modern_ost_read_properties(*heap);
  if (!props) return std::nullopt;
  const ModernOstProperty* p = nullptr;
  for (const auto& q : *props)
    if (q.id == prop::kAttachDataBinary) {
      p = &q;
      break;
    }
  if (!p) return std::nullopt;
  // Empty bytes do not end the search; the raw reference is tried next.
  if (p->bytes && !p->bytes->empty()) return p->bytes;
  if (p->raw == 0) return std::nullopt;
  // Nonzero type bits mean a node id, zero bits a heap id: 0x8025 gives 5 and goes to the sub-node
  // tree, 0x20 gives 0 and is resolved in the heap.
  if ((p->raw & 0x1F) != 0) {
    auto data = modern_ost_find_subnode(ost, node->subnode_bid, p->raw);
    if (!data || !*data) return std::nullopt;
    return std::move(**data);
  }
  auto v = modern_ost_resolve_hid(*heap, p->raw);
  if (!v) return std::nullopt;
  // The span points into the local heap, so the bytes are copied before that heap is destroyed on
  // return.
  return std::vector<std::uint8_t>(v->begin(), v->end());
}

}  // namespace halvoren::modern_ost
