/*
 * Opens messages and their attachments from a PST store. A message is opened by entry id or from a
 * node already found; its properties and sub-node list are read at once, while its recipient and
 * attachment tables wait until they are first asked for. An attachment is found through the parent
 * message's sub-node list, its properties decide what kind of content it has, and that content is
 * then taken from the properties, read as raw bytes or opened as another message. A message holds
 * its store and an attachment holds its message, so the chain stays alive as long as its last
 * user. The store's file layout picks the template instance.
 */
#include "pst/messaging/message.hpp"

#include <atomic>
#include <mutex>

#include "pst/ltp/prop_context.hpp"
#include "pst/messaging/detail.hpp"

namespace halvoren::messaging {

using detail::fail;
using detail::fail_type;

namespace {

// A table sub-node of the message: none, the table, or why it is none.
struct TableSlot {
  // At most one of the two members is set. Both empty means the message has no such table, which
  // is not an error.
  TableHandle table;
  std::optional<IoError> error;
};

// The one table sub-node of `type`: a second one is refused with `twice`.
TableSlot read_table_slot(const std::shared_ptr<ndb::PstFile>& file,
                          const std::map<std::uint32_t, ndb::SubNodeEntry>& subs, ltp::NodeIdType type,
                          MessagingErrorKind twice) {
  const ndb::SubNodeEntry* found = nullptr;
  for (const auto& [nid, entry] : subs) {
    // The low five bits of a node id hold its type: id 0x692 gives 0x12, so it matches only if
    // `type` is 0x12. The index bits are ignored.
    if ((nid & 0x1F) != static_cast<std::uint32_t>(type)) continue;
    // The search goes on after a match just to find this case. With two candidates neither is
    // read, as nothing here tells which one belongs to the message.
    if (found) return {nullptr, ltp::io_error_from_messaging(IoErrorKind::InvalidData, MessagingError::number(twice))};
    found = &entry;
  }
  if (!found) return {};
  auto table = ltp::read_table_context(ltp::PstNodeSource::from_entry(file, *found));
  if (!table) return {nullptr, detail::lock_checked(table.error())};
  return {*table, std::nullopt};
}

// A table of the message read when it is first asked for, so that a reader
// of the properties and the attachments never reads the recipients.
class TableOnDemand {
 public:
  TableOnDemand(ltp::NodeIdType type, MessagingErrorKind twice) : type_(type), twice_(twice) {}
  // The reference may be used after the lock is released, because slot_ is written during the
  // first call and not changed again. The outcome of that call is final, so an error is handed out
  // again without a new read. Callers must pass the same message's data each time.
  const TableSlot& get(const std::shared_ptr<PstStore>& store, const std::map<std::uint32_t, ndb::SubNodeEntry>& subs,
                       const std::optional<IoError>& subs_error) const {
    // A mutex and a flag rather than std::call_once: glibc's once makes a
    // futex call the first time each flag is passed, and every message
    // read has two of them.
    if (read_.load(std::memory_order_acquire)) return slot_;
    std::lock_guard lk(mu_);
    // Another thread may have finished the read while this one waited for the mutex. The mutex
    // already orders the two threads, so a relaxed load is enough here.
    if (!read_.load(std::memory_order_relaxed)) {
      // The properties were read; only the tables are out of reach.
      if (subs_error) slot_.error = *subs_error;
      else slot_ = read_table_slot(store->file(), subs, type_, twice_);
      // Must come after slot_ is filled: the release store pairs with the acquire load above, so a
      // thread that sees the flag also sees the finished slot.
      read_.store(true, std::memory_order_release);
    }
    return slot_;
  }

 private:
  ltp::NodeIdType type_;
  MessagingErrorKind twice_;
  // Mutable because the message's table getters are const yet fill the slot on first use. The
  // mutex also makes this class, and so the message holding it, impossible to copy or move; the
  // message is therefore built in place.
  mutable std::mutex mu_;
  mutable std::atomic<bool> read_{false};
  mutable TableSlot slot_;
};

template <ndb::PstFormat F>
class MessageImpl final : public PstMessage {
 public:
  MessageImpl(std::shared_ptr<PstStore> store, PropertyMap props, std::map<std::uint32_t, ndb::SubNodeEntry> subs,
              std::optional<IoError> subs_error, NodeId node_id)
      : store_(std::move(store)),
        properties_(std::move(props)),
        sub_nodes_(std::move(subs)),
        subs_error_(std::move(subs_error)),
        node_id_(node_id) {}

