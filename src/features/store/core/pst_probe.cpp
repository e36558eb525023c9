/*
 * Reads the first bytes of a file and decides which reader should try it. probe_pst_file fills the
 * signature buffer, checks the magic and hands the version to route_for_version; each failure ends
 * the probe with its own kind and text.
 */
#include "src/features/store/core/pst_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "pst/ndb/header.hpp"

namespace halvoren::browser {

// For example, versions 14 and 15 give AnsiOnly, 23 and 36 give UnicodeOnly, and 19 gives
// UnicodeThenAnsi.
PstReaderRoute route_for_version(std::uint16_t wver) {
  // The node database's table of versions.
  switch (ndb::layout_route(wver)) {
    case ndb::LayoutRoute::Ansi: return PstReaderRoute::AnsiOnly;
    case ndb::LayoutRoute::Unicode:
    case ndb::LayoutRoute::Unicode4k: return PstReaderRoute::UnicodeOnly;
    case ndb::LayoutRoute::UnicodeThenAnsi: break;
  }
  return PstReaderRoute::UnicodeThenAnsi;
}

std::expected<PstProbe, PstProbeError> probe_pst_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(PstProbeError{PstProbeErrorKind::OpenFailed, ec, ec.message()});
  }
  std::uint8_t b[ndb::kFileSignatureSize];
  std::size_t got = 0;
  while (got < sizeof b) {
    // pread may return fewer bytes than asked, so each round continues at offset got; an
    // interrupting signal only repeats the read.
    const ssize_t n = ::pread(fd, b + got, sizeof b - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is copied before close, which may change it.
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(PstProbeError{PstProbeErrorKind::OpenFailed, ec, ec.message()});
    }
    // End of file; the length check after the loop turns it into ShortFile.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof b) {
    return std::unexpected(PstProbeError{PstProbeErrorKind::ShortFile, {}, "failed to fill whole buffer"});
  }
  const ndb::FileSignature sig = ndb::read_file_signature(b);
  if (!sig.has_magic) {
    auto hex = [](unsigned char c) { return fmt::format("{:02X}", c); };
    std::string text = uicore::fill_placeholders(
        uicore::translate("not a PST/OST file (expected !BDN magic at offset 0, got {p0} {p1} {p2} {p3})"),
        {{"p0", hex(b[0])}, {"p1", hex(b[1])}, {"p2", hex(b[2])}, {"p3", hex(b[3])}});
    return std::unexpected(PstProbeError{PstProbeErrorKind::NotAPst, {}, std::move(text)});
  }
  // Filled only once the magic matched, since the other fields mean nothing without it.
  PstProbe p;
  p.client_magic = sig.client_magic;
  p.version = sig.version;
  p.route = route_for_version(p.version);
  return p;
}

}  // namespace halvoren::browser
