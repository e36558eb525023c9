/*
 * Reads the signature at the start of a file, rejects what is not a PST or OST, and picks the
 * reader route from the version. Failures of opening, reading and recognising the file all become
 * a PstProbeError, so callers handle one error type.
 */
#include "src/evidence/model/pst_probe.hpp"

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "pst/ndb/header.hpp"
#include "pst/ndb/stream.hpp"

namespace halvoren::browser {

PstReaderRoute route_for_version(std::uint16_t wver) {
  // The node database's table of versions.
  switch (ndb::layout_route(wver)) {
    case ndb::LayoutRoute::Ansi: return PstReaderRoute::AnsiOnly;
    case ndb::LayoutRoute::Unicode:
    // Both Unicode layouts share a route; open_probed in pst_store.cpp asks layout_route again to
    // choose the 4k reader.
    case ndb::LayoutRoute::Unicode4k: return PstReaderRoute::UnicodeOnly;
    case ndb::LayoutRoute::UnicodeThenAnsi: break;
  }
  return PstReaderRoute::UnicodeThenAnsi;
}

namespace {
PstProbeError probe_error(const ndb::IoError& e) {
  // A file that ends too early is not an operating system failure, so its error code stays empty.
  if (e.kind() == ndb::IoErrorKind::UnexpectedEof) return PstProbeError{PstProbeErrorKind::ShortFile, {}, e.message()};
  return PstProbeError{PstProbeErrorKind::OpenFailed, std::error_code(e.os_code(), std::generic_category()),
                       e.message()};
}
}  // namespace

std::expected<PstProbe, PstProbeError> probe_pst_stream(ndb::ByteStream& stream) {
  auto sig = ndb::read_file_signature(stream);
  if (!sig) return std::unexpected(probe_error(sig.error()));
  if (!sig->has_magic) {
    // Two digits with a leading zero: a byte of 10 prints as 0A.
    auto hex = [&](std::size_t i) { return fmt::format("{:02X}", sig->magic[i]); };
    std::string text = uicore::fill_placeholders(
        uicore::translate("not a PST/OST file (expected !BDN magic at offset 0, got {p0} {p1} {p2} {p3})"),
        {{"p0", hex(0)}, {"p1", hex(1)}, {"p2", hex(2)}, {"p3", hex(3)}});
    return std::unexpected(PstProbeError{PstProbeErrorKind::NotAPst, {}, std::move(text)});
  }
  PstProbe p;
  p.client_magic = sig->client_magic;
  p.version = sig->version;
  p.route = route_for_version(p.version);
  return p;
}

std::expected<PstProbe, PstProbeError> probe_pst_file(const std::filesystem::path& path) {
  auto stream = ndb::FileStream::open_read_only(path);
  if (!stream) return std::unexpected(probe_error(stream.error()));
  // This stream lives only for the probe; the readers open the file again.
  return probe_pst_stream(**stream);
}

}  // namespace halvoren::browser
