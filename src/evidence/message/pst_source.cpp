/*
 * Turns a message in a PST store into the source record the reading pane is built from, and opens
 * its attachments as streams. The message's properties are converted first, since they give the
 * code page used for text in the recipient and attachment tables. Attachments are addressed by
 * their row in the attachment table: listing, reading bytes, streaming and opening an attached
 * message all go from that index to the row's node id and then to a sub-node. Streams pull one
 * block at a time and mark their end with an empty block. Failures in the tables or in one
 * attachment become "not read" marks in the record, while the open functions return them as
 * errors.
 */
#include "src/evidence/message/pst_source.hpp"

#include <algorithm>
#include <variant>

#include "lib/mapi/attachment_name.hpp"
#include "lib/codepage/codepage.hpp"
#include "pst/ltp/prop_context.hpp"
#include "pst/ltp/pst_node_source.hpp"
#include "pst/ltp/table_context.hpp"
#include "pst/messaging/store.hpp"
#include "src/loose/eml.hpp"

namespace halvoren::reading_pane {

namespace {

namespace ltp = halvoren::ltp;
namespace msg = halvoren::messaging;


// One property value into the table the reading pane reads. Returns true
// for 8-bit text declared as UTF-8 whose bytes are not (read as
// Windows-1252: "suspect text").
bool put(bodies::MessagePropertyTable& t, std::uint16_t id, const ltp::PropertyValue& v,
         std::optional<std::uint32_t> codepage) {
  // Text goes in converted and other types as they are; a type with no case here is noted by id
  // through set_other. The 8-bit case alone can report suspect text, because it is the one that
  // decodes through the checked call.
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
    case ltp::PropertyType::Binary:
      if (const auto* b = v.get<ltp::Bytes>()) t.set_bytes(id, *b);
      return false;
    case ltp::PropertyType::Integer32:
      if (const auto* i = v.get<std::int32_t>()) t.set_integer32(id, *i);
      return false;
    case ltp::PropertyType::Time:
      if (const auto* i = v.get<std::int64_t>()) t.set_time(id, *i);
      return false;
    case ltp::PropertyType::Boolean:
      if (const auto* b = v.get<bool>()) t.set_boolean(id, *b);
      else t.set_other(id);
      return false;
    default:
      t.set_other(id);
      return false;
  }
}

// One cell of a table row as a property value.
std::optional<ltp::PropertyValue> cell(const ltp::TableContext& t, const ltp::TableRow& row, std::uint16_t prop) {
  // No value comes back alike for a column the table lacks, a row that cannot be split, a row with
  // no value there, and a value that fails to read. Callers therefore treat a failed cell as an
  // absent one.
  auto col = ltp::find_column(t.info(), prop);
  if (!col) return std::nullopt;
  auto values = ltp::read_row_values(row, t.info());
  if (!values || *col >= values->size() || !(*values)[*col]) return std::nullopt;
  auto v = t.read_column(*(*values)[*col], t.info().columns[*col].type);
  if (!v) return std::nullopt;
  return *v;
}

// Empty for a missing value and for one that does not convert to text, so callers test for
// emptiness alone.
std::string text_of(const std::optional<ltp::PropertyValue>& v, std::optional<std::uint32_t> cp) {
  if (!v) return {};
  auto s = msg::value_text(*v, cp);
  return s ? *s : std::string();
}

// The counterpart of text_of for a property map, with the same empty result for missing or
// non-text values.
std::string prop_text(const ltp::PropertyMap& props, std::uint16_t id, std::optional<std::uint32_t> cp) {
  const ltp::PropertyValue* v = ltp::find_property(props, id);
  if (!v) return {};
  auto s = msg::value_text(*v, cp);
  return s ? *s : std::string();
}

constexpr std::uint16_t kCreationTime = 0x3007, kLastModificationTime = 0x3008;

// A Time value as its raw FILETIME; 0 for anything else.
std::int64_t time_of(const ltp::PropertyValue* v) {
  if (!v || v->type() != ltp::PropertyType::Time) return 0;
  const auto* t = v->get<std::int64_t>();
  return t ? *t : 0;
}
std::int64_t time_of(const std::optional<ltp::PropertyValue>& v) { return time_of(v ? &*v : nullptr); }

// Accepts both integer widths and widens to 64 bits, so a caller can test the sign before
// converting; no value for a missing property or another type.
std::optional<std::int64_t> int_of(const ltp::PropertyValue* v) {
  if (!v) return std::nullopt;
  if (const auto* i = v->get<std::int32_t>()) return *i;
  if (const auto* i = v->get<std::int64_t>()) return *i;
  return std::nullopt;
}

}  // namespace

