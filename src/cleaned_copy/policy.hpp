#pragma once
// Which attachments a cleaned copy takes out: the removal policy the
// examiner sets, the static scanners' verdict on one attachment's bytes, and
// the decision for one attachment with its rule and the reason written into
// the ledger, the report and the notice that stands in its place. Pure
// functions of their arguments, run on the batch worker.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/threat_findings/findings.hpp"

namespace halvoren::cleaned_copy {

using threat_findings::ThreatSeverity;
using Bytes = std::span<const std::uint8_t>;

struct SanitizePolicy {
  std::vector<std::string> always_removed;                // lower-case extensions, no dot
  std::optional<std::vector<std::string>> permitted_types;  // none: no allow-list in force
  bool remove_unexaminable = false;
  std::optional<ThreatSeverity> scanner_threshold;  // none: findings remove nothing
};

// The card's four thresholds, by index: critical only, warning and
// critical, any finding, none.
enum class RemovalThreshold : std::uint8_t { CriticalOnly = 0, WarningAndCritical = 1, AnyFinding = 2, NotUsed = 3 };
std::optional<ThreatSeverity> threshold_severity(RemovalThreshold t);

enum class RemovalRule : std::uint8_t { NotAnAllowedType = 0, DeniedType = 1, ScannerVerdict = 2, CouldNotBeExamined = 3 };
// "not-an-allowed-type", "denied-type", "scanner-verdict", "could-not-be-examined".
std::string_view rule_text(RemovalRule r);
// "informational finding", "warning", "critical finding"; "not scanned" for none.
std::string_view severity_name(std::optional<ThreatSeverity> s);

struct VerdictFinding {
  ThreatSeverity severity = ThreatSeverity::Info;
  std::string kind;
};

struct AttachmentVerdict {
  std::vector<VerdictFinding> findings;
  bool examined = false;
};

struct RemovalDecision {
  bool remove = false;
  RemovalRule rule = RemovalRule::NotAnAllowedType;
  std::string detail;
};

std::vector<VerdictFinding> verdict_findings(const std::vector<threat_findings::ThreatFindingItem>& items);

// The PDF scan and the content analysis, as the attachment's routing sends
// it (a file that is both gets both, their findings merged); examined when
// either looked at it.
AttachmentVerdict scan_attachment_verdict(std::string_view name, Bytes bytes);

// The text after the last "/" or "\".
std::string_view file_name_part(std::string_view name);
// The extension decide_removal compares: after the last ".", Unicode white
// space trimmed, A-Z lower-cased; none when there is no dot or nothing is left.
std::optional<std::string> policy_extension(std::string_view name);

RemovalDecision decide_removal(std::string_view name, const AttachmentVerdict& verdict, const SanitizePolicy& policy);

// The highest severity among the findings, none when there are none.
std::optional<ThreatSeverity> highest_severity(const std::vector<VerdictFinding>& findings);

// A typed list ("pdf; .DOCX  txt") as lower-case extensions without dots,
// each once, in the order typed; or the message naming the first bad piece.
std::expected<std::vector<std::string>, std::string> parse_extension_list(std::string_view text);

// What the removal policy card holds.
struct PolicyFields {
  bool only_keep_listed = false;
  std::string allow_extensions_text;
  std::string deny_extensions_text;
  RemovalThreshold removal_threshold = RemovalThreshold::WarningAndCritical;
  bool remove_unexaminable = false;
};
inline constexpr const char* kEnterPermittedExtension = "Enter at least one permitted extension.";
// The policy, or the message that blocks the batch (kEnterPermittedExtension
// is a translation key; the parse messages are shown as they are).
std::expected<SanitizePolicy, std::string> build_sanitize_policy(const PolicyFields& fields);

}  // namespace halvoren::cleaned_copy
