/*
 * Cuts preview text into marked and unmarked stretches and formats a search's running time.
 */
#include "src/archive_search/hit_text.hpp"

#include <algorithm>
#include <cstdint>

#include "src/archive_search/text_fold.hpp"

namespace halvoren::archive_search {

std::vector<TextSpan> highlight_spans(const std::string& text, const std::vector<std::string>& terms) {
  std::vector<std::string> lowered;
  for (const auto& t : terms)
    if (auto l = archive_search::fold_text(t); !l.empty()) lowered.push_back(std::move(l));
  const std::string low = archive_search::fold_text(text);
  // Matches are found in the folded text but cut from the original, so byte offsets must agree in
  // both; equal length is the test for that.
  if (lowered.empty() || low.size() != text.size()) return {TextSpan{text, false}};
  std::vector<TextSpan> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = std::string::npos, len = 0;
    for (const auto& t : lowered) {
      const std::size_t at = low.find(t, pos);
      // Strictly less keeps the earlier-listed term on a tie: with "inv" before "invoice", the
      // text "Invoice 7" gives "Inv" marked and "oice 7" unmarked.
      if (at < best) {
        best = at;
        len = t.size();
      }
    }
    if (best == std::string::npos) break;
    if (best > pos) out.push_back({text.substr(pos, best - pos), false});
    out.push_back({text.substr(best, len), true});
    pos = best + len;
  }
  if (pos < text.size()) out.push_back({text.substr(pos), false});
  return out;
}

std::string elapsed_text(std::optional<std::chrono::steady_clock::time_point> started,
                         std::chrono::steady_clock::time_point now) {
  if (!started) return "0:00";
  // A start later than now counts as zero; 125 seconds gives "2:05" and an hour "60:00".
  const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - *started).count());
  const std::int64_t sec = secs % 60;
  return std::to_string(secs / 60) + ":" + (sec < 10 ? "0" : "") + std::to_string(sec);
}

}  // namespace halvoren::archive_search
