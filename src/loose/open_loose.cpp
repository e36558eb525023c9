/*
 * Routes a request for one message to the reader for its kind and brings the readers' different
 * errors to LooseError. Messages come from a path, an already open evidence file, bytes in memory
 * or a salvaged place in an archive. For single files, open_single_message_bytes is the common end
 * of the opening functions and fills in the hash, custody fields and size. build_loose_source_view
 * then makes the text shown as a message's source, from the file itself or from the parsed parts.
 */
#include "src/loose/open_loose.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/utf.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/msg.hpp"
#include "src/loose/olm.hpp"

namespace halvoren::loose {

namespace {
// A template so that a path and an open evidence file share the same checks; the argument's type
// picks the olm_read_message overload. A missing member name is an error, as an archive alone does
// not say which message is meant.
template <class Archive>
std::expected<ParsedEmail, LooseError> read_member(const Archive& archive, const std::optional<std::string>& olm_member) {
  if (!olm_member) return std::unexpected(loose_reader_failed("OLM message re-read without its archive member name"));
  auto m = olm_read_message(archive, *olm_member);
  if (!m) return std::unexpected(loose_reader_failed(m.error().display()));
  return std::move(*m);
}
}  // namespace

std::expected<ParsedEmail, LooseError> open_loose_message(const std::filesystem::path& path, LooseMessageKind kind,
                                                           const std::optional<std::string>& olm_member) {
  switch (kind) {
    case LooseMessageKind::Msg: return read_msg_file(path);
    case LooseMessageKind::Eml: return read_eml_file(path);
    case LooseMessageKind::Olm: return read_member(path, olm_member);
  }
  // Reached only by a value that matches no case above.
  return std::unexpected(loose_reader_failed("unknown message kind"));
}

std::expected<ParsedEmail, LooseError> open_olm_member(const evidence::EvidenceFile& archive,
                                                       const std::optional<std::string>& olm_member) {
  return read_member(archive, olm_member);
}

namespace {
// Takes over `fd` and closes it both when fstat fails and after the read, so callers must hand in
// a descriptor of their own and not use it again.
std::expected<ParsedEmail, LooseError> read_salvaged(int fd, const SalvagedOlmPlace& place) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // The text is taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(loose_reader_failed("salvaged OLM message: " + why));
  }
  // No lookup is passed, so only attachments listed in `place.attachment_members` can get their
  // bytes; others carry a reason instead.
  auto r = read_salvaged_olm_message(fd, static_cast<std::uint64_t>(st.st_size), place);
  ::close(fd);
  if (!r) return std::unexpected(loose_reader_failed("salvaged OLM message: " + r.error().text));
  return std::move(r->message);
}
}  // namespace

std::expected<ParsedEmail, LooseError> open_salvaged_olm_message(const evidence::EvidenceFile& archive,
                                                                 const SalvagedOlmPlace& place) {
  // read_salvaged closes what it is given, so it gets a duplicate and the archive's own descriptor
  // stays open.
  auto fd = archive.duplicate();
  if (!fd) return std::unexpected(loose_reader_failed("salvaged OLM message: " + evidence::evidence_error_text(fd.error())));
  return read_salvaged(*fd, place);
}

std::expected<ParsedEmail, LooseError> open_salvaged_olm_message(const std::filesystem::path& archive,
                                                                 const SalvagedOlmPlace& place) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(loose_reader_failed("salvaged OLM message: " + std::string(std::strerror(errno))));
  return read_salvaged(fd, place);
}

std::expected<ParsedEmail, LooseError> parse_loose_bytes(std::span<const std::uint8_t> bytes,
                                                          const std::filesystem::path& path, LooseMessageKind kind) {
  switch (kind) {
    case LooseMessageKind::Msg: return parse_msg_bytes(bytes, path);
    case LooseMessageKind::Eml: return parse_eml_bytes(bytes, path);
    // An archive holds many messages and needs a member name, which this function has no way to
    // take, so it ends in the error below.
    case LooseMessageKind::Olm: break;
  }
  return std::unexpected(loose_reader_failed("an OLM archive is not a loose message file"));
}

