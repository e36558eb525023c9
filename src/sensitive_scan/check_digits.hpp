#pragma once
// Re-verification of sensitive-data matches: a rule in the YARA language
// finds text of the right shape but cannot compute a checksum, so every
// match of the ten rules below is kept only when its text holds at least
// one candidate that passes the identifier's own check (check digit or
// fixed structure). The candidate patterns by rule id also serve the jump
// from a result to the matched text of its message.
#include <optional>
#include <string_view>

namespace halvoren::sensitive_scan {

// The candidate pattern of a rule id (14 ids; exact, case-sensitive), in
// RE2 syntax. None for any other id.
std::optional<std::string_view> sensitive_rule_pattern(std::string_view rule_id);

// Whether a match of `rule_id` found in `text` may be reported: true for a
// rule without a validator (or whose pattern does not compile); otherwise
// true when some candidate of the pattern in the text (read with
// replacement characters for ill-formed UTF-8, left to right, leftmost-
// first) passes the rule's validator.
bool verify_rule_match(std::string_view rule_id, std::string_view text);

// The validators: pure, any thread. All but the Bitcoin and IBAN ones read
// only the ASCII digits of the candidate and ignore every other character.
bool check_ssn(std::string_view candidate);            // US Social Security number
bool check_sin(std::string_view candidate);            // Canadian Social Insurance number
bool check_tfn(std::string_view candidate);            // Australian Tax File number
bool check_abn(std::string_view candidate);            // Australian Business number
bool check_medicare(std::string_view candidate);       // Australian Medicare card number
bool check_nhs_number(std::string_view candidate);     // UK NHS number
bool check_aba_routing(std::string_view candidate);    // US ABA routing number
bool check_payment_card(std::string_view candidate);   // payment card (issuer prefix + Luhn)
bool check_bitcoin_address(std::string_view candidate);  // Base58Check or Bech32
bool check_iban(std::string_view candidate);  // ISO 13616 IBAN: country, check digits, mod 97 == 1

}  // namespace halvoren::sensitive_scan