  std::shared_ptr<PstStore> message_store() const override { return store_; }
  const PropertyMap& message_properties() const override { return properties_; }
  // The handle is copied out, so a caller may keep the table after the message is gone. The error
  // pointers below lead into the message and end with it.
  TableHandle message_recipient_table() const override { return recipients().table; }
  TableHandle message_attachment_table() const override { return attachments().table; }
  const IoError* message_recipient_table_error() const override {
    const TableSlot& t = recipients();
    return t.error ? &*t.error : nullptr;
  }
  const IoError* message_attachment_table_error() const override {
    const TableSlot& t = attachments();
    return t.error ? &*t.error : nullptr;
  }
  const std::map<std::uint32_t, ndb::SubNodeEntry>& message_sub_nodes() const override { return sub_nodes_; }
  NodeId message_node_id() const override { return node_id_; }

 private:
  const TableSlot& recipients() const { return recipients_.get(store_, sub_nodes_, subs_error_); }
  const TableSlot& attachments() const { return attachments_.get(store_, sub_nodes_, subs_error_); }

  std::shared_ptr<PstStore> store_;
  PropertyMap properties_;
  std::map<std::uint32_t, ndb::SubNodeEntry> sub_nodes_;
  std::optional<IoError> subs_error_;  // why the sub-node tree was not read
  TableOnDemand recipients_{ltp::NodeIdType::RecipientTable, MessagingErrorKind::MultipleMessageRecipientTables};
  TableOnDemand attachments_{ltp::NodeIdType::AttachmentTable, MessagingErrorKind::MultipleMessageAttachmentTables};
  NodeId node_id_;
};

template <ndb::PstFormat F>
Result<std::shared_ptr<PstMessage>> read_message_of(std::shared_ptr<PstStore> store,
                                                    std::shared_ptr<ltp::PstNodeSource> node,
                                                    const PropertyIds& ids, bool without_properties = false) {
  using Read = decltype(ltp::read_node_properties(*node, detail::filter_of(ids)));
  // Both arms need one type, hence the alias. Without properties the map is simply empty and the
  // node's property context is not touched, so a damaged one cannot stop the message from opening.
  Read props = without_properties ? Read(PropertyMap{}) : ltp::read_node_properties(*node, detail::filter_of(ids));
  if (!props) return detail::pass(props.error());

  std::map<std::uint32_t, ndb::SubNodeEntry> subs;
  std::optional<IoError> subs_error;
  auto entries = node->sub_node_entries();
  if (entries) {
    // The map serves lookups by node id, both for the tables and for the attachments. Should an id
    // occur twice, emplace keeps the first entry.
    for (const auto& e : *entries) subs.emplace(e.node_id().value, e);
  } else {
    // The message still opens with its properties. Its sub-node map stays empty, and both table
    // slots later report this error, so a reader can tell an unreadable tree from a message
    // without recipients or attachments.
    subs_error = detail::lock_checked(entries.error());
  }
  const NodeId nid{node->node_id()};
  return std::shared_ptr<PstMessage>(
      std::make_shared<MessageImpl<F>>(std::move(store), std::move(*props), std::move(subs), std::move(subs_error), nid));
}

template <ndb::PstFormat F>
Result<std::shared_ptr<PstMessage>> open_message_of(std::shared_ptr<PstStore> store, const EntryId& id,
                                                    const PropertyIds& ids, bool without_properties = false) {
  auto type = detail::node_type_of(id.node_id);
  if (!type) return std::unexpected(type.error());
  // An attachment node is accepted as well as the two message types; any other type is refused
  // before the file is read.
  if (*type != ltp::NodeIdType::NormalMessage && *type != ltp::NodeIdType::Attachment &&
      *type != ltp::NodeIdType::AssociatedMessage)
    return fail(MessagingError::node_type(MessagingErrorKind::InvalidMessageEntryIdType, *type));
  // Compares the record key before the lookup, since the same node id can exist in another store
  // and would open the wrong message.
  if (auto same = detail::check_same_store(*store, id); !same) return std::unexpected(same.error());
  auto node = ltp::PstNodeSource::open_node(store->file(), id.node_id.value);
  if (!node) return detail::pass(node.error());
  return read_message_of<F>(std::move(store), std::move(*node), ids, without_properties);
}

// ------------------------------------------------------------ attachments

}  // namespace

// Turns what the reader found into the content callers see. The properties are moved into the
// member first, because a file attachment's view must point into properties_ and not into the
// parameter, which ends with the constructor. If `data` is empty, or the property holds no bytes,
// the content stays empty.
PstAttachment::PstAttachment(Found data, std::shared_ptr<PstMessage> message, PropertyMap props)
    : message_(std::move(message)), properties_(std::move(props)) {
  if (std::holds_alternative<InProperties>(data)) {
    // The attachment is never copied or moved, so the view stays on the
    // value it was made from.
    if (const PropertyValue* v = ltp::find_property(properties_, kPidTagAttachDataBinary))
      if (const ltp::Bytes* b = v->get<ltp::Bytes>()) data_ = ByteView(*b);
  } else if (auto* b = std::get_if<ltp::Bytes>(&data)) {
    // The bytes move into the member before the view is taken, so that the view refers to storage
    // that lives as long as the attachment.
    owned_ = std::move(*b);
    data_ = ByteView(owned_);
  } else if (auto* m = std::get_if<std::shared_ptr<PstMessage>>(&data)) {
    data_ = std::move(*m);
  }
}

namespace {

// The sub-node an Object value names: in the attachment's own sub-node
// tree (where Outlook writes it), else in the parent message's.
Result<ndb::SubNodeEntry> object_sub_node(ltp::PstNodeSource& attachment, const PstMessage& parent,
                                          std::uint32_t nid) {
  // A failure to list the attachment's own sub-nodes is not returned yet, as the parent message
  // may still have the entry.
  auto own = attachment.sub_node_entries();
  if (own)
    for (const auto& e : *own)
      if (e.node_id().value == nid) return e;
  const auto& subs = parent.message_sub_nodes();
  if (auto it = subs.find(nid); it != subs.end()) return it->second;
  // Reached when the parent lacks the id too. If the own tree could not be read, the entry may
  // have been there, so the read error is given and not "not found".
  if (!own) return detail::pass(own.error());
  return fail(MessagingError::node_id(MessagingErrorKind::AttachmentSubNodeNotFound, nid));
}

// Gives the object reference in the data property, with the caller choosing the errors for a
// missing and for a mistyped value. The pointer leads into `props`, so it must be used before that
// map is moved or changed.
Result<const ltp::ObjectRef*> object_of(const PropertyMap& props, MessagingErrorKind missing,
                                        MessagingErrorKind wrong) {
  const PropertyValue* v = ltp::find_property(props, kPidTagAttachDataBinary);
  if (!v) return fail(missing);
  const ltp::ObjectRef* o = v->get<ltp::ObjectRef>();
  if (v->type() != PropertyType::Object || !o) return fail_type(wrong, v->type());
  return o;
}

template <ndb::PstFormat F>
Result<std::shared_ptr<PstAttachment>> read_attachment_of(std::shared_ptr<PstMessage> message,
                                                          std::uint32_t sub_node_id, const PropertyIds& ids) {
  auto type = detail::node_type_of(NodeId{sub_node_id});
  if (!type) return std::unexpected(type.error());
  if (*type != ltp::NodeIdType::Attachment)
    return fail(MessagingError::node_type(MessagingErrorKind::InvalidAttachmentNodeIdType, *type));
  // The attachment is looked up among the message's own sub-nodes and not in the whole file. If
  // the message's sub-node tree could not be read this map is empty, and the result is
  // AttachmentSubNodeNotFound.
  const auto& subs = message->message_sub_nodes();
  auto it = subs.find(sub_node_id);
  if (it == subs.end()) return fail(MessagingError::node_id(MessagingErrorKind::AttachmentSubNodeNotFound, sub_node_id));

  // This local handle keeps the store alive for the reference to its file, which is used until the
  // content has been read.
  auto store = message->message_store();
  const auto& file = store->file();
  auto node = ltp::PstNodeSource::from_entry(file, it->second);
  // Read without the `ids` filter, as the method and data properties are needed below whatever the
  // caller asked for.
  auto props = ltp::read_node_properties(*node);
  if (!props) return detail::pass(props.error());

  // From here on the properties decide. A kind that needs data fails the whole attachment if the
  // data is missing or of the wrong type, while None yields an attachment with properties only.
  auto kind = attachment_content_kind(*props);
  if (!kind) return std::unexpected(kind.error());
  PstAttachment::Found content;
  switch (*kind) {
    case AttachmentContentKind::None: break;
    case AttachmentContentKind::Binary: {
      const PropertyValue* v = ltp::find_property(*props, kPidTagAttachDataBinary);
      if (!v) return fail(MessagingErrorKind::AttachmentFileBinaryDataNotFound);
      const ltp::Bytes* b = v->get<ltp::Bytes>();
      if (v->type() != PropertyType::Binary || !b)
        return fail_type(MessagingErrorKind::InvalidAttachmentFileBinaryData, v->type());
      // Only a marker is passed, not a view: the property map is still to be moved into the
      // attachment, which makes the view from its own copy of the map.
      content = PstAttachment::InProperties{};
      break;
    }
    case AttachmentContentKind::EmbeddedMessage: {
      auto obj = object_of(*props, MessagingErrorKind::AttachmentMessageObjectDataNotFound,
                           MessagingErrorKind::InvalidMessageObjectData);
      if (!obj) return std::unexpected(obj.error());
      // The object value holds only a node id; the entry with the block ids comes from the
      // sub-node tree.
      auto entry = object_sub_node(*node, *message, (*obj)->node_id);
      if (!entry) return std::unexpected(entry.error());
      // The entry is read as a message in its own right, with its own properties and sub-nodes,
      // and `ids` applies here. Attachments inside it are not followed, so nested messages are
      // opened one level at a time.
      auto embedded = read_message_of<F>(store, ltp::PstNodeSource::from_entry(file, *entry), ids);
      if (!embedded) return std::unexpected(embedded.error());
      content = std::move(*embedded);
      break;
    }
    case AttachmentContentKind::Storage: {
      auto obj = object_of(*props, MessagingErrorKind::AttachmentStorageObjectDataNotFound,
                           MessagingErrorKind::InvalidStorageObjectData);
      if (!obj) return std::unexpected(obj.error());
      auto entry = object_sub_node(*node, *message, (*obj)->node_id);
      if (!entry) return std::unexpected(entry.error());
      // A storage is not parsed: its data is fetched as plain bytes straight from the entry's data
      // block id, with no property context in between. The bytes exist nowhere else in the
      // attachment, so it has to own them.
      auto data = file->read_data(ndb::bid_for_lookup(entry->bid_data), ltp::kMaxValueInMemory);
      if (!data) return detail::pass(data.error());
      content = std::move(*data);
      break;
    }
  }
  // `message` and the properties are given up only here, after the last use of the sub-node map
  // and of the object pointer that lead into them.
  return std::make_shared<PstAttachment>(std::move(content), std::move(message), std::move(*props));
}

template <ndb::PstFormat F>
Result<std::shared_ptr<PstAttachment>> open_attachment_checked(std::shared_ptr<PstMessage> message,
                                                               std::uint32_t sub_node_id, const PropertyIds& ids) {
  if (!message) return std::unexpected(IoError(IoErrorKind::InvalidInput, "no message"));
  // A caller that names the layout itself must name the store's own; a mismatch is refused before
  // anything is read.
  if (message->message_store()->format() != F)
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "the message is of the other file layout"));
  return read_attachment_of<F>(std::move(message), sub_node_id, ids);
}

}  // namespace

