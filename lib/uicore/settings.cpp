/*
 * Keeps the per-user settings and log in one folder and holds the process-wide hooks. Loading
 * reads the whole file and parses it; saving serializes the struct and replaces the file, so
 * parser and serializer must agree on every key. Both log forms are built as complete lines and go
 * through append_diagnostics_line. The hooks are atomic cells that start null and take the first
 * function set, and callers read them through the getters.
 */
#include "lib/uicore/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/folders.hpp"
#include "lib/platform/product.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/utc_text.hpp"

namespace halvoren::uicore {
namespace fs = std::filesystem;

std::optional<fs::path> user_data_dir() {
  auto base = platform::roaming_appdata_dir();
  if (!base) return std::nullopt;
  return *base / product::kVendorFolder;
}

std::optional<fs::path> settings_file_path() {
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.ini";
}

std::optional<fs::path> diagnostics_log_path() {
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "diagnostics.log";
}

SharedSettings parse_shared_settings(std::string_view text) {
  SharedSettings s;
  // One invalid byte sequence rejects the whole text, so the result is either all defaults or read
  // from fully valid input.
  if (!is_valid_utf8(text)) return s;
  // Each match overwrites the field, so the last of two lines with the same key wins. Unknown keys
  // are ignored and therefore vanish at the next save. A new setting needs a branch here and a
  // line in serialize_shared_settings.
  for_each_key_value_line(text, [&](std::string_view key, std::string_view value) {
    if (key == "display_timezone") {
      s.display_timezone = std::string(value);
    } else if (key == "last_check") {
      s.last_check = std::string(value);
    } else if (key == "tsa_url") {
      s.tsa_url = std::string(value);
    } else if (key == "check_updates_weekly") {
      // Exact, lower-case matches: "yes" turns the check on, while "Yes" or an empty value turns
      // it off.
      s.check_updates_weekly = value == "1" || value == "on" || value == "yes" || value == "true";
    } else if (key == "update_base_url") {
      s.update_base_url = std::string(value);
    } else if (key == "support_url") {
      s.support_url = std::string(value);
    } else if (key == "downloads_page_url") {
      s.downloads_page_url = std::string(value);
    } else if (key == "support_email") {
      s.support_email = std::string(value);
    } else if (key == "trusted_publisher") {
      s.trusted_publisher = std::string(value);
    } else if (key == "support_ca_file") {
      s.support_ca_file = std::string(value);
    } else if (key == "model_host") {
      s.model_host = std::string(value);
    }
  });
  return s;
}

std::string serialize_shared_settings(const SharedSettings& s) {
  std::string out = "check_updates_weekly=";
  out += s.check_updates_weekly ? "true" : "false";
  out += '\n';
  // The optional fields are tested for presence, not for content: an empty display_timezone is
  // written as "display_timezone=", which keeps it distinct from an absent one.
  if (s.last_check) out += "last_check=" + *s.last_check + "\n";
  if (s.display_timezone) out += "display_timezone=" + *s.display_timezone + "\n";
  // The time-stamp authority: none until the examiner names one.
  if (s.tsa_url) out += "tsa_url=" + *s.tsa_url + "\n";
  // The addresses, each only when set (a file without them reads back the same).
  const std::pair<const char*, const std::string*> keys[] = {
      {"update_base_url", &s.update_base_url},     {"support_url", &s.support_url},
      {"downloads_page_url", &s.downloads_page_url}, {"support_email", &s.support_email},
      {"trusted_publisher", &s.trusted_publisher}, {"support_ca_file", &s.support_ca_file},
      {"model_host", &s.model_host},
  };
  for (const auto& [key, value] : keys)
    if (!value->empty()) out += std::string(key) + "=" + *value + "\n";
  return out;
}

SharedSettings load_shared_settings() {
  const auto path = settings_file_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  // An empty file inserts nothing and sets the fail state on ss, not on in, so it goes on to the
  // parser as empty text and yields the defaults.
  ss << in.rdbuf();
  if (in.bad()) return {};
  return parse_shared_settings(ss.str());
}

std::expected<void, std::string> save_shared_settings(const SharedSettings& s) {
  const auto dir = user_data_dir();
  if (!dir) return std::unexpected(std::string("no per-user settings folder could be determined"));
  // The folder must exist before the write, since the new file is placed inside it; a failure here
  // leaves any existing settings file untouched.
  if (auto made = platform::ensure_private_dir(*dir); !made) return std::unexpected(made.error());
  return platform::write_file_atomic(*dir / "settings.ini", serialize_shared_settings(s));
}

std::string diagnostics_line(std::int64_t unix_seconds, std::string_view message) {
  // Times before 1970 are shown as 0, so -5 gives "[0] ".
  std::string line = "[" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + "] ";
  line.append(message);
  line += '\n';
  return line;
}

namespace {
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void append_diagnostics_line(std::string_view line) {
  const auto dir = user_data_dir();
  if (!dir) return;
  (void)platform::ensure_private_dir(*dir);
  const fs::path path = *dir / "diagnostics.log";
  // O_APPEND places each write at the current end of the file, also when another process has added
  // lines since the open. Mode 0600 applies only when this call creates the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The result is dropped on purpose: a failing log must not disturb the caller, who gets no sign
  // of it.
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void append_ui_diagnostics(std::string_view message) { append_diagnostics_line(diagnostics_line(unix_now(), message)); }

std::string app_diagnostics_line(std::int64_t unix_seconds, std::string_view message) {
  std::string line = civil_text(civil_from_unix(static_cast<std::uint64_t>(unix_seconds < 0 ? 0 : unix_seconds))) + " rov-urirav ";
  line.append(message);
  line += '\n';
  return line;
}

void append_diagnostics_log(std::string_view message) {
  append_diagnostics_line(app_diagnostics_line(unix_now(), message));
}

namespace {
std::atomic<TranslatorHook> g_translator{nullptr};
std::atomic<LanguageSectionHook> g_language_section{nullptr};
std::atomic<ExitHook> g_exit{nullptr};

template <class F>
void set_once(std::atomic<F>& cell, F f) {
  // The exchange succeeds only while the cell is still null, so of two threads registering at once
  // exactly one wins. Passing null stores null and leaves the cell open for a later function.
  F expected = nullptr;
  cell.compare_exchange_strong(expected, f);
}
}  // namespace

void set_translator_hook(TranslatorHook f) { set_once(g_translator, f); }
void set_language_section_hook(LanguageSectionHook f) { set_once(g_language_section, f); }
void set_exit_hook(ExitHook f) { set_once(g_exit, f); }
TranslatorHook translator_hook() { return g_translator.load(); }
LanguageSectionHook language_section_hook() { return g_language_section.load(); }
ExitHook exit_hook() { return g_exit.load(); }

std::string_view hook_translate(std::string_view english) {
  if (auto f = translator_hook()) {
    // An answer that is present but empty is returned as it is; only an absent one falls back to
    // the English text. That fallback is the caller's own view, valid no longer than the
    // characters behind it.
    if (auto answer = f(english)) return *answer;
  }
  return english;
}

void exit_after_hook() {
  // Must come before _Exit, which skips destructors and atexit handlers and does not flush open
  // streams; whatever has to be finished or saved belongs in the hook.
  if (auto f = exit_hook()) f();
  std::_Exit(0);
}

}  // namespace halvoren::uicore
