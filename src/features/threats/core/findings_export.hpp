#pragma once
// The findings CSV of the Scan Threats window: the findings the list shows
// (in result order) and every item that was not examined, one line each,
// lines ended by LF. The text is built and written on a job through an
// atomic writer; the hash is of the bytes written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/features/threats/core/workspace_state.hpp"

namespace halvoren::shell {
class JobBoard;
}

namespace halvoren::threats {

inline constexpr std::string_view kExportJobName = "Export findings";
inline constexpr std::string_view kThreatCsvHeader = "marked,severity,kind,filename,message,location,detail,flags";

// The whole CSV text: the header, one line per finding of `rows`, then one
// per skip.
std::string threat_csv_text(const ThreatScanResults& results, const std::vector<std::size_t>& rows,
                            const std::set<FindingMarkKey>& marks);
// "threats-{stem}-{%Y%m%d-%H%M%S}.csv" (the findings of the whole scan);
// stem "archive" without a path or stem; only the last extension is
// dropped.
std::string default_threat_csv_name(const std::optional<std::filesystem::path>& evidence, std::int64_t unix_seconds);

struct ExportWritten {
  std::filesystem::path path;
  std::size_t rows = 0, skipped = 0;
  std::string sha256;
};
using ExportOutcome = std::expected<ExportWritten, std::string>;

// Builds and writes the file (temporary name, then renamed over `path`).
ExportOutcome write_threat_csv(const std::filesystem::path& path, const ThreatScanResults& results,
                               const std::vector<std::size_t>& rows, const std::set<FindingMarkKey>& marks);

struct ExportRequest {
  std::shared_ptr<const ThreatScanResults> results;
  std::vector<std::size_t> rows;
  std::set<FindingMarkKey> marks;
  std::filesystem::path path;
  std::uint64_t generation = 0;
};
platform::Job<ExportOutcome> start_threat_export(shell::JobBoard& board, ExportRequest rq,
                                                 std::function<void()> repaint = {});

}  // namespace halvoren::threats
