/*
 * Turns marked node ids into list rows, archive by archive, and reports the result as events
 * through a channel. The run opens each job's source, has its folders searched, adds the mark
 * times and sends the rows. Every requested id ends up either in a row or in a missing report,
 * including when an archive cannot be opened or the run is stopped. A failed archive only costs
 * its own marks, while a stop ends the whole run; both paths still lead to the closing Done event.
 */
#include "src/features/marks/core/locate.hpp"

#include <algorithm>

#include "lib/uicore/translate.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/evidence/model/pst_store.hpp"

namespace halvoren::marks_feature {

namespace fs = std::filesystem;

namespace {

// Moves the strings out of `m`, so the caller must not use those fields afterwards.
MarkedRow row_of(evidence::MessageRowFields& m, const LocateJob& job, const std::string& folder,
                 std::uint64_t folder_id, std::uint32_t node) {
  evidence::MessageSummary& s = m.summary;
  MarkedRow r;
  r.size = m.size;
  r.folder = folder;
  r.subject = std::move(s.subject);
  r.from_name = !s.sender_name.empty() ? std::move(s.sender_name) : std::move(s.sent_representing_name);
  // The first candidate containing "@" wins. An Exchange directory name such as /O=ORG/CN=ANN has
  // none and is passed over; if no candidate qualifies, from_address is left unset.
  for (std::string* a : {&s.sender_smtp, &s.sender_email, &s.sent_representing_email}) {
    if (a->find('@') != std::string::npos) {
      r.from_address = std::move(*a);
      break;
    }
  }
  r.to = std::move(s.display_to);
  r.attachment_names = std::move(m.attachment_names);
  r.has_attachments = !r.attachment_names.empty();
  r.archive = job.archive;
  r.folder_ref = folder_id;
  // A submit time of zero or less counts as absent and the delivery time is taken instead.
  r.date = s.submit_time > 0 ? s.submit_time : s.delivery_time;
  r.node_id = node;
  finish_marked_row(r, job.name);
  return r;
}

std::string stopped_text() { return std::string(uicore::translate("Loading stopped. Marks are unchanged.")); }

// Reports all of the job's ids, found or not. An empty `text` sends the keys without a message, so
// a stop is explained once and not for each remaining job.
void send_missing_all(const LocateSender& tx, const LocateJob& job, std::optional<std::string> text) {
  locate_event::Missing m;
  for (std::uint32_t n : job.node_ids) m.keys.push_back({job.archive, n});
  m.text = std::move(text);
  tx.send(LocateEvent{std::move(m)});
}

}  // namespace

// `wanted` starts as a copy of the job's ids and shrinks with each find; what is left is the
// missing list. A stop returns only the error, so rows found before it are dropped.
std::expected<Located, std::string> locate_marked_emails(evidence::EvidenceSource& source, const LocateJob& job,
                                                         const platform::CancelFlag& cancel,
                                                         const std::function<void(std::string)>& progress) {
  std::set<std::uint32_t> wanted = job.node_ids;
  Located out;
  const auto& folders = source.folders();
  for (std::size_t i = 0; i < folders.size() && !wanted.empty(); ++i) {
    if (cancel.cancelled()) return std::unexpected(stopped_text());
    // A folder listed under a second parent holds the same messages.
    if (folders[i].first_listing) continue;
    if (progress)
      progress(uicore::translate_fill("{p0}: folder {p1} of {total}, {p2} still to find",
                                      {{"p0", job.name},
                                       {"p1", std::to_string(i + 1)},
                                       {"total", std::to_string(folders.size())},
                                       {"p2", std::to_string(wanted.size())}}));
    auto rows = source.rows(i);
    // A folder whose rows cannot be opened is skipped, and its marked messages stay in `wanted`.
    if (!rows) continue;
    const std::string folder = evidence::source_folder_path(source, i);
    for (;;) {
      if (cancel.cancelled()) return std::unexpected(stopped_text());
      // Only the rows' ids: the few wanted messages are opened below.
      evidence::SourceRowBatch batch = rows->next_ids(1500);
      for (const evidence::SourceRow& row : batch.rows) {
        // A larger id must not reach the cast: 0x100000005 would become 5 and could match another
        // message's mark.
        if (row.id > 0xFFFFFFFFull) continue;
        const auto node = static_cast<std::uint32_t>(row.id);
        if (!wanted.count(node)) continue;
        if (cancel.cancelled()) return std::unexpected(stopped_text());
        // The row's ten properties and its attachments' names: no body,
        // recipient or attachment bytes are read.
        auto m = source.message_row_fields(row.id);
        if (!m) continue;  // stays wanted: reported missing
        out.rows.push_back(row_of(*m, job, folder, folders[i].id, node));
        // Once erased, a node met again in another folder no longer matches, so it gives one row
        // only.
        wanted.erase(node);
      }
      // An empty batch ends the folder only if nothing was unreadable either: no rows but 3
      // unreadable means the reader moved on, so the next batch is still asked for.
      if (batch.done || batch.not_read || (batch.rows.empty() && batch.unreadable == 0)) break;
      if (wanted.empty()) break;
    }
  }
  out.missing.assign(wanted.begin(), wanted.end());
  return out;
}

void run_locate_jobs(const LocateSender& tx, const std::vector<LocateJob>& jobs, const platform::CancelFlag& cancel,
                     const Wanted& wanted, const std::function<void()>& redraw) {
  auto wake = [&] {
    if (redraw) redraw();
  };
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const LocateJob& job = jobs[j];
    if (cancel.cancelled()) {
      // Stopped: what was not located yet waits for Refresh.
      for (std::size_t k = j; k < jobs.size(); ++k)
        send_missing_all(tx, jobs[k], k == j ? std::optional(job.name + ": " + stopped_text()) : std::nullopt);
      // Leaves the loop instead of returning, so that Done is still sent.
      break;
    }
    // Said before the archive is opened: opening a large one reads its
    // whole folder list, which takes a while.
    tx.send(LocateEvent{locate_event::Progress{uicore::translate_fill("Reading {archive}...", {{"archive", job.name}})}});
    wake();
    // A job without an opener takes the same path as a failed open: its marks are reported missing
    // and the next job runs.
    auto source = job.open ? job.open() : std::unexpected(std::string("no reader"));
    if (!source) {
      send_missing_all(tx, job, job.name + ": " + source.error());
      wake();
      continue;
    }
    auto found = locate_marked_emails(**source, job, cancel, [&](std::string text) {
      tx.send(LocateEvent{locate_event::Progress{std::move(text)}});
      wake();
    });
    // The search returns an error only when it was stopped, which is why this ends the run where a
    // failed open does not.
    if (!found) {
      send_missing_all(tx, job, job.name + ": " + found.error());
      for (std::size_t k = j + 1; k < jobs.size(); ++k) send_missing_all(tx, jobs[k], std::nullopt);
      wake();
      break;
    }
    // Must run before the rows are moved into the event. A row whose key is not in `wanted` gets
    // no mark time.
    for (MarkedRow& r : found->rows) {
      auto w = wanted.find(r.key());
      r.marked_at = w == wanted.end() ? std::nullopt : w->second;
    }
    tx.send(LocateEvent{locate_event::Rows{std::move(found->rows)}});
    // Sent even when the list is empty, so each searched archive gives both events.
    locate_event::Missing m;
    for (std::uint32_t n : found->missing) m.keys.push_back({job.archive, n});
    tx.send(LocateEvent{std::move(m)});
    wake();
  }
  tx.send(LocateEvent{locate_event::Done{}});
  wake();
}

std::expected<std::unique_ptr<evidence::EvidenceSource>, std::string> open_archive_source(const fs::path& path) {
  auto file = evidence::EvidenceFile::open(path);
  if (!file) return std::unexpected(evidence::evidence_error_text(file.error()));
  // The opener captures this shared pointer by value, so the file lives as long as any copy of the
  // opener does.
  std::shared_ptr<const evidence::EvidenceFile> f = *file;
  // The reader follows the file's content (its format version), not the
  // way it was opened before.
  browser::StoreOpener opener = [f]() { return browser::open_pst_store(*f); };
  auto source = evidence::open_store_source(opener);
  if (!source) return std::unexpected(evidence::evidence_error_text(source.error()));
  return std::move(*source);
}

}  // namespace halvoren::marks_feature
