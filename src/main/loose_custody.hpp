#pragma once
// Custody lines of the loose side (e-mail folders, OLM archives, single
// .msg/.eml files), written to the log of the loose source they belong to.
//
// The run's log is bound to one evidence file at a time, and lines written
// while it is bound to another file (or before any binding) would land in
// that file's log. So a line is written only once its source's key is
// known (loose::loose_evidence_key: a single message's or an OLM archive's
// file SHA-256, a folder's manifest SHA-256), after binding the log to that key. Lines that come
// before the key are held with their own times; held lines of a source that
// is replaced before its key arrives cannot be written and are counted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/integrity/custody_log.hpp"
#include "src/loose/loose_session.hpp"
#include "src/shell/app_state.hpp"

namespace halvoren::main {

class LooseCustody {
 public:
  // One custody line of the loose session `s` (the LooseSession::custody sink).
  void record(const loose::LooseSession& s, shell::AppState& state, const integrity::CustodyEntry& line);
  // Held lines of replaced sources that could not be written.
  std::uint64_t unwritten() const { return unwritten_; }
  std::size_t held() const { return held_.size(); }

 private:
  std::optional<std::filesystem::path> held_source_;
  std::vector<integrity::CustodyEntry> held_;
  std::uint64_t unwritten_ = 0;
};

}  // namespace halvoren::main
