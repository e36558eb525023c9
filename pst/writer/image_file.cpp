/*
 * Turns positioned writes into large sequential ones on a temporary file, then publishes that file
 * under its target name. Bytes below buffer_start_ have gone to the descriptor and bytes from
 * there to end() sit in buffer_; writes and truncation choose their path by that boundary, while
 * reads flush first. failed_ holds the first I/O error and is tested before more work is done.
 * create comes first and commit last, since commit flushes, syncs and only then gives the file its
 * final name.
 */
#include "pst/writer/image_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/writeback.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::writer {

namespace fs = std::filesystem;

namespace {
// Writes are gathered until this much is buffered: small enough to stay in
// the processor's cache until it is written out.
constexpr std::size_t kFlushSize = 1u << 20;
// A forward gap up to this size is written as zeros (map pages, the round
// up to a page boundary); a larger one is left as a hole.
constexpr std::uint64_t kZeroGap = 1u << 20;

// A bare name such as "a.pst" has an empty parent path, which open() could not take as a folder,
// so "." stands in for it.
fs::path folder_of(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

IoError write_error(const fs::path& target, const std::string& reason) {
  return ndb::io_error_from_text(
      IoErrorKind::Other, uicore::fill_placeholders(uicore::translatable("could not write {path}: {reason}"),
                                                    {{"path", target.string()}, {"reason", reason}}));
}

std::string errno_text() { return std::strerror(errno); }
}  // namespace

ImageFile::ImageFile(int fd, fs::path target, std::optional<fs::path> named)
    : fd_(fd), target_(std::move(target)), named_(std::move(named)) {}

// Ownership goes with fd_ and named_: both are cleared in the source so that its destructor
// neither closes the descriptor nor unlinks the temporary file now held here.
ImageFile::ImageFile(ImageFile&& o) noexcept
    : fd_(o.fd_), target_(std::move(o.target_)), named_(std::move(o.named_)), buffer_(std::move(o.buffer_)),
      buffer_start_(o.buffer_start_), failed_(std::move(o.failed_)) {
  o.fd_ = -1;
  o.named_.reset();
}

// The file held so far is closed, and its temporary name removed, before the members are taken
// over; the self-check keeps an object from destroying its own file.
ImageFile& ImageFile::operator=(ImageFile&& o) noexcept {
  if (this != &o) {
    close_and_remove();
    fd_ = o.fd_;
    target_ = std::move(o.target_);
    named_ = std::move(o.named_);
    buffer_ = std::move(o.buffer_);
    buffer_start_ = o.buffer_start_;
    failed_ = std::move(o.failed_);
    o.fd_ = -1;
    o.named_.reset();
  }
  return *this;
}

ImageFile::~ImageFile() { close_and_remove(); }

void ImageFile::close_and_remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (named_) ::unlink(named_->c_str());
  named_.reset();
}

// The error just built is returned, but failed_ keeps the earliest one, which later calls report.
IoError ImageFile::failure(const std::string& reason) {
  IoError e = write_error(target_, reason);
  if (!failed_) failed_ = e;
  return e;
}

IoResult<ImageFile> ImageFile::create(const fs::path& target) {
  fs::path dir = folder_of(target);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (fd >= 0) return ImageFile(fd, target, std::nullopt);
  // These values mean that O_TMPFILE is not supported here, so the named fallback is tried; any
  // other error, such as EACCES, is reported at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(write_error(target, errno_text()));
  }
  // No O_TMPFILE here: a named temporary file, removed on any failure.
  std::string templ = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp overwrites the XXXXXX in place, so it needs a writable, null-terminated copy; the
  // final name is read back from buf.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(write_error(target, errno_text()));
  ::fchmod(fd, 0644);
  return ImageFile(fd, target, fs::path(buf.data()));
}

IoResult<void> ImageFile::flush() {
  if (failed_) return std::unexpected(*failed_);
  std::size_t done = 0;
  // pwrite may take fewer bytes than asked, so the loop goes on from done. The buffer is emptied
  // only after all of it is written, and buffer_start_ then equals the old end().
  while (done < buffer_.size()) {
    ssize_t w = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                         static_cast<off_t>(buffer_start_ + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(errno_text()));
    }
    done += static_cast<std::size_t>(w);
  }
  platform::start_writeback(fd_, buffer_start_, buffer_start_ + buffer_.size());
  buffer_start_ += buffer_.size();
  buffer_.clear();
  return {};
}

IoResult<void> ImageFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (failed_) return std::unexpected(*failed_);
  if (bytes.empty()) return {};
  if (offset < buffer_start_) {
    // Behind the buffer (the header and density list at the end): straight to the file.
    if (auto r = flush(); !r) return r;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(failure(errno_text()));
      }
      done += static_cast<std::size_t>(w);
    }
    // A write that begins behind the buffer can end beyond it, and the empty buffer must then
    // start after those bytes. With buffer_start_ at 1000, 200 bytes at 900 move it to 1100.
    if (offset + bytes.size() > buffer_start_) buffer_start_ = offset + bytes.size();
    return {};
  }
  // A buffer without its reserve takes the other branch once, where buffered() allocates it.
  if (offset == end() && buffer_.capacity() >= kFlushSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());  // the usual case: appended
  } else {
    auto at = buffered(offset, bytes.size(), false);
    if (!at) return std::unexpected(at.error());
    std::memcpy(*at, bytes.data(), bytes.size());
  }
  if (buffer_.size() >= kFlushSize) return flush();
  return {};
}

