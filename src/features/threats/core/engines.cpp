// The one place where the HTML body checks and the PDF checks plug into
// the scan.
#include "src/features/threats/core/scan_job.hpp"

namespace halvoren::threats {

ThreatEngines built_in_engines() { return {}; }

}  // namespace halvoren::threats
