/*
 * Decides whether text that a rule matched really holds an identifier, by finding candidates with
 * a regular expression and testing their digits or structure. A rule id picks a row of one fixed
 * table, which gives the pattern and, for ten of the fourteen rows, a validator. verify_rule_match
 * walks the candidates until one passes. Eight validators reduce the candidate to its digits and
 * check the count before indexing; the IBAN and Bitcoin ones work on the characters themselves.
 * The only shared state is the set of compiled expressions, built on first use and only read
 * afterwards.
 */
#include "src/sensitive_scan/check_digits.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::sensitive_scan {

namespace {

// A null validator means the shape alone is enough. The views point at string literals, so a
// pattern handed out to a caller stays valid for the life of the process.
struct RulePattern {
  std::string_view id;
  std::string_view pattern;
  bool (*validator)(std::string_view);
};

const RulePattern kPatterns[] = {
    {"SSN_US", R"(\b\d{3}-\d{2}-\d{4}\b)", check_ssn},
    {"CA_SIN", R"(\b\d{3}[ -]?\d{3}[ -]?\d{3}\b)", check_sin},
    {"AU_TFN", R"(\b\d{3}[ ]?\d{3}[ ]?\d{3}\b)", check_tfn},
    {"AU_ABN", R"(\b\d{2}[ ]?\d{3}[ ]?\d{3}[ ]?\d{3}\b)", check_abn},
    {"AU_Medicare", R"(\b[2-6]\d{3}[ ]?\d{5}[ ]?\d\b)", check_medicare},
    {"UK_NHS_Number", R"(\b\d{3}[ -]\d{3}[ -]\d{4}\b)", check_nhs_number},
    {"US_ABA_Routing", R"(\b\d{9}\b)", check_aba_routing},
    {"CreditCard_16Digit", R"(\b(?:\d[ -]?){12,18}\d\b)", check_payment_card},
    {"Email_Address", R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", nullptr},
    {"IPv4_Address", R"(\b(?:25[0-5]|2[0-4]\d|[01]?\d\d?)(?:\.(?:25[0-5]|2[0-4]\d|[01]?\d\d?)){3}\b)", nullptr},
    {"Phone_US", R"(\b(?:\(\d{3}\)|\d{3})[-. ]?\d{3}[-. ]?\d{4}\b)", nullptr},
    {"IBAN", R"(\b[A-Z]{2}\d{2}[A-Z0-9]{11,30}\b)", check_iban},
    {"Bitcoin_Address", R"(\b(?:[13][a-km-zA-HJ-NP-Z1-9]{25,34}|bc1[ac-hj-np-z02-9]{6,87})\b)", check_bitcoin_address},
    {"AWS_Access_Key_Id", R"(\bAKIA[0-9A-Z]{16}\b)", nullptr},
};

const RulePattern* find_rule(std::string_view id) {
  for (const auto& p : kPatterns)
    if (p.id == id) return &p;
  return nullptr;
}

// Compiled once per pattern for the process (the table is fixed, so a kept
// pattern gives the same results as a fresh one).
const RE2* compiled(const RulePattern& p) {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls build the
  // list once.
  static const auto all = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const auto& r : kPatterns) {
      RE2::Options o;
      o.set_log_errors(false);
      out.push_back(std::make_unique<RE2>(re2::StringPiece(r.pattern.data(), r.pattern.size()), o));
    }
    return out;
  }();
  // The list follows the table's order, so the row's offset is its index. The argument must
  // therefore be an element of kPatterns itself, not a copy.
  const RE2* re = all[static_cast<std::size_t>(&p - kPatterns)].get();
  return re->ok() ? re : nullptr;
}

std::vector<int> digits_of(std::string_view s) {
  std::vector<int> d;
  for (char c : s)
    if (c >= '0' && c <= '9') d.push_back(c - '0');
  return d;
}

// Reads a run of digits as a decimal number: for 123-45-6789, from 3 and count 2 give 45. Nothing
// checks the range, so callers must test the size first.
int value_of(const std::vector<int>& d, std::size_t from, std::size_t count) {
  int v = 0;
  for (std::size_t i = from; i < from + count; ++i) v = v * 10 + d[i];
  return v;
}

bool all_same(const std::vector<int>& d) { return std::all_of(d.begin(), d.end(), [&](int x) { return x == d[0]; }); }

// Luhn from the rightmost digit (position 0): odd positions doubled.
bool luhn(const std::vector<int>& d) {
  int sum = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    int v = d[d.size() - 1 - i];
    if (i % 2 == 1) {
      v *= 2;
      // Subtracting 9 equals adding the two digits of the doubled value: 5 becomes 10, then 1. So
      // 59 sums to 9 + 1 = 10 and passes.
      if (v > 9) v -= 9;
    }
    sum += v;
  }
  return sum % 10 == 0;
}

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBech32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

