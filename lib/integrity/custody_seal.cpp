/*
 * Seals custody log segments with an Ed25519 signature and verifies them, singly or as a chain per
 * evidence key. Finalizing locks the segment, appends a FINALIZE line, signs the file so far,
 * appends a footer and records the segment number and signature hash as the installation's chain
 * head. Verification locates the footer in the raw bytes, checks signature and footer text, then
 * joins segments through headers that quote the predecessor's signature. The recorded head reveals
 * segments deleted from the end. Time-stamp tokens are tied to the same signature hash, and a
 * report lists segments a run left unsealed.
 */
#include "lib/integrity/custody_seal.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_key.hpp"
#include "lib/integrity/hashing.hpp"
#include <map>
#include "lib/platform/folders.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::integrity {
namespace fs = std::filesystem;

namespace {

// The writer and the parsers share these prefixes and match them byte for byte, trailing space
// included. Changing one would make segments that are already sealed unreadable as sealed.
constexpr std::string_view kSignedBytes = "SIGNED_BYTES: ";
constexpr std::string_view kPubkeyFp = "PUBKEY_FP: ";
constexpr std::string_view kSignature = "SIGNATURE: ";
// Both hint lines are part of the exact footer text that verify_bytes expects. A changed word here
// would turn existing good seals into "altered footer" verdicts.
constexpr std::string_view kHint1 =
    "# To verify: take the first SIGNED_BYTES bytes of this file, then run";
constexpr std::string_view kHint2 =
    "# ed25519 verify(pubkey=PUBKEY_FP, sig=SIGNATURE, msg=those_bytes).";
constexpr std::string_view kPrevSignature = "# Previous segment signature: ";

std::string trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Drops the LF and at most one CR before it. Empty lines are kept, but a final LF adds no empty
// line: "a\r\n\nb\n" gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

// Reads with pread from offset 0, so the descriptor's own position neither matters nor moves. The
// size is taken once at the start: bytes appended later are not included, and a file that shrinks
// meanwhile gives a shorter result instead of trailing zeros.
std::expected<std::string, std::error_code> read_fd_whole(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// write may take only part of the data or be interrupted by a signal, so the loop goes on from
// what was accepted. On an error, the part already written stays in the file.
std::expected<void, std::error_code> write_all(int fd, std::string_view s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

CustodyError io(std::error_code ec) { return {CustodyError::Kind::Io, ec.message()}; }
CustodyError msg(std::string text) { return {CustodyError::Kind::Message, std::move(text)}; }

// Reads the seal back from a segment that is already finalized, without checking the signature.
// Later lines overwrite earlier ones, so the last match of each kind wins, which favours the
// footer over similar text further up.
std::expected<CustodySeal, CustodyError> existing_seal(const fs::path& path,
                                                       const std::string& bytes) {
  CustodySeal seal;
  seal.path = path;
  std::optional<std::string> sig, fp, signed_text;
  for (const auto& line : split_lines(platform::sanitize_utf8(bytes))) {
    // The shortest prefix, "SIGNATURE: " or "PUBKEY_FP: ", has 11 characters, so a line of 10 or
    // fewer cannot match.
    if (line.size() <= 10) continue;
    if (starts_with(line, kSignature)) sig = trim(line.substr(kSignature.size()));
    if (starts_with(line, kPubkeyFp)) {
      std::string rest = trim(line.substr(kPubkeyFp.size()));
      // The line holds fingerprint:key, and only the part before the colon is kept. Without a
      // colon, find gives npos and the whole text is taken.
      fp = rest.substr(0, rest.find(':'));
    }
    if (starts_with(line, kSignedBytes)) signed_text = trim(line.substr(kSignedBytes.size()));
  }
  if (!signed_text) return std::unexpected(msg("log marked finalized but SIGNED_BYTES line missing"));
  std::uint64_t s = 0;
  auto [p, ec] = std::from_chars(signed_text->data(), signed_text->data() + signed_text->size(), s);
  // The number must fill the whole field: "500x", an empty field and a value beyond 64 bits are
  // all refused.
  if (ec != std::errc() || p != signed_text->data() + signed_text->size() || signed_text->empty())
    return std::unexpected(msg("log marked finalized but SIGNED_BYTES is not a number"));
  if (!sig || sig->empty()) return std::unexpected(msg("log marked finalized but signature line missing"));
  seal.signature = *sig;
  // A missing PUBKEY_FP line is tolerated and gives an empty fingerprint, while a missing length
  // or signature is an error.
  seal.fingerprint = fp.value_or("");
  seal.signed_bytes = s;
  return seal;
}

// Unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_count(std::string_view t) {
  // from_chars accepts no plus sign itself, so one is removed here; "+12" gives 12, while "++12"
  // and "-12" give nothing.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Leaves fingerprint, signed length and signature at their defaults. verify_custody_chain relies
// on the empty signature to know that there is nothing to compare with the next segment's header.
SegmentVerdict invalid(std::string reason) {
  SegmentVerdict v;
  v.kind = SegmentVerdict::Kind::Invalid;
  v.reason = std::move(reason);
  return v;
}

}  // namespace

// Hashes the raw key bytes and keeps the first 32 hex digits, which is 128 bits of the SHA-256.
// finalize_custody_log writes the key's recorded fingerprint, and verify_bytes recomputes it here,
// so both must use the same form.
std::string custody_key_fingerprint(const Ed25519PublicKey& key) {
  return sha256_hex(std::span<const std::uint8_t>(key.data(), key.size())).substr(0, 32);
}

// Asking for the seed can create the signing key as a side effect when there is none yet.
std::expected<Ed25519Seed, std::string> custody_signing_seed() {
  auto key = load_or_create_custody_signing_key();
  if (!key) return std::unexpected(key.error());
  return key->seed;
}

std::string chain_head_text(const ChainHead& head) { return fmt::format("{}:{}", head.segment, head.digest); }

// Reads the "number:digest" form that chain_head_text writes, and returns nothing for text that
// departs from it. Upper-case hex digits are folded to lower case, because heads are later
// compared as plain strings.
std::optional<ChainHead> parse_chain_head(std::string_view text) {
  auto colon = text.find(':');
  // At most nine digits may stand before the colon, so the number is at most 999999999 and the
  // later cast to unsigned cannot lose bits.
  if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
  auto n = parse_count(text.substr(0, colon));
  std::string_view digest = text.substr(colon + 1);
  // Segments count from 1, so 0 is refused. The plus sign that parse_count would accept is refused
  // too; the colon check above ensures that text[0] belongs to the number.
  if (!n || *n == 0 || text[0] == '+' || digest.size() != 64) return std::nullopt;
  std::string lower;
  for (char c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    lower += c;
  }
  return ChainHead{static_cast<unsigned>(*n), lower};
}

// Hashes the 64 decoded signature bytes and not their base64 text. Chain heads and time stamps
// both use this value, so a change here would break the match with heads and tokens already
// stored.
std::optional<std::string> signature_digest(std::string_view signature_base64) {
  auto bytes = base64_decode(signature_base64);
  if (!bytes || bytes->size() != 64) return std::nullopt;
  return sha256_hex(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
}

// Walks back from the last path and takes the first segment with a usable seal, so an open segment
// at the end is passed over. The signature is not verified here; a segment changed after its seal
// still supplies its head.
std::optional<ChainHead> custody_chain_head(std::string_view key) {
  auto list = custody_segment_paths(key);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const SegmentScan scan = scan_custody_segment(*it);
    if (scan.state != SegmentSealState::Sealed && scan.state != SegmentSealState::ChangedAfterSeal) continue;
    auto digest = signature_digest(scan.signature);
    if (!digest) continue;
    return ChainHead{custody_segment_number(*it).value_or(1), *digest};
  }
  return std::nullopt;
}

CustodyProvenance custody_provenance(std::string_view key) {
  CustodyProvenance out;
  // Two checks are needed: the read itself may fail, or it may succeed and find no identity. In
  // both cases the fingerprint stays unset.
  if (auto id = read_custody_identity(); id && *id) out.key_fingerprint = (*id)->fingerprint;
  out.chain_head = custody_chain_head(key);
  return out;
}

namespace {
// <installation folder>/chain-heads/K.head; none without a local data folder
// or for a key that is not a hash text.
std::optional<fs::path> installation_head_path(std::string_view key) {
  // The key becomes a file name, so only lower-case hex digits are let through. A slash or a dot
  // therefore cannot reach the path.
  if (key.empty() || key.size() > 128 || key.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  auto key_file = custody_key_path();
  if (!key_file) return std::nullopt;
  return key_file->parent_path() / "chain-heads" / (std::string(key) + ".head");
}
}  // namespace

// Having no local folder, no file, an unreadable file and a malformed record all give the same
// empty result, so the caller cannot tell them apart.
std::optional<ChainHead> installation_chain_head(std::string_view key) {
  auto path = installation_head_path(key);
  if (!path) return std::nullopt;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // A record is at most ten digits, a colon, 64 hex digits and an LF, 76 bytes in all, so a single
  // read into this buffer can hold it whole.
  char buf[128];
  ssize_t n = 0;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_chain_head(trim(std::string_view(buf, static_cast<std::size_t>(n))));
}

// Reports nothing back: when the record cannot be written, the seal still stands and the earlier
// record, if there is one, stays in place. With segment 3 recorded, a head for 2 or 3 is ignored
// and one for 4 replaces it.
void record_installation_chain_head(std::string_view key, const ChainHead& head) {
  auto path = installation_head_path(key);
  if (!path || !platform::ensure_private_dir(path->parent_path())) return;
  // Seals follow each other with rising numbers on a log that is kept: a
  // seal numbered at or below the record follows a log deleted or cut
  // back, and the record of what was there before stays.
  if (auto recorded = installation_chain_head(key); recorded && recorded->segment >= head.segment) return;
  // Written whole under a temporary name, then moved over the record.
  fs::path tmp = *path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // fsync comes before the rename, so that the new name does not point to a record whose contents
  // have not reached the disk.
  const bool written = write_all(fd, chain_head_text(head) + "\n").has_value() && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (written) fs::rename(tmp, *path, ec);
  // After a failed write or rename the temporary file is removed; the old record has not been
  // touched by then.
  if (!written || ec) fs::remove(tmp, ec);
}

// Calling this again on a sealed segment returns the seal found in the file and writes nothing. A
// new seal needs an unsealed segment that this run opened and whose length is still the one this
// run left. These checks come before the signing key is loaded, so a refused call does not create
// a key.
std::expected<CustodySeal, CustodyError> finalize_custody_log(CustodyLog& log) {
  if (!log.evidence_key()) return std::unexpected(msg("no evidence bound; nothing to finalize"));
  auto list = custody_segment_paths(*log.evidence_key());
  std::error_code exists_ec;
  if (list.empty() || !fs::is_regular_file(list.back(), exists_ec))
    return std::unexpected(msg("log file does not exist; nothing to finalize"));
  // This run's own open segment; else the newest (already sealed: its seal;
  // left by another run: never signed by this one).
  const fs::path path = own_open_segment(*log.evidence_key(), log.session_id()).value_or(list.back());
  const unsigned number = custody_segment_number(path).value_or(1);

  // Read access is needed because the file is read back for signing. With O_APPEND the writes go
  // to the end of the file, whatever the descriptor's position.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(io(std::error_code(errno, std::generic_category())));
  // Closes the descriptor on the many return paths below, which also releases the lock.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The lock keeps appenders out between the FINALIZE line and the footer.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io(std::error_code(errno, std::generic_category())));
  }
  auto current = read_fd_whole(fd);
  if (!current) return std::unexpected(io(current.error()));
  // The state is judged from bytes read under the lock, so a seal written by another process while
  // this one waited is seen here and not signed over.
  const SegmentScan scan = scan_custody_segment_bytes(*current);
  if (scan.state != SegmentSealState::Unsealed) {
    auto seal = existing_seal(path, *current);
    // existing_seal works from the file's contents alone, so the number taken from the path is
    // filled in here.
    if (seal) seal->segment = number;
    return seal;
  }
  // A segment left by another run (found without its seal) is never signed
  // by this one: its entries were not written here.
  if (!is_own_open_segment(path, log.session_id())) {
    return std::unexpected(msg(fmt::format(
        "{} was not opened by this run; it is left without a seal", platform::sanitize_utf8(path.filename().string()))));
  }
  // Lines that another program added since this run's last entry are not
  // this run's to sign.
  if (own_segment_length(path) != static_cast<std::uint64_t>(current->size())) {
    return std::unexpected(msg(fmt::format("{} was changed by another program during this run; it is left without a seal",
                                           platform::sanitize_utf8(path.filename().string()))));
  }
  auto key = load_or_create_custody_signing_key();
  if (!key) return std::unexpected(msg("the signing key cannot be used: " + key.error()));
  std::string text;
  // A key made just now gets its own log entry. It is written before the FINALIZE line, so the
  // signature covers the record of the key's creation as well.
  if (key->created) {
    text += custody_line(custody_timestamp(), log.session_id(), kActionCustodyKeyCreated, log.operator_name(),
                         *log.evidence_key(), log.evidence_display().value_or(""), kCustodyKeyFileName,
                         "fingerprint=" + key->identity.fingerprint);
  }
  text += fmt::format("FINALIZE at {} by {}\n", custody_timestamp(), escape_custody_field(log.operator_name()));
  if (auto w = write_all(fd, text); !w) return std::unexpected(io(w.error()));
  // The file is read again after the write, so the signature covers the bytes the file really
  // holds, the new lines included.
  auto bytes = read_fd_whole(fd);
  if (!bytes) return std::unexpected(io(bytes.error()));

  const std::string& fp = key->identity.fingerprint;
  const Ed25519Signature sig = ed25519_sign(key->seed, as_bytes(*bytes));
  const std::string sig_text = base64_encode(sig);
  std::string footer;
  // The signed length is also the offset at which this line itself starts: after 500 signed bytes
  // the line reads "SIGNED_BYTES: 500" and begins at offset 500. footer_lines uses that equality
  // to recognize the real footer.
  footer += fmt::format("{}{}\n", kSignedBytes, bytes->size());
  footer += fmt::format("{}{}:{}\n", kPubkeyFp, fp, base64_encode(key->identity.public_key));
  footer += fmt::format("{}{}\n", kSignature, sig_text);
  footer += fmt::format("{}\n{}\n", kHint1, kHint2);
  if (auto w = write_all(fd, footer); !w) return std::unexpected(io(w.error()));
  // The seal is on disk before it is reported as made.
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(io(std::error_code(errno, std::generic_category())));
  }
  // Runs only after the data has been flushed, so an earlier failure returns without marking the
  // segment or moving the chain head.
  mark_own_segment_sealed(path);
  if (auto digest = signature_digest(sig_text)) record_installation_chain_head(*log.evidence_key(), {number, *digest});
  return CustodySeal{path, sig_text, fp, bytes->size(), number};
}

namespace {

// Indexes into the line list, with -1 for a line that was not found.
struct FooterLines {
  std::ptrdiff_t sb = -1, fp = -1, sig = -1;
};

// The footer's lines: the one found through SIGNED_BYTES when there is one,
// else the last SIGNATURE line and the nearest PUBKEY_FP and SIGNED_BYTES
// lines before it (so a damaged footer still gets its precise reason).
std::optional<FooterLines> footer_lines(const std::vector<std::string>& lines, const std::string& bytes) {
  // Holds the raw offset at which lines[i] starts. It cannot be added up from line lengths,
  // because the lines have lost their CR and may have had invalid UTF-8 replaced.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (starts_with(lines[i], kSignedBytes) && i + 2 < lines.size()) {
      auto s = parse_count(trim(std::string_view(lines[i]).substr(kSignedBytes.size())));
      // The stated length must equal the line's own offset, and the key and signature lines must
      // follow directly. An entry that merely contains such text, say "SIGNED_BYTES: 500" at
      // offset 120, is therefore not taken for the footer.
      if (s && *s == offset && starts_with(lines[i + 1], kPubkeyFp) && starts_with(lines[i + 2], kSignature)) {
        return FooterLines{static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(i + 1),
                           static_cast<std::ptrdiff_t>(i + 2)};
      }
    }
    // Offsets of the raw bytes: each line is followed by one LF (a CR before
    // it was dropped from the line, so it is counted back).
    std::size_t next = bytes.find('\n', offset);
    if (next == std::string::npos) break;
    offset = next + 1;
  }
  FooterLines f;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(lines.size()) - 1; i >= 0; --i) {
    if (starts_with(lines[i], kSignature)) {
      f.sig = i;
      break;
    }
  }
  if (f.sig < 0) return std::nullopt;
  for (std::ptrdiff_t i = f.sig - 1; i >= 0; --i) {
    if (starts_with(lines[i], kPubkeyFp)) {
      f.fp = i;
      break;
    }
  }
  // Without a PUBKEY_FP line this loop does not run and sb stays -1, so verify_bytes reports the
  // missing key line first.
  for (std::ptrdiff_t i = f.fp - 1; f.fp >= 0 && i >= 0; --i) {
    if (starts_with(lines[i], kSignedBytes)) {
      f.sb = i;
      break;
    }
  }
  return f;
}