// The code page is found from the whole map before the loop, because 8-bit text may come up before
// the property that declares it.
MessageSource source_from_message_properties(const ltp::PropertyMap& props) {
  MessageSource s;
  const auto cp = msg::declared_codepage(props);
  // put stands on the left of the || on purpose: with the flag first, one suspect property would
  // short-circuit the rest and they would not be stored. Once set, the flag stays set.
  for (const auto& [id, value] : props) s.suspect_text = put(s.props, id, value, cp) || s.suspect_text;
  // The stored subject may begin with the prefix marker (U+0001 and the
  // prefix-length character); the pane shows it as the list does.
  if (const std::string* subject = s.props.text(bodies::prop::kSubject); subject && !subject->empty())
    s.props.set_text(bodies::prop::kSubject, codepage::clean_subject(*subject));
  // Transport headers whose From names more than one mailbox: every one of
  // them, as a loose message's own From gives them.
  if (const std::string* headers = s.props.text(bodies::prop::kTransportMessageHeaders))
    if (auto all = loose::header_block_senders(*headers); all.size() > 1) s.from_all = std::move(all);
  return s;
}

MessageSource source_from_pst_message(const std::shared_ptr<messaging::PstMessage>& message,
                                      AttachmentListing listing) {
  // Without a message the result is an empty source whose recipients are unset, the same as for a
  // message with no recipient table.
  if (!message) return {};
  const ltp::PropertyMap& props = message->message_properties();
  const auto cp = msg::declared_codepage(props);
  MessageSource s = source_from_message_properties(props);

  // Three outcomes are kept apart: a table that was read gives a list, even an empty one; a table
  // that failed gives its error text; no table and no error leaves both unset.
  if (auto rt = message->message_recipient_table()) {
    std::vector<SourceRecipient> recipients;
    for (const auto& row : rt->rows()) {
      SourceRecipient r;
      r.name = text_of(cell(*rt, row, prop::kDisplayName), cp);
      r.address = text_of(cell(*rt, row, prop::kSmtpAddress), cp);
      // The SMTP column is preferred; the general address column fills in when that is missing,
      // empty or unreadable.
      if (r.address.empty()) r.address = text_of(cell(*rt, row, prop::kEmailAddress), cp);
      if (auto type = cell(*rt, row, prop::kRecipientType); type && type->get<std::int32_t>())
        r.kind = *type->get<std::int32_t>();
      recipients.push_back(std::move(r));
    }
    s.recipients = std::move(recipients);
  } else if (const auto* e = message->message_recipient_table_error()) {
    // The table is there but was not read: not a message without recipients.
    s.recipients_not_read = e->message();
  }

  if (auto at = message->message_attachment_table()) {
    const auto& rows = at->rows();
    // Each pass adds exactly one entry, whichever path it takes, so entry i of the list is row i
    // of the table. read_pst_attachment_bytes relies on this when it reopens attachments by index;
    // dropping or reordering an entry would pair names with the wrong data.
    for (std::size_t index = 0; index < rows.size(); ++index) {
      const auto& row = rows[index];
      SourceAttachment a;
      a.attachment_id = row.id;
      a.created = time_of(cell(*at, row, kCreationTime));
      a.modified = time_of(cell(*at, row, kLastModificationTime));
      if (auto m = cell(*at, row, msg::kPidTagAttachMethod); m && m->get<std::int32_t>()) a.method = *m->get<std::int32_t>();
      // Kept as a lambda because two of the three paths need it: an attachment that opens takes
      // its name from its own properties.
      const auto row_name = [&] {
        return mapi::attachment_name([&](std::uint16_t id) -> std::optional<std::string> {
                 return text_of(cell(*at, row, id), cp);
               }).value_or(std::string());
      };
      // This listing does not open the attachments, so the size is the row's stored one, the MIME
      // type stays empty, and a damaged attachment is not noticed here.
      if (listing == AttachmentListing::TableRows) {
        a.name = row_name();
        if (auto n = cell(*at, row, prop::kAttachSize); n && n->get<std::int32_t>() && *n->get<std::int32_t>() > 0)
          a.size = static_cast<std::uint64_t>(*n->get<std::int32_t>());
        s.attachments.push_back(std::move(a));
        continue;
      }
      // Opened for its name, type, times and sizes; the stream is then dropped without a call to
      // next.
      auto opened = open_pst_attachment_stream(message, index);
      if (!opened) {
        // Listed from its table row so it is not lost from view, marked as
        // not read: no data and no size (the row's PR_ATTACH_SIZE is not
        // the data's).
        a.name = row_name();
        a.not_read = opened.error().message();
        s.attachments.push_back(std::move(a));
        continue;
      }
      a.name = std::move(opened->name);
      a.mime_type = std::move(opened->mime_type);
      // The object's own values where the table row holds none.
      if (a.created < 1) a.created = opened->created;
      if (a.modified < 1) a.modified = opened->modified;
      if (!a.method) a.method = opened->method;
      // The size recorded for the data wins over the declared one: declared 5,000 with a data size
      // of 4,200 gives 4,200. An attached message has no data size, so a declared size above 0 is
      // used for it.
      if (opened->data_size) a.size = *opened->data_size;
      else if (opened->declared_size && *opened->declared_size > 0) a.size = *opened->declared_size;
      s.attachments.push_back(std::move(a));
    }
  } else if (const auto* e = message->message_attachment_table_error()) {
    s.attachments_not_read = e->message();
  }
  return s;
}

