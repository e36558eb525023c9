#include "lib/integrity/custody_log.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/platform/folders.hpp"
#include "lib/platform/product.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::integrity {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSignaturePrefix = "SIGNATURE: ";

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

bool tail_is_sealed(const std::string& bytes) {
  std::string_view tail(bytes);
  if (tail.size() > 4096) tail = tail.substr(tail.size() - 4096);
  std::string text = platform::sanitize_utf8(tail);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (line.substr(0, kSignaturePrefix.size()) == kSignaturePrefix) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Outcome of appending one line to a segment under its file lock.
enum class AppendResult { Written, Sealed, Failed };

// Appends `line` in one write while holding an exclusive lock on the file,
// so lines from several threads or processes never interleave and a seal in
// progress is never appended to. With `refuse_sealed` a sealed segment is
// left alone.
AppendResult append_locked(const fs::path& path, const std::string& line, bool refuse_sealed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return AppendResult::Failed;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return AppendResult::Failed;
  }
  if (refuse_sealed && custody_segment_sealed(path)) return AppendResult::Sealed;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppendResult::Failed;
    }
    done += static_cast<std::size_t>(n);
  }
  return AppendResult::Written;
}

}  // namespace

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
  std::vector<fs::path> all{*dir / (std::string(key) + ".log")};
  for (unsigned n = 2;; ++n) {
    fs::path p = *dir / fmt::format("{}.{}.log", key, n);
    if (!is_regular(p)) break;
    all.push_back(p);
  }
  std::vector<fs::path> out;
  for (auto& p : all) {
    if (is_regular(p)) out.push_back(p);
  }
  if (out.empty()) out.push_back(all.front());
  return out;
}

std::optional<fs::path> current_custody_segment(std::string_view key) {
  auto list = custody_segment_paths(key);
  if (list.empty()) return std::nullopt;
  const fs::path& last = list.back();
  if (!is_regular(last) || !custody_segment_sealed(last)) return last;
  return std::nullopt;
}

