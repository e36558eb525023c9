#include "lib/integrity/hashing.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <fcntl.h>
#include <memory>
#include <new>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace halvoren::integrity {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {
// Files larger than this are read ahead of the hash, in pieces of this size.
constexpr std::uint64_t kHashReadAheadFrom = 4u << 20;
constexpr std::size_t kHashReadAheadPiece = 1u << 20;

// The digest fetched from the library's providers once for the process:
// handing EVP_sha256() to each start makes the library look it up again
// every time, which is most of hashing a short text.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

void Sha256::copy_state_from(const Sha256& other) {
  if (this != &other)
    EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_));
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  // Ready for another message.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr);
  return d;
}

std::string Sha256::finish_hex() {
  auto d = finish();
  return hex_lower(d);
}

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  auto d = sha256_digest(bytes);
  return hex_lower(d);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return sha256_fd_hex(fd);
}

std::expected<std::string, std::error_code> sha256_fd_hex(int fd, const std::function<bool()>& cancelled,
                                                           std::uint64_t* bytes_read) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kHashReadAheadFrom) {
    std::vector<std::uint8_t> buffer(kHashReadBuffer, 0);
    Sha256 h;
    off_t at = 0;
    for (;;) {
      if (cancelled && cancelled()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
      ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
      if (n == 0) break;
      at += n;
      if (bytes_read) *bytes_read = static_cast<std::uint64_t>(at);
      h.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return h.finish_hex();
  }
  // A larger file is read ahead on a thread of its own, a few pieces at
  // most, while the hash takes the pieces already read: copying the bytes
  // out of the page cache and hashing them run side by side instead of in
  // turn. The bytes hashed are the same, in the same order.
  constexpr std::size_t kSlots = 4;
  struct Slot {
    std::vector<std::uint8_t> bytes;
    ssize_t n = 0;
    int error = 0;
  };
  std::array<Slot, kSlots> slots;
  for (Slot& slot : slots) slot.bytes.resize(kHashReadAheadPiece);
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t filled = 0, taken = 0;
  bool stop = false;
  std::thread reader([&] {
    off_t at = 0;
    for (;;) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return stop || filled - taken < kSlots; });
      if (stop) return;
      Slot& slot = slots[filled % kSlots];
      lk.unlock();
      ssize_t n;
      do {
        n = ::pread(fd, slot.bytes.data(), slot.bytes.size(), at);
      } while (n < 0 && errno == EINTR);
      slot.n = n;
      slot.error = n < 0 ? errno : 0;
      if (n > 0) at += n;
      lk.lock();
      ++filled;
      lk.unlock();
      cv.notify_all();
      if (n <= 0) return;
    }
  });
  Sha256 h;
  std::uint64_t at = 0;
  std::optional<std::error_code> failed;
  for (;;) {
    if (cancelled && cancelled()) {
      failed = std::make_error_code(std::errc::operation_canceled);
      break;
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return filled > taken; });
    const Slot& slot = slots[taken % kSlots];
    lk.unlock();
    if (slot.n < 0) {
      failed = std::error_code(slot.error, std::generic_category());
      break;
    }
    if (slot.n == 0) break;
    at += static_cast<std::uint64_t>(slot.n);
    if (bytes_read) *bytes_read = at;
    h.update(std::span<const std::uint8_t>(slot.bytes.data(), static_cast<std::size_t>(slot.n)));
    lk.lock();
    ++taken;
    lk.unlock();
    cv.notify_all();
  }
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  reader.join();
  if (failed) return std::unexpected(*failed);
  return h.finish_hex();
}

std::string short_hash(std::string_view hash_text) {
  if (hash_text.size() <= 16) return std::string(hash_text);
  std::string out(hash_text.substr(0, 8));
  out += "\xE2\x80\xA6";
  out += hash_text.substr(hash_text.size() - 4);
  return out;
}

}  // namespace halvoren::integrity
