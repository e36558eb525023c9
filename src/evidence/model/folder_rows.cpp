#include "src/evidence/model/folder_rows.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::browser {

std::string lower_text(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool row_less(const MessageRow& a, const MessageRow& b, SortColumn column) {
  switch (column) {
    case SortColumn::Received:
      return a.received < b.received;
    case SortColumn::Subject:
      return a.subject_lower < b.subject_lower;
    case SortColumn::From:
      return lower_text(a.sender) < lower_text(b.sender);
    case SortColumn::To:
      return lower_text(a.display_to) < lower_text(b.display_to);
    case SortColumn::Attachment:
      if (a.has_attachment != b.has_attachment) return a.has_attachment;
      return a.received > b.received;
  }
  return false;
}

namespace {

struct RowOrder {
  SortColumn column;
  bool ascending;
  bool operator()(const MessageRow& a, const MessageRow& b) const {
    return ascending ? row_less(a, b, column) : row_less(b, a, column);
  }
};

std::string num(std::uint64_t n) { return fmt::format("{}", n); }

// "<folder> · 1 message" / "<folder> · 3 messages". The count picks the
// plural form; the folder label goes in last, so a name holding "{n}" stays
// as it is.
uicore::LocalText message_count_status(const std::string& label, std::uint64_t count) {
  return uicore::LocalText::count(count, uicore::translatable("{p0} · {n} message"),
                                  uicore::translatable("{p0} · {n} messages"), {{"p0", label}});
}

void set_status_for(FolderView& view, const std::string& label) {
  if (view.loading && view.loading->next_row < view.loading->total_rows) {
    view.folder_status = uicore::LocalText::count(view.loading->total_rows,
                                                  uicore::translatable("{p0} · loading {p1} of {n} message..."),
                                                  uicore::translatable("{p0} · loading {p1} of {n} messages..."),
                                                  {{"p0", label}, {"p1", num(view.decoded_rows)}});
  } else if (view.unreadable_rows > 0) {
    view.folder_status = uicore::LocalText::count(view.decoded_rows,
                                                  uicore::translatable("{p0} · {n} message, {p1} unreadable"),
                                                  uicore::translatable("{p0} · {n} messages, {p1} unreadable"),
                                                  {{"p0", label}, {"p1", num(view.unreadable_rows)}});
  } else {
    view.folder_status = message_count_status(label, view.decoded_rows);
  }
}

// Where the next batch starts: a batch that steps over no row ends the
// reading, so a table that stops early cannot keep the loop going.
std::uint64_t next_row_after(const RowBatch& b, std::uint64_t from, std::uint64_t total) {
  return b.next <= from ? total : b.next;
}

// Opens a pending message once its row is there; once every row has been
// read (`all_read`) and it is still missing, says so.
void resolve_pending_message(FolderView& view, bool all_read) {
  if (!view.pending_message) return;
  if (auto at = find_row(view, *view.pending_message)) {
    view.selected_message = at;
    view.open_request = at;
    view.pending_message.reset();
  } else if (all_read) {
    view.folder_status = uicore::translate_fill(
        "Message 0x{node} was not found in this folder after loading all {decoded} message(s).",
        {{"node", fmt::format("{:08X}", *view.pending_message)}, {"decoded", num(view.decoded_rows)}});
    view.pending_message.reset();
  }
}

}  // namespace

void sort_rows(std::vector<MessageRow>& rows, SortColumn column, bool ascending) {
  if (column == SortColumn::From || column == SortColumn::To) {
    // Lower-case each key once, not once per comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      keys.emplace_back(lower_text(column == SortColumn::From ? rows[i].sender : rows[i].display_to), i);
    std::stable_sort(keys.begin(), keys.end(), [ascending](const auto& a, const auto& b) {
      return ascending ? a.first < b.first : b.first < a.first;
    });
    std::vector<MessageRow> sorted;
    sorted.reserve(rows.size());
    for (auto& k : keys) sorted.push_back(std::move(rows[k.second]));
    rows = std::move(sorted);
    return;
  }
  std::stable_sort(rows.begin(), rows.end(), RowOrder{column, ascending});
}

std::optional<std::size_t> find_row(const FolderView& view, std::uint32_t node_id) {
  for (std::size_t i = 0; i < view.message_rows.size(); ++i)
    if (view.message_rows[i].node_id == node_id) return i;
  return std::nullopt;
}

void open_folder(FolderView& view, std::vector<FolderEntry>& folders, std::optional<std::size_t> index,
                 const CustodyRecorder& custody, std::function<void()> redraw) {
  if (view.loading) view.loading->cancel.cancel();  // the previous folder's worker stops
  view.selected_folder = index;
  view.selected_message.reset();
  view.open_request.reset();
  view.message_rows.clear();
  // Views built over the old rows (the filtered list) are stale now, also
  // when the new folder gives no rows at all.
  ++view.rows_generation;
  view.loading.reset();
  view.sort_job.reset();
  view.decoded_rows = 0;
  view.unreadable_rows = 0;
  view.contents_not_read.reset();
  const bool inside = index && *index < folders.size();
  if (custody) custody(integrity::kActionViewFolder, inside ? folders[*index].name : std::string(), "");
  if (!inside) return;
  FolderEntry& entry = folders[*index];
  // The rows are read on a worker when the folder can be read there:
  // nothing of its table is read on this thread.
  if (WorkerRowsOpener open = entry.folder ? entry.folder->worker_rows() : WorkerRowsOpener{}) {
    FolderLoad load;
    load.label = entry.name;
    load.index = *index;
    auto job = start_evidence_job<RowChunk>(
        view.jobs, kJobFolderRows, [open, redraw](const auto& tx, const platform::CancelFlag& cancel) {
          auto source = open();
          if (!source) {
            RowChunk c;
            c.not_read = source.error();
            tx.send(std::move(c));
            if (redraw) redraw();
            return;
          }
          if (!*source) {  // no contents table: an empty folder
            tx.send(RowChunk{});
            if (redraw) redraw();
            return;
          }
          const std::uint64_t total = (*source)->total_rows();
          std::uint64_t next = 0;
          bool first = true;
          do {
            if (cancel.cancelled()) return;
            RowChunk c;
            c.total = total;
            const RowBatch b = (*source)->read_rows(next, first ? kFirstBatchRows : kFrameBatchRows, c.rows);
            c.next = next_row_after(b, next, total);
            c.unreadable = b.unreadable;
            next = c.next;
            first = false;
            tx.send(std::move(c));
            if (redraw) redraw();
          } while (next < total);
        });
    load.chunks = std::move(job.events);
    load.cancel = job.cancel;
    view.loading = std::move(load);
    view.folder_status = uicore::LocalText(entry.name).then(" · ", uicore::LocalText::key(uicore::translatable("Loading…")));
    return;
  }
  ContentsAccess contents = entry.folder ? entry.folder->contents() : ContentsAccess{};
  if (!contents.rows) {
    if (contents.not_read) {
      // A table that is there but could not be read is not an empty folder.
      view.contents_not_read = contents.not_read;
      view.folder_status = uicore::translate_fill("{p0} · messages not read: {p1}",
                                                  {{"p0", entry.name}, {"p1", *contents.not_read}});
      return;
    }
    view.folder_status = message_count_status(entry.name, 0);
    entry.message_count = 0;
    return;
  }
  std::vector<MessageRow> rows;
  const RowBatch b = contents.rows->read_rows(0, kFirstBatchRows, rows);
  FolderLoad load;
  load.label = entry.name;
  load.index = *index;
  load.next_row = b.next;
  load.total_rows = contents.rows->total_rows();
  load.source = contents.rows;
  view.message_rows = std::move(rows);
  view.decoded_rows = view.message_rows.size();
  view.unreadable_rows = b.unreadable;
  view.loading = std::move(load);
  refresh_message_rows(view, folders, 0);
}

namespace {

// Applies the batches a folder's worker sent since the last frame: all of
// them are appended and merged into the sorted list in one pass, so a frame
// that finds several batches waiting costs one merge, not one per batch.
bool drain_row_chunks(FolderView& view, std::vector<FolderEntry>& folders) {
  std::optional<std::size_t> first_new;  // where this frame's rows begin
  auto apply = [&] {
    if (first_new && view.loading) refresh_message_rows(view, folders, *first_new);
    first_new.reset();
  };
  while (view.loading && view.loading->chunks) {
    auto r = view.loading->chunks->try_recv();
    if (r.status == platform::RecvStatus::Empty) {
      apply();
      return view.loading.has_value();
    }
    if (r.status == platform::RecvStatus::Closed || std::holds_alternative<platform::JobFailed>(*r.value)) {
      // The worker ended without the rest: what was read stays, the count
      // is what was read, and the reason is shown.
      if (r.has_value()) view.contents_not_read = std::get<platform::JobFailed>(*r.value).text;
      FolderLoad& load = *view.loading;
      load.next_row = load.total_rows;
      if (!first_new && (load.first_chunk_seen || r.has_value())) first_new = view.message_rows.size();
      apply();
      view.loading.reset();
      return false;
    }
    RowChunk c = std::move(std::get<RowChunk>(*r.value));
    FolderLoad& load = *view.loading;
    if (c.not_read) {
      apply();
      if (!view.loading) return false;
      const std::string label = view.loading->label;
      view.contents_not_read = c.not_read;
      view.folder_status =
          uicore::translate_fill("{p0} · messages not read: {p1}", {{"p0", label}, {"p1", *c.not_read}});
      view.loading.reset();
      return false;
    }
    if (!first_new) first_new = load.first_chunk_seen ? view.message_rows.size() : 0;
    load.first_chunk_seen = true;
    load.total_rows = c.total;
    load.next_row = c.next;
    view.decoded_rows += c.rows.size();
    // Room for the whole table once, not a copy of the list at every
    // doubling while a large folder arrives.
    if (view.message_rows.capacity() < c.total)
      view.message_rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(c.total, 1u << 24)));
    view.message_rows.insert(view.message_rows.end(), std::make_move_iterator(c.rows.begin()),
                             std::make_move_iterator(c.rows.end()));
    view.unreadable_rows += c.unreadable;
    if (load.next_row >= load.total_rows) break;  // the last batch: applied below
  }
  apply();
  return view.loading.has_value();
}

}  // namespace

