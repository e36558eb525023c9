#include "src/shell/panic.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include <backward.hpp>
#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/shell/crash_folder.hpp"
#include "src/shell/guarded_job.hpp"
#include "src/shell/trail.hpp"

namespace halvoren::shell {
namespace {

thread_local bool t_suppressed = false;
thread_local std::size_t t_failed_alloc = 0;

// Prepared at install time for the signal handler.
char g_logs_dir[4096];
char g_sessions_parent[4096];
std::terminate_handler g_prev_terminate = nullptr;
struct sigaction g_prev_actions[32];
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// Set when a log was already written and the process is about to abort, so
// the SIGABRT that follows writes no second log.
std::atomic<bool> g_logged_then_abort{false};
std::atomic<bool> g_installed{false};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGABRT: return "SIGABRT (aborted)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic exception)";
    case SIGILL: return "SIGILL (illegal instruction)";
    default: return "fatal signal";
  }
}

// ---- async-signal-safe helpers ------------------------------------------
struct SafeOut {
  int fd;
  bool ok = true;
  void put(const char* s, std::size_t n) {
    while (n > 0 && ok) {
      ssize_t w = ::write(fd, s, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        return;
      }
      s += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put_unsigned(std::uint64_t v) {
    char buf[24];
    BoundedTextWriter w(buf, sizeof buf);
    w.write_unsigned(v);
    put(buf, w.written());
  }
  void put2(unsigned v) {
    char b[2] = {char('0' + v / 10 % 10), char('0' + v % 10)};
    put(b, 2);
  }
};

void civil(std::int64_t t, unsigned out[6]) {
  CivilTime c = civil_from_unix(t);
  out[0] = static_cast<unsigned>(c.y);
  out[1] = c.m;
  out[2] = c.d;
  out[3] = c.hh;
  out[4] = c.mm;
  out[5] = c.ss;
}

void safe_thread_name(char* out, std::size_t cap) {
  if (static_cast<pid_t>(current_thread_id()) == ::getpid()) {
    std::strncpy(out, "main", cap);
    return;
  }
  char name[17] = {0};
  char main_name[17] = {0};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  // A thread that was never named keeps the program's own name.
  int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, main_name, 16);
    if (n > 0 && main_name[n - 1] == '\n') main_name[n - 1] = 0;
    ::close(fd);
  }
  if (name[0] == 0 || std::strcmp(name, main_name) == 0) {
    std::strncpy(out, "(unnamed)", cap);
  } else {
    std::strncpy(out, name, cap);
  }
}

std::uint8_t g_trail_copy[trail_layout::kFileSize];

// The worker section written straight from a copy of the trail.
void safe_workers_section(SafeOut& o) {
  namespace L = trail_layout;
  if (!trail_copy_image(g_trail_copy)) return;
  auto field = [&](std::size_t off, std::size_t max) {
    std::size_t n = 0;
    while (n < max && g_trail_copy[off + n] != 0) ++n;
    return n;
  };
  o.put("ACTIVITY\n--------\n");
  std::size_t an = field(L::kActivity, L::kActivityWidth);
  if (an == 0) o.put("(nothing recorded)");
  else o.put(reinterpret_cast<const char*>(g_trail_copy + L::kActivity), an);
  o.put("\n\nWORKERS AT THE TIME\n-------------------\n");
  std::uint32_t code, faulted;
  std::memcpy(&code, g_trail_copy + L::kExceptionCode, 4);
  std::memcpy(&faulted, g_trail_copy + L::kExceptionThread, 4);
  bool any = false;
  for (std::size_t i = 0; i < L::kSlotCount; ++i) {
    std::size_t off = L::kSlots + L::kSlotWidth * i;
    std::uint32_t tid;
    std::memcpy(&tid, g_trail_copy + off, 4);
    std::size_t tn = field(off + 4, L::kSlotTextWidth);
    if (tid == 0 && tn == 0) continue;
    any = true;
    o.put("thread ");
    o.put_unsigned(tid);
    o.put(": ");
    o.put(reinterpret_cast<const char*>(g_trail_copy + off + 4), tn);
    if (code != 0 && tid == faulted) o.put("  <- faulted");
    o.put("\n");
  }
  if (!any) o.put("(none busy)\n");
}

