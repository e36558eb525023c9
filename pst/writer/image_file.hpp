#pragma once
// The file a new PST is streamed into. It is made unnamed (O_TMPFILE) in
// the target's folder, so a killed process leaves nothing behind; only a
// successful commit links it under a temporary name and renames it over
// the target (or, in never-replace mode, beside no existing file).
// Writes go through one sequential buffer: blocks and pages arrive in
// rising offsets, so the file is written front to back. The first failed
// write sticks: every later call returns the same error, which names the
// target.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pst/writer/encoders.hpp"

namespace halvoren::writer {

// What a commit may do to an existing target.
enum class ReplaceMode : std::uint8_t { Replace, NeverReplace };

class ImageFile {
 public:
  // A new unnamed file in the target's folder (a named temporary file that
  // is removed again where the file system lacks O_TMPFILE).
  static IoResult<ImageFile> create(const std::filesystem::path& target);
  ImageFile() = default;  // not open; every call fails
  ImageFile(ImageFile&& o) noexcept;
  ImageFile& operator=(ImageFile&& o) noexcept;
  ImageFile(const ImageFile&) = delete;
  ~ImageFile();

  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Hands `fill` the `size` bytes at `offset`, zeroed, to write in place
  // (in the write buffer, with no copy of their own). With `zeroed` false
  // they are handed as they are, and `fill` writes every one of them.
  IoResult<void> fill_at(std::uint64_t offset, std::size_t size,
                         const std::function<void(std::span<std::uint8_t>)>& fill, bool zeroed = true);
  // Forgets everything written at or after `offset` (a failed message).
  IoResult<void> truncate(std::uint64_t offset);
  IoResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  IoResult<void> flush();
  // Gives the write buffer's memory back (a file that is only read from now on).
  void release_buffer() { Buffer().swap(buffer_); }
  std::uint64_t end() const { return buffer_start_ + buffer_.size(); }
  // A path that opens this file again while it is unnamed.
  std::filesystem::path reopen_path() const;
  // fsync, name it, rename into place, fsync the folder. `beside_sync`,
  // when given, runs on a thread of its own while the file is made durable
  // (every byte is written by then), with a path that opens the file; it
  // has ended before the file is named, whether the commit succeeds or not.
  IoResult<void> commit(ReplaceMode mode, const std::function<void(const std::filesystem::path&)>& beside_sync = {});
  const std::filesystem::path& target() const { return target_; }
  // The error of a failed system call, naming the target.
  IoError failure(const std::string& reason);
  // Makes an error of a helper file (a spilled run) this file's own.
  void fail_with(const IoError& e) {
    if (!failed_) failed_ = e;
  }

 private:
  ImageFile(int fd, std::filesystem::path target, std::optional<std::filesystem::path> named);
  // The buffer's bytes for [offset, offset + size), at or after the
  // buffer's start; a large forward gap starts a new buffer.
  IoResult<std::uint8_t*> buffered(std::uint64_t offset, std::size_t size, bool zero);
  void close_and_remove();

  // Bytes the buffer grows by are left as they are (a resize does not zero
  // them): what must be zero is zeroed where the buffer grows.
  template <class T>
  struct GrowUnzeroed : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = GrowUnzeroed<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };
  using Buffer = std::vector<std::uint8_t, GrowUnzeroed<std::uint8_t>>;

  int fd_ = -1;
  std::filesystem::path target_;
  std::optional<std::filesystem::path> named_;  // the fallback's temporary name
  Buffer buffer_;
  std::uint64_t buffer_start_ = 0;
  std::optional<IoError> failed_;
};

}  // namespace halvoren::writer
