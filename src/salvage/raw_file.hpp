#pragma once
// A read-only handle on an evidence file for positioned reads. The file is
// opened O_RDONLY and never mapped: a file cut short while it is read gives
// short reads, never a signal.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace halvoren::salvage {

class RawFile {
 public:
  // The open file and its size from fstat, or the system's message.
  static std::expected<RawFile, std::string> open(const std::filesystem::path& path);
  RawFile(RawFile&& o) noexcept : size(o.size), fd_(o.fd_) { o.fd_ = -1; }
  RawFile& operator=(RawFile&& o) noexcept;
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  ~RawFile();

  int fd() const { return fd_; }
  // Reads up to out.size() bytes at `offset`, retrying short reads; the
  // number read (less at the end of the file), or -1 on an I/O error.
  std::int64_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  std::uint64_t size = 0;

 private:
  explicit RawFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace halvoren::salvage