// Opens "crash-{stamp}.log" (or "-2", "-3" ... when taken) exclusively.
int safe_open_log(std::int64_t now) {
  ::mkdir(g_sessions_parent, 0700);
  ::mkdir(g_logs_dir, 0700);
  unsigned c[6];
  civil(now, c);
  char path[4200];
  for (unsigned n = 1; n < 100; ++n) {
    BoundedTextWriter w(path, sizeof path);
    w.write(g_logs_dir);
    w.write("/crash-");
    w.write_unsigned(c[0]);
    char stamp[16] = {char('0' + c[1] / 10), char('0' + c[1] % 10), char('0' + c[2] / 10),
                      char('0' + c[2] % 10), '-', char('0' + c[3] / 10), char('0' + c[3] % 10),
                      char('0' + c[4] / 10), char('0' + c[4] % 10), char('0' + c[5] / 10),
                      char('0' + c[5] % 10), 0};
    w.write(stamp);
    if (n > 1) {
      w.write("-");
      w.write_unsigned(n);
    }
    w.write(".log");
    path[w.written()] = 0;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void signal_handler(int sig, siginfo_t*, void*) {
  trail_note_signal(sig);
  // A fault signal is always logged, also inside a guarded parse: the guard
  // silences only exceptions it catches itself, and a fault ends the process.
  if (!g_logged_then_abort.load() && g_logs_dir[0] != 0) {
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::int64_t now = ts.tv_sec < 0 ? 0 : ts.tv_sec;
    int fd = safe_open_log(now);
    if (fd >= 0) {
      SafeOut o{fd};
      unsigned c[6];
      civil(now, c);
      char tname[32] = {0};
      safe_thread_name(tname, sizeof tname - 1);
      o.put("HALVOREN PST VIEWER - PANIC LOG\n================================\n");
      o.put("timestamp_utc:  ");
      o.put_unsigned(c[0]);
      o.put("-");
      o.put2(c[1]);
      o.put("-");
      o.put2(c[2]);
      o.put(" ");
      o.put2(c[3]);
      o.put(":");
      o.put2(c[4]);
      o.put(":");
      o.put2(c[5]);
      o.put(" UTC\n");
      o.put("tool_version:   ");
      o.put(kVersionText);
      o.put("\nthread:         ");
      o.put(tname);
      o.put("\nlocation:       <signal handler>:0:0\nmessage:        fatal signal ");
      o.put(signal_name(sig));
      o.put("\n\nBACKTRACE\n---------\n");
      void* frames[64];
      int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, fd);
      o.put("\n");
      safe_workers_section(o);
      bool ok = o.ok;
      ::close(fd);
      if (ok) {
        trail_mark_panic_logged();
        const char note[] = "halvoren: fatal signal, panic log written to the crash-logs folder\n";
        if (::write(2, note, sizeof note - 1) < 0) {
          // Nothing more can be done from here.
        }
      }
    }
  }
  // Hand over to what was installed before (normally the default action).
  ::sigaction(sig, &g_prev_actions[sig], nullptr);
  ::raise(sig);
}

std::string location_text(const std::source_location& w) {
  return fmt::format("{}:{}:{}", w.file_name(), w.line(), w.column());
}

[[noreturn]] void abort_after_log() {
  g_logged_then_abort.store(true);
  std::abort();
}

void terminate_handler() {
  std::exception_ptr e = std::current_exception();
  PanicInfo info;
  if (e) {
    info = panic_info_from(e);
  } else {
    info.message = "std::terminate called without an active exception";
    info.location = "<unknown>:0:0";
  }
  info.backtrace = capture_backtrace();
  bool written = write_panic_log(info).has_value();
  if (written) g_logged_then_abort.store(true);
  if (g_prev_terminate) g_prev_terminate();  // the default prints and aborts
  abort_after_log();
}

void new_handler() {
  std::size_t n = t_failed_alloc;
  // Let the log itself allocate: the request that failed is usually huge,
  // and everything else still fits.
  std::set_new_handler(nullptr);
  PanicInfo info;
  info.message = fmt::format("memory allocation of {} bytes failed", n);
  info.location = "<allocator>:0:0";
  info.backtrace = capture_backtrace();
  write_panic_log(info);
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", n);
  abort_after_log();
}

}  // namespace

[[noreturn]] void panic(const std::string& message, std::source_location where) {
  throw PanicError(message, where);
}

bool panic_log_suppressed() { return t_suppressed; }
void set_panic_log_suppressed(bool on) { t_suppressed = on; }

void install_thread_alt_stack() {
  struct AltStack {
    void* mem = nullptr;
    AltStack() {
      const std::size_t size = 64 * 1024;
      mem = std::malloc(size);
      if (!mem) return;
      stack_t ss{};
      ss.ss_sp = mem;
      ss.ss_size = size;
      if (::sigaltstack(&ss, nullptr) != 0) {
        std::free(mem);
        mem = nullptr;
      }
    }
    ~AltStack() {
      if (!mem) return;
      stack_t ss{};
      ss.ss_flags = SS_DISABLE;
      ::sigaltstack(&ss, nullptr);
      std::free(mem);
    }
  };
  thread_local AltStack stack;
  (void)stack;
}

