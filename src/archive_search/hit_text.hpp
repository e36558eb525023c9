#pragma once
// The texts a search window shows around a hit: the preview's text cut into
// stretches marked where a search term matches, and the time a search has
// run.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::archive_search {

// The preview's text cut into stretches, marked where a search term
// matches: terms lower-cased (empty ones dropped); the earliest match wins,
// on equal starts the term listed first. A text whose lower-cased form has
// another length is returned whole and unmarked.
struct TextSpan {
  std::string text;
  bool marked = false;
  bool operator==(const TextSpan&) const = default;
};
std::vector<TextSpan> highlight_spans(const std::string& text, const std::vector<std::string>& terms);

// Elapsed time as "m:ss" (minutes in plain decimal).
std::string elapsed_text(std::optional<std::chrono::steady_clock::time_point> started,
                         std::chrono::steady_clock::time_point now);

}  // namespace halvoren::archive_search
