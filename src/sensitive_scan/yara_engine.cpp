#include "src/sensitive_scan/yara_engine.hpp"

#include <yara.h>

#include <mutex>

#include "src/sensitive_scan/indexed_rules.hpp"

namespace halvoren::sensitive_scan {

namespace {

// The engine is set up once for the process and never torn down (scans of
// any thread may run until exit).
void initialise_engine() {
  static std::once_flag once;
  std::call_once(once, [] { yr_initialize(); });
}

struct CompileErrors {
  std::optional<std::string> first;
  std::vector<std::string> warnings;
};

void on_compile_message(int level, const char*, int line, const YR_RULE*, const char* message, void* user) {
  auto* errors = static_cast<CompileErrors*>(user);
  const std::string text = "line " + std::to_string(line) + ": " + (message ? message : "");
  if (level != YARA_ERROR_LEVEL_ERROR) errors->warnings.push_back(text);
  else if (!errors->first) errors->first = text;
}

std::string engine_reason(int code) {
  switch (code) {
    case ERROR_SCAN_TIMEOUT: return "the rule engine gave up after " + std::to_string(kYaraTextTimeoutSeconds) + " s";
    case ERROR_TOO_MANY_MATCHES: return "too many matches for the rule engine";
    case ERROR_INSUFFICIENT_MEMORY: return "the rule engine ran out of memory";
    default: return "the rule engine refused it (error " + std::to_string(code) + ")";
  }
}

struct Matched {
  std::vector<std::pair<std::string, std::vector<std::string>>> rules;
  bool too_many = false;
};

int on_scan_message(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
  // A string with more matches than the engine keeps would leave the
  // text half-read: the scan of this text stops and it is named instead.
  if (message == CALLBACK_MSG_TOO_MANY_MATCHES) {
    static_cast<Matched*>(user)->too_many = true;
    return CALLBACK_ABORT;
  }
  if (message == CALLBACK_MSG_RULE_MATCHING) {
    const auto* rule = static_cast<YR_RULE*>(data);
    std::vector<std::string> tags;
    const char* tag = nullptr;
    yr_rule_tags_foreach(rule, tag) { tags.emplace_back(tag); }
    static_cast<Matched*>(user)->rules.emplace_back(rule->identifier, std::move(tags));
  }
  return CALLBACK_CONTINUE;
}

}  // namespace

struct TargetScanner {
  // The rules that matched `bytes`, or the engine's error code.
  static std::expected<Matched, int> scan(const CompiledRules& rules, std::string_view bytes) {
    YR_SCANNER* scanner = nullptr;
    if (const int e = yr_scanner_create(static_cast<YR_RULES*>(rules.rules_), &scanner); e != ERROR_SUCCESS)
      return std::unexpected(e);
    Matched matched;
    yr_scanner_set_callback(scanner, on_scan_message, &matched);
    yr_scanner_set_timeout(scanner, kYaraTextTimeoutSeconds);
    yr_scanner_set_flags(scanner, SCAN_FLAGS_REPORT_RULES_MATCHING);
    const int e = yr_scanner_scan_mem(scanner, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    yr_scanner_destroy(scanner);
    if (matched.too_many) return std::unexpected(ERROR_TOO_MANY_MATCHES);
    if (e != ERROR_SUCCESS) return std::unexpected(e);
    return matched;
  }
};

CompiledRules::~CompiledRules() {
  if (rules_) yr_rules_destroy(static_cast<YR_RULES*>(rules_));
}

const std::vector<std::string>& CompiledRules::warnings() const { return warnings_; }

std::vector<std::string> CompiledRules::rule_ids() const {
  std::vector<std::string> out;
  const YR_RULE* rule = nullptr;
  yr_rules_foreach(static_cast<YR_RULES*>(rules_), rule) { out.emplace_back(rule->identifier); }
  return out;
}

namespace {

struct Compiled {
  YR_RULES* rules = nullptr;
  std::vector<std::string> warnings;
};

std::expected<Compiled, std::string> compile_text(const std::string& text) {
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return std::unexpected("YARA compile error: out of memory");
  CompileErrors errors;
  yr_compiler_set_callback(compiler, on_compile_message, &errors);
  const int failed = yr_compiler_add_string(compiler, text.c_str(), nullptr);
  if (failed > 0) {
    yr_compiler_destroy(compiler);
    return std::unexpected("YARA compile error: " + errors.first.value_or("the rule text does not compile"));
  }
  YR_RULES* rules = nullptr;
  const int e = yr_compiler_get_rules(compiler, &rules);
  yr_compiler_destroy(compiler);
  if (e != ERROR_SUCCESS) return std::unexpected("YARA compile error: " + engine_reason(e));
  return Compiled{rules, std::move(errors.warnings)};
}

}  // namespace

std::expected<std::unique_ptr<CompiledRules>, std::string> compile_yara_rules(std::string_view rule_text,
                                                                              RuleForm form) {
  initialise_engine();
  // The form the engine can index matches what the text as written
  // matches; where it does not compile, the text as written is compiled
  // and its own error is the one reported.
  const std::string as_written(rule_text);  // the engine reads a terminated text
  const std::string indexed = form == RuleForm::Indexed ? indexed_rule_text(rule_text) : as_written;
  std::expected<Compiled, std::string> rules = std::unexpected(std::string());
  if (indexed != as_written) rules = compile_text(indexed);
  if (!rules) rules = compile_text(as_written);
  if (!rules) return std::unexpected(rules.error());
  auto out = std::unique_ptr<CompiledRules>(new CompiledRules());
  out->rules_ = rules->rules;
  out->warnings_ = std::move(rules->warnings);
  return out;
}

void yara_scan_text(const CompiledRules& rules, const std::string& label, const std::optional<std::string>& origin,
                    std::uint32_t node_id, std::string_view bytes, TargetScan& out) {
  if (bytes.empty()) return;
  auto r = TargetScanner::scan(rules, bytes);
  if (!r) {
    out.unreadable.push_back(label + (origin ? " (att: " + *origin + ")" : std::string(" (body)")) + ": " +
                             engine_reason(r.error()) + " - NOT searched");
    return;
  }
  for (auto& [id, tags] : r->rules) out.matches.push_back({id, label, std::move(tags), origin, node_id});
}

TargetScan yara_scan_target(const CompiledRules& rules, const YaraScanTarget& target) {
  TargetScan out;
  yara_scan_text(rules, target.label, std::nullopt, target.node_id, target.body, out);
  for (const auto& a : target.attachments) yara_scan_text(rules, target.label, a.name, target.node_id, a.bytes, out);
  return out;
}

}  // namespace halvoren::sensitive_scan