bool top_up_folder_rows(FolderView& view, std::vector<FolderEntry>& folders) {
  if (!view.loading) return false;
  if (view.loading->chunks) {
    if (!view.selected_folder || *view.selected_folder != view.loading->index) {
      view.loading->cancel.cancel();
      view.loading.reset();
      return false;
    }
    return drain_row_chunks(view, folders);
  }
  FolderLoad& load = *view.loading;
  if (!view.selected_folder || *view.selected_folder != load.index || load.index >= folders.size() ||
      !load.source) {
    view.loading.reset();
    return false;
  }
  const std::size_t first_new = view.message_rows.size();
  const RowBatch b = load.source->read_rows(load.next_row, kFrameBatchRows, view.message_rows);
  load.next_row = next_row_after(b, load.next_row, load.total_rows);
  view.decoded_rows += view.message_rows.size() - first_new;
  view.unreadable_rows += b.unreadable;
  refresh_message_rows(view, folders, first_new);
  return view.loading.has_value();
}

void refresh_message_rows(FolderView& view, std::vector<FolderEntry>& folders, std::size_t first_new) {
  if (!view.loading) return;
  std::optional<std::uint32_t> selected_node;
  if (view.selected_message && *view.selected_message < view.message_rows.size())
    selected_node = view.message_rows[*view.selected_message].node_id;

  // The rows before first_new are already in order; sorting only the new
  // batch and merging gives the same order as a stable sort of the whole
  // list (earlier rows win ties), in linear time per batch.
  first_new = std::min(first_new, view.message_rows.size());
  // The node ids of this batch, taken before the merge scatters it.
  std::vector<std::uint32_t> batch_ids;
  batch_ids.reserve(view.message_rows.size() - first_new);
  for (std::size_t i = first_new; i < view.message_rows.size(); ++i) batch_ids.push_back(view.message_rows[i].node_id);
  auto mid = view.message_rows.begin() + static_cast<std::ptrdiff_t>(first_new);
  if (view.sort_job) {
    // The running sort covers the rows it started with; later rows wait.
    auto& held = view.sort_job->held_rows;
    held.insert(held.end(), std::make_move_iterator(mid), std::make_move_iterator(view.message_rows.end()));
    view.message_rows.erase(mid, view.message_rows.end());
  } else if (first_new == 0) {
    sort_rows(view.message_rows, view.sort_column, view.sort_ascending);
  } else {
    std::vector<MessageRow> batch(std::make_move_iterator(mid), std::make_move_iterator(view.message_rows.end()));
    view.message_rows.erase(mid, view.message_rows.end());
    sort_rows(batch, view.sort_column, view.sort_ascending);
    const std::size_t old = view.message_rows.size();
    view.message_rows.insert(view.message_rows.end(), std::make_move_iterator(batch.begin()),
                             std::make_move_iterator(batch.end()));
    std::inplace_merge(view.message_rows.begin(), view.message_rows.begin() + static_cast<std::ptrdiff_t>(old),
                       view.message_rows.end(), RowOrder{view.sort_column, view.sort_ascending});
  }
  view.selected_message = selected_node ? find_row(view, *selected_node) : std::nullopt;

  FolderLoad& load = *view.loading;
  const bool done = load.next_row >= load.total_rows;
  if (done && load.index < folders.size()) folders[load.index].message_count = view.decoded_rows;
  view.shown_decoded = view.decoded_rows;
  if (load.index < view.folder_node_ids.size()) {
    // The first batch starts the folder's set afresh; later batches only
    // add their own ids (rebuilding it from every row read so far would
    // cost the frame more with each batch of a large folder).
    auto& ids = view.folder_node_ids[load.index];
    if (first_new == 0) ids.clear();
    ids.insert(batch_ids.begin(), batch_ids.end());
  }
  ++view.rows_generation;
  const std::string label = load.label;
  set_status_for(view, label);

  resolve_pending_message(view, done && !view.sort_job);
  if (done) view.loading.reset();
}

