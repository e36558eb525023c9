#include "src/shell/trail.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "lib/platform/little_endian.hpp"
#include "lib/platform/utf.hpp"
#include "src/shell/crash_folder.hpp"

namespace halvoren::shell {
namespace L = trail_layout;

namespace {
// The trail pointer: published once at start-up, cleared at the clean exit.
std::atomic<std::uint8_t*> g_trail{nullptr};
// The mapping and file, kept until the process ends.
std::uint8_t* g_mapping = nullptr;
int g_fd = -1;
std::atomic<bool> g_opened{false};
std::atomic<bool> g_in_use[L::kSlotCount];

template <class T>
void store_at(std::uint8_t* base, std::size_t off, T v) {
  // One aligned volatile store: not dropped or merged by the compiler.
  *reinterpret_cast<volatile T*>(base + off) = v;
}

std::string decode_field(std::span<const std::uint8_t> image, std::size_t off, std::size_t max) {
  std::size_t n = 0;
  while (n < max && off + n < image.size() && image[off + n] != 0) ++n;
  std::string_view raw(reinterpret_cast<const char*>(image.data() + off), n);
  return platform::sanitize_utf8(raw);
}

std::uint32_t read_u32(std::span<const std::uint8_t> image, std::size_t off) { return platform::le32(image, off); }
}  // namespace

std::uint32_t exception_code_for_signal(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      return kAccessViolation;
    case SIGILL:
      return kIllegalInstruction;
    case SIGFPE:
      return kIntegerDivideByZero;
    default:
      return 0;
  }
}

std::string_view exception_code_name(std::uint32_t code) {
  switch (code) {
    case kAccessViolation: return "(access violation)";
    case kIllegalInstruction: return "(illegal instruction)";
    case kIntegerDivideByZero: return "(integer divide by zero)";
    case kPrivilegedInstruction: return "(privileged instruction)";
    case kHeapCorruption: return "(heap corruption)";
    case kStackOverflow: return "(stack overflow)";
    default: return "";
  }
}

std::size_t utf8_cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t n = max;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

void BoundedTextWriter::write(std::string_view text) {
  if (full_ || cap_ == 0) return;
  std::size_t room = cap_ - 1 - len_;
  std::size_t n = utf8_cut(text, room);
  std::memcpy(buf_ + len_, text.data(), n);
  len_ += n;
  if (n < text.size()) full_ = true;
}

