/*
 * Gathers bytes in memory and spills them to a scratch file, then hands them back from the start,
 * with small helpers that pack numbers and strings into records. Appends collect in a buffer that
 * flush() writes at the file's end, while reads go straight to the file, so rewind() has to come
 * between the last append and the first read. The first write or read error is kept and returned
 * by later appends, rewinds and reads. The record writer only fills a caller's string, and the
 * reader pulls from the spool through its own look-ahead buffer.
 */
#include "src/export/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace halvoren::exports {

namespace {

// Both the fill level at which append() writes out and the piece size of copy_to(): 1 MiB.
constexpr std::size_t kBuffer = 1 << 20;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<Spool, std::string> Spool::create() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // No unnamed files here: a named one, unlinked at once.
    std::string templ = (dir / "halvoren-spool-XXXXXX").string();
    std::vector<char> name(templ.begin(), templ.end());
    // mkostemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text("create a scratch file in " + dir.string()));
    ::unlink(name.data());
  }
  return Spool(fd);
}

// The source is left with -1, so its destructor does not close the descriptor taken here.
Spool::Spool(Spool&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      size_(o.size_),
      read_at_(o.read_at_),
      error_(std::move(o.error_)) {}

Spool& Spool::operator=(Spool&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    size_ = o.size_;
    read_at_ = o.read_at_;
    error_ = std::move(o.error_);
  }
  return *this;
}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Spool::flush() {
  if (!error_.empty()) return std::unexpected(error_);
  std::size_t done = 0;
  // size_ counts the buffered bytes too: with 1,500,000 appended and 400,000 still buffered,
  // writing starts at 1,100,000.
  const std::uint64_t start = size_ - buffer_.size();
  while (done < buffer_.size()) {
    const ssize_t w = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done, static_cast<off_t>(start + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = errno_text("write a scratch file");
      return std::unexpected(error_);
    }
    // pwrite may take fewer bytes than offered; the loop goes on from there.
    done += static_cast<std::size_t>(w);
  }
  buffer_.clear();
  return {};
}

std::expected<void, std::string> Spool::append(std::string_view bytes) {
  if (!error_.empty()) return std::unexpected(error_);
  buffer_ += bytes;
  size_ += bytes.size();
  if (buffer_.size() >= kBuffer) return flush();
  return {};
}

std::expected<void, std::string> Spool::rewind() {
  if (auto r = flush(); !r) return r;
  read_at_ = 0;
  return {};
}

std::expected<std::size_t, std::string> Spool::read(char* into, std::size_t n) {
  if (!error_.empty()) return std::unexpected(error_);
  for (;;) {
    const ssize_t r = ::pread(fd_, into, n, static_cast<off_t>(read_at_));
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = errno_text("read a scratch file");
      return std::unexpected(error_);
    }
    read_at_ += static_cast<std::uint64_t>(r);
    return static_cast<std::size_t>(r);
  }
}

std::expected<void, std::string> Spool::copy_to(
    const std::function<std::expected<void, std::string>(std::string_view)>& put) {
  if (auto r = rewind(); !r) return r;
  std::vector<char> chunk(kBuffer);
  for (;;) {
    auto n = read(chunk.data(), chunk.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto r = put(std::string_view(chunk.data(), *n)); !r) return r;
  }
}

void SpoolRecordWriter::u64(std::uint64_t v) {
  char b[8];
  // Lowest byte first, whatever the machine's order: 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out_.append(b, 8);
}

void SpoolRecordWriter::text(std::string_view s) {
  u64(s.size());
  out_ += s;
}

// Makes `n` unread bytes available from at_, dropping those already consumed. It reads at least 64
// KiB at a time, so small fields seldom cost a system call. At the end of the spool it returns
// false and leaves error_ empty.
bool SpoolRecordReader::fill(std::size_t n) {
  if (buf_.size() - at_ >= n) return true;
  buf_.erase(0, at_);
  at_ = 0;
  while (buf_.size() < n) {
    const std::size_t want = std::max<std::size_t>(n - buf_.size(), 1 << 16);
    const std::size_t had = buf_.size();
    buf_.resize(had + want);
    auto got = spool_.read(buf_.data() + had, want);
    if (!got) {
      error_ = got.error();
      buf_.resize(had);
      return false;
    }
    buf_.resize(had + *got);
    if (*got == 0) return false;
  }
  return true;
}

bool SpoolRecordReader::u64(std::uint64_t& v) {
  if (!fill(8)) return false;
  v = 0;
  // Without the unsigned char step, a byte of 0x80 or more could sign-extend and set the higher
  // bits.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(buf_[at_ + i])) << (8 * i);
  at_ += 8;
  return true;
}

bool SpoolRecordReader::text(std::string& s) {
  std::uint64_t n = 0;
  if (!u64(n)) return false;
  if (!fill(n)) {
    // A length was read but its bytes are missing, so here the end of the spool is an error.
    if (error_.empty()) error_ = "a scratch record ends early";
    return false;
  }
  s.assign(buf_, at_, n);
  at_ += n;
  return true;
}

}  // namespace halvoren::exports
