/*
 * Runs the archive tools window's two jobs, the attachment census and the cleaned-copy batch, and
 * keeps its state. A start function copies what the job needs into a request; the job then reports
 * through events and does not touch the state. Draining applies those events to the state and has
 * to be called repeatedly while a job runs. One job slot is shared by both, so neither starts
 * while the other is running. Saving a summary works on the last census totals and refuses to
 * write onto the archive itself.
 */
#include "src/features/archive_tools/core/state.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>

#include "lib/platform/atomic_file.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::archive_tools {

namespace fs = std::filesystem;

// Declared here because send() needs it before its definition. Inside the unnamed namespace it
// would name a different function.
void ui_wake();

namespace {

using Tx = platform::Sender<platform::JobEvent<ArchiveToolsEvent>>;

// Wakes the UI after the event is queued, so that a woken drain can find it.
void send(const Tx& tx, ArchiveToolsEvent ev) {
  (void)tx.send(std::move(ev));
  ui_wake();
}

// Compares spelling only: "a/./b" equals "a/b", but symbolic links are not resolved.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// Starts `work` as the window's job; a board that cannot start it leaves
// the attention message.
template <class F>
bool start_job(ArchiveToolsState& s, shell::JobBoard& jobs, const char* name, F work) {
  try {
    s.job = jobs.start<ArchiveToolsEvent>(kArchiveToolsFeature, name, 0, std::move(work));
    s.cancel_requested = false;
    return true;
  } catch (const std::exception& e) {
    s.job.reset();
    s.attention = uicore::translate_fill(uicore::translatable(kWorkerCouldNotStart), {{"e", e.what()}});
    return false;
  }
}

// Leaves the attention message, the inventory and the batch log alone, so results and errors
// outlive the job.
void end_job(ArchiveToolsState& s) {
  s.job.reset();
  s.batch_running = false;
  s.cancel_requested = false;
  s.status_line.clear();
}

}  // namespace

namespace {
// Atomic because the hook is set in one place and called from running jobs; while it is null,
// waking does nothing.
std::atomic<void (*)()> g_wake{nullptr};
}  // namespace
void set_archive_tools_wake(void (*wake)()) { g_wake = wake; }
void ui_wake() {
  if (auto* w = g_wake.load()) w();
}

bool busy(const ArchiveToolsState& s) { return s.job.has_value(); }

cleaned_copy::PolicyFields policy_fields(const ArchiveToolsState& s) {
  // Given by position, so the order must match the fields of PolicyFields.
  return {s.only_keep_listed, s.allow_extensions_text, s.deny_extensions_text, s.removal_threshold,
          s.remove_unexaminable};
}

// The window opens on the summary even when a job is running, but the source then stays as it was.
// Choosing the same archive again keeps an existing inventory; otherwise the old totals are
// dropped and a count is requested through census_autostart.
void set_archive_tools_source(ArchiveToolsState& s, fs::path path) {
  s.open = true;
  s.active_tab = ArchiveToolsTab::Summary;
  if (busy(s)) return;
  if (s.census_source && same_path(*s.census_source, path) && s.inventory) return;
  s.census_source = std::move(path);
  s.inventory.reset();
  s.census_autostart = true;
}

void add_sources(ArchiveToolsState& s, const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    bool known = false;
    // The list grows as paths are added, so a path repeated within `paths` is also added once.
    for (const auto& q : s.sources) known = known || same_path(p, q);
    if (!known) s.sources.push_back(p);
  }
}

void add_archive_to_cleaning_batch(ArchiveToolsState& s, const std::optional<fs::path>& path) {
  s.open = true;
  s.active_tab = ArchiveToolsTab::CleanedCopies;
  if (path) add_sources(s, {*path});
}

void start_archive_census(ArchiveToolsState& s, shell::JobBoard& jobs, const OpenerFor& opener, bool continuing) {
  if (!s.census_source || busy(s)) return;
  s.census_autostart = false;
  CensusInput in;
  in.path = *s.census_source;
  in.open = opener(in.path);
  in.mode = s.count_mode;
  // A continued count leaves the shown inventory in place, so the partial totals survive if the
  // resume is refused. Without an inventory this is simply a fresh count.
  if (continuing) in.resume = s.inventory;
  else s.inventory.reset();
  // Cleared before the start, because a failed start writes its own message there.
  s.attention.reset();
  if (!start_job(s, jobs, "attachment census", [in](Tx& tx, const platform::CancelFlag& cancel) {
        // Set one second back so that the first report of a resumed count, whose messages_checked
        // is already above zero, passes the 250 ms limit.
        auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        const InventoryProgress progress = [&](const ArchiveInventory& t) {
          const auto now = std::chrono::steady_clock::now();
          // The start, the end and a cancel are exempt from the limit. A report 100 ms after the
          // last one is dropped, one after 300 ms is sent.
          if (!t.complete && !t.cancelled && t.messages_checked != 0 && now - last < std::chrono::milliseconds(250))
            return;
          last = now;
          (void)tx.send(StatusEvent{census_status_line(t)});
          send(tx, InventoryEvent{t});
        };
        auto r = measure_archive_inventory(in, cancel, progress);
        if (r) (void)tx.send(InventoryEvent{*r});
        else (void)tx.send(FailedEvent{r.error()});
        // Must be the last event: draining ends the job on it, and anything queued behind it would
        // be lost.
        send(tx, FinishedEvent{});
      }))
    return;
  s.status_line = uicore::translate(uicore::translatable("Enumerating folders..."));
}

