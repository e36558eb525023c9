#pragma once
// The opened evidence file: one read-only descriptor kept while the
// evidence is open, and what workers read it through. A worker gets a
// duplicate of that descriptor (reads use pread, so the duplicates never
// disturb each other), so a file replaced at the same path while it is open
// is never read in its place. A re-open by path is checked against the
// first open (device, inode, size, modification time).
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>

#include "src/evidence/evidence_error.hpp"

namespace halvoren::evidence {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

class EvidenceFile {
 public:
  // Opens `path` read-only (never for writing, never locked).
  static std::expected<std::shared_ptr<EvidenceFile>, EvidenceError> open(const std::filesystem::path& path);
  ~EvidenceFile();
  EvidenceFile(const EvidenceFile&) = delete;
  EvidenceFile& operator=(const EvidenceFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  // A descriptor of its own for a worker (a duplicate; the caller closes it).
  std::expected<int, EvidenceError> duplicate() const;
  // Opens the path again; fails with EvidenceChanged when it is no longer
  // the file opened first. The caller closes the descriptor.
  std::expected<int, EvidenceError> reopen_checked() const;

 private:
  EvidenceFile(std::filesystem::path path, int fd, FileIdentity id)
      : path_(std::move(path)), fd_(fd), identity_(id) {}
  std::filesystem::path path_;
  int fd_ = -1;
  FileIdentity identity_;
};

// The identity of an open descriptor.
std::expected<FileIdentity, int> file_identity(int fd);

}  // namespace halvoren::evidence
