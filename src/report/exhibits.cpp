/*
 * Names a report's attachments folder and exhibit files, and writes those files so that an
 * unfinished one does not stay behind. attachments_folder_for looks for a folder not yet in use
 * beside the report, and exhibit_file_name builds a name from the message, the position and the
 * stored name. ExhibitFile::create then opens the file, write is called block by block and commit
 * keeps it; an object destroyed before commit removes its file.
 */
#include "src/report/exhibits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/helpers.hpp"
#include "src/report/text_wrap.hpp"

namespace halvoren::report {
namespace fs = std::filesystem;

bool folder_in_use(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  fs::directory_iterator it(path, ec);
  if (ec) return false;
  return it != fs::directory_iterator();
}

fs::path attachments_folder_for(const fs::path& report) {
  std::string stem = report.stem().string();
  if (stem.empty() || !platform::is_valid_utf8(stem)) stem = "report";
  const fs::path parent = report.parent_path();
  const fs::path first = parent / (stem + " attachments");
  if (!folder_in_use(first)) return first;
  for (int n = 2; n <= 9999; ++n) {
    fs::path candidate = parent / fmt::format("{} attachments ({})", stem, n);
    if (!folder_in_use(candidate)) return candidate;
  }
  return first;
}

std::string exhibit_file_name(std::uint64_t message, std::uint64_t position, std::string_view name) {
  std::u32string u = platform::utf8_to_utf32(uicore::sanitize_file_name_strict(name));
  std::size_t a = 0, b = u.size();
  while (a < b && is_report_white_space(u[a])) ++a;
  while (b > a && is_report_white_space(u[b - 1])) --b;
  while (b > a && u[b - 1] == U'.') --b;
  u = u.substr(a, b - a);
  if (u.empty()) u = U"attachment";
  if (u.size() > kExhibitNameMaxChars) u.resize(kExhibitNameMaxChars);
  std::string out = fmt::format("{:04}-{:02} ", message, position);
  // Stops before the character that would pass the byte limit. After an 8-byte prefix such as
  // "0003-01 ", a name of three-byte characters keeps 77 of them, 239 bytes in all, since a 78th
  // would make 242.
  for (char32_t c : u) {
    std::string one;
    platform::append_utf8(one, c);
    if (out.size() + one.size() > kExhibitNameMaxBytes) break;
    out += one;
  }
  return out;
}

std::expected<ExhibitFile, std::string> ExhibitFile::create(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(std::string("file exists"));
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return ExhibitFile(fd, path);
}

// The moved-from object ends with no descriptor and kept_ set, so its destructor neither closes
// nor deletes the file that now belongs to the new object.
ExhibitFile::ExhibitFile(ExhibitFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), kept_(o.kept_) {
  o.fd_ = -1;
  o.kept_ = true;
}

ExhibitFile::~ExhibitFile() { abandon(); }

void ExhibitFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!kept_) {
    std::error_code ec;
    fs::remove(path_, ec);
    kept_ = true;
  }
}

std::expected<void, std::string> ExhibitFile::write(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> ExhibitFile::commit() {
  const int closed = ::close(fd_);
  // The descriptor is given up even when close fails, so abandon() below only deletes the file.
  // The error text is taken before that call, as removing the file may change errno.
  fd_ = -1;
  if (closed != 0) {
    std::string e = std::error_code(errno, std::generic_category()).message();
    abandon();
    return std::unexpected(e);
  }
  kept_ = true;
  return {};
}

}  // namespace halvoren::report
