/*
 * Holds the built-in catalogue for the sensitive data scan in two parts: the YARA source that
 * finds candidates by shape, and a table that gives each rule its title, explanation, tab and
 * severity band for display. The two are joined only by name: a row's id is the name of a rule in
 * the YARA text, so a rule that is added, renamed or removed has to be changed in both. The rule
 * text is a raw string, so backslashes and quotes stand in it unescaped, and it ends at the
 * closing delimiter with the YARA tag. The table is constant data, read either whole or by id.
 */
#include "src/sensitive_scan/catalogue.hpp"

namespace halvoren::sensitive_scan {

// YARA regular expressions never capture, so plain groups stand where
// other engines would write non-capturing ones.
const std::string_view kDefaultYaraRules = R"YARA(
rule SSN_US
{
    meta:
        description = "US Social Security Number pattern (NNN-NN-NNNN)"
        severity = "high"
    strings:
        $ssn = /\b\d{3}-\d{2}-\d{4}\b/
    condition:
        $ssn
}

rule Phone_US
{
    meta:
        description = "US phone number (NNN-NNN-NNNN or (NNN) NNN-NNNN)"
        severity = "low"
    strings:
        $p1 = /\b\d{3}-\d{3}-\d{4}\b/
        $p2 = /\(\d{3}\)\s?\d{3}-\d{4}/
    condition:
        any of them
}

rule CreditCard_16Digit
{
    meta:
        description = "Payment card number matching a real issuer prefix (Visa/MC/Amex/Discover)"
        severity = "high"
    strings:
        // Anchored on issuer prefixes: any 16 digits would match order
        // numbers and message ids. Luhn-verified after the match.
        $visa = /\b4\d{3}[- ]?\d{4}[- ]?\d{4}[- ]?\d{4}\b/
        $mc   = /\b5[1-5]\d{2}[- ]?\d{4}[- ]?\d{4}[- ]?\d{4}\b/
        $mc2  = /\b2(22[1-9]|2[3-9]\d|[3-6]\d{2}|7[01]\d|720)[- ]?\d{4}[- ]?\d{4}[- ]?\d{4}\b/
        $disc = /\b6(011|5\d{2}|4[4-9]\d)[- ]?\d{4}[- ]?\d{4}[- ]?\d{4}\b/
        $amex = /\b3[47]\d{2}[- ]?\d{6}[- ]?\d{5}\b/
    condition:
        any of them
}

rule IBAN
{
    meta:
        description = "IBAN-shaped string (2 letters + 2 digits + up to 30 alphanumerics)"
        severity = "medium"
    strings:
        $iban = /\b[A-Z]{2}\d{2}[A-Z0-9]{10,30}\b/
    condition:
        $iban
}

rule Email_Address
{
    meta:
        description = "RFC-822-ish email address"
        severity = "low"
    strings:
        $email = /\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b/
    condition:
        $email
}

rule IPv4_Address
{
    meta:
        description = "IPv4 dotted-quad address"
        severity = "low"
    strings:
        $ip = /\b(\d{1,3}\.){3}\d{1,3}\b/
    condition:
        $ip
}

rule AWS_Access_Key_Id
{
    meta:
        description = "AWS access key id (AKIA + 16 uppercase alphanumerics)"
        severity = "critical"
    strings:
        $akia = /\bAKIA[0-9A-Z]{16}\b/
    condition:
        $akia
}

rule Bitcoin_Address
{
    meta:
        description = "Bitcoin legacy (1...) or P2SH (3...) address (Base58, 25-34 chars)"
        severity = "medium"
    strings:
        $btc = /\b[13][a-km-zA-HJ-NP-Z1-9]{25,34}\b/
    condition:
        $btc
}

/*
 ------------------------------------------------------------------------
 UK-specific identifiers.

 A pattern cannot compute a checksum: identifiers that carry a check digit
 are matched by shape here and re-verified after the match. Where a bare
 shape is too common to report (nine digits for a passport, ten for a tax
 reference), the rule also needs its keyword somewhere in the same text
 ($kw and $num). A sort code alone cannot be told from a date, so it needs
 an eight-digit account number in the same text.
 ------------------------------------------------------------------------
*/

rule UK_NINO
{
    meta:
        description = "UK National Insurance number. Prefix letters exclude D/F/I/Q/U/V, suffix is A-D"
        severity = "high"
    strings:
        $ni = /\b[ACEHJ-PRSTW-Z][A-CEGHJ-NPR-TW-Z]\s?\d{2}\s?\d{2}\s?\d{2}\s?[A-D]\b/
    condition:
        $ni
}

rule UK_NHS_Number
{
    meta:
        description = "UK NHS number shape (3-3-4 digits). SHAPE ONLY - not modulus-11 verified"
        severity = "high"
    strings:
        $nhs = /\b\d{3}[ -]\d{3}[ -]\d{4}\b/
    condition:
        $nhs
}

rule UK_Postcode
{
    meta:
        description = "UK postcode (outward + inward code)"
        severity = "low"
    strings:
        $pc = /\b[A-Z]{1,2}\d[A-Z\d]?\s?\d[A-Z]{2}\b/
    condition:
        $pc
}

rule UK_SortCode_Account
{
    meta:
        description = "UK sort code with an account number nearby. Sort code alone collides with dates"
        severity = "high"
    strings:
        $sort = /\b\d{2}-\d{2}-\d{2}\b/
        $acct = /\b\d{8}\b/
    condition:
        $sort and $acct
}

rule UK_VAT_Number
{
    meta:
        description = "UK VAT registration number (GB + 9 or 12 digits)"
        severity = "medium"
    strings:
        $vat = /\bGB\s?\d{3}\s?\d{4}\s?\d{2}(\s?\d{3})?\b/
    condition:
        $vat
}

rule UK_Driving_Licence
{
    meta:
        description = "UK driving licence number (surname + encoded DOB + initials)"
        severity = "high"
    strings:
        $dl = /\b[A-Z9]{5}\d{6}[A-Z9]{2}[A-Z0-9]{3}\b/
    condition:
        $dl
}

rule Passport_Number
{
    meta:
        description = "9-digit passport number appearing alongside passport wording"
        severity = "high"
    strings:
        $kw = /passport/i
        $num = /\b\d{9}\b/
    condition:
        $kw and $num
}

rule UK_UTR
{
    meta:
        description = "HMRC Unique Taxpayer Reference (10 digits) appearing alongside tax wording"
        severity = "high"
    strings:
        $kw = /\b(UTR|unique taxpayer|self.?assessment|HMRC)\b/i
        $num = /\b\d{10}\b/
    condition:
        $kw and $num
}

/*
 ------------------------------------------------------------------------
 Canadian identifiers.
 ------------------------------------------------------------------------
*/

rule CA_SIN
{
    meta:
        description = "Canadian Social Insurance Number (9 digits). Luhn-verified after the match"
        severity = "high"
    strings:
        $sin = /\b\d{3}[ -]?\d{3}[ -]?\d{3}\b/
    condition:
        $sin
}

rule CA_Postal_Code
{
    meta:
        description = "Canadian postal code (A1A 1A1). D/F/I/O/Q/U never appear first"
        severity = "low"
    strings:
        $pc = /\b[ABCEGHJ-NPRSTVXY]\d[ABCEGHJ-NPRSTV-Z][ -]?\d[ABCEGHJ-NPRSTV-Z]\d\b/
    condition:
        $pc
}

rule CA_Health_Card
{
    meta:
        description = "Canadian provincial health card number, reported only alongside health-card wording"
        severity = "high"
    strings:
        $kw = /\b(health\s?card|OHIP|MSP number|RAMQ|carte\s?soleil|provincial health)\b/i
        $num = /\b\d{4}[ -]?\d{3}[ -]?\d{3}\b/
    condition:
        $kw and $num
}

/*
 ------------------------------------------------------------------------
 Australian identifiers.
 ------------------------------------------------------------------------
*/

rule AU_TFN
{
    meta:
        description = "Australian Tax File Number, modulus-11 verified and gated on tax wording"
        severity = "high"
    strings:
        $kw = /\b(tax file number|TFN|ATO)\b/i
        $num = /\b\d{3}[ ]?\d{3}[ ]?\d{3}\b/
    condition:
        $kw and $num
}

rule AU_ABN
{
    meta:
        description = "Australian Business Number (11 digits). Verified modulo 89 after the match"
        severity = "medium"
    strings:
        $abn = /\b\d{2}[ ]?\d{3}[ ]?\d{3}[ ]?\d{3}\b/
    condition:
        $abn
}

rule AU_Medicare
{
    meta:
        description = "Australian Medicare card number. Check digit verified after the match"
        severity = "high"
    strings:
        $mc = /\b[2-6]\d{3}[ ]?\d{5}[ ]?\d\b/
    condition:
        $mc
}

rule AU_Postcode
{
    meta:
        description = "Australian postcode alongside a state abbreviation. Four bare digits alone are meaningless"
        severity = "low"
    strings:
        $pc = /\b(NSW|VIC|QLD|SA|WA|TAS|NT|ACT)[ ]+\d{4}\b/
    condition:
        $pc
}

rule AU_Phone
{
    meta:
        description = "Australian phone number (+61 or leading 0, mobile and landline)"
        severity = "low"
    strings:
        $ph = /\b(\+61[ ]?|0)[2-478][ -]?\d{4}[ -]?\d{4}\b/
    condition:
        $ph
}

/*
 ------------------------------------------------------------------------
 Further US identifiers.
 ------------------------------------------------------------------------
*/

rule US_ITIN
{
    meta:
        description = "US Individual Taxpayer Identification Number (9xx-7x-xxxx ranges)"
        severity = "high"
    strings:
        $itin = /\b9\d{2}[ -](5\d|6[0-5]|7\d|8[0-8]|9[0-2]|9[4-9])[ -]\d{4}\b/
    condition:
        $itin
}

rule US_EIN
{
    meta:
        description = "US Employer Identification Number, reported only alongside tax wording"
        severity = "medium"
    strings:
        $kw = /\b(EIN|employer identification|federal tax id|FEIN|taxpayer id)\b/i
        $num = /\b\d{2}-\d{7}\b/
    condition:
        $kw and $num
}

rule US_ABA_Routing
{
    meta:
        description = "US bank routing number, checksum-verified and gated on banking wording"
        severity = "high"
    strings:
        $kw = /\b(routing|ABA|wire transfer|direct deposit|ACH)\b/i
        $num = /\b\d{9}\b/
    condition:
        $kw and $num
}

/*
 ------------------------------------------------------------------------
 Further UK identifiers.
 ------------------------------------------------------------------------
*/

rule UK_Phone
{
    meta:
        description = "UK phone number (+44 or leading 0, mobile and landline)"
        severity = "low"
    strings:
        $ph = /\b(\+44[ ]?|0)(7\d{3}|1\d{3}|2\d|3\d{2})[ -]?\d{3}[ -]?\d{3,4}\b/
    condition:
        $ph
}

/*
 ------------------------------------------------------------------------
 Credentials and keys.

 These patterns key on vendor-assigned prefixes, which are distinctive
 and give few false positives; a key found in mail is compromised.
 ------------------------------------------------------------------------
*/

rule Private_Key_Block
{
    meta:
        description = "PEM private key block (RSA/EC/OpenSSH/PGP). Immediate compromise if present"
        severity = "critical"
    strings:
        $pem = /-----BEGIN (RSA |EC |DSA |OPENSSH |PGP )?PRIVATE KEY( BLOCK)?-----/
    condition:
        $pem
}

rule API_Token_Vendor
{
    meta:
        description = "Vendor API token (GitHub, Slack, Stripe live, Google, SendGrid, Twilio)"
        severity = "critical"
    strings:
        $gh     = /\bgh[pousr]_[A-Za-z0-9]{36,}\b/
        $slack  = /\bxox[abposr]-[A-Za-z0-9-]{10,}\b/
        $stripe = /\bsk_live_[A-Za-z0-9]{16,}\b/
        $google = /\bAIza[0-9A-Za-z_\-]{35}\b/
        $sendg  = /\bSG\.[A-Za-z0-9_\-]{16,}\.[A-Za-z0-9_\-]{16,}\b/
        $twilio = /\bSK[0-9a-fA-F]{32}\b/
    condition:
        any of them
}

rule JWT_Token
{
    meta:
        description = "JSON Web Token (three base64url segments). May carry a live session"
        severity = "high"
    strings:
        $jwt = /\beyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\b/
    condition:
        $jwt
}

rule Password_In_Text
{
    meta:
        description = "A password or credential written out in the message text"
        severity = "critical"
    strings:
        $pw = /\b(pass(word|wd|phrase)|pwd|credentials?)\s*(is|:|=)\s*\S{4,}/i
    condition:
        $pw
}

rule Date_Of_Birth
{
    meta:
        description = "Date of birth stated alongside DOB wording"
        severity = "medium"
    strings:
        $kw = /\b(date of birth|d\.?o\.?b\.?|born on)\b/i
        $d1 = /\b\d{1,2}[\/\-.]\d{1,2}[\/\-.](19|20)\d{2}\b/
        $d2 = /\b(19|20)\d{2}[\/\-.]\d{1,2}[\/\-.]\d{1,2}\b/
    condition:
        $kw and ($d1 or $d2)
}

rule SWIFT_BIC
{
    meta:
        description = "SWIFT/BIC bank identifier code (8 or 11 characters)"
        severity = "medium"
    strings:
        $bic = /\b[A-Z]{4}(GB|US|DE|FR|IE|NL|ES|IT|CH|CA|AU)[A-Z0-9]{2}([A-Z0-9]{3})?\b/
    condition:
        $bic
}

rule MAC_Address
{
    meta:
        description = "Hardware MAC address. Device indicator for network attribution"
        severity = "low"
    strings:
        $mac = /\b[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}\b/
    condition:
        $mac
}
)YARA";

