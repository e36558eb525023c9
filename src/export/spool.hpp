#pragma once
// An unnamed scratch file in the system's temporary folder (gone with its
// last handle, never visible under a name): what a long export gathers
// while it runs (its list of rows, the report's lines) waits here instead
// of in memory, and is read back once, in order, when the output is done.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace halvoren::exports {

class Spool {
 public:
  static std::expected<Spool, std::string> create();
  Spool(Spool&& o) noexcept;
  Spool& operator=(Spool&& o) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Appends (buffered); an error stays and every later call returns it.
  std::expected<void, std::string> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }

  // Reading starts again at the first byte (after what was appended is
  // written out). `read` fills up to `n` bytes; 0 at the end.
  std::expected<void, std::string> rewind();
  std::expected<std::size_t, std::string> read(char* into, std::size_t n);
  // Everything from the first byte, a piece at a time.
  std::expected<void, std::string> copy_to(const std::function<std::expected<void, std::string>(std::string_view)>& put);

 private:
  explicit Spool(int fd) : fd_(fd) {}
  std::expected<void, std::string> flush();
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t size_ = 0;
  std::uint64_t read_at_ = 0;
  std::string error_;
};

// Records of length-prefixed fields in a spool: what a writer appends, a
// reader takes back in the same order.
class SpoolRecordWriter {
 public:
  explicit SpoolRecordWriter(std::string& out) : out_(out) {}
  void u64(std::uint64_t v);
  void text(std::string_view s);

 private:
  std::string& out_;
};

class SpoolRecordReader {
 public:
  explicit SpoolRecordReader(Spool& spool) : spool_(spool) {}
  // False at the end of the spool (or on a read error, kept in error()).
  bool u64(std::uint64_t& v);
  bool text(std::string& s);
  const std::string& error() const { return error_; }

 private:
  bool fill(std::size_t n);
  Spool& spool_;
  std::string buf_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace halvoren::exports
