#pragma once
// One sensitive-data scan over the open evidence, read only through its
// EvidenceSource: the rule text is compiled first (a compile error ends
// the scan before any message is read), the scope's rows are listed (one
// folder, or every message a walk visits, whose notes become the skipped
// list), then each message is opened, scanned (its body, then each
// attachment, each text alone), its check-digit matches re-verified and
// the message dropped before the next is opened. Events go out paced as
// the window expects: batches of verified matches (sent at 25, or after
// 150 ms, or at the last message) each followed by progress, and one Done
// at the end. A cancelled scan ends without Done.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/sensitive_scan/yara_engine.hpp"

namespace halvoren::shell {
class JobBoard;
}

namespace halvoren::sensitive_scan {

struct YaraScanResults {
  std::vector<YaraMatch> matches;       // every verified match, in scan order
  std::vector<std::string> unreadable;  // messages or texts that were not searched, and why
  std::vector<std::string> skipped;     // what the listing could not read
  std::optional<std::string> error;     // the scan did not run (the compile error)
  std::uint64_t messages_scanned = 0;   // messages opened and scanned
  std::uint64_t bytes_scanned = 0;      // bodies and attachments handed to the engine
  // The folder (an index of the source's folders()) each listed message
  // came from, so a result leads back to its folder.
  std::map<std::uint32_t, std::size_t> node_folders;
};
struct YaraProgress {
  std::uint64_t done = 0, total = 0;
  bool operator==(const YaraProgress&) const = default;
};
struct YaraBatch {
  std::vector<YaraMatch> matches;
};
struct YaraDone {
  YaraScanResults results;
};
using YaraScanEvent = std::variant<YaraProgress, YaraBatch, YaraDone>;

struct SensitiveScanRequest {
  std::string rules;                  // the rule text to compile
  std::optional<std::size_t> folder;  // an index of the source's folders(); none: every message
  RuleForm form = RuleForm::Indexed;  // as written only where the two forms are compared
};

inline constexpr std::size_t kBatchMatches = 25;
inline constexpr std::int64_t kEventGapMs = 150;
// Attachments above this are named as not searched, never read whole.
inline constexpr std::uint64_t kScanAttachmentLimit = 64ull << 20;

// Milliseconds on a monotonic clock (tests give one that stands still).
using MillisClock = std::function<std::int64_t()>;

// The scan on the calling thread; `send` gets every event.
void run_sensitive_scan(evidence::EvidenceSource& source, const SensitiveScanRequest& request,
                        const std::function<void(YaraScanEvent)>& send, const platform::CancelFlag& cancel,
                        const MillisClock& clock = {});

// The scan as a job of the board (feature "sensitive_scan"): it opens a
// source of its own with `open` (a failure ends in Done with its text as
// the error), sends on `events` and wakes the window after each event.
platform::CancelFlag start_sensitive_scan(shell::JobBoard& board, std::uint64_t generation,
                                          evidence::SourceOpener open, SensitiveScanRequest request,
                                          platform::Sender<YaraScanEvent> events, std::function<void()> wake);

}  // namespace halvoren::sensitive_scan
