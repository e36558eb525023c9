/*
 * Positioned reads over one evidence file or a byte vector, behind one handle type. The source
 * made here holds the opened evidence file; each call of its open function duplicates that
 * descriptor, and adopt turns the duplicate into a handle that closes it. pread leaves the
 * descriptor's file offset alone, so duplicates that share the offset do not disturb each other.
 */
#include "src/salvage/raw_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "src/evidence/evidence_file.hpp"

namespace halvoren::salvage {

std::expected<RawFile, std::string> RawFile::adopt(int fd) {
  // The handle owns fd from here on, so the early returns below close it; their message is built
  // from errno before that close.
  RawFile f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(std::strerror(EINVAL)));
  f.size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

RawFile RawFile::from_bytes(std::vector<std::uint8_t> bytes) {
  RawFile f(-1);
  f.size = bytes.size();
  f.bytes_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return f;
}

RawFile& RawFile::operator=(RawFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size = o.size;
    bytes_ = std::move(o.bytes_);
    o.fd_ = -1;
  }
  return *this;
}

RawFile::~RawFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t RawFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (bytes_) {
    // Tested first because the subtraction below would otherwise wrap. 5 bytes wanted at offset 10
    // of 12 give 2.
    if (offset >= bytes_->size()) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_->size() - offset));
    std::memcpy(out.data(), bytes_->data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  std::size_t got = 0;
  while (got < out.size()) {
    if (offset + got > static_cast<std::uint64_t>(INT64_MAX)) break;
    const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read are not reported: an error part-way through still gives -1.
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(got);
}

std::expected<RawFile, std::string> open_raw_file(const evidence::EvidenceFile& file) {
  auto fd = file.duplicate();
  if (!fd) return std::unexpected(evidence::evidence_error_value(fd.error(), "reason"));
  return RawFile::adopt(*fd);
}

SalvageSource evidence_salvage_source(std::shared_ptr<const evidence::EvidenceFile> file) {
  SalvageSource s;
  // Read before the lambda below takes the pointer by move.
  if (file) s.path = file->path();
  s.open = [file = std::move(file)]() -> std::expected<RawFile, std::string> {
    if (!file) return std::unexpected(std::string(std::strerror(EBADF)));
    return open_raw_file(*file);
  };
  return s;
}

}  // namespace halvoren::salvage
