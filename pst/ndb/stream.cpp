/*
 * Byte streams over a file descriptor and over a memory buffer, each reading and writing at its
 * own position pos_. A seek only sets that position; the next read or write uses it and moves it
 * on. File access goes through pread and pwrite, so the descriptor's own offset plays no part.
 * Reads on a read-only file may be served from a read-ahead window, filled when one read follows
 * closely on another. A read either fills its whole span or returns an error, with running out of
 * bytes reported as unexpected end of file.
 */
#include "pst/ndb/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace halvoren::ndb {

// Refuses every write with EBADF, the same error the file and memory streams give when they are
// not writable.
IoResult<void> ByteStream::write_all(std::span<const std::uint8_t>) {
  return std::unexpected(IoError::from_os(EBADF));
}
IoResult<void> ByteStream::flush() { return {}; }

// ---------------------------------------------------------------------------

namespace {
IoResult<int> open_fd(const std::filesystem::path& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    // A signal can interrupt open before it finishes, so EINTR means try again; any other errno
    // goes to the caller.
    if (errno != EINTR) return std::unexpected(IoError::from_os(errno));
  }
}
}  // namespace

IoResult<std::unique_ptr<FileStream>> FileStream::open_read_only(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<FileStream>(new FileStream(*fd, false));
}

// Takes over the descriptor: the destructor closes it, so the caller must not close it as well.
std::unique_ptr<FileStream> FileStream::adopt_read_only(int fd) {
  return std::unique_ptr<FileStream>(new FileStream(fd, false));
}

