/*
 * Turns failures into text and carries them from one error type to the next. Each enum has a name
 * function, and the debug() methods build on those names, while text() gives the sentence shown to
 * a user. NdbError and PstError read their value fields according to kind, so the meaning of a
 * number depends on the kind stored beside it. The functions at the end convert both types into
 * IoError: the display text is made first and becomes the message, then the value itself is stored
 * as payload, where ndb_error() and pst_error() find it. Errors nest through shared pointers, and
 * an outer error prints the inner one by calling its text() or debug().
 */
#include "pst/ndb/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "pst/ndb/ids.hpp"

namespace halvoren::ndb {

// The strings match the enumerator spellings and go into IoError::debug() unchanged, so renaming
// one changes the diagnostic output. The switch has no default so that a compiler that checks enum
// switches can warn about a forgotten enumerator.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a kind holding a number that is not an enumerator, for example after a cast.
  // It then reads like the default kind of an IoError.
  return "Other";
}

std::string_view ndb_structure_name(NdbStructure structure) {
  switch (structure) {
    case NdbStructure::Header: return "header";
    case NdbStructure::Page: return "page";
    case NdbStructure::Block: return "block";
    case NdbStructure::DataTree: return "data tree";
    case NdbStructure::SubNodeTree: return "sub-node tree";
  }
  // A number outside the enum falls back to the structure that a default NdbLocation has.
  return "header";
}

IoError::IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

// Builds the error through the plain constructor and then sets os_code_, the field that makes
// debug() choose its Os form. There is no payload, so get<E>() returns nullptr for such an error.
// The caller has to pass errno as it was right after the failed call, since a later library call
// may change it.
IoError IoError::from_os(int code) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (code) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    // Three codes share one kind: access refused, operation not permitted and a read-only file
    // system. os_code() still tells them apart.
    case EACCES:
    case EPERM:
    case EROFS: kind = IoErrorKind::PermissionDenied; break;
    case EEXIST: kind = IoErrorKind::AlreadyExists; break;
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    case ENOMEM: kind = IoErrorKind::OutOfMemory; break;
    // An unlisted code keeps kind Other, but its number and system message are still recorded.
    default: break;
  }
  // strerror returns a pointer to storage that a later call may overwrite; turning it into the
  // std::string parameter copies the text at once.
  IoError e(kind, std::strerror(code));
  e.os_code_ = code;
  return e;
}

// Neither this error nor write_zero() comes from errno, so os_code() stays 0 and debug() prints
// the Error form.
IoError IoError::unexpected_eof() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }
IoError IoError::write_zero() { return IoError(IoErrorKind::WriteZero, "failed to write whole buffer"); }

// Yields nullptr both when nothing is wrapped and when the payload is another type, because
// any_cast needs the exact type. An NdbError held inside a wrapped PstError is therefore not found
// here; it is reached through pst_error() and cause_ndb(). The pointer refers into the shared
// payload and is valid only while some copy of this IoError keeps that alive.
const NdbError* IoError::ndb_error() const { return get<NdbError>(); }
const PstError* IoError::pst_error() const { return get<PstError>(); }

// The three forms exclude each other: from_os() sets a code but no payload, wrap() sets a payload
// but no code, and the plain constructor sets neither. The message is inserted without escaping,
// so quotes inside it appear as they are. The location is not part of the output; callers that
// want it read location().
std::string IoError::debug() const {
  if (os_code_ != 0)
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", os_code_, io_error_kind_name(kind_),
                       message_);
  if (payload_)
    return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", io_error_kind_name(kind_), message_);
  return fmt::format("Error {{ kind: {}, message: \"{}\" }}", io_error_kind_name(kind_), message_);
}

// ---------------------------------------------------------------------------

