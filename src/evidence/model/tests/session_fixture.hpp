#pragma once
// A loose session as the main window drives it, for the session tests: the
// evidence context's own (it reads the selected row again through its
// source), its custody lines collected, frames pumped until a condition
// holds.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/integrity/custody_log.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::loose::test {

struct SessionFixture {
  shell::JobBoard board;  // the session's jobs run here (it outlives the session)
  evidence::EvidenceContext context;
  LooseSession& s = context.loose();
  std::vector<integrity::CustodyEntry> events;
  SessionFixture() {
    s.custody = [this](const integrity::CustodyEntry& line) { events.push_back(line); };
    s.jobs = &board;
    s.job_generation = 1;
  }
  // Frames until `done` holds (the workers run on the board's threads).
  template <class F>
  bool frames_until(F done) {
    for (int i = 0; i < 3000; ++i) {
      pump(s);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> v;
    for (const auto& e : events) v.push_back(e.action);
    return v;
  }
};

}  // namespace halvoren::loose::test
