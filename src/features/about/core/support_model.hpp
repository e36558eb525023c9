#pragma once
// The three sends to the maker's support service, one pattern for all:
// the Unsupported Format report (a header-only sample of a file that did
// not open), the Diagnostics modal (a message whose body could not be
// shown) and the crash report of a previous run. Pressing send prepares
// the exact post; nothing leaves until the examiner confirms it (the
// confirmation names the address and shows the body). Custody is written
// when the send starts. Saving (the 1 MiB sample, the crash log's "Save
// as…") goes through the save dialog and the output guard and is written
// under a temporary name and renamed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/uicore/support_delivery.hpp"
#include "src/features/about/core/about_model.hpp"

namespace halvoren::about {

// Custody lines of the support sends: action, target, detail.
using CustodyWriter = std::function<void(std::string_view, std::string_view, std::string_view)>;

enum class SendResult : std::uint8_t { None, Sent, Failed };

// A save that runs on a worker (the dialog blocks): the chosen path, or
// the translated error, or nothing when the examiner cancelled.
struct SaveOutcome {
  std::optional<std::filesystem::path> saved;
  std::optional<std::string> error;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// ---- Unsupported Format ----
struct UnsupportedReport {
  std::filesystem::path path;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::optional<std::string> detected_as;
  std::optional<std::string> diagnosis;
  std::string parser_error;
  std::string header_hex;  // up to 512 bytes as upper-case pairs
};

struct UnsupportedModal {
  UnsupportedReport report;
  std::string email;
  std::string context;
  bool sending = false;
  SendResult send_result = SendResult::None;
  std::optional<ResultRx<uicore::Delivery>> rx;
  std::optional<uicore::PreparedPost> confirm;
  std::optional<ResultRx<SaveOutcome>> save_rx;
  std::optional<SaveOutcome> sample_result;
};

// ---- Diagnostics ----
struct DiagnosticsModal {
  std::uint64_t node_id = 0;
  std::string diagnostic;
  std::optional<std::string> raw_body_base64;
  std::string email;
  bool include_raw_body = false;
  bool sending = false;
  SendResult send_result = SendResult::None;
  std::optional<ResultRx<uicore::Delivery>> rx;
  std::optional<uicore::PreparedPost> confirm;
};

// ---- Submit Crash Report (the crash window's text lives in the shell) ----
struct CrashSubmit {
  bool sending = false;
  bool delivered = false;
  std::optional<ResultRx<std::optional<std::string>>> rx;
  std::optional<uicore::PreparedPost> confirm;
  std::optional<ResultRx<SaveOutcome>> save_rx;
};

struct SupportState {
  std::optional<UnsupportedModal> unsupported;
  std::optional<DiagnosticsModal> diagnostics;
  CrashSubmit crash;
};

// The first 128 hex digits (64 bytes) the window shows.
std::string shown_header_hex(std::string_view hex);

// Whether the send buttons can be pressed: an address is set, nothing is
// being sent, and (for the sample) it has not been received yet.
bool can_send_unsupported(const UnsupportedModal& m, const uicore::SharedSettings& s);
bool can_send_diagnostic(const DiagnosticsModal& m, const uicore::SharedSettings& s);
// The size the raw-body note announces: 3/4 of the base64 length in KiB,
// rounded down, at least 1.
std::size_t raw_body_approx_kb(std::size_t base64_chars);
bool can_send_crash(const CrashSubmit& c, const uicore::SharedSettings& s);

// Send pressed: the post to confirm.
uicore::PreparedPost prepare_unsupported(const UnsupportedModal& m, const uicore::SharedSettings& s,
                                         const Product& product);
uicore::PreparedPost prepare_diagnostic(const DiagnosticsModal& m, const uicore::SharedSettings& s,
                                        const Product& product);
// The crash report's post, or the refusal text when the log is over the limit.
std::expected<uicore::PreparedPost, std::string> prepare_crash(std::string_view email, std::string_view note,
                                                               std::string_view log_text,
                                                               const uicore::SharedSettings& s,
                                                               const Product& product);

// The confirmation's "SEND": the custody line, then the worker.
void confirm_unsupported(UnsupportedModal& m, const uicore::SharedSettings& s, const Product& product,
                         const Services& services, const CustodyWriter& custody);
void confirm_diagnostic(DiagnosticsModal& m, const uicore::SharedSettings& s, const Product& product,
                        const Services& services, const CustodyWriter& custody);
void confirm_crash(CrashSubmit& c, const std::filesystem::path& log_path, const uicore::SharedSettings& s,
                   const Product& product, const Services& services, const CustodyWriter& custody);

// The custody detail of a diagnostic: "raw_body=yes bytes=<n>" or "raw_body=no".
std::string diagnostic_custody_detail(const DiagnosticsModal& m);

// Polls (every frame while present). The crash poll gives the outcome line
// to show: none while waiting, else the failure text or "" when delivered.
void poll_unsupported(UnsupportedModal& m);
void poll_diagnostic(DiagnosticsModal& m);
std::optional<std::optional<std::string>> poll_crash(CrashSubmit& c);

// The "Diagnostics" copy: the diagnostic, with the raw-body block when on.
std::string diagnostic_clipboard_text(const DiagnosticsModal& m);

// ---- Saving ----
inline constexpr std::size_t kSampleBytes = 1'048'576;
// Writes the first MiB of `source` to `dest` (temporary file + rename),
// after the output guard; the evidence is only read.
SaveOutcome save_header_sample(const std::filesystem::path& source, const std::filesystem::path& dest,
                               const platform::EvidenceUnderExamination& guard);
// Writes `text` to `dest` (temporary file + rename), after the guard.
SaveOutcome save_text_file(std::string_view text, const std::filesystem::path& dest,
                           const platform::EvidenceUnderExamination& guard);

// "SAVE 1 MB HEADER SAMPLE": the save dialog and the save on a worker.
void start_sample_save(UnsupportedModal& m, std::shared_ptr<platform::FileDialogs> dialogs,
                       platform::EvidenceUnderExamination guard, const Services& services);
// The crash window's "Save as…".
void start_crash_save(CrashSubmit& c, std::string log_text, std::string suggested_name,
                      std::shared_ptr<platform::FileDialogs> dialogs, platform::EvidenceUnderExamination guard,
                      const Services& services);
// A finished sample save writes UNSUPPORTED_FORMAT_SAMPLE_SAVED.
void poll_sample_save(UnsupportedModal& m, const CustodyWriter& custody);
std::optional<SaveOutcome> poll_crash_save(CrashSubmit& c);

// The crash log's renames: x.log becomes x.log.sent (delivered) or
// x.log.dismissed (closed otherwise). A failed rename is ignored; a name
// without ".log" gets the suffix appended.
std::filesystem::path renamed_log_path(const std::filesystem::path& log, std::string_view suffix);
void rename_crash_log(const std::filesystem::path& log, std::string_view suffix);

}  // namespace halvoren::about
