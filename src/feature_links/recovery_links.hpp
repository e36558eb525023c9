#pragma once
// What deleted-item recovery offers the other features, kept by the
// registry (keep<feature_links::RecoveryLinks>() by the recovery feature,
// find<…>() by the others): the result of its last run, for the report,
// and what the Data Recovery window shows of it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/recovery/contract.hpp"

namespace halvoren::feature_links {

// A finished run's result and the SHA-256 of the CSV exported from that
// very result (none: not exported since).
struct HeldRecovery {
  const recovery::MethodRun* run = nullptr;
  std::optional<std::string> csv_sha256;
};

struct RecoveryLinks {
  // The last run's result for the evidence of `generation`; none while a
  // run goes, before the first, or when it is of other evidence.
  std::function<std::optional<HeldRecovery>(std::uint64_t generation)> held;
  // The run's items the window's rows show, in their order (indexes into
  // the held run's items).
  std::function<std::vector<std::size_t>()> shown_items;
  // How many of its items the window has marked.
  std::function<std::size_t()> marked_count;
};

}  // namespace halvoren::feature_links