IoResult<std::unique_ptr<FileStream>> FileStream::open_for_update(const std::filesystem::path& path,
                                                                  bool sync_on_flush) {
  auto fd = open_fd(path, O_RDWR);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<FileStream>(new FileStream(*fd, true, sync_on_flush));
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> FileStream::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> FileStream::read_exact(std::span<std::uint8_t> out) {
  const std::uint64_t pos = pos_;
  const std::uint64_t previous_end = last_end_;
  // Recorded before any byte is read, so the next call compares its position with where this
  // request was meant to end, even if it failed.
  last_end_ = pos + out.size();
  // A writable stream never uses the window, so its own writes cannot leave stale bytes there.
  if (writable_ || out.empty()) return read_direct(out);
  // The part the window holds is copied from it.
  std::size_t done = 0;
  if (window_size_ != 0 && pos >= window_start_ && pos - window_start_ < window_size_) {
    // With a window of 300 bytes starting at 900, a read of 500 at 1000 takes min(500, 300 - 100)
    // = 200 bytes here and leaves 300 for the code below.
    done = std::min<std::size_t>(out.size(), window_size_ - static_cast<std::size_t>(pos - window_start_));
    std::memcpy(out.data(), window_.data() + (pos - window_start_), done);
    pos_ += done;
    if (done == out.size()) return {};
  }
  const std::span<std::uint8_t> rest = out.subspan(done);
  // A read follows when the window served its first part, or when it starts at or less than one
  // window past the previous end. Small forward skips thus still count, while backward jumps do
  // not. The all-ones value means there was no earlier read.
  const bool follows =
      done != 0 || (previous_end != ~std::uint64_t{0} && pos >= previous_end && pos - previous_end < kWindowBytes);
  // A remainder of half a window or more goes straight into the caller's buffer, and the window
  // keeps what it held.
  if (!follows || rest.size() >= kWindowBytes / 2) return read_direct(rest);
  // Fill the window from here; whatever it could not hold (the end of the
  // file, a failed read) is read as asked, so errors stay the same.
  window_.resize(kWindowBytes);
  window_size_ = 0;
  std::size_t got = 0;
  while (got < kWindowBytes) {
    const ssize_t n = ::pread(fd_, window_.data() + got, kWindowBytes - got, static_cast<off_t>(pos_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  window_start_ = pos_;
  window_size_ = got;
  // A short window is still kept if it covers the request, as happens near the end of the file.
  // Otherwise it is emptied and the remainder is read again from pos_, which has not moved since
  // the window copy.
  if (rest.size() > got) {
    window_size_ = 0;
    return read_direct(rest);
  }
  std::memcpy(rest.data(), window_.data(), rest.size());
  pos_ += rest.size();
  return {};
}

IoResult<void> FileStream::read_direct(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(pos_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    if (n == 0) {
      // At end of file the position moves past the bytes that were read; after an OS error it
      // stays where the call began.
      pos_ += done;
      return std::unexpected(IoError::unexpected_eof());
    }
    done += static_cast<std::size_t>(n);
  }
  pos_ += done;
  return {};
}

IoResult<void> FileStream::seek(std::uint64_t offset) {
  // off_t is signed, so larger offsets would turn negative in the casts. Offsets past the end of
  // the file are accepted here and show up at the next read.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(IoError::from_os(EINVAL));
  pos_ = offset;
  return {};
}

IoResult<void> FileStream::write_all(std::span<const std::uint8_t> bytes) {
  if (!writable_) return std::unexpected(IoError::from_os(EBADF));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(pos_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier rounds may already have changed the file, but pos_ still marks the start of the
      // whole write.
      return std::unexpected(IoError::from_os(errno));
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  pos_ += done;
  return {};
}

IoResult<void> FileStream::flush() {
  // Succeeds without syncing when the stream is read-only or was opened with sync_on_flush off.
  if (writable_ && sync_on_flush_ && ::fdatasync(fd_) != 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

// ---------------------------------------------------------------------------

MemoryStream::MemoryStream(std::vector<std::uint8_t> bytes, bool writable)
    : bytes_(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))), writable_(writable) {}

// The buffer is shared with the caller, so writes are visible through both; a null pointer gives a
// fresh empty buffer.
MemoryStream::MemoryStream(std::shared_ptr<std::vector<std::uint8_t>> bytes, bool writable)
    : bytes_(bytes ? std::move(bytes) : std::make_shared<std::vector<std::uint8_t>>()), writable_(writable) {}

IoResult<void> MemoryStream::read_exact(std::span<std::uint8_t> out) {
  // Logs the start position of every read, including those that fail.
  read_offsets_.push_back(pos_);
  const std::uint64_t size = bytes_->size();
  // Subtracting after the first test avoids the overflow that pos_ + out.size() could hit. With 10
  // bytes and pos_ 8, a read of 4 copies 2, moves to 10 and fails.
  if (pos_ >= size || size - pos_ < out.size()) {
    if (pos_ < size) {
      std::memcpy(out.data(), bytes_->data() + pos_, size - pos_);
      pos_ = size;
    }
    return std::unexpected(IoError::unexpected_eof());
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_->data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

IoResult<void> MemoryStream::seek(std::uint64_t offset) {
  pos_ = offset;
  return {};
}

IoResult<void> MemoryStream::write_all(std::span<const std::uint8_t> bytes) {
  if (!writable_) return std::unexpected(IoError::from_os(EBADF));
  if (bytes.empty()) return {};
  // Growth is limited to what a 64-bit size can address; writes go where
  // the position says, extending the image with zeros when needed.
  const std::uint64_t end = pos_ + bytes.size();
  // The first test catches wrap-around: pos_ 2^64 - 4 plus 8 bytes gives end 4. The second caps
  // the image at 2^40 bytes.
  if (end < pos_ || end > (std::uint64_t{1} << 40)) return std::unexpected(IoError::from_os(EFBIG));
  // May move the buffer's storage, so data() is taken only afterwards.
  if (bytes_->size() < end) bytes_->resize(end, 0);
  std::memcpy(bytes_->data() + pos_, bytes.data(), bytes.size());
  pos_ = end;
  return {};
}

}  // namespace halvoren::ndb
