/*
 * Exports the messages of chosen folders, or messages chosen by id, to EML or MSG files, an MBOX
 * or a PST, and reports the outcome as events and custody records. run_folder_export checks the
 * destination, opens a source and lets gather split the listed rows into a scratch list of what is
 * exported and a list of what is withheld. The withheld list is committed before the first message
 * is written, and the writers then read the scratch list back in order. Helper threads read row
 * batches and prepare EML files ahead, but their results are taken in list order, so the helpers
 * do not change the numbering. A cancel or a failure ends the run early, still with one
 * ExportDone.
 */
#include "src/export/folder_export.hpp"
#include "src/export/message_file.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/export/message_stream.hpp"
#include "src/export/msg_writer.hpp"
#include "src/export/ordered_helpers.hpp"
#include "src/export/pst_export.hpp"
#include "src/export/verifiable.hpp"

namespace halvoren::exports {

namespace fs = std::filesystem;
using uicore::LocalText;
using uicore::translatable;

namespace {

// Also the grid that RowsAhead and read_folder share: batch k starts at table row k * 2000, so
// both must use this same constant or batches read ahead would not line up.
constexpr std::size_t kRowBatch = 2000;

// Lower-case hexadecimal with no padding: 255 gives "0xff". It is the item id written in the
// withheld list.
std::string hex_id(std::uint64_t id) { return fmt::format("0x{:x}", id); }

// A row of the export list as a scratch record, and back.
void put_row(std::string& out, std::size_t folder, const evidence::SourceRow& r) {
  // The order of the fields is the format: take_row reads them back in exactly this sequence, so a
  // field added here must be added there at the same place.
  SpoolRecordWriter w(out);
  w.u64(folder);
  w.u64(r.id);
  // The signed time goes through an unsigned field and is cast back in take_row, so zero and
  // negative times survive the round trip.
  w.u64(static_cast<std::uint64_t>(r.received));
  // Bit 4 keeps an absent SMTP address apart from an empty one, since both are written as empty
  // text below. A row with an attachment and an address but a present subject stores 1 + 4 = 5.
  w.u64((r.has_attachment ? 1u : 0u) | (r.subject_missing ? 2u : 0u) | (r.smtp_address ? 4u : 0u));
  w.text(r.subject);
  w.text(r.sender);
  w.text(r.display_to);
  w.text(r.sent_representing_name);
  w.text(r.smtp_address.value_or(std::string()));
  w.text(r.sender_email_address);
  w.text(r.rel_path);
}

// Reads the next record written by put_row. The result has three cases: a row, an empty optional
// at the clean end of the list, and an error text when the scratch file fails or a record is cut
// short.
std::expected<std::optional<ExportRow>, std::string> take_row(SpoolRecordReader& in) {
  ExportRow e;
  std::uint64_t folder = 0, received = 0, flags = 0;
  // Only here, before the first field, can the records end cleanly: a failed read with no error
  // text is the end of the list. The same failure on a later field means a broken record.
  if (!in.u64(folder)) {
    if (!in.error().empty()) return std::unexpected(in.error());
    return std::optional<ExportRow>();
  }
  std::string smtp;
  evidence::SourceRow& r = e.row;
  if (!in.u64(r.id) || !in.u64(received) || !in.u64(flags) || !in.text(r.subject) || !in.text(r.sender) ||
      !in.text(r.display_to) || !in.text(r.sent_representing_name) || !in.text(smtp) ||
      !in.text(r.sender_email_address) || !in.text(r.rel_path))
    return std::unexpected(in.error().empty() ? std::string("a scratch record ends early") : in.error());
  e.folder = static_cast<std::size_t>(folder);
  r.received = static_cast<std::int64_t>(received);
  r.has_attachment = flags & 1u;
  r.subject_missing = flags & 2u;
  // Without the flag the text is dropped and the address stays unset, as it was in the listed row.
  if (flags & 4u) r.smtp_address = std::move(smtp);
  return std::optional<ExportRow>(std::move(e));
}

// The rows of the chosen folders split as they are listed, a batch at a
// time: what is exported goes to a scratch file in order, what is withheld
// to the withheld list's. Nothing of a row is kept in memory but, for the
// exported ones with attachments, its id and subject.
struct Gathered {
  // Empty until gather has created the scratch file. export_list_from dereferences it, so it may
  // be called only on a result that carries no error.
  std::optional<Spool> exported;  // the export list's records
  std::uint64_t exported_count = 0;
  // Set only when the job can withhold something: its scope leaves out marked messages, or it has
  // a cutoff.
  std::optional<WithheldListWriter> withheld;
  std::uint64_t withheld_count = 0;
  // Messages with no received date under a cutoff that were not withheld for their mark. The date
  // limit cannot be tested on them, so they are exported and the number is reported.
  std::uint64_t undated = 0;
  std::vector<std::pair<std::uint64_t, std::string>> with_attachments;
  std::vector<std::string> unreadable;  // folder paths
  // Filled before repeated listings are dropped, so a folder chosen under two parents is named for
  // both, though its rows are read once. Stays empty when the job names messages by id.
  std::vector<std::string> folder_names;  // paths of the valid keys, in order
  // Rows a folder listed but that could not be read, in the walk's words
  // ("{folder path}: {n} messages not read"), and how many.
  std::vector<std::string> rows_not_read;
  // The sum over the entries above. An entry is added per batch with unread rows, so the number of
  // entries is not the number of messages.
  std::uint64_t rows_not_read_count = 0;
  std::optional<std::string> error;  // a scratch file failed
  bool cancelled = false;
};

// The ids of the given messages, sorted and each once, and which of them
// were taken already.
struct Wanted {
  // Must be sorted and without duplicates, with `taken` of the same length, before the first take:
  // the binary search and the shared index depend on it. Chosen ids 7, 3, 7 become {3, 7}; take(7)
  // is then true once and false afterwards, and take(5) is false.
  std::vector<std::uint64_t> ids;
  std::vector<bool> taken;
  // True the first time `id` is met.
  bool take(std::uint64_t id) {
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) return false;
    const auto i = static_cast<std::size_t>(at - ids.begin());
    if (taken[i]) return false;
    taken[i] = true;
    return true;
  }
};

// Decides for one row whether it is exported, withheld or left out. Exported rows are appended to
// `records`, which the caller writes to the scratch file a batch at a time; withheld rows go
// straight to the withheld list.
void take_listed(evidence::EvidenceSource& source, const ExportJob& job, std::size_t folder,
                 const evidence::SourceRow& r, Gathered& g, std::string& records) {
  const bool marked = job.marked.contains(r.id);
  // An unmarked message under OnlyMarked is outside the job: it is neither exported nor counted as
  // withheld.
  if (job.scope == ExportScope::OnlyMarked && !marked) return;
  const bool withheld_by_mark = job.scope == ExportScope::AllExceptMarked && marked;
  bool withheld = withheld_by_mark, before = false;
  if (job.cutoff) {
    const std::int64_t t = r.received;
    // A time of zero or less stands for no received date. Comparing it with the cutoff would make
    // every such message look early and withhold it.
    if (t <= 0) {
      if (!withheld_by_mark) ++g.undated;
    } else {
      // The cutoff is the first moment that is exported: with a start of 1000, a message received
      // at 999 is withheld and one received at 1000 is not. A marked message can also be early, so
      // both reasons are kept and both are written to its row.
      before = t < job.cutoff->start;
      withheld = before || withheld_by_mark;
    }
  }
  if (!withheld) {
    put_row(records, folder, r);
    ++g.exported_count;
    if (r.has_attachment) g.with_attachments.push_back({r.id, r.subject});
    return;
  }
  ++g.withheld_count;
  if (!g.withheld) return;  // no list is written (nothing is withheld by this job's rules)
  WithheldRow w;
  w.folder = folder < source.folders().size() ? evidence::source_folder_path(source, folder) : std::string();
  w.received = r.received;
  w.from = r.sender;
  w.to = r.display_to;
  w.subject = r.subject;
  w.has_attachments = r.has_attachment;
  w.item_id = hex_id(r.id);
  w.marked = withheld_by_mark;
  w.before_cutoff = before;
  // Only the first error is kept. read_folder sees it once the current batch is done and stops
  // there.
  if (auto a = g.withheld->add(w); !a && !g.error) g.error = a.error();
}

// A folder's batches of rows read ahead on sources of their own, side by
// side (the job's own source reads them one after the other otherwise):
// batch k is the one read from table row k * kRowBatch, which is where it
// starts when no row before it was stepped over. The reader takes a batch
// only when its own next batch starts there, so what it reads is the same
// either way; at most two batches a thread are held ahead of it.
class RowsAhead {
 public:
  // `next` is carried with the rows because a batch can end off the grid when rows were stepped
  // over. The reader seeks to it after taking the batch, so its own position moves as if it had
  // read those rows itself.
  struct Batch {
    evidence::SourceRowBatch rows;
    std::uint64_t next = 0;  // the table row the batch after it starts at
  };
  RowsAhead(const evidence::SourceOpener& opener, unsigned count, std::size_t folder, std::uint64_t batches)
      : batches_(batches), count_(count), failed_(count, false) {
    // Thread t reads batches 1 + t, 1 + t + count and so on; batch 0 is left to the reader. With 3
    // threads and 6 batches, thread 0 reads 1 and 4, thread 1 reads 2 and 5, and thread 2 reads 3.
    // The threads hold a reference to the opener, which must outlive this object.
    for (unsigned t = 0; t < count; ++t)
      threads_.emplace_back([this, &opener, folder, t] { run(opener, folder, t); });
  }
  ~RowsAhead() {
    {
      // The flag is set under the lock so that a thread about to wait cannot miss it, and the lock
      // is released before the join because the threads need it to finish.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joined
  }
  // Batch k (from 1 on) once read; none when its thread could not read it
  // (the reader then reads it itself). Batches before k are dropped.
  std::optional<Batch> take(std::uint64_t k) {
    // Batch 0 and batches past the end have no thread, so waiting for one would never end.
    if (k == 0 || k >= batches_) return std::nullopt;
    std::unique_lock lk(mu_);
    // Moving `wanted_` forward opens the window for threads waiting in run, hence the notify
    // below. It must not go back: a thread skips batches before it and never returns to them.
    wanted_ = k;
    while (!ready_.empty() && ready_.begin()->first < k) ready_.erase(ready_.begin());
    cv_.notify_all();
    // The inverse of how run hands out batches: with 3 threads, batch 5 belongs to thread (5 - 1)
    // % 3 = 1.
    const std::size_t t = static_cast<std::size_t>((k - 1) % count_);
    // Waits for the batch or for the end of its thread. Without the second condition, a thread
    // that gave up would leave the reader waiting for good.
    cv_.wait(lk, [&] { return ready_.contains(k) || failed_[t]; });
    auto it = ready_.find(k);
    // The map is looked at before the thread's state counts for anything: a thread that has ended
    // may still have left this batch ready, and then it is used.
    if (it == ready_.end()) return std::nullopt;
    Batch b = std::move(it->second);
    ready_.erase(it);
    cv_.notify_all();
    return b;
  }

 private:
  void run(const evidence::SourceOpener& opener, std::size_t folder, unsigned t) {
    // Marks the thread as finished and wakes the reader. Each way out of run goes through it
    // except the stop, which only the destructor asks for, when no one is waiting in take.
    const auto fail = [&] {
      std::lock_guard lk(mu_);
      failed_[t] = true;
      cv_.notify_all();
    };
    try {
      // Each thread opens a source for itself, so the job's source stays with the job's own
      // thread.
      auto source = opener();
      if (!source || folder >= (*source)->folders().size()) return fail();
      auto rows = (*source)->rows(folder);
      for (std::uint64_t k = 1 + t; k < batches_; k += count_) {
        {
          std::unique_lock lk(mu_);
          // Keeps the rows held in memory bounded. With 3 threads and batch 1 wanted, batches up
          // to 6 may be read, which is two for each thread.
          cv_.wait(lk, [&] { return stop_ || k < wanted_ + 2 * count_; });
          if (stop_) return;
          if (k < wanted_) continue;  // the reader is past it
        }
        if (!rows->seek(k * kRowBatch)) return fail();
        Batch b{rows->next(kRowBatch), 0};
        const auto at = rows->position();
        // A batch that cannot be placed or read is not handed over. The thread ends, and the
        // reader meets the same rows on its own source, where the failure is recorded in Gathered.
        if (!at || b.rows.not_read) return fail();
        b.next = *at;
        std::lock_guard lk(mu_);
        ready_.emplace(k, std::move(b));
        cv_.notify_all();
      }
    } catch (const std::exception&) {
      // A reader that throws (hostile evidence): the reader reads these
      // batches itself, where the job's own handling applies.
    }
    fail();  // every batch of this thread is read or left
  }

  // Set before the threads start and not changed after, so these two are read without the lock.
  // The fields from `ready_` to `stop_` are shared and are read and written under `mu_` once the
  // threads run.
  const std::uint64_t batches_;
  const unsigned count_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Batch> ready_;
  std::vector<bool> failed_;  // per thread: no more batches come from it
  std::uint64_t wanted_ = 1;
  bool stop_ = false;
  // Declared last so that everything the threads use is built before them.
  std::vector<std::jthread> threads_;
};

// Lists one folder batch by batch into `g`. With `only`, just the rows it still wants are taken;
// without it, all of them. Failures are left in `g` rather than returned: a folder that cannot be
// read is named there and the job goes on, while a scratch file error or a cancel ends the job.
void read_folder(evidence::EvidenceSource& source, const ExportJob& job, std::size_t folder,
                 const platform::CancelFlag& cancel, Gathered& g, Wanted* only, const MboxHelpers& helpers) {
  auto rows = source.rows(folder);
  std::string records;
  // A folder of many batches is read ahead beside the job's own source, on
  // one thread more than the helpers (the job's own thread mostly waits).
  std::optional<RowsAhead> ahead;
  // Reading ahead needs a source that can tell its position and its table size, and a start at row
  // 0. A folder must have more than 4000 rows: 4001 rows make (4001 + 1999) / 2000 = 3 batches, of
  // which 1 and 2 are read ahead.
  if (helpers.opener && helpers.count > 0 && rows->position() && rows->position() == 0)
    if (const auto total = rows->table_rows(); total && *total > 2 * kRowBatch)
      ahead.emplace(helpers.opener, helpers.count + 1, folder, (*total + kRowBatch - 1) / kRowBatch);
  for (;;) {
    // Checked once a batch, so a cancel takes effect after at most one more batch of rows.
    if (cancel.cancelled()) {
      g.cancelled = true;
      return;
    }
    std::optional<RowsAhead::Batch> read_ahead;
    // Only a position on the grid matches a batch read ahead. If stepped-over rows leave the
    // reader at 4003 instead of 4000, it reads on by itself until a batch starts on a multiple of
    // 2000 again.
    if (const auto at = rows->position(); ahead && at && *at > 0 && *at % kRowBatch == 0)
      read_ahead = ahead->take(*at / kRowBatch);
    // The rows were read on another source, so the job's own is moved past them here. If it cannot
    // be, the batch is dropped and read below instead, so that rows and position stay together.
    if (read_ahead && !rows->seek(read_ahead->next)) read_ahead.reset();
    evidence::SourceRowBatch b = read_ahead ? std::move(read_ahead->rows) : rows->next(kRowBatch);
    if (b.not_read) {
      g.unreadable.push_back(evidence::source_folder_path(source, folder));
      return;
    }
    // These rows were listed but gave no content. They are counted and named for the status line
    // and do not stop the folder, unlike `not_read` above.
    if (b.unreadable && !only) {
      g.rows_not_read_count += b.unreadable;
      g.rows_not_read.push_back(
          fmt::format("{}: {} messages not read", evidence::source_folder_path(source, folder), b.unreadable));
    }
    records.clear();
    for (const auto& r : b.rows)
      if (!only || only->take(r.id)) take_listed(source, job, folder, r, g, records);
    // The records of a batch are appended in one call, which keeps list order and spares a write
    // for each row.
    if (auto a = g.exported->append(records); !a && !g.error) g.error = a.error();
    if (b.done || g.error) return;
  }
}

// Builds the whole result before anything is written at the destination. The caller must look at
// `cancelled` and `error` first; in both cases the counts cover only part of the selection.
Gathered gather(evidence::EvidenceSource& source, const ExportJob& job, const platform::CancelFlag& cancel,
                bool writes_withheld, std::string source_text, const MboxHelpers& helpers) {
  Gathered g;
  auto spool = Spool::create();
  if (!spool) {
    g.error = spool.error();
    return g;
  }
  g.exported = std::move(*spool);
  if (writes_withheld) {
    auto w = WithheldListWriter::create(std::move(source_text),
                                        job.cutoff ? std::optional(cutoff_display_text(*job.cutoff)) : std::nullopt);
    if (!w) {
      g.error = w.error();
      return g;
    }
    g.withheld = std::move(*w);
  }
  const auto& folders = source.folders();
  // Ids take precedence: when the job names messages, its folder keys are not read and the folders
  // of the source are searched for them.
  if (!job.message_ids.empty()) {
    // A message listed twice is written once.
    Wanted wanted{job.message_ids, {}};
    std::sort(wanted.ids.begin(), wanted.ids.end());
    wanted.ids.erase(std::unique(wanted.ids.begin(), wanted.ids.end()), wanted.ids.end());
    wanted.taken.assign(wanted.ids.size(), false);
    for (std::size_t f = 0; f < folders.size() && !g.cancelled && !g.error; ++f) {
      if (folders[f].first_listing) continue;  // its messages are those of the first listing
      read_folder(source, job, f, cancel, g, &wanted, helpers);
    }
    return g;
  }
  std::unordered_set<std::uint64_t> seen_folders;
  for (const std::uint64_t key : job.folder_keys) {
    // A key is an index into the source's folder list; one past its end is skipped and gets no
    // name.
    if (key >= folders.size()) continue;
    const std::size_t f = static_cast<std::size_t>(key);
    g.folder_names.push_back(evidence::source_folder_path(source, f));
    // A folder listed under two parents is read once.
    const std::size_t first = folders[f].first_listing.value_or(f);
    // The set holds first listings, not the keys themselves: if folder 9 is another listing of
    // folder 4, choosing 4 and 9 inserts 4 twice and the second is skipped. Otherwise its messages
    // would be exported twice.
    if (!seen_folders.insert(first).second) continue;
    read_folder(source, job, first, cancel, g, nullptr, helpers);
    if (g.cancelled || g.error) break;
  }
  return g;
}

// The export list read back from its scratch file.
ExportList export_list_from(Gathered& g) {
  // The read position is shared, so copies of the function go on from one another instead of
  // starting again. The list can therefore be read through once.
  auto reader = std::make_shared<std::optional<SpoolRecordReader>>();
  // The list points into `g`, which must outlive it and must not be moved while the list is in
  // use.
  Spool* spool = &*g.exported;
  return ExportList{g.exported_count, [spool, reader]() -> std::expected<std::optional<ExportRow>, std::string> {
                      if (!*reader) {
                        // The rewind waits for the first row asked for, after gather has finished
                        // appending. Without it the reading would start at the end of what was
                        // written.
                        if (auto r = spool->rewind(); !r) return std::unexpected(r.error());
                        reader->emplace(*spool);
                      }
                      return take_row(**reader);
                    }};
}

// Describes the selection for the export report, with at most six folder names. Nine valid keys
// give "9 folders:", six names and "and 3 more"; keys that had no folder are part of that
// remainder.
std::string folders_text(const ExportJob& job, const Gathered& g) {
  if (!job.message_ids.empty()) return fmt::format("{} selected message(s)", job.message_ids.size());
  if (job.folder_keys.size() == 1) return g.folder_names.empty() ? std::string("folder") : g.folder_names[0];
  std::vector<std::string> names(g.folder_names.begin(),
                                 g.folder_names.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, g.folder_names.size())));
  const std::string joined = fmt::format("{}", fmt::join(names, ", "));
  if (names.size() < job.folder_keys.size())
    return fmt::format("{} folders: {}, and {} more", job.folder_keys.size(), joined,
                       job.folder_keys.size() - names.size());
  return fmt::format("{} folders: {}", job.folder_keys.size(), joined);
}

