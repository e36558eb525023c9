#pragma once
// The threat scan of the open evidence: one job body for a whole store and
// for a loose source (a folder of messages, an OLM archive, one message).
// It reads only through its own EvidenceSource (from the context's
// source_opener()), runs the header analysis, the HTML body checks and the
// attachment checks over every message, and reports over its channel.
//
// A store scan keeps a checkpoint keyed by the evidence fingerprint (read
// through the worker's own descriptor): a complete one comes back as
// `ScanRestored` without opening the evidence, an interrupted one resumes
// where it stopped, and a fresh start deletes it. Cancel (the evidence
// closes, the program exits) is read before each message and attachment;
// it saves a not-complete checkpoint and ends the job without `ScanDone`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/threat_findings/findings.hpp"

namespace halvoren::evidence {
class CustodySink;
}
namespace halvoren::shell {
class JobBoard;
}

namespace halvoren::threats {

using threat_findings::ScanFinding;
using threat_findings::ScanSkip;
using threat_findings::ThreatFindingItem;
using threat_findings::ThreatScanResults;

inline constexpr std::string_view kFeature = "threats";
inline constexpr std::string_view kScanJobName = "Threat scan";

// Attachments above this are recorded as not scanned, never read whole.
inline constexpr std::uint64_t kAttachmentScanLimit = 64ull << 20;
// Senders of this many first messages name the archive owner's domains.
inline constexpr std::size_t kInternalDomainSample = 4000;
// The filename of a folder-level skip (removed again when a scan resumes).
inline constexpr std::string_view kEntireFolder = "(entire folder)";
// The filename of a finding of the message itself.
inline constexpr std::string_view kMessageFile = "(message)";

// The job's messages to the shell: any number of Progress, then one of the
// others.
struct ScanProgress {
  std::uint64_t done = 0, total = 0;
};
struct ScanDone {
  ThreatScanResults results;
};
// A complete saved scan of this evidence, shown again without scanning.
struct ScanRestored {
  ThreatScanResults results;
  std::uint64_t completed_at_ms = 0;
};
// Why the evidence could not be walked (English).
struct ScanFailed {
  std::string text;
};
// The saved scan of this evidence could not be read (why, English): the
// evidence is scanned again.
struct ScanCheckpointRefused {
  std::string reason;
};
using ThreatScanEvent = std::variant<ScanProgress, ScanDone, ScanRestored, ScanFailed, ScanCheckpointRefused>;

// The checks that plug in beside the attachment checks: the HTML body scan
// and the PDF scan. An empty one is not run (a PDF then is recorded as not
// scanned, never as clean).
struct ThreatEngines {
  std::function<std::vector<ThreatFindingItem>(std::string_view html)> body;
  // The findings, or why the document could not be examined.
  std::function<std::expected<std::vector<ThreatFindingItem>, std::string>(std::span<const std::uint8_t>)> pdf;
};
// The engines built into this program.
ThreatEngines built_in_engines();

enum class ScanScope : std::uint8_t { WholeArchive, Loose };

struct ThreatScanRequest {
  ScanScope scope = ScanScope::WholeArchive;
  evidence::SourceOpener opener;
  // A store's (or a loose file's) own read-only descriptor of the evidence,
  // for its fingerprint; the job closes it. Absent for a loose folder.
  std::optional<int> evidence_fd;
  // The full SHA-256 of the evidence when known (kept in the fingerprint).
  std::optional<std::string> evidence_sha256;
  // A loose folder's evidence key (its manifest SHA-256): the resume
  // marker's key when there is no file. None: no marker.
  std::optional<std::string> folder_key;
  // The workspace's scan request: the saved scan is deleted first.
  bool fresh = false;
  // The evidence path as the checkpoint records it.
  std::filesystem::path evidence_path;
  // THREAT_SCAN_BEGIN, recorded by the job when it scans (null: no log).
  evidence::CustodySink* custody = nullptr;
  std::uint64_t generation = 0;
  std::string custody_target;
  ThreatEngines engines = built_in_engines();
  // The first checkpoint interval (it then adapts to the cost of a save).
  std::chrono::milliseconds checkpoint_interval{20000};
};

using ScanEventSink = std::function<void(ThreatScanEvent)>;
// Optional: the job list's progress text and fraction.
using ScanProgressText = std::function<void(std::string, std::optional<double>)>;

// The job body, on the calling thread.
void run_threat_scan(const ThreatScanRequest& request, const ScanEventSink& send, const platform::CancelFlag& cancel,
                     const ScanProgressText& progress = {});

// The same as a job on the board ("threats", "Threat scan", the generation).
platform::Job<ThreatScanEvent> start_threat_scan(shell::JobBoard& board, ThreatScanRequest request,
                                                 std::function<void()> repaint = {});

// The state an attachment ends in: read to its end, read part-way (a
// finding says a limit or a format stopped the reading, or one of its
// checks could not run), or not examined (with each reason).
enum class AttachmentState : std::uint8_t { Examined, Partly, NotExamined };
struct AttachmentOutcome {
  AttachmentState state = AttachmentState::NotExamined;
  std::vector<ThreatFindingItem> findings;
  std::vector<std::string> not_examined;  // the skip reasons when not examined
};
// The checks of one attachment's bytes, as the scan runs them: its name,
// then the PDF scan and the content analysis by the routing; a page
// through the HTML checks; a shortcut, a notebook, a program or a script
// known by its name; else "no check for this kind".
AttachmentOutcome examine_attachment(const std::string& name, std::span<const std::uint8_t> bytes,
                                     const ThreatEngines& engines);
// A direction mark or invisible character in the name, and a decoy
// extension before the real one.
std::vector<ThreatFindingItem> attachment_name_findings(const std::string& name);

// Removes the folder-level skips of an earlier run (filename exactly
// "(entire folder)"); the others keep their order.
void drop_folder_skips(std::vector<ScanSkip>& skips);

// The HTML body of a message: PR_BODY_HTML as text, or as bytes decoded
// with PR_INTERNET_CPID (UTF-8 when it is not stored); empty when none.
std::string html_body_text(const bodies::MessagePropertySource& props);

}  // namespace halvoren::threats
