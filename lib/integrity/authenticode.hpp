#pragma once
// Signature checks of program files the system did not build itself (a
// downloaded installer, the registered PDF program). The verdict never
// overstates what was checked: a broken signature is more serious than a
// missing one, and a check that could not be made says nothing about the
// file.
//
// This platform has no Authenticode trust verification: after the path
// checks every file is Unknown ("the signature check is not available on
// this platform"), so nothing is ever treated as signed here. The code
// mapping, the publisher rule and the texts are the same on every platform.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace halvoren::integrity {

struct SignatureSigned {
  std::string subject;     // never empty
  std::string issuer;      // empty when unreadable
  std::string thumbprint;  // upper-case hex of the SHA-1 hash; empty when unreadable
  bool revocation_checked = false;
  bool operator==(const SignatureSigned&) const = default;
};
struct SignatureInvalid {
  std::string reason;
  bool operator==(const SignatureInvalid&) const = default;
};
struct SignatureUnsigned {
  bool operator==(const SignatureUnsigned&) const = default;
};
struct SignatureUnknown {
  std::string reason;
  bool operator==(const SignatureUnknown&) const = default;
};
using SignatureVerdict = std::variant<SignatureSigned, SignatureInvalid, SignatureUnsigned, SignatureUnknown>;

inline constexpr const char* kSignatureCheckUnavailable = "the signature check is not available on this platform";

// The verdict of a trust-verification failure code (32-bit result value).
SignatureVerdict verdict_of_trust_code(std::uint32_t code);

SignatureVerdict verify_authenticode_file(std::string_view path);
// True only for Signed whose subject publisher_matches `expected`.
bool verify_signed_by(std::string_view path, std::string_view expected_publisher);
// The expected name (trimmed, not empty) occurs in the subject, ignoring
// case, with no letter or digit right before or after it.
bool publisher_matches(std::string_view subject, std::string_view expected);
std::string signature_report_text(const SignatureVerdict& v);

}  // namespace halvoren::integrity
