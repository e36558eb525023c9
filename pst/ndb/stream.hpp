#pragma once
// Byte streams the node database reads through.
//
// Evidence is read through FileStream::open_read_only (O_RDONLY); images in
// memory through MemoryStream. Only files the system writes itself are
// opened with FileStream::open_for_update, and only those can ever be
// written by the write pass.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pst/ndb/error.hpp"

namespace halvoren::ndb {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads exactly out.size() bytes at the current position; running short is
  // the end-of-data error "failed to fill whole buffer".
  virtual IoResult<void> read_exact(std::span<std::uint8_t> out) = 0;
  // Moves to an absolute offset (beyond the end is allowed; the next read fails).
  virtual IoResult<void> seek(std::uint64_t offset) = 0;
  virtual std::uint64_t position() const = 0;
  // The number of bytes in the stream, when it can be told.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
  // Writes all bytes at the current position. Read-only streams refuse.
  virtual IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  virtual IoResult<void> flush();
  virtual bool writable() const { return false; }
};

// A file on disk, read with pread/pwrite at an explicit position.
class FileStream final : public ByteStream {
 public:
  // Opens for reading only (O_RDONLY | O_CLOEXEC): the form used for evidence.
  static IoResult<std::unique_ptr<FileStream>> open_read_only(const std::filesystem::path& path);
  // Opens an existing file for reading and writing: only for files the
  // system has written itself (the PST export), never for evidence.
  // With `sync_on_flush` false, flush() does not wait for the disk: for a
  // file that has no name yet and that its owner makes durable once before
  // giving it one.
  static IoResult<std::unique_ptr<FileStream>> open_for_update(const std::filesystem::path& path,
                                                               bool sync_on_flush = true);
  // Takes over a descriptor opened read-only elsewhere (it is closed with
  // the stream). Reads use pread, so duplicates of one descriptor on other
  // threads never disturb each other's position.
  static std::unique_ptr<FileStream> adopt_read_only(int fd);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  IoResult<void> read_exact(std::span<std::uint8_t> out) override;
  IoResult<void> seek(std::uint64_t offset) override;
  std::uint64_t position() const override { return pos_; }
  std::optional<std::uint64_t> size() const override;
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
  IoResult<void> flush() override;
  bool writable() const override { return writable_; }

 private:
  FileStream(int fd, bool writable, bool sync_on_flush = true)
      : fd_(fd), writable_(writable), sync_on_flush_(sync_on_flush) {}
  IoResult<void> read_direct(std::span<std::uint8_t> out);
  int fd_ = -1;
  bool writable_ = false;
  bool sync_on_flush_ = true;
  std::uint64_t pos_ = 0;
  // Read-ahead for small reads that follow one another forward (a message's
  // blocks usually lie close together): one read of kWindowBytes serves the
  // next ones from memory. Kept only for read-only streams; a read that
  // does not follow closely is made as asked, so scattered lookups copy no
  // more than they need.
  static constexpr std::size_t kWindowBytes = std::size_t{64} << 10;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::size_t window_size_ = 0;   // bytes of window_ that hold file data
  std::uint64_t last_end_ = ~std::uint64_t{0};  // end of the previous read
};

// An image in memory. Counts its reads so tests can check which pages a
// lookup touched. A writable MemoryStream shares its bytes through bytes().
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> bytes, bool writable = false);
  explicit MemoryStream(std::shared_ptr<std::vector<std::uint8_t>> bytes, bool writable = false);

  IoResult<void> read_exact(std::span<std::uint8_t> out) override;
  IoResult<void> seek(std::uint64_t offset) override;
  std::uint64_t position() const override { return pos_; }
  std::optional<std::uint64_t> size() const override { return bytes_->size(); }
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
  bool writable() const override { return writable_; }

  const std::shared_ptr<std::vector<std::uint8_t>>& bytes() const { return bytes_; }
  // Number of read_exact calls and the offset of each, since the last reset.
  std::size_t read_count() const { return read_offsets_.size(); }
  const std::vector<std::uint64_t>& read_offsets() const { return read_offsets_; }
  void reset_read_log() { read_offsets_.clear(); }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> bytes_;
  bool writable_ = false;
  std::uint64_t pos_ = 0;
  std::vector<std::uint64_t> read_offsets_;
};

}  // namespace halvoren::ndb