std::string_view ndb_error_kind_name(NdbErrorKind kind) {
  switch (kind) {
    case NdbErrorKind::InvalidNodeIdType: return "InvalidNodeIdType";
    case NdbErrorKind::InvalidNodeIndex: return "InvalidNodeIndex";
    case NdbErrorKind::InvalidUnicodeBlockIndex: return "InvalidUnicodeBlockIndex";
    case NdbErrorKind::InvalidAnsiBlockIndex: return "InvalidAnsiBlockIndex";
    case NdbErrorKind::InvalidAmapStatus: return "InvalidAmapStatus";
    case NdbErrorKind::InvalidNdbVersion: return "InvalidNdbVersion";
    case NdbErrorKind::InvalidNdbCryptMethod: return "InvalidNdbCryptMethod";
    case NdbErrorKind::InvalidNdbHeaderMagicValue: return "InvalidNdbHeaderMagicValue";
    case NdbErrorKind::InvalidNdbHeaderPartialCrc: return "InvalidNdbHeaderPartialCrc";
    case NdbErrorKind::InvalidNdbHeaderMagicClientValue: return "InvalidNdbHeaderMagicClientValue";
    case NdbErrorKind::InvalidNdbHeaderFullCrc: return "InvalidNdbHeaderFullCrc";
    case NdbErrorKind::AnsiPstVersion: return "AnsiPstVersion";
    case NdbErrorKind::InvalidNdbHeaderClientVersion: return "InvalidNdbHeaderClientVersion";
    case NdbErrorKind::InvalidNdbHeaderPlatformCreate: return "InvalidNdbHeaderPlatformCreate";
    case NdbErrorKind::InvalidNdbHeaderPlatformAccess: return "InvalidNdbHeaderPlatformAccess";
    case NdbErrorKind::InvalidNdbHeaderAlignValue: return "InvalidNdbHeaderAlignValue";
    case NdbErrorKind::InvalidNdbHeaderSentinelValue: return "InvalidNdbHeaderSentinelValue";
    case NdbErrorKind::InvalidNdbHeaderReservedValue: return "InvalidNdbHeaderReservedValue";
    case NdbErrorKind::UnicodePstVersion: return "UnicodePstVersion";
    case NdbErrorKind::InvalidNdbHeaderAnsiReservedBytes: return "InvalidNdbHeaderAnsiReservedBytes";
    case NdbErrorKind::MismatchPageTypeRepeat: return "MismatchPageTypeRepeat";
    case NdbErrorKind::InvalidPageType: return "InvalidPageType";
    case NdbErrorKind::UnexpectedPageType: return "UnexpectedPageType";
    case NdbErrorKind::InvalidPageCrc: return "InvalidPageCrc";
    case NdbErrorKind::InvalidDensityListEntryPageNumber: return "InvalidDensityListEntryPageNumber";
    case NdbErrorKind::InvalidDensityListEntryFreeSlots: return "InvalidDensityListEntryFreeSlots";
    case NdbErrorKind::InvalidDensityListEntryCount: return "InvalidDensityListEntryCount";
    case NdbErrorKind::InvalidDensityListPadding: return "InvalidDensityListPadding";
    case NdbErrorKind::InvalidBTreePageLevel: return "InvalidBTreePageLevel";
    case NdbErrorKind::InvalidBTreeEntryCount: return "InvalidBTreeEntryCount";
    case NdbErrorKind::InvalidBTreeEntryMaxCount: return "InvalidBTreeEntryMaxCount";
    case NdbErrorKind::InvalidBTreeEntrySize: return "InvalidBTreeEntrySize";
    case NdbErrorKind::InvalidBTreePagePadding: return "InvalidBTreePagePadding";
    case NdbErrorKind::BTreePageNotFound: return "BTreePageNotFound";
    case NdbErrorKind::InvalidNodeBTreeEntryNodeId: return "InvalidNodeBTreeEntryNodeId";
    case NdbErrorKind::InvalidBlockSize: return "InvalidBlockSize";
    case NdbErrorKind::InvalidBlockCrc: return "InvalidBlockCrc";
    case NdbErrorKind::InvalidUnicodeBlockTrailerId: return "InvalidUnicodeBlockTrailerId";
    case NdbErrorKind::InvalidAnsiBlockTrailerId: return "InvalidAnsiBlockTrailerId";
    case NdbErrorKind::InvalidInternalBlockEncoding: return "InvalidInternalBlockEncoding";
    case NdbErrorKind::InvalidInternalBlockData: return "InvalidInternalBlockData";
    case NdbErrorKind::InvalidInternalBlockType: return "InvalidInternalBlockType";
    case NdbErrorKind::InvalidInternalBlockLevel: return "InvalidInternalBlockLevel";
    case NdbErrorKind::InvalidInternalBlockEntryCount: return "InvalidInternalBlockEntryCount";
    case NdbErrorKind::InvalidSubNodeBlockPadding: return "InvalidSubNodeBlockPadding";
    case NdbErrorKind::SubNodeNotFound: return "SubNodeNotFound";
    case NdbErrorKind::NonDescendingTreeLevel: return "NonDescendingTreeLevel";
    case NdbErrorKind::InvalidCompressedBlock: return "InvalidCompressedBlock";
  }
  // The fallback equals the default kind of NdbError, so a number outside the enum is named like a
  // default error.
  return "InvalidNodeIdType";
}