// Checks one segment's bytes from the outside in: footer shape, length, key, fingerprint,
// signature, then the text after the signed part. The first failed check gives the reason. The key
// comes from the footer itself, so Verified means only that the contents match that key; whether
// it is the known key is decided in verify_custody_chain.
SegmentVerdict verify_bytes(const std::string& bytes) {
  SegmentVerdict v;
  if (bytes.empty()) return v;  // NotSealed
  // Lines split on the raw bytes so that line i starts where the i-th LF
  // before it ends (invalid UTF-8 is replaced inside a line only).
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::size_t stop = end;
    if (stop > start && bytes[stop - 1] == '\r') --stop;
    lines.push_back(platform::sanitize_utf8(std::string_view(bytes).substr(start, stop - start)));
    start = end + 1;
  }
  // A file cut inside its footer is named as such, not by the first
  // footer check the missing bytes happen to fail.
  const auto cut = custody_footer_cut(bytes);
  // A cut inside the hint lines leaves the signature line whole, so it is let through and reported
  // further down, where the signature has already been checked.
  if (cut && *cut != "hint") {
    return invalid(fmt::format("the footer is cut short: the file ends inside its {} line (truncated after finalize?)",
                               *cut));
  }
  auto f = footer_lines(lines, bytes);
  if (!f) return v;  // NotSealed
  if (f->fp < 0) return invalid("missing PUBKEY_FP line");
  if (f->sb < 0) return invalid("missing SIGNED_BYTES line");
  auto s = parse_count(trim(std::string_view(lines[f->sb]).substr(kSignedBytes.size())));
  if (!s) return invalid("SIGNED_BYTES not a number");
  // Keeps the substr calls below within the file; a start position past the end would throw.
  if (*s > bytes.size()) return invalid("SIGNED_BYTES exceeds file length");
  const std::string fp_rest = trim(std::string_view(lines[f->fp]).substr(kPubkeyFp.size()));
  auto colon = fp_rest.find(':');
  if (colon == std::string::npos) return invalid("missing inline pubkey");
  const std::string footer_fp = fp_rest.substr(0, colon);
  auto key_bytes = base64_decode(fp_rest.substr(colon + 1));
  if (!key_bytes) return invalid("pubkey base64 decode failed");
  if (key_bytes->size() != 32) return invalid("pubkey wrong length");
  Ed25519PublicKey key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  if (!ed25519_valid_point(key)) return invalid("pubkey not a valid Ed25519 point");
  const std::string computed = custody_key_fingerprint(key);
  if (computed != footer_fp) {
    return invalid(fmt::format("pubkey fingerprint mismatch (footer={}, recomputed={})", footer_fp, computed));
  }
  const std::string sig_text = trim(std::string_view(lines[f->sig]).substr(kSignature.size()));
  auto sig_bytes = base64_decode(sig_text);
  if (!sig_bytes) return invalid("signature base64 decode failed");
  if (sig_bytes->size() != 64) return invalid("signature wrong length");
  Ed25519Signature sig{};
  std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
  // Only the first *s bytes are signed, which leaves out the footer. The footer text needs its own
  // comparison below for that reason.
  if (!ed25519_verify(key, sig, as_bytes(std::string_view(bytes).substr(0, *s)))) {
    return invalid("signature does not match log contents (file modified after finalize?)");
  }
  // The signature matches: what follows is about the footer alone.
  const auto footer_changed = [](std::string reason) {
    SegmentVerdict out = invalid(std::move(reason));
    out.signature_holds = true;
    return out;
  };
  // Everything after the signed bytes must be the footer and nothing else:
  // text after a seal is not covered by it, and the segment changed after
  // its seal.
  const std::string expected_tail = lines[f->sb] + "\n" + lines[f->fp] + "\n" + lines[f->sig] + "\n" +
                                    std::string(kHint1) + "\n" + std::string(kHint2) + "\n";
  if (std::string_view(bytes).substr(*s) != expected_tail) {
    if (cut) {
      return footer_changed(
          "the footer is cut short after its SIGNATURE line: the signature holds over the signed bytes, but the "
          "file was truncated after finalize");
    }
    const std::string_view tail = std::string_view(bytes).substr(*s);
    if (tail.starts_with(expected_tail))
      return footer_changed("text was added after the signed footer (file modified after finalize?)");
    // Lines of the footer missing from it: each line left is one written,
    // in order.
    std::vector<std::string_view> want, have;
    for (std::string_view rest = expected_tail; !rest.empty();) {
      const auto lf = rest.find('\n');
      want.push_back(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
    }
    // Needed for the loop below to end: without a final LF, find gives npos, npos + 1 wraps to 0,
    // and remove_prefix(0) would never shorten the rest.
    bool subset = tail.empty() || tail.back() == '\n';
    for (std::string_view rest = tail; subset && !rest.empty();) {
      const auto lf = rest.find('\n');
      have.push_back(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
    }
    // Matches the lines left against the expected ones in order, skipping those that are gone.
    // With both hints deleted, 3 of 5 lines match and the report says 2. Swapped hints fail, since
    // the second match would have to go backwards, and count as altered.
    std::size_t w = 0;
    for (std::size_t h = 0; subset && h < have.size(); ++h, ++w) {
      while (w < want.size() && want[w] != have[h]) ++w;
      subset = w < want.size();
    }
    if (subset && have.size() < want.size()) {
      return footer_changed(fmt::format(
          "{} line(s) of the footer after its SIGNATURE line were deleted: the signature holds over the signed "
          "bytes, but the footer is not as written",
          want.size() - have.size()));
    }
    return footer_changed(
        "the footer after its SIGNATURE line was altered: the signature holds over the signed bytes, but the "
        "footer is not as written");
  }
  v.kind = SegmentVerdict::Kind::Verified;
  v.fingerprint = footer_fp;
  v.signed_bytes = *s;
  v.signature = sig_text;
  return v;
}

// The shared lock waits while finalize_custody_log holds the exclusive one, so a reader does not
// see a FINALIZE line whose footer is still being written.
std::expected<std::string, std::string> read_segment_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("io error: " + std::error_code(errno, std::generic_category()).message());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  auto bytes = read_fd_whole(fd);
  if (!bytes) return std::unexpected("io error: " + bytes.error().message());
  return *bytes;
}

}  // namespace

