/*
 * Works in two stages: the archive is inflated into one buffer and listed, then files and folders
 * are written in archive order while links are set aside. The links are resolved afterwards, in
 * passes, against the list of paths written so far, which grows with each copy. Entry names and
 * link targets both go through safe_entry_path before a path below the destination is built from
 * them. One running total covers files and link copies, and the first error ends the unpack.
 */
#include "src/attachments/safe_untar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "src/attachments/gzip_inflate.hpp"
#include "src/attachments/tar_reader.hpp"

namespace halvoren::attachments {

namespace fs = std::filesystem;
using K = UntarError::Kind;

namespace {

UntarError unsafe(std::string m) { return {K::Unsafe, std::move(m)}; }

// Parent folders are made here because an archive need not list a folder before the files in it. A
// file already at the path is truncated, so the later of two regular entries with one name wins.
// Empty data leaves an empty file.
std::expected<void, UntarError> write_file(const fs::path& p, std::span<const std::uint8_t> data) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return std::unexpected(UntarError{K::Write, ec.message()});
  // O_NOFOLLOW: a link planted at the path by another process is not followed.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(UntarError{K::Write, std::strerror(errno)});
  std::size_t off = 0;
  while (off < data.size()) {
    // A write may take fewer bytes than asked, so the loop resumes at `off`; a call interrupted by
    // a signal is repeated.
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may change errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      return std::unexpected(UntarError{K::Write, e});
    }
    off += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return std::unexpected(UntarError{K::Write, std::strerror(errno)});
  return {};
}

bool windows_absolute(std::string_view n) {
  if (n.size() >= 3 && std::isalpha(static_cast<unsigned char>(n[0])) && n[1] == ':' && (n[2] == '/' || n[2] == '\\'))
    return true;
  return n.starts_with("\\\\") || n.starts_with("//");
}

// `rel` is already stripped and checked; `target` is still the archive's own text and is checked
// when the link is resolved. `type` is '1' for a hard link, '2' for a symbolic one.
struct Link {
  fs::path rel;
  std::string target;
  char type;
};

}  // namespace

// With strip 1, "pkg/src/a.c" gives "src/a.c", while "pkg/" has no component left and gives
// nothing. A ".." is refused, not resolved, even where "a/../b" would stay inside.
std::expected<std::optional<fs::path>, UntarError> safe_entry_path(std::string_view name, std::uint64_t strip) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  const std::string shown(name);
  if (name[0] == '/' || name[0] == '\\' || windows_absolute(name)) return std::unexpected(unsafe("absolute path: " + shown));
  if (name.size() >= 2 && name[1] == ':') return std::unexpected(unsafe("drive-qualified path: " + shown));
  std::vector<std::string> kept;
  std::size_t at = 0;
  while (at <= name.size()) {
    // Both slashes separate components on every platform, so "a\..\b" is refused like "a/../b".
    std::size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view c = name.substr(at, end - at);
    at = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") return std::unexpected(unsafe("parent traversal: " + shown));
    if (c.size() == 2 && c[1] == ':') return std::unexpected(unsafe("rooted path: " + shown));
    // Sanitizing can change the text, so the result is compared with ".." again.
    std::string text = platform::sanitize_utf8(c);
    if (text == "..") return std::unexpected(unsafe("parent traversal: " + shown));
    kept.push_back(std::move(text));
  }
  if (kept.size() <= strip) return std::nullopt;
  fs::path rel;
  for (std::size_t i = strip; i < kept.size(); ++i) rel /= kept[i];
  return rel;
}

