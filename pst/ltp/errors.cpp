#include "pst/ltp/errors.hpp"

#include <array>

#include <fmt/format.h>

namespace halvoren::ltp {
namespace {

// How a variant's field is printed.
enum class Field : std::uint8_t {
  None,
  Unsigned,    // unsigned number of `bits` width
  Signed32,    // i32, printed through its two's-complement bits
  PropType,    // PropertyType name
  HeapType,    // HeapNodeType name
  NodeType,    // NodeIdType name
  NodeId,      // node id text form
  Text,        // owned text
  Ndb,         // a node-database error's text
  Ltp,         // an LtpError's text
  Column,      // property id then PropertyType name
};

struct Variant {
  std::string_view name;
  std::string_view format;  // fmt syntax; one or two arguments
  Field field;
  int bits = 64;
};

constexpr std::array<Variant, kLtpErrorKindCount> kLtp{{
    {"NodeDatabaseError", "Node Database error: {}", Field::Ndb},
    {"InvalidHeapIndex", "Invalid HID hidIndex: 0x{:04X}", Field::Unsigned, 16},
    {"InvalidNodeType", "Invalid HID hidType: {}", Field::NodeType},
    {"InvalidHeapNodeSignature", "Invalid HNHDR bSig: 0x{:02X}", Field::Unsigned, 8},
    {"InvalidHeapNodeTypeSignature", "Invalid HNHDR bClientSig: 0x{:02X}", Field::Unsigned, 8},
    {"InvalidHeapFillLevel", "Invalid HNHDR rgbFillLevel: 0x{:02X}", Field::Unsigned, 8},
    {"HeapPageOutOfSpace", "HNPAGEMAP is out of space", Field::None},
    {"EmptyHeapPageAlloc", "Empty HNPAGEMAP rgibAlloc", Field::None},
    {"InvalidHeapPageAllocOffset", "Invalid HNPAGEMAP rgibAlloc entry: 0x{:04X}", Field::Unsigned, 16},
    {"InvalidHeapPageAllocCount", "Invalid HNPAGEMAP cAlloc: 0x{:04X}", Field::Unsigned, 16},
    {"InvalidHeapPageFreeCount", "Invalid HNPAGEMAP cFree: 0x{:04X}", Field::Unsigned, 16},
    {"InvalidHeapTreeNodeType", "Invalid BTHHEADER bType: {}", Field::HeapType},
    {"InvalidHeapTreeKeySize", "Invalid BTHHEADER cbKey: 0x{:02X}", Field::Unsigned, 8},
    {"InvalidHeapTreeDataSize", "Invalid BTHHEADER cbEnt: 0x{:02X}", Field::Unsigned, 8},
    {"HeapBlockIndexNotFound", "Missing HID hidBlockIndex: {}", Field::Unsigned, 16},
    {"HeapAllocIndexNotFound", "Missing HID hidIndex: {}", Field::Unsigned, 16},
    {"InvalidPropertyType", "Invalid PC BTH Record wPropType: 0x{:04X}", Field::Unsigned, 16},
    {"InvalidVariableLengthPropertyType", "Invalid variable length PC value property type: {}", Field::PropType},
    {"InvalidMultiValuePropertyOffset", "Invalid multi-value property offset: 0x{:X}", Field::Unsigned, 64},
    {"InvalidMultiValuePropertyCount", "Invalid multi-value property count: 0x{:X}", Field::Unsigned, 64},
    {"PropertySubNodeValueNotFound", "Missing PC sub-node value: 0x{:08X}", Field::Unsigned, 32},
    {"InvalidSmallPropertyType", "Invalid small PC value property type: {}", Field::PropType},
    {"InvalidPropertyTreeKeySize", "Invalid PC property tree key size: 0x{:X}", Field::Unsigned, 8},
    {"InvalidPropertyTreeEntrySize", "Invalid PC property tree entry size: 0x{:X}", Field::Unsigned, 8},
    {"FailedToLockFile", "Failed to lock PST file", Field::None},
    {"InvalidTableContextHeapTreeNodeType", "Invalid TCINFO bType: {}", Field::HeapType},
    {"InvalidTableContextColumnCount", "Invalid TCOLDESC count: 0x{:X}", Field::Unsigned, 64},
    {"InvalidTableContext4ByteOffset", "Invalid TCINFO rgib[TCI_4b]: 0x{:04X}", Field::Unsigned, 16},
    {"InvalidTableContext2ByteOffset", "Invalid TCINFO rgib[TCI_2b]: 0x{:04X}", Field::Unsigned, 16},
    {"InvalidTableContext1ByteOffset", "Invalid TCINFO rgib[TCI_1b]: 0x{:04X}", Field::Unsigned, 16},
    {"InvalidTableContextBitmaskOffset", "Invalid TCINFO rgib[TCI_bm]: 0x{:04X}", Field::Unsigned, 16},
    {"TableContextRowIdColumnNotFound", "Missing PidTagLtpRowId in TCINFO rgTCOLDESC[0]", Field::None},
    {"InvalidTableContextRowIdColumn", "Invalid TCINFO rgTCOLDESC[0]: PropId: 0x{:04X}, PropType: {}", Field::Column},
    {"TableContextRowVersionColumnNotFound", "Missing PidTagLtpRowVer in TCINFO rgTCOLDESC[1]", Field::None},
    {"InvalidTableContextRowVersionColumn", "Invalid TCINFO rgTCOLDESC[1]: PropId: 0x{:04X}, PropType: {}", Field::Column},
    {"InvalidTableColumnPropertyType", "Invalid TCOLDESC property type: {}", Field::PropType},
    {"InvalidTableColumnOffset", "Invalid TCOLDESC ibData: 0x{:04X}", Field::Unsigned, 16},
    {"InvalidTableColumnSize", "Invalid TCOLDESC cbData: 0x{:04X}", Field::Unsigned, 8},
    {"InvalidTableColumnBitmaskOffset", "Invalid TCOLDESC iBit: 0x{:04X}", Field::Unsigned, 8},
    {"InvalidTableColumnBooleanValue", "Invalid TCOLDESC BOOL value: 0x{:02X}", Field::Unsigned, 8},
    {"TableRowIdNotFound", "Missing TCROWID: 0x{:08X}", Field::Unsigned, 32},
}};

constexpr std::array<Variant, kMessagingErrorKindCount> kMessaging{{
    {"NodeDatabaseError", "Node Database error: {}", Field::Ndb},
    {"ListsTablesPropertiesError", "Node Database error: {}", Field::Ltp},
    {"FailedToLockFile", "Failed to lock PST file", Field::None},
    {"InvalidEntryIdFlags", "Invalid EntryID rgbFlags: 0x{:08X}", Field::Unsigned, 32},
    {"StoreRecordKeyNotFound", "Missing PidTagRecordKey on store", Field::None},
    {"InvalidStoreRecordKey", "Invalid PidTagRecordKey on store: {}", Field::PropType},
    {"InvalidStoreRecordKeySize", "Invalid PidTagRecordKey size on store: 0x{:X}", Field::Unsigned, 64},
    {"StoreRootHierarchyTableFailed", "Failed to read root hierarchy table: {}", Field::Text},
    {"StoreOpenFolder", "Failed to open a folder: {}", Field::Text},
    {"StoreNamedPropertyMap", "Failed to read named property map: {}", Field::Text},
    {"StoreSearchUpdateQueue", "Failed to read search update queue: {}", Field::Text},
    {"StoreDisplayNameNotFound", "Missing PidTagDisplayName on store", Field::None},
    {"InvalidStoreDisplayName", "Invalid PidTagDisplayName on store: {}", Field::PropType},
    {"StoreIpmSubTreeEntryIdNotFound", "Missing PidTagIpmSubTreeEntryId on store", Field::None},
    {"InvalidStoreIpmSubTreeEntryId", "Invalid PidTagIpmSubTreeEntryId on store: {}", Field::PropType},
    {"StoreIpmWastebasketEntryIdNotFound", "Missing PidTagIpmWastebasketEntryId on store", Field::None},
    {"InvalidStoreIpmWastebasketEntryId", "Invalid PidTagIpmWastebasketEntryId on store: {}", Field::PropType},
    {"StoreFinderEntryIdNotFound", "Missing PidTagFinderEntryId on store", Field::None},
    {"InvalidStoreFinderEntryId", "Invalid PidTagFinderEntryId on store: {}", Field::PropType},
    {"EntryIdWrongStore", "EntryID in wrong store", Field::None},
    {"FolderDisplayNameNotFound", "Missing PidTagDisplayName on folder", Field::None},
    {"InvalidFolderDisplayName", "Invalid PidTagDisplayName on folder: {}", Field::PropType},
    {"FolderContentCountNotFound", "Missing PidTagContentCount on folder", Field::None},
    {"InvalidFolderContentCount", "Invalid PidTagContentCount on folder: {}", Field::PropType},
    {"FolderUnreadCountNotFound", "Missing PidTagContentUnreadCount on folder", Field::None},
    {"InvalidFolderUnreadCount", "Invalid PidTagContentUnreadCount on folder: {}", Field::PropType},
    {"FolderHasSubfoldersNotFound", "Missing PidTagSubfolders on folder", Field::None},
    {"InvalidFolderHasSubfolders", "Invalid PidTagSubfolders on folder: {}", Field::PropType},
    {"InvalidFolderEntryIdType", "Invalid folder EntryID NID_TYPE: {}", Field::NodeType},
    {"MessageClassNotFound", "Missing PidTagMessageClass on message", Field::None},
    {"InvalidMessageClass", "Invalid PidTagMessageClass on message: {}", Field::PropType},
    {"MessageFlagsNotFound", "Missing PidTagMessageFlags on message", Field::None},
    {"InvalidMessageFlags", "Invalid PidTagMessageFlags on message: {}", Field::PropType},
    {"MessageSizeNotFound", "Missing PidTagMessageSize on message", Field::None},
    {"InvalidMessageSize", "Invalid PidTagMessageSize on message: {}", Field::PropType},
    {"MessageStatusNotFound", "Missing PidTagMessageStatus on message", Field::None},
    {"InvalidMessageStatus", "Invalid PidTagMessageStatus on message: {}", Field::PropType},
    {"MessageCreationTimeNotFound", "Missing PidTagMessageCreationTime on message", Field::None},
    {"InvalidMessageCreationTime", "Invalid PidTagMessageCreationTime on message: {}", Field::PropType},
    {"MessageLastModificationTimeNotFound", "Missing PidTagMessageLastModificationTime on message", Field::None},
    {"InvalidMessageLastModificationTime", "Invalid PidTagMessageLastModificationTime on message: {}", Field::PropType},
    {"MessageSearchKeyNotFound", "Missing PidTagMessageSearchKey on message", Field::None},
    {"InvalidMessageSearchKey", "Invalid PidTagMessageSearchKey on message: {}", Field::PropType},
    {"InvalidMessageEntryIdType", "Invalid message EntryID NID_TYPE: {}", Field::NodeType},
    {"MessageSubNodeTreeNotFound", "Missing Sub-Node Tree on message", Field::None},
    {"MultipleMessageRecipientTables", "Multiple NID_TYPE_RECIPIENT_TABLE sub-nodes on message", Field::None},
    {"MultipleMessageAttachmentTables", "Multiple NID_TYPE_ATTACHMENT_TABLE sub-nodes on message", Field::None},
    {"AttachmentSizeNotFound", "Missing PidTagAttachSize on message", Field::None},
    {"InvalidAttachmentSize", "Invalid PidTagAttachSize on message: {}", Field::PropType},
    {"AttachmentMethodNotFound", "Missing PidTagAttachMethod on message", Field::None},
    {"InvalidAttachmentMethod", "Invalid PidTagAttachMethod on message: {}", Field::PropType},
    {"AttachmentRenderingPositionNotFound", "Missing PidTagRenderingPosition on message", Field::None},
    {"InvalidAttachmentRenderingPosition", "Invalid PidTagRenderingPosition on message: {}", Field::PropType},
    {"InvalidAttachmentNodeIdType", "Invalid attachment Sub-Node NID_TYPE: {}", Field::NodeType},
    {"UnknownAttachmentMethod", "Unrecognized PidTagAttachMethod on attachment: 0x{:08X}", Field::Signed32},
    {"AttachmentSubNodeNotFound", "Missing attachment Sub-Node on message: {}", Field::NodeId},
    {"AttachmentMessageObjectDataNotFound", "Missing PidTagAttachDataObject on afEmbeddedMessage attachment", Field::None},
    {"InvalidMessageObjectData", "Invalid PidTagAttachDataObject on afEmbeddedMessage attachment: {}", Field::PropType},
    {"AttachmentFileBinaryDataNotFound", "Missing PidTagAttachDataBinary on afByValue attachment", Field::None},
    {"InvalidAttachmentFileBinaryData", "Invalid PidTagAttachDataBinary on afByValue attachment: {}", Field::PropType},
    {"AttachmentStorageObjectDataNotFound", "Missing PidTagAttachDataObject on afStorage attachment", Field::None},
    {"AttachmentStorageRead", "Reading afStorage attachment failed: {}", Field::Text},
    {"InvalidStorageObjectData", "Invalid PidTagAttachDataObject on afStorage attachment: {}", Field::PropType},
    {"NamedPropertyMapGuidIndexOutOfBounds", "NAMEID wGuid is out of bounds: 0x{:04X}", Field::Unsigned, 16},
    {"NamedPropertyMapPropertyIndexOutOfBounds", "NAMEID wPropIdx is out of bounds: 0x{:04X}", Field::Unsigned, 16},
    {"NamedPropertyMapBucketCountOutOfBounds", "PidTagNameidBucketCount on Named Property Lookup Map is out of bounds: 0x{:08X}", Field::Signed32},
    {"NamedPropertyMapBucketOffsetOutOfBounds", "Hash bucket offset on Named Property Lookup Map is out of bounds: 0x{:04X}", Field::Unsigned, 32},
    {"NamedPropertyMapStringEntryOutOfBounds", "Invalid PidTagNameidStreamString string", Field::None},
    {"NamedPropertyMapBucketCountNotFound", "Missing PidTagNameidBucketCount on Named Property Lookup Map", Field::None},
    {"InvalidNamedPropertyMapBucketCount", "Invalid PidTagNameidBucketCount on Named Property Lookup Map: {}", Field::PropType},
    {"NamedPropertyMapStreamGuidNotFound", "Missing PidTagNameidStreamGuid on Named Property Lookup Map", Field::None},
    {"InvalidNamedPropertyMapStreamGuid", "Invalid PidTagNameidStreamGuid on Named Property Lookup Map: {}", Field::PropType},
    {"NamedPropertyMapStreamEntryNotFound", "Missing PidTagNameidStreamEntry on Named Property Lookup Map", Field::None},
    {"InvalidNamedPropertyMapStreamEntry", "Invalid PidTagNameidStreamEntry on Named Property Lookup Map: {}", Field::PropType},
    {"NamedPropertyMapStreamStringNotFound", "Missing PidTagNameidStreamString on Named Property Lookup Map", Field::None},
    {"InvalidNamedPropertyMapStreamString", "Invalid PidTagNameidStreamString on Named Property Lookup Map: {}", Field::PropType},
    // Holds the bucket's property id but does not print it.
    {"NamedPropertyMapBucketNotFound", "Missing PidTagNameidBucketBase + hash on Named Property Lookup Map", Field::Unsigned, 16},
    {"InvalidNamedPropertyMapBucket", "Invalid PidTagNameidBucketBase + hash on Named Property Lookup Map: {}", Field::PropType},
    {"InvalidSearchUpdateType", "Invalid SUD wSUDType: 0x{:04X}", Field::Unsigned, 16},
    {"InvalidSearchUpdateQueueOffset", "Invalid SUD queue offset: 0x{:08X}", Field::Unsigned, 32},
    {"InvalidSearchUpdateQueueSize", "Invalid SUD queue size: {}", Field::Unsigned, 64},
}};

std::uint64_t mask(std::uint64_t v, int bits) {
  return bits >= 64 ? v : (v & ((std::uint64_t{1} << bits) - 1));
}

std::string format1(std::string_view f, std::uint64_t v) {
  // A format without a placeholder (NamedPropertyMapBucketNotFound) prints
  // as it is.
  if (f.find('{') == std::string_view::npos) return std::string(f);
  return fmt::format(fmt::runtime(f), v);
}

std::string format1(std::string_view f, std::string_view s) {
  return fmt::format(fmt::runtime(f), s);
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// ---------------------------------------------------------------- LtpError

std::string_view ltp_error_kind_name(LtpErrorKind k) {
  return kLtp[static_cast<std::size_t>(k)].name;
}

LtpError LtpError::number(LtpErrorKind kind, std::uint64_t value) {
  LtpError e;
  e.kind_ = kind;
  e.value_ = mask(value, kLtp[static_cast<std::size_t>(kind)].bits);
  return e;
}

LtpError LtpError::node_database(NdbError ndb) {
  LtpError e;
  e.kind_ = LtpErrorKind::NodeDatabaseError;
  e.ndb_ = std::make_shared<const NdbError>(std::move(ndb));
  return e;
}

LtpError LtpError::property_type(LtpErrorKind kind, PropertyType type) {
  LtpError e;
  e.kind_ = kind;
  e.prop_type_ = type;
  return e;
}

LtpError LtpError::heap_node_type(LtpErrorKind kind, HeapNodeType type) {
  LtpError e;
  e.kind_ = kind;
  e.heap_type_ = type;
  return e;
}

LtpError LtpError::node_type(LtpErrorKind kind, NodeIdType type) {
  LtpError e;
  e.kind_ = kind;
  e.node_type_ = type;
  return e;
}

LtpError LtpError::column(LtpErrorKind kind, std::uint16_t prop_id, PropertyType type) {
  LtpError e;
  e.kind_ = kind;
  e.value_ = prop_id;
  e.prop_type_ = type;
  return e;
}

std::string LtpError::text() const {
  const Variant& v = kLtp[static_cast<std::size_t>(kind_)];
  switch (v.field) {
    case Field::None: return std::string(v.format);
    case Field::Unsigned: return format1(v.format, value_);
    case Field::PropType: return format1(v.format, property_type_name(prop_type_));
    case Field::HeapType: return format1(v.format, heap_node_type_name(heap_type_));
    case Field::NodeType: return format1(v.format, node_id_type_name(node_type_));
    case Field::Ndb: return format1(v.format, ndb_ ? ndb_->text() : std::string());
    case Field::Column:
      return fmt::format(fmt::runtime(v.format), value_, property_type_name(prop_type_));
    default: return std::string(v.format);
  }
}

std::string LtpError::debug() const {
  const Variant& v = kLtp[static_cast<std::size_t>(kind_)];
  switch (v.field) {
    case Field::None: return std::string(v.name);
    case Field::Unsigned: return fmt::format("{}({})", v.name, value_);
    case Field::PropType: return fmt::format("{}({})", v.name, property_type_name(prop_type_));
    case Field::HeapType: return fmt::format("{}({})", v.name, heap_node_type_name(heap_type_));
    case Field::NodeType: return fmt::format("{}({})", v.name, node_id_type_name(node_type_));
    case Field::Ndb: return fmt::format("{}({})", v.name, ndb_ ? ndb_->debug() : std::string());
    case Field::Column:
      return fmt::format("{}({}, {})", v.name, value_, property_type_name(prop_type_));
    default: return std::string(v.name);
  }
}

// ---------------------------------------------------------------- MessagingError

std::string_view messaging_error_kind_name(MessagingErrorKind k) {
  return kMessaging[static_cast<std::size_t>(k)].name;
}

MessagingError MessagingError::number(MessagingErrorKind kind, std::int64_t value) {
  MessagingError e;
  e.kind_ = kind;
  const Variant& v = kMessaging[static_cast<std::size_t>(kind)];
  if (v.field == Field::Signed32)
    e.value_ = static_cast<std::int32_t>(value);
  else
    e.value_ = static_cast<std::int64_t>(mask(static_cast<std::uint64_t>(value), v.bits));
  return e;
}

MessagingError MessagingError::node_database(NdbError ndb) {
  MessagingError e;
  e.kind_ = MessagingErrorKind::NodeDatabaseError;
  e.ndb_ = std::make_shared<const NdbError>(std::move(ndb));
  return e;
}

MessagingError MessagingError::ltp(LtpError error) {
  MessagingError e;
  e.kind_ = MessagingErrorKind::ListsTablesPropertiesError;
  e.ltp_ = std::make_shared<const LtpError>(std::move(error));
  return e;
}

MessagingError MessagingError::property_type(MessagingErrorKind kind, PropertyType type) {
  MessagingError e;
  e.kind_ = kind;
  e.prop_type_ = type;
  return e;
}

MessagingError MessagingError::node_type(MessagingErrorKind kind, NodeIdType type) {
  MessagingError e;
  e.kind_ = kind;
  e.node_type_ = type;
  return e;
}

MessagingError MessagingError::node_id(MessagingErrorKind kind, std::uint32_t id) {
  MessagingError e;
  e.kind_ = kind;
  e.value_ = id;
  return e;
}

MessagingError MessagingError::text(MessagingErrorKind kind, std::string cause) {
  MessagingError e;
  e.kind_ = kind;
  e.text_ = std::move(cause);
  return e;
}

std::string MessagingError::text() const {
  const Variant& v = kMessaging[static_cast<std::size_t>(kind_)];
  switch (v.field) {
    case Field::None: return std::string(v.format);
    case Field::Unsigned: return format1(v.format, static_cast<std::uint64_t>(value_));
    case Field::Signed32:
      return format1(v.format, static_cast<std::uint64_t>(static_cast<std::uint32_t>(value_)));
    case Field::PropType: return format1(v.format, property_type_name(prop_type_));
    case Field::NodeType: return format1(v.format, node_id_type_name(node_type_));
    case Field::NodeId: return format1(v.format, node_id_debug(static_cast<std::uint32_t>(value_)));
    case Field::Text: return format1(v.format, text_);
    case Field::Ndb: return format1(v.format, ndb_ ? ndb_->text() : std::string());
    case Field::Ltp: return format1(v.format, ltp_ ? ltp_->text() : std::string());
    default: return std::string(v.format);
  }
}

std::string MessagingError::debug() const {
  const Variant& v = kMessaging[static_cast<std::size_t>(kind_)];
  switch (v.field) {
    case Field::None: return std::string(v.name);
    case Field::Unsigned:
    case Field::Signed32: return fmt::format("{}({})", v.name, value_);
    case Field::PropType: return fmt::format("{}({})", v.name, property_type_name(prop_type_));
    case Field::NodeType: return fmt::format("{}({})", v.name, node_id_type_name(node_type_));
    case Field::NodeId:
      return fmt::format("{}({})", v.name, node_id_debug(static_cast<std::uint32_t>(value_)));
    case Field::Text: return fmt::format("{}({})", v.name, quoted_text(text_));
    case Field::Ndb: return fmt::format("{}({})", v.name, ndb_ ? ndb_->debug() : std::string());
    case Field::Ltp: return fmt::format("{}({})", v.name, ltp_ ? ltp_->debug() : "");
    default: return std::string(v.name);
  }
}

// ---------------------------------------------------------------- IoError

IoError io_error_from_ltp(IoErrorKind kind, LtpError error) {
  std::string text = error.text();
  return IoError::wrap(kind, std::move(error), std::move(text));
}

IoError io_error_from_messaging(IoErrorKind kind, MessagingError error) {
  std::string text = error.text();
  return IoError::wrap(kind, std::move(error), std::move(text));
}

}  // namespace halvoren::ltp
