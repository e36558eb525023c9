#pragma once
// SHA-256 and hexadecimal text: the one form (64 lowercase hexadecimal
// digits) in which the system shows, logs and stores every hash.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace halvoren::integrity {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Each byte as two lowercase hexadecimal digits, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Size of the single read buffer of the file hashes: reads of 256 KiB stay
// in the processor's cache between the page-cache copy and the hash
// (measured fastest from 8 KiB to 1 MiB by bench/evidence_hash_bench).
inline constexpr std::size_t kHashReadBuffer = 256 * 1024;

// The whole file, read front to back through one buffer. The error is
// the operating system's error of the open or of a read, unchanged.
std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);
// The whole file behind an open descriptor, read with pread from offset 0
// (the descriptor's position is left alone). `cancelled` is asked between
// reads; a cancelled hash ends with std::errc::operation_canceled. The bytes
// hashed so far go to `bytes_read` when given.
std::expected<std::string, std::error_code> sha256_fd_hex(int fd, const std::function<bool()>& cancelled = {},
                                                           std::uint64_t* bytes_read = nullptr);

// Display form: up to 16 characters whole, else first 8 + U+2026 + last 4.
std::string short_hash(std::string_view hash_text);

// Incremental SHA-256 for callers that hash while they write.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Takes the running state of `other` (a writer that may have to go back
  // to an earlier point keeps a copy from there).
  void copy_state_from(const Sha256& other);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  void* ctx_;
};

}  // namespace halvoren::integrity
