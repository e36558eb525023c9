#pragma once
// Starting the map's walk and the timeline's scan as a JobBoard job: one
// job at a time, the worker's evidence handle closed when the job does not
// start, and a job that cannot start leaves no running state and says why.
// Header-only; its users link halvoren_shell.
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/platform/job.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::comm_walk {

// The worker's own handle of the evidence file (closed with this) and the
// fingerprint over it, with the full hash when it is known; no fingerprint
// for a loose folder (nothing is saved then).
struct WorkerEvidence {
  std::optional<int> fd;
  std::optional<checkpoints::EvidenceFingerprint> fingerprint;
  WorkerEvidence(std::optional<int> handle, std::optional<std::string> sha256) : fd(handle) {
    if (!fd) return;
    if (auto f = checkpoints::evidence_fingerprint(*fd)) {
      fingerprint = std::move(*f);
      fingerprint->sha256 = std::move(sha256);
    }
  }
  WorkerEvidence(const WorkerEvidence&) = delete;
  WorkerEvidence& operator=(const WorkerEvidence&) = delete;
  ~WorkerEvidence() {
    if (fd) ::close(*fd);
  }
};

// Opens the worker's source; the failure as the "re-open PST: …" text.
inline std::expected<std::unique_ptr<evidence::EvidenceSource>, std::string> open_worker_source(
    const evidence::SourceOpener& opener) {
  if (!opener) return std::unexpected("re-open PST: " + evidence::evidence_error_text(evidence::evidence_error(
                                                            evidence::EvidenceErrorKind::CannotOpen)));
  auto source = opener();
  if (!source) return std::unexpected("re-open PST: " + evidence::evidence_error_text(source.error()));
  return std::move(*source);
}

// `in` has opener, generation and worker_fd; `run(in, tx, cancel)` is the
// job body. Returns true when the job was started (and sets `generation`).
template <class Event, class Inputs, class Run>
bool start_walk_job(std::optional<platform::Job<Event>>& job, std::uint64_t& generation, shell::JobBoard* jobs,
                    const char* feature, const char* name, Inputs in, Run run, std::string* failure) {
  if (job) {
    if (in.worker_fd) ::close(*in.worker_fd);
    return false;
  }
  if (!jobs || !in.opener) {
    if (in.worker_fd) ::close(*in.worker_fd);
    if (failure) *failure = jobs ? "no evidence is open" : "no job board";
    return false;
  }
  const std::uint64_t started = in.generation;
  try {
    job = jobs->start<Event>(feature, name, started,
                             [in = std::move(in), run](const auto& tx, const platform::CancelFlag& cancel) mutable {
                               run(std::move(in), tx, cancel);
                               // What the walk read through (a whole
                               // archive's tables) goes back to the system,
                               // not kept by the allocator for the run.
                               ::malloc_trim(0);
                             });
  } catch (const std::exception& e) {
    job.reset();
    if (failure) *failure = e.what();
    return false;
  }
  generation = started;
  return true;
}

}  // namespace halvoren::comm_walk
