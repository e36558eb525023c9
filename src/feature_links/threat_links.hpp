#pragma once
// What the threat scan offers the other features, kept by the registry
// (keep<feature_links::ThreatLinks>() by the threat scan, find<…>() by the
// others): the scan's results on show and the findings the examiner
// marked, for the report's marked set; and the two calls Archive Tools
// fills in, through which the Scan Threats window reaches it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "src/threat_findings/findings.hpp"

namespace halvoren::feature_links {

// The two calls Archive Tools registers with the threat scan; until it
// does, the window draws neither of its buttons.
struct ArchiveToolsLink {
  std::function<void(const std::filesystem::path&)> set_archive_tools_source;
  std::function<void(const std::optional<std::filesystem::path>&)> add_archive_to_cleaning_batch;
  bool present() const { return set_archive_tools_source && add_archive_to_cleaning_batch; }
};

struct ThreatLinks {
  // The results of the scan on show (none: no scan).
  std::function<const threat_findings::ThreatScanResults*()> results;
  // The node ids of every marked finding, each once, ascending.
  std::function<std::vector<std::uint32_t>()> marked_nodes;
  // The examiner marked this finding.
  std::function<bool(const threat_findings::ScanFinding&)> marked;
  // Set by Archive Tools when it is in the program.
  ArchiveToolsLink archive_tools;
};

}  // namespace halvoren::feature_links
