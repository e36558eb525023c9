/*
 * Carries the three support reports and the two file saves from button press to outcome. For a
 * send, a prepare function builds the post, the caller keeps it in the modal's confirm field, and
 * the matching confirm function takes it out, writes the custody line and starts a worker. For a
 * save, one worker shows the dialog, checks the destination and writes the file. Each worker's
 * receiver sits in the modal until the matching poll function takes the result, and that poll is
 * also what makes the next send or save possible.
 */
#include "src/features/about/core/support_model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::about {

// Shorter or empty text is returned whole, since substr from 0 clips the length.
std::string shown_header_hex(std::string_view hex) { return std::string(hex.substr(0, 128)); }

// Only a received sample closes the button; after a failed send the examiner may try again.
bool can_send_unsupported(const UnsupportedModal& m, const uicore::SharedSettings& s) {
  return !m.sending && m.send_result != SendResult::Sent && !s.support_url.empty();
}
bool can_send_diagnostic(const DiagnosticsModal& m, const uicore::SharedSettings& s) {
  // One submission per opened report: after a result (sent or failed) the
  // examiner is pointed to Copy to clipboard instead.
  return !m.sending && m.send_result == SendResult::None && !s.support_url.empty();
}

// Four base64 characters carry three bytes, hence 3/4 of the length, then 1024 to the KiB. 8192
// characters give 24576 / 4096 = 6; 1000 give 0, raised to 1.
std::size_t raw_body_approx_kb(std::size_t base64_chars) { return std::max<std::size_t>(1, 3 * base64_chars / 4096); }
bool can_send_crash(const CrashSubmit& c, const uicore::SharedSettings& s) {
  return !c.sending && !c.delivered && !s.support_url.empty();
}

uicore::PreparedPost prepare_unsupported(const UnsupportedModal& m, const uicore::SharedSettings& s,
                                         const Product& product) {
  // The report's full path and its diagnosis are not passed on; the text gets the file name, size,
  // detected type, parser error, typed context and header hex.
  const auto& r = m.report;
  const std::string text = uicore::unsupported_report_text(r.file_name, r.file_size, r.detected_as, r.parser_error,
                                                           m.context, r.header_hex);
  return {uicore::support_endpoint(s), uicore::feature_request_body(product.id, product.version, m.email, text)};
}

uicore::PreparedPost prepare_diagnostic(const DiagnosticsModal& m, const uicore::SharedSettings& s,
                                        const Product& product) {
  const std::string text =
      uicore::diagnostic_report_text(m.email, m.diagnostic, m.raw_body_base64, m.include_raw_body);
  return {uicore::support_endpoint(s), uicore::feature_request_body(product.id, product.version, m.email, text)};
}

std::expected<uicore::PreparedPost, std::string> prepare_crash(std::string_view email, std::string_view note,
                                                               std::string_view log_text,
                                                               const uicore::SharedSettings& s,
                                                               const Product& product) {
  const std::string text = uicore::crash_report_text(email, note, log_text);
  // The limit is tested on the finished text, so the address and the note count towards it along
  // with the log.
  if (auto refused = uicore::report_size_refusal(text)) return std::unexpected(*refused);
  return uicore::PreparedPost{uicore::support_endpoint(s),
                              uicore::support_report_body(product.id, product.version, email, text)};
}

namespace {
// Shared by the unsupported-format and diagnostic reports, which both travel as feature requests.
// The worker owns the post and copies of the id, version and CA file, so the modal may close while
// it runs.
ResultRx<uicore::Delivery> start_feature_post(uicore::PreparedPost post, const uicore::SharedSettings& s,
                                              const Product& product, const Services& services,
                                              std::string name) {
  return start_one_result<uicore::Delivery>(
      services.jobs, std::move(name),
      [post = std::move(post), id = product.id, version = product.version, ca = s.support_ca_file,
       run = services.curl] { return uicore::send_feature_request(post, id, version, ca, run); },
      services.wake);
}
}  // namespace