Result<std::shared_ptr<PstMessage>> open_unicode_message(std::shared_ptr<PstStore> store, const EntryId& id,
                                                         const PropertyIds& ids) {
  return open_message_of<ndb::PstFormat::Unicode>(std::move(store), id, ids);
}

Result<std::shared_ptr<PstMessage>> open_ansi_message(std::shared_ptr<PstStore> store, const EntryId& id,
                                                      const PropertyIds& ids) {
  return open_message_of<ndb::PstFormat::Ansi>(std::move(store), id, ids);
}

Result<std::shared_ptr<PstMessage>> open_message_tables_only(std::shared_ptr<PstStore> store, const EntryId& id) {
  // The layout is asked before `store` is moved into the call; `store` must not be null. The final
  // `true` leaves the property context unread, and the entry id is checked as in an ordinary open.
  if (store->format() == ndb::PstFormat::Ansi)
    return open_message_of<ndb::PstFormat::Ansi>(std::move(store), id, std::nullopt, true);
  return open_message_of<ndb::PstFormat::Unicode>(std::move(store), id, std::nullopt, true);
}

Result<std::shared_ptr<PstMessage>> read_message(std::shared_ptr<PstStore> store,
                                                 std::shared_ptr<ltp::PstNodeSource> node, const PropertyIds& ids) {
  // Unlike opening by entry id, this checks neither the node's type nor its store, so the caller
  // must pass a node that belongs to `store`.
  if (store->format() == ndb::PstFormat::Ansi)
    return read_message_of<ndb::PstFormat::Ansi>(std::move(store), std::move(node), ids);
  return read_message_of<ndb::PstFormat::Unicode>(std::move(store), std::move(node), ids);
}