void set_sort(FolderView& view, SortColumn column, bool ascending) {
  std::optional<std::uint32_t> selected_node;
  if (view.selected_message && *view.selected_message < view.message_rows.size())
    selected_node = view.message_rows[*view.selected_message].node_id;
  view.sort_column = column;
  view.sort_ascending = ascending;
  if (view.sort_job) {
    // A newer order replaces the running one; its held rows join the list
    // and are sorted with everything else.
    auto held = std::move(view.sort_job->held_rows);
    view.sort_job.reset();
    view.message_rows.insert(view.message_rows.end(), std::make_move_iterator(held.begin()),
                             std::make_move_iterator(held.end()));
  }
  if (view.message_rows.size() > kInlineSortRows) {
    auto rows = std::make_shared<const std::vector<MessageRow>>(view.message_rows);
    auto job = start_evidence_job<std::vector<std::uint32_t>>(
        view.jobs, kJobMessageSort, [rows, column, ascending](const auto& tx, const platform::CancelFlag&) {
          std::vector<std::uint32_t> order(rows->size());
          for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
          if (column == SortColumn::From || column == SortColumn::To) {
            std::vector<std::string> keys(rows->size());
            for (std::size_t i = 0; i < keys.size(); ++i)
              keys[i] = lower_text(column == SortColumn::From ? (*rows)[i].sender : (*rows)[i].display_to);
            std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
              return ascending ? keys[a] < keys[b] : keys[b] < keys[a];
            });
          } else {
            const RowOrder less{column, ascending};
            std::stable_sort(order.begin(), order.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return less((*rows)[a], (*rows)[b]); });
          }
          tx.send(std::move(order));
        });
    view.sort_job = PendingSort{std::move(job.events), view.message_rows.size(), {}};
    view.selected_message = selected_node ? find_row(view, *selected_node) : std::nullopt;
    return;
  }
  sort_rows(view.message_rows, column, ascending);
  view.selected_message = selected_node ? find_row(view, *selected_node) : std::nullopt;
  ++view.rows_generation;
}

