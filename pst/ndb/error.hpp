#pragma once
// Error values of the node database.
//
// Every public operation of the PST library reports failure as an IoError:
// a kind from the usual set of input/output error kinds plus either a plain
// message or a wrapped error value (NdbError, PstError, or an error of a
// higher layer) whose text serves as the message. The wrapped value can be
// taken back out with IoError::get<E>() (or ndb_error() / pst_error()).
//
//   auto page = read_unicode_nbt_page(stream, root);
//   if (!page) {
//     if (const NdbError* e = page.error().ndb_error())
//       ... e->kind == NdbErrorKind::InvalidPageCrc ...
//     fmt::print("{}\n", page.error().message());
//   }
#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::ndb {

struct NdbError;
struct PstError;

// The structure of the file a read failed in, with its file offset, so a
// caller can say "the file ends at byte n, inside the page at 0x4400".
enum class NdbStructure : std::uint8_t { Header, Page, Block, DataTree, SubNodeTree };
// "header", "page", "block", "data tree", "sub-node tree".
std::string_view ndb_structure_name(NdbStructure structure);
struct NdbLocation {
  NdbStructure structure = NdbStructure::Header;
  std::uint64_t offset = 0;
  friend bool operator==(const NdbLocation&, const NdbLocation&) = default;
};

// The standard set of input/output error kinds.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};
std::string_view io_error_kind_name(IoErrorKind kind);

class IoError {
 public:
  IoError() = default;
  // A plain message.
  IoError(IoErrorKind kind, std::string message);

  // An operating-system error (errno value); the kind is derived from it.
  static IoError from_os(int code);
  // Running out of bytes: kind UnexpectedEof, "failed to fill whole buffer".
  static IoError unexpected_eof();
  // A short write: kind WriteZero, "failed to write whole buffer".
  static IoError write_zero();

  // Wraps an error value unchanged; `text` is its display text.
  template <class E>
  static IoError wrap(IoErrorKind kind, E value, std::string text) {
    IoError e(kind, std::move(text));
    e.payload_ = std::make_shared<std::any>(std::move(value));
    return e;
  }

  IoErrorKind kind() const { return kind_; }
  // The message: the plain message, the wrapped error's text, or for an
  // operating-system error the system's description.
  const std::string& message() const { return message_; }
  // The errno value of an operating-system error, else 0.
  int os_code() const { return os_code_; }

  // The wrapped value of type E, or nullptr.
  template <class E>
  const E* get() const {
    return payload_ ? std::any_cast<E>(payload_.get()) : nullptr;
  }
  const NdbError* ndb_error() const;
  const PstError* pst_error() const;

  // Where in the file the failure happened: the innermost structure read.
  // The first location given sticks; outer readers do not overwrite it.
  const std::optional<NdbLocation>& location() const { return location_; }
  IoError& at(NdbStructure structure, std::uint64_t offset) {
    if (!location_) location_ = NdbLocation{structure, offset};
    return *this;
  }

  // Detailed diagnostic form: the kind and, for an operating-system error,
  // the code and the system's message, e.g.
  //   Os { code: 2, kind: NotFound, message: "No such file or directory" }
  //   Custom { kind: InvalidData, error: "Invalid PAGETRAILER dwCRC: 0x1234ABCD" }
  //   Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }
  std::string debug() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::string message_;
  int os_code_ = 0;
  std::shared_ptr<std::any> payload_;
  std::optional<NdbLocation> location_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// ---------------------------------------------------------------------------
// NdbError: every check of the header, pages, B-trees, blocks and ids.

enum class NdbErrorKind : std::uint8_t {
  InvalidNodeIdType,                  // u8
  InvalidNodeIndex,                   // u32
  InvalidUnicodeBlockIndex,           // u64
  InvalidAnsiBlockIndex,              // u32
  InvalidAmapStatus,                  // u8
  InvalidNdbVersion,                  // u16
  InvalidNdbCryptMethod,              // u8
  InvalidNdbHeaderMagicValue,         // u32
  InvalidNdbHeaderPartialCrc,         // u32
  InvalidNdbHeaderMagicClientValue,   // u16
  InvalidNdbHeaderFullCrc,            // u32
  AnsiPstVersion,                     // u16
  InvalidNdbHeaderClientVersion,      // u16
  InvalidNdbHeaderPlatformCreate,     // u8
  InvalidNdbHeaderPlatformAccess,     // u8
  InvalidNdbHeaderAlignValue,         // u32
  InvalidNdbHeaderSentinelValue,      // u8
  InvalidNdbHeaderReservedValue,      // u16
  UnicodePstVersion,                  // u16
  InvalidNdbHeaderAnsiReservedBytes,  // none
  MismatchPageTypeRepeat,             // u8 ptype (value), u8 ptypeRepeat (value2)
  InvalidPageType,                    // u8
  UnexpectedPageType,                 // PageType (as its byte)
  InvalidPageCrc,                     // u32
  InvalidDensityListEntryPageNumber,  // u32
  InvalidDensityListEntryFreeSlots,   // u16
  InvalidDensityListEntryCount,       // u64
  InvalidDensityListPadding,          // none
  InvalidBTreePageLevel,              // u8
  InvalidBTreeEntryCount,             // u64
  InvalidBTreeEntryMaxCount,          // u8
  InvalidBTreeEntrySize,              // u8
  InvalidBTreePagePadding,            // u32
  BTreePageNotFound,                  // u64
  InvalidNodeBTreeEntryNodeId,        // u64
  InvalidBlockSize,                   // u16
  InvalidBlockCrc,                    // u32
  InvalidUnicodeBlockTrailerId,       // u64
  InvalidAnsiBlockTrailerId,          // u32
  InvalidInternalBlockEncoding,       // NdbCryptMethod (as its byte)
  InvalidInternalBlockData,           // IoError (io)
  InvalidInternalBlockType,           // u8
  InvalidInternalBlockLevel,          // u8
  InvalidInternalBlockEntryCount,     // u16
  InvalidSubNodeBlockPadding,         // u32
  SubNodeNotFound,                    // NodeId
  NonDescendingTreeLevel,             // parent (value), child (value2)
  InvalidCompressedBlock,             // declared inflated size (value), bytes the stream gives (value2)
};
std::string_view ndb_error_kind_name(NdbErrorKind kind);

struct NdbError {
  NdbErrorKind kind = NdbErrorKind::InvalidNodeIdType;
  // The variant's field: the value that failed the check (the value found,
  // or the value computed where a checksum is compared).
  std::uint64_t value = 0;
  // Second field: ptypeRepeat of MismatchPageTypeRepeat, the child level of
  // NonDescendingTreeLevel.
  std::uint64_t value2 = 0;
  // The wrapped error of InvalidInternalBlockData.
  std::shared_ptr<const IoError> io;

