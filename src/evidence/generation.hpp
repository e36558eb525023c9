#pragma once
// Evidence generations: one number per open, counted up across the whole
// run (every kind of evidence), so custody lines and jobs of evidence that
// closed can always be told from those of the evidence open now.
#include <atomic>
#include <cstdint>

namespace halvoren::evidence {

inline std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

}  // namespace halvoren::evidence
