/*
 * Rebuilds messages, attachments and contacts from what a salvage scan still holds.
 * build_reconstructed_item takes a node's data and properties, either of which may be null, and
 * fills the plain fields first, then the body, the attachments and, for contact classes, the
 * contact. Values come from two places: those held with the properties, and deferred ones whose
 * bytes sit in a sub-node and may be partly gone, which is what the body and availability states
 * tell apart. Attachment bytes are not kept in the item; read_attachment_data reads them again
 * through the block ids stored in the attachment.
 */
#include "src/salvage/items.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "lib/mapi/attachment_name.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/platform/utf.hpp"
#include "src/bodies/compressed_rtf.hpp"
#include "src/bodies/html_text.hpp"
#include "src/bodies/rtf_text.hpp"
#include "src/bodies/text_util.hpp"

namespace halvoren::salvage {

namespace prop = mapi::prop;

namespace {

// A property stored with another kind counts as absent. The pointer leads into props, so it must
// not outlive them.
const SalvageValue* value_of(const SalvagedProperties& props, std::uint16_t id, SalvageValue::Kind kind) {
  const auto it = props.values.find(id);
  if (it == props.values.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

std::optional<std::string> text_of(const SalvagedProperties& props, std::uint16_t id) {
  const SalvageValue* v = value_of(props, id, SalvageValue::Kind::Text);
  if (!v) return std::nullopt;
  return v->text;
}

// Empty text is blank too. utf8_next moves i past the character it decodes, which is what advances
// the loop.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = bodies::utf8_next(s, i);
    if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) return false;
  }
  return true;
}

bool starts_with_lower(std::string_view lower, std::string_view prefix) { return lower.starts_with(prefix); }

std::string utf8_of(const Bytes& b) {
  return platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Tries plain text, then HTML, then compressed RTF, and the first that is not blank wins, even if
// only part of it survived. The bool paired with each value says whether it is complete. When none
// gives text, the rest of the function decides between an empty body and a lost one.
void read_body(const SalvageScan& scan, const SalvagedNodeData& node, const SalvagedProperties& props,
               bool from_block_scan, ReconstructedItem& item) {
  if (auto t = salvaged_text_value(scan, node.subnodes, props, prop::kBody); t && !is_blank(t->first)) {
    item.body = std::move(t->first);
    item.body_partial = !t->second;
    item.body_state = BodyState::Present;
    return;
  }
  // HTML may be stored as bytes or as text; the text form is tried only when there is no binary
  // value.
  std::optional<std::pair<std::string, bool>> html;
  if (auto b = salvaged_binary(scan, node.subnodes, props, prop::kHtml))
    html = std::pair{utf8_of(b->first), b->second};
  else
    html = salvaged_text_value(scan, node.subnodes, props, prop::kHtml);
  if (html) {
    std::string text = bodies::html_to_single_line(html->first);
    if (!is_blank(text)) {
      item.body = std::move(text);
      item.body_partial = !html->second;
      item.body_state = BodyState::Present;
      return;
    }
  }
  // Unlike the two forms above, RTF is used only when complete, hence body_partial is false here.
  if (auto rtf = salvaged_binary(scan, node.subnodes, props, prop::kRtfCompressed); rtf && rtf->second) {
    if (auto raw = bodies::decompress_rtf(rtf->first)) {
      const bodies::RtfBody body = bodies::extract_rtf_body(*raw);
      std::string text = body.text;
      // RTF that yields no text of its own may still carry an HTML body, which is then flattened
      // like the HTML property.
      if (is_blank(text) && body.html) text = bodies::html_to_single_line(*body.html);
      if (!is_blank(text)) {
        item.body = std::move(text);
        item.body_partial = false;
        item.body_state = BodyState::Present;
        return;
      }
    }
  }
  // With nothing deferred to a sub-node, no body bytes can be missing, so the body really is
  // empty.
  if (props.deferred.empty()) {
    item.body_state = BodyState::Empty;
    return;
  }
  // The first deferred body property that cannot be read in full settles the state. A body of
  // which only some white space survived therefore ends as Lost, not Empty. Unmatched is kept for
  // block-scan items that have no sub-nodes at all to look in.
  for (const std::uint16_t id : {prop::kBody, prop::kHtml, prop::kRtfCompressed}) {
    const auto d = props.deferred.find(id);
    if (d == props.deferred.end()) continue;
    const auto bytes = read_subnode_bytes(scan, node.subnodes, d->second.nid);
    if (!bytes || !bytes->second) {
      item.body_state = from_block_scan && node.subnodes.empty() ? BodyState::Unmatched : BodyState::Lost;
      return;
    }
    if (id == prop::kRtfCompressed) break;
  }
  item.body_state = BodyState::Empty;
}

// Without a display name, the given name and surname are joined, or whichever exists is used, and
// the subject comes last. item.subject must therefore be set before this call.
ReconstructedContact read_contact(const SalvagedProperties& props, const ReconstructedItem& item, bool distlist) {
  ReconstructedContact c;
  c.display_name = salvaged_text(props, prop::kDisplayName);
  if (!c.display_name) {
    const auto given = salvaged_text(props, prop::kGivenName), surname = salvaged_text(props, prop::kSurname);
    if (given && surname)
      c.display_name = *given + " " + *surname;
    else if (given)
      c.display_name = given;
    else if (surname)
      c.display_name = surname;
    else
      c.display_name = item.subject;
  }
  static constexpr std::pair<const char*, std::uint16_t> kPhones[] = {
      {"Business", prop::kBusinessTelephoneNumber},
      {"Mobile", prop::kMobileTelephoneNumber},
      {"Home", prop::kHomeTelephoneNumber},
      {"Business fax", prop::kBusinessFaxNumber}};
  for (const auto& [label, id] : kPhones)
    if (auto n = salvaged_text(props, id)) c.phones.emplace_back(label, std::move(*n));
  // Property ids from 0x8000 up are named properties, whose numbers differ from file to file, so
  // addresses are found by scanning every text value in that range instead of by id. The ordered
  // map lets lower_bound skip the rest.
  for (auto it = props.values.lower_bound(0x8000); it != props.values.end(); ++it) {
    if (it->second.kind != SalvageValue::Kind::Text) continue;
    for (std::string& a : scan_address_tokens(it->second.text)) {
      const std::string lower = bodies::ascii_lower(a);
      const bool seen = std::any_of(c.email_addresses.begin(), c.email_addresses.end(),
                                    [&](const std::string& e) { return bodies::ascii_lower(e) == lower; });
      if (!seen) c.email_addresses.push_back(std::move(a));
    }
  }
  c.company = salvaged_text(props, prop::kCompanyName);
  c.job_title = salvaged_text(props, prop::kTitle);
  c.is_distribution_list = distlist;
  return c;
}

}  // namespace

// Strips the marker character 1 and the character after it, so 1, 5, "RE: Hi" becomes "RE: Hi".
// That second character is decoded, not skipped as one byte, because a value of 128 or more takes
// two bytes in UTF-8. An empty subject gives no result.
std::optional<std::string> shown_subject(std::string subject) {
  if (!subject.empty() && subject[0] == '\x01') {
    std::size_t i = 1;
    if (i < subject.size()) {
      bodies::utf8_next(subject, i);  // the prefix-length character
      subject.erase(0, i);
    }
  }
  if (subject.empty()) return std::nullopt;
  return subject;
}

namespace {

// The bytes a sub-node's data tree holds, from the sizes of its leaf blocks;
// none when a piece of it is lost or not in the scan.
std::optional<std::uint64_t> subnode_data_size(const SalvageScan& scan,
                                               const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                               std::uint32_t nid) {
  const auto it = subnodes.find(nid);
  if (it == subnodes.end() || it->second.bid_data == 0) return std::nullopt;
  std::vector<TreePiece> pieces;
  collect_tree_pieces(scan, it->second.bid_data, pieces, kTreeDepth);
  std::uint64_t bytes = 0;
  for (const TreePiece& p : pieces) {
    // A lost piece takes end() without a look-up, so both failures leave through the same return
    // and a partial sum is never given out.
    const auto b = p.lost ? scan.blocks.end() : scan.blocks.find(p.bid);
    if (b == scan.blocks.end()) return std::nullopt;
    bytes += b->second.size;
  }
  return bytes;
}

}  // namespace

// The nid must be a key of subnodes, since at() throws otherwise. The ids are copied before
// anything can fail, so an attachment whose properties are lost still carries them.
ReconstructedAttachment build_reconstructed_attachment(const SalvageScan& scan,
                                                       const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                                       std::uint32_t nid) {
  const SubnodeRef& ref = subnodes.at(nid);
  ReconstructedAttachment a;
  a.bid_data = ref.bid_data;
  a.bid_sub = ref.bid_sub;
  a.nid = nid;
  const SalvagedNodeData node = read_salvaged_node(scan, ref.bid_data, ref.bid_sub);
  const auto props = read_salvaged_properties(node);
  if (!props) {
    a.availability.kind = AttachmentAvailability::Kind::Lost;
    a.attach_method = 0;
    return a;
  }
  a.name = mapi::attachment_name([&](std::uint16_t id) { return text_of(*props, id); });
  const SalvageValue* method = value_of(*props, prop::kAttachMethod, SalvageValue::Kind::Int);
  // A missing method counts as 1, attachment by value. That choice matters below: when no data
  // property is found, method 1 gives Lost, while method 5, for one, gives NotStored.
  a.attach_method = method ? static_cast<std::uint32_t>(method->number) : 1;
  // The size shown is the data's: PR_ATTACH_SIZE counts the whole
  // attachment object, its properties included, never the bytes saved.
  std::optional<std::uint64_t> data_size;
  if (const SalvageValue* data = value_of(*props, prop::kAttachDataBinary, SalvageValue::Kind::Binary)) {
    a.availability.kind = AttachmentAvailability::Kind::Complete;
    data_size = data->binary.size();
  } else if (const auto d = props->deferred.find(prop::kAttachDataBinary); d != props->deferred.end()) {
    // Only deferred data of binary type is measured for survival; any other type is reported as
    // NotStored.
    if (d->second.prop_type == mapi::type::kBinary) {
      const SubnodeSurvival s = subnode_survival(scan, node.subnodes, d->second.nid);
      switch (s.kind) {
        case SubnodeSurvival::Kind::Complete:
          a.availability.kind = AttachmentAvailability::Kind::Complete;
          data_size = subnode_data_size(scan, node.subnodes, d->second.nid);
          break;
        case SubnodeSurvival::Kind::Partial:
          // Carries the counts of present and total pieces; data_size stays unset, so no size is
          // given for partial data.
          a.availability = AttachmentAvailability{AttachmentAvailability::Kind::Partial, s.present, s.total};
          break;
        case SubnodeSurvival::Kind::Lost: a.availability.kind = AttachmentAvailability::Kind::Lost; break;
      }
    } else {
      a.availability.kind = AttachmentAvailability::Kind::NotStored;
    }
  } else {
    a.availability.kind =
        a.attach_method == 1 ? AttachmentAvailability::Kind::Lost : AttachmentAvailability::Kind::NotStored;
  }
  a.mime_type = text_of(*props, prop::kAttachMimeTag);
  // A size that does not fit 32 bits is left out instead of being cut down to a wrong number.
  if (data_size && *data_size <= UINT32_MAX) a.size = static_cast<std::uint32_t>(*data_size);
  return a;
}

// Needs the scan the attachment was built from, as the block ids are looked up in it again. The
// bool tells whether the bytes are complete.
std::optional<std::pair<Bytes, bool>> read_attachment_data(const SalvageScan& scan, const ReconstructedAttachment& a) {
  const SalvagedNodeData node = read_salvaged_node(scan, a.bid_data, a.bid_sub);
  const auto props = read_salvaged_properties(node);
  if (!props) return std::nullopt;
  return salvaged_binary(scan, node.subnodes, *props, prop::kAttachDataBinary);
}

ReconstructedItem build_reconstructed_item(const SalvageScan& scan, std::uint32_t nid, std::uint32_t parent_nid,
                                           const SalvagedNodeData* node, const SalvagedProperties* props,
                                           ItemSurvival survival, bool from_block_scan, std::uint64_t root_bid) {
  ReconstructedItem item;
  item.nid = nid;
  item.parent_nid = parent_nid;
  item.from_block_scan = from_block_scan;
  item.root_bid = root_bid;
  item.survival = survival;
  if (props) {
    item.message_class = text_of(*props, prop::kMessageClass);
    item.display_to = text_of(*props, prop::kDisplayTo);
    item.message_id = text_of(*props, prop::kInternetMessageId);
    if (auto s = text_of(*props, prop::kSubject)) item.subject = shown_subject(std::move(*s));
    // The first of the three that is present wins, so the SMTP address is shown only when neither
    // name exists.
    for (const std::uint16_t id : {prop::kSenderName, prop::kSentRepresentingName, prop::kSenderSmtpAddress})
      if (auto s = text_of(*props, id)) {
        item.sender = std::move(s);
        break;
      }
    // Delivery time is preferred; the submit time stands in where there is none, as for a message
    // that was never delivered. The number is kept as stored.
    if (const SalvageValue* t = value_of(*props, prop::kMessageDeliveryTime, SalvageValue::Kind::Time))
      item.date = static_cast<std::uint64_t>(t->number);
    else if (const SalvageValue* t2 = value_of(*props, prop::kClientSubmitTime, SalvageValue::Kind::Time))
      item.date = static_cast<std::uint64_t>(t2->number);
  }
  // A body needs both the sub-nodes and the properties; with either absent the state is
  // RecordLost, which is distinct from a body found to be empty.
  if (node && props)
    read_body(scan, *node, *props, from_block_scan, item);
  else
    item.body_state = BodyState::RecordLost;

  if (node) {
    for (const auto& [sub_nid, ref] : node->subnodes)
      if ((sub_nid & 0x1F) == 0x05) item.attachments.push_back(build_reconstructed_attachment(scan, node->subnodes, sub_nid));
  }
  // Attachments that were found prove the point. Otherwise the message's own record is asked, so
  // the flag can be true with an empty list. Bit 0x10 of the message flags is the has-attachments
  // bit; the separate Bool property is read only when there are no flags.
  if (!item.attachments.empty()) {
    item.had_attachments = true;
  } else if (props) {
    if (const SalvageValue* f = value_of(*props, prop::kMessageFlags, SalvageValue::Kind::Int))
      item.had_attachments = (f->number & 0x10) != 0;
    else if (const SalvageValue* h = value_of(*props, prop::kHasAttachments, SalvageValue::Kind::Bool))
      item.had_attachments = h->number != 0;
  }
  if (props && item.message_class) {
    // Prefix matching in lower case also takes in derived classes such as "IPM.Contact.Custom".
    const std::string lower = bodies::ascii_lower(*item.message_class);
    const bool distlist = starts_with_lower(lower, "ipm.distlist");
    if (distlist || starts_with_lower(lower, "ipm.contact")) item.contact = read_contact(*props, item, distlist);
  }
  return item;
}

std::optional<std::string> normalise_address_token(std::string_view token) {
  const std::string lower = bodies::ascii_lower(token);
  if (lower.starts_with("mailto:") || lower.starts_with("smtp:")) token.remove_prefix(token.find(':') + 1);
  const std::size_t at = token.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view local = token.substr(0, at), domain = token.substr(at + 1);
  if (local.find('/') != std::string_view::npos) return std::nullopt;
  if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos ||
      domain.starts_with('.') || token.ends_with('.'))
    return std::nullopt;
  return std::string(token);
}

std::vector<std::string> scan_address_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0, start = 0;
  auto cut = [&](std::size_t end) {
    if (auto a = normalise_address_token(text.substr(start, end - start))) out.push_back(std::move(*a));
  };
  while (i < text.size()) {
    const std::size_t here = i;
    const char32_t cp = bodies::utf8_next(text, i);
    static constexpr std::u32string_view kStops = U"()<>;,\"'[]";
    if (u_isUWhiteSpace(static_cast<UChar32>(cp)) || kStops.find(cp) != std::u32string_view::npos) {
      // The token ends at here, before the separator, and the next starts at i, after it, however
      // many bytes the separator takes. Neighbouring separators give empty tokens, which fail for
      // want of an "@".
      cut(here);
      start = i;
    }
  }
  // The last token has no separator after it, so it is cut at the end of the text.
  cut(text.size());
  return out;
}

}  // namespace halvoren::salvage