// A file that cannot be read is reported as Unreadable and not as Invalid, because nothing is
// known about its contents.
SegmentVerdict verify_custody_segment(const fs::path& path) {
  auto bytes = read_segment_bytes(path);
  if (!bytes) {
    SegmentVerdict v;
    v.kind = SegmentVerdict::Kind::Unreadable;
    v.reason = bytes.error();
    return v;
  }
  return verify_bytes(*bytes);
}

// A chain problem fails a segment even when its own seal is good. States not listed, such as
// UnknownKey, NotSealed and OpenThisRun, are no failure in themselves.
bool ChainSegmentResult::failed() const {
  if (chain_problem) return true;
  switch (state) {
    case ChainSegmentState::OtherKey:
    case ChainSegmentState::Invalid:
    case ChainSegmentState::Unreadable:
    case ChainSegmentState::Missing:
    case ChainSegmentState::UndeclaredUnsealed:
      return true;
    default:
      return false;
  }
}

// Asks failed() first, so a segment counts either as a failure or as unprotected, not as both. A
// segment this run still has open is neither.
bool ChainSegmentResult::unprotected() const {
  if (failed()) return false;
  return state == ChainSegmentState::UnknownKey || state == ChainSegmentState::NotSealed ||
         state == ChainSegmentState::FoundUnsealed;
}

