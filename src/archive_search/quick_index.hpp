#pragma once
// The quick metadata index of one archive: a small record per message (its
// folder, subject, sender, display To and delivery time) read from the rows
// of the archive's folders as the folder pane lists them, without opening a
// message. Built on a worker of its own per archive; at most 100,000
// entries; the lower-case copies are made here once so that searching never
// folds case again.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <functional>

#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::archive_search {

inline constexpr std::size_t kQuickIndexCap = 100000;
// Entries between two cancel checks within a folder.
inline constexpr std::size_t kQuickIndexCancelEvery = 1024;
// Entries between two count-driven progress reports.
inline constexpr std::size_t kQuickIndexProgressEvery = 500;

struct QuickIndexEntry {
  std::string folder;  // the folder's display name; "(unnamed)" when it has none
  std::string subject_lower, sender_lower, display_to_lower;
  std::string subject;  // as stored, the prefix marker removed; empty when absent
  std::string sender;   // the sent-representing name as stored
  std::uint64_t folder_index = 0;  // position in the source's folders()
  std::int64_t received = 0;       // FILETIME; 0 when absent
  std::uint64_t node_id = 0;       // what the source opens the message by
};

struct CrossArchive {
  std::filesystem::path path;
  std::string name;  // the path's last component, or "(unnamed pst)"
  std::vector<QuickIndexEntry> entries;
  std::vector<std::string> skipped_folders;
  std::int64_t indexed_at = 0;  // FILETIME of the moment the build finished
};

struct QuickIndexProgress {
  std::string text;  // a folder's name, or the truncation text
  std::uint64_t indexed = 0;
};
struct QuickIndexError {
  enum class Kind : std::uint8_t { OpenFailed, NoUsableStore, Cancelled };
  Kind kind = Kind::Cancelled;
  std::string open_error;  // OpenFailed: the opener's own words
  // "open failed: {e}", "PST has no usable store", "cancelled".
  std::string text() const;
};
using QuickIndexEvent = std::variant<QuickIndexProgress, CrossArchive, QuickIndexError>;

// "(unnamed pst)" when the path has no last component or it is not valid UTF-8.
std::string cross_archive_name(const std::filesystem::path& path);

// A subject with its stored prefix marker (U+0001 and the character after
// it) removed; U+0001 alone becomes empty.
std::string without_prefix_marker(std::string_view subject);

// The worker body: opens the archive through `open` and walks the folders
// its folder pane lists (from the top folder, or from the root where the
// store names no usable top folder), sends Progress at
// every folder and every 500 entries, then the finished CrossArchive, or
// one QuickIndexError, each through `send`. Checks `cancel` at each folder
// and before a row while the entry count is a multiple of 1,024.
using QuickIndexSend = std::function<void(QuickIndexEvent)>;
void build_quick_index(const std::filesystem::path& path, const evidence::SourceOpener& open,
                       const QuickIndexSend& send, const platform::CancelFlag& cancel,
                       std::size_t cap = kQuickIndexCap);

}  // namespace halvoren::archive_search