bool check_base58(std::string_view s) {
  std::vector<std::uint8_t> bytes;  // big-endian
  for (char c : s) {
    const auto pos = kBase58.find(c);
    if (pos == std::string_view::npos) return false;
    int carry = static_cast<int>(pos);
    // Multiplies the number so far by 58 and adds the new digit, from the last byte to the first;
    // what is left of the carry becomes new leading bytes.
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
      carry += *it * 58;
      *it = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.insert(bytes.begin(), static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
    if (bytes.size() > 25) return false;
  }
  // A leading '1' is digit zero and adds no byte above, so each one is put back here as a zero
  // byte before the length is judged.
  const std::size_t zeros = std::find_if(s.begin(), s.end(), [](char c) { return c != '1'; }) - s.begin();
  bytes.insert(bytes.begin(), zeros, 0);
  if (bytes.size() != 25) return false;
  // The last 4 of the 25 bytes must equal the start of the double SHA-256 of the first 21.
  const auto first = integrity::sha256_digest(std::span<const std::uint8_t>(bytes.data(), 21));
  const auto second = integrity::sha256_digest(first);
  return std::equal(second.begin(), second.begin() + 4, bytes.begin() + 21);
}

std::uint32_t bech32_polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    // The five bits about to be shifted out of the 30-bit state choose which generator constants
    // are mixed back in.
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

bool check_bech32(std::string_view s) {
  std::string lower(s);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The last '1' is the separator, since the data alphabet has no '1'. At least six characters
  // must follow it, the length of the checksum.
  const std::size_t sep = lower.rfind('1');
  if (sep == std::string::npos || sep == 0 || lower.size() - sep - 1 < 6) return false;
  std::vector<std::uint8_t> values;
  // The prefix enters the checksum as the high bits of each character, a zero, then the low five
  // bits: "bc" gives 3, 3, 0, 2, 3.
  for (std::size_t i = 0; i < sep; ++i) values.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(lower[i]) >> 5));
  values.push_back(0);
  for (std::size_t i = 0; i < sep; ++i) values.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(lower[i]) & 31));
  for (std::size_t i = sep + 1; i < lower.size(); ++i) {
    const auto pos = kBech32.find(lower[i]);
    if (pos == std::string_view::npos) return false;
    values.push_back(static_cast<std::uint8_t>(pos));
  }
  return bech32_polymod(values) == 1;
}

}  // namespace

std::optional<std::string_view> sensitive_rule_pattern(std::string_view rule_id) {
  if (const RulePattern* p = find_rule(rule_id)) return p->pattern;
  return std::nullopt;
}

bool verify_rule_match(std::string_view rule_id, std::string_view text) {
  const RulePattern* p = find_rule(rule_id);
  if (!p || !p->validator) return true;
  const RE2* re = compiled(*p);
  if (!re) return true;
  // The candidates and positions below refer to this cleaned copy, not to the caller's text, whose
  // offsets may differ.
  const std::string clean = platform::sanitize_utf8(text);
  re2::StringPiece input(clean);
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos <= clean.size() &&
         re->Match(input, pos, clean.size(), RE2::UNANCHORED, &match, 1)) {
    // One passing candidate is enough for the whole text; which match the caller is asking about
    // is not known here.
    if (p->validator(std::string_view(match.data(), match.size()))) return true;
    const std::size_t end = static_cast<std::size_t>(match.data() - clean.data()) + match.size();
    // The search restarts inside the same input, so \b still sees the character before the new
    // position. An empty match moves one byte further, or the loop would not advance.
    pos = match.empty() ? end + 1 : end;
  }
  return false;
}

bool check_iban(std::string_view c) {
  if (c.size() < 15 || c.size() > 34) return false;
  auto letter = [](char x) { return x >= 'A' && x <= 'Z'; };
  auto digit = [](char x) { return x >= '0' && x <= '9'; };
  if (!letter(c[0]) || !letter(c[1]) || !digit(c[2]) || !digit(c[3])) return false;
  // The country code and check digits moved to the end, each letter as
  // two digits (A = 10 … Z = 35), the whole number taken modulo 97.
  int rest = 0;
  // Starting at index 4 and wrapping round does the move without a copy. Reducing at each step
  // keeps the value small however long the number is; a space or lower-case letter fails.
  for (std::size_t i = 0; i < c.size(); ++i) {
    const char x = c[(i + 4) % c.size()];
    if (digit(x)) rest = (rest * 10 + (x - '0')) % 97;
    else if (letter(x)) rest = (rest * 100 + (x - 'A' + 10)) % 97;
    else return false;
  }
  return rest == 1;
}

