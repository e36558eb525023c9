/*
 * Holds back the custody lines of a loose source until its key is known, then binds the run's log
 * and appends them in arrival order.
 */
#include "src/main/loose_custody.hpp"

#include "lib/platform/log.hpp"
#include "src/custody/custody_session.hpp"

namespace halvoren::main {

void LooseCustody::record(const loose::LooseSession& s, shell::AppState& state, const integrity::CustodyEntry& line) {
  std::filesystem::path source;
  if (s.single) source = s.single->path;
  else if (s.folder) source = s.folder->root;
  const std::optional<std::string> key = loose::loose_evidence_key(s);
  // This runs before the key check, so a new source drops the old one's lines even if its own key
  // is known: 3 held lines add 3 to `unwritten_`.
  if (held_source_ && *held_source_ != source) {
    unwritten_ += held_.size();
    platform::logger()->warn("custody: {} line(s) of a loose source replaced before its hash was known were not written",
                             held_.size());
    held_.clear();
    held_source_.reset();
  }
  if (!key || key->empty()) {
    held_.push_back(line);
    held_source_ = source;
    return;
  }
  if (custody::run_custody().log().evidence_key() != *key) custody::bind_evidence(state, *key, source.string());
  // Held lines go before the current one, keeping the order.
  for (auto& e : held_) custody::append_custody_entry(std::move(e.timestamp), e.action, e.target, e.detail);
  held_.clear();
  held_source_.reset();
  custody::append_custody_entry(line.timestamp, line.action, line.target, line.detail);
}

}  // namespace halvoren::main
