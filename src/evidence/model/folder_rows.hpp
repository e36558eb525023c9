#pragma once
// The message list of the selected folder: its rows, read in steps (2,000
// when the folder is opened, then 1,500 per frame), kept sorted, with the
// selection held by node id across batches.
//
// Rows that cannot be read are counted, never dropped silently: the status
// line reads "{folder} · N messages, K unreadable", and a contents table
// that cannot be read at all is shown as not read, not as an empty folder.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/uicore/local_text.hpp"
#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/evidence/model/evidence_jobs.hpp"
#include "src/evidence/model/folder_tree.hpp"
#include "src/evidence/model/node_id_set.hpp"

namespace halvoren::browser {

struct MessageRow {
  std::string subject;        // after clean_subject; "(no subject)" when missing
  std::string subject_lower;  // full Unicode lower case of subject
  std::string sender;
  std::string display_to;
  std::int64_t received = 0;  // FILETIME, 0 when missing
  std::array<std::uint8_t, 16> record_key{};
  std::uint32_t node_id = 0;
  bool has_attachment = false;
  bool subject_missing = false;  // `subject` is the "(no subject)" placeholder
  // The sender columns as the table holds them, for a reader that picks
  // the sender address by its own rules.
  std::string sent_representing_name;       // PidTagSentRepresentingName
  std::optional<std::string> smtp_address;  // PidTagSmtpAddress, when the column holds text
  std::string sender_email_address;         // PidTagSenderEmailAddress
};

struct RowBatch {
  std::uint64_t next = 0;        // table row index after the last row stepped over
  std::uint64_t unreadable = 0;  // rows stepped over that could not be read
};

// A folder's contents table, read row by row.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual std::uint64_t total_rows() = 0;
  // Whether the table has a column for the delivery time (PidTagMessage-
  // DeliveryTime); without one no row has a received time.
  virtual bool has_delivery_time_column() { return true; }
  // Appends up to `limit` rows from table row `start` on (no limit: to the
  // end) and says where the next batch starts.
  virtual RowBatch read_rows(std::uint64_t start, std::optional<std::uint64_t> limit,
                             std::vector<MessageRow>& out) = 0;
  // The node ids of the rows read_rows would give, in row order, without
  // decoding their texts; `unreadable` counts the rows it would skip.
  virtual std::vector<std::uint32_t> readable_row_ids(std::uint64_t& unreadable) {
    std::vector<MessageRow> rows;
    unreadable = read_rows(0, std::nullopt, rows).unreadable;
    std::vector<std::uint32_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.node_id);
    return ids;
  }
  // The same a batch at a time: the ids of up to `limit` rows from table row
  // `start` on, appended to `ids`, as read_rows would give them; says where
  // the next batch starts and how many rows it stepped over.
  virtual RowBatch readable_row_ids_from(std::uint64_t start, std::uint64_t limit, std::vector<std::uint32_t>& ids) {
    std::vector<MessageRow> rows;
    const RowBatch b = read_rows(start, limit, rows);
    for (const auto& r : rows) ids.push_back(r.node_id);
    return b;
  }
  // The ids of up to `limit` rows from table row `start` on, their cells not
  // decoded at all, for a reader that opens the message of the few it wants
  // (a row whose cells do not read may still name a message that opens);
  // `unreadable` counts only the rows that could not be had.
  virtual RowBatch row_ids_from(std::uint64_t start, std::uint64_t limit, std::vector<std::uint32_t>& ids) {
    return readable_row_ids_from(start, limit, ids);
  }
};

// Where custody events of the open evidence go (action, target, detail);
// empty when no custody log exists. The open flow's recorder holds events
// until the log is bound to this evidence, so none lands in the log of the
// file opened before.
using CustodyRecorder = std::function<void(std::string_view, std::string_view, std::string_view)>;

inline constexpr std::uint64_t kFirstBatchRows = 2000;
inline constexpr std::uint64_t kFrameBatchRows = 1500;

enum class SortColumn : std::uint8_t { Received = 0, Subject = 1, From = 2, To = 3, Attachment = 4 };

// Full Unicode lower case.
std::string lower_text(const std::string& text);

// Ascending comparison of one column (see the message list pane).
bool row_less(const MessageRow& a, const MessageRow& b, SortColumn column);
// Stable sort of the whole list.
void sort_rows(std::vector<MessageRow>& rows, SortColumn column, bool ascending);

