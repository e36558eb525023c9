#pragma once
// A multi-pattern byte automaton (Aho-Corasick) over a list of patterns.
// It compares bytes exactly; callers that want case-insensitive matching
// lower-case both the patterns and the text first.
//
// Two scans:
//  - first_match: the occurrence that ends earliest in the text; of several
//    ending at the same byte, the longest pattern (the lowest index among
//    equal patterns). This is the "standard" (not leftmost) report order.
//  - for_each_match: every occurrence of every pattern (overlapping), in
//    order of their end; the callback may stop the scan.
//  - for_each_non_overlapping: the first_match occurrence, then the next
//    one that starts at or after its end, and so on (forward, no overlap),
//    each with its start, end and pattern; the callback may stop the scan.
//
// Small automata keep a full 256-entry transition row per state (one table
// lookup per byte); large ones (long term lists) keep sparse edges and
// follow failure links, so memory stays proportional to the patterns.
// A built automaton is immutable and may be read by many threads at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::text_search {

struct PatternMatch {
  std::size_t pattern = 0;  // index into the pattern list
  std::size_t start = 0;    // byte offset where the occurrence starts
};

struct PatternSpan {
  std::size_t pattern = 0;
  std::size_t start = 0;
  std::size_t end = 0;  // one past the occurrence's last byte
};

class MultiPatternAutomaton {
 public:
  // Empty patterns are ignored (they never match). With
  // `ascii_case_insensitive`, the bytes A-Z of a text step as a-z do (the
  // patterns are then expected in lower case), so an ASCII text needs no
  // lower-cased copy.
  explicit MultiPatternAutomaton(const std::vector<std::string>& patterns, bool ascii_case_insensitive = false);

  std::size_t pattern_count() const { return lengths_.size(); }
  std::optional<PatternMatch> first_match(std::string_view text) const;
  // Calls `on_match(pattern, start)` for every occurrence; a false return
  // stops the scan.
  void for_each_match(std::string_view text,
                      const std::function<bool(std::size_t pattern, std::size_t start)>& on_match) const;
  void for_each_non_overlapping(std::string_view text,
                                const std::function<bool(const PatternSpan&)>& on_match) const;
  bool dense() const { return !dense_.empty(); }

 private:
  struct Edge {
    std::uint8_t byte;
    std::uint32_t to;
  };
  std::uint32_t step(std::uint32_t state, std::uint8_t byte) const;
  std::uint32_t goto_edge(std::uint32_t state, std::uint8_t byte) const;  // kNone when absent

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::size_t> lengths_;               // byte length of each pattern
  std::vector<std::vector<Edge>> edges_;           // sorted by byte
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint32_t> own_;                 // pattern ending exactly here (lowest index), or kNone
  std::vector<std::uint32_t> dict_;                // nearest proper suffix state with a pattern, or kNone
  std::vector<std::vector<std::uint32_t>> extra_;  // further equal patterns ending here
  std::vector<std::uint32_t> dense_;               // state * 256 + byte -> state (small automata)
  std::vector<std::uint8_t> has_output_;           // some pattern ends at this state
  std::uint32_t single_ = kNone;                   // the one distinct pattern, when there is only one
  std::string single_text_;
  // The one distinct pattern under ASCII case folding (all its bytes
  // ASCII), searched with a folded skip table (Horspool) instead of a step
  // per byte; kNone otherwise.
  std::uint32_t single_ci_ = kNone;
  std::uint8_t skip_[256];
  // The first match of the one case-folded pattern (single_ci_).
  std::optional<PatternMatch> first_single_ci(std::string_view text) const;
  bool ascii_ci_ = false;
  std::uint32_t root_row_[256];
};

}  // namespace halvoren::text_search
