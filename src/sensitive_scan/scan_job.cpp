/*
 * Runs one scan from rule text to final result, reporting through events. The rules are compiled
 * first, then the scope is listed into a queue, then each message is opened, its body and
 * attachments are scanned, and matches are kept only if they pass re-verification. What could not
 * be read is recorded in the results and the scan goes on. A rule or opening error ends in a
 * YaraDone that carries the error, while a noticed cancellation returns without one.
 * start_sensitive_scan wraps all this in a job and forwards the events.
 */
#include "src/sensitive_scan/scan_job.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "lib/mapi/property_tags.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/sensitive_scan/check_digits.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::sensitive_scan {

namespace {

struct Queued {
  std::uint64_t id = 0;
  std::string label;
  std::size_t folder = 0;
};

// The steady clock does not jump when the system time is changed, and only differences between
// readings are used, to pace events.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The rows of one folder, labelled by their subject; what the folder could
// not give is noted.
bool list_folder(evidence::EvidenceSource& source, std::size_t folder, std::vector<Queued>& queue,
                 std::vector<std::string>& skipped, const platform::CancelFlag& cancel) {
  const std::string path = evidence::source_folder_path(source, folder);
  auto rows = source.rows(folder);
  std::uint64_t unread = 0;
  // The guard ends the listing after a million batches, even if the source never reports that it
  // is done.
  for (int guard = 0; rows && guard < 1'000'000; ++guard) {
    if (cancel.cancelled()) return false;
    evidence::SourceRowBatch b = rows->next(1500);
    // Summed over the batches, so that the folder gets one note with the total.
    unread += b.unreadable;
    if (b.not_read) skipped.push_back(path + ": " + *b.not_read);
    for (auto& r : b.rows) queue.push_back({r.id, std::move(r.subject), folder});
    if (b.done) break;
  }
  if (unread) skipped.push_back(path + ": " + std::to_string(unread) + " message(s) could not be listed");
  return true;
}

// Every message of the evidence, labelled "{folder path} / {subject}".
bool list_everything(evidence::EvidenceSource& source, std::vector<Queued>& queue, std::vector<std::string>& skipped,
                     const platform::CancelFlag& cancel) {
  std::vector<std::string> paths(source.folders().size());
  const evidence::WalkSummary s = evidence::walk_messages(
      source,
      [&](std::size_t folder, const evidence::SourceRow& row) {
        // A folder's path is built at its first message and reused for the later ones.
        if (folder < paths.size() && paths[folder].empty()) paths[folder] = evidence::source_folder_path(source, folder);
        queue.push_back(
            {row.id, (folder < paths.size() ? paths[folder] : std::string()) + " / " + row.subject, folder});
      },
      cancel);
  if (s.cancelled) return false;
  skipped.insert(skipped.end(), s.notes.begin(), s.notes.end());
  return true;
}

// The body to scan: the plain text, else the HTML text unchanged.
const std::string* body_text(const reading_pane::MessageSource& m) {
  // An empty plain text counts as absent, so the HTML gets its turn. The pointer returned refers
  // into the message and is valid only while that lives.
  for (std::uint16_t id : {mapi::prop::kBody, mapi::prop::kHtml})
    if (const std::string* t = m.props.text(id); t && !t->empty()) return t;
  return nullptr;
}

std::string not_searched(const std::string& label, const std::string& name, const std::string& reason) {
  return label + " (att: " + name + "): " + reason + " - NOT searched";
}

}  // namespace

