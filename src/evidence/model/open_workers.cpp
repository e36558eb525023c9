/*
 * Hashes an opened evidence file and indexes its folders' message ids in background jobs, and
 * takes the results back on the receiving side. Each start function sends events into a channel,
 * and a non-blocking counterpart, poll_source_hash or drain_folder_index, takes them out and
 * reports when the job is finished. The hash job sends a single result; the index sends a record
 * per folder, then an event without a folder as the end marker. The custody sink and the folder
 * lists are touched only by the receiving functions, not by the workers.
 */
#include "src/evidence/model/open_workers.hpp"
#include <algorithm>

#include <unistd.h>

#include <map>

#include "lib/integrity/custody_log.hpp"
#include "src/evidence/custody_sink.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/log.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/evidence_names.hpp"
#include "src/evidence/model/evidence_route.hpp"
#include "src/evidence/model/folder_rows.hpp"

namespace halvoren::browser {

platform::Job<SourceHashResult> start_source_hash(std::shared_ptr<const EvidenceFile> file,
                                                  std::function<void()> redraw, const JobPlace& place) {
  return start_evidence_job<SourceHashResult>(
      place, kJobEvidenceHash, [file = std::move(file), redraw](const platform::Sender<platform::JobEvent<SourceHashResult>>& tx,
                                                      const platform::CancelFlag& cancel, const auto&... progress) {
        auto fd = file->duplicate();
        if (!fd) {
          tx.send(SourceHashResult(std::unexpected(evidence_error_value(fd.error(), "reason"))));
        } else {
          // The share hashed so far goes to the job list (the header strip
          // shows it until the digest is known), published between reads.
          std::uint64_t done = 0;
          const std::uint64_t total = file->identity().size;
          // The callback serves both progress and cancellation: it reads `done`, which the hash
          // updates through the pointer, and its return value asks the hash to stop. The duplicate
          // descriptor belongs to this job, so it is closed before the result is examined, on
          // success and failure alike.
          auto h = integrity::sha256_fd_hex(
              *fd,
              [&] {
                // An empty file would divide by zero, so it publishes no share. The cap keeps the
                // share at 1.0 if more bytes are read than the recorded size; 512 of 2048 bytes
                // gives 0.25.
                if (total > 0) (progress.set({}, std::min(1.0, static_cast<double>(done) / static_cast<double>(total))), ...);
                return cancel.cancelled();
              },
              &done);
          ::close(*fd);
          if (h) {
            tx.send(SourceHashResult(*h));
          } else {
            tx.send(SourceHashResult(std::unexpected(h.error().message())));
          }
        }
        if (redraw) redraw();
      });
}

SourceHashOutcome poll_source_hash(platform::Receiver<platform::JobEvent<SourceHashResult>>& rx,
                                   const std::filesystem::path& evidence_path, evidence::CustodySink* custody,
                                   std::uint64_t generation) {
  SourceHashOutcome out;
  auto r = rx.try_recv();
  // Nothing has arrived yet: `finished` stays false, so the caller has to poll again.
  if (r.status == platform::RecvStatus::Empty) return out;
  out.finished = true;
  if (r.status == platform::RecvStatus::Closed) {
    // The job ended without a digest (cancelled): nothing held can be written.
    if (custody) custody->abandon(generation, "the evidence hash ended without a result");
    return out;
  }
  std::string error;
  // A job that failed outright and a hash that returned an error both end up in `error`, so the
  // sink is abandoned and the error built in one place.
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
    error = failed->text;
  } else {
    const auto& res = std::get<SourceHashResult>(*r.value);
    if (res) {
      out.sha256 = *res;
      if (custody) custody->bind(generation, *res, custody_path_text(evidence_path));
      return out;
    }
    error = res.error();
  }
  if (custody) custody->abandon(generation, "the evidence hash failed: " + error);
  out.error = evidence_error(EvidenceErrorKind::SourceHashFailed, {{"reason", error}});
  return out;
}

namespace {

struct IndexWalk {
  const std::function<void(FolderIndexEvent)>& send;
  const std::function<void()>& redraw;
  const std::function<bool()>& cancelled;
  std::vector<std::uint32_t> ancestors;
  std::set<std::uint32_t> sent;
  bool stopped = false;

