#pragma once
// The message store of an opened PST or OST file (node 0x21) and the
// interfaces of the objects reached through it.
//
// Every messaging object is a shared object. A child holds a strong handle
// to its store (an attachment to its message); the store holds only a weak
// reference to itself and a strong handle to the file. None of these
// objects is shared between threads: a worker opens the file again by path
// (`open_store_at`) and uses its own store.
//
//   auto store = open_store_at(path);
//   auto root = ipm_sub_tree_entry_id((*store)->store_properties());
//   auto folder = (*store)->store_open_folder(*root);
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pst/ltp/errors.hpp"
#include "pst/ltp/property_value.hpp"
#include "pst/ltp/table_context.hpp"
#include "pst/ndb/error.hpp"
#include "pst/ndb/ids.hpp"
#include "pst/ndb/pst_file.hpp"

namespace halvoren::messaging {

using ltp::MessagingError;
using ltp::MessagingErrorKind;
using ltp::PropertyMap;
using ltp::PropertyType;
using ltp::PropertyValue;
using ndb::IoError;
using ndb::IoErrorKind;
using ndb::NodeId;
template <class T>
using Result = ndb::IoResult<T>;

// A shared, read-only table of a folder or message.
using TableHandle = std::shared_ptr<const ltp::TableContext>;
// The property ids to read: none means every property; an empty list none.
using PropertyIds = std::optional<std::vector<std::uint16_t>>;

// Identifies a folder or message of one store.
struct EntryId {
  std::array<std::uint8_t, 16> record_key{};
  NodeId node_id;
  friend bool operator==(const EntryId&, const EntryId&) = default;
};

// The 24-byte form: four zero flag bytes, the record key, the node id (LE).
std::array<std::uint8_t, 24> entry_id_to_bytes(const EntryId& id);
// Parses the byte form: fewer than 4 bytes or (with zero flags) fewer than
// 24 is the end-of-data error; non-zero flags fail with InvalidEntryIdFlags.
// Bytes after the 24th are ignored.
Result<EntryId> parse_entry_id(std::span<const std::uint8_t> bytes);

class PstFolder;
class PstMessage;
class PstNamedPropertyMap;
class PstSearchUpdateQueue;

class PstStore {
 public:
  virtual ~PstStore() = default;

  virtual ndb::PstFormat format() const = 0;
  // Every property of the store node, read once at opening.
  virtual const PropertyMap& store_properties() const = 0;
  // The root folder's hierarchy table (node 0x12D), read once; a failed
  // read fails every call with StoreRootHierarchyTableFailed.
  virtual Result<TableHandle> store_root_hierarchy_table() = 0;
  // HEADER dwUnique, read from the file on every call.
  virtual std::uint32_t store_header_unique() const = 0;
  virtual Result<std::shared_ptr<PstFolder>> store_open_folder(const EntryId& id) = 0;
  virtual Result<std::shared_ptr<PstMessage>> store_open_message(const EntryId& id,
                                                                 const PropertyIds& ids = std::nullopt) = 0;
  virtual Result<std::shared_ptr<PstNamedPropertyMap>> store_named_property_map() = 0;
  virtual Result<std::shared_ptr<PstSearchUpdateQueue>> store_search_update_queue() = 0;

  // Why the store's own node (0x21) was not read, for a store opened without
  // it: the node B-tree page that holds it did not read and was stepped over
  // (the 4 KB layout's walk). Its properties are then empty and its record
  // key unknown; the entry ids of such a store carry sixteen zero bytes.
  virtual const std::optional<std::string>& store_not_read() const = 0;
  // The opened file the store reads from.
  virtual const std::shared_ptr<ndb::PstFile>& file() const = 0;
  // A new strong handle to this store; empty once the store is gone.
  virtual std::shared_ptr<PstStore> strong_handle() = 0;
};

// Opening takes the file over (released on failure). The file's layout
// must match: an ANSI file given to open_unicode_store (or the reverse)
// fails with InvalidInput. A store node that cannot be read fails the open,
// except when the page of the node B-tree that would hold it was stepped
// over by the opening walk: the store then opens without its properties
// (store_not_read), and what the other pages hold can still be reached.
Result<std::shared_ptr<PstStore>> open_unicode_store(std::shared_ptr<ndb::PstFile> file);
Result<std::shared_ptr<PstStore>> open_ansi_store(std::shared_ptr<ndb::PstFile> file);
// Picks the store kind by the file's layout.
Result<std::shared_ptr<PstStore>> open_store(std::shared_ptr<ndb::PstFile> file);
// Opens the file read-only by path and its store: what each worker does.
Result<std::shared_ptr<PstStore>> open_store_at(const std::filesystem::path& path);

// Accessors on the store's properties.
Result<std::array<std::uint8_t, 16>> store_record_key(const PropertyMap& props);
Result<EntryId> make_store_entry_id(const PropertyMap& props, NodeId node_id);
// The record key this store's entry ids carry: its PR_RECORD_KEY, or zeros
// for a store whose own node was not read (see store_not_read).
Result<std::array<std::uint8_t, 16>> store_entry_key(const PstStore& store);
Result<EntryId> make_store_entry_id(const PstStore& store, NodeId node_id);
Result<std::string> store_display_name(const PropertyMap& props);
Result<EntryId> ipm_sub_tree_entry_id(const PropertyMap& props);

// The UTF-8 text of a String8 or Unicode value, or nothing for another
// type. String8 text goes through the one 8-bit conversion of the reader:
// the code page given (see declared_codepage), else Windows-1252.
std::optional<std::string> value_text(const PropertyValue& value,
                                      std::optional<std::uint32_t> codepage = std::nullopt);
// The code page an object declares for its 8-bit text: PidTagMessageCodepage
// (0x3FFD), else PidTagInternetCodepage (0x3FDE); nothing when neither is an
// Integer32.
std::optional<std::uint32_t> declared_codepage(const PropertyMap& props);

}  // namespace halvoren::messaging