// Fills in the bytes of attachments already listed by source_from_pst_message. The source must
// come from the same message with its list unchanged, since position i is used as the table row.
void read_pst_attachment_bytes(const std::shared_ptr<messaging::PstMessage>& message, MessageSource& source) {
  std::uint64_t kept = 0;  // bytes of attachments kept so far
  for (std::size_t i = 0; i < source.attachments.size(); ++i) {
    SourceAttachment& a = source.attachments[i];
    // Entries already marked or already holding data are left alone, so a second call does not
    // read them again. Its running total starts from 0 and does not count them.
    if (a.not_read || a.data) continue;
    // An attachment over a limit keeps its size and gets neither data nor a mark, which tells it
    // from a failed one. The loop goes on: with 30 bytes left in the total, a 40-byte attachment
    // is passed over and a later 20-byte one is still read.
    if (a.size > kPstAttachmentBytesLimit || kept + a.size > kPstAttachmentBytesTotal) continue;
    auto stream = open_pst_attachment_stream(message, i);
    if (!stream) {
      a.not_read = stream.error().message();
      continue;
    }
    // Attached messages and attachments without content have no data size; they stay listed as
    // they were.
    if (stream->is_message || !stream->data_size) continue;  // no bytes to hold
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(*stream->data_size));
    std::optional<std::string> failed;
    for (;;) {
      auto block = stream->next();
      if (!block) {
        failed = block.error().message();
        break;
      }
      if (block->empty()) break;
      // The earlier test saw a recorded size; this one counts the bytes that really arrive, so a
      // tree that yields more than it records cannot grow the buffer past the limit.
      if (bytes.size() + block->size() > kPstAttachmentBytesLimit) {
        failed = "the attachment's data is longer than its data tree records";
        break;
      }
      bytes.insert(bytes.end(), block->begin(), block->end());
    }
    // Bytes gathered before the failure are discarded, so data is either complete to the end of
    // the stream or absent. The size goes back to 0, meaning not known.
    if (failed) {
      a.not_read = std::move(*failed);
      a.size = 0;
      continue;
    }
    // The total and the size now follow the bytes received, which may differ from what was
    // recorded.
    kept += bytes.size();
    a.size = bytes.size();
    a.data = std::move(bytes);
  }
}

