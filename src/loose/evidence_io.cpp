/*
 * Gives bounded reads, prefix reads and hashes of evidence files, each in two forms: by path, or
 * through an already opened evidence file. Both forms first obtain a descriptor and its size, put
 * the descriptor in a guard, and then share one helper that does the work. Failures come back as
 * text rather than exceptions, mostly as "read", the path and the reason.
 */
#include "src/loose/evidence_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"
#include "src/evidence/evidence_file.hpp"

namespace halvoren::loose {
namespace {

// Closes its descriptor when the scope ends, on success and on error alike. It must not be copied,
// since both copies would close the same number; helpers are handed the plain `fd` and do not own
// it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string sys_error(int e) { return std::strerror(e); }

// The size of a descriptor's regular file.
std::expected<std::uint64_t, std::string> regular_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(sys_error(errno));
  // The type is tested on the open descriptor, not on the path, so the file tested is the file
  // that is read. A directory can be opened read-only, and is turned away here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return static_cast<std::uint64_t>(st.st_size);
}

// Opens read-only without following a final symbolic link; fills the size.
std::expected<int, std::string> open_regular(const std::filesystem::path& path, std::uint64_t& size) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in
  // earlier components are still followed. O_CLOEXEC keeps the descriptor out of programs started
  // by this process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return std::unexpected(sys_error(errno));
  auto sz = regular_size(fd);
  // No guard exists yet, so the descriptor is closed by hand. The error text was already built, so
  // close cannot change it.
  if (!sz) {
    ::close(fd);
    return std::unexpected(sz.error());
  }
  size = *sz;
  return fd;
}

// Reads up to `limit` bytes from offset 0 with pread (the descriptor's own
// offset is never used, so a duplicate of the opened evidence file can be
// read while others read theirs); returns false with errno text on error.
bool read_up_to(int fd, std::vector<std::uint8_t>& out, std::uint64_t limit, std::string& err) {
  std::uint8_t buf[1 << 16];
  // The size of `out` is also the file offset, so `out` must be empty on entry. With a limit of
  // 70000 the first request is 65536 bytes and, if that is filled, the second is 4464; short reads
  // simply go round again.
  while (out.size() < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(out.size()));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same offset is tried again.
      if (errno == EINTR) continue;
      err = sys_error(errno);
      return false;
    }
    // End of file before the limit is a normal result, not an error.
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return true;
}

// A duplicate of the opened evidence file's descriptor and its size.
std::expected<int, std::string> duplicate_regular(const evidence::EvidenceFile& file, std::uint64_t& size) {
  // On success the caller owns the duplicate and must close it; the evidence file keeps its own
  // descriptor.
  auto fd = file.duplicate();
  if (!fd) return std::unexpected(evidence::evidence_error_value(fd.error(), "reason"));
  auto sz = regular_size(*fd);
  if (!sz) {
    ::close(*fd);
    return std::unexpected(sz.error());
  }
  size = *sz;
  return *fd;
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole(int fd, std::uint64_t size, const std::filesystem::path& path,
                                                                std::uint64_t cap) {
  // Checked before the reserve, so an oversized file costs no memory.
  if (size > cap) return std::unexpected(fmt::format("read {}: {}", path_text(path), too_large_text(size)));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size));
  std::string err;
  // The one extra byte tells a file of exactly `cap` bytes from a longer one: with a cap of 10,
  // reading 11 bytes means too large. `cap` must be below the largest 64-bit value for the sum to
  // hold.
  if (!read_up_to(fd, out, cap + 1, err)) return std::unexpected(fmt::format("read {}: {}", path_text(path), err));
  if (out.size() > cap) {
    // The file grew while being read.
    return std::unexpected(fmt::format("read {}: {}", path_text(path), too_large_text(out.size())));
  }
  return out;
}

std::expected<FileHash, std::string> hash_whole(int fd, const std::filesystem::path& path,
                                                const platform::CancelFlag& cancel) {
  FileHash r;
  auto h = integrity::sha256_fd_hex(fd, [&cancel] { return cancel.cancelled(); }, &r.bytes);
  if (!h) {
    // Cancellation is returned as the bare constant without a path, so a caller can compare for
    // it.
    if (h.error() == std::errc::operation_canceled) return std::unexpected(std::string(kHashCancelled));
    return std::unexpected(fmt::format("read {}: {}", path_text(path), sys_error(h.error().value())));
  }
  r.sha256 = std::move(*h);
  return r;
}

}  // namespace