IoResult<void> ImageFile::fill_at(std::uint64_t offset, std::size_t size,
                                  const std::function<void(std::span<std::uint8_t>)>& fill, bool zeroed) {
  if (failed_) return std::unexpected(*failed_);
  if (offset < buffer_start_) {
    Bytes bytes(size, 0);
    fill(bytes);
    return write_at(offset, bytes);
  }
  auto at = buffered(offset, size, zeroed);
  if (!at) return std::unexpected(at.error());
  // The span points into buffer_, so it is valid only until the buffer grows or is flushed; fill
  // must not write to this same file.
  fill(std::span<std::uint8_t>(*at, size));
  if (buffer_.size() >= kFlushSize) return flush();
  return {};
}

IoResult<std::uint8_t*> ImageFile::buffered(std::uint64_t offset, std::size_t size, bool zero) {
  // The flush empties the buffer, so it can restart at offset and the bytes between stay a hole. A
  // gap of exactly 1 MiB is still filled with zeros.
  if (offset > end() && offset - end() > kZeroGap) {
    if (auto r = flush(); !r) return std::unexpected(r.error());
    buffer_start_ = offset;
  }
  if (buffer_.capacity() < kFlushSize + kZeroGap) buffer_.reserve(kFlushSize + kZeroGap);
  const std::size_t at = static_cast<std::size_t>(offset - buffer_start_);
  const std::size_t old_size = buffer_.size();
  // A gap between the end and the new bytes is zeroed; the new bytes (past
  // the end or already there) only when asked.
  if (old_size < at + size) {
    buffer_.resize(at + size);
    if (at > old_size) std::memset(buffer_.data() + old_size, 0, at - old_size);
  }
  if (zero) std::memset(buffer_.data() + at, 0, size);
  return buffer_.data() + at;
}

IoResult<void> ImageFile::truncate(std::uint64_t offset) {
  if (failed_) return std::unexpected(*failed_);
  // The cut lies inside or past the buffer: bytes already in the file stay, and an offset at or
  // beyond end() changes nothing.
  if (offset >= buffer_start_) {
    if (offset < end()) buffer_.resize(static_cast<std::size_t>(offset - buffer_start_));
    return {};
  }
  // All buffered bytes lie after the cut, so they are dropped and later writes restart at offset.
  buffer_.clear();
  buffer_start_ = offset;
  if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) return std::unexpected(failure(errno_text()));
  return {};
}

IoResult<void> ImageFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // pread sees only the file, so buffered bytes must be written out first.
  if (auto r = flush(); !r) return r;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure(errno_text()));
    if (n == 0) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), 0);  // a hole at the end
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

fs::path ImageFile::reopen_path() const {
  if (named_) return *named_;
  return fs::path("/proc/self/fd") / std::to_string(fd_);
}

IoResult<void> ImageFile::commit(ReplaceMode mode, const std::function<void(const fs::path&)>& beside_sync) {
  if (auto r = flush(); !r) return r;
  {
    std::jthread beside;
    if (beside_sync) beside = std::jthread([&beside_sync, path = reopen_path()] { beside_sync(path); });
    const int synced = ::fsync(fd_);
    // join() may change errno, so the value from fsync is kept until the thread has ended.
    const int sync_errno = errno;
    if (beside.joinable()) beside.join();
    if (synced != 0) {
      errno = sync_errno;
      return std::unexpected(failure(errno_text()));
    }
  }
  fs::path dir = folder_of(target_);
  fs::path temp;
  if (named_) {
    temp = *named_;
  } else {
    // Name the unnamed file beside the target; a name in use is skipped.
    std::string proc = reopen_path().string();
    for (unsigned i = 0;; ++i) {
      temp = dir / ("." + target_.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i));
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      if (errno != EEXIST || i > 1000) return std::unexpected(failure(errno_text()));
    }
    // Recorded at once, so that close_and_remove unlinks this name if the rename below fails.
    named_ = temp;
  }
  int rc = 0;
  if (mode == ReplaceMode::Replace) {
    rc = ::rename(temp.c_str(), target_.c_str());
  } else if (const int e = platform::rename_no_replace(temp, target_); e != 0) {
    // The helper returns its error code; putting it into errno lets both modes share the check
    // below.
    errno = e;
    rc = -1;
  }
  if (rc != 0) {
    if (errno == EEXIST) {
      IoError e = ndb::io_error_from_text(
          IoErrorKind::AlreadyExists,
          uicore::fill_placeholders(uicore::translatable("{path} already exists; nothing was replaced"),
                                    {{"path", target_.string()}}));
      if (!failed_) failed_ = e;
      return std::unexpected(e);
    }
    return std::unexpected(failure(errno_text()));
  }
  if (::access(temp.c_str(), F_OK) == 0 && temp != target_) ::unlink(temp.c_str());  // after link()
  named_.reset();
  // Syncing the folder makes the new directory entry durable. The file is already in place by now,
  // so the outcome does not change the result.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace halvoren::writer