void run_sensitive_scan(evidence::EvidenceSource& source, const SensitiveScanRequest& request,
                        const std::function<void(YaraScanEvent)>& send, const platform::CancelFlag& cancel,
                        const MillisClock& clock) {
  const MillisClock now = clock ? clock : MillisClock(steady_ms);
  YaraScanResults results;
  // 1. The rules, before anything is read.
  auto rules = compile_yara_rules(request.rules, request.form);
  if (!rules) {
    results.error = rules.error();
    send(YaraDone{std::move(results)});
    return;
  }
  // 2. What the scope holds.
  std::vector<Queued> queue;
  const bool listed = request.folder ? list_folder(source, *request.folder, queue, results.skipped, cancel)
                                     : list_everything(source, queue, results.skipped, cancel);
  // A cancelled scan sends no YaraDone, so a receiver must not count on one after cancelling.
  if (!listed) return;
  const std::uint64_t total = queue.size();
  for (const Queued& q : queue) results.node_folders.emplace(static_cast<std::uint32_t>(q.id), q.folder);
  // Gives the total before the first message is opened. With an empty scope the loop is skipped
  // and YaraDone follows directly.
  send(YaraProgress{0, total});
  std::int64_t last_event = now();
  // 3. One message at a time: open, scan each text, re-verify, drop.
  std::vector<YaraMatch> batch;
  for (std::uint64_t i = 1; i <= total; ++i) {
    if (cancel.cancelled()) return;
    Queued& q = queue[i - 1];
    auto message = source.open_message(q.id);
    if (!message) {
      results.unreadable.push_back(q.label + ": " + evidence::evidence_error_text(message.error()));
    } else {
      ++results.messages_scanned;
      const auto node = static_cast<std::uint32_t>(q.id);
      // Each text is scanned where the message holds it, never copied.
      auto scan = [&](std::string_view text, const std::optional<std::string>& origin) {
        TargetScan found;
        yara_scan_text(**rules, q.label, origin, node, text, found);
        results.bytes_scanned += text.size();
        for (auto& u : found.unreadable) results.unreadable.push_back(std::move(u));
        for (auto& m : found.matches)
          if (verify_rule_match(m.rule_id, text)) batch.push_back(std::move(m));
      };
      if (const std::string* t = body_text(*message)) scan(*t, std::nullopt);
      else results.unreadable.push_back(q.label);  // no text body: its attachments are still scanned
      for (std::size_t k = 0; k < message->attachments.size(); ++k) {
        auto& a = message->attachments[k];
        if (a.not_read) {
          results.unreadable.push_back(not_searched(q.label, a.name, *a.not_read));
          continue;
        }
        // Tested before any read, so an attachment declared too large is not loaded. Data already
        // present is measured too, as its real size may differ from the declared one.
        if (a.size > kScanAttachmentLimit || (a.data && a.data->size() > kScanAttachmentLimit)) {
          results.unreadable.push_back(not_searched(q.label, a.name, "larger than 64 MiB"));
          continue;
        }
        // A store's attachment is read here, one at a time, and dropped
        // once scanned.
        if (!a.data) {
          auto bytes = evidence::read_attachment_bytes(source, q.id, k, kScanAttachmentLimit);
          if (!bytes) {
            results.unreadable.push_back(not_searched(q.label, a.name, evidence::evidence_error_text(bytes.error())));
            continue;
          }
          // An attached message, or content not stored as bytes (a
          // link, an OLE object without data).
          if (!*bytes || ((*bytes)->empty() && a.size > 0)) {
            results.unreadable.push_back(not_searched(q.label, a.name, "no data"));
            continue;
          }
          a.data = std::move(**bytes);
        }
        scan(std::string_view(reinterpret_cast<const char*>(a.data->data()), a.data->size()), a.name);
        // Frees the bytes before the next attachment is read, so that buffers do not pile up
        // within a message.
        a.data.reset();
      }
    }
    // 4. Paced events: nothing for a message without verified matches but
    // the last; a batch at 25, after 150 ms, or at the last message.
    if (batch.empty() && i < total) continue;
    // There is no timer: a waiting batch is looked at again only when another message finishes.
    // Three matches found 60 ms after the last event stay until a later message passes 150 ms, the
    // batch fills or the queue ends.
    if (!batch.empty() && batch.size() < kBatchMatches && i < total && now() - last_event < kEventGapMs) continue;
    if (!batch.empty()) {
      // Copied into the final results before the batch is moved into its event, as the move leaves
      // nothing dependable behind. YaraDone thus repeats the matches already sent in batches.
      results.matches.insert(results.matches.end(), batch.begin(), batch.end());
      send(YaraBatch{std::move(batch)});
      batch.clear();
    }
    send(YaraProgress{i, total});
    last_event = now();
  }
  send(YaraDone{std::move(results)});
}

platform::CancelFlag start_sensitive_scan(shell::JobBoard& board, std::uint64_t generation,
                                          evidence::SourceOpener open, SensitiveScanRequest request,
                                          platform::Sender<YaraScanEvent> events, std::function<void()> wake) {
  auto job = board.start<std::monostate>(
      "sensitive_scan", "Sensitive-data scan", generation,
      [open = std::move(open), request = std::move(request), events, wake](auto&, const platform::CancelFlag& cancel) {
        // The event is sent before the wake call, so a woken receiver can find it. An empty wake
        // is allowed.
        auto send = [&](YaraScanEvent e) {
          events.send(std::move(e));
          if (wake) wake();
        };
        // The source is opened inside the job's body, not by the caller, and belongs to it until
        // the scan returns. A missing opener is reported like a failed one, through YaraDone.
        auto source = open ? open() : std::unexpected(evidence::EvidenceError{});
        if (!source) {
          YaraScanResults r;
          r.error = evidence::evidence_error_text(source.error());
          send(YaraDone{std::move(r)});
          return;
        }
        run_sensitive_scan(**source, request, send, cancel);
      });
  return job.cancel;
}

}  // namespace halvoren::sensitive_scan
