#pragma once
// The first step of opening a PST or OST: read its first 12 bytes and choose
// the reader by the format version (wVer at offset 10).
//
//   14, 15         the ANSI reader only
//   23, 36         the Unicode reader only
//   anything else  the Unicode reader, then the ANSI reader; when both fail
//                  the Unicode reader's error is the one reported
//
// The file is opened O_RDONLY; nothing is ever written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace halvoren::ndb {
class ByteStream;
}

namespace halvoren::browser {

enum class PstReaderRoute { AnsiOnly, UnicodeOnly, UnicodeThenAnsi };

enum class PstProbeErrorKind {
  OpenFailed,  // the operating system's error of the open or the read
  ShortFile,   // fewer than 12 bytes: "failed to fill whole buffer"
  NotAPst,     // no "!BDN" magic: the translated not-a-PST text
};

struct PstProbeError {
  PstProbeErrorKind kind = PstProbeErrorKind::OpenFailed;
  std::error_code os_error;
  std::string text;  // display text
};

struct PstProbe {
  std::uint16_t client_magic = 0;  // wMagicClient, offset 8
  std::uint16_t version = 0;       // wVer, offset 10
  PstReaderRoute route = PstReaderRoute::UnicodeThenAnsi;
};

PstReaderRoute route_for_version(std::uint16_t wver);

// Reads the file signature through the node database (exactly 12 bytes from
// offset 0, interrupted reads retried) and names the route.
std::expected<PstProbe, PstProbeError> probe_pst_stream(ndb::ByteStream& stream);
std::expected<PstProbe, PstProbeError> probe_pst_file(const std::filesystem::path& path);

// Runs the readers of a route. `open_unicode` and `open_ansi` take nothing
// and return std::expected<T, E>; the result is the first success, or the
// error the rule above names.
template <class OpenUnicode, class OpenAnsi>
auto open_by_route(PstReaderRoute route, OpenUnicode&& open_unicode, OpenAnsi&& open_ansi)
    -> decltype(open_unicode()) {
  switch (route) {
    case PstReaderRoute::AnsiOnly:
      return open_ansi();
    case PstReaderRoute::UnicodeOnly:
      return open_unicode();
    case PstReaderRoute::UnicodeThenAnsi:
      break;
  }
  auto unicode = open_unicode();
  if (unicode.has_value()) return unicode;
  auto ansi = open_ansi();
  if (ansi.has_value()) return ansi;
  return unicode;
}

}  // namespace halvoren::browser
