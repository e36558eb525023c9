// The check digits of the sensitive-data scan: every validator against the
// published vectors and their near misses, and the re-check of a match
// over every candidate of its text.
#include <gtest/gtest.h>

#include <string>

#include "src/sensitive_scan/check_digits.hpp"

namespace halvoren::sensitive_scan {
namespace {

TEST(CheckDigits, EveryValidatorAgainstItsVectors) {
  const struct {
    bool (*check)(std::string_view);
    const char* name;
    const char* candidate;
    bool passes;
  } cases[] = {
      {check_ssn, "ssn", "123-45-6789", true},
      {check_ssn, "ssn area 000", "000-12-3456", false},
      {check_ssn, "ssn area 666", "666-12-3456", false},
      {check_ssn, "ssn area 900+", "900-12-3456", false},
      {check_ssn, "ssn group 00", "123-00-4567", false},
      {check_ssn, "ssn serial 0000", "123-45-0000", false},
      {check_ssn, "ssn eight digits", "123-45-678", false},
      {check_sin, "sin", "130 692 544", true},
      {check_sin, "sin luhn", "130 692 545", false},
      {check_sin, "sin leading 0", "046 454 286", false},
      {check_sin, "sin leading 8", "830 692 544", false},
      {check_tfn, "tfn", "123 456 782", true},
      {check_tfn, "tfn zeros", "000 000 000", false},
      {check_tfn, "tfn off by one", "123 456 783", false},
      {check_tfn, "tfn seven digits", "1234567", false},
      {check_abn, "abn", "51 824 753 556", true},
      {check_abn, "abn leading 0", "01 824 753 556", false},
      {check_medicare, "medicare", "2123 45670 1", true},
      {check_medicare, "medicare with reference", "2123 45670 12", true},
      {check_medicare, "medicare check digit", "2123 45671 1", false},
      {check_medicare, "medicare leading 1", "1123 45670 1", false},
      {check_medicare, "medicare leading 7", "7123 45670 1", false},
      {check_medicare, "medicare leading 8", "8123 45670 1", false},
      {check_medicare, "medicare leading 9", "9123 45670 1", false},
      {check_medicare, "medicare leading 0", "0123 45670 1", false},
      {check_nhs_number, "nhs", "943 476 5919", true},
      {check_nhs_number, "nhs check digit", "943 476 5918", false},
      {check_nhs_number, "nhs all the same", "111 111 1111", false},
      {check_aba_routing, "aba 01", "011000015", true},
      {check_aba_routing, "aba 02", "021000021", true},
      {check_aba_routing, "aba checksum", "011000016", false},
      {check_aba_routing, "aba zeros", "000000000", false},
      {check_aba_routing, "aba prefix 13", "130000006", false},
      {check_aba_routing, "aba prefix 33", "330000000", false},
      {check_payment_card, "visa", "4111 1111 1111 1111", true},
      {check_payment_card, "visa luhn", "4111 1111 1111 1112", false},
      {check_payment_card, "issuer 7", "7111 1111 1111 1114", false},
      {check_payment_card, "twelve digits", "411111111117", false},
      {check_payment_card, "nineteen digits", "4111111111111111110", true},
      {check_payment_card, "twenty digits", "41111111111111111115", false},
      {check_payment_card, "discover", "6011-1111-1111-1117", true},
      {check_payment_card, "amex", "3782 822463 10005", true},
      {check_payment_card, "mastercard", "5555 5555 5555 4444", true},
      {check_payment_card, "mastercard 2-series", "2221 0000 0000 0009", true},
      {check_bitcoin_address, "base58 1", "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", true},
      {check_bitcoin_address, "base58 1 changed", "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN3", false},
      {check_bitcoin_address, "base58 3", "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", true},
      {check_bitcoin_address, "base58 3 changed", "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLz", false},
      {check_bitcoin_address, "bech32", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", true},
      {check_bitcoin_address, "bech32 changed", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", false},
      {check_bitcoin_address, "bech32 all capitals", "BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", false},
      {check_bitcoin_address, "bech32 capital data", "bc1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", true},
      {check_bitcoin_address, "empty", "", false},
      {check_bitcoin_address, "not base58", "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNV0l", false},
      {check_bitcoin_address, "other start", "2BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", false},
      // ISO 13616 examples (each also checked with Python's int(c, 36)).
      {check_iban, "iban gb", "GB82WEST12345698765432", true},
      {check_iban, "iban de", "DE89370400440532013000", true},
      {check_iban, "iban fr with a letter", "FR1420041010050500013M02606", true},
      {check_iban, "iban nl", "NL91ABNA0417164300", true},
      {check_iban, "iban gb last digit changed", "GB82WEST12345698765433", false},
      {check_iban, "iban gb check digits 00", "GB00WEST12345698765432", false},
      {check_iban, "iban lower case", "gb82west12345698765432", false},
      {check_iban, "iban too short", "GB82WEST123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.candidate), c.passes) << c.name << ": " << c.candidate;
}

TEST(CheckDigits, NoSingleDigitChangeOfTheAbnPasses) {
  const std::string abn = "51824753556";
  ASSERT_TRUE(check_abn(abn));
  for (std::size_t i = 0; i < abn.size(); ++i)
    for (char d = '0'; d <= '9'; ++d) {
      if (d == abn[i]) continue;
      std::string changed = abn;
      changed[i] = d;
      EXPECT_FALSE(check_abn(changed)) << changed;
    }
}

TEST(CheckDigits, AMatchIsKeptWhenAnyCandidateOfItsTextPasses) {
  const struct {
    const char* rule;
    std::string text;
    bool kept;
  } cases[] = {
      {"Email_Address", "no address at all", true},  // no validator: reported unverified
      {"IBAN", "pay to GB82 WEST 1234 5698 7654 33 or GB82WEST12345698765433", false},
      {"IBAN", "pay to GB82WEST12345698765433, or rather DE89370400440532013000", true},
      {"My_Own_Rule", "000-12-3456", true},
      {"SSN_US", "ssn 000-12-3456 on file", false},
      {"SSN_US", "ssn 000-12-3456 on file, and 123-45-6789 later", true},
      {"SSN_US", "nothing shaped like one", false},
      {"SSN_US", std::string("bad \xff\xfe bytes then 123-45-6789"), true},
      {"CreditCard_16Digit", "card 4111 1111 1111 1112 declined", false},
      {"CreditCard_16Digit", "card 4111 1111 1111 1112 declined, use 4111-1111-1111-1111", true},
      {"UK_NHS_Number", "call 020 7946 0000", false},
      {"UK_NHS_Number", "patient 943 476 5919", true},
      {"Bitcoin_Address", "pay bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4 now", true},
      {"AU_ABN", "ABN 51 824 753 557", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_rule_match(c.rule, c.text), c.kept) << c.rule << ": " << c.text;
}

TEST(CheckDigits, FourteenRuleIdsHaveAPattern) {
  int n = 0;
  for (const char* id : {"SSN_US", "CA_SIN", "AU_TFN", "AU_ABN", "AU_Medicare", "UK_NHS_Number", "US_ABA_Routing",
                         "CreditCard_16Digit", "Email_Address", "IPv4_Address", "Phone_US", "IBAN", "Bitcoin_Address",
                         "AWS_Access_Key_Id"})
    n += sensitive_rule_pattern(id).has_value();
  EXPECT_EQ(n, 14);
  EXPECT_FALSE(sensitive_rule_pattern("ssn_us"));
  EXPECT_FALSE(sensitive_rule_pattern("UK_Postcode"));
  EXPECT_EQ(*sensitive_rule_pattern("US_ABA_Routing"), R"(\b\d{9}\b)");
}

}  // namespace
}  // namespace halvoren::sensitive_scan