// One batch of rows read on the folder's worker.
struct RowChunk {
  std::vector<MessageRow> rows;
  std::uint64_t next = 0;        // table row after the batch
  std::uint64_t total = 0;       // rows of the table
  std::uint64_t unreadable = 0;  // rows of the batch that could not be read
  std::optional<std::string> not_read;  // the worker could not read the table at all
};

struct FolderLoad {
  std::string label;  // folder name
  std::size_t index = 0;
  std::uint64_t next_row = 0;
  std::uint64_t total_rows = 0;
  std::shared_ptr<RowSource> source;  // rows read here (no worker form)
  // Rows read on a worker: its batches, and its cancel flag (a newer
  // folder, or closing the evidence, stops it).
  std::optional<platform::Receiver<platform::JobEvent<RowChunk>>> chunks;
  platform::CancelFlag cancel;
  bool first_chunk_seen = false;
};

// Lists longer than this are re-sorted on a worker thread when the sort
// order changes, so a header click never stalls the frame; the list keeps
// its visible order until the sorted order arrives.
inline constexpr std::size_t kInlineSortRows = 20000;

// A re-sort running off the UI thread: it answers with the new order of the
// rows as they were when it started (a permutation of their positions).
struct PendingSort {
  platform::Receiver<platform::JobEvent<std::vector<std::uint32_t>>> order;
  std::size_t row_count = 0;
  // Rows read while the sort runs; merged in when it is applied.
  std::vector<MessageRow> held_rows;
};

// The message-list state of the main window.
struct FolderView {
  std::optional<std::size_t> selected_folder;
  std::optional<std::size_t> selected_message;  // index into message_rows
  std::vector<MessageRow> message_rows;
  uicore::LocalText folder_status;  // kept as keys and values (drawn in the current language)
  std::optional<FolderLoad> loading;
  std::uint64_t decoded_rows = 0;
  std::uint64_t unreadable_rows = 0;
  std::uint64_t shown_decoded = 0;
  std::uint64_t rows_generation = 0;
  // One set per folder-list entry: node ids of its messages.
  std::vector<NodeIdSet> folder_node_ids;
  SortColumn sort_column = SortColumn::Received;
  bool sort_ascending = false;
  std::optional<std::uint32_t> pending_message;
  // The contents of the selected folder were not read (reason).
  std::optional<std::string> contents_not_read;
  // Set when a row should be opened in the reading pane (the shell runs
  // open_message and clears it).
  std::optional<std::size_t> open_request;
  std::optional<PendingSort> sort_job;
  // Where its row and sort jobs run.
  JobPlace jobs;
};

// Selects folder `index` and starts reading its rows: on a worker when the
// folder can be read there (2,000 rows, then 1,500 a batch), else the first
// 2,000 at once. Records VIEW_FOLDER through `custody` when given. `redraw`
// is called after each batch a worker sends.
void open_folder(FolderView& view, std::vector<FolderEntry>& folders, std::optional<std::size_t> index,
                 const CustodyRecorder& custody, std::function<void()> redraw = {});
// The per-frame step: the batches a worker sent (or, without a worker, the
// next 1,500 rows). Returns whether rows are still to come.
bool top_up_folder_rows(FolderView& view, std::vector<FolderEntry>& folders);
// Re-sorts after a batch (merging the batch into the sorted rows), keeps the
// selection by node id, records the count and node ids, sets the status and
// resolves a pending message. `first_new` is where the new rows begin.
void refresh_message_rows(FolderView& view, std::vector<FolderEntry>& folders, std::size_t first_new);
// A header click: the new sort order. Short lists are sorted at once; a long
// one on a worker (see kInlineSortRows), applied by poll_sort.
void set_sort(FolderView& view, SortColumn column, bool ascending);
// Applies a finished off-thread sort (never blocks). Returns whether one is
// still running.
bool poll_sort(FolderView& view);
// Selects a row of the current folder by node id, waits for it while the
// folder is still loading, or says that it is not there.
void show_message_not_in_folder(FolderView& view, std::uint32_t node_id);
// The position of a loaded row by node id.
std::optional<std::size_t> find_row(const FolderView& view, std::uint32_t node_id);

}  // namespace halvoren::browser
