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

#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::integrity {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSignedBytes = "SIGNED_BYTES: ";
constexpr std::string_view kPubkeyFp = "PUBKEY_FP: ";
constexpr std::string_view kSignature = "SIGNATURE: ";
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

std::expected<CustodySeal, CustodyError> existing_seal(const fs::path& path,
                                                       const std::string& bytes) {
  CustodySeal seal;
  seal.path = path;
  std::optional<std::string> sig, fp, signed_text;
  for (const auto& line : split_lines(platform::sanitize_utf8(bytes))) {
    if (line.size() <= 10) continue;
    if (starts_with(line, kSignature)) sig = trim(line.substr(kSignature.size()));
    if (starts_with(line, kPubkeyFp)) {
      std::string rest = trim(line.substr(kPubkeyFp.size()));
      fp = rest.substr(0, rest.find(':'));
    }
    if (starts_with(line, kSignedBytes)) signed_text = trim(line.substr(kSignedBytes.size()));
  }
  if (!signed_text) return std::unexpected(msg("log marked finalized but SIGNED_BYTES line missing"));
  std::uint64_t s = 0;
  auto [p, ec] = std::from_chars(signed_text->data(), signed_text->data() + signed_text->size(), s);
  if (ec != std::errc() || p != signed_text->data() + signed_text->size() || signed_text->empty())
    return std::unexpected(msg("log marked finalized but SIGNED_BYTES is not a number"));
  if (!sig || sig->empty()) return std::unexpected(msg("log marked finalized but signature line missing"));
  seal.signature = *sig;
  seal.fingerprint = fp.value_or("");
  seal.signed_bytes = s;
  return seal;
}

// Unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_count(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

SegmentVerdict invalid(std::string reason) {
  SegmentVerdict v;
  v.kind = SegmentVerdict::Kind::Invalid;
  v.reason = std::move(reason);
  return v;
}

}  // namespace

std::string custody_key_fingerprint(const Ed25519PublicKey& key) {
  return sha256_hex(std::span<const std::uint8_t>(key.data(), key.size())).substr(0, 32);
}

std::expected<Ed25519Seed, std::string> custody_signing_seed() {
  Ed25519Seed seed{};
  if (auto r = os_random_bytes(seed); !r) return std::unexpected(r.error());
  return seed;
}

std::expected<CustodySeal, CustodyError> finalize_custody_log(CustodyLog& log) {
  if (!log.evidence_key()) return std::unexpected(msg("no evidence bound; nothing to finalize"));
  auto list = custody_segment_paths(*log.evidence_key());
  std::error_code exists_ec;
  if (list.empty() || !fs::is_regular_file(list.back(), exists_ec))
    return std::unexpected(msg("log file does not exist; nothing to finalize"));
  const fs::path path = list.back();

  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io(std::error_code(errno, std::generic_category())));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The lock keeps appenders out between the FINALIZE line and the footer.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io(std::error_code(errno, std::generic_category())));
  }
  if (custody_segment_sealed(path)) {
    auto bytes = read_fd_whole(fd);
    if (!bytes) return std::unexpected(io(bytes.error()));
    return existing_seal(path, *bytes);
  }
  const std::string finalize = fmt::format("FINALIZE at {} by {}\n", custody_timestamp(),
                                           escape_custody_field(log.operator_name()));
  if (auto w = write_all(fd, finalize); !w) return std::unexpected(io(w.error()));
  auto bytes = read_fd_whole(fd);
  if (!bytes) return std::unexpected(io(bytes.error()));

  auto seed = custody_signing_seed();
  if (!seed) return std::unexpected(msg(seed.error()));
  const Ed25519PublicKey pub = ed25519_public_key(*seed);
  const std::string fp = custody_key_fingerprint(pub);
  const Ed25519Signature sig = ed25519_sign(*seed, as_bytes(*bytes));
  std::fill(seed->begin(), seed->end(), 0);
  const std::string sig_text = base64_encode(sig);
  std::string footer;
  footer += fmt::format("{}{}\n", kSignedBytes, bytes->size());
  footer += fmt::format("{}{}:{}\n", kPubkeyFp, fp, base64_encode(pub));
  footer += fmt::format("{}{}\n", kSignature, sig_text);
  footer += fmt::format("{}\n{}\n", kHint1, kHint2);
  if (auto w = write_all(fd, footer); !w) return std::unexpected(io(w.error()));
  // The seal is on disk before it is reported as made.
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(io(std::error_code(errno, std::generic_category())));
  }
  return CustodySeal{path, sig_text, fp, bytes->size()};
}

