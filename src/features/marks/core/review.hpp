#pragma once
// The Marked emails workspace without its drawing: the rows of every
// marked message of every archive (located on a job), the view over them
// (search, archive filter, attachments-only, sort), ticks and cursor, the
// last removal with its Undo, and the custody lines waiting to be written.
// The window draws from this state and writes requests into
// MarkedReviewActions; `show_marked_review`'s steps carry them out.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/archive_search/records.hpp"

namespace halvoren::marks_feature {

struct ArchiveKey {
  std::filesystem::path path;
  std::string name;          // last path component, or "(archive)"
  bool loose_folder = false;  // the loose source open in the main window
};

struct MarkedRowKey {
  std::uint64_t archive = 0;  // position in `archives`
  std::uint32_t node_id = 0;
  auto operator<=>(const MarkedRowKey&) const = default;
};

struct MarkedRow {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> marked_at;
  std::string folder, subject, from_name, from_address, to;
  std::vector<std::string> attachment_names;
  std::string subject_key, search_blob;
  std::uint64_t archive = 0;
  std::uint64_t folder_ref = 0;  // the folder's node id (0 for a loose message)
  std::int64_t date = 0;         // FILETIME
  std::uint32_t node_id = 0;
  bool has_attachments = false;
  MarkedRowKey key() const { return {archive, node_id}; }
};

enum class MarkedColumn : std::uint8_t { Subject, From, To, Date, Size, Files, Archive, Folder, Marked };
inline constexpr int kMarkedColumnCount = 9;

// What the Export drop-down offers: which marked rows, in which form.
enum class MarkedExportScope : std::uint8_t { All, Shown, Selected };
enum class MarkedExportFormat : std::uint8_t { Pst, Eml };

struct QueuedCustodyEvent {
  std::string target, action, detail;
};
struct RemovedMark {
  std::filesystem::path path;
  std::uint32_t node_id = 0;
};

// The locate job's messages.
namespace locate_event {
struct Progress {
  std::string text;
};
struct Rows {
  std::vector<MarkedRow> rows;
};
struct Missing {
  std::vector<MarkedRowKey> keys;
  std::optional<std::string> text;
};
struct Done {};
}  // namespace locate_event
using LocateEvent = std::variant<locate_event::Progress, locate_event::Rows, locate_event::Missing, locate_event::Done>;

struct MarkedReviewWindow {
  bool open = false;
  float split_fraction = 0.66f;
  bool scroll_to_cursor = false;

  std::vector<ArchiveKey> archives;
  std::vector<MarkedRow> rows;
  std::map<MarkedRowKey, std::size_t> row_index;
  std::uint64_t rows_generation = 0;
  std::uint64_t marked_total = 0;
  std::set<MarkedRowKey> unlocated;
  std::vector<std::string> archive_notices;
  uicore::LocalText locate_status;

  std::string search_text;
  std::optional<std::uint64_t> archive_filter;
  bool attachments_only = false;
  MarkedColumn sort_column = MarkedColumn::Date;
  bool sort_descending = true;
  std::vector<std::size_t> view_rows;
  std::vector<MarkedRowKey> view_keys;
  std::optional<std::uint64_t> view_fingerprint;

  std::optional<std::size_t> cursor, anchor;
  std::set<MarkedRowKey> selected;
  std::optional<MarkedRowKey> previewed;

  std::optional<platform::Job<LocateEvent>> locate;
  std::optional<std::uint64_t> marks_fingerprint;
  bool refresh_pending = true;
  std::uint64_t loose_snapshot_entries = 0;

  uicore::LocalText export_message;
  // The running export (marked_export.hpp) and the last one's outcome.
  std::optional<platform::Receiver<archive_search::ExportEvent>> export_rx;
  std::optional<platform::CancelFlag> export_cancel;
  std::uint64_t export_done = 0, export_total = 0;
  std::optional<std::filesystem::path> export_output;
  std::vector<QueuedCustodyEvent> custody_queue;
  std::optional<std::vector<RemovedMark>> last_removal;
  std::chrono::steady_clock::time_point removed_at{};
  std::chrono::seconds removal_notice_for{10};  // how long Undo is offered
};

// What the window asked for in one frame.
struct MarkedReviewActions {
  std::optional<MarkedRowKey> open;
  std::optional<MarkedRowKey> preview;
  std::vector<MarkedRowKey> remove;
  std::optional<std::vector<MarkedRowKey>> copy_csv;
  bool undo = false;
  bool refresh = false;
  bool stop_locating = false;
  std::optional<std::pair<MarkedExportFormat, MarkedExportScope>> export_choice;
  bool cancel_export = false;
  bool open_review_import = false;  // "Import review spreadsheet"
  std::optional<std::filesystem::path> reveal_output;  // "Show output": the last export's destination
};

// subject_key and search_blob from the row's other fields.
void finish_marked_row(MarkedRow& row, std::string_view archive_name);
// The position of `path`'s entry in `archives`, appended when missing.
std::uint64_t archive_index_for_path(MarkedReviewWindow& w, const std::filesystem::path& path);
// Row order of a column and direction (ties: newest first, then archive,
// then node id).
bool row_before(const MarkedReviewWindow& w, const MarkedRow& a, const MarkedRow& b, MarkedColumn column,
                bool descending);
// Rebuilds the view when its inputs changed; the cursor follows its row.
void rebuild_view(MarkedReviewWindow& w);
// The keys an action applies to: the ticked shown rows in view order, else
// the cursor row.
std::vector<MarkedRowKey> action_keys(const MarkedReviewWindow& w);
// Drops every row, so the next frame gathers and locates again.
void refresh(MarkedReviewWindow& w);

// "512 B", "1.5 KB", "20 KB", "3.2 MB" (units not translated).
std::string size_text(std::uint64_t bytes);
// "earlier", "just now", "{n} min ago", "2 h ago", "3 d ago", or the date.
std::string relative_marked_time(std::optional<std::int64_t> marked_at, std::int64_t now);
// The CSV of the rows of `keys` (header line, CRLF, every field quoted).
std::string rows_csv(const MarkedReviewWindow& w, const std::vector<MarkedRowKey>& keys, std::string_view zone);

// The per-frame drain of the locate job's channel (also while the window
// is closed).
void drain_locate(MarkedReviewWindow& w);

}  // namespace halvoren::marks_feature
