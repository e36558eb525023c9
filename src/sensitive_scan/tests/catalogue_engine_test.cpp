// The rule catalogue and the rule engine: the default text compiles into
// exactly the table's 35 rules in their source order, the table's shape
// and bands, what the default rules find and miss, and how one target is
// scanned (each text alone, body first, an empty text never scanned, a
// compile error named).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "src/sensitive_scan/catalogue.hpp"
#include "src/sensitive_scan/yara_engine.hpp"

namespace halvoren::sensitive_scan {
namespace {

std::set<std::string> rules_matching(const CompiledRules& rules, const std::string& body) {
  std::set<std::string> out;
  for (const auto& m : yara_scan_target(rules, {"m", body, {}, 1}).matches) out.insert(m.rule_id);
  return out;
}

TEST(SensitiveCatalogue, TheDefaultTextCompilesIntoTheTablesRules) {
  const auto rules = compile_yara_rules(kDefaultYaraRules);
  ASSERT_TRUE(rules) << rules.error();
  const std::vector<std::string> ids = (*rules)->rule_ids();
  ASSERT_EQ(ids.size(), 35u);
  EXPECT_EQ(ids.front(), "SSN_US");
  EXPECT_EQ(ids[8], "UK_NINO");
  EXPECT_EQ(ids.back(), "MAC_Address");
  std::set<std::string> in_table;
  for (const auto& r : sensitive_rules()) in_table.insert(std::string(r.id));
  EXPECT_EQ(in_table, std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(kDefaultYaraRules.front(), '\n');
  EXPECT_TRUE(kDefaultYaraRules.ends_with("}\n"));
  EXPECT_TRUE(std::all_of(kDefaultYaraRules.begin(), kDefaultYaraRules.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; }));
}

TEST(SensitiveCatalogue, TableOrderTabsBandsAndCheckDigits) {
  const auto rules = sensitive_rules();
  ASSERT_EQ(rules.size(), 35u);
  const RuleTab tabs[] = {RuleTab::Common, RuleTab::Ca, RuleTab::Us, RuleTab::Au, RuleTab::Uk};
  const std::size_t counts[] = {14, 3, 5, 5, 8};
  std::size_t at = 0;
  for (std::size_t t = 0; t < 5; ++t)
    for (std::size_t i = 0; i < counts[t]; ++i, ++at) EXPECT_EQ(rules[at].tab, tabs[t]) << rules[at].id;
  std::set<std::string> checked;
  for (const auto& r : rules)
    if (r.check_digit) checked.insert(std::string(r.id));
  EXPECT_EQ(checked, (std::set<std::string>{"CreditCard_16Digit", "IBAN", "Bitcoin_Address", "CA_SIN", "SSN_US",
                                            "US_ABA_Routing", "AU_TFN", "AU_Medicare", "AU_ABN", "UK_NHS_Number"}));
  // The band comes from the table: UK_UTR is MED though its rule says "high".
  const struct {
    const char* id;
    SeverityBand band;
  } bands[] = {{"UK_UTR", SeverityBand::Med},         {"Private_Key_Block", SeverityBand::High},
               {"IBAN", SeverityBand::Med},           {"Email_Address", SeverityBand::Low},
               {"SSN_US", SeverityBand::High},        {"AU_ABN", SeverityBand::Med}};
  for (const auto& b : bands) {
    const SensitiveRuleInfo* r = find_sensitive_rule(b.id);
    ASSERT_TRUE(r) << b.id;
    EXPECT_EQ(r->band, b.band) << b.id;
  }
  EXPECT_FALSE(find_sensitive_rule("ssn_us"));
  EXPECT_EQ(find_sensitive_rule("AWS_Access_Key_Id")->title, "AWS Access Keys");
}

TEST(SensitiveCatalogue, WhatTheDefaultRulesFindAndMiss) {
  const auto rules = compile_yara_rules(kDefaultYaraRules);
  ASSERT_TRUE(rules) << rules.error();
  const struct {
    const char* text;
    const char* rule;
    bool found;
  } cases[] = {
      {"ssn 123-45-6789", "SSN_US", true},
      {"visa 4111 1111 1111 1111", "CreditCard_16Digit", true},
      {"mastercard 2221-0000-0000-0009", "CreditCard_16Digit", true},
      {"amex 3782 822463 10005", "CreditCard_16Digit", true},
      {"order 9111 1111 1111 1111", "CreditCard_16Digit", false},  // no issuer prefix
      {"wallet 1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", "Bitcoin_Address", true},
      {"wallet bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "Bitcoin_Address", false},  // not the default's form
      {"passport number 123456789", "Passport_Number", true},
      {"ticket 123456789", "Passport_Number", false},  // no keyword in the text
      {"sort 12-34-56", "UK_SortCode_Account", false},
      {"sort 12-34-56 account 12345678", "UK_SortCode_Account", true},
      {"key AKIAIOSFODNN7EXAMPLE here", "AWS_Access_Key_Id", true},
      {"-----BEGIN RSA PRIVATE KEY-----", "Private_Key_Block", true},
      {"-----BEGIN PUBLIC KEY-----", "Private_Key_Block", false},
      {"my password is hunter22", "Password_In_Text", true},
      {"DOB: 01/02/1980", "Date_Of_Birth", true},
      {"met on 01/02/1980", "Date_Of_Birth", false},
      {"ni AB123456C", "UK_NINO", true},
      {"tfn 123 456 782 from the ATO", "AU_TFN", true},
      {"mac 00:1A:2B:3C:4D:5E", "MAC_Address", true},
      {"bic DEUTDEFF500", "SWIFT_BIC", true},
      {"ip 10.0.0.1", "IPv4_Address", true},
  };
  for (const auto& c : cases) EXPECT_EQ(rules_matching(**rules, c.text).contains(c.rule), c.found) << c.text;
}

TEST(SensitiveEngine, EachTextOfATargetIsScannedAloneBodyFirst) {
  const auto rules = compile_yara_rules(R"(
rule Anything { condition: true }
rule KeyAndNumber
{
    strings:
        $kw = /passport/i
        $num = /\b\d{9}\b/
    condition:
        $kw and $num
}
rule Tagged : pii finance { strings: $a = "IBAN" condition: $a }
)");
  ASSERT_TRUE(rules) << rules.error();
  // A keyword in the body and the number in an attachment do not meet; an
  // empty body and a zero-byte attachment are never scanned.
  YaraScanTarget t{"Subject A", "passport holder", {{"empty.bin", ""}, {"n.txt", "123456789"}, {"n.txt", "IBAN"}}, 42};
  const TargetScan s = yara_scan_target(**rules, t);
  EXPECT_TRUE(s.unreadable.empty());
  std::vector<std::string> got;
  for (const auto& m : s.matches) {
    got.push_back(m.rule_id + "@" + m.origin.value_or("body"));
    EXPECT_EQ(m.message, "Subject A");
    EXPECT_EQ(m.node_id, 42u);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Anything@body", "Anything@n.txt", "Anything@n.txt", "Tagged@n.txt"}));
  EXPECT_EQ(s.matches.back().tags, (std::vector<std::string>{"pii", "finance"}));
  EXPECT_TRUE(yara_scan_target(**rules, {"empty", "", {}, 1}).matches.empty());
  // The whole keyword-and-number in one text matches once however often.
  EXPECT_EQ(rules_matching(**rules, "passport 123456789 and 987654321"),
            (std::set<std::string>{"Anything", "KeyAndNumber"}));
}

TEST(SensitiveEngine, ACompileErrorIsNamedAndNothingIsCompiled) {
  const auto bad = compile_yara_rules("rule Good { condition: true }\nrule Broken { strings: $a = /unclosed condition: $a }");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("YARA compile error: ", 0), 0u) << bad.error();
  EXPECT_GT(bad.error().size(), std::string("YARA compile error: ").size());
  // libyara has no non-capturing group syntax.
  EXPECT_FALSE(compile_yara_rules("rule G { strings: $a = /a(?:b)/ condition: $a }"));
  const auto empty = compile_yara_rules("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->rule_ids().empty());
}

TEST(SensitiveEngine, ATextTheEngineGivesUpOnIsNamedNotSearched) {
  // A string that matches at every byte overflows the engine's match limit.
  const auto rules = compile_yara_rules("rule Every { strings: $a = \"a\" condition: $a }");
  ASSERT_TRUE(rules) << rules.error();
  const std::string flood(2'000'000, 'a');
  const TargetScan s = yara_scan_target(**rules, {"Big one", "a", {{"flood.txt", flood}}, 7});
  ASSERT_EQ(s.unreadable.size(), 1u);
  EXPECT_EQ(s.unreadable[0], "Big one (att: flood.txt): too many matches for the rule engine - NOT searched");
  ASSERT_EQ(s.matches.size(), 1u) << "the body is still scanned";
  EXPECT_FALSE(s.matches[0].origin);
}

}  // namespace
}  // namespace halvoren::sensitive_scan
