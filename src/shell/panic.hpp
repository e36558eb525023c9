#pragma once
// The panic hook. A panic is an uncaught exception (std::terminate), a fatal
// signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, handled on an alternate
// signal stack), an allocation that cannot be satisfied, or an exception
// that escapes a guarded worker. Each one writes "crash-{stamp}.log" into
// the per-user "crash-logs" folder (never a shared temporary folder), with
// the thread, location, message, backtrace and the trail's worker section,
// and then hands over to what was installed before (the default report on
// standard error and the default signal action).
//
// Inside a signal handler only async-signal-safe calls are made: the folder
// path is prepared at install time and the log is written with open/write.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace halvoren::shell {

// An error raised by `panic()`; it carries where it was raised.
class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

struct PanicInfo {
  std::string message;
  std::string location;   // file:line:column
  std::string backtrace;  // multi-line
};

// Installs std::set_terminate, std::set_new_handler and the fatal-signal
// handlers (with an alternate stack for the calling thread). The previous
// terminate handler and signal actions are kept and called after the log.
void install_panic_hook();
// Gives the calling thread its own alternate signal stack (workers call it
// so a stack overflow there still reaches the handler).
void install_thread_alt_stack();

// Per-thread: while set, an exception panic writes no log and prints
// nothing (parsers of untrusted container content run under it and catch
// what they throw). A fatal signal is logged whatever the flag.
bool panic_log_suppressed();
void set_panic_log_suppressed(bool on);
class PanicLogSuppressed {
 public:
  PanicLogSuppressed() : old_(panic_log_suppressed()) { set_panic_log_suppressed(true); }
  ~PanicLogSuppressed() { set_panic_log_suppressed(old_); }

 private:
  bool old_;
};

// The whole log text (lines joined by '\n').
std::string format_panic_log(std::int64_t unix_seconds, const std::string& thread_name,
                             const PanicInfo& info, const std::string& workers_section);
// Writes the log for a panic of the calling thread (normal context). Marks
// the trail's panic-logged flag when the file was written. Returns the
// path written, none when suppressed or when the write failed.
std::optional<std::filesystem::path> write_panic_log(const PanicInfo& info);

// The backtrace of the calling thread, multi-line, never empty.
std::string capture_backtrace();
// The name of the calling thread: "main" for the process's first thread,
// the name it was given, or "(unnamed)".
std::string current_thread_name();

// Message of a caught exception: what() of a std::exception, else
// "(non-string panic payload)". Location from a PanicError.
PanicInfo panic_info_from(std::exception_ptr e);
// For a job's failure message: what() of a std::exception, else the
// translated "unknown panic payload".
std::string panic_payload_text(std::exception_ptr e);

// Runs `body` as a worker: an exception that escapes it is a panic of this
// worker only (log written, default report printed) and its text is
// returned; the process goes on.
std::optional<std::string> run_guarded_worker(const std::function<void()>& body);

}  // namespace halvoren::shell