bool custody_segment_sealed(const fs::path& path) {
  // Only the last 4096 bytes decide, so only they are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  const off_t start = st.st_size > 4096 ? st.st_size - 4096 : 0;
  std::string tail(static_cast<std::size_t>(st.st_size - start), '\0');
  std::size_t done = 0;
  while (done < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + done, tail.size() - done, start + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  tail.resize(done);
  return !tail.empty() && tail_is_sealed(tail);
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

namespace {

struct LineContext {
  std::string_view key, session_id, operator_name, display;
};

bool write_line(const LineContext& c, const CustodyEntry& e);

// Opens segment n+1 after a sealed newest segment: the six header lines,
// then the CUSTODY_SEGMENT_OPENED entry. An existing file is never
// overwritten (two writers racing here: one creates it, both then use it).
bool open_next_segment(const LineContext& c) {
  auto list = custody_segment_paths(c.key);
  if (list.empty()) return false;
  const fs::path last = list.back();
  if (!is_regular(last) || !custody_segment_sealed(last)) return false;
  // Number after the newest existing segment (its own number, not the list
  // length: segment 1 may be missing).
  unsigned n = custody_segment_number(last).value_or(static_cast<unsigned>(list.size())) + 1;
  auto dir = custody_log_dir();
  if (!dir || !platform::ensure_private_dir(*dir)) return false;
  fs::path next = *dir / fmt::format("{}.{}.log", c.key, n);
  std::string prev_sig = read_segment_signature(last).value_or("(unreadable)");
  std::string prev_name = platform::sanitize_utf8(last.filename().string());
  if (prev_name.empty()) prev_name = "(unnamed)";
  std::string header;
  header += fmt::format("# CHAIN-OF-CUSTODY SEGMENT {} for evidence {}\n", n, c.key);
  header += fmt::format("# Continues: {}\n", prev_name);
  header += fmt::format("# Previous segment signature: {}\n", prev_sig);
  header += "# The previous segment is sealed and unmodified. Verify it on its own\n";
  header += "# terms, then verify this one; together they are the full record.\n";
  header += fmt::format("# Opened {} by {}\n", custody_timestamp(),
                        escape_custody_field(c.operator_name));
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
  ::close(fd);
  if (!ok) return false;
  return write_line(c, {custody_timestamp(), std::string(kActionCustodySegmentOpened), prev_name,
                        fmt::format("segment={}", n)});
}

// Writes one entry to the segment that can still be appended to, opening
// the next segment when the newest is sealed. False when it was not written.
bool valid_key(std::string_view key);

bool write_line(const LineContext& c, const CustodyEntry& e) {
  if (!valid_key(c.key)) return false;
  auto dir = custody_log_dir();
  if (!dir || !platform::ensure_private_dir(*dir)) return false;
  const std::string line = custody_line(e.timestamp, c.session_id, e.action, c.operator_name,
                                        c.key, c.display, e.target, e.detail);
  // Two rounds: a segment sealed between the choice and the write (by a
  // seal in another thread) makes the entry go to the next segment.
  for (int round = 0; round < 2; ++round) {
    auto target = current_custody_segment(c.key);
    if (!target) {
      open_next_segment(c);
      target = current_custody_segment(c.key);
      if (!target) return false;
    }
    switch (append_locked(*target, line, true)) {
      case AppendResult::Written:
        return true;
      case AppendResult::Failed:
        return false;
      case AppendResult::Sealed:
        continue;
    }
  }
  return false;
}

void sync_fd(int fd) {
  while (::fdatasync(fd) != 0 && errno == EINTR) {
  }
}

// The current segment of `key` to disk, when it exists (never created).
void sync_current_segment(std::string_view key) {
  auto target = current_custody_segment(key);
  if (!target) return;
  int fd = ::open(target->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  sync_fd(fd);
  ::close(fd);
}

// Appends the lines of `es` to the current segment in one write under the
// file lock, then fdatasyncs it. When the newest segment is sealed (or the
// write cannot start) the lines go one by one through write_line, which
// opens the next segment. Returns how many entries reached no segment.
std::size_t write_batch(const LineContext& c, const std::vector<CustodyEntry>& es) {
  if (!valid_key(c.key)) return es.size();
  auto dir = custody_log_dir();
  if (!dir || !platform::ensure_private_dir(*dir)) return es.size();
  if (es.empty()) {
    // Nothing to add: only what earlier single-line writes left is synced.
    sync_current_segment(c.key);
    return 0;
  }
  std::string text;
  std::vector<std::size_t> ends;  // end offset of each line in `text`
  for (const auto& e : es) {
    text += custody_line(e.timestamp, c.session_id, e.action, c.operator_name, c.key, c.display,
                         e.target, e.detail);
    ends.push_back(text.size());
  }
  std::size_t first_unwritten = 0;
  if (auto target = current_custody_segment(c.key)) {
    int fd = ::open(target->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{fd};
      int locked;
      while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (locked == 0 && !custody_segment_sealed(*target)) {
        std::size_t done = 0;
        while (done < text.size()) {
          ssize_t n = ::write(fd, text.data() + done, text.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        sync_fd(fd);
        while (first_unwritten < ends.size() && ends[first_unwritten] <= done) ++first_unwritten;
        // A write that stopped part-way leaves the rest unwritten: they are
        // not retried into a segment that now ends mid-line.
        if (done > 0) return es.size() - first_unwritten;
      }
    }
  }
  std::size_t failed = 0;
  for (std::size_t i = first_unwritten; i < es.size(); ++i)
    if (!write_line(c, es[i])) ++failed;
  sync_current_segment(c.key);
  return failed;
}

bool valid_key(std::string_view key) {
  return !key.empty() && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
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

CustodyLog::BindOutcome CustodyLog::bind_evidence(std::string key, std::string display) {
  BindOutcome out;
  if (evidence_key_ && *evidence_key_ != key) {
    // The old file's log is closed with a seal before writing moves on.
    auto sealed = finalize_custody_log(*this);
    if (!sealed) out.previous_seal_error = sealed.error().text();
  }
  evidence_key_ = std::move(key);
  evidence_display_ = std::move(display);
  log_event(kActionOpenFile, "", "");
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
