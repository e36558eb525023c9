#pragma once
// The whole-store walk that workers use (search, scans, exports, reports):
// every folder from the root with its path and the subject of every
// message, and a note for everything that could not be read. Notes are
// English and never translated.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pst/messaging/store.hpp"
#include "src/evidence/model/pst_store.hpp"

namespace halvoren::browser {

struct WalkedMessage {
  std::string subject;        // "(no subject)" when it cannot be read
  std::string subject_lower;
  std::string sender;         // left empty by the walk, for the caller
  std::string display_to;     // left empty by the walk, for the caller
  std::uint64_t size = 0;     // left 0 by the walk, for the caller
  messaging::EntryId entry_id;
  std::uint32_t node_id = 0;
  bool flagged = false;       // left false by the walk, for the caller
};

struct WalkedFolder {
  std::optional<std::size_t> parent;
  std::string name;
  std::string path;  // parent's path + " / " + name
  std::vector<WalkedMessage> messages;
  std::uint32_t node_id = 0;
};

struct StoreTreeWalk {
  std::vector<WalkedFolder> folders;  // pre-order, root first
  std::vector<std::string> notes;
};

inline constexpr std::size_t kMaxInventoryDepth = 256;

// Fails only when the root cannot be reached ("Root entry ID: ...",
// "Open root folder: ...") or when cancelled ("Cancelled"); the cancel flag
// is read on entry to each folder and before each message and sub-folder.
std::expected<StoreTreeWalk, std::string> walk_store_tree(const OpenedStore& store,
                                                         const std::atomic<bool>& cancel);

// The failure one archive of a multi-archive job records.
struct ArchiveOpenError {
  enum class Kind { OpenFailed, NoUsableStore, Cancelled } kind = Kind::OpenFailed;
  std::string error;  // OpenFailed: the error text
  // "open failed: {e}", "PST has no usable store", "cancelled".
  std::string display() const;
};

}  // namespace halvoren::browser