Result<std::shared_ptr<PstAttachment>> open_unicode_attachment(std::shared_ptr<PstMessage> message,
                                                               std::uint32_t sub_node_id, const PropertyIds& ids) {
  return open_attachment_checked<ndb::PstFormat::Unicode>(std::move(message), sub_node_id, ids);
}

Result<std::shared_ptr<PstAttachment>> open_ansi_attachment(std::shared_ptr<PstMessage> message,
                                                            std::uint32_t sub_node_id, const PropertyIds& ids) {
  return open_attachment_checked<ndb::PstFormat::Ansi>(std::move(message), sub_node_id, ids);
}

Result<std::shared_ptr<PstAttachment>> open_attachment(std::shared_ptr<PstMessage> message,
                                                       std::uint32_t sub_node_id, const PropertyIds& ids) {
  // A null message fails this test and goes to the Unicode path, whose check turns it into an
  // InvalidInput error.
  if (message && message->message_store()->format() == ndb::PstFormat::Ansi)
    return open_ansi_attachment(std::move(message), sub_node_id, ids);
  return open_unicode_attachment(std::move(message), sub_node_id, ids);
}

Result<std::int32_t> attachment_method(const PropertyMap& props) {
  const PropertyValue* v = ltp::find_property(props, kPidTagAttachMethod);
  if (!v) return fail(MessagingErrorKind::AttachmentMethodNotFound);
  const std::int32_t* n = v->get<std::int32_t>();
  // The number is returned even if it is no known method; deciding what it means is left to
  // attachment_content_kind.
  if (v->type() != PropertyType::Integer32 || !n) return fail_type(MessagingErrorKind::InvalidAttachmentMethod, v->type());
  return *n;
}