void BoundedTextWriter::write_unsigned(std::uint64_t v) {
  char tmp[24];
  int i = 0;
  do {
    tmp[i++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char out[24];
  for (int k = 0; k < i; ++k) out[k] = tmp[i - 1 - k];
  write(std::string_view(out, static_cast<std::size_t>(i)));
}

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

bool open_session_trail() {
  bool expected = false;
  if (!g_opened.compare_exchange_strong(expected, true)) return g_trail.load() != nullptr;
  auto dir = sessions_dir();
  if (!make_private_dir(dir)) return false;
  const std::int64_t secs = now_unix_seconds();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto path = dir / fmt::format("session-{}-{}.trail", secs, pid);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) != 0 || ::ftruncate(fd, L::kFileSize) != 0) {
    ::close(fd);
    return false;
  }
  void* m = ::mmap(nullptr, L::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  auto* base = static_cast<std::uint8_t*>(m);
  std::memcpy(base + L::kMagic, L::kMagicText, 8);
  std::uint64_t s = static_cast<std::uint64_t>(secs);
  std::memcpy(base + L::kStartSeconds, &s, 8);
  std::memcpy(base + L::kProcessId, &pid, 4);
  std::memset(base + L::kVersion, 0, L::kVersionWidth);
  std::memcpy(base + L::kVersion, kVersionText, std::strlen(kVersionText));
  g_mapping = base;
  g_fd = fd;
  g_trail.store(base);
  return true;
}

bool trail_is_open() { return g_trail.load() != nullptr; }

void trail_mark_clean_exit() {
  if (auto* t = g_trail.load()) store_at<std::uint8_t>(t, L::kCleanExit, 1);
  g_trail.store(nullptr);
  if (g_mapping) {
    ::msync(g_mapping, L::kFileSize, MS_SYNC);
    if (g_fd >= 0) {
      ::fsync(g_fd);
      struct flock fl{};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      ::fcntl(g_fd, F_SETLK, &fl);
    }
  }
}

void trail_reset_for_tests() {
  trail_mark_clean_exit();
  if (g_mapping) ::munmap(g_mapping, L::kFileSize);
  if (g_fd >= 0) ::close(g_fd);
  g_mapping = nullptr;
  g_fd = -1;
  for (auto& f : g_in_use) f.store(false);
  g_opened.store(false);
}

WorkerSlotGuard::~WorkerSlotGuard() { release(); }

void WorkerSlotGuard::release() {
  if (index_ < 0) return;
  trail_clear_worker(*this);
  index_ = -1;
}

WorkerSlotGuard trail_claim_worker() {
  for (std::size_t i = 0; i < L::kSlotCount; ++i) {
    bool expected = false;
    if (g_in_use[i].compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      if (auto* t = g_trail.load()) {
        store_at<std::uint32_t>(t, L::kSlots + L::kSlotWidth * i, current_thread_id());
      }
      return WorkerSlotGuard(static_cast<int>(i));
    }
  }
  return WorkerSlotGuard();
}

void trail_note_worker(const WorkerSlotGuard& guard, std::string_view text) {
  auto* t = g_trail.load();
  if (!guard.holds_slot() || !t) return;
  char* field = reinterpret_cast<char*>(t + L::kSlots + L::kSlotWidth * guard.index() + 4);
  std::size_t n = utf8_cut(text, L::kSlotTextWidth - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

void trail_clear_worker(const WorkerSlotGuard& guard) {
  if (!guard.holds_slot()) return;
  if (auto* t = g_trail.load()) {
    store_at<std::uint64_t>(t, L::kSlots + L::kSlotWidth * guard.index(), 0);
  }
  g_in_use[guard.index()].store(false, std::memory_order_release);
}

void trail_set_activity(std::string_view text) {
  auto* t = g_trail.load();
  if (!t) return;
  std::size_t n = utf8_cut(text, L::kActivityWidth - 1);
  std::memcpy(t + L::kActivity, text.data(), n);
  std::memset(t + L::kActivity + n, 0, L::kActivityWidth - n);
}

void trail_clear_activity() {
  if (auto* t = g_trail.load()) store_at<std::uint8_t>(t, L::kActivity, 0);
}

void trail_mark_panic_logged() {
  if (auto* t = g_trail.load()) store_at<std::uint8_t>(t, L::kPanicLogged, 1);
}

void trail_note_alloc_failure(std::uint64_t size) {
  if (auto* t = g_trail.load()) store_at<std::uint64_t>(t, L::kAllocFailure, size);
}

void trail_note_signal(int sig) {
  std::uint32_t code = exception_code_for_signal(sig);
  auto* t = g_trail.load();
  if (code == 0 || !t) return;
  store_at<std::uint32_t>(t, L::kExceptionThread, current_thread_id());
  store_at<std::uint32_t>(t, L::kExceptionCode, code);
}

bool trail_copy_image(std::uint8_t* dst) {
  auto* t = g_trail.load();
  if (!t) return false;
  std::memcpy(dst, t, L::kFileSize);
  return true;
}

void format_trail_workers(std::span<const std::uint8_t> image, std::string_view title,
                          std::string& out) {
  if (image.size() < L::kMinImage) return;
  out += "ACTIVITY\n--------\n";
  std::string activity = decode_field(image, L::kActivity, L::kActivityWidth);
  out += activity.empty() ? std::string("(nothing recorded)") : activity;
  out += "\n\n";
  out += title;
  out += '\n';
  out.append(title.size(), '-');
  out += '\n';
  const std::uint32_t code = read_u32(image, L::kExceptionCode);
  const std::uint32_t faulted = read_u32(image, L::kExceptionThread);
  bool any = false;
  for (std::size_t i = 0; i < L::kSlotCount; ++i) {
    std::size_t off = L::kSlots + L::kSlotWidth * i;
    std::uint32_t tid = read_u32(image, off);
    std::string text = decode_field(image, off + 4, L::kSlotTextWidth);
    if (tid == 0 && text.empty()) continue;
    any = true;
    out += fmt::format("thread {}: {}{}\n", tid, text,
                       (code != 0 && tid == faulted) ? "  <- faulted" : "");
  }
  if (!any) out += "(none busy)\n";
}

std::string trail_workers_text() {
  if (!g_trail.load()) return {};
  std::string image(L::kFileSize, '\0');
  if (!trail_copy_image(reinterpret_cast<std::uint8_t*>(image.data()))) return {};
  std::string out;
  format_trail_workers(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()),
      "WORKERS AT THE TIME", out);
  return out;
}

}  // namespace halvoren::shell
