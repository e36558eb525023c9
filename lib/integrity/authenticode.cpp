/*
 * Turns signature verdicts into decisions and readable text. Numeric trust codes become verdicts
 * in verdict_of_trust_code, and signature_report_text words any verdict for a reader.
 * verify_authenticode_file examines only the path and returns SignatureUnknown on every route, so
 * verify_signed_by, which accepts nothing but SignatureSigned, answers false here. The functions
 * keep no state between calls.
 */
#include "lib/integrity/authenticode.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"

namespace halvoren::integrity {

namespace {
// Pads to eight upper-case hex digits, so 5 becomes 0x00000005.
std::string code_text(std::uint32_t code) { return fmt::format("0x{:08X}", code); }
SignatureInvalid invalid(std::string_view text, std::uint32_t code) {
  return {fmt::format("{} ({})", text, code_text(code))};
}
}  // namespace

// SignatureSigned is never returned, so a passed check has to be handled before the call; code 0
// would fall to the default and read "verification failed (0x00000000)".
SignatureVerdict verdict_of_trust_code(std::uint32_t code) {
  switch (code) {
    case 0x800B0100: return SignatureUnsigned{};
    // These codes mean the file was not read, which says nothing about its signature, so the
    // verdict is unknown rather than invalid.
    case 0x80070002:
    case 0x80070003:
    case 0x80070005:
    case 0x80070020:
    case 0x80092003:
      return SignatureUnknown{fmt::format("the file could not be read for verification ({})", code_text(code))};
    case 0x80096010:
      return invalid("the file's contents do not match what was signed, so it has been modified since signing", code);
    case 0x800B0101:
      return invalid("the signing certificate has expired and the signature is not covered by a valid timestamp",
                     code);
    case 0x800B010C: return invalid("the signing certificate has been revoked", code);
    case 0x800B0111: return invalid("the signing certificate is explicitly distrusted on this machine", code);
    case 0x800B0109:
    case 0x800B010D: return invalid("the certificate chain terminates in a root this machine does not trust", code);
    case 0x800B0112: return invalid("an issuing CA in the chain is not trusted", code);
    case 0x800B010A: return invalid("the certificate chain could not be built to a trusted root", code);
    case 0x800B010E: return invalid("revocation status could not be established for the chain", code);
    case 0x800B0004: return invalid("the trust provider rejected the subject", code);
    case 0x80096002: return invalid("the signer's certificate is missing from the signature", code);
    case 0x80096011: return invalid("the signature is malformed", code);
    case 0x80096005: return invalid("the signature's timestamp is invalid", code);
    case 0x800B0108: return invalid("a certificate in the chain is malformed", code);
    case 0x800B0105: return invalid("a certificate carries a critical extension this platform cannot honour", code);
    case 0x800B0106:
    case 0x800B0110: return invalid("the certificate is not valid for code signing", code);
    case 0x800B010F: return invalid("the certificate name does not match", code);
    case 0x80092026: return invalid("local security policy blocked the verification result", code);
    // A code without a case counts as invalid, not unknown; the number in the text is then the
    // only clue to the cause.
    default: return SignatureInvalid{fmt::format("verification failed ({})", code_text(code))};
  }
}

SignatureVerdict verify_authenticode_file(std::string_view path) {
  // c_str() would end at the NUL, and lstat would examine a different, shorter path than the one
  // given.
  if (path.find('\0') != std::string_view::npos)
    return SignatureUnknown{"path contains an embedded NUL and cannot be passed to Win32"};
  struct stat st{};
  // A string_view need not end in a NUL, which lstat requires, hence the copy.
  const std::string p(path);
  // lstat: a symbolic link is not taken for the file it names.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return SignatureUnknown{"path does not name a readable file"};
  return SignatureUnknown{kSignatureCheckUnavailable};
}

// Looks for the expected name as whole words anywhere in the subject, ignoring case: "foo tools"
// matches "Foo Tools Ltd", but "foo" does not match "Foobar Ltd".
bool publisher_matches(std::string_view subject, std::string_view expected) {
  const std::string_view want = uicore::trim_unicode(expected);
  // An empty name would be found in every subject, so it is refused, after trimming.
  if (want.empty()) return false;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(subject.data(), subject.size()));
  icu::UnicodeString e = icu::UnicodeString::fromUTF8(icu::StringPiece(want.data(), want.size()));
  s.toLower();
  e.toLower();
  // Digits and other numbers count as word characters, so "foo" is not found in "Foo2";
  // punctuation and spaces end a word.
  auto is_word = [](UChar32 c) {
    const auto t = u_charType(c);
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER ||
           t == U_OTHER_NUMBER;
  };
  // Offsets are UTF-16 units, and moveIndex32 steps by whole code points so that a surrogate pair
  // is not split. In "foobar foo" the hit at 0 fails because "b" follows; the search resumes at 1
  // and finds 7, which ends at the string's end and matches.
  int32_t from = 0;
  while (true) {
    const int32_t at = s.indexOf(e, from);
    if (at < 0) return false;
    const bool free_before = at == 0 || !is_word(s.char32At(s.moveIndex32(at, -1)));
    const int32_t end = at + e.length();
    const bool free_after = end >= s.length() || !is_word(s.char32At(end));
    if (free_before && free_after) return true;
    from = s.moveIndex32(at, 1);
  }
}

// Invalid, unsigned and unknown all give false, so false alone does not mean that the publisher
// differs.
bool verify_signed_by(std::string_view path, std::string_view expected_publisher) {
  const SignatureVerdict v = verify_authenticode_file(path);
  const auto* s = std::get_if<SignatureSigned>(&v);
  return s && publisher_matches(s->subject, expected_publisher);
}

std::string signature_report_text(const SignatureVerdict& v) {
  if (const auto* s = std::get_if<SignatureSigned>(&v)) {
    std::string t = "SIGNED and verified - publisher \"" + s->subject + "\", issued by \"" + s->issuer + "\"";
    if (!s->revocation_checked)
      t += " (revocation status could NOT be checked - no network - so this" + std::string(26, ' ') +
           "does not rule out a certificate revoked since it was issued)";
    return t;
  }
  if (const auto* i = std::get_if<SignatureInvalid>(&v))
    return "SIGNATURE PRESENT BUT INVALID - " + i->reason +
           ". This is more serious than a file carrying no signature at all: the file WAS signed and the signature "
           "no longer holds.";
  if (std::holds_alternative<SignatureUnsigned>(v))
    return "UNSIGNED - the file carries no embedded Authenticode signature.";
  // std::get throws for an alternative not handled above, so a new verdict type needs its own
  // branch before this line.
  const auto& u = std::get<SignatureUnknown>(v);
  return "UNKNOWN - the signature check could not be performed (" + u.reason +
         "). This is not a statement about the file; it says nothing about whether the file is signed, valid or "
         "safe.";
}

}  // namespace halvoren::integrity