bool check_ssn(std::string_view c) {
  const auto d = digits_of(c);
  if (d.size() != 9) return false;
  const int area = value_of(d, 0, 3), group = value_of(d, 3, 2), serial = value_of(d, 5, 4);
  return area != 0 && area != 666 && area < 900 && group != 0 && serial != 0;
}

bool check_sin(std::string_view c) {
  const auto d = digits_of(c);
  if (d.size() != 9 || d[0] == 0 || d[0] == 8) return false;
  return luhn(d);
}

bool check_tfn(std::string_view c) {
  const auto d = digits_of(c);
  // All zeros would give a sum of 0 and pass, so they are refused first. 123456782 gives 253,
  // which is 11 * 23, and passes.
  if ((d.size() != 8 && d.size() != 9) || std::all_of(d.begin(), d.end(), [](int x) { return x == 0; })) return false;
  static constexpr int kWeights[9] = {1, 4, 3, 7, 5, 8, 6, 9, 10};
  int sum = 0;
  for (std::size_t i = 0; i < d.size(); ++i) sum += d[i] * kWeights[i];
  return sum % 11 == 0;
}

bool check_abn(std::string_view c) {
  const auto d = digits_of(c);
  if (d.size() != 11 || d[0] == 0) return false;
  static constexpr int kWeights[11] = {10, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19};
  // The first digit is lowered by one before weighting, which is why a leading zero was refused
  // above.
  int sum = (d[0] - 1) * kWeights[0];
  for (std::size_t i = 1; i < 11; ++i) sum += d[i] * kWeights[i];
  return sum % 89 == 0;
}

bool check_medicare(std::string_view c) {
  const auto d = digits_of(c);
  if ((d.size() != 10 && d.size() != 11) || d[0] < 2 || d[0] > 6) return false;
  static constexpr int kWeights[8] = {1, 3, 7, 9, 1, 3, 7, 9};
  int sum = 0;
  for (std::size_t i = 0; i < 8; ++i) sum += d[i] * kWeights[i];
  // Only the first eight digits are weighted and the ninth is the check digit: 2123 45670 1 sums
  // to 170, so the ninth must be 0. Later digits are not tested.
  return sum % 10 == d[8];
}

bool check_nhs_number(std::string_view c) {
  const auto d = digits_of(c);
  if (d.size() != 10 || all_same(d)) return false;
  int s = 0;
  for (std::size_t i = 0; i < 9; ++i) s += d[i] * static_cast<int>(10 - i);
  const int r = s % 11;
  // A remainder of 1 would need a check digit of 10, which no single digit can hold. For 943 476
  // 5919 the sum is 299, the remainder 2 and the check digit 9.
  if (r == 1) return false;
  return (r == 0 ? 0 : 11 - r) == d[9];
}

bool check_aba_routing(std::string_view c) {
  const auto d = digits_of(c);
  if (d.size() != 9 || std::all_of(d.begin(), d.end(), [](int x) { return x == 0; })) return false;
  const int prefix = value_of(d, 0, 2);
  if ((prefix >= 13 && prefix <= 20) || (prefix >= 33 && prefix <= 60)) return false;
  return (3 * (d[0] + d[3] + d[6]) + 7 * (d[1] + d[4] + d[7]) + (d[2] + d[5] + d[8])) % 10 == 0;
}

bool check_payment_card(std::string_view c) {
  const auto d = digits_of(c);
  if (d.size() < 13 || d.size() > 19) return false;
  bool issuer = false;
  switch (d[0]) {
    case 2: {
      // The three digits after the leading 2, so the accepted prefixes are 2221 to 2720.
      const int v = value_of(d, 1, 3);
      issuer = v >= 221 && v <= 720;
      break;
    }
    case 3: {
      const int v = value_of(d, 1, 2);
      // Accepts 34 to 39 by the second digit, and 300 to 305 and 309 by the second and third read
      // together.
      issuer = d[1] >= 4 || (v <= 5) || v == 9;
      break;
    }
    case 4: issuer = true; break;
    case 5: issuer = d[1] >= 1 && d[1] <= 5; break;
    case 6:
      // Accepts 62, 65, 644 to 649, and 6011, whose last three digits read as 11.
      issuer = d[1] == 2 || d[1] == 5 || (d[1] == 4 && d[2] >= 4) || value_of(d, 1, 3) == 11;
      break;
    case 8: issuer = d[1] == 1; break;
    default: issuer = false;
  }
  return issuer && luhn(d);
}

bool check_bitcoin_address(std::string_view c) {
  if (c.empty()) return false;
  if (c.size() >= 3 && c.substr(0, 3) == "bc1") return check_bech32(c);
  if (c[0] == '1' || c[0] == '3') return check_base58(c);
  return false;
}

}  // namespace halvoren::sensitive_scan
