#pragma once
// The marks of one archive in memory. Every way of marking (the store's
// message list, the loose list, the reading pane, the Marked emails
// workspace, and later the find window and the review import) ends in
// these operations, which keep the archive's marks file up to date after
// every change.
//
// Until the archive's identity (its SHA-256) is known the store keeps the
// marks in memory and remembers every request as pending; binding loads
// the saved marks of the identity and replays the pending requests over
// them, so neither the saved marks nor the ones made meanwhile are lost.
//
// A failed save sets `status_text` and is tried again at the next change;
// a marks file that could not be read, or belongs to another identity,
// blocks writing (`write_blocked`) until the store is bound anew, so that
// file is never overwritten.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/uicore/local_text.hpp"

namespace halvoren::marks {

struct MarkStore {
  std::optional<std::string> source_sha256;  // the identity; none until bound
  std::optional<std::string> source_path;    // display text of the archive's path
  std::optional<uicore::LocalText> status_text;
  std::optional<std::string> save_error;     // why the last save failed (none: it was written)
  bool write_blocked = false;                // the saved file was unreadable or not ours
  std::optional<std::filesystem::path> marks_dir;  // none: the default folder
  std::set<std::uint32_t> marked;
  std::map<std::uint32_t, std::int64_t> marked_at;  // unix seconds of marking
  std::map<std::uint32_t, bool> pending;            // requests made before binding
  std::uint64_t change_count = 0;
};

// Whole seconds since 1970 (0 before 1970).
std::int64_t unix_now();

MarkStore new_mark_store();
// Marks or unmarks one message; returns whether `marked` changed. Does not
// save: a caller changing several marks raises change_count once and saves
// once itself.
bool set_mark(MarkStore& store, std::uint32_t node, bool mark);
bool set_mark_and_save(MarkStore& store, std::uint32_t node, bool mark);
// set_mark for each id; one raise of change_count and one save when
// anything changed. Returns how many changed.
std::size_t set_marks_many(MarkStore& store, const std::vector<std::uint32_t>& nodes, bool mark);
bool is_marked(const MarkStore& store, std::uint32_t node);
// Gives the store its identity and loads the saved marks, replaying the
// pending requests over them.
void bind_marks_to_archive(MarkStore& store, const std::string& identity, const std::string& path_text);
// Writes the marks file (nothing without identity or while blocked).
void save_marks(MarkStore& store);
// The marks folder of the store (its own, else the default).
std::optional<std::filesystem::path> store_marks_dir(const MarkStore& store);

// The marks of a parked store handed to the fresh store of the same
// archive when it opens again: every marked id with its marking time, and
// every pending unmark; one change, one save.
void adopt_parked_store(MarkStore& fresh, const MarkStore& parked);

}  // namespace halvoren::marks
