#include "lib/platform/atomic_file.hpp"

#include "lib/platform/writeback.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvoren::platform {
namespace fs = std::filesystem;

namespace {
std::string err_text(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}
}  // namespace

AtomicFileWriter::AtomicFileWriter(int fd, fs::path target, fs::path temp)
    : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : fd_(o.fd_), target_(std::move(o.target_)), temp_(std::move(o.temp_)),
      written_(o.written_), done_(o.done_), flushed_(o.flushed_) {
  o.fd_ = -1;
  o.done_ = true;
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

std::expected<AtomicFileWriter, std::string> AtomicFileWriter::open(const fs::path& target) {
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary name is "." + the name + ".tmp-XXXXXX": a name the file
  // system takes whole (up to 255 bytes) leaves no room for the 12 more, so
  // only its first 200 bytes (at a character boundary) go into it.
  std::string stem = target.filename().string();
  if (stem.size() > 200) {
    std::size_t keep = 200;
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem.resize(keep);
  }
  std::string templ = (dir / ("." + stem + ".tmp-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(err_text("cannot create a temporary file in", dir));
  // mkostemp makes 0600; output files get the usual mode for the user.
  ::fchmod(fd, 0644);
  return AtomicFileWriter(fd, target, fs::path(buf.data()));
}

std::expected<void, std::string> AtomicFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0 || done_) return std::unexpected(std::string("the file is not open for writing"));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(err_text("cannot write", temp_));
    }
    off += static_cast<size_t>(w);
  }
  start_writeback(fd_, written_, written_ + bytes.size());
  written_ += bytes.size();
  flushed_ = false;
  return {};
}

std::expected<void, std::string> AtomicFileWriter::truncate(std::uint64_t size) {
  if (fd_ < 0 || done_) return std::unexpected(std::string("the file is not open for writing"));
  if (size > written_) return std::unexpected(std::string("cannot cut a file to more than was written"));
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0)
    return std::unexpected(err_text("cannot write", temp_));
  written_ = size;
  flushed_ = false;
  return {};
}

std::expected<void, std::string> AtomicFileWriter::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, std::string> AtomicFileWriter::flush_to_disk() {
  if (fd_ < 0 || done_) return std::unexpected(std::string("the file is not open for writing"));
  if (::fsync(fd_) != 0) return std::unexpected(err_text("cannot flush", temp_));
  flushed_ = true;
  return {};
}

std::expected<void, AtomicFileWriter::NoReplaceError> AtomicFileWriter::commit_no_replace_as(const fs::path& target,
                                                                                             bool sync_folder) {
  target_ = target;
  return finish(false, sync_folder);
}

std::expected<void, AtomicFileWriter::NoReplaceError> AtomicFileWriter::finish(bool replace, bool sync_folder, bool flush) {
  if (fd_ < 0 || done_) return std::unexpected(NoReplaceError{false, "the file is not open for writing"});
  if (flush && !flushed_ && ::fsync(fd_) != 0) {
    auto e = err_text("cannot flush", temp_);
    abandon();
    return std::unexpected(NoReplaceError{false, e});
  }
  ::close(fd_);
  fd_ = -1;
  const int rc = replace ? (::rename(temp_.c_str(), target_.c_str()) == 0 ? 0 : errno) : rename_no_replace(temp_, target_);
  if (rc != 0) {
    errno = rc;
    NoReplaceError e{rc == EEXIST && !replace, err_text(replace ? "cannot rename over" : "cannot create", target_)};
    abandon();
    return std::unexpected(e);
  }
  done_ = true;
  if (!sync_folder) return {};
  fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> AtomicFileWriter::commit() {
  if (auto r = finish(true); !r) return std::unexpected(r.error().text);
  return {};
}

std::expected<void, std::string> AtomicFileWriter::commit_unflushed() {
  if (auto r = finish(true, false, false); !r) return std::unexpected(r.error().text);
  return {};
}

std::expected<void, AtomicFileWriter::NoReplaceError> AtomicFileWriter::commit_no_replace() { return finish(false); }

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void AtomicFileWriter::abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!done_ && !temp_.empty()) {
    ::unlink(temp_.c_str());
  }
  done_ = true;
}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes) {
  auto w = AtomicFileWriter::open(target);
  if (!w) return std::unexpected(w.error());
  if (auto r = w->write(bytes); !r) return r;
  return w->commit();
}

}  // namespace halvoren::platform
