#pragma once
// The run's chain-of-custody writer: one custody sink for the whole run
// (src/evidence/custody_sink.hpp), bound to one evidence file at a time.
// Every feature records through it with the generation of the evidence the
// line belongs to; lines wait for that evidence's hash, and an evidence
// change seals the old log after its last line. The shell seals the bound
// log at exit through AppState::seal_custody_log, which
// install_run_custody() sets.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/integrity/custody_log.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/shell/app_state.hpp"

namespace halvoren::custody {

class CustodySession {
 public:
  explicit CustodySession(std::string session_id = integrity::make_custody_session_id(),
                          std::string operator_name = integrity::default_operator_name());
  evidence::CustodySink& sink() { return *sink_; }
  const evidence::CustodySink& sink() const { return *sink_; }
  // Seals the newest segment of the bound file's log after its last line.
  // Nothing bound is nothing to seal and succeeds.
  std::expected<void, std::string> seal() { return sink_->seal(); }

  // Short forms for a run with one evidence file at a time (tests, tools):
  // lines of the evidence open now, each written before the call returns;
  // binding starts a new generation and returns, once written, why the
  // previous file's log could not be sealed. The window records through
  // sink() and never waits.
  void log_event(std::string_view action, std::string_view target, std::string_view detail) {
    sink_->record(0, action, target, detail);
    sink_->flush();
  }
  void append_entry(std::string timestamp, std::string_view action, std::string_view target,
                    std::string_view detail) {
    sink_->record_at(0, std::move(timestamp), action, target, detail);
    sink_->flush();
  }
  std::optional<std::string> bind_evidence(std::string key, std::string display);
  bool bound() const { return sink_->bound_generation().has_value(); }
  std::uint64_t refused_count() const { return sink_->refused(); }

 private:
  std::unique_ptr<evidence::CustodySink> sink_;
};

// The run's session; created on first use with a fresh session id.
CustodySession& run_custody();
// Creates the run's session with the state's session id (when none exists
// yet) and installs the exit seal in `state`.
void install_run_custody(shell::AppState& state);
// Test support: drops the run's session (its queued lines are written).
void reset_run_custody_for_tests();
// Binds the run's log to an evidence file (a new generation); a failure to
// seal the previous file's log goes to the status line.
void bind_evidence(shell::AppState& state, std::string key, std::string display);

// For every subsystem: one action of the evidence open now, stamped now /
// with the caller's time.
void log_custody_event(std::string_view action, std::string_view target, std::string_view detail);
void append_custody_entry(std::string timestamp, std::string_view action, std::string_view target,
                          std::string_view detail);

}  // namespace halvoren::custody