// Chooses the format by kind. Hex widths such as 02X, 04X and 08X are minimum widths that follow
// the size of the field: a byte 5 prints as 0x05, while a value wider than expected is printed in
// full and not cut. Entry counts and sizes of a BTPAGE are printed in decimal.
std::string NdbError::text() const {
  using K = NdbErrorKind;
  const auto v = value;
  switch (kind) {
    case K::InvalidNodeIdType: return fmt::format("Invalid nidType: 0x{:02X}", v);
    case K::InvalidNodeIndex: return fmt::format("Invalid nidIndex: 0x{:08X}", v);
    case K::InvalidUnicodeBlockIndex: return fmt::format("Invalid bidIndex: 0x{:016X}", v);
    case K::InvalidAnsiBlockIndex: return fmt::format("Invalid bidIndex: 0x{:08X}", v);
    case K::InvalidAmapStatus: return fmt::format("Invalid ROOT fAMapValid: 0x{:02X}", v);
    case K::InvalidNdbVersion: return fmt::format("Invalid HEADER wVer: 0x{:04X}", v);
    case K::InvalidNdbCryptMethod: return fmt::format("Invalid HEADER bCryptMethod: 0x{:02X}", v);
    case K::InvalidNdbHeaderMagicValue: return fmt::format("Invalid HEADER dwMagic: 0x{:08X}", v);
    case K::InvalidNdbHeaderPartialCrc: return fmt::format("Invalid HEADER dwCRCPartial: 0x{:08X}", v);
    case K::InvalidNdbHeaderMagicClientValue: return fmt::format("Invalid HEADER wMagicClient: 0x{:04X}", v);
    case K::InvalidNdbHeaderFullCrc: return fmt::format("Invalid HEADER dwCRCFull: 0x{:08X}", v);
    case K::AnsiPstVersion: return fmt::format("ANSI PST version: 0x{:04X}", v);
    case K::InvalidNdbHeaderClientVersion: return fmt::format("Invalid HEADER wVerClient: 0x{:04X}", v);
    case K::InvalidNdbHeaderPlatformCreate: return fmt::format("Invalid HEADER bPlatformCreate: 0x{:02X}", v);
    case K::InvalidNdbHeaderPlatformAccess: return fmt::format("Invalid HEADER bPlatformAccess: 0x{:02X}", v);
    case K::InvalidNdbHeaderAlignValue: return fmt::format("Invalid HEADER dwAlign: 0x{:08X}", v);
    case K::InvalidNdbHeaderSentinelValue: return fmt::format("Invalid HEADER bSentinel: 0x{:02X}", v);
    case K::InvalidNdbHeaderReservedValue: return fmt::format("Invalid HEADER rgbReserved: 0x{:04X}", v);
    case K::UnicodePstVersion: return fmt::format("Unicode PST version: 0x{:04X}", v);
    case K::InvalidNdbHeaderAnsiReservedBytes: return "Invalid HEADER rgbReserved, ullReserved, dwReserved";
    // Both bytes are shown in the order value, value2: 0x80 and 0x81 give "(0x80, 0x81)".
    case K::MismatchPageTypeRepeat:
      return fmt::format("Mismatch between PAGETRAILER ptype and ptypeRepeat: (0x{:02X}, 0x{:02X})", v, value2);
    case K::InvalidPageType: return fmt::format("Invalid PAGETRAILER ptype: 0x{:02X}", v);
    // The stored number is a page type byte, so it is narrowed back to a byte and printed by name
    // instead of in hex.
    case K::UnexpectedPageType:
      return fmt::format("Invalid PAGETRAILER ptype: {}", page_type_name(static_cast<std::uint8_t>(v)));
    case K::InvalidPageCrc: return fmt::format("Invalid PAGETRAILER dwCRC: 0x{:08X}", v);
    case K::InvalidDensityListEntryPageNumber: return fmt::format("Invalid DLISTPAGEENT dwPageNum: 0x{:X}", v);
    case K::InvalidDensityListEntryFreeSlots: return fmt::format("Invalid DLISTPAGEENT dwFreeSlots: 0x{:04X}", v);
    case K::InvalidDensityListEntryCount: return fmt::format("Invalid DLISTPAGE cbEntDList: 0x{:X}", v);
    case K::InvalidDensityListPadding: return "Invalid DLISTPAGE rgPadding";
    case K::InvalidBTreePageLevel: return fmt::format("Invalid BTPAGE cLevel: 0x{:02X}", v);
    case K::InvalidBTreeEntryCount: return fmt::format("Invalid BTPAGE cEnt: {}", v);
    case K::InvalidBTreeEntryMaxCount: return fmt::format("Invalid BTPAGE cEntMax: {}", v);
    case K::InvalidBTreeEntrySize: return fmt::format("Invalid BTPAGE cbEnt: {}", v);
    case K::InvalidBTreePagePadding: return fmt::format("Invalid BTPAGE dwPadding: 0x{:08X}", v);
    case K::BTreePageNotFound: return fmt::format("BTENTRY not found: 0x{:X}", v);
    case K::InvalidNodeBTreeEntryNodeId: return fmt::format("Invalid NBTENTRY nid: 0x{:X}", v);
    case K::InvalidBlockSize: return fmt::format("Invalid BLOCKTRAILER cb: 0x{:X}", v);
    case K::InvalidBlockCrc: return fmt::format("Invalid BLOCKTRAILER dwCRC: 0x{:08X}", v);
    case K::InvalidUnicodeBlockTrailerId: return fmt::format("Invalid BLOCKTRAILER bid: 0x{:X}", v);
    case K::InvalidAnsiBlockTrailerId: return fmt::format("Invalid BLOCKTRAILER bid: 0x{:X}", v);
    // value holds the crypt method as its byte; the two casts first narrow the 64-bit field and
    // then restore the enum that crypt_method_name() takes.
    case K::InvalidInternalBlockEncoding:
      return fmt::format("Invalid internal block encoding: {}",
                         crypt_method_name(static_cast<NdbCryptMethod>(static_cast<std::uint8_t>(v))));
    // Only internal_block_data() sets io. An error of this kind built with make() has a null
    // pointer, which prints as "None". The inner error appears in its debug form, so its kind is
    // visible as well as its message.
    case K::InvalidInternalBlockData:
      return fmt::format("Invalid internal block data: {}", io ? io->debug() : std::string("None"));
    case K::InvalidInternalBlockType: return fmt::format("Invalid internal block btype: 0x{:02X}", v);
    case K::InvalidInternalBlockLevel: return fmt::format("Invalid internal block cLevel: 0x{:02X}", v);
    case K::InvalidInternalBlockEntryCount: return fmt::format("Invalid internal block cEnt: 0x{:X}", v);
    case K::InvalidSubNodeBlockPadding: return fmt::format("Invalid sub-node tree block dwPadding: 0x{:08X}", v);
    // Node ids are 32 bits wide, so the 64-bit value is narrowed before it is rebuilt as a NodeId
    // for printing.
    case K::SubNodeNotFound:
      return fmt::format("Sub-node not found: {}", NodeId{static_cast<std::uint32_t>(v)}.debug());
    // The arguments are swapped on purpose of the sentence: the child level in value2 comes first,
    // the parent level in value second. A parent at 1 with a child at 2 reads "cLevel 0x02 under a
    // parent at cLevel 0x01".
    case K::NonDescendingTreeLevel:
      return fmt::format("Tree level does not descend: cLevel 0x{:02X} under a parent at cLevel 0x{:02X}", value2,
                         v);
    // value is the declared size and value2 the size the stream gives. With 0x1000 declared,
    // 0x1001 takes the first wording, which names only the declared size, while 0xF00 gives
    // "inflates to 0xF00 of its declared 0x1000 bytes".
    case K::InvalidCompressedBlock:
      return value2 > v ? fmt::format("Invalid compressed block: inflates beyond its declared 0x{:X} bytes", v)
                        : fmt::format("Invalid compressed block: inflates to 0x{:X} of its declared 0x{:X} bytes",
                                      value2, v);
  }
  // Only a kind outside the enum gets here and yields an empty string.
  return {};
}