void confirm_unsupported(UnsupportedModal& m, const uicore::SharedSettings& s, const Product& product,
                         const Services& services, const CustodyWriter& custody) {
  // The send conditions are tested again because the confirmation may have stood open while the
  // state or settings changed.
  if (!m.confirm || !can_send_unsupported(m, s)) return;
  uicore::PreparedPost post = std::move(*m.confirm);
  // Moving from the optional does not empty it; without the reset the confirmation would stay up
  // with a moved-from post.
  m.confirm.reset();
  m.sending = true;
  m.send_result = SendResult::None;
  // Written before the worker starts, so the custody log shows the attempt even when delivery
  // fails.
  if (custody) custody(integrity::kActionUnsupportedFormatSampleSubmitted, m.report.file_name, "header bytes only");
  m.rx = start_feature_post(std::move(post), s, product, services,
                            std::string(uicore::translatable("Sending the unsupported-format sample")));
}

std::string diagnostic_custody_detail(const DiagnosticsModal& m) {
  // The flag alone is not enough: with it on but no raw body held, the line says raw_body=no. The
  // number is the length of the base64 text.
  if (m.include_raw_body && m.raw_body_base64) return fmt::format("raw_body=yes bytes={}", m.raw_body_base64->size());
  return "raw_body=no";
}

void confirm_diagnostic(DiagnosticsModal& m, const uicore::SharedSettings& s, const Product& product,
                        const Services& services, const CustodyWriter& custody) {
  if (!m.confirm || !can_send_diagnostic(m, s)) return;
  uicore::PreparedPost post = std::move(*m.confirm);
  m.confirm.reset();
  m.sending = true;
  m.send_result = SendResult::None;
  if (custody)
    custody(integrity::kActionMessageDiagnosticSubmitted, fmt::format("node_id={}", m.node_id),
            diagnostic_custody_detail(m));
  m.rx = start_feature_post(std::move(post), s, product, services,
                            std::string(uicore::translatable("Sending the message diagnostic")));
}

void confirm_crash(CrashSubmit& c, const std::filesystem::path& log_path, const uicore::SharedSettings& s,
                   const Product& product, const Services& services, const CustodyWriter& custody) {
  if (!c.confirm || !can_send_crash(c, s)) return;
  uicore::PreparedPost post = std::move(*c.confirm);
  c.confirm.reset();
  c.sending = true;
  if (custody) custody(integrity::kActionCrashLogSubmitAttempt, log_path.string(), "");
  // The worker's value is the failure text, and no text means delivered; poll_crash relies on
  // this.
  c.rx = start_one_result<std::optional<std::string>>(
      services.jobs, std::string(uicore::translatable("Sending the crash report")),
      [post = std::move(post), id = product.id, version = product.version, ca = s.support_ca_file,
       run = services.curl] { return uicore::send_support_report(post, id, version, ca, run); },
      services.wake);
}

namespace {
// Does nothing while the worker runs. A worker that ended without an answer counts as Failed,
// which lets an unsupported-format report be sent again but closes sending for a diagnostic.
void apply_delivery(std::optional<ResultRx<uicore::Delivery>>& rx, bool& sending, SendResult& result) {
  if (auto r = poll_one_result(rx, uicore::Delivery::NotDelivered)) {
    sending = false;
    result = *r == uicore::Delivery::Delivered ? SendResult::Sent : SendResult::Failed;
  }
}
}  // namespace

void poll_unsupported(UnsupportedModal& m) { apply_delivery(m.rx, m.sending, m.send_result); }
void poll_diagnostic(DiagnosticsModal& m) { apply_delivery(m.rx, m.sending, m.send_result); }

std::optional<std::optional<std::string>> poll_crash(CrashSubmit& c) {
  // The fallback must hold a text: an empty one would be read below as a delivered report.
  const std::optional<std::string> stopped = std::string(
      uicore::translate("Report worker stopped unexpectedly. You can retry; the log is preserved."));
  auto r = poll_one_result(c.rx, stopped);
  // The outer optional is empty while there is nothing to report; the inner one is empty on
  // delivery and holds the failure text otherwise.
  if (!r) return std::nullopt;
  c.sending = false;
  // After a failure delivered stays false, so can_send_crash allows a retry.
  if (!*r) c.delivered = true;
  return r;
}

