#include "lib/integrity/custody_log.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_key.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/folders.hpp"
#include "lib/platform/product.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::integrity {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSignaturePrefix = "SIGNATURE: ";
constexpr std::string_view kHintLine1 = "# To verify: take the first SIGNED_BYTES bytes of this file, then run";
constexpr std::string_view kHintLine2 = "# ed25519 verify(pubkey=PUBKEY_FP, sig=SIGNATURE, msg=those_bytes).";

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return s;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_count(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// A line of an entry: at least three TAB-separated fields and not a comment
// (FINALIZE, footer and header lines have none).
bool is_entry_line(std::string_view line) {
  if (line.empty() || line[0] == '#') return false;
  auto first = line.find('\t');
  return first != std::string_view::npos && line.find('\t', first + 1) != std::string_view::npos;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool lock_fd(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::expected<std::string, int> read_fd(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

bool write_fd(int fd, std::string_view s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// ---- Segments opened by this process --------------------------------------

struct OwnSegment {
  std::string session_id;
  dev_t dev = 0;
  ino_t ino = 0;
  bool sealed = false;  // sealed by us, or found changed by someone else: never written again
  off_t size = 0;       // its length after our last write
};

std::mutex& own_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, OwnSegment>& own_segments() {
  static std::map<std::string, OwnSegment> m;
  return m;
}

void register_own_segment(const fs::path& path, std::string_view session_id, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard lock(own_mutex());
  own_segments()[path.string()] = {std::string(session_id), st.st_dev, st.st_ino, false, st.st_size};
}

void set_own_size(const fs::path& path, off_t size) {
  std::lock_guard lock(own_mutex());
  auto it = own_segments().find(path.string());
  if (it != own_segments().end()) it->second.size = size;
}

std::optional<off_t> own_size(const fs::path& path) {
  std::lock_guard lock(own_mutex());
  auto it = own_segments().find(path.string());
  if (it == own_segments().end()) return std::nullopt;
  return it->second.size;
}

// Choosing and creating segments is one step for the whole process, so two
// writers of one session never open two new segments side by side.
std::mutex& choose_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::string> custody_footer_cut(std::string_view bytes) {
  // The signed bytes end with the FINALIZE line; the footer follows it.
  constexpr std::string_view kFinalize = "FINALIZE at ";
  std::size_t fin = bytes.rfind(std::string("\n") + std::string(kFinalize));
  if (fin != std::string_view::npos) {
    ++fin;
  } else if (starts_with(bytes, kFinalize)) {
    fin = 0;
  } else {
    return std::nullopt;
  }
  const std::size_t lf = bytes.find('\n', fin);
  if (lf == std::string_view::npos) return std::nullopt;
  const std::size_t start = lf + 1;
  const std::string_view tail = bytes.substr(start);
  if (tail.empty()) return std::nullopt;
  // The footer as the seal writes it: 'l' a literal byte, 'h' a lower-case
  // hexadecimal digit, 'b' a base64 digit.
  std::string pattern, kind;
  std::vector<std::pair<std::size_t, const char*>> parts;  // end offset, line name
  auto lit = [&](std::string_view s) {
    pattern += s;
    kind.append(s.size(), 'l');
  };
  auto any = [&](char k, std::size_t n) {
    pattern.append(n, '?');
    kind.append(n, k);
  };
  lit(fmt::format("SIGNED_BYTES: {}\n", start));
  parts.emplace_back(pattern.size(), "SIGNED_BYTES");
  lit("PUBKEY_FP: ");
  any('h', 32);
  lit(":");
  any('b', 43);
  lit("=\n");
  parts.emplace_back(pattern.size(), "PUBKEY_FP");
  lit(kSignaturePrefix);
  any('b', 86);
  lit("==\n");
  parts.emplace_back(pattern.size(), "SIGNATURE");
  lit(kHintLine1);
  lit("\n");
  lit(kHintLine2);
  lit("\n");
  parts.emplace_back(pattern.size(), "hint");
  if (tail.size() >= pattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    const bool ok = kind[i] == 'l'   ? c == pattern[i]
                    : kind[i] == 'h' ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
                                     : (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                           (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  for (const auto& [end, name] : parts) {
    if (tail.size() < end) return std::string(name);
  }
  return std::nullopt;
}

SegmentScan scan_custody_segment_bytes(std::string_view bytes) {
  SegmentScan out;
  out.length = bytes.size();
  out.sha256 = sha256_hex(bytes);
  out.state = SegmentSealState::Unsealed;
  struct Line {
    std::size_t start, end;  // end: the LF (or the end of the bytes)
  };
  std::vector<Line> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    lines.push_back({start, end});
    start = end + 1;
  }
  auto text = [&](std::size_t i) {
    std::string_view l = bytes.substr(lines[i].start, lines[i].end - lines[i].start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  std::optional<std::size_t> footer;
  bool footer_lines = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = text(i);
    if (starts_with(l, kSignaturePrefix) || starts_with(l, "PUBKEY_FP: ")) footer_lines = true;
    if (!starts_with(l, "SIGNED_BYTES: ")) continue;
    footer_lines = true;
    auto s = parse_count(trim(l.substr(14)));
    if (!s || *s != lines[i].start || i + 2 >= lines.size()) continue;
    if (!starts_with(text(i + 1), "PUBKEY_FP: ") || !starts_with(text(i + 2), kSignaturePrefix)) continue;
    footer = i;
    break;
  }
  std::size_t entry_end = lines.size();
  if (footer) {
    const std::size_t i = *footer;
    out.signed_bytes = lines[i].start;
    out.signature = trim(text(i + 2).substr(kSignaturePrefix.size()));
    // The footer ends after its two hint lines, or after SIGNATURE when a
    // hint is not as written.
    std::size_t last = i + 2;
    if (last + 2 < lines.size() && text(last + 1) == kHintLine1 && text(last + 2) == kHintLine2) last += 2;
    const std::size_t footer_end = std::min(bytes.size(), lines[last].end + 1);
    out.state = footer_end < bytes.size() ? SegmentSealState::ChangedAfterSeal : SegmentSealState::Sealed;
    entry_end = i;
  } else if (footer_lines) {
    out.state = SegmentSealState::BrokenSeal;
  }
  if (auto cut = custody_footer_cut(bytes)) {
    out.state = SegmentSealState::FooterCut;
    if (*cut != "hint") out.signature.clear();
  }
  for (std::size_t i = 0; i < entry_end; ++i) {
    if (is_entry_line(text(i))) ++out.entries;
  }
  return out;
}

SegmentScan scan_custody_segment(const fs::path& path) {
  SegmentScan out;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return out;  // Missing
    out.state = SegmentSealState::Unreadable;
    out.error = "io error: " + std::error_code(errno, std::generic_category()).message();
    return out;
  }
  (void)lock_fd(f.fd, LOCK_SH);  // a seal in progress ends first
  auto bytes = read_fd(f.fd);
  if (!bytes) {
    out.state = SegmentSealState::Unreadable;
    out.error = "io error: " + std::error_code(bytes.error(), std::generic_category()).message();
    return out;
  }
  return scan_custody_segment_bytes(*bytes);
}

std::string custody_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string make_custody_session_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{:016x}", ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

std::string default_operator_name() {
  struct passwd pw{};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr &&
      out->pw_name != nullptr && *out->pw_name != '\0') {
    return out->pw_name;
  }
  return "unknown";
}

std::string escape_custody_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_custody_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[i + 1];
      char r = n == 't' ? '\t' : n == 'r' ? '\r' : n == 'n' ? '\n' : n == '\\' ? '\\' : '\0';
      if (r != '\0') {
        out += r;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string custody_line(std::string_view timestamp, std::string_view session_id,
                         std::string_view action, std::string_view operator_name,
                         std::string_view evidence_key, std::string_view evidence_display,
                         std::string_view target, std::string_view detail) {
  std::string line;
  for (std::string_view f : {timestamp, session_id, action, operator_name, evidence_key,
                             evidence_display, target, detail}) {
    if (!line.empty()) line += '\t';
    line += escape_custody_field(f);
  }
  line += '\n';
  return line;
}

std::optional<fs::path> custody_log_dir() {
  auto base = platform::roaming_appdata_dir();
  if (!base) return std::nullopt;
  return *base / product::kVendorFolder / "chain-of-custody";
}

std::optional<fs::path> custody_log_path(std::string_view key) {
  auto dir = custody_log_dir();
  if (!dir) return std::nullopt;
  return *dir / (std::string(key) + ".log");
}

std::vector<fs::path> custody_segment_paths(std::string_view key) {
  auto dir = custody_log_dir();
  if (!dir) return {};
  const fs::path first = *dir / (std::string(key) + ".log");
  // Every file of the log counts, also past a missing number: a deleted
  // segment must show as a gap, never hide the segments after it.
  std::map<unsigned, fs::path> found;
  std::error_code ec;
  const std::string prefix = std::string(key) + ".";
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - 4, 4, ".log") != 0) continue;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    unsigned n = 0;
    if (name.size() == prefix.size() + 3) {
      n = 1;
    } else {
      if (middle.empty() || middle.size() > 9 || middle[0] == '0' ||
          middle.find_first_not_of("0123456789") != std::string::npos)
        continue;
      n = static_cast<unsigned>(std::stoul(middle));
      if (n < 2) continue;
    }
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    found.emplace(n, it->path());
  }
  if (is_regular(first)) found.emplace(1u, first);
  std::vector<fs::path> out;
  for (auto& [n, p] : found) out.push_back(p);
  if (out.empty()) out.push_back(first);
  return out;
}

std::optional<fs::path> current_custody_segment(std::string_view key) {
  auto list = custody_segment_paths(key);
  if (list.empty()) return std::nullopt;
  const fs::path& last = list.back();
  const auto state = scan_custody_segment(last).state;
  if (state == SegmentSealState::Missing || state == SegmentSealState::Unsealed) return last;
  return std::nullopt;
}

bool custody_segment_sealed(const fs::path& path) {
  const auto state = scan_custody_segment(path).state;
  return state == SegmentSealState::Sealed || state == SegmentSealState::ChangedAfterSeal;
}

std::optional<std::string> read_segment_signature(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::nullopt;
  std::string text = platform::sanitize_utf8(*bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.substr(0, kSignaturePrefix.size()) == kSignaturePrefix) {
      return trim(line.substr(kSignaturePrefix.size()));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<unsigned> custody_segment_number(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.size() < 4 || name.substr(name.size() - 4) != ".log") return std::nullopt;
  std::string stem = name.substr(0, name.size() - 4);
  auto dot = stem.rfind('.');
  if (dot == std::string::npos) return 1u;
  std::string num = stem.substr(dot + 1);
  if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) return 1u;
  return static_cast<unsigned>(std::stoul(num));
}

std::string custody_segment_file_name(std::string_view key, unsigned n) {
  return n <= 1 ? fmt::format("{}.log", key) : fmt::format("{}.{}.log", key, n);
}

bool is_own_open_segment(const fs::path& path, std::string_view session_id) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard lock(own_mutex());
  auto it = own_segments().find(path.string());
  return it != own_segments().end() && !it->second.sealed && it->second.session_id == session_id &&
         it->second.dev == st.st_dev && it->second.ino == st.st_ino;
}

std::optional<fs::path> own_open_segment(std::string_view key, std::string_view session_id) {
  auto dir = custody_log_dir();
  if (!dir) return std::nullopt;
  std::vector<std::pair<unsigned, fs::path>> mine;
  {
    std::lock_guard lock(own_mutex());
    for (const auto& [path_text, seg] : own_segments()) {
      if (seg.sealed || seg.session_id != session_id) continue;
      const fs::path path(path_text);
      if (path.parent_path() != *dir) continue;
      const std::string name = path.filename().string();
      if (name != custody_segment_file_name(key, custody_segment_number(path).value_or(1))) continue;
      mine.emplace_back(custody_segment_number(path).value_or(1), path);
    }
  }
  std::sort(mine.begin(), mine.end());
  for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
    if (is_own_open_segment(it->second, session_id)) return it->second;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> own_segment_length(const fs::path& path) {
  auto size = own_size(path);
  if (!size) return std::nullopt;
  return static_cast<std::uint64_t>(*size);
}

void mark_own_segment_sealed(const fs::path& path) {
  std::lock_guard lock(own_mutex());
  auto it = own_segments().find(path.string());
  if (it != own_segments().end()) it->second.sealed = true;
}

CustodyLog::CustodyLog(std::string session_id, std::string operator_name)
    : session_id_(std::move(session_id)), operator_name_(std::move(operator_name)) {}

std::size_t CustodyLog::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void CustodyLog::log_event(std::string_view action, std::string_view target,
                           std::string_view detail) {
  append_entry(custody_timestamp(), action, target, detail);
}

void CustodyLog::append_entry(std::string timestamp, std::string_view action,
                              std::string_view target, std::string_view detail) {
  CustodyEntry e{std::move(timestamp), std::string(action), std::string(target),
                 std::string(detail)};
  if (!evidence_key_) {
    std::lock_guard lock(pending_mutex_);
    pending_.push_back(std::move(e));
    return;
  }
  write_bound(e);
}

fs::path custody_token_path(const fs::path& segment) {
  const std::string name = segment.filename().string();
  const std::string stem = name.size() > 4 ? name.substr(0, name.size() - 4) : name;
  const unsigned n = custody_segment_number(segment).value_or(1);
  return segment.parent_path() / (n == 1 ? stem + ".1.tsr" : stem + ".tsr");
}

void leave_custody_tsa_failure(const fs::path& segment, std::string_view text) {
  fs::path note = custody_token_path(segment);
  note += ".error";
  Fd f{::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (f.fd >= 0) (void)write_fd(f.fd, text);
}

namespace {

// "tsa_error=..." when the time stamp of `segment`'s seal failed.
std::optional<std::string> take_seal_note(const fs::path& segment) {
  fs::path note = custody_token_path(segment);
  note += ".error";
  Fd f{::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return std::nullopt;
  auto text = read_fd(f.fd);
  if (!text || text->empty()) return std::nullopt;
  return "tsa_error=" + platform::sanitize_utf8(text->substr(0, 512));
}

}  // namespace

namespace {

struct LineContext {
  std::string_view key, session_id, operator_name, display;
};

bool valid_key(std::string_view key) {
  return !key.empty() && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string line_of(const LineContext& c, const CustodyEntry& e) {
  return custody_line(e.timestamp, c.session_id, e.action, c.operator_name, c.key, c.display, e.target,
                      e.detail);
}

// Creates the segment file `path` (it must not exist), writes `text` as its
// whole first content and registers it as the session's own. False when
// the file exists already or cannot be made.
bool create_segment(const LineContext& c, const fs::path& path, std::string_view text) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (f.fd < 0) return false;
  register_own_segment(path, c.session_id, f.fd);
  if (!text.empty() && !write_fd(f.fd, text)) return false;  // still ours, appended to next
  struct stat st{};
  if (::fstat(f.fd, &st) == 0) set_own_size(path, st.st_size);
  return true;
}

// Why the next segment's header may not call the previous one "sealed and
// unmodified": its seal does not verify, or verifies with a key that is not
// this installation's (a seal is never vouched for on its own word). None
// when it verifies with this installation's key.
std::optional<std::string> previous_segment_doubt(const fs::path& last) {
  const SegmentVerdict v = verify_custody_segment(last);
  std::string reason;
  switch (v.kind) {
    case SegmentVerdict::Kind::Verified: {
      auto id = read_custody_identity();
      if (!id) {
        reason = fmt::format("it is sealed by the key {}, and this installation's key cannot be read ({})",
                             v.fingerprint, id.error());
      } else if (!*id) {
        reason = fmt::format("it is sealed by the key {}, and this installation has no key to check it against",
                             v.fingerprint);
      } else if ((*id)->fingerprint != v.fingerprint) {
        reason = fmt::format("it is sealed by the key {}, not by this installation's key {}", v.fingerprint,
                             (*id)->fingerprint);
      } else {
        return std::nullopt;
      }
      break;
    }
    case SegmentVerdict::Kind::Invalid: reason = v.reason; break;
    case SegmentVerdict::Kind::Unreadable: reason = v.reason; break;
    case SegmentVerdict::Kind::NotSealed: reason = "it has no complete seal"; break;
  }
  // One header line: what the verdict says, never a line break.
  for (auto& c : reason) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return platform::sanitize_utf8(reason);
}

// Opens segment n+1 after the newest segment `last`, which this session may
// not write: it is sealed, or it was left by another run without a seal.
// The six header lines say which, then the first entry: CUSTODY_SEGMENT_OPENED
// after a seal, CUSTODY_SEGMENT_FOUND_UNSEALED (with the found segment's
// length and SHA-256 as they are now) after none. An existing file is never
// overwritten.
// The first entry carries the time of the line that made the segment
// needed when that is earlier than now (`not_after`), so the segment's
// times never run backwards.
bool open_next_segment(const LineContext& c, const fs::path& last, std::string_view not_after) {
  const unsigned m = custody_segment_number(last).value_or(1);
  const unsigned n = m + 1;
  auto dir = custody_log_dir();
  if (!dir || !platform::ensure_private_dir(*dir)) return false;
  const fs::path next = *dir / custody_segment_file_name(c.key, n);
  std::string prev_name = platform::sanitize_utf8(last.filename().string());
  if (prev_name.empty()) prev_name = "(unnamed)";
  const SegmentScan found = scan_custody_segment(last);
  const bool unsealed = found.state == SegmentSealState::Unsealed;
  std::string header;
  header += fmt::format("# CHAIN-OF-CUSTODY SEGMENT {} for evidence {}\n", n, c.key);
  header += fmt::format("# Continues: {}\n", prev_name);
  CustodyEntry first;
  first.timestamp = custody_timestamp();
  if (!not_after.empty() && not_after < first.timestamp) first.timestamp = std::string(not_after);
  first.target = prev_name;
  if (unsealed) {
    header += "# Previous segment signature: (not sealed)\n";
    header += "# The previous segment was found without a seal; its entries are not protected by a\n";
    header += "# signature. Its length and SHA-256 at that moment are recorded below.\n";
    first.action = std::string(kActionCustodySegmentFoundUnsealed);
    first.detail = fmt::format("segment={} bytes={} sha256={} entries={}", m, found.length, found.sha256,
                               found.entries);
  } else {
    std::string prev_sig = !found.signature.empty() ? found.signature
                                                     : read_segment_signature(last).value_or("(unreadable)");
    header += fmt::format("# Previous segment signature: {}\n", prev_sig);
    if (auto doubt = previous_segment_doubt(last)) {
      header += fmt::format("# The previous segment is not verified: {}. Verify it on its own\n", *doubt);
    } else {
      header += "# The previous segment is sealed and unmodified. Verify it on its own\n";
    }
    header += "# terms, then verify this one; together they are the full record.\n";
    first.action = std::string(kActionCustodySegmentOpened);
    first.detail = fmt::format("segment={}", n);
    if (auto note = take_seal_note(last)) first.detail += " " + *note;
  }
  header += fmt::format("# Opened {} by {}\n", custody_timestamp(), escape_custody_field(c.operator_name));
  return create_segment(c, next, header + line_of(c, first));
}

// The segment this session appends to in the log of c.key: its own open
// segment, else a new one (K.log for a new log, or the segment after the
// newest). None when no segment can be made.
std::optional<fs::path> choose_segment(const LineContext& c, std::string_view first_time) {
  std::lock_guard lock(choose_mutex());
  auto dir = custody_log_dir();
  if (!dir || !platform::ensure_private_dir(*dir)) return std::nullopt;
  for (int round = 0; round < 3; ++round) {
    // The session keeps to the segment it opened (another run writing the
    // same log at the same time has its own).
    if (auto own = own_open_segment(c.key, c.session_id)) return own;
    auto list = custody_segment_paths(c.key);
    if (list.empty()) return std::nullopt;
    const fs::path last = list.back();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(last, ec))) {
      if (create_segment(c, last, {})) return last;
      continue;
    }
    if (open_next_segment(c, last, first_time)) return *dir / custody_segment_file_name(c.key, custody_segment_number(last).value_or(1) + 1);
  }
  return std::nullopt;
}

// Appends `text` (whole lines) to the session's segment under the file
// lock, checking again under the lock that the segment is still the
// session's and open (a seal from another thread makes the lines go to the
// next segment), then fdatasyncs it when `sync`. Returns the bytes written.
// `first_time` is the time of the first line in `text`.
std::size_t append_text(const LineContext& c, std::string_view text, bool sync, std::string_view first_time) {
  if (!valid_key(c.key)) return 0;
  for (int round = 0; round < 3; ++round) {
    auto target = choose_segment(c, first_time);
    if (!target) return 0;
    Fd f{::open(target->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0 || !lock_fd(f.fd, LOCK_EX)) return 0;
    if (!is_own_open_segment(*target, c.session_id)) continue;
    // Only this process writes its segments: a length other than after our
    // last write means someone else changed it. Unless it is still a plain
    // unsealed segment, it is never written again.
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return 0;
    if (auto expected = own_size(*target); !expected || *expected != st.st_size) {
      auto bytes = read_fd(f.fd);
      if (!bytes || scan_custody_segment_bytes(*bytes).state != SegmentSealState::Unsealed) {
        mark_own_segment_sealed(*target);
        continue;
      }
    }
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    set_own_size(*target, st.st_size + static_cast<off_t>(done));
    if (sync) {
      while (::fdatasync(f.fd) != 0 && errno == EINTR) {
      }
    }
    return done;
  }
  return 0;
}

bool write_line(const LineContext& c, const CustodyEntry& e) {
  const std::string line = line_of(c, e);
  return append_text(c, line, false, e.timestamp) == line.size();
}

// The lines of `es` in one write and one fdatasync. Returns how many
// entries reached no segment (a write that stopped part-way leaves the rest
// unwritten: they are not retried into a segment that now ends mid-line).
std::size_t write_batch(const LineContext& c, const std::vector<CustodyEntry>& es) {
  if (!valid_key(c.key)) return es.size();
  if (es.empty()) {
    // Nothing to add: only what earlier single-line writes left is synced.
    if (auto own = own_open_segment(c.key, c.session_id)) {
      Fd f{::open(own->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
      if (f.fd >= 0) {
        while (::fdatasync(f.fd) != 0 && errno == EINTR) {
        }
      }
    }
    return 0;
  }
  std::string text;
  std::vector<std::size_t> ends;
  for (const auto& e : es) {
    text += line_of(c, e);
    ends.push_back(text.size());
  }
  const std::size_t done = append_text(c, text, true, es.front().timestamp);
  std::size_t written = 0;
  while (written < ends.size() && ends[written] <= done) ++written;
  return es.size() - written;
}

}  // namespace

void CustodyLog::write_bound(const CustodyEntry& e) {
  const std::string display = evidence_display_.value_or("");
  if (!write_line({*evidence_key_, session_id_, operator_name_, display}, e)) refused_.fetch_add(1);
}

void CustodyLog::append_entries(std::vector<CustodyEntry> entries) {
  if (!evidence_key_) {
    std::lock_guard lock(pending_mutex_);
    for (auto& e : entries) pending_.push_back(std::move(e));
    return;
  }
  const std::string display = evidence_display_.value_or("");
  if (auto failed = write_batch({*evidence_key_, session_id_, operator_name_, display}, entries))
    refused_.fetch_add(failed);
}

CustodyLog::BindOutcome CustodyLog::bind_evidence(std::string key, std::string display,
                                                  std::optional<std::string> opened_at) {
  BindOutcome out;
  if (evidence_key_ && *evidence_key_ != key) {
    // The old file's log is closed with a seal before writing moves on.
    auto sealed = finalize_custody_log(*this);
    if (!sealed) out.previous_seal_error = sealed.error().text();
  }
  // The chain as it was found, checked before the OPEN_FILE line (and any
  // new segment) is written.
  {
    bool any = installation_chain_head(key).has_value();
    for (const auto& p : custody_segment_paths(key)) {
      std::error_code ec;
      any = any || fs::exists(p, ec);
    }
    if (any) {
      ChainCheckOptions options;
      options.writing_session = session_id_;
      options.use_installation_head = true;
      out.found_chain = std::make_shared<const ChainVerdict>(verify_custody_chain(key, std::nullopt, std::nullopt, options));
    }
  }
  evidence_key_ = std::move(key);
  evidence_display_ = std::move(display);
  append_entry(opened_at.value_or(custody_timestamp()), kActionOpenFile, "", "");
  std::vector<CustodyEntry> held;
  {
    std::lock_guard lock(pending_mutex_);
    held.swap(pending_);
  }
  for (const auto& e : held) write_bound(e);
  return out;
}

bool CustodyLog::is_sealed() const {
  if (!evidence_key_) return false;
  auto list = custody_segment_paths(*evidence_key_);
  return !list.empty() && custody_segment_sealed(list.back());
}

bool append_custody_entry_to(std::string_view key, std::string_view session_id,
                             std::string_view operator_name, std::string_view display,
                             std::string_view action, std::string_view target,
                             std::string_view detail) {
  // The key names a file: only a hash text is accepted.
  if (!valid_key(key)) return false;
  return write_line({key, session_id, operator_name, display},
                    {custody_timestamp(), std::string(action), std::string(target),
                     std::string(detail)});
}

void open_custody_log_folder() {
  auto dir = custody_log_dir();
  if (!dir) return;
  (void)platform::ensure_private_dir(*dir);
  platform::open_in_explorer(*dir);
}

}  // namespace halvoren::integrity
