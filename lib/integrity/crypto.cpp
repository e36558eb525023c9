/*
 * Wraps the system's random source, libsodium's Ed25519 and OpenSSL's Base64 encoder in standard
 * C++ types. Private keys are passed in as seeds; deriving the public key and signing each expand
 * the seed to libsodium's longer secret key and wipe that before returning. The Ed25519 functions
 * initialize libsodium themselves on first use.
 */
#include "lib/integrity/crypto.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/random.h>

namespace halvoren::integrity {
void init_crypto() { OPENSSL_init_crypto(0, nullptr); }

// getrandom may deliver fewer bytes than asked for, so the loop continues where it stopped. After
// an error the buffer may be partly filled and must not be used.
std::expected<void, std::string> os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("random source failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {
bool sodium_ready() {
  // Initialized once, even with several threads; sodium_init returns 1, not an error, if the
  // library was already set up.
  static const bool ok = sodium_init() >= 0;
  return ok;
}
}  // namespace

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  Ed25519PublicKey pub{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  if (sodium_ready()) crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return pub;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message) {
  Ed25519Signature sig{};
  Ed25519PublicKey pub{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  if (sodium_ready() && crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data()) == 0) {
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  }
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& key, const Ed25519Signature& sig,
                    std::span<const std::uint8_t> message) {
  // Refuses keys that are not canonical points of the main subgroup, and makes sure libsodium is
  // ready for the call below.
  if (!ed25519_valid_point(key)) return false;
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

bool ed25519_valid_point(const Ed25519PublicKey& key) {
  return sodium_ready() && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Every started group of 3 bytes takes 4 characters: 32 bytes give 4 * (34 / 3) = 44.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict: whitespace or missing padding gives nullopt, while empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t acc = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding may stand only in the last two places of the last group.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++pad;
        acc <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;
      auto pos = kAlphabet.find(c);
      if (pos == std::string_view::npos) return std::nullopt;
      acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    }
    // TQ== gives 19 and 16, shifted to 5046272; the top byte is 77, and two pads drop the others.
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(acc));
  }
  return out;
}

}  // namespace halvoren::integrity