// Lists the kinds that need their own form and leaves the rest to the default, which prints value
// in decimal. The same InvalidPageType error with 0x80 thus reads "InvalidPageType(128)" here and
// "Invalid PAGETRAILER ptype: 0x80" in text().
std::string NdbError::debug() const {
  using K = NdbErrorKind;
  const auto name = ndb_error_kind_name(kind);
  switch (kind) {
    case K::InvalidNdbHeaderAnsiReservedBytes:
    case K::InvalidDensityListPadding: return std::string(name);
    case K::MismatchPageTypeRepeat: return fmt::format("{}({}, {})", name, value, value2);
    // Here the parent comes first and the fields are labelled, the reverse of the order in text().
    case K::NonDescendingTreeLevel: return fmt::format("{} {{ parent: {}, child: {} }}", name, value, value2);
    case K::UnexpectedPageType:
      return fmt::format("{}({})", name, page_type_name(static_cast<std::uint8_t>(value)));
    case K::InvalidInternalBlockEncoding:
      return fmt::format("{}({})", name,
                         crypt_method_name(static_cast<NdbCryptMethod>(static_cast<std::uint8_t>(value))));
    case K::InvalidInternalBlockData: return fmt::format("{}({})", name, io ? io->debug() : std::string("None"));
    case K::SubNodeNotFound:
      return fmt::format("{}({})", name, NodeId{static_cast<std::uint32_t>(value)}.debug());
    default: return fmt::format("{}({})", name, value);
  }
}