Result<AttachmentContentKind> attachment_content_kind(const PropertyMap& props) {
  // With no method stored, the type of the data value decides: binary data is taken as a file and
  // an object as an embedded message. A storage is therefore recognised only by its method.
  if (!ltp::find_property(props, kPidTagAttachMethod)) {
    const PropertyValue* data = ltp::find_property(props, kPidTagAttachDataBinary);
    if (!data) return AttachmentContentKind::None;
    if (data->type() == PropertyType::Binary) return AttachmentContentKind::Binary;
    if (data->type() == PropertyType::Object) return AttachmentContentKind::EmbeddedMessage;
    return AttachmentContentKind::None;
  }
  // A method that is stored but is not a 32-bit integer is an error; it does not fall back to the
  // guess by data type above.
  auto method = attachment_method(props);
  if (!method) return std::unexpected(method.error());
  switch (*method) {
    case 0:  // afNone
    case 2:  // afByReference
    case 4:  // afByReferenceOnly
    case 7:  // afByWebReference
      return AttachmentContentKind::None;
    // From here the method alone decides and the data is not looked at. Method 1 with no data
    // value still gives Binary, and the attachment reader then reports the missing data.
    case 1: return AttachmentContentKind::Binary;
    case 5: return AttachmentContentKind::EmbeddedMessage;
    case 6: return AttachmentContentKind::Storage;
    default:  // 3 (afByReferenceResolve), 8 and above, negative
      // The error carries the number found, so a stored 3 is reported as UnknownAttachmentMethod
      // with value 3.
      return fail(MessagingErrorKind::UnknownAttachmentMethod, *method);
  }
}

}  // namespace halvoren::messaging
