#pragma once
// The built-in knowledge of the sensitive-data scan: the default rule text
// in the YARA language (the raw rule editor's default; a scan compiles
// whatever text it is given) and the checklist table that names the same
// 35 rules with their title, explanation, jurisdiction tab, severity band
// and whether their matches are re-verified by a check digit.
//
// The severity word inside each rule's meta section is never read: the
// band shown and exported comes from the table.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvoren::sensitive_scan {

enum class RuleTab : std::uint8_t { Common = 0, Ca = 1, Us = 2, Au = 3, Uk = 4 };
enum class SeverityBand : std::uint8_t { High = 0, Med = 1, Low = 2 };

struct SensitiveRuleInfo {
  std::string_view id;           // the rule name in the rule text (case-sensitive)
  std::string_view title;        // the checklist title (English)
  std::string_view description;  // the line under it (English)
  RuleTab tab;
  SeverityBand band;
  bool check_digit;  // matches are re-verified (check_digits.hpp)
};

// The default rule text: ASCII, line feeds, starting with one and ending
// with the last rule's closing brace and one.
extern const std::string_view kDefaultYaraRules;
// The 35 rows: 14 common, then 3 Canadian, 5 US, 5 Australian, 8 UK.
std::span<const SensitiveRuleInfo> sensitive_rules();
// The row of a rule id (exact); none for a rule the examiner wrote.
const SensitiveRuleInfo* find_sensitive_rule(std::string_view id);

}  // namespace halvoren::sensitive_scan