namespace {

struct SegmentFacts {
  std::vector<std::string> header;        // the leading "#" lines
  std::vector<std::vector<std::string>> entries;  // fields of each entry line
};

// Splits a segment into header lines and tab-separated entries. Blank lines are skipped and do not
// end the header; the first line that is neither blank nor a "#" line does, and later "#" lines
// are dropped.
SegmentFacts read_facts(const std::string& bytes) {
  SegmentFacts f;
  bool in_header = true;
  for (const auto& line : split_lines(bytes)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (in_header) f.header.push_back(line);
      continue;
    }
    in_header = false;
    if (starts_with(line, kSignedBytes)) break;  // the footer: nothing after it is an entry
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      auto t = line.find('\t', start);
      fields.push_back(line.substr(start, t == std::string::npos ? std::string::npos : t - start));
      if (t == std::string::npos) break;
      start = t + 1;
    }
    // Lines with fewer than three fields are no entries. This leaves out the FINALIZE line, which
    // is written without tabs.
    if (fields.size() >= 3) f.entries.push_back(std::move(fields));
  }
  return f;
}

// The value of `key=` in a detail of key=value words.
std::optional<std::string> detail_value(std::string_view detail, std::string_view key) {
  const std::string want = std::string(key) + "=";
  std::size_t start = 0;
  while (start <= detail.size()) {
    std::size_t end = detail.find(' ', start);
    if (end == std::string_view::npos) end = detail.size();
    std::string_view word = detail.substr(start, end - start);
    if (starts_with(word, want)) return std::string(word.substr(want.size()));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Works in passes whose order matters: judge each segment alone, check the joins, settle the
// unsealed states, check tokens, compare the head, then count. The first chain problem found for a
// segment is kept. out.segments[n - 1] is segment number n throughout, so gaps are filled with
// Missing entries.
ChainVerdict verify_custody_chain(std::string_view key, const std::optional<std::string>& expected_fingerprint,
                                  const std::optional<ChainHead>& recorded_head, const ChainCheckOptions& options) {
  ChainVerdict out;
  out.expected_fingerprint = expected_fingerprint;
  out.recorded_head = recorded_head;
  // A head given by the caller takes precedence. The installation's own record is used only
  // without one, and the two flags are set only on this path.
  if (!out.recorded_head && options.use_installation_head) {
    out.recorded_head = installation_chain_head(key);
    out.head_recorded_here = out.recorded_head.has_value();
    out.no_head_recorded_here = !out.head_recorded_here;
  }
  const std::optional<ChainHead>& head = out.recorded_head;
  if (expected_fingerprint) {
    out.known_fingerprint = *expected_fingerprint;
  } else if (options.installation_fingerprint) {
    out.known_fingerprint = options.installation_fingerprint;
  } else if (auto id = read_custody_identity(); id && *id) {
    out.known_fingerprint = (*id)->fingerprint;
  }
  // Ordered by segment number, so the last entry is the newest. A path without a number counts as
  // segment 1, and one that is not a regular file is left out, as if it were missing.
  std::map<unsigned, fs::path> files;
  for (const auto& p : custody_segment_paths(key)) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) files.emplace(custody_segment_number(p).value_or(1), p);
  }
  unsigned newest = files.empty() ? 0 : files.rbegin()->first;
  // The head can lie beyond the newest file. With files 1 and 2 and a head at 4, last is 4, so
  // segments 3 and 4 are listed as Missing instead of going unnoticed.
  const unsigned last = std::max(newest, head ? head->segment : 0u);
  // One slot more than there are segments, so these can be indexed by segment number; slot 0 is
  // unused.
  std::vector<std::string> bytes_of(last + 1);
  std::vector<SegmentFacts> facts(last + 1);
  std::vector<SegmentScan> scans(last + 1);
  for (unsigned n = 1; n <= last; ++n) {
    ChainSegmentResult r;
    r.number = n;
    auto it = files.find(n);
    if (it == files.end()) {
      r.state = ChainSegmentState::Missing;
      out.segments.push_back(std::move(r));
      continue;
    }
    r.path = it->second;
    auto bytes = read_segment_bytes(r.path);
    if (!bytes) {
      r.state = ChainSegmentState::Unreadable;
      r.verdict.kind = SegmentVerdict::Kind::Unreadable;
      r.verdict.reason = bytes.error();
      out.segments.push_back(std::move(r));
      continue;
    }
    bytes_of[n] = std::move(*bytes);
    scans[n] = scan_custody_segment_bytes(bytes_of[n]);
    // Every line is written whole with its LF: a last line without one was
    // cut, and is not read as an entry (its fields are not what was written).
    const std::string& b = bytes_of[n];
    const bool cut_last = !b.empty() && b.back() != '\n';
    const std::size_t last_lf = b.rfind('\n');
    // Keeps the text up to and including the last LF, so "a\nb" is read as "a\n"; without any LF
    // nothing is left to read.
    facts[n] = read_facts(cut_last ? b.substr(0, last_lf == std::string::npos ? 0 : last_lf + 1) : b);
    r.entries = scans[n].entries;
    r.verdict = verify_bytes(bytes_of[n]);
    switch (r.verdict.kind) {
      case SegmentVerdict::Kind::Verified:
        if (out.known_fingerprint && r.verdict.fingerprint == *out.known_fingerprint) {
          r.state = ChainSegmentState::Verified;
        } else {
          // Another key is a failure only when the caller named the fingerprint to expect.
          // Otherwise the seal counts as made by an unknown key, which makes the segment
          // unprotected but not failed.
          r.state = expected_fingerprint ? ChainSegmentState::OtherKey : ChainSegmentState::UnknownKey;
        }
        break;
      case SegmentVerdict::Kind::Invalid: r.state = ChainSegmentState::Invalid; break;
      case SegmentVerdict::Kind::Unreadable: r.state = ChainSegmentState::Unreadable; break;
      case SegmentVerdict::Kind::NotSealed:
        r.state = ChainSegmentState::UndeclaredUnsealed;  // decided below
        break;
    }
    // Every entry belongs to this evidence file.
    for (const auto& e : facts[n].entries) {
      // The fifth field holds the evidence key, the same place finalize_custody_log gives it in
      // its call to custody_line.
      if (e.size() < 5 || e[4] != key) {
        r.chain_problem = fmt::format("its entries belong to another evidence file ({})",
                                      e.size() >= 5 ? short_hash(e[4]) : std::string("none"));
        break;
      }
    }
    // Needed for unsealed segments only: verify_bytes has already named a cut inside a footer.
    if (cut_last && r.verdict.kind == SegmentVerdict::Kind::NotSealed && !r.chain_problem)
      r.chain_problem = "the segment was truncated: its last line is cut short";
    out.segments.push_back(std::move(r));
  }

  // The joins: each segment from the second names its number, this
  // evidence, its predecessor's file and signature, or records the
  // predecessor as found without a seal with its length and SHA-256.
  std::vector<bool> declared_unsealed(last + 2, false);
  // Starts at 2 because segment 1 has no predecessor to name.
  for (unsigned n = 2; n <= last; ++n) {
    auto& r = out.segments[n - 1];
    if (r.state == ChainSegmentState::Missing || r.state == ChainSegmentState::Unreadable) continue;
    const auto& h = facts[n].header;
    // Gives an empty string for a header line that is not there, so a short header fails the
    // comparisons below instead of being read past its end.
    auto header_line = [&](std::size_t i) { return i < h.size() ? h[i] : std::string(); };
    if (header_line(0) != fmt::format("# CHAIN-OF-CUSTODY SEGMENT {} for evidence {}", n, key)) {
      if (!r.chain_problem) r.chain_problem = "its header does not name this segment of this evidence file";
      continue;
    }
    if (header_line(1) != fmt::format("# Continues: {}", custody_segment_file_name(key, n - 1))) {
      if (!r.chain_problem) r.chain_problem = "its header does not continue the previous segment";
      continue;
    }
    const std::string recorded = starts_with(header_line(2), kPrevSignature)
                                     ? trim(std::string_view(header_line(2)).substr(kPrevSignature.size()))
                                     : std::string();
    const auto& prev = out.segments[n - 2];
    if (recorded == "(not sealed)") {
      const auto& first = facts[n].entries;
      // The claim in the header is not enough: the segment's first entry must record the finding
      // and have all eight fields, since the detail is the eighth.
      const bool found_entry = !first.empty() && first[0].size() >= 8 &&
                               first[0][2] == kActionCustodySegmentFoundUnsealed;
      if (!found_entry) {
        if (!r.chain_problem) r.chain_problem = "its header says the previous segment was not sealed, but no entry records it";
        continue;
      }
      const std::string detail = unescape_custody_field(first[0][7]);
      // Set before the check of the predecessor's state, because the declaration stands even when
      // there is nothing to compare it with.
      declared_unsealed[n - 1] = true;
      if (prev.state == ChainSegmentState::Missing || prev.state == ChainSegmentState::Unreadable) continue;
      const auto seg = detail_value(detail, "segment");
      const auto len = detail_value(detail, "bytes");
      const auto sha = detail_value(detail, "sha256");
      const SegmentScan& now = scans[n - 1];
      // A word missing from the detail also differs here, since an empty optional is unequal to a
      // string. The problem is put on the predecessor, the file that changed: if segment 2
      // recorded 900 bytes and segment 1 now has 950, segment 1 gets it.
      if (seg != std::to_string(n - 1) || len != std::to_string(now.length) || sha != now.sha256) {
        auto& p = out.segments[n - 2];
        if (!p.chain_problem) {
          p.chain_problem = fmt::format(
              "it changed after segment {} recorded it as found without a seal ({} bytes, SHA-256 {}; now {} bytes, "
              "SHA-256 {})",
              n, len.value_or("?"), short_hash(sha.value_or("?")), now.length, short_hash(now.sha256));
        }
      }
      continue;
    }
    if (recorded.empty() || recorded == "(unreadable)") {
      if (!r.chain_problem) r.chain_problem = "its header does not record the previous segment's signature";
      continue;
    }
    // Only a Verified verdict carries a signature. After an Invalid predecessor neither branch
    // applies, and the break is reported on that predecessor alone.
    if (!prev.verdict.signature.empty() && recorded != prev.verdict.signature) {
      if (!r.chain_problem) r.chain_problem = "its header does not match the previous segment's signature";
    } else if (prev.verdict.kind == SegmentVerdict::Kind::NotSealed) {
      if (!r.chain_problem) r.chain_problem = "its header records a signature the previous segment does not carry";
    }
  }

  // Unsealed segments: the newest is this run's, or unprotected; one in the
  // middle must have been recorded as found without its seal.
  for (auto& r : out.segments) {
    // A Missing segment keeps the default verdict, which is NotSealed, so its state must be tested
    // as well or it would be relabelled as an unsealed file.
    if (r.verdict.kind != SegmentVerdict::Kind::NotSealed || r.state == ChainSegmentState::Missing ||
        r.state == ChainSegmentState::Unreadable)
      continue;
    const bool own = !options.writing_session.empty() && is_own_open_segment(r.path, options.writing_session);
    if (own) {
      r.state = ChainSegmentState::OpenThisRun;
    } else if (r.number == newest) {
      r.state = ChainSegmentState::NotSealed;
    } else {
      r.state = declared_unsealed[r.number] ? ChainSegmentState::FoundUnsealed : ChainSegmentState::UndeclaredUnsealed;
    }
  }

  // A kept time-stamp token must answer the seal beside it.
  for (auto& r : out.segments) {
    // A token covers the hash of a seal's signature, so it is checked only where the seal itself
    // holds. A segment without a token file is no problem.
    if (r.path.empty() || r.verdict.kind != SegmentVerdict::Kind::Verified) continue;
    const fs::path token_path = custody_token_path(r.path);
    std::error_code tec;
    if (!fs::is_regular_file(token_path, tec)) continue;
    auto token = read_segment_bytes(token_path);
    const auto digest = signature_digest(r.verdict.signature);
    std::vector<std::uint8_t> digest_bytes;
    // Turns the hex digest into bytes, two digits at a time: "0a" gives 10, and 64 digits give 32
    // bytes.
    for (std::size_t i = 0; digest && i + 1 < digest->size(); i += 2)
      digest_bytes.push_back(static_cast<std::uint8_t>(std::stoi(digest->substr(i, 2), nullptr, 16)));
    // A token file that cannot be read is treated like one that does not match, with the read
    // error as the reason.
    auto matches = token ? timestamp_token_matches(as_bytes(*token), digest_bytes)
                         : std::expected<void, std::string>(std::unexpected(token.error()));
    if (matches) {
      r.time_stamped = true;
    } else if (!r.chain_problem) {
      r.chain_problem = "its time-stamp token does not answer its seal (" + matches.error() + ")";
    }
  }

  // A recorded head: its segment must still carry that seal.
  // A seal that does not hold is named by its own verdict; the head only
  // names a segment that holds a good seal of another head, or none.
  if (head && head->segment >= 1 && head->segment <= last) {
    auto& r = out.segments[head->segment - 1];
    const auto digest = signature_digest(r.verdict.signature);
    if (r.state == ChainSegmentState::Missing) {
      // With files up to 2 and a head at 5, segment 5 is marked here and the loop at the end of
      // this block marks 3 and 4.
      r.deleted_after_head = true;
    } else if (r.verdict.kind == SegmentVerdict::Kind::NotSealed) {
      if (!r.chain_problem)
        r.chain_problem = fmt::format(
            "the sealed segment {} the recorded chain head names was deleted, and this unsealed segment was started "
            "in its place",
            head->segment);
    } else if (r.verdict.kind == SegmentVerdict::Kind::Verified && digest != head->digest) {
      if (!r.chain_problem)
        r.chain_problem = fmt::format(
            "it is not the segment {} the recorded chain head names: that one was deleted and this one written in "
            "its place, or it was re-sealed",
            head->segment);
    }
    // Segments after the newest file, up to the head, were deleted too.
    for (unsigned n = newest + 1; n < head->segment; ++n) out.segments[n - 1].deleted_after_head = true;
  }

  // Counting comes last because the earlier passes can still add chain problems. verified_through
  // is the end of the unbroken run from segment 1: with 1 and 2 verified, 3 found unsealed and 4
  // verified, it is 2.
  bool through = true;
  for (const auto& r : out.segments) {
    if (r.failed()) ++out.failures;
    if (r.unprotected()) ++out.unprotected;
    if (through && r.state == ChainSegmentState::Verified && !r.failed()) {
      out.verified_through = r.number;
    } else {
      through = false;
    }
  }
  return out;
}