// The rows of the chosen folders that could not be read: never exported,
// never counted as withheld, named here.
std::optional<LocalText> rows_not_read_line(const Gathered& g) {
  if (g.rows_not_read_count == 0) return std::nullopt;
  return LocalText::key(translatable("{p0} message(s) of the selected folder(s) could NOT be read and were not "
                                     "exported: {p1}."),
                        {{"p0", std::to_string(g.rows_not_read_count)}, {"p1", fmt::format("{}", fmt::join(g.rows_not_read, "; "))}});
}

// `summary` goes into the report of an MBOX or PST export, `note` into the status line.
struct WithheldOutcome {
  std::string summary;
  LocalText note;
};

// Commits the withheld list to its final path and records it in the custody log with its SHA-256.
// An error means that the folder could not be made or the list could not be committed, and the
// caller then exports nothing.
std::expected<WithheldOutcome, std::string> export_withheld(const ExportContext& ctx, const fs::path& list_path,
                                                            WithheldListWriter& rows,
                                                            const std::optional<ReceivedCutoff>& cutoff,
                                                            std::uint64_t undated) {
  if (list_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(list_path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  const std::optional<std::string> cut = cutoff ? std::optional(cutoff_display_text(*cutoff)) : std::nullopt;
  auto committed = rows.commit(list_path);
  if (!committed) return std::unexpected(committed.error());
  const std::string sha = *committed;
  // A row can be both marked and early, so these two numbers need not add up to the count.
  const std::uint64_t marked = rows.marked(), early = rows.before_cutoff();
  const std::string n = std::to_string(rows.count());
  const std::string path = list_path.string();
  if (ctx.custody)
    ctx.custody->record(ctx.generation, integrity::kActionExportWithheld, path,
                        fmt::format("withheld={} marked={} received_before={} early={} undated_exported={} "
                                    "list_sha256={}",
                                    n, marked, cut.value_or("none"), early, undated, sha));
  WithheldOutcome o;
  // With a cutoff both reasons are stated along with the undated messages; without one a mark is
  // the only reason a message can be withheld.
  if (cut) {
    o.summary = fmt::format(
        "{} message(s): {} marked, {} received before {}; listed in {} (SHA-256 {}). {} message(s) with no received "
        "date were exported",
        n, marked, early, *cut, path, sha, undated);
    o.note = LocalText::key(
        translatable(
            "Withheld: {n} message(s), {marked} marked and {early} received before {date}, listed in {path} (SHA-256 {sha})."),
        {{"n", n}, {"marked", std::to_string(marked)}, {"early", std::to_string(early)}, {"date", *cut},
         {"path", path}, {"sha", sha}});
    if (undated > 0)
      o.note = o.note.then(" ", LocalText::key(translatable("{n} message(s) have no received date, so the date limit "
                                                            "could not apply to them; they were exported."),
                                               {{"n", std::to_string(undated)}}));
  } else {
    o.summary = fmt::format("{} marked message(s), listed in {} (SHA-256 {})", n, path, sha);
    o.note = LocalText::key(translatable("Withheld: {n} marked message(s), listed in {path} (SHA-256 {sha})."),
                            {{"n", n}, {"path", path}, {"sha", sha}});
  }
  return o;
}

// Looks at the entry itself and does not follow a symbolic link, so a link whose target is gone
// still counts as existing. A status that cannot be read counts as not existing, which also lets
// the search in never_replacing_path end.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The destination and every file the export writes beside it pass the
// output guard; a file export never lands on an existing file. Nothing is
// written before this passes.
std::optional<LocalText> check_destination(const ExportContext& ctx, const ExportJob& job, const fs::path& withheld) {
  // Both paths are checked whatever the scope, so this does not depend on whether a withheld list
  // will be written.
  for (const fs::path& p : {job.destination, withheld}) {
    if (auto ok = platform::check_output_path(p, ctx.under_examination); !ok)
      return LocalText::key(translatable("Export failed: {e}"), {}, {{"e", ok.error()}});
  }
  if (job.format == ExportFormat::Mbox || job.format == ExportFormat::Pst) {
    // The container's path is derived from the destination, so it is claimed together with it: an
    // export to mail.mbox is also refused when mail.container.zip exists.
    for (const fs::path& p : {job.destination, container_path(job.destination)}) {
      if (exists_at(p))
        return LocalText::key(
            translatable("The destination already exists: {path}. Choose a new name; an export never replaces a file."),
            {{"path", p.string()}});
    }
  } else if (exists_at(job.destination) && !fs::is_directory(job.destination)) {
    // EML and MSG exports may go into a folder that exists already; their files are then given
    // names that are free in it.
    return LocalText::key(translatable("Export failed: {e}"),
                          {{"e", fmt::format("{} is a file, not a folder", job.destination.string())}});
  }
  return std::nullopt;
}

// Each return of run_folder_export goes through here once, so a receiver can take ExportDone as
// the last event of the job.
void send_done(const platform::Sender<platform::JobEvent<ExportEvent>>& tx, ExportDone done) {
  tx.send(ExportEvent{std::move(done)});
}

}  // namespace

// Replaces the last extension only: mail.mbox gives mail.container.zip, and mail.v2.mbox gives
// mail.v2.container.zip.
fs::path container_path(const fs::path& destination) {
  fs::path p = destination;
  p.replace_extension("container.zip");
  return p;
}

// The cutoff is shown as midnight at the start of its date, with the zone, because the date alone
// would not say which moment separates the messages.
std::string cutoff_display_text(const ReceivedCutoff& c) { return fmt::format("{} 00:00 {}", c.date, c.zone); }

// These words go into the custody records, so changing one changes how later exports read beside
// earlier ones. The return after the switch covers a value outside the enumeration.
std::string_view format_name(ExportFormat f) {
  switch (f) {
    case ExportFormat::Pst: return "Pst";
    case ExportFormat::Mbox: return "Mbox";
    case ExportFormat::Eml: return "Eml";
    case ExportFormat::Msg: return "Msg";
  }
  return "Mbox";
}

std::string_view scope_name(ExportScope s) {
  switch (s) {
    case ExportScope::AllMessages: return "all";
    case ExportScope::OnlyMarked: return "only_marked";
    case ExportScope::AllExceptMarked: return "except_marked";
  }
  return "all";
}

// A folder export keeps the list inside its folder. A file export puts it beside the file, so
// out/mail.mbox gives out/mail.withheld.csv, and "export" stands in for an empty stem.
fs::path withheld_list_path(const fs::path& destination, bool folder_output) {
  if (folder_output) return destination / "withheld.csv";
  std::string stem = platform::sanitize_utf8(destination.stem().string());
  if (stem.empty()) stem = "export";
  return destination.parent_path() / (stem + ".withheld.csv");
}

// The number is padded to five digits, never cut: 7 gives 00007 and 123456 stays whole, though
// names then no longer sort in list order. A subject with nothing left after sanitizing becomes
// "message".
std::string message_file_name(std::uint64_t n, std::string_view subject, std::string_view ext) {
  std::string stem = uicore::sanitize_file_name(subject);
  if (stem.empty()) stem = "message";
  return fmt::format("{:05}__{}.{}", n, stem, ext);
}

// Finds a free name by counting up from 2: if 00007__Hi.eml is taken, the next tried is "00007__Hi
// (2).eml". This only looks and reserves nothing, so the message writers still commit in a way
// that refuses an existing file.
fs::path never_replacing_path(const fs::path& folder, std::string_view name) {
  fs::path p = folder / fs::path(std::string(name));
  if (!exists_at(p)) return p;
  const std::size_t dot = name.rfind('.');
  // A dot at the very start does not begin an extension, so such a name is kept whole and the
  // number goes at its end.
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string_view ext = stem.size() == name.size() ? std::string_view() : name.substr(dot);
  for (std::uint64_t k = 2;; ++k) {
    p = folder / fs::path(fmt::format("{} ({}){}", stem, k, ext));
    if (!exists_at(p)) return p;
  }
}

// Builds one line in the form `sha256sum -c` reads. A line break inside a name would split the
// line, so it is escaped, and a backslash at the very start tells the reader to undo that. A name
// without these characters is written as it is.
std::string sha256sum_line(std::string_view sha256, std::string_view name) {
  std::string escaped;
  bool marked = false;
  for (const char ch : name) {
    if (ch == '\\') escaped += "\\\\";
    else if (ch == '\n') escaped += "\\n";
    else if (ch == '\r') escaped += "\\r";
    else {
      escaped += ch;
      continue;
    }
    marked = true;
  }
  return fmt::format("{}{}  {}\n", marked ? "\\" : "", sha256, escaped);
}

// Writes the collected lines under a name not yet taken in the folder. The returned hash is
// computed from the same text that was written, so the file is not read back.
std::expected<HashManifest, std::string> write_hash_manifest(const fs::path& folder, std::string_view sums) {
  const fs::path path = never_replacing_path(folder, kMessageFilesManifest);
  auto w = platform::AtomicFileWriter::open(path);
  if (!w) return std::unexpected(w.error());
  if (auto put = w->write(sums); !put) return std::unexpected(put.error());
  if (auto done = w->commit(); !done) return std::unexpected(done.error());
  return HashManifest{path, integrity::sha256_hex(sums)};
}

// Gives a line in both cases: a manifest that could not be written is told to the user, but does
// not turn the messages already written into a failed export.
LocalText hash_manifest_line(const std::expected<HashManifest, std::string>& written) {
  if (!written)
    return LocalText::key(translatable("The hash manifest could not be written: {e}"), {{"e", written.error()}});
  return LocalText::key(translatable("Hash manifest {p0} · SHA-256 {p1}."),
                        {{"p0", written->path.filename().string()}, {"p1", integrity::short_hash(written->sha256)}});
}

namespace {

// The counts and `sums` cover every message, while the lists of names and failures stop growing at
// kKeptFileNames. For totals use the counts, not the sizes of the lists.
struct FilesResult {
  std::vector<fs::path> files;  // the first kKeptFileNames
  std::uint64_t written = 0;
  std::vector<std::string> failures;  // the first kKeptFileNames
  std::uint64_t failed = 0;
  std::optional<std::string> list_error;  // the export list could not be read back
  bool cancelled = false;
  std::string sums;  // the hash manifest's text, a line per file written
  void wrote(fs::path p, std::string_view sha256) {
    ++written;
    // Uses the name the file really got, including an added " (2)", and must come before the move
    // below, which empties the path.
    sums += sha256sum_line(sha256, p.filename().string());
    if (files.size() < kKeptFileNames) files.push_back(std::move(p));
  }
  void failed_with(std::string text) {
    ++failed;
    if (failures.size() < kKeptFileNames) failures.push_back(std::move(text));
  }
};

// One EML or MSG file per message, streamed, never replacing a file.
// An EML made ready on a helper: written whole under a temporary name in
// the destination folder and flushed to disk, with its hash; the writer
// gives it its numbered name. Not ready: the writer makes it itself (it did
// not open or write whole).
struct PreparedEml {
  // The other fields mean something only when this is true; prepare_eml sets it last, after the
  // flush to disk.
  bool ready = false;
  std::optional<platform::AtomicFileWriter> file;
  std::string sha256;
  std::size_t held = 0;  // nothing is held in memory
};

// Runs on a helper with that helper's own source. It gives no reason for a failure: a result that
// is not ready makes write_message_files try the message again, and the error the user sees comes
// from there.
PreparedEml prepare_eml(const fs::path& folder, evidence::EvidenceSource& source, const evidence::SourceRow& row) {
  PreparedEml p;
  auto msg = open_streamed_message(source, row.id);
  if (!msg) return p;
  // The row id makes the working name, since the number and the final name are not known here. Id
  // 42 gives 000000000000002a.eml.
  auto file = platform::AtomicFileWriter::open(folder / fmt::format("{:016x}.eml", row.id));
  if (!file) return p;
  integrity::Sha256 hash;
  auto written = bodies::write_eml_streamed(bodies::message_fields(msg->message, {}), msg->attachments,
                                            [&](std::string_view piece) {
                                              // The hash is fed the same pieces as the file while
                                              // they pass, so the message is neither held whole
                                              // nor read back. It is used only when every write
                                              // and the flush succeeded.
                                              hash.update(piece);
                                              return file->write(piece);
                                            });
  if (!written || !file->flush_to_disk()) return p;
  p.file.emplace(std::move(*file));
  p.sha256 = hash.finish_hex();
  p.ready = true;
  return p;
}

// EML or MSG files, one per message, numbered in list order. EML files are
// written on the helpers and named here in order.
FilesResult write_message_files(evidence::EvidenceSource& source, const ExportList& list, const fs::path& folder,
                                bool msg_files, const platform::CancelFlag& cancel, const ExportProgressFn& progress,
                                const MboxHelpers& helpers) {
  // One result for the whole run; a message that fails is recorded in it and the loop goes on with
  // the next.
  FilesResult out;
  std::uint64_t n = 0;
  // An EML helper mostly waits for its file's flush to disk: twice as many
  // as the cores allow keep the disk busy.
  OrderedHelpers<PreparedEml> ahead(
      msg_files ? evidence::SourceOpener() : helpers.opener, helpers.count * 2, 2, 0,
      [&folder](evidence::EvidenceSource& s, const evidence::SourceRow& row, const OrderedHelpers<PreparedEml>::Reserve&) {
        return prepare_eml(folder, s, row);
      });
  std::deque<evidence::SourceRow> handed;  // the rows the helpers have, in list order
  bool list_done = false;
  for (;;) {
    // Checked between messages, so a message begun is finished; the files written so far stay.
    if (cancel.cancelled()) {
      out.cancelled = true;
      return out;
    }
    // Takes the next row in list order, whether it was already handed to the helpers or comes
    // straight from the list. An empty result is the end of the list, an error that the scratch
    // file could not be read.
    auto next = next_row_in_order(list, ahead, handed, list_done);
    if (!next) {
      out.list_error = next.error();
      return out;
    }
    if (!*next) break;
    // Counts rows, not files, so a failed message leaves a gap: if the third fails, 00002 is
    // followed by 00004. The number thus stays the place in the export list.
    ++n;
    const evidence::SourceRow row = std::move(**next);
    // Asked once for each row, right after it is taken, so that the prepared file and the row's
    // subject belong to the same message.
    std::optional<PreparedEml> prepared = ahead.take_ready();
    if (prepared) {
      // Renamed into place only; the hash manifest's commit at the end
      // flushes the folder with every name in it.
      const fs::path target = never_replacing_path(folder, message_file_name(n, row.subject, "eml"));
      if (auto r = prepared->file->commit_no_replace_as(target, false); !r) out.failed_with(row.subject + ": " + r.error().text);
      else out.wrote(target, prepared->sha256);
    } else if (auto msg = open_streamed_message(source, row.id); !msg) {
      // The reason is added only when the attachments were the cause; otherwise the failure is
      // listed by subject alone.
      out.failed_with(msg.error().attachments ? row.subject + ": " + msg.error().reason : row.subject);
    } else {
      const fs::path target = never_replacing_path(folder, message_file_name(n, row.subject, msg_files ? "msg" : "eml"));
      auto r = save_message_file(bodies::message_fields(msg->message, {}), msg->attachments, !msg_files, target,
                                 MessageFileReplace::NeverReplace, msg->message.from_address);
      if (!r) out.failed_with(row.subject + ": " + r.error().text);
      else out.wrote(target, r->sha256);
    }
    if (progress) progress(n, list.total);
  }
  return out;
}

}  // namespace

// Runs the whole job on the calling thread and gives its outcome through `tx` alone. `progress`
// may be null. The order matters: all refusals come first, then the withheld list, then the
// custody record of the start, then the messages.
void run_folder_export(const ExportContext& ctx, const ExportJob& job,
                       const platform::Sender<platform::JobEvent<ExportEvent>>& tx, const platform::CancelFlag& cancel,
                       const shell::JobProgress* progress) {
  ExportDone done;
  const bool folder_output = job.format == ExportFormat::Eml || job.format == ExportFormat::Msg;
  // The same two conditions under which take_listed can withhold a row; they must stay in step, or
  // withheld rows would have no list to go to.
  const bool writes_withheld = job.scope == ExportScope::AllExceptMarked || job.cutoff.has_value();
  const fs::path withheld_path = withheld_list_path(job.destination, folder_output);
  const std::string format = std::string(format_name(job.format));
  const std::string marks = std::string(scope_name(job.scope));
  const std::string cut_text = job.cutoff ? cutoff_display_text(*job.cutoff) : std::string("none");
  const std::string dest = job.destination.string();

  // Used once the start of the export has been recorded, so that a begun export that fails has its
  // end in the custody log too. The refusals before that only set the status line.
  const auto failed = [&](const std::string& error) {
    if (ctx.custody)
      ctx.custody->record(ctx.generation, integrity::kActionExportFailed, dest,
                          fmt::format("format={} marks={} error={}", format, marks, error));
  };
  // A cancel is not recorded here: its line, with the time it happened, is handed on in
  // ExportDone.
  const auto cancelled = [&](const std::string& error) {
    done.cancel_line = ExportDone::CancelLine{integrity::custody_timestamp(), dest,
                                              fmt::format("format={} marks={} error={}", format, marks, error)};
  };

  if (auto refused = check_destination(ctx, job, withheld_path)) {
    done.status_line = *refused;
    return send_done(tx, std::move(done));
  }
  // A context without an opener is treated as evidence that cannot be opened, so the next check
  // handles both cases.
  auto opened = ctx.opener ? ctx.opener()
                           : std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError>(
                                 std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::CannotOpen)));
  if (!opened) {
    done.status_line =
        LocalText::key(translatable("Export failed: {e}"), {{"e", evidence::evidence_error_text(opened.error())}});
    return send_done(tx, std::move(done));
  }
  // A reference into `opened`, which has to stay in place until the end of the run.
  evidence::EvidenceSource& source = **opened;

  const MboxHelpers helpers{ctx.opener, ctx.helpers.value_or(default_mbox_helper_count())};
  Gathered g =
      gather(source, job, cancel, writes_withheld, platform::sanitize_utf8(ctx.evidence_path.string()), helpers);
  if (g.cancelled) {
    done.cancelled = true;
    done.status_line = LocalText::key(translatable("Cancelled: no file was written."));
    return send_done(tx, std::move(done));
  }
  if (g.error) {
    done.status_line = LocalText::key(translatable("Export failed: {e}"), {{"e", *g.error}});
    return send_done(tx, std::move(done));
  }
  // These are the numbers chosen, set before any writing. What a folder export really wrote is in
  // `files_written`.
  done.exported = g.exported_count;
  done.withheld = g.withheld_count;
  done.exported_with_attachments = std::move(g.with_attachments);

  // Returns before the withheld list is committed, so a selection that is withheld entirely leaves
  // no file behind.
  if (g.exported_count == 0 && g.withheld_count > 0) {
    done.status_line = LocalText::key(
        translatable("Nothing was exported: all {p0} message(s) in the selected folder(s) would be withheld."),
        {{"p0", std::to_string(g.withheld_count)}});
    return send_done(tx, std::move(done));
  }
  // Folders or rows that could not be read are looked at first, so that "no messages" is said only
  // when nothing failed to be read.
  if (g.exported_count == 0) {
    if (!g.unreadable.empty())
      done.status_line = LocalText::key(
          translatable("Nothing was exported. {p0} folder(s) could NOT be read: {p1}. This is not a finding that they "
                       "are empty."),
          {{"p0", std::to_string(g.unreadable.size())}, {"p1", fmt::format("{}", fmt::join(g.unreadable, ", "))}});
    else if (auto rows = rows_not_read_line(g))
      done.status_line = LocalText::key(translatable("Nothing was exported.")).then(" ", *rows);
    else
      done.status_line = LocalText::key(translatable("Nothing to export: no messages in the selected folder(s)."));
    return send_done(tx, std::move(done));
  }

  // One PST folder takes every exported message: more than it can hold is
  // refused before anything is written.
  if (job.format == ExportFormat::Pst) {
    if (!writer::folder_holds(g.exported_count, job.pst_heap_page_limit)) {
      const std::size_t max = writer::max_folder_messages(job.pst_heap_page_limit);
      done.status_line = LocalText::key(
          translatable("This folder holds {n} messages, more than a PST folder can hold ({max}). Choose MBOX."),
          {{"n", std::to_string(g.exported_count)}, {"max", std::to_string(max)}});
      return send_done(tx, std::move(done));
    }
  }

  std::optional<WithheldOutcome> withheld;
  if (writes_withheld) {
    // Comes before the first message, so that messages are never exported without the list of
    // those held back.
    auto w = export_withheld(ctx, withheld_path, *g.withheld, job.cutoff, g.undated);
    if (!w) {
      done.status_line = LocalText::key(
          translatable("Nothing was exported: the list of withheld messages could not be written ({e})."),
          {{"e", w.error()}});
      return send_done(tx, std::move(done));
    }
    withheld = std::move(*w);
    done.withheld_list = withheld_path;
  }

  // From here on the run has a beginning in the custody log, and each return below pairs it with a
  // failure record, a cancel line or the final export record.
  if (ctx.custody)
    ctx.custody->record(ctx.generation, integrity::kActionExportBegin, dest,
                        fmt::format("folders={} messages={} format={} marks={} received_before={}",
                                    job.message_ids.empty() ? job.folder_keys.size() : 0, g.exported_count, format,
                                    marks, cut_text));

  const std::uint64_t total = g.exported_count;
  // Points at the scratch file inside `g`, which therefore stays alive and unmoved until the
  // writers are done.
  const ExportList list = export_list_from(g);
  // The board's line is translated and published at every thousandth of
  // the list (each message of a short one) and at its end: a frame shows
  // one of them, and a line a message cost the writer of 20,000 short
  // ones more than their report rows.
  std::uint64_t published = 0;
  const auto report_progress = [&](std::uint64_t d, std::uint64_t t) {
    // With 20,000 messages the step is 20, so the line changes at 0, 20, 40 and so on; with 500
    // the division gives 0 and the step is raised to 1. The subtraction needs `d` not to fall
    // below the last published value.
    if (progress && (d == 0 || d >= t || d - published >= std::max<std::uint64_t>(1, t / 1000))) {
      published = d;
      progress->set(uicore::translate_fill("Exporting {done} of {total} messages...",
                                           {{"done", std::to_string(d)}, {"total", std::to_string(t)}}),
                    t == 0 ? 0.0 : static_cast<double>(d) / static_cast<double>(t));
    }
    // Unlike the line above, the event goes out on every call, and `after_message` follows for
    // each message but not for the opening call with 0.
    tx.send(ExportEvent{ExportProgress{d, t}});
    if (d > 0 && ctx.after_message) ctx.after_message(d);
  };
  report_progress(0, total);

  LocalText desc;
  if (folder_output) {
    std::error_code ec;
    fs::create_directories(job.destination, ec);
    if (ec) {
      done.status_line = LocalText::key(translatable("Could not create output directory: {e}"), {{"e", ec.message()}});
      failed(ec.message());
      return send_done(tx, std::move(done));
    }
    FilesResult r = write_message_files(source, list, job.destination, job.format == ExportFormat::Msg, cancel,
                                        report_progress, helpers);
    done.files = std::move(r.files);
    done.files_written = r.written;
    // Copied, not moved, because the first few failures are named again in the status line below.
    done.failures = r.failures;
    done.failures_count = r.failed;
    const std::string ok = std::to_string(r.written);
    if (r.list_error) {
      done.status_line = LocalText::key(translatable("Export failed: {e}"),
                                        {{"e", "read the export list: " + *r.list_error}});
      failed("read the export list: " + *r.list_error);
      return send_done(tx, std::move(done));
    }
    if (r.cancelled) {
      done.cancelled = true;
      done.status_line =
          LocalText::key(translatable("Cancelled after {ok} message file(s); the files written stay in {p0}."),
                         {{"ok", ok}, {"p0", dest}});
      cancelled(fmt::format("cancelled after {} message file(s)", ok));
      return send_done(tx, std::move(done));
    }
    // The files written, each with its SHA-256, in a manifest beside them
    // that `sha256sum -c` checks; the manifest's own hash is shown and
    // recorded.
    std::optional<LocalText> manifest_line;
    // With no file written there is nothing to list, and no manifest is made.
    if (r.written > 0) {
      const auto manifest = write_hash_manifest(job.destination, r.sums);
      // If the manifest failed, its path and hash stay empty and the custody record below leaves
      // the hash out; the line still says what happened.
      if (manifest) {
        done.manifest = manifest->path;
        done.manifest_sha256 = manifest->sha256;
      }
      manifest_line = hash_manifest_line(manifest);
    }
    if (r.failed == 0) {
      desc = LocalText::key(translatable("{ok} message file(s) to {p0}"), {{"ok", ok}, {"p0", dest}});
    } else {
      // Names at most three failures, while the number beside them is the full count: with 12
      // failures, three are named and 12 is shown.
      std::vector<std::string> first(r.failures.begin(),
                                     r.failures.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, r.failures.size())));
      desc = LocalText::key(translatable("{ok} message file(s) to {p0} · {p1} FAILED and were NOT written: {p2}"),
                            {{"ok", ok},
                             {"p0", dest},
                             {"p1", std::to_string(r.failed)},
                             {"p2", fmt::format("{}", fmt::join(first, "; "))}});
    }
    done.manifest_line = std::move(manifest_line);
  } else {
    ExportReportDetails details;
    details.source_path = platform::sanitize_utf8(ctx.evidence_path.string());
    details.folders = folders_text(job, g);
    details.session_id = ctx.session_id;
    details.source_sha256 = ctx.source_sha256;
    // Left unset when the job withholds nothing by its rules, which differs from a list that was
    // written with no rows.
    if (withheld) details.withheld_summary = withheld->summary;
    // Both writers take the same list and details and return the same kind of result, so what
    // follows treats PST and MBOX alike. Without a set helper count, MBOX uses a default of its
    // own here, not the one used for gathering.
    auto r = job.format == ExportFormat::Pst
                 ? write_pst_export(source, list, details, job.destination, cancel, report_progress,
                                    job.pst_heap_page_limit, helpers)
                 : write_mbox_export(source, list, details, job.destination, cancel, report_progress,
                                     MboxHelpers{ctx.opener, ctx.helpers.value_or(default_mbox_member_helper_count())});
    if (!r) {
      if (r.error().cancelled) {
        done.cancelled = true;
        done.status_line = LocalText::key(translatable("Cancelled: no file was written."));
        cancelled("cancelled");
        return send_done(tx, std::move(done));
      }
      failed(r.error().text);
      done.status_line = r.error().folder_full
                             ? LocalText::key(translatable("Export failed: {e}"), {}, {{"e", r.error().text}})
                             : LocalText::key(translatable("Export failed: {e}"), {{"e", r.error().text}});
      done.export_error = done.status_line;
      return send_done(tx, std::move(done));
    }
    desc = LocalText(fmt::format("{} message(s) to {}", r->messages, r->output_path.string()));
    if (r->stubs > 0)
      desc = desc.then(" ", LocalText::key(translatable("({p0} could not be exported whole and are preserved as stubs; "
                                                        "the reasons are in {p1}.unexported.csv and the report)"),
                                           {{"p0", std::to_string(r->stubs)}, {"p1", r->output_path.string()}}));
    // Last, because the description above still reads the result that is moved away here.
    done.summary = std::move(*r);
  }

  LocalText line = LocalText::key(translatable("Exported {desc}."), {{"desc", desc.text()}});
  const std::uint64_t counted = g.exported_count + g.withheld_count;
  // Compares what was gathered with what the user saw: 120 shown and 118 exported or withheld adds
  // the note. It is left out for messages chosen by id, and when the job says that some were not
  // counted.
  if (counted != job.expected_count && job.uncounted_count == 0 && job.message_ids.empty())
    line = line.then(" ", LocalText::key(translatable("NOTE: the panel showed {p0} message(s) and {gathered} were "
                                                      "gathered - the difference is not expected, treat the count "
                                                      "with suspicion."),
                                         {{"p0", std::to_string(job.expected_count)},
                                          {"gathered", std::to_string(counted)}}));
  if (done.manifest_line) line = line.then(" ", *done.manifest_line);
  if (withheld) line = line.then(" ", withheld->note);
  if (!g.unreadable.empty())
    line = line.then(" ", LocalText::key(translatable("{p0} selected folder(s) could NOT be read and contributed "
                                                      "nothing: {p1}. This is not a finding that they are empty."),
                                         {{"p0", std::to_string(g.unreadable.size())},
                                          {"p1", fmt::format("{}", fmt::join(g.unreadable, ", "))}}));
  if (auto rows = rows_not_read_line(g)) line = line.then(" ", *rows);
  // Written after all messages and before the container. It carries the hash of the output file
  // for MBOX and PST, that of the manifest for EML and MSG, or none when there is no hash.
  if (ctx.custody)
    ctx.custody->record(ctx.generation, integrity::kActionExport, dest,
                        fmt::format("folders={} messages={} withheld={} format={} marks={} received_before={}{}",
                                    job.message_ids.empty() ? job.folder_keys.size() : 0, g.exported_count,
                                    g.withheld_count, format, marks, cut_text,
                                    done.summary && !done.summary->output_sha256.empty()
                                        ? " output_sha256=" + done.summary->output_sha256 +
                                              side_file_hashes(*done.summary)
                                    : !done.manifest_sha256.empty() ? " manifest_sha256=" + done.manifest_sha256
                                                                    : std::string()));
  // Made only for an MBOX export that succeeded, from the finished file and its hash. Its outcome
  // is added to the status line, so a container that fails does not undo the export.
  if (job.verifiable_container && job.format == ExportFormat::Mbox && done.summary) {
    ContainerInput in{ctx.session_id, ctx.evidence_path, ctx.source_sha256, ctx.custody, ctx.generation,
                      ctx.tsa_url, ctx.tsa_options};
    ContainerOutcome c = build_verifiable_export(in, done.summary->output_path, done.summary->output_sha256);
    done.container = c.container;
    done.container_line = c.line;
    done.timestamp_hint = c.timestamp_hint;
    line = line.then(c.replaces_line ? " " : "; ", c.line);
  }
  done.status_line = line;
  send_done(tx, std::move(done));
}

// The context and the job are moved into the function that runs, so they live as long as the job
// does and the caller may drop its own at once. run_folder_export then works on references to
// them.
platform::Job<ExportEvent> start_folder_export(const shell::JobPlace& place, ExportContext context, ExportJob job) {
  return place.start<ExportEvent>(
      kExportJobName, [context = std::move(context), job = std::move(job)](
                          auto& tx, const platform::CancelFlag& cancel, const shell::JobProgress& progress) {
        run_folder_export(context, job, tx, cancel, &progress);
      });
}

}  // namespace halvoren::exports
