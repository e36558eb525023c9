/*
 * Keeps one custody session for the process behind a mutex and routes the free functions to its
 * sink. Whichever of run_custody() and install_run_custody() comes first creates the session, and
 * only the latter passes on the shell's session id, so it has to run before any recording or
 * binding for that id to be used. The mutex covers creation and reset, not the work done through
 * the returned reference.
 */
#include "src/run_custody/custody_session.hpp"

#include <mutex>

#include "lib/platform/log.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/generation.hpp"

namespace halvoren::custody {

CustodySession::CustodySession(std::string session_id, std::string operator_name)
    : sink_(std::make_unique<evidence::CustodySink>(std::move(session_id), std::move(operator_name))) {}

// The flush comes before the second read so that the seal of the old log has been tried by then.
// An error text equal to the one held before the bind counts as old and is not returned.
std::optional<std::string> CustodySession::bind_evidence(std::string key, std::string display) {
  const auto before = sink_->last_seal_error();
  sink_->bind(evidence::next_generation(), std::move(key), std::move(display));
  sink_->flush();
  auto after = sink_->last_seal_error();
  if (after && after != before) return after;
  return std::nullopt;
}

namespace {
std::mutex g_run_mutex;
std::unique_ptr<CustodySession> g_run;

// Callers hold g_run_mutex. The id is used only when the session is created here; an existing
// session keeps its own.
CustodySession& run_locked(std::optional<std::string> session_id) {
  if (!g_run) {
    g_run = session_id ? std::make_unique<CustodySession>(std::move(*session_id))
                       : std::make_unique<CustodySession>();
  }
  return *g_run;
}
}  // namespace

CustodySession& run_custody() {
  std::lock_guard lock(g_run_mutex);
  return run_locked(std::nullopt);
}

void install_run_custody(shell::AppState& state) {
  {
    std::lock_guard lock(g_run_mutex);
    run_locked(state.session_id.empty() ? std::nullopt : std::optional<std::string>(state.session_id));
  }
  // The lambda looks the session up when it runs instead of capturing a reference, and takes
  // g_run_mutex itself.
  state.seal_custody_log = [] { return run_custody().seal(); };
}

void reset_run_custody_for_tests() {
  std::lock_guard lock(g_run_mutex);
  g_run.reset();
}

void bind_evidence(shell::AppState& state, std::string key, std::string display) {
  if (auto err = run_custody().bind_evidence(std::move(key), std::move(display))) {
    platform::logger()->warn("custody: the previous evidence file's log could not be sealed: {}", *err);
    state.status_text = uicore::translate_fill(
        "The previous evidence file's custody log could not be sealed: {e}", {{"e", *err}});
  }
  // A new binding is a new log: the next exit seals it again.
  state.custody_sealed = false;
}

void log_custody_event(std::string_view action, std::string_view target, std::string_view detail) {
  run_custody().sink().record(0, action, target, detail);
}

void append_custody_entry(std::string timestamp, std::string_view action, std::string_view target,
                          std::string_view detail) {
  run_custody().sink().record_at(0, std::move(timestamp), action, target, detail);
}

}  // namespace halvoren::custody
