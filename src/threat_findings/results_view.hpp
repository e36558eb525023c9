#pragma once
// The threat scan's current results as other features see them. The
// threats feature keeps one of these in the feature registry; a feature
// that shows what the scan said of something (an attachment's details, the
// PDF hand-off's check) finds it there. UI thread only; `current` gives
// null while no scan has results.
#include <functional>
#include <memory>

#include "src/threat_findings/findings.hpp"

namespace halvoren::threat_findings {

struct ThreatResultsView {
  std::function<std::shared_ptr<const ThreatScanResults>()> current;
};

}  // namespace halvoren::threat_findings