  void visit(const std::shared_ptr<FolderHandle>& folder, std::size_t depth) {
    // Once set, `stopped` makes the remaining calls of the recursion return at once, and it tells
    // the caller to leave out the end marker.
    if (stopped || (cancelled && cancelled())) {
      stopped = true;
      return;
    }
    const std::uint32_t nid = folder->node_id();
    if (depth != 0) {
      // Returning here also skips the sub-folders, which were walked at the first visit.
      if (!sent.insert(nid).second) return;  // already indexed under another parent
      FolderMessageIds rec;
      rec.folder_node_id = nid;
      ContentsAccess c = folder->contents();
      if (c.rows) {
        std::uint64_t unreadable = 0;
        rec.node_ids = c.rows->readable_row_ids(unreadable);
        // The ids that did read are still sent. With 10 rows of which 2 fail, the record has 8
        // ids, a count of 8 and this text, and the text stops apply_folder_message_ids from
        // showing 8 as the total.
        if (unreadable > 0) rec.not_read = std::to_string(unreadable) + " row(s) not read";
      } else if (c.not_read) {
        rec.not_read = c.not_read;
      }
      rec.message_count = rec.node_ids.size();
      send(FolderIndexEvent{std::move(rec)});
      if (redraw) redraw();
    }
    // Checked after the record is sent, so a folder at the depth limit is indexed but not
    // descended into.
    if (depth >= kMaxFolderDepth) return;
    // The id is on the path only while this folder's sub-folders are listed and visited; without
    // the pop, siblings would see it as an ancestor.
    ancestors.push_back(nid);
    Subfolders kids = list_subfolders(*folder, ancestors);
    for (const auto& k : kids.folders) visit(k, depth + 1);
    ancestors.pop_back();
  }
};

}  // namespace

void index_folder_message_ids(const RootOpener& open_root,
                              const std::function<void(FolderIndexEvent)>& send,
                              const std::function<void()>& redraw, const std::function<bool()>& cancelled) {
  if (open_root) {
    auto root = open_root();
    // The opener can fail or succeed with a null handle; either way the walk is skipped and the
    // end marker still goes out, so the receiver does not wait for records.
    if (root && *root) {
      IndexWalk w{send, redraw, cancelled, {0}, {}};
      w.visit(*root, start_depth_for_root(**root));
      if (w.stopped) return;
    }
  }
  send(FolderIndexEvent{});
  if (redraw) redraw();
}

platform::Job<FolderIndexEvent> start_message_id_index(RootOpener open_root, std::function<void()> redraw,
                                                       const JobPlace& place) {
  return start_evidence_job<FolderIndexEvent>(
      place, kJobMessageIndex,
      [open_root = std::move(open_root), redraw = std::move(redraw)](
          const platform::Sender<platform::JobEvent<FolderIndexEvent>>& tx, const platform::CancelFlag& cancel) {
        // The lambdas may capture `tx` and `cancel` by reference because the walk runs to its end
        // inside this call.
        index_folder_message_ids(
            open_root, [&tx](FolderIndexEvent ev) { tx.send(platform::JobEvent<FolderIndexEvent>(std::move(ev))); },
            redraw, [&cancel] { return cancel.cancelled(); });
      });
}

void apply_folder_message_ids(const FolderMessageIds& rec, std::vector<FolderEntry>& folders,
                              std::vector<NodeIdSet>& folder_node_ids) {
  // `folder_node_ids` runs parallel to `folders` by index and may be shorter. The loop does not
  // stop at the first match, since a folder can be listed more than once.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (folders[i].node_id != rec.folder_node_id) continue;
    if (!folders[i].message_count && !rec.not_read) folders[i].message_count = rec.message_count;
    if (rec.not_read && !folders[i].not_read) folders[i].not_read = "messages not read: " + *rec.not_read;
    if (i < folder_node_ids.size() && folder_node_ids[i].empty())
      folder_node_ids[i].insert(rec.node_ids.begin(), rec.node_ids.end());
  }
}

bool drain_folder_index(platform::Receiver<platform::JobEvent<FolderIndexEvent>>& rx,
                        std::vector<FolderEntry>& folders,
                        std::vector<NodeIdSet>& folder_node_ids) {
  std::vector<FolderMessageIds> records;
  bool finished = false;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status == platform::RecvStatus::Empty) break;
    if (r.status == platform::RecvStatus::Closed) {
      finished = true;
      break;
    }
    if (std::holds_alternative<platform::JobFailed>(*r.value)) {
      finished = true;
      // Reading goes on until the channel is empty or closed, and records received before a
      // failure are still applied below.
      continue;
    }
    auto& ev = std::get<FolderIndexEvent>(*r.value);
    if (!ev.folder) {
      finished = true;
      continue;
    }
    records.push_back(std::move(*ev.folder));
  }
  for (const auto& rec : records) apply_folder_message_ids(rec, folders, folder_node_ids);
  return finished;
}

}  // namespace halvoren::browser
