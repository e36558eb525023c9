#pragma once
// An opened message: its properties (all, or the requested ids only), its
// sub-node tree, and its recipient and attachment tables (each read when
// it is first asked for, on the thread the file belongs to); and the
// attachments read from it.
//
// A recipient or attachment table that cannot be read does not stop the
// message: it opens with its properties, the table is none and the table's
// error is kept (message_recipient_table_error / ..._attachment_table_error).
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <variant>

#include "pst/ltp/pst_node_source.hpp"
#include "pst/messaging/store.hpp"
#include "pst/ndb/block.hpp"

namespace halvoren::messaging {

class PstMessage {
 public:
  virtual ~PstMessage() = default;

  virtual std::shared_ptr<PstStore> message_store() const = 0;
  virtual const PropertyMap& message_properties() const = 0;
  virtual TableHandle message_recipient_table() const = 0;
  virtual TableHandle message_attachment_table() const = 0;
  // Why a table is none although the message has one (or two); null when it
  // was read or the message has none.
  virtual const IoError* message_recipient_table_error() const = 0;
  virtual const IoError* message_attachment_table_error() const = 0;
  // Every leaf entry of the message node's sub-node tree, by node id.
  virtual const std::map<std::uint32_t, ndb::SubNodeEntry>& message_sub_nodes() const = 0;
  virtual NodeId message_node_id() const = 0;
};

// Opening by entry id (NID_TYPE NormalMessage, Attachment or
// AssociatedMessage). Called by store_open_message.
Result<std::shared_ptr<PstMessage>> open_unicode_message(std::shared_ptr<PstStore> store, const EntryId& id,
                                                         const PropertyIds& ids = std::nullopt);
Result<std::shared_ptr<PstMessage>> open_ansi_message(std::shared_ptr<PstStore> store, const EntryId& id,
                                                      const PropertyIds& ids = std::nullopt);
// A message whose own property context cannot be read (a block that fails
// its checksum): its sub-node tree and its recipient and attachment tables,
// read as usual, with no properties. Only for saying what could be read of
// it; a message opened so is never the message itself.
Result<std::shared_ptr<PstMessage>> open_message_tables_only(std::shared_ptr<PstStore> store, const EntryId& id);
// Reading a message from a node or sub-node already found (an embedded
// message is a sub-node of its attachment).
Result<std::shared_ptr<PstMessage>> read_message(std::shared_ptr<PstStore> store,
                                                 std::shared_ptr<ltp::PstNodeSource> node,
                                                 const PropertyIds& ids = std::nullopt);

// ------------------------------------------------------------ attachments

inline constexpr std::uint16_t kPidTagAttachDataBinary = 0x3701;  // also PidTagAttachDataObject
inline constexpr std::uint16_t kPidTagAttachMethod = 0x3705;

class PstAttachment {
 public:
  using ByteView = std::span<const std::uint8_t>;
  // Bytes: a file attachment's data or a storage's bytes; a message: the
  // embedded message; nothing for methods that keep no content. A file
  // attachment's bytes are its 0x3701 value, viewed where the property list
  // holds them (never copied out); a storage's are kept by the attachment.
  // A view lives as long as its attachment.
  using Content = std::variant<std::monostate, ByteView, std::shared_ptr<PstMessage>>;
  // What the reader found: nothing, the file data in `props`, a storage's
  // bytes read apart, or the embedded message.
  struct InProperties {};
  using Found = std::variant<std::monostate, InProperties, ltp::Bytes, std::shared_ptr<PstMessage>>;

  PstAttachment(Found data, std::shared_ptr<PstMessage> message, PropertyMap props);
  PstAttachment(const PstAttachment&) = delete;
  PstAttachment& operator=(const PstAttachment&) = delete;

  const Content& attachment_data() const { return data_; }
  const std::shared_ptr<PstMessage>& message() const { return message_; }
  const PropertyMap& attachment_properties() const { return properties_; }

 private:
  Content data_;
  std::shared_ptr<PstMessage> message_;
  PropertyMap properties_;
  ltp::Bytes owned_;
};

// Reads the attachment sub-node `sub_node_id` (NID_TYPE Attachment) of the
// message. `ids` limits an embedded message's properties only.
Result<std::shared_ptr<PstAttachment>> open_unicode_attachment(std::shared_ptr<PstMessage> message,
                                                               std::uint32_t sub_node_id,
                                                               const PropertyIds& ids = std::nullopt);
Result<std::shared_ptr<PstAttachment>> open_ansi_attachment(std::shared_ptr<PstMessage> message,
                                                            std::uint32_t sub_node_id,
                                                            const PropertyIds& ids = std::nullopt);
// Either of the two, by the message's store layout.
Result<std::shared_ptr<PstAttachment>> open_attachment(std::shared_ptr<PstMessage> message,
                                                       std::uint32_t sub_node_id,
                                                       const PropertyIds& ids = std::nullopt);

// PidTagAttachMethod as stored (not judged).
Result<std::int32_t> attachment_method(const PropertyMap& props);

// What an attachment's properties say to read (the method decision).
enum class AttachmentContentKind : std::uint8_t { None, Binary, EmbeddedMessage, Storage };
Result<AttachmentContentKind> attachment_content_kind(const PropertyMap& props);

}  // namespace halvoren::messaging
