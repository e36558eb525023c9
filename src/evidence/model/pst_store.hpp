#pragma once
// Store access over the PST messaging layer: opening a PST or OST by path
// (each worker opens its own), folders as FolderHandle, contents tables as
// RowSource (the message rows of the message list).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "pst/ltp/paged_table.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/ndb/error.hpp"
#include "pst/messaging/store.hpp"
#include "src/evidence/model/evidence_names.hpp"
#include "src/evidence/model/folder_rows.hpp"
#include "src/evidence/model/folder_tree.hpp"
#include "src/evidence/model/open_workers.hpp"

namespace halvoren::browser {

enum class StoreKind { Unicode, Ansi, Unicode4k };  // Unicode4k: the newer OST layout (4 KB pages)

struct OpenedStore {
  StoreKind kind = StoreKind::Unicode;
  std::shared_ptr<messaging::PstStore> store;
};

struct StoreOpenError {
  std::string text;  // display text
  int os_code = 0;   // errno of an operating-system error, else 0
  bool not_a_pst = false;  // the file does not begin with "!BDN"
  // The file ran out of bytes (end of data) inside the structure at this
  // place, when the node database knows it.
  bool end_of_data = false;
  std::optional<ndb::NdbLocation> location;
  // The node database's own refusal (a checksum, a field value), when the
  // failure was one.
  std::optional<ndb::NdbErrorKind> ndb_kind;
};

// Probes the first 12 bytes and runs the reader(s) the format version
// names. The file is opened read-only.
std::expected<OpenedStore, StoreOpenError> open_pst_store(const std::filesystem::path& path);
std::expected<OpenedStore, StoreOpenError> open_unicode_pst_path(const std::filesystem::path& path);
std::expected<OpenedStore, StoreOpenError> open_ansi_pst_path(const std::filesystem::path& path);

// Opens the store of the evidence file again, for a worker: over a duplicate
// of the file's descriptor, with the reader the first open used.
using StoreOpener = std::function<std::expected<OpenedStore, StoreOpenError>()>;
StoreOpener worker_store_opener(std::shared_ptr<const EvidenceFile> file, StoreKind kind);
// Opens the store from an open evidence file (the reader(s) the format
// version names), over a duplicate of its descriptor.
std::expected<OpenedStore, StoreOpenError> open_pst_store(const EvidenceFile& file);

// A folder of an opened store. The handle keeps the store alive. With an
// opener, its contents can also be read on a worker (ContentsAccess::worker_rows).
std::shared_ptr<FolderHandle> make_folder_handle(std::shared_ptr<messaging::PstStore> store,
                                                 std::shared_ptr<messaging::PstFolder> folder,
                                                 StoreOpener worker_opener = {});

// The folder every walk of a store starts from (folder pane, index, search,
// marks, reports, recovery): the IPM sub-tree root, or, when the store names
// no top folder that opens, the store's root folder (node 0x122).
struct TopFolder {
  std::shared_ptr<FolderHandle> folder;
  bool from_root = false;  // the store names no usable top folder
};
inline constexpr std::uint32_t kRootFolderNodeId = 0x122;
std::expected<TopFolder, std::string> top_folder(const std::shared_ptr<messaging::PstStore>& store,
                                                StoreOpener worker_opener = {});

// A store's label and folder tree as the folder pane lists it, walked from
// the top folder (what the open reads on its worker, and what every source
// of the evidence context lists).
struct StoreTree {
  std::string label;  // the store's display name; empty: unnamed
  std::shared_ptr<FolderHandle> top;
  bool from_root = false;
  std::vector<FolderEntry> folders;
  std::optional<std::string> top_not_read;  // the top folder's own sub-folder table was not read
  std::optional<std::string> top_error;     // no top folder opened (neither the named one nor the root)
};
StoreTree read_store_tree(const OpenedStore& store, StoreOpener worker_opener = {});

// For the message-id index worker: opens the file again on the worker's
// thread and gives its IPM sub-tree root.
RootOpener pst_root_opener(std::filesystem::path path);

// The message rows of a contents table (see RowSource). Unreadable rows
// are counted in RowBatch::unreadable.
RowBatch read_folder_rows(const messaging::PstStore& store, ltp::PagedTable& table,
                          std::uint64_t start, std::optional<std::uint64_t> limit,
                          std::vector<MessageRow>& out);

// The entry id that opens a row's message (the store's record key and the
// row's node id).
messaging::EntryId row_entry_id(const MessageRow& row);

}  // namespace halvoren::browser