SegmentVerdict verify_custody_segment(const fs::path& path) {
  SegmentVerdict v;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    v.kind = SegmentVerdict::Kind::Unreadable;
    v.reason = "io error: " + std::error_code(errno, std::generic_category()).message();
    return v;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    v.kind = SegmentVerdict::Kind::Unreadable;
    v.reason = "io error: read failed";
    return v;
  }
  if (bytes.empty()) return v;  // NotSealed
  const auto lines = split_lines(platform::sanitize_utf8(bytes));
  std::ptrdiff_t sig_i = -1, fp_i = -1, sb_i = -1;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(lines.size()) - 1; i >= 0; --i) {
    if (starts_with(lines[i], kSignature)) {
      sig_i = i;
      break;
    }
  }
  if (sig_i < 0) return v;  // NotSealed
  for (std::ptrdiff_t i = sig_i - 1; i >= 0; --i) {
    if (starts_with(lines[i], kPubkeyFp)) {
      fp_i = i;
      break;
    }
  }
  if (fp_i < 0) return invalid("missing PUBKEY_FP line");
  for (std::ptrdiff_t i = fp_i - 1; i >= 0; --i) {
    if (starts_with(lines[i], kSignedBytes)) {
      sb_i = i;
      break;
    }
  }
  if (sb_i < 0) return invalid("missing SIGNED_BYTES line");
  auto s = parse_count(trim(std::string_view(lines[sb_i]).substr(kSignedBytes.size())));
  if (!s) return invalid("SIGNED_BYTES not a number");
  if (*s > bytes.size()) return invalid("SIGNED_BYTES exceeds file length");
  const std::string fp_rest = trim(std::string_view(lines[fp_i]).substr(kPubkeyFp.size()));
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
    return invalid(fmt::format("pubkey fingerprint mismatch (footer={}, recomputed={})", footer_fp,
                               computed));
  }
  const std::string sig_text = trim(std::string_view(lines[sig_i]).substr(kSignature.size()));
  auto sig_bytes = base64_decode(sig_text);
  if (!sig_bytes) return invalid("signature base64 decode failed");
  if (sig_bytes->size() != 64) return invalid("signature wrong length");
  Ed25519Signature sig{};
  std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
  if (!ed25519_verify(key, sig, as_bytes(std::string_view(bytes).substr(0, *s)))) {
    return invalid("signature does not match log contents (file modified after finalize?)");
  }
  // Everything after the signed bytes must be the footer and nothing else:
  // lines appended after a seal are not covered by it.
  const std::string expected_tail = lines[sb_i] + "\n" + lines[fp_i] + "\n" + lines[sig_i] +
                                    "\n" + std::string(kHint1) + "\n" + std::string(kHint2) + "\n";
  if (std::string_view(bytes).substr(*s) != expected_tail) {
    return invalid("text was added after the signed footer (file modified after finalize?)");
  }
  v.kind = SegmentVerdict::Kind::Verified;
  v.fingerprint = footer_fp;
  v.signed_bytes = *s;
  v.signature = sig_text;
  return v;
}

bool ChainSegmentResult::failed() const {
  return chain_problem.has_value() || verdict.kind == SegmentVerdict::Kind::Invalid ||
         verdict.kind == SegmentVerdict::Kind::Unreadable;
}

ChainVerdict verify_custody_chain(const std::vector<fs::path>& segments) {
  ChainVerdict out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ChainSegmentResult r;
    r.path = segments[i];
    r.number = custody_segment_number(segments[i]).value_or(static_cast<unsigned>(i + 1));
    r.verdict = verify_custody_segment(segments[i]);
    const bool newest = i + 1 == segments.size();
    if (!newest && r.verdict.kind == SegmentVerdict::Kind::NotSealed) {
      r.chain_problem = "not signed, although a later segment follows it";
    }
    if (i > 0 && !r.chain_problem) {
      // The header must carry the signature of the previous segment as it
      // verifies now.
      const auto& prev = out.segments.back().verdict;
      std::optional<std::string> recorded;
      std::ifstream in(segments[i], std::ios::binary);
      std::string line;
      for (int k = 0; k < 6 && std::getline(in, line); ++k) {
        if (starts_with(line, kPrevSignature)) recorded = trim(line.substr(kPrevSignature.size()));
      }
      if (!recorded) {
        r.chain_problem = "its header does not record the previous segment's signature";
      } else if (prev.kind == SegmentVerdict::Kind::Verified && *recorded != prev.signature) {
        r.chain_problem = "its header does not match the previous segment's signature";
      }
    }
    if (r.failed()) ++out.failures;
    out.segments.push_back(std::move(r));
  }
  return out;
}

}  // namespace halvoren::integrity
