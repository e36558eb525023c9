/*
 * Opens an evidence file read-only, records its identity from the open descriptor and hands out
 * further descriptors. A duplicate refers to the same open file, while a re-open goes by path and
 * is compared with the recorded identity first.
 */
#include "src/evidence/evidence_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvoren::evidence {
namespace {

EvidenceError cannot_open(const std::filesystem::path& path, int err) {
  return evidence_error(EvidenceErrorKind::CannotOpen, {{"path", path.string()}, {"reason", std::strerror(err)}});
}

}  // namespace

std::expected<FileIdentity, int> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  return id;
}

std::expected<std::shared_ptr<EvidenceFile>, EvidenceError> EvidenceFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(cannot_open(path, errno));
  // Asking the descriptor, not the path, ties the identity to the file actually opened. The error
  // number is kept in the result, so the close below cannot overwrite it.
  auto id = file_identity(fd);
  if (!id) {
    ::close(fd);
    return std::unexpected(cannot_open(path, id.error()));
  }
  return std::shared_ptr<EvidenceFile>(new EvidenceFile(path, fd, *id));
}

EvidenceFile::~EvidenceFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<int, EvidenceError> EvidenceFile::duplicate() const {
  // A plain dup would drop the close-on-exec flag.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(cannot_open(path_, errno));
  return fd;
}

std::expected<int, EvidenceError> EvidenceFile::reopen_checked() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(cannot_open(path_, errno));
  auto id = file_identity(fd);
  // An identity that cannot be read counts as changed too.
  if (!id || !(*id == identity_)) {
    ::close(fd);
    return std::unexpected(evidence_error(EvidenceErrorKind::EvidenceChanged, {{"path", path_.string()}}));
  }
  return fd;
}

}  // namespace halvoren::evidence