bool poll_sort(FolderView& view) {
  if (!view.sort_job) return false;
  auto r = view.sort_job->order.try_recv();
  if (r.status == platform::RecvStatus::Empty) return true;
  PendingSort job = std::move(*view.sort_job);
  view.sort_job.reset();
  std::optional<std::uint32_t> selected_node;
  if (view.selected_message && *view.selected_message < view.message_rows.size())
    selected_node = view.message_rows[*view.selected_message].node_id;
  const auto* order = r.has_value() ? std::get_if<std::vector<std::uint32_t>>(&*r.value) : nullptr;
  if (order && order->size() == view.message_rows.size() && job.row_count == view.message_rows.size()) {
    std::vector<MessageRow> sorted;
    sorted.reserve(order->size());
    for (std::uint32_t i : *order) sorted.push_back(std::move(view.message_rows[i]));
    view.message_rows = std::move(sorted);
  } else {
    // The worker failed: sort here rather than show a wrong order.
    sort_rows(view.message_rows, view.sort_column, view.sort_ascending);
  }
  const std::size_t old = view.message_rows.size();
  sort_rows(job.held_rows, view.sort_column, view.sort_ascending);
  view.message_rows.insert(view.message_rows.end(), std::make_move_iterator(job.held_rows.begin()),
                           std::make_move_iterator(job.held_rows.end()));
  std::inplace_merge(view.message_rows.begin(), view.message_rows.begin() + static_cast<std::ptrdiff_t>(old),
                     view.message_rows.end(), RowOrder{view.sort_column, view.sort_ascending});
  view.selected_message = selected_node ? find_row(view, *selected_node) : std::nullopt;
  ++view.rows_generation;
  resolve_pending_message(view, !view.loading);
  return false;
}

void show_message_not_in_folder(FolderView& view, std::uint32_t node_id) {
  if (auto at = find_row(view, node_id)) {
    view.selected_message = at;
    view.open_request = at;
    view.pending_message.reset();
    return;
  }
  if (view.loading) {
    view.pending_message = node_id;
    return;
  }
  view.pending_message.reset();
  view.folder_status = uicore::translate_fill(
      "Message 0x{node_id} is not in this folder - it may have been in a different one, or the archive "
      "changed since the result was produced.",
      {{"node_id", fmt::format("{:08x}", node_id)}});
}

}  // namespace halvoren::browser
