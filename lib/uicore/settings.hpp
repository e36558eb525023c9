#pragma once
// The shared user-interface layer's own per-user state: the settings file
// settings.ini (display time zone, weekly update check, last check), the
// diagnostics log, and the three set-once hooks through which the
// application plugs in its translation, its language section and its exit
// step. Both files live in the roaming per-user folder "Halvoren".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::ui {
struct ThemePalette;
}

namespace halvoren::uicore {

struct SharedSettings {
  std::optional<std::string> display_timezone;  // present-and-empty: auto-detect
  bool check_updates_weekly = false;
  std::optional<std::string> last_check;  // carried through unchanged
  // RFC 3161 time-stamp authority (custody seals, containers); empty or
  // absent: none, nothing is ever sent.
  std::optional<std::string> tsa_url;
  // The maker's addresses and names. None is built into the program: each
  // is empty until the examiner (or the installer) sets it, and a button
  // that needs one is disabled while it is empty.
  std::string update_base_url;     // download server: <base>/downloads/{folder}/{product}.txt
  std::string support_url;         // web site: <base>/api/feature-request.php
  std::string downloads_page_url;  // the downloads page, opened in the browser as it stands
  std::string support_email;       // named in the refused-update line
  std::string trusted_publisher;   // the code-signing name a downloaded program must carry
  std::string support_ca_file;     // a CA bundle for curl (--cacert), when set
  std::string model_host;          // local AI models: <base>/{file name}, the base ending in /engine
  bool operator==(const SharedSettings&) const = default;
};

// The roaming per-user folder joined with "Halvoren"; none when no roaming
// folder can be determined (nothing is ever put in the current directory).
// Only builds the path.
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> settings_file_path();
std::optional<std::filesystem::path> diagnostics_log_path();

// The reading and writing rules of settings.ini, without the file.
SharedSettings parse_shared_settings(std::string_view text);
std::string serialize_shared_settings(const SharedSettings& s);

// Reads settings.ini afresh; any failure (missing, unreadable, not UTF-8)
// gives the defaults.
SharedSettings load_shared_settings();
// Creates the folder (mode 0700) and replaces settings.ini through a
// temporary file and rename, so a failed write keeps the old file.
std::expected<void, std::string> save_shared_settings(const SharedSettings& s);

// The two writers of diagnostics.log share one appender: the line is
// written with one write() on a descriptor opened for appending, so lines
// of concurrent writers never mix. Every failure is swallowed.
void append_diagnostics_line(std::string_view line);
// Appends "[<unix seconds>] <message>\n" (the shared layer's form).
void append_ui_diagnostics(std::string_view message);
std::string diagnostics_line(std::int64_t unix_seconds, std::string_view message);
// Appends "YYYY-MM-DD HH:MM:SS UTC rov-urirav <message>\n" (the
// application's own form).
void append_diagnostics_log(std::string_view message);
std::string app_diagnostics_line(std::int64_t unix_seconds, std::string_view message);

// ---- Hooks (each settable once; later calls keep the first function) ----
using TranslatorHook = std::optional<std::string_view> (*)(std::string_view english);
using LanguageSectionHook = void (*)(const ui::ThemePalette& palette);
using ExitHook = void (*)();

void set_translator_hook(TranslatorHook f);
void set_language_section_hook(LanguageSectionHook f);
void set_exit_hook(ExitHook f);
TranslatorHook translator_hook();
LanguageSectionHook language_section_hook();
ExitHook exit_hook();

// The translator hook's answer, or the English text when there is no hook
// or it answers nothing.
std::string_view hook_translate(std::string_view english);

// Runs the exit hook when registered, then ends the process with status 0
// at once (no destructors run).
[[noreturn]] void exit_after_hook();

}  // namespace halvoren::uicore
