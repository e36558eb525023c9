#pragma once
// The YARA rule engine (libyara) behind the sensitive-data scan: the scan's
// rule text is compiled once, then every text of a target (its body, then
// each attachment as stored) is scanned alone, all rules in one pass. This
// is the one place that includes yara.h.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::sensitive_scan {

struct YaraAttachment {
  std::string name;   // the attachment's output file name
  std::string bytes;  // its content as stored
};

// One message prepared for scanning.
struct YaraScanTarget {
  std::string label;  // how results name the message
  std::string body;   // empty: none
  std::vector<YaraAttachment> attachments;
  std::uint32_t node_id = 0;  // node id; for loose messages the row index
};

// One rule that matched one text of a target.
struct YaraMatch {
  std::string rule_id;
  std::string message;  // the target's label
  std::vector<std::string> tags;
  std::optional<std::string> origin;  // none: the body; else the attachment's name
  std::uint32_t node_id = 0;
  bool operator==(const YaraMatch&) const = default;
};

// How a rule text reaches the engine: in the form it can index
// (indexed_rules.hpp; what every scan compiles), or as written (to hold the
// two to the same matches).
enum class RuleForm { Indexed, AsWritten };

// A compiled rule set: read-only once built, owned by one scan.
class CompiledRules {
 public:
  ~CompiledRules();
  CompiledRules(const CompiledRules&) = delete;
  CompiledRules& operator=(const CompiledRules&) = delete;
  // The rule ids it defines, in source order.
  std::vector<std::string> rule_ids() const;
  // What the engine warned of while compiling ("line {n}: {words}"), such
  // as a string it cannot index, which slows every scan.
  const std::vector<std::string>& warnings() const;

 private:
  friend std::expected<std::unique_ptr<CompiledRules>, std::string> compile_yara_rules(std::string_view, RuleForm);
  friend struct TargetScanner;
  CompiledRules() = default;
  void* rules_ = nullptr;  // YR_RULES
  std::vector<std::string> warnings_;
};

// "YARA compile error: " and the engine's words for its first error, or the
// compiled set (nothing is compiled in part). The error is always the text
// as written's.
std::expected<std::unique_ptr<CompiledRules>, std::string> compile_yara_rules(std::string_view rule_text,
                                                                              RuleForm form = RuleForm::Indexed);

// What one target gave: its matches (body first, then each attachment in
// order, one per rule and text), and each text the engine refused or gave
// up on, named as not searched (never taken for "no matches").
struct TargetScan {
  std::vector<YaraMatch> matches;
  std::vector<std::string> unreadable;
};
inline constexpr int kYaraTextTimeoutSeconds = 60;
TargetScan yara_scan_target(const CompiledRules& rules, const YaraScanTarget& target);
// One text of a message, read where it lies: its matches and what the
// engine refused are added to `out` as yara_scan_target adds them
// (`origin` none: the body).
void yara_scan_text(const CompiledRules& rules, const std::string& label, const std::optional<std::string>& origin,
                    std::uint32_t node_id, std::string_view bytes, TargetScan& out);

}  // namespace halvoren::sensitive_scan