std::string too_large_text(std::uint64_t size) { return fmt::format("not read: too large ({} bytes)", size); }

std::string path_text(const std::filesystem::path& p) { return platform::sanitize_utf8(p.native()); }

// If cleaning changes nothing, the path was valid already; otherwise the replaced text would no
// longer name the file, so nothing is returned.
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
  // Built only after the error check, because `*fd` holds no value on failure.
  Fd guard{*fd};
  return read_whole(guard.fd, size, path, cap);
}

std::expected<std::vector<std::uint8_t>, std::string> read_evidence_file(const evidence::EvidenceFile& file,
                                                                        std::uint64_t cap) {
  std::uint64_t size = 0;
  auto fd = duplicate_regular(file, size);
  if (!fd) return std::unexpected(fmt::format("read {}: {}", path_text(file.path()), fd.error()));
  Fd guard{*fd};
  return read_whole(guard.fd, size, file.path(), cap);
}

namespace {
std::expected<FilePrefix, std::string> read_prefix(int fd, std::uint64_t size, const std::filesystem::path& path,
                                                   std::uint64_t limit) {
  FilePrefix r;
  r.file_size = size;
  std::string err;
  // `truncated` follows from the bytes really read, not from the reported size. With a limit of
  // 100, a 100-byte file returns whole and unmarked, while a 101-byte file is cut back to 100 and
  // marked.
  if (!read_up_to(fd, r.bytes, limit + 1, err)) return std::unexpected(fmt::format("read {}: {}", path_text(path), err));
  if (r.bytes.size() > limit) {
    r.bytes.resize(static_cast<std::size_t>(limit));
    r.truncated = true;
  }
  return r;
}
}  // namespace

std::expected<FilePrefix, std::string> read_evidence_prefix(const std::filesystem::path& path, std::uint64_t limit) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, size);
  if (!fd) return std::unexpected(fmt::format("read {}: {}", path_text(path), fd.error()));
  Fd guard{*fd};
  return read_prefix(guard.fd, size, path, limit);
}

std::expected<FilePrefix, std::string> read_evidence_prefix(const evidence::EvidenceFile& file, std::uint64_t limit) {
  std::uint64_t size = 0;
  auto fd = duplicate_regular(file, size);
  if (!fd) return std::unexpected(fmt::format("read {}: {}", path_text(file.path()), fd.error()));
  Fd guard{*fd};
  return read_prefix(guard.fd, size, file.path(), limit);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return integrity::sha256_hex(bytes); }

std::string sha256_hex(std::string_view s) { return integrity::sha256_hex(s); }

std::expected<FileHash, std::string> sha256_evidence_file(const std::filesystem::path& path,
                                                          const platform::CancelFlag& cancel) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, size);
  if (!fd) return std::unexpected(fmt::format("read {}: {}", path_text(path), fd.error()));
  Fd guard{*fd};
  return hash_whole(guard.fd, path, cancel);
}

std::expected<FileHash, std::string> sha256_evidence_file(const evidence::EvidenceFile& file,
                                                          const platform::CancelFlag& cancel) {
  std::uint64_t size = 0;
  auto fd = duplicate_regular(file, size);
  if (!fd) return std::unexpected(fmt::format("read {}: {}", path_text(file.path()), fd.error()));
  Fd guard{*fd};
  return hash_whole(guard.fd, file.path(), cancel);
}

// Shares ownership of the file passed in, or opens `path` when the pointer is null. The error is
// the reason alone, so the caller adds the path if it wants one.
std::expected<std::shared_ptr<const evidence::EvidenceFile>, std::string> evidence_file_or_open(
    std::shared_ptr<const evidence::EvidenceFile> file, const std::filesystem::path& path) {
  if (file) return file;
  auto opened = evidence::EvidenceFile::open(path);
  if (!opened) return std::unexpected(evidence::evidence_error_value(opened.error(), "reason"));
  return std::shared_ptr<const evidence::EvidenceFile>(std::move(*opened));
}

}  // namespace halvoren::loose
