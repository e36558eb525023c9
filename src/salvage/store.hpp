#pragma once
// The reconstructed store: folders and messages that surviving node index
// entries describe, then what the block scan adds (message records no
// surviving index points to, and folder records whose link to a folder is
// lost). Nothing is guessed, and anything whose folder is lost is kept
// under "No folder".
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/salvage/items.hpp"

namespace halvoren::salvage {

struct ReconstructedFolder {
  std::string name;
  std::vector<ReconstructedItem> items;
  std::optional<std::string_view> inferred_name;  // "Contacts", "Calendar", "Notes", "Tasks", "Journal"
  std::uint32_t nid = 0;
  bool has_own_record = false;
};

struct OrphanFolderName {
  std::string name;
  std::optional<std::uint32_t> stated_count;  // PidTagContentCount when the record was written
  friend bool operator==(const OrphanFolderName&, const OrphanFolderName&) = default;
};

struct ReconstructedStore {
  std::vector<ReconstructedFolder> folders;  // root (0x122) first, then by nid; only folders with items
  std::vector<ReconstructedItem> unfiled;    // "No folder"
  std::vector<OrphanFolderName> orphan_folder_names;
  std::uint64_t full = 0;
  std::uint64_t partial = 0;
  std::uint64_t stub = 0;
  std::uint64_t orphaned = 0;
  std::uint64_t block_scan = 0;
  std::uint64_t block_scan_stale_copies = 0;
};

// What makes two items copies of each other: the header fields, the body
// (held as its SHA-256, so the keys of a large store stay small) and the
// attachment names.
using ItemDedupKey = std::tuple<std::optional<std::uint64_t>, std::optional<std::string>, std::optional<std::string>,
                                std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                                std::vector<std::optional<std::string>>>;
ItemDedupKey item_dedup_key(const ReconstructedItem& item);

// "(folder 0x" + nid in upper-case hexadecimal + ")".
std::string unnamed_folder_name(std::uint32_t nid);

std::optional<std::string_view> folder_kind_for_class(std::string_view message_class);

// Removes empty and system names and names equal to a folder with its own record.
void drop_system_folder_names(std::vector<OrphanFolderName>& names, const std::vector<ReconstructedFolder>& folders);

// `cancel` (the board's flag) is read per node and per block-scan
// candidate; a store cut short by it is incomplete and is not to be shown.
ReconstructedStore reconstruct_store(const SalvageScan& scan, const platform::CancelFlag* cancel = nullptr);

}  // namespace halvoren::salvage
