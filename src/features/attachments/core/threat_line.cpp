/*
 * Turns the results of a scan into one sentence and a flag for a single attachment. Early returns
 * pick the sentence, and their order decides which fact wins: missing results, a matching skip, no
 * findings, then the findings themselves. The results are only read and nothing is kept between
 * calls.
 */
#include "src/features/attachments/core/threat_line.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/uicore/translate.hpp"

namespace halvoren::attachments_feature {

std::optional<reading_pane::ThreatLine> attachment_threat_summary(const threat_findings::ThreatScanResults* results,
                                                                  std::uint32_t node_id,
                                                                  std::optional<std::uint32_t> attachment_id,
                                                                  std::string_view file_name) {
  if (!results) return std::nullopt;
  // Skips are searched before findings, so a file listed in both is reported as not examined and
  // its findings go unmentioned.
  for (const auto& skip : results->skips) {
    if (!threat_findings::same_attachment(node_id, attachment_id, file_name, skip.node_id, skip.attachment_id,
                                          skip.filename))
      continue;
    return reading_pane::ThreatLine{
        uicore::translate_fill("This file could NOT be examined by the threat scan ({p0}), so nothing is known about "
                               "its contents.",
                               {{"p0", std::string(uicore::translate(skip.reason))}}),
        true};
  }
  const auto found = threat_findings::findings_for_attachment(*results, node_id, attachment_id, file_name);
  if (found.empty()) {
    // The examined count covers the whole scan, not this file: with 3 files examined and no match
    // here, the unflagged line is given.
    if (results->examined == 0) return std::nullopt;
    return reading_pane::ThreatLine{
        std::string(uicore::translate("Scanned by this tool with no findings. That is a STATIC result - it means "
                                      "nothing dangerous was found in the file, not that a reader executing it would "
                                      "be safe.")),
        false};
  }
  // Counts findings, not titles, so a title found critical twice adds 2.
  std::size_t critical = 0;
  std::vector<std::string> titles;
  for (const auto* f : found) {
    if (f->item.severity == threat_findings::ThreatSeverity::Critical) ++critical;
    titles.push_back(f->item.title);
  }
  // unique removes only neighbouring equals, so the sort must come first. Both work on the
  // untranslated titles, which keeps the choice of four the same in every language.
  std::sort(titles.begin(), titles.end());
  titles.erase(std::unique(titles.begin(), titles.end()), titles.end());
  std::string joined;
  for (std::size_t i = 0; i < titles.size() && i < 4; ++i) {
    if (i) joined += ", ";
    joined += uicore::translate(titles[i]);
  }
  // Taken from the findings before duplicates were dropped, so it can exceed the number of titles
  // named: six findings may show four.
  const std::string n = std::to_string(found.size());
  // A sentence of its own, so that "0 of them critical" is never shown.
  if (critical > 0)
    return reading_pane::ThreatLine{
        uicore::translate_fill("The threat scan found {p0} issue(s) in THIS file, {crit} of them critical: {p2}. "
                               "Opening it in a reader is what would ACT on them.",
                               {{"p0", n}, {"crit", std::to_string(critical)}, {"p2", joined}}),
        true};
  return reading_pane::ThreatLine{
      uicore::translate_fill("The threat scan found {p0} issue(s) in THIS file: {p2}. Opening it in a reader is what "
                             "would ACT on them.",
                             {{"p0", n}, {"p2", joined}}),
      true};
}

}  // namespace halvoren::attachments_feature