namespace {

messaging::IoError stream_error(std::string text) {
  return messaging::IoError(messaging::IoErrorKind::InvalidData, std::move(text));
}

// A node's data tree read one data block at a time: the bidData block, and
// below an XBLOCK or XXBLOCK each child in data order. The layouts nest at
// most two internal levels, so a tree deeper than that is refused.
class DataTreeBlocks {
 public:
  // The head block is treated as a level of one entry, so a tree that is a single data block and
  // one with internal levels go through the same loop.
  DataTreeBlocks(std::shared_ptr<ndb::PstFile> file, std::uint64_t bid_data) : file_(std::move(file)) {
    pending_.push_back({{bid_data}, 0});
  }
  messaging::Result<ltp::Bytes> next() {
    // A depth-first walk with an explicit stack: the last level is the one being read, and a
    // used-up level is popped so that its parent carries on with the next child.
    while (!pending_.empty()) {
      Level& level = pending_.back();
      if (level.at == level.bids.size()) {
        pending_.pop_back();
        continue;
      }
      // The cursor moves before the block is read, so a call after an error goes on to the
      // following block instead of repeating the failed one. It must also move before the
      // push_back below, which can reallocate the vector and leave this reference dangling.
      const std::uint64_t bid = level.bids[level.at++];
      auto entry = file_->find_block(bid);
      if (!entry) return std::unexpected(ltp::from_node_database(entry.error()));
      auto block = file_->read_block_at(*entry);
      if (!block) return std::unexpected(ltp::from_node_database(block.error()));
      if (auto* data = std::get_if<ndb::DataBlock>(&*block)) {
        // An empty result means the end to the caller, so an empty block in the middle is skipped
        // rather than returned.
        if (data->data.empty()) continue;
        return std::move(data->data);
      }
      // The stack holds 1 level while the head is read, 2 below an XXBLOCK and 3 below one of its
      // XBLOCKs. At 3 only data blocks are allowed, so another internal block is an error; this
      // also bounds a tree whose blocks refer back to themselves.
      if (pending_.size() >= 3) return std::unexpected(stream_error("data tree nested deeper than two levels"));
      auto& internal = std::get<ndb::InternalBlock>(*block);
      pending_.push_back({std::move(internal.children), 0});
    }
    // The stack stays empty from here on, so further calls keep giving the end mark.
    return ltp::Bytes{};
  }

 private:
  // One level's children and the next one to read (a cursor, not an erase
  // from the front of a thousand-entry list for every block).
  struct Level {
    std::vector<std::uint64_t> bids;
    std::size_t at = 0;
  };
  std::shared_ptr<ndb::PstFile> file_;
  std::vector<Level> pending_;  // bids still to read, per level
};

// The byte count a data tree records: its one data block's size, or the
// total an XBLOCK or XXBLOCK at its head gives (no data is read).
messaging::Result<std::uint64_t> data_tree_size(ndb::PstFile& file, std::uint64_t bid_data) {
  // Reads the head block alone. For an internal head the total is what the block states, not a
  // count, so the stream may deliver a different number of bytes.
  auto entry = file.find_block(bid_data);
  if (!entry) return std::unexpected(ltp::from_node_database(entry.error()));
  auto block = file.read_block_at(*entry);
  if (!block) return std::unexpected(ltp::from_node_database(block.error()));
  if (const auto* data = std::get_if<ndb::DataBlock>(&*block)) return data->data.size();
  return std::get<ndb::InternalBlock>(*block).lcb_total;
}

// The id is kept beside the node because msg::open_attachment takes the id, while the stream reads
// through the node.
struct AttachmentNode {
  std::shared_ptr<ltp::PstNodeSource> node;
  std::uint32_t sub_node_id = 0;
};

messaging::Result<AttachmentNode> attachment_node(const std::shared_ptr<messaging::PstMessage>& message,
                                                  std::size_t index) {
  // The callers use the message after this function succeeds without testing it again, so the null
  // check has to stay here.
  if (!message) return std::unexpected(stream_error("no message"));
  auto table = message->message_attachment_table();
  if (!table) {
    // A table that failed to read passes on its own error; a message that has no table gets a
    // separate one.
    if (const auto* e = message->message_attachment_table_error()) return std::unexpected(*e);
    return std::unexpected(stream_error("the message has no attachment table"));
  }
  if (index >= table->rows().size())
    return std::unexpected(stream_error("the message has no attachment " + std::to_string(index)));
  // The row's id is the node id of the attachment's sub-node, the key into the message's sub-node
  // map.
  const std::uint32_t nid = table->rows()[index].id;
  const auto& subs = message->message_sub_nodes();
  auto it = subs.find(nid);
  if (it == subs.end()) return std::unexpected(stream_error("attachment sub-node not found"));
  return AttachmentNode{ltp::PstNodeSource::from_entry(message->message_store()->file(), it->second), nid};
}

// The sub-node entry a value or object names: in the attachment's own
// sub-node tree, else in the message's.
std::optional<ndb::SubNodeEntry> value_entry(ltp::PstNodeSource& node, const messaging::PstMessage& message,
                                             std::uint32_t nid) {
  // If the attachment's own sub-node tree cannot be read, that error is not reported: the search
  // moves on to the message's sub-nodes, and the caller sees at most "not found".
  if (auto own = node.sub_node_entries())
    for (const auto& e : *own)
      if (e.node_id().value == nid) return e;
  const auto& subs = message.message_sub_nodes();
  if (auto it = subs.find(nid); it != subs.end()) return it->second;
  return std::nullopt;
}

}  // namespace