std::string diagnostic_clipboard_text(const DiagnosticsModal& m) {
  std::string out = m.diagnostic;
  if (m.include_raw_body && m.raw_body_base64) out += uicore::raw_body_block(*m.raw_body_base64);
  return out;
}

// ---- Saving ----

namespace {
// Gives the translated refusal, or nothing when the destination may be written. Both save
// functions call it before they open any file.
std::optional<std::string> guard_refusal(const std::filesystem::path& dest,
                                         const platform::EvidenceUnderExamination& guard) {
  if (auto ok = platform::check_output_path(dest, guard); !ok)
    return std::string(uicore::translate(platform::kEvidenceOutputRefused));
  return std::nullopt;
}

// The flag `sample` only picks the wording of the errors. In the outcome either error is set or
// saved, bytes and sha256 are, never both, and the polls depend on that.
SaveOutcome write_bytes(std::string_view bytes, const std::filesystem::path& dest, bool sample) {
  SaveOutcome out;
  auto w = platform::AtomicFileWriter::open(dest);
  auto fail = [&](const std::string& e) {
    out.error = sample ? uicore::translate_fill("create destination: {e}", {{"e", e}})
                       : uicore::translate_fill("Could not save the log: {e}", {{"e", e}});
    return out;
  };
  if (!w) return fail(w.error());
  if (auto r = w->write(bytes); !r) {
    out.error = sample ? uicore::translate_fill("write destination: {e}", {{"e", r.error()}})
                       : uicore::translate_fill("Could not save the log: {e}", {{"e", r.error()}});
    return out;
  }
  // The file gets its final name at commit, so saved is filled in only after this succeeds.
  if (auto r = w->commit(); !r) {
    out.error = sample ? uicore::translate_fill("write destination: {e}", {{"e", r.error()}})
                       : uicore::translate_fill("Could not save the log: {e}", {{"e", r.error()}});
    return out;
  }
  out.saved = dest;
  out.bytes = bytes.size();
  // The hash is taken from the bytes in memory, not from the file read back.
  out.sha256 = integrity::sha256_hex(bytes);
  return out;
}
}  // namespace

SaveOutcome save_header_sample(const std::filesystem::path& source, const std::filesystem::path& dest,
                               const platform::EvidenceUnderExamination& guard) {
  SaveOutcome out;
  if (auto refused = guard_refusal(dest, guard)) {
    out.error = refused;
    return out;
  }
  // Opened read-only because the source is evidence; O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = uicore::translate_fill("open source: {e}", {{"e", std::strerror(errno)}});
    return out;
  }
  std::string buf(kSampleBytes, '\0');
  std::size_t got = 0;
  // One pread may return less than asked, so reading goes on at offset got until the buffer is
  // full or the file ends. A 300000-byte file fills 300000 bytes, then a read of 0 stops the loop.
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    // A signal interrupted the read before any data came; the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      out.error = uicore::translate_fill("read source: {e}", {{"e", std::strerror(e)}});
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unread zeros of a short file, which would otherwise end up in the sample and its
  // hash.
  buf.resize(got);
  return write_bytes(buf, dest, true);
}

SaveOutcome save_text_file(std::string_view text, const std::filesystem::path& dest,
                           const platform::EvidenceUnderExamination& guard) {
  SaveOutcome out;
  if (auto refused = guard_refusal(dest, guard)) {
    out.error = refused;
    return out;
  }
  return write_bytes(text, dest, false);
}

