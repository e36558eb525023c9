#include "src/loose/evidence_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::loose {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string sys_error(int e) { return std::strerror(e); }

// Opens read-only without following a final symbolic link; fills the size.
std::expected<int, std::string> open_regular(const std::filesystem::path& path, std::uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return std::unexpected(sys_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(sys_error(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Reads up to `limit` bytes; returns false with errno text on error.
bool read_up_to(int fd, std::vector<std::uint8_t>& out, std::uint64_t limit, std::string& err) {
  std::uint8_t buf[1 << 16];
  while (out.size() < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sys_error(errno);
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return true;
}

}  // namespace

std::string too_large_text(std::uint64_t size) { return fmt::format("not read: too large ({} bytes)", size); }

std::string path_text(const std::filesystem::path& p) { return platform::sanitize_utf8(p.native()); }

std::optional<std::string> path_utf8(const std::filesystem::path& p) {
  std::string text = platform::sanitize_utf8(p.native());
  if (text != p.native()) return std::nullopt;
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> read_evidence_file(const std::filesystem::path& path,
                                                                        std::uint64_t cap) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, size);
  if (!fd) return std::unexpected(fmt::format("read {}: {}", path_text(path), fd.error()));
  Fd guard{*fd};
  if (size > cap) return std::unexpected(fmt::format("read {}: {}", path_text(path), too_large_text(size)));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size));
  std::string err;
  if (!read_up_to(guard.fd, out, cap + 1, err)) return std::unexpected(fmt::format("read {}: {}", path_text(path), err));
  if (out.size() > cap) {
    // The file grew while being read.
    return std::unexpected(fmt::format("read {}: {}", path_text(path), too_large_text(out.size())));
  }
  return out;
}

std::expected<FilePrefix, std::string> read_evidence_prefix(const std::filesystem::path& path, std::uint64_t limit) {
  FilePrefix r;
  auto fd = open_regular(path, r.file_size);
  if (!fd) return std::unexpected(fmt::format("read {}: {}", path_text(path), fd.error()));
  Fd guard{*fd};
  std::string err;
  if (!read_up_to(guard.fd, r.bytes, limit + 1, err)) return std::unexpected(fmt::format("read {}: {}", path_text(path), err));
  if (r.bytes.size() > limit) {
    r.bytes.resize(static_cast<std::size_t>(limit));
    r.truncated = true;
  }
  return r;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return integrity::sha256_hex(bytes); }

std::string sha256_hex(std::string_view s) { return integrity::sha256_hex(s); }

std::expected<FileHash, std::string> sha256_evidence_file(const std::filesystem::path& path,
                                                          const platform::CancelFlag& cancel) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, size);
  if (!fd) return std::unexpected(fmt::format("read {}: {}", path_text(path), fd.error()));
  Fd guard{*fd};
  FileHash r;
  auto h = integrity::sha256_fd_hex(guard.fd, [&cancel] { return cancel.cancelled(); }, &r.bytes);
  if (!h) {
    if (h.error() == std::errc::operation_canceled) return std::unexpected(std::string(kHashCancelled));
    return std::unexpected(fmt::format("read {}: {}", path_text(path), sys_error(h.error().value())));
  }
  r.sha256 = std::move(*h);
  return r;
}

}  // namespace halvoren::loose
