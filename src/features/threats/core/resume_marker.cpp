/*
 * Keeps, in one small file per evidence key, the two numbers of the attachment being parsed, so
 * that they outlive a process that ends in the middle. The constructor reads what is in the file
 * before anything is written; after that each attachment overwrites it and the end of the message
 * empties it.
 */
#include "src/features/threats/core/resume_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "src/checkpoints/fingerprint.hpp"

namespace halvoren::threats {

namespace fs = std::filesystem;

namespace {

// The whole text must be one decimal number that fits 32 bits: "12x", "-1" and an overflowing
// value all give none.
std::optional<std::uint32_t> number(std::string_view s) {
  std::uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// "12 5" gives node 12 and attachment 5. The split is at the first space, so a second space or a
// trailing line break makes the second number fail.
std::optional<MarkedAttachment> parse_resume_marker(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto node = number(text.substr(0, space));
  auto att = number(text.substr(space + 1));
  if (!node || !att) return std::nullopt;
  return MarkedAttachment{*node, *att};
}

std::optional<fs::path> resume_marker_path(std::string_view key) {
  // The key becomes part of a file name, so one with a slash is refused and the file stays in its
  // folder.
  if (key.empty() || key.find('/') != std::string_view::npos || key == "." || key == "..") return std::nullopt;
  auto dir = checkpoints::threat_checkpoints_dir();
  if (!dir) return std::nullopt;
  return *dir / ("threat-reading-" + std::string(key));
}

ResumeMarker::ResumeMarker(std::string_view key) {
  auto path = resume_marker_path(key);
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  // Opened without O_TRUNC, so the earlier run's text survives for the read below; O_NOFOLLOW
  // makes a symbolic link in the file's place fail to open.
  fd_ = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  // Two 32-bit numbers and a space take at most 21 bytes.
  char buf[64];
  const ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
  if (n > 0) left_ = parse_resume_marker(std::string_view(buf, static_cast<std::size_t>(n)));
}

ResumeMarker::~ResumeMarker() {
  if (fd_ >= 0) ::close(fd_);
}

void ResumeMarker::reading(MarkedAttachment a) {
  if (fd_ < 0) return;
  const std::string text = std::to_string(a.node_id) + " " + std::to_string(a.attachment_id);
  // Written over the old text and then cut to length: "12 5" over "100 27" would otherwise read
  // "12 527".
  if (::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
    (void)::ftruncate(fd_, static_cast<off_t>(text.size()));
  dirty_ = true;
}

void ResumeMarker::message_done() {
  // Until reading() has written something, an earlier run's marker stays in the file.
  if (fd_ < 0 || !dirty_) return;
  (void)::ftruncate(fd_, 0);
  dirty_ = false;
}

}  // namespace halvoren::threats
