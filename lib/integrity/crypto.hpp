#pragma once
// Ed25519 signing and verification (RFC 8032, libsodium), standard base64
// and the operating system's random source, behind one small interface.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::integrity {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Initialises OpenSSL's crypto library now, on the calling thread. Its
// clean-up is registered with atexit at that moment, so calling this before
// the first worker starts makes the clean-up run only after every object of
// main's scope (the job board, which joins its workers) is gone. Idempotent.
void init_crypto();

// Bytes from the kernel's random source (getrandom); the error text on
// failure.
std::expected<void, std::string> os_random_bytes(std::span<std::uint8_t> out);

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message);
// False for a bad signature and for a key that is not a valid point.
bool ed25519_verify(const Ed25519PublicKey& key, const Ed25519Signature& sig,
                    std::span<const std::uint8_t> message);
// Whether 32 bytes decode to a point on the curve.
bool ed25519_valid_point(const Ed25519PublicKey& key);

// RFC 4648 standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: padding required, no white space, no other characters.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace halvoren::integrity