// ---------------------------------------------------------------------------

std::string_view pst_error_kind_name(PstErrorKind kind) {
  switch (kind) {
    case PstErrorKind::OpenedReadOnly: return "OpenedReadOnly";
    case PstErrorKind::NoWriteAccess: return "NoWriteAccess";
    case PstErrorKind::Io: return "Io";
    case PstErrorKind::BorrowedIo: return "BorrowedIo";
    case PstErrorKind::LockError: return "LockError";
    case PstErrorKind::IntegerConversion: return "IntegerConversion";
    case PstErrorKind::NodeDatabaseError: return "NodeDatabaseError";
    case PstErrorKind::AllocationMapPageNotFound: return "AllocationMapPageNotFound";
    case PstErrorKind::InvalidBTreePage: return "InvalidBTreePage";
  }
  return "OpenedReadOnly";
}

// An inner IoError is shown in its debug form, which keeps its kind, whereas an inner NdbError is
// shown by its display text. If the pointer was never set, as after make(), the part behind the
// colon stays empty.
std::string PstError::text() const {
  switch (kind) {
    case PstErrorKind::OpenedReadOnly: return "Opened read-only";
    case PstErrorKind::NoWriteAccess: return fmt::format("Cannot write to file: {}", text_field);
    case PstErrorKind::Io: return fmt::format("I/O error: {}", io ? io->debug() : std::string());
    case PstErrorKind::BorrowedIo: return fmt::format("I/O error: {}", text_field);
    case PstErrorKind::LockError: return "Failed to lock file";
    case PstErrorKind::IntegerConversion: return "Integer conversion failed";
    case PstErrorKind::NodeDatabaseError:
      return fmt::format("Node Database error: {}", ndb ? ndb->text() : std::string());
    case PstErrorKind::AllocationMapPageNotFound: return fmt::format("AllocationMapPage not found: {}", value);
    case PstErrorKind::InvalidBTreePage: return fmt::format("Invalid BTree page: offset: 0x{:X}", value);
  }
  return {};
}

