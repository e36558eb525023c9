#pragma once
// Marks of loose messages (a folder of .msg/.eml files, an OLM archive, one
// message file opened as evidence). Each message gets a 31-bit id from its
// listing key (loose_file_id with the smallest salt not taken by another
// key); the marks are kept by that id in an ordinary MarkStore bound at
// once to the source's path identity. `file_by_id` tells where each id's
// message lives; a shared read-only snapshot of it is handed to workers
// and to the Marked emails workspace.
//
// Keys are the entries' relative paths with forward slashes; the single
// message opened as evidence uses the key ".". The callers write the
// custody lines of marking; these operations write none.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/loose/folder_scan.hpp"
#include "src/marks/mark_store.hpp"

namespace halvoren::marks {

struct LooseFileRef {
  std::filesystem::path path;  // the message file, or the OLM archive of a member
  std::string key;             // listing key (forward slashes)
  std::optional<std::string> member;
  loose::LooseMessageKind kind = loose::LooseMessageKind::Eml;
};
using LooseSnapshot = std::map<std::uint32_t, LooseFileRef>;

struct LooseMarkStore {
  MarkStore store;
  std::filesystem::path opened_path;
  std::map<std::string, std::uint32_t> id_by_key;
  std::map<std::uint32_t, std::string> key_by_id;  // every id given, and its key
  std::map<std::uint32_t, std::size_t> index_by_id;
  LooseSnapshot file_by_id;
  std::shared_ptr<const LooseSnapshot> snapshot;
};

// A store for the source at `path`, bound to its path identity (its saved
// marks are loaded at once); `marks_dir` none: the default folder.
LooseMarkStore bind_loose_folder_marks(const std::filesystem::path& path,
                                       std::optional<std::filesystem::path> marks_dir = std::nullopt);
LooseFileRef loose_file_ref(const loose::EmailEntry& entry);
// The part of the key before its last slash or backslash ("" when none).
std::string loose_key_folder(const LooseFileRef& ref);
// The message's id, registering it when needed.
std::uint32_t loose_file_mark_id(LooseMarkStore& s, const loose::EmailEntry& entry);
// The id of a key already given one.
std::optional<std::uint32_t> loose_id_of(const LooseMarkStore& s, std::string_view key);
bool mark_loose_file(LooseMarkStore& s, std::string_view key);
bool unmark_loose_file(LooseMarkStore& s, std::string_view key);
bool is_loose_file_marked(const LooseMarkStore& s, std::string_view key);
// Registers a newly read listing; a marked message whose id moved keeps
// its mark under the new id (with the time of the move).
void adopt_loose_listing(LooseMarkStore& s, const std::vector<loose::EmailEntry>& entries);
std::shared_ptr<const LooseSnapshot> loose_marks_snapshot(LooseMarkStore& s);
// Marked ids whose files are in the current listing (the rail's count).
std::size_t loose_marked_listed(const LooseMarkStore& s);

}  // namespace halvoren::marks