void start_cleaning_batch(ArchiveToolsState& s, shell::JobBoard& jobs, const OpenerFor& opener,
                          const platform::EvidenceUnderExamination& guard) {
  if (busy(s)) return;
  auto policy = cleaned_copy::build_sanitize_policy(policy_fields(s));
  // Only the fixed message is translated; other policy errors are shown as they come.
  if (!policy) {
    s.attention = policy.error() == cleaned_copy::kEnterPermittedExtension
                      ? std::string(uicore::translate(cleaned_copy::kEnterPermittedExtension))
                      : policy.error();
    return;
  }
  if (!s.output_folder || s.sources.empty()) return;
  cleaned_copy::BatchRequest rq;
  rq.mode = s.batch_mode;
  for (const auto& p : s.sources) rq.sources.push_back({p, opener(p)});
  rq.output_folder = *s.output_folder;
  rq.policy = std::move(*policy);
  rq.guard = guard;
  // Each source is also listed as evidence in the guard, so the batch's output checks know all of
  // them and not just the one being copied.
  for (const auto& p : s.sources) rq.guard.other_evidence_files.push_back(p);
  if (!start_job(s, jobs, "cleaned-copy batch", [rq](Tx& tx, const platform::CancelFlag& cancel) {
        auto r = cleaned_copy::run_batch(
            rq, cancel, [&](const std::string& l) { (void)tx.send(BatchLineEvent{l}); },
            [&](const std::string& st) { send(tx, StatusEvent{st}); });
        if (!r)
          (void)tx.send(FailedEvent{r.error() == cleaned_copy::kChooseSource ||
                                            r.error() == cleaned_copy::kCouldNotReserveBatch
                                        ? std::string(uicore::translate(r.error()))
                                        : r.error()});
        send(tx, FinishedEvent{});
      }))
    return;
  s.batch_running = true;
  // Reached only after a successful start, so a start failure keeps its message and the previous
  // log.
  s.attention.reset();
  s.batch_log.clear();
  s.status_line = uicore::translate(uicore::translatable("Preparing cleaned-copy batch..."));
}

// Applies the queued events without waiting and returns true while the job is still running. False
// means that there is no job or that it has just ended.
bool drain_archive_tools(ArchiveToolsState& s) {
  if (!s.job) return false;
  for (;;) {
    auto r = s.job->events.try_recv();
    // A normal job sends its finish first, which ends the job below, so a closed channel here
    // means the worker went away without finishing.
    if (r.closed()) {
      s.attention = uicore::translate(uicore::translatable(kWorkerStopped));
      end_job(s);
      return false;
    }
    if (!r.has_value()) return true;
    auto ev = std::move(*r.value);
    if (std::holds_alternative<platform::JobFailed>(ev)) {
      s.attention = uicore::translate(uicore::translatable(kWorkerStopped));
      end_job(s);
      return false;
    }
    auto& e = std::get<ArchiveToolsEvent>(ev);
    if (auto* st = std::get_if<StatusEvent>(&e)) s.status_line = st->text;
    else if (auto* inv = std::get_if<InventoryEvent>(&e)) s.inventory = inv->totals;
    else if (auto* l = std::get_if<BatchLineEvent>(&e)) s.batch_log.push_back(l->text);
    else if (auto* f = std::get_if<FailedEvent>(&e)) s.attention = f->text;
    else {
      end_job(s);
      return false;
    }
  }
}

// Writes the summary as a new file; each refusal or failure ends up in the attention message.
// Without totals or a source nothing happens.
void save_archive_summary(ArchiveToolsState& s, const fs::path& path,
                          const platform::EvidenceUnderExamination& guard) {
  if (!s.inventory || !s.census_source) return;
  std::error_code ec;
  const auto onto_source = [&] {
    if (same_path(path, *s.census_source)) return true;
    if (!fs::exists(path, ec)) return false;
    std::error_code e1, e2;
    // Canonical paths follow symbolic links, so a link to the archive is recognised as the
    // archive. If neither path can be resolved, the save is refused.
    const fs::path a = fs::canonical(path, e1), b = fs::canonical(*s.census_source, e2);
    return (e1 && e2) || (!e1 && !e2 && a == b);
  };
  if (onto_source()) {
    s.attention = uicore::translate(uicore::translatable(kSummaryOntoSource));
    return;
  }
  platform::EvidenceUnderExamination g = guard;
  g.other_evidence_files.push_back(*s.census_source);
  const auto failed = [&](const std::string& e) {
    s.attention = uicore::translate_fill(uicore::translatable(kSaveSummaryFailed), {{"e", e}});
  };
  if (auto ok = platform::check_output_path(path, g); !ok) return failed(std::string(uicore::translate(ok.error())));
  auto w = platform::AtomicFileWriter::open(path);
  if (!w) return failed(w.error());
  if (auto r = w->write(archive_summary_text(*s.inventory, *s.census_source)); !r) return failed(r.error());
  // An existing target is not replaced; it is reported with the system's text for EEXIST.
  if (auto r = w->commit_no_replace(); !r) return failed(r.error().exists ? std::string(std::strerror(EEXIST)) : r.error().text);
}

}  // namespace halvoren::archive_tools
