#pragma once
// The installation's custody signing identity: one Ed25519 key, made from
// the operating system's random source the first time a segment is sealed,
// kept as custody-signing-key.pem (PKCS#8, mode 0600, in a folder of mode
// 0700) in the local per-user folder Halvoren/rov-urirav.
//
// The private key never leaves that file and this module: it is never
// logged, shown or written into an output; only its public key fingerprint
// is. A key file that exists but cannot be read, does not parse, or can be
// read or written by anyone but its owner is never replaced: using it fails
// with the reason. A new identity is made only when no file exists.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/integrity/crypto.hpp"

namespace halvoren::integrity {

inline constexpr const char* kCustodyKeyFileName = "custody-signing-key.pem";

// <local data folder>/Halvoren/rov-urirav/custody-signing-key.pem; none
// without a local data folder. Nothing is created.
std::optional<std::filesystem::path> custody_key_path();

// The public half of the identity.
struct CustodyIdentity {
  Ed25519PublicKey public_key{};
  std::string fingerprint;  // custody_key_fingerprint of the public key
};

// The installation's identity, read only: none inside when no key file
// exists yet; the reason when the file cannot be used.
std::expected<std::optional<CustodyIdentity>, std::string> read_custody_identity();

// The signing key, held only while a seal is made; the seed is wiped when
// it goes.
struct CustodySigningKey {
  Ed25519Seed seed{};
  CustodyIdentity identity;
  bool created = false;  // made by this call (the caller logs CUSTODY_KEY_CREATED)
  CustodySigningKey() = default;
  CustodySigningKey(const CustodySigningKey&) = delete;
  CustodySigningKey& operator=(const CustodySigningKey&) = delete;
  CustodySigningKey(CustodySigningKey&& o) noexcept;
  CustodySigningKey& operator=(CustodySigningKey&&) = delete;
  ~CustodySigningKey();
};

// Loads the key, or makes it when no key file exists. The error is the
// reason the key cannot be used.
std::expected<CustodySigningKey, std::string> load_or_create_custody_signing_key();

}  // namespace halvoren::integrity
