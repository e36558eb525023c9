#pragma once
// Output files are written under a temporary name in the target's folder,
// flushed to disk and renamed over the target. A failed or abandoned write
// leaves the old target untouched and removes the temporary file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace halvoren::platform {

class AtomicFileWriter {
 public:
  static std::expected<AtomicFileWriter, std::string> open(const std::filesystem::path& target);
  AtomicFileWriter(AtomicFileWriter&& o) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();  // abandons the write unless commit() succeeded

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> write(std::string_view text);
  // Cuts what was written back to its first `size` bytes (a piece that
  // failed half-way is taken back); later writes follow them.
  std::expected<void, std::string> truncate(std::uint64_t size);
  // fsync, rename over the target, fsync the folder.
  std::expected<void, std::string> commit();
  // Rename over the target without flushing the file or the folder to
  // disk: for a file the program can do without after a crash (a cache
  // that is checked whole when it is read and made again when it is not).
  // A crash of the program still leaves the old target or the new one.
  std::expected<void, std::string> commit_unflushed();
  // The same, but an existing target is never replaced: the write is
  // abandoned and `exists` is set (numbered names try the next one).
  struct NoReplaceError {
    bool exists = false;
    std::string text;
  };
  std::expected<void, NoReplaceError> commit_no_replace();
  // The bytes written so far flushed to disk now (on a thread of its own,
  // ahead of the commit, which then does not flush them again).
  std::expected<void, std::string> flush_to_disk();
  // commit_no_replace under another name in the same folder. Without
  // `sync_folder` the folder is not flushed: a later commit in that folder
  // (a list of the files written) flushes every rename before it.
  std::expected<void, NoReplaceError> commit_no_replace_as(const std::filesystem::path& target, bool sync_folder);
  void abandon();

  const std::filesystem::path& temp_path() const { return temp_; }
  std::uint64_t bytes_written() const { return written_; }

 private:
  std::expected<void, NoReplaceError> finish(bool replace, bool sync_folder = true, bool flush = true);
  AtomicFileWriter(int fd, std::filesystem::path target, std::filesystem::path temp);
  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::uint64_t written_ = 0;
  bool done_ = false;
  bool flushed_ = false;  // flush_to_disk ran and nothing was written since
};

// Renames `from` to `to` only when nothing is at `to` (RENAME_NOREPLACE,
// or a hard link and an unlink on a file system without it). 0, or the
// errno (EEXIST when `to` exists).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes);

}  // namespace halvoren::platform