namespace {
// The dialog, then the save, on one worker; a dialog that could not be
// shown is its error.
template <class Save>
ResultRx<SaveOutcome> start_save(std::shared_ptr<platform::FileDialogs> dialogs, std::string title,
                                 std::string suggested, std::string filter, std::string pattern, Save save,
                                 const Services& services) {
  return start_one_result<SaveOutcome>(
      services.jobs, std::string(uicore::translatable("Waiting for the save dialog")),
      [dialogs = std::move(dialogs), title = std::move(title), suggested = std::move(suggested),
       filter = std::move(filter), pattern = std::move(pattern), save = std::move(save)]() -> SaveOutcome {
        // An outcome with neither saved nor error means cancelled, and having no dialogs at all is
        // treated the same way.
        if (!dialogs) return {};
        auto chosen = dialogs->save_file(title, suggested, filter, {pattern});
        // The result has two layers: an error when the dialog failed, then an empty choice when
        // the examiner cancelled. Only a real path reaches save.
        if (!chosen) return SaveOutcome{std::nullopt, chosen.error(), 0, {}};
        if (!*chosen) return {};
        return save(**chosen);
      },
      services.wake);
}
}  // namespace

void start_sample_save(UnsupportedModal& m, std::shared_ptr<platform::FileDialogs> dialogs,
                       platform::EvidenceUnderExamination guard, const Services& services) {
  // One save at a time: another press is ignored until poll_sample_save has taken the result and
  // emptied save_rx.
  if (m.save_rx) return;
  m.save_rx = start_save(
      std::move(dialogs), std::string(uicore::translate("Save 1 MB header sample")),
      m.report.file_name + "-first-1mb.bin", std::string(uicore::translate("Binary sample")), "*.bin",
      [source = m.report.path, guard = std::move(guard)](const std::filesystem::path& dest) {
        return save_header_sample(source, dest, guard);
      },
      services);
}

// The log text moves into the worker, so the file holds the log as it was when the save was
// pressed, whatever the window shows later.
void start_crash_save(CrashSubmit& c, std::string log_text, std::string suggested_name,
                      std::shared_ptr<platform::FileDialogs> dialogs, platform::EvidenceUnderExamination guard,
                      const Services& services) {
  if (c.save_rx) return;
  c.save_rx = start_save(
      std::move(dialogs), std::string(uicore::translate("Save crash log")), std::move(suggested_name),
      std::string(uicore::translate("Log file")), "*.log",
      [text = std::move(log_text), guard = std::move(guard)](const std::filesystem::path& dest) {
        return save_text_file(text, dest, guard);
      },
      services);
}

void poll_sample_save(UnsupportedModal& m, const CustodyWriter& custody) {
  auto r = poll_one_result(m.save_rx, SaveOutcome{std::nullopt, std::string(uicore::translate("The save stopped unexpectedly.")), 0, {}});
  if (!r) return;
  if (!r->saved && !r->error) return;  // cancelled: nothing changes
  // Only a completed save reaches the custody log. This must come before the outcome is moved into
  // sample_result below, as it reads the path and hash from it.
  if (r->saved && custody)
    custody(integrity::kActionUnsupportedFormatSampleSaved, r->saved->string(),
            fmt::format("bytes={} sha256={}", r->bytes, r->sha256));
  m.sample_result = std::move(*r);
}

// Running and cancelled look the same to the caller, but after a cancel save_rx is already empty
// and a new save can start.
std::optional<SaveOutcome> poll_crash_save(CrashSubmit& c) {
  auto r = poll_one_result(c.save_rx, SaveOutcome{std::nullopt, std::string(uicore::translate("The save stopped unexpectedly.")), 0, {}});
  if (!r || (!r->saved && !r->error)) return std::nullopt;
  return r;
}

std::filesystem::path renamed_log_path(const std::filesystem::path& log, std::string_view suffix) {
  std::filesystem::path to = log;
  // Appends to the name itself, without a separator and without replacing the extension: crash.log
  // with ".sent" gives crash.log.sent. The suffix has to bring its own dot.
  to += suffix;
  return to;
}

void rename_crash_log(const std::filesystem::path& log, std::string_view suffix) {
  // The error_code form keeps a failed rename from throwing. On POSIX, a file that already has the
  // new name is replaced.
  std::error_code ec;
  std::filesystem::rename(log, renamed_log_path(log, suffix), ec);
}

}  // namespace halvoren::about