// Takes the outcome of the read rather than plain bytes, so a failed read still yields a result
// with its label, custody fields and file name, and the reason in `message`. The hash is set
// whenever the bytes were read, even if parsing them then fails.
SingleMessageOpen open_single_message_bytes(const std::filesystem::path& path, LooseMessageKind kind,
                                            std::expected<std::vector<std::uint8_t>, std::string> bytes) {
  SingleMessageOpen r;
  if (bytes) {
    // The hash shown is of exactly what is parsed and shown.
    r.sha256 = sha256_hex(*bytes);
    r.message = parse_loose_bytes(*bytes, path, kind);
    if (r.message) r.message->file_size = bytes->size();
  } else {
    r.message = std::unexpected(loose_reader_failed(std::move(bytes.error())));
  }
  r.kind_label = std::string(kind_label(kind));
  r.custody_action = kind == LooseMessageKind::Msg ? "OPEN_MSG" : "OPEN_EML";
  // A path that path_utf8 cannot give as text leaves this empty rather than failing the open.
  r.custody_target = path_utf8(path).value_or("");
  r.file_name = path_utf8(path.filename()).value_or("");
  if (r.message) {
    r.evidence_size = r.message->file_size;
    // Zero is what empty input leaves here, so the file system is asked instead; if that fails
    // too, the size stays 0.
    if (r.evidence_size == 0) {
      std::error_code ec;
      auto sz = std::filesystem::file_size(path, ec);
      r.evidence_size = ec ? 0 : sz;
    }
  }
  return r;
}

SingleMessageOpen open_single_message_file(const std::filesystem::path& path, LooseMessageKind kind) {
  return open_single_message_bytes(path, kind, read_evidence_file(path));
}

SingleMessageOpen open_single_message_file(const std::shared_ptr<const evidence::EvidenceFile>& file,
                                           const std::filesystem::path& path, LooseMessageKind kind) {
  // Without an open file the path is read instead, and `r.file` is left unset.
  if (!file) return open_single_message_file(path, kind);
  SingleMessageOpen r = open_single_message_bytes(path, kind, read_evidence_file(*file));
  // Shares ownership, so the evidence file stays open as long as the result is kept.
  r.file = file;
  return r;
}

// Tries the sources in order: the start of the original file for Eml, then the parsed headers
// joined to a body, then a fixed notice when there are no headers. `is_original` is set only for
// the first.
LooseSourceView build_loose_source_view(const std::filesystem::path& path, LooseMessageKind kind, const ParsedEmail& m,
                                        const std::shared_ptr<const evidence::EvidenceFile>& file) {
  LooseSourceView v;
  if (kind == LooseMessageKind::Eml && (file || !path.empty())) {
    // The open file is preferred to the path when both are given. At most kRawSourceBytes are
    // read, and `file_size` and `complete` tell how much of the file that is.
    if (auto prefix = file ? read_evidence_prefix(*file, kRawSourceBytes) : read_evidence_prefix(path, kRawSourceBytes)) {
      v.text = platform::sanitize_utf8(
          std::string_view(reinterpret_cast<const char*>(prefix->bytes.data()), prefix->bytes.size()));
      v.origin = LooseSourceView::Origin::OriginalEml;
      v.is_original = true;
      v.file_size = prefix->file_size;
      v.complete = !prefix->truncated;
      v.caption = kSourceCaptionOriginal;
      if (prefix->truncated) v.caption += kSourceCaptionOriginalCut;
      return v;
    }
    // A file that cannot be read falls back to the rebuilt header block.
  }
  std::string_view headers = m.raw_headers ? std::string_view(*m.raw_headers) : std::string_view();
  // A body alone is not shown: with blank headers the notice is returned even if the message has
  // text.
  if (is_blank(headers)) {
    v.text = kSourceNotAvailable;
    v.caption = kSourceCaptionNoHeaders;
    return v;
  }
  // Trailing white space is dropped so that the separator added below leaves just one blank line
  // before the body.
  while (!headers.empty() && (headers.back() == ' ' || headers.back() == '\t' || headers.back() == '\r' || headers.back() == '\n'))
    headers.remove_suffix(1);
  v.origin = LooseSourceView::Origin::Headers;
  v.caption = kind == LooseMessageKind::Msg ? kSourceCaptionMsg : kind == LooseMessageKind::Olm ? kSourceCaptionOlm : kSourceCaptionEml;
  std::string body;
  // The plain text body comes first, then the HTML source; a blank one counts as absent.
  if (m.text_body && !is_blank(*m.text_body)) body = *m.text_body;
  else if (m.html_body && !is_blank(*m.html_body)) body = *m.html_body;
  else body = "(no body stream)";
  if (body.size() > kRawSourceBytes) {
    // The cut moves back while it stands on a UTF-8 continuation byte. If a 3-byte character
    // starts one byte before the limit, the cut lands on its second byte, steps back once and
    // drops the whole character. The size check above keeps `body[cut]` in range.
    std::size_t cut = kRawSourceBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
    body += "\r\n\r\n(body truncated for display)";
    v.body_truncated = true;
  }
  // The limit applies to the body alone; the headers are added whole, so the text can be longer
  // than kRawSourceBytes.
  v.text = std::string(headers) + "\r\n\r\n" + body;
  return v;
}

}  // namespace halvoren::loose
