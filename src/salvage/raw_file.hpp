#pragma once
// What a salvage run reads: a read-only handle for positioned reads, either
// on a descriptor of the opened evidence file or on bytes in memory (the
// fuzz target, tests). A file is never mapped and never opened again by its
// path: a file cut short while it is read gives short reads, never a
// signal, and a file replaced at its path is never read in its place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvoren::evidence {
class EvidenceFile;
}

namespace halvoren::salvage {

class RawFile {
 public:
  // Takes over a descriptor opened read-only elsewhere (closed with the
  // handle); its size from fstat. A descriptor that is not a regular file,
  // or whose fstat fails, is closed and refused with the system's message.
  static std::expected<RawFile, std::string> adopt(int fd);
  // Bytes in memory, read the same way.
  static RawFile from_bytes(std::vector<std::uint8_t> bytes);
  RawFile(RawFile&& o) noexcept : size(o.size), fd_(o.fd_), bytes_(std::move(o.bytes_)) { o.fd_ = -1; }
  RawFile& operator=(RawFile&& o) noexcept;
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  ~RawFile();

  // Reads up to out.size() bytes at `offset`, retrying short reads; the
  // number read (less at the end of the file), or -1 on an I/O error.
  std::int64_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  std::uint64_t size = 0;

 private:
  explicit RawFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// Where a salvage run reads: the file's name (for texts and custody; it is
// never opened by it) and a function that makes, on the calling thread, a
// handle of its own.
struct SalvageSource {
  std::filesystem::path path;
  std::function<std::expected<RawFile, std::string>()> open;
};

// The opened evidence file: each handle reads a duplicate of its descriptor.
SalvageSource evidence_salvage_source(std::shared_ptr<const evidence::EvidenceFile> file);
// A handle of its own on the opened evidence file.
std::expected<RawFile, std::string> open_raw_file(const evidence::EvidenceFile& file);

}  // namespace halvoren::salvage