void install_panic_hook() {
  auto logs = crash_logs_dir();
  auto parent = crash_data_folder();
  std::snprintf(g_logs_dir, sizeof g_logs_dir, "%s", logs.c_str());
  std::snprintf(g_sessions_parent, sizeof g_sessions_parent, "%s", parent.c_str());
  if (!parent.empty()) make_private_dir(parent);
  // The first backtrace() loads the unwinder; do it now, not in a handler.
  void* warm[4];
  ::backtrace(warm, 4);
  if (g_installed.exchange(true)) return;
  install_thread_alt_stack();
  g_prev_terminate = std::set_terminate(terminate_handler);
  std::set_new_handler(new_handler);
  for (int sig : kFatalSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = signal_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_prev_actions[sig]);
  }
}

std::string current_thread_name() {
  char buf[32] = {0};
  safe_thread_name(buf, sizeof buf - 1);
  return buf;
}

std::string capture_backtrace() {
  std::ostringstream os;
  try {
    backward::StackTrace st;
    st.load_here(64);
    st.skip_n_firsts(2);
    backward::Printer p;
    p.color_mode = backward::ColorMode::never;
    p.snippet = false;
    p.address = true;
    p.object = false;
    p.print(st, os);
  } catch (...) {
  }
  std::string s = os.str();
  if (s.empty()) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) s += fmt::format("#{} {}\n", i, names ? names[i] : "?");
    std::free(names);
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  if (s.empty()) s = "(no frames)";
  return s;
}

std::string format_panic_log(std::int64_t t, const std::string& thread_name, const PanicInfo& info,
                             const std::string& workers) {
  std::string out;
  out += "HALVOREN PST VIEWER - PANIC LOG\n";
  out += std::string(32, '=') + "\n";
  out += "timestamp_utc:  " + display_stamp(t) + "\n";
  out += std::string("tool_version:   ") + kVersionText + "\n";
  out += "thread:         " + thread_name + "\n";
  out += "location:       " + info.location + "\n";
  out += "message:        " + info.message + "\n";
  out += "\n";
  out += "BACKTRACE\n---------\n";
  out += info.backtrace + "\n";
  out += "\n";
  out += workers;
  return out;
}

std::optional<std::filesystem::path> write_panic_log(const PanicInfo& info) {
  if (t_suppressed) return std::nullopt;
  std::optional<std::filesystem::path> result;
  try {
    const std::int64_t now = now_unix_seconds();
    auto dir = crash_logs_dir();
    make_private_dir(dir);
    std::string text = format_panic_log(now, current_thread_name(), info, trail_workers_text());
    // Never replace an earlier log of the same second.
    for (int n = 1; n < 100 && !result; ++n) {
      auto p = dir / (n == 1 ? fmt::format("crash-{}.log", file_stamp(now))
                             : fmt::format("crash-{}-{}.log", file_stamp(now), n));
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        break;
      }
      SafeOut o{fd};
      o.put(text.data(), text.size());
      ::close(fd);
      if (o.ok) result = p;
    }
    if (result) trail_mark_panic_logged();
  } catch (...) {
  }
  return result;
}

PanicInfo panic_info_from(std::exception_ptr e) {
  PanicInfo info;
  info.location = "<unknown>:0:0";
  try {
    std::rethrow_exception(e);
  } catch (const PanicError& p) {
    info.message = p.what();
    info.location = location_text(p.where());
  } catch (const std::exception& x) {
    info.message = x.what();
  } catch (const char* s) {
    info.message = s ? s : "";
  } catch (const std::string& s) {
    info.message = s;
  } catch (...) {
    info.message = "(non-string panic payload)";
  }
  return info;
}

std::string panic_payload_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const char* s) {
    return s ? s : "";
  } catch (const std::string& s) {
    return s;
  } catch (...) {
    return std::string(uicore::translate("unknown panic payload"));
  }
}

void log_worker_panic(std::exception_ptr e) {
  if (t_suppressed) return;
  PanicInfo info = panic_info_from(e);
  info.backtrace = capture_backtrace();
  write_panic_log(info);
  std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", current_thread_name().c_str(),
               info.location.c_str(), info.message.c_str());
}

std::optional<std::string> run_guarded_worker(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (...) {
    auto e = std::current_exception();
    log_worker_panic(e);
    return panic_payload_text(e);
  }
}

}  // namespace halvoren::shell

// Every refused allocation is recorded in the trail before it is handled.
// Not in sanitizer builds: the sanitizer brings its own allocation functions
// (every form of them), and replacing some would pair one side's memory
// with the other side's release. GCC says so with __SANITIZE_ADDRESS__,
// clang 16 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define HALVOREN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVOREN_SANITIZER_ALLOCATOR 1
#endif
#endif
#if !defined(HALVOREN_SANITIZER_ALLOCATOR)
void* operator new(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    halvoren::shell::trail_note_alloc_failure(n);
    halvoren::shell::t_failed_alloc = n;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

// The library's own operator delete releases with free, which matches.
#endif