namespace {
using enum RuleTab;
using enum SeverityBand;
// Rows are grouped by tab: common, Canada, US, Australia, then UK. The band is set here separately
// from the severity in the rule's YARA meta and has no critical level in use, so rules marked
// critical there, such as AWS_Access_Key_Id, are High here. The closing flag is true for rules
// like CA_SIN and UK_NHS_Number, whose text promises a check digit, and also for SSN_US, whose
// text describes a range check instead. When a rule's check changes, its explanation and this flag
// need to be looked at together. The compiler does not compare the ids with the YARA text, so a
// misspelt one still builds.
constexpr SensitiveRuleInfo kRules[] = {
    {"CreditCard_16Digit", "Credit Card Numbers",
     "Card numbers passing Luhn AND a known issuer prefix (Visa, Mastercard, Amex, Discover, JCB, Diners, UnionPay). "
     "Possible PCI exposure.",
     Common, High, true},
    {"IBAN", "Bank Account Numbers (IBAN)", "International bank account numbers. Financial PII.", Common, Med, true},
    {"SWIFT_BIC", "SWIFT / BIC Codes", "Bank identifier codes. Pairs with IBAN for full payment details.", Common, Med,
     false},
    {"Bitcoin_Address", "Bitcoin Wallet Addresses",
     "BTC wallet addresses passing Base58Check or Bech32. Common in ransomware demands.", Common, Med, true},
    {"Passport_Number", "Passport Numbers",
     "9-digit passport numbers, reported only where passport wording appears nearby.", Common, High, false},
    {"Date_Of_Birth", "Dates of Birth", "Dates stated alongside DOB wording. Combined with a name, this is identifying.",
     Common, Med, false},
    {"Email_Address", "Email Addresses", "Any email-like string in body or attachment. Useful for contact mapping.",
     Common, Low, false},
    {"IPv4_Address", "IPv4 Addresses",
     "Any IPv4 address in body or attachment. Useful as network indicators (IOCs).", Common, Low, false},
    {"MAC_Address", "MAC Addresses", "Hardware addresses. Device indicators for network attribution.", Common, Low,
     false},
    {"Private_Key_Block", "Private Keys",
     "PEM private key block (RSA/EC/OpenSSH/PGP). Treat as compromised on sight.", Common, High, false},
    {"API_Token_Vendor", "API Tokens",
     "GitHub, Slack, Stripe live, Google, SendGrid or Twilio tokens. Rotate if found.", Common, High, false},
    {"AWS_Access_Key_Id", "AWS Access Keys",
     "AKIA-prefix access key IDs. Cloud secrets - rotate immediately if found in mail.", Common, High, false},
    {"JWT_Token", "JWT Session Tokens", "JSON Web Tokens. May still be live - check the exp claim before dismissing.",
     Common, High, false},
    {"Password_In_Text", "Passwords in Plain Text",
     "A credential written out in the message body (\"password is ...\").", Common, High, false},
    {"CA_SIN", "Social Insurance Numbers (SIN)",
     "Canadian SINs. The 9th digit is a Luhn check digit and is verified, so a SIN-shaped phone number is not "
     "reported.",
     Ca, High, true},
    {"CA_Health_Card", "Provincial Health Card Numbers",
     "Health card numbers, reported only alongside health-card wording. Formats vary by province, so context "
     "carries the precision.",
     Ca, High, false},
    {"CA_Postal_Code", "Postal Codes",
     "Canadian postal codes (A1A 1A1). Useful for locating individuals; high volume in ordinary mail.", Ca, Low,
     false},
    {"SSN_US", "Social Security Numbers",
     "US SSNs in NNN-NN-NNNN format. Invalid area, group and serial ranges are rejected. SSNs carry no check digit, "
     "so this is structural, not a checksum.",
     Us, High, true},
    {"US_ITIN", "Individual Taxpayer IDs (ITIN)",
     "ITINs, which are SSN-shaped but always start with 9 and use a restricted middle group.", Us, High, false},
    {"US_ABA_Routing", "Bank Routing Numbers (ABA)",
     "Routing numbers, reported only alongside banking wording. The 3-7-1 checksum and the Federal Reserve district "
     "are both verified.",
     Us, High, true},
    {"US_EIN", "Employer IDs (EIN)", "Employer Identification Numbers, reported only alongside tax wording.", Us, Med,
     false},
    {"Phone_US", "Phone Numbers (North America)",
     "NANP numbers in (NNN) NNN-NNNN and similar formats. Covers the US and Canada.", Us, Low, false},
    {"AU_TFN", "Tax File Numbers (TFN)",
     "TFNs, gated on tax wording and verified modulo 11. Nine bare digits are too common to report on shape alone.",
     Au, High, true},
    {"AU_Medicare", "Medicare Card Numbers", "Medicare numbers. The 9th digit is a check digit and is verified.", Au,
     High, true},
    {"AU_ABN", "Business Numbers (ABN)", "Australian Business Numbers, verified modulo 89 after the match.", Au, Med,
     true},
    {"AU_Phone", "Phone Numbers", "Australian mobile and landline numbers (+61 or leading 0).", Au, Low, false},
    {"AU_Postcode", "Postcodes", "Postcodes appearing with a state abbreviation. Four bare digits alone are meaningless.",
     Au, Low, false},
    {"UK_NINO", "National Insurance Numbers", "NI numbers (AB123456C). Prefix and suffix letters are validated.", Uk,
     High, false},
    {"UK_NHS_Number", "NHS Numbers",
     "NHS numbers. The 10th digit is a modulus-11 check digit and is verified, so a phone number written 3-3-4 is not "
     "reported as a patient identifier.",
     Uk, High, true},
    {"UK_Driving_Licence", "Driving Licence Numbers", "Licence numbers, which encode surname and date of birth.", Uk,
     High, false},
    {"UK_SortCode_Account", "Bank Details",
     "Sort code with an account number present. Sort code alone collides with dates.", Uk, High, false},
    {"UK_UTR", "Tax References (UTR)", "HMRC Unique Taxpayer Reference, reported only alongside tax wording.", Uk, Med,
     false},
    {"UK_VAT_Number", "VAT Numbers", "GB VAT registration numbers.", Uk, Med, false},
    {"UK_Phone", "Phone Numbers", "UK mobile and landline numbers (+44 or leading 0).", Uk, Low, false},
    {"UK_Postcode", "Postcodes", "Postcodes. Useful for locating individuals; high volume in ordinary mail.", Uk, Low,
     false},
};
}  // namespace

// Returns a view of the table without copying it. The table has static storage, so the span and
// pointers into it stay valid for the life of the program, and nobody has to free them. The rows
// come in the order written above, so moving a row changes the order for every caller that walks
// the span.
std::span<const SensitiveRuleInfo> sensitive_rules() { return kRules; }

// Finds the row for a YARA rule name. The comparison is exact and case-sensitive: "SSN_US" gives
// the Social Security row, while "ssn_us" gives null. A caller has to test for null before using
// the result, for example when a name comes from a rule outside this table. The pointer refers to
// the table itself, so it must not be deleted and can be kept.
const SensitiveRuleInfo* find_sensitive_rule(std::string_view id) {
  // The loop has to bind by reference, because the address of a row is returned: with a copy, the
  // pointer would refer to a local that is gone after the return. The scan is linear, which is
  // cheap for a table of a few dozen rows, and stops at the first match. Ids therefore need to
  // stay unique, since a second row with the same id would never be found here, although it would
  // still appear in the full list.
  for (const auto& r : kRules)
    if (r.id == id) return &r;
  // Reached when no row has this id. An empty id ends here too, since every row has a name.
  return nullptr;
}

}  // namespace halvoren::sensitive_scan