std::expected<std::vector<fs::path>, UntarError> unpack_tar_safely(std::span<const std::uint8_t> archive,
                                                                   const fs::path& destination, std::uint64_t strip) {
  auto tar = inflate_gzip(archive, kUntarInflateLimit);
  if (!tar) {
    // The inflate limit lies above the total ceiling, so hitting it is reported as the ceiling
    // being passed.
    if (tar.error().kind == InflateError::Kind::TooLarge)
      return std::unexpected(unsafe(fmt::format("archive unpacks to more than {} bytes in total", kUntarTotalCeiling)));
    return std::unexpected(UntarError{K::NotGzip, tar.error().message});
  }
  auto entries = read_tar_entries(*tar);
  if (!entries) return std::unexpected(UntarError{K::Malformed, entries.error().message});
  std::vector<fs::path> written;
  std::vector<Link> links;
  std::uint64_t total = 0;
  // The sum sticks at the maximum instead of wrapping round to a small, acceptable value.
  const auto add_total = [&](std::uint64_t n) {
    total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
    return total <= kUntarTotalCeiling;
  };
  for (const TarEntry& e : *entries) {
    // The type is checked before the name, so a special entry fails the unpack even if `strip`
    // would have skipped it.
    switch (e.type) {
      case '0':
      case '5':
      case '1':
      case '2': break;
      default: return std::unexpected(unsafe(fmt::format("archive contains a special entry (type {})", e.type)));
    }
    auto rel = safe_entry_path(e.name, strip);
    if (!rel) return std::unexpected(rel.error());
    if (!*rel) continue;
    const fs::path full = destination / **rel;
    if (e.type == '5') {
      std::error_code ec;
      fs::create_directories(full, ec);
      if (ec) return std::unexpected(UntarError{K::Write, ec.message()});
    } else if (e.type == '0') {
      if (e.size > kUntarFileCeiling)
        return std::unexpected(unsafe(fmt::format("{} unpacks to {} bytes, past the {} ceiling", (*rel)->string(), e.size,
                                                  kUntarFileCeiling)));
      if (!add_total(e.size))
        return std::unexpected(unsafe(fmt::format("archive unpacks to more than {} bytes in total", kUntarTotalCeiling)));
      // The subspan stays in range because read_tar_entries refuses an entry whose data runs past
      // the buffer.
      if (auto w = write_file(full, std::span(*tar).subspan(e.data_offset, e.size)); !w) return std::unexpected(w.error());
      written.push_back(full);
    } else {
      links.push_back({**rel, e.link_name, e.type});
    }
  }
  // A link may point to another link, in any order. With a -> b, b -> c and c a file, the first
  // pass copies b and the second copies a.
  while (!links.empty()) {
    std::vector<Link> pending;
    bool progress = false;
    for (Link& l : links) {
      std::string candidate = l.target;
      if (l.type == '2') {
        const std::string folder = l.rel.parent_path().generic_string();
        if (!folder.empty()) candidate = folder + "/" + l.target;
      }
      // A hard link names its target from the archive's root, so it is stripped like an entry
      // name. A symbolic target is joined to the link's stripped folder and must not be stripped
      // twice: "lib/b" pointing to "a" means "lib/a".
      auto target = safe_entry_path(candidate, l.type == '1' ? strip : 0);
      if (!target) return std::unexpected(target.error());
      if (!*target) continue;
      const fs::path target_full = destination / **target;
      bool found = false;
      for (const fs::path& w : written)
        if (w == target_full) found = true;
      if (!found) {
        pending.push_back(std::move(l));
        continue;
      }
      std::error_code ec;
      // Copies count towards the total: a 400 MiB file with two links would reach 1200 MiB, and
      // the second copy is refused.
      const auto size = fs::file_size(target_full, ec);
      if (!ec && !add_total(size))
        return std::unexpected(unsafe(fmt::format("archive unpacks to more than {} bytes in total", kUntarTotalCeiling)));
      const fs::path link_full = destination / l.rel;
      fs::create_directories(link_full.parent_path(), ec);
      if (ec) return std::unexpected(UntarError{K::Write, ec.message()});
      fs::copy_file(target_full, link_full, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(UntarError{K::Write, ec.message()});
      written.push_back(link_full);
      progress = true;
    }
    // A pass that copies nothing cannot help the next one, so a missing target or a cycle ends
    // here instead of looping for ever.
    if (!pending.empty() && !progress)
      return std::unexpected(unsafe(fmt::format("{} links to {}, which this archive did not write",
                                                pending.front().rel.string(), pending.front().target)));
    links = std::move(pending);
  }
  return written;
}

}  // namespace halvoren::attachments
