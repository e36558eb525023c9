/*
 * Builds two display strings from one HeaderEvidence: the header's name and tail, and the status
 * bar label. Both are pure functions of their argument, and fields that are not known yet are left
 * out or replaced by progress text.
 */
#include "src/shell/header_strip.hpp"

#include <algorithm>
#include <cmath>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::shell {

HeaderEvidenceText header_evidence_text(const HeaderEvidence& e) {
  HeaderEvidenceText t;
  t.name = e.file_name;
  if (e.size) t.tail += " · " + uicore::format_byte_size(*e.size);
  // A digest shorter than 16 characters is treated as not known yet and shows progress instead.
  if (e.sha256 && e.sha256->size() >= 16) {
    t.tail += " · SHA-256 " + e.sha256->substr(0, 16) + "…";
  } else {
    // An unknown fraction counts as 0. A fraction of 0.427 shows 42%, and 1.0 is held at 99%.
    const double f = std::clamp(e.hashed_fraction.value_or(0.0), 0.0, 1.0);
    // Whole per cent, rounded down: 100 only once the digest is there.
    const int p = std::min(99, static_cast<int>(std::floor(f * 100.0)));
    t.tail += " · " + uicore::translate_fill("hashing… {p}%", {{"p", std::to_string(p)}});
  }
  return t;
}

std::optional<std::string> status_bar_label(const HeaderEvidence& e) {
  // A known count of zero still gives a label; only a missing value suppresses it.
  if (!e.message_count || !e.size) return std::nullopt;
  // The count in the examiner's language, "1 message" for one.
  std::string label = uicore::translate_count(*e.message_count, uicore::translatable("{n} message"),
                                              uicore::translatable("{n} messages")) +
                      "  \u00B7  " + uicore::format_byte_size(*e.size);
  const std::string& name = e.source_name.empty() ? e.file_name : e.source_name;
  if (!name.empty()) label += "  \u00B7  " + name;
  return label;
}

}  // namespace halvoren::shell