  static NdbError make(NdbErrorKind kind, std::uint64_t value = 0, std::uint64_t value2 = 0) {
    return NdbError{kind, value, value2, nullptr};
  }
  static NdbError non_descending(std::uint8_t parent, std::uint8_t child) {
    return make(NdbErrorKind::NonDescendingTreeLevel, parent, child);
  }
  static NdbError internal_block_data(IoError inner) {
    NdbError e = make(NdbErrorKind::InvalidInternalBlockData);
    e.io = std::make_shared<const IoError>(std::move(inner));
    return e;
  }

  // The display text, e.g. "Invalid PAGETRAILER dwCRC: 0x1234ABCD".
  std::string text() const;
  // The diagnostic form: variant name and fields, e.g. "InvalidPageCrc(305441741)".
  std::string debug() const;
  // An NdbError exposes no inner cause.
  const void* cause() const { return nullptr; }
};

// ---------------------------------------------------------------------------
// PstError: raised by the opened file when it is asked to write, to lock
// itself or to walk its B-trees for the write pass.

enum class PstErrorKind : std::uint8_t {
  OpenedReadOnly,             // none
  NoWriteAccess,              // text
  Io,                         // IoError
  BorrowedIo,                 // text
  LockError,                  // none
  IntegerConversion,          // none
  NodeDatabaseError,          // NdbError
  AllocationMapPageNotFound,  // u64 index of the AMap page
  InvalidBTreePage,           // u64 file offset of the page
};
std::string_view pst_error_kind_name(PstErrorKind kind);

struct PstError {
  PstErrorKind kind = PstErrorKind::OpenedReadOnly;
  std::uint64_t value = 0;
  std::string text_field;
  std::shared_ptr<const IoError> io;
  std::shared_ptr<const NdbError> ndb;

  static PstError make(PstErrorKind kind, std::uint64_t value = 0) {
    PstError e;
    e.kind = kind;
    e.value = value;
    return e;
  }
  static PstError with_text(PstErrorKind kind, std::string text) {
    PstError e = make(kind);
    e.text_field = std::move(text);
    return e;
  }
  static PstError from_io(IoError io) {
    PstError e = make(PstErrorKind::Io);
    e.io = std::make_shared<const IoError>(std::move(io));
    return e;
  }
  static PstError from_ndb(NdbError ndb) {
    PstError e = make(PstErrorKind::NodeDatabaseError);
    e.ndb = std::make_shared<const NdbError>(std::move(ndb));
    return e;
  }

  std::string text() const;
  std::string debug() const;
  // Io exposes its IoError, NodeDatabaseError its NdbError; others none.
  const IoError* cause_io() const { return kind == PstErrorKind::Io ? io.get() : nullptr; }
  const NdbError* cause_ndb() const {
    return kind == PstErrorKind::NodeDatabaseError ? ndb.get() : nullptr;
  }
};

// ---------------------------------------------------------------------------
// Wrappers into IoError. Each moves the error value in unchanged.

IoError io_error_from_ndb(IoErrorKind kind, NdbError error);
IoError io_error_from_text(IoErrorKind kind, std::string message);
// Every NdbError leaves the library this way: kind InvalidData.
IoError ndb_error_into_io_error(NdbError error);

// Taking a PstError: Io yields its IoError; NoWriteAccess a PermissionDenied
// error with its text; every other variant kind Other wrapping the PstError.
IoError pst_error_into_io_error(PstError error);
// From a PstError that stays where it is (the stored writer error of a
// read-only file): NoWriteAccess gives PermissionDenied with a copy of its
// text, every other variant kind Other whose message is the diagnostic form
// (so a read-only file reports "OpenedReadOnly").
IoError pst_error_to_io_error(const PstError& error);

// Adds the location to a failed result (kept when one is already there).
template <class T>
IoResult<T> located(IoResult<T> result, NdbStructure structure, std::uint64_t offset) {
  if (!result) result.error().at(structure, offset);
  return result;
}

// Shorthand used by the readers.
inline std::unexpected<IoError> ndb_fail(NdbErrorKind kind, std::uint64_t value = 0,
                                         std::uint64_t value2 = 0) {
  return std::unexpected(ndb_error_into_io_error(NdbError::make(kind, value, value2)));
}
inline std::unexpected<IoError> ndb_fail(NdbError error) {
  return std::unexpected(ndb_error_into_io_error(std::move(error)));
}

}  // namespace halvoren::ndb