// Works from the outside in: the attachment's node, its heap, its property records, then the
// values. Those describe the attachment and decide what kind of content it has, and the kind
// decides what next delivers. The data is not walked here; beyond its size, reading is left to
// next.
messaging::Result<PstAttachmentStream> open_pst_attachment_stream(const std::shared_ptr<messaging::PstMessage>& message,
                                                                  std::size_t index) {
  auto at = attachment_node(message, index);
  if (!at) return std::unexpected(at.error());
  ltp::PstNodeSource& node = *at->node;
  auto heap = ltp::read_node_heap(node);
  if (!heap) return std::unexpected(heap.error());
  auto pc = ltp::read_property_context(*heap);
  if (!pc) return std::unexpected(pc.error());
  // Every property but the data itself.
  std::vector<std::uint16_t> ids;
  // Leaving the data out keeps it from being loaded whole with the other properties. Its record
  // stays in pc, and the code below takes the data's type and location from there.
  for (const auto& [id, record] : *pc)
    if (id != msg::kPidTagAttachDataBinary) ids.push_back(id);
  const ltp::PropertyReadContext ctx{*heap, node};
  auto props = ltp::read_property_map(ctx, *pc, ids);
  if (!props) return std::unexpected(props.error());

  PstAttachmentStream out;
  // The attachment's own code page comes first; the message's is used when the attachment declares
  // none.
  const auto cp = msg::declared_codepage(*props) ? msg::declared_codepage(*props)
                                                 : msg::declared_codepage(message->message_properties());
  out.name = mapi::attachment_name([&](std::uint16_t id) -> std::optional<std::string> {
               return prop_text(*props, id, cp);
             }).value_or(std::string());
  out.mime_type = prop_text(*props, prop::kAttachMimeTag, cp);
  // A negative stored size is treated as not declared, while 0 is kept.
  if (auto n = int_of(ltp::find_property(*props, prop::kAttachSize)); n && *n >= 0)
    out.declared_size = static_cast<std::uint64_t>(*n);
  if (auto m = int_of(ltp::find_property(*props, msg::kPidTagAttachMethod))) out.method = static_cast<std::int32_t>(*m);
  out.link_target = prop_text(*props, 0x370D, cp);
  // The second property is consulted when the first is missing, empty or not text.
  if (out.link_target.empty()) out.link_target = prop_text(*props, 0x3708, cp);
  out.attachment_id = static_cast<std::uint32_t>(at->sub_node_id);
  out.created = time_of(ltp::find_property(*props, kCreationTime));
  out.modified = time_of(ltp::find_property(*props, kLastModificationTime));

  const auto data = pc->find(msg::kPidTagAttachDataBinary);
  msg::AttachmentContentKind kind = msg::AttachmentContentKind::None;
  // A stored attach method decides the kind. Without one, the type of the data record does: Binary
  // means bytes, Object means an attached message, and another type or no data record means no
  // content.
  if (ltp::find_property(*props, msg::kPidTagAttachMethod)) {
    auto k = msg::attachment_content_kind(*props);
    if (!k) return std::unexpected(k.error());
    kind = *k;
  } else if (data != pc->end()) {
    kind = data->second.type == ltp::PropertyType::Binary   ? msg::AttachmentContentKind::Binary
           : data->second.type == ltp::PropertyType::Object ? msg::AttachmentContentKind::EmbeddedMessage
                                                            : msg::AttachmentContentKind::None;
  }
  // Every stream returned has next set, so a caller can call it without looking at the kind; here
  // the first call already gives the end mark.
  auto nothing = [] { return messaging::Result<ltp::Bytes>(ltp::Bytes{}); };
  switch (kind) {
    case msg::AttachmentContentKind::None: out.next = nothing; return out;
    case msg::AttachmentContentKind::EmbeddedMessage:
      // The stream of an attached message carries no bytes; open_pst_attached_message opens the
      // message itself.
      out.is_message = true;
      out.next = nothing;
      return out;
    case msg::AttachmentContentKind::Binary: {
      // A method that promises bytes with no data property behind it is an error, not an empty
      // attachment, so the listing marks it as not read.
      if (data == pc->end()) return std::unexpected(stream_error("the attachment's data property is missing"));
      if (data->second.type != ltp::PropertyType::Binary)
        return std::unexpected(stream_error("the attachment's data is not stored as bytes"));
      // For this kind of record the value is a sub-node id and not the data: the bytes lie in that
      // node's data tree.
      if (data->second.kind == ltp::PropertyRecordKind::Node) {
        auto entry = value_entry(node, *message, data->second.value);
        if (!entry) return std::unexpected(stream_error("the attachment's data sub-node was not found"));
        auto size = data_tree_size(*message->message_store()->file(), entry->bid_data);
        if (!size) return std::unexpected(size.error());
        out.data_size = *size;
        // The reader holds its own share of the file, so the stream goes on working after the node
        // and heap opened here are gone. It is shared so that copies of next advance one common
        // position.
        auto blocks = std::make_shared<DataTreeBlocks>(message->message_store()->file(), entry->bid_data);
        out.next = [blocks] { return blocks->next(); };
        return out;
      }
      // Held in the attachment's own heap: one small block.
      auto value = ltp::read_record_value(ctx, data->second);
      if (!value) return std::unexpected(value.error());
      // Shared between copies of next, so the value is handed out once however the stream is
      // copied.
      auto bytes = std::make_shared<std::optional<ltp::Bytes>>();
      if (const auto* b = value->get<ltp::Bytes>()) *bytes = *b;
      out.data_size = bytes->has_value() ? (*bytes)->size() : 0;
      out.next = [bytes]() -> messaging::Result<ltp::Bytes> {
        // The first call returns the bytes and clears the holder; the second finds it empty and
        // returns the end mark.
        ltp::Bytes b = bytes->value_or(ltp::Bytes{});
        bytes->reset();
        return b;
      };
      return out;
    }
    // The property holds a reference to a sub-node rather than bytes. That node's data tree is
    // streamed as stored, with no interpretation of the storage inside.
    case msg::AttachmentContentKind::Storage: {
      if (data == pc->end()) return std::unexpected(stream_error("the attachment's storage property is missing"));
      auto value = ltp::read_record_value(ctx, data->second);
      if (!value) return std::unexpected(value.error());
      const auto* obj = value->get<ltp::ObjectRef>();
      if (!obj) return std::unexpected(stream_error("the attachment's storage is not an object"));
      auto entry = value_entry(node, *message, obj->node_id);
      if (!entry) return std::unexpected(stream_error("the attachment's storage sub-node was not found"));
      auto size = data_tree_size(*message->message_store()->file(), entry->bid_data);
      if (!size) return std::unexpected(size.error());
      out.data_size = *size;
      auto blocks = std::make_shared<DataTreeBlocks>(message->message_store()->file(), entry->bid_data);
      out.next = [blocks] { return blocks->next(); };
      return out;
    }
  }
  // Reached for a kind that none of the cases handles: it gets the empty stream rather than a next
  // that is not set.
  out.next = nothing;
  return out;
}

// Uses the same index as the stream functions. attachment_node checks the message and the index
// and supplies the sub-node id; the attachment is then opened as an object to reach the message
// inside.
messaging::Result<std::shared_ptr<messaging::PstMessage>> open_pst_attached_message(
    const std::shared_ptr<messaging::PstMessage>& message, std::size_t index) {
  auto at = attachment_node(message, index);
  if (!at) return std::unexpected(at.error());
  auto opened = msg::open_attachment(message, at->sub_node_id);
  if (!opened) return std::unexpected(opened.error());
  const auto* embedded = std::get_if<std::shared_ptr<messaging::PstMessage>>(&(*opened)->attachment_data());
  // Content of another sort and a null message pointer give the same error, so a successful result
  // is never null.
  if (!embedded || !*embedded) return std::unexpected(stream_error("the attachment is not an attached message"));
  return *embedded;
}

}  // namespace halvoren::reading_pane