// Uses debug() for both kinds of inner error, so the names nest, as in
// "NodeDatabaseError(InvalidPageType(128))". Numbers are decimal: a page offset that text() shows
// as 0x4400 is 17408 here.
std::string PstError::debug() const {
  const auto name = pst_error_kind_name(kind);
  switch (kind) {
    case PstErrorKind::NoWriteAccess:
    case PstErrorKind::BorrowedIo: return fmt::format("{}(\"{}\")", name, text_field);
    case PstErrorKind::Io: return fmt::format("{}({})", name, io ? io->debug() : std::string());
    case PstErrorKind::NodeDatabaseError: return fmt::format("{}({})", name, ndb ? ndb->debug() : std::string());
    case PstErrorKind::AllocationMapPageNotFound:
    case PstErrorKind::InvalidBTreePage: return fmt::format("{}({})", name, value);
    // Covers OpenedReadOnly, LockError and IntegerConversion, which carry no data, so the name
    // alone is complete.
    default: return std::string(name);
  }
}

// ---------------------------------------------------------------------------

IoError io_error_from_ndb(IoErrorKind kind, NdbError error) {
  // The text must be made before the error is moved. Moving empties the io pointer, and an
  // InvalidInternalBlockData error would then describe its cause as "None".
  std::string text = error.text();
  return IoError::wrap(kind, std::move(error), std::move(text));
}

IoError io_error_from_text(IoErrorKind kind, std::string message) { return IoError(kind, std::move(message)); }

// Both ndb_fail() overloads end here. A check that fails with InvalidPageType and 0x99 gives kind
// InvalidData, the message "Invalid PAGETRAILER ptype: 0x99", and an ndb_error() whose value is
// still 0x99.
IoError ndb_error_into_io_error(NdbError error) { return io_error_from_ndb(IoErrorKind::InvalidData, std::move(error)); }

IoError pst_error_into_io_error(PstError error) {
  // The inner error is const and may be shared, so it is copied. The copy keeps its kind, errno
  // value, payload and location. An Io error without a pointer skips this line and is wrapped like
  // the other kinds below.
  if (error.kind == PstErrorKind::Io && error.io) return *error.io;
  // The message is text_field alone, without the "Cannot write to file: " prefix of text().
  // Nothing is wrapped, so pst_error() returns nullptr on the result.
  if (error.kind == PstErrorKind::NoWriteAccess)
    return IoError(IoErrorKind::PermissionDenied, std::move(error.text_field));
  // As in io_error_from_ndb(), the text is taken before the move, which would empty the string and
  // pointers it is built from.
  std::string text = error.text();
  return IoError::wrap(IoErrorKind::Other, std::move(error), std::move(text));
}

// Reads the error without changing it, so one stored error can be reported many times. The result
// carries only text: neither pst_error() nor ndb_error() finds a value in it, and even an Io error
// becomes kind Other, with its original kind visible only in the message.
IoError pst_error_to_io_error(const PstError& error) {
  if (error.kind == PstErrorKind::NoWriteAccess) return IoError(IoErrorKind::PermissionDenied, error.text_field);
  return IoError(IoErrorKind::Other, error.debug());
}

}  // namespace halvoren::ndb