// Requests a time stamp over the hash of the seal's signature and stores the token beside the
// segment. An existing token file counts as success without a request and without a check of its
// contents; verify_custody_chain does that check.
std::expected<void, std::string> timestamp_custody_seal(const CustodySeal& seal, const std::string& tsa_url,
                                                        const TsaOptions& options) {
  const fs::path token_path = custody_token_path(seal.path);
  std::error_code ec;
  if (fs::exists(token_path, ec)) return {};
  std::string error;
  if (auto digest = signature_digest(seal.signature)) {
    auto token = request_rfc3161_digest_timestamp(*digest, tsa_url, options);
    if (token) {
      if (auto saved = save_timestamp_token(token_path, token->token); !saved) error = saved.error().display();
    } else {
      error = token.error().display();
    }
  } else {
    error = "the seal's signature does not decode";
  }
  if (error.empty()) return {};
  // The failure is both left beside the log and returned, so it does not depend on the caller to
  // be recorded.
  leave_custody_tsa_failure(seal.path, error);
  return std::unexpected(error);
}

// Looks at the last segment of each evidence key and reports those still unsealed that hold an
// entry by a run started near the given time. Returns an empty string when there is nothing to
// report. Files that cannot be read are passed over.
std::string custody_left_unsealed_report(std::int64_t session_start_seconds) {
  auto dir = custody_log_dir();
  if (!dir) return {};
  // Serves as a sorted set: several segments share one key, and the report comes out in key order.
  std::map<std::string, bool> keys;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A name needs at least the 64 hex digits of the key and ".log", 68 characters; segment names
    // may have more in between.
    if (name.size() < 68 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    const std::string key = name.substr(0, 64);
    if (key.find_first_not_of("0123456789abcdef") == std::string::npos) keys[key] = true;
  }
  std::string out;
  for (const auto& [key, _] : keys) {
    auto list = custody_segment_paths(key);
    if (list.empty()) continue;
    auto bytes = read_segment_bytes(list.back());
    if (!bytes) continue;
    const SegmentScan scan = scan_custody_segment_bytes(*bytes);
    if (scan.state != SegmentSealState::Unsealed) continue;
    bool by_that_run = false;
    for (const auto& e : read_facts(*bytes).entries) {
      // The second field is the session id. At most 32 hex digits fit the 128-bit number built
      // below, and the letter arithmetic there needs lower-case digits, so other ids are skipped.
      if (e.size() < 2 || e[1].empty() || e[1].size() > 32 || e[1].find_first_not_of("0123456789abcdef") != std::string::npos)
        continue;
      const unsigned __int128 ns = [&] {
        unsigned __int128 v = 0;
        for (char c : e[1]) v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        return v;
      }();
      // The id is read as a count of nanoseconds: "3b9aca00" is 1000000000, which gives second 1.
      const auto secs = static_cast<std::int64_t>(ns / 1000000000u);
      // Allows two minutes either way between the id and the given start: for a start at 1000, ids
      // from second 880 to 1120 match. One matching entry is enough.
      if (secs >= session_start_seconds - 120 && secs <= session_start_seconds + 120) {
        by_that_run = true;
        break;
      }
    }
    if (!by_that_run) continue;
    const unsigned n = custody_segment_number(list.back()).value_or(1);
    out += fmt::format(
        "Segment {} ({}) was left without a seal: its {} entries are not protected by a signature.\n"
        "The next run that opens this evidence records its length and SHA-256 in a new segment\n"
        "and never writes to it again. Its length now: {} bytes, SHA-256 {}.\n",
        n, platform::sanitize_utf8(list.back().filename().string()), scan.entries, scan.length, scan.sha256);
  }
  if (out.empty()) return {};
  return "\nCHAIN OF CUSTODY\n----------------\n" + out;
}

}  // namespace halvoren::integrity
