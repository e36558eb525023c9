#pragma once
// An opened folder (NID_TYPE NormalFolder or SearchFolder): its properties,
// read at opening, and its three tables, each read on first use and kept.
//
// A table that is not there is "none". A table that is there but cannot be
// read is also "none" to the table operation, but its error is kept and
// given by folder_table_error(), so that a caller can say "contents not
// read: <reason>" instead of showing an empty folder.
#include <memory>

#include "pst/messaging/store.hpp"

namespace halvoren::messaging {

enum class FolderTable : std::uint8_t {
  Hierarchy = 0x0D,
  Contents = 0x0E,
  AssociatedContents = 0x0F,
};

class PstFolder {
 public:
  virtual ~PstFolder() = default;

  virtual std::shared_ptr<PstStore> folder_store() const = 0;
  virtual const PropertyMap& folder_properties() const = 0;
  virtual NodeId folder_node_id() const = 0;
  // The table, or null when it is absent or could not be read. The
  // hierarchy table is kept for the folder's life; a contents table only
  // while its readers hold it (a folder of 50,000 messages holds tens of MB
  // of rows): asked for again while held, the same table comes back; once
  // let go, it is read again.
  virtual TableHandle folder_hierarchy_table() = 0;
  virtual TableHandle folder_contents_table() = 0;
  virtual TableHandle folder_associated_contents_table() = 0;
  TableHandle folder_table(FolderTable which);
  // Why a table is none when its node is there but it could not be read
  // (damaged B-tree page, damaged table, busy lock); null when the table
  // was read or its node is simply absent. Reads the table if not yet read.
  virtual const IoError* folder_table_error(FolderTable which) = 0;
};

// Called by store_open_folder with the store's strong handle.
Result<std::shared_ptr<PstFolder>> open_unicode_folder(std::shared_ptr<PstStore> store, const EntryId& id);
Result<std::shared_ptr<PstFolder>> open_ansi_folder(std::shared_ptr<PstStore> store, const EntryId& id);

// PidTagEntryId and PidTagFolderType are added to every folder's map.
inline constexpr std::uint16_t kPidTagEntryId = 0x0FFF;
inline constexpr std::uint16_t kPidTagFolderType = 0x3601;

Result<std::string> folder_display_name(const PropertyMap& props);
Result<std::int32_t> folder_content_count(const PropertyMap& props);
Result<bool> folder_has_subfolders(const PropertyMap& props);

}  // namespace halvoren::messaging
