#pragma once
// How the search reaches an archive. Every thread of a search (the
// coordinator's walk, each worker, the fallback rescan) opens a reader of
// its own through ArchiveAccess::open(), so no handle is shared between
// threads. Today the PST/OST store stack backs it (pst_access.hpp, over a
// duplicate of the open evidence file's descriptor); the interface is kept
// small so that the evidence context's own source can back it later.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/archive_search/message_test.hpp"
#include "src/archive_search/records.hpp"

namespace halvoren::archive_search {

// A folder of the walk: its ordinal is its index in the folder pane.
struct SearchFolder {
  std::string name;
  std::uint64_t ordinal = 0;
  std::uint32_t node_id = 0;
};

// A row of a folder's contents table with the texts the list shows.
struct IndexRow {
  std::uint32_t node_id = 0;
  std::string subject, sender, display_to;
  std::int64_t received = 0;
};

struct FolderRows {
  std::vector<IndexRow> rows;          // texts filled only when asked for
  std::uint64_t unreadable = 0;        // rows that could not be read
  std::optional<std::string> not_read; // the table itself could not be read
};

class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  // The folder walk from the top folder, in pane order; a folder reachable
  // under two parents is listed once.
  virtual std::vector<SearchFolder> folders() = 0;
  virtual FolderRows folder_rows(const SearchFolder& folder, bool with_texts) = 0;
  // The rows folder_rows(folder, false) lists, handed to `take` in pieces of
  // about `piece_rows` as they are read (a long folder is searched while it
  // is listed); `take` returns false to stop the listing. The result holds
  // the counts and the table's error, no rows.
  virtual FolderRows folder_rows_in_pieces(const SearchFolder& folder, std::size_t piece_rows,
                                           const std::function<bool(const std::vector<IndexRow>&)>& take) {
    (void)piece_rows;
    FolderRows all = folder_rows(folder, false);
    FolderRows r;
    r.unreadable = all.unreadable;
    r.not_read = std::move(all.not_read);
    if (!r.not_read && !all.rows.empty()) take(all.rows);
    return r;
  }
  // The message by node id, or why it cannot be opened. `folder` is the
  // label its folder field reads.
  virtual std::expected<std::unique_ptr<SearchMessage>, std::string> open_message(std::uint32_t node_id,
                                                                                  std::string_view folder) = 0;
  // A hint: messages are about to be opened to have their bodies read
  // (the body option is on), so a reader may read the body with the
  // header in one pass.
  virtual void read_bodies_at_open(bool) {}
  // Every message node of the archive (normal and associated), in node
  // database order; the messages no folder lists are found from it.
  virtual std::vector<std::uint32_t> message_nodes() { return {}; }
  // The preview of one message, or none.
  virtual std::optional<HitPreview> preview(std::uint32_t node_id) = 0;
};

class ArchiveAccess {
 public:
  virtual ~ArchiveAccess() = default;
  // A reader of the calling thread's own.
  virtual std::expected<std::unique_ptr<ArchiveReader>, std::string> open() const = 0;
  // The archive's path for notes and custody texts.
  virtual std::string describe() const = 0;
};
using SharedAccess = std::shared_ptr<const ArchiveAccess>;

}  // namespace halvoren::archive_search
