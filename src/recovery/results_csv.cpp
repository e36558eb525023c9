/*
 * Turns recovered items into CSV text, writes it to a file and reports what was written. Each
 * item, diagnostics included, becomes one record whose columns are appended by hand in a fixed
 * order, so that order and kRecoveryCsvHeader must change together. The writer checks the output
 * path against the evidence before it builds the text, and its counts, size and hash feed the
 * custody line. Times are printed in UTC.
 */
#include "src/recovery/results_csv.hpp"

#include <chrono>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/csv.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::recovery {

std::string recovery_csv_field(std::string_view text) { return platform::csv_field(text); }

std::string csv_filetime_text(std::int64_t filetime) {
  if (filetime <= 0) return {};
  using namespace std::chrono;
  // A FILETIME counts 100 ns ticks from 1601, and 11,644,473,600 seconds lie between 1601 and
  // 1970. So 116444736000000000 gives 0, printed as 1970-01-01 00:00:00Z. Fractions of a second
  // are dropped.
  const std::int64_t secs = filetime / 10'000'000 - 11'644'473'600LL;
  const sys_seconds t{seconds{secs}};
  // floor rounds down, so a time before 1970 still gets a time of day that is not negative: -1
  // becomes 23:59:59 on 1969-12-31.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

namespace {

std::string optional_field(const checkpoints::RecoveredText& t) { return t ? recovery_csv_field(*t) : std::string(); }

// Cuts by code point, so a character of several bytes is not split. Text that is short enough is
// returned byte for byte.
std::string first_chars(std::string_view text, std::size_t n) {
  const std::u32string u = platform::utf8_to_utf32(text);
  if (u.size() <= n) return std::string(text);
  return platform::utf32_to_utf8(std::u32string_view(u).substr(0, n));
}

}  // namespace

std::string recovery_csv_text(const RecoveredItemList& items, const std::set<MarkKey>& marked) {
  std::string out;
  out.reserve(kRecoveryCsvHeader.size() + 1 + 160 * items.size());
  out += kRecoveryCsvHeader;
  out += '\n';
  // Built over the same list, so keys[i] belongs to items[i]; a filtered list would number the
  // intact items differently from the window's marks.
  const std::vector<MarkKey> keys = mark_keys(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const RecoveredItem& it = items[i];
    const RecoveredFields& f = it.fields;
    out += it.kind == RecoveredKind::Diagnostic ? "DIAGNOSTIC" : "ARTIFACT";
    out += ',';
    // A diagnostic is never a row of the window, so never marked (its
    // offset 0 is a placeholder, as an intact item's is).
    if (it.kind != RecoveredKind::Diagnostic && marked.contains(keys[i])) out += "MARKED";
    out += ',';
    out += recovery_csv_field(method_label(it.method));
    // The offset is padded to ten hex digits, so 4096 is written as 0x0000001000, while the size
    // is decimal.
    out += fmt::format(",0x{:010x},{},", it.source_offset, it.source_size);
    out += recovery_csv_field(kind_label(it.kind));
    out += ',';
    out += recovery_csv_field(confidence_label(it.confidence));
    // The subject as the table shows it, never the stored prefix marker.
    out += ',';
    if (f.subject) out += recovery_csv_field(checkpoints::recovered_subject_text(*f.subject));
    for (const auto* t : {&f.from_display, &f.from_smtp, &f.to_display, &f.message_id}) {
      // The comma is written whether or not the value is there; without it an absent field would
      // shift the later columns.
      out += ',';
      out += optional_field(*t);
    }
    for (const auto* ft : {&f.sent_filetime, &f.received_filetime}) {
      out += ',';
      if (*ft) out += recovery_csv_field(csv_filetime_text(**ft));
    }
    out += ',';
    // The names are joined first and escaped as one field, so a comma inside a name does not open
    // a new column.
    if (!f.attachment_filenames.empty())
      out += recovery_csv_field(fmt::format("{}", fmt::join(f.attachment_filenames, ";")));
    out += ',';
    if (f.body_preview) out += recovery_csv_field(first_chars(*f.body_preview, 2000));
    out += ',';
    out += optional_field(it.note);
    out += '\n';
  }
  return out;
}

std::expected<RecoveryCsvWritten, std::string> write_recovery_csv(const std::filesystem::path& path,
                                                                  const RecoveredItemList& items,
                                                                  const std::set<MarkKey>& marked,
                                                                  const std::filesystem::path& evidence_path) {
  platform::EvidenceUnderExamination guard;
  guard.evidence_file = evidence_path;
  // Runs before anything is written; a refused path returns its error and leaves the disk
  // untouched.
  if (auto ok = platform::check_output_path(path, guard); !ok) return std::unexpected(ok.error());
  const std::string text = recovery_csv_text(items, marked);
  if (auto w = platform::write_file_atomic(path, text); !w) return std::unexpected(w.error());
  RecoveryCsvWritten out;
  for (const RecoveredItem& it : items)
    if (it.kind == RecoveredKind::Diagnostic) ++out.diagnostics;
  out.artifacts = items.size() - out.diagnostics;
  out.bytes = text.size();
  integrity::Sha256 h;
  // Hashes the very string handed to the writer, not the file read back, so hash and byte count
  // describe the same content.
  h.update(std::string_view(text));
  out.sha256 = h.finish_hex();
  return out;
}

// The time comes from the caller and is shown in UTC without colons, which Windows file names
// cannot hold. For "case.pst" at second 0 the name is recovery-case-19700101-000000.csv.
std::string recovery_csv_default_name(const std::filesystem::path& evidence_path, std::int64_t unix_seconds) {
  std::string stem = platform::sanitize_utf8(evidence_path.stem().string());
  if (stem.empty()) stem = "archive";
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("recovery-{}-{:04}{:02}{:02}-{:02}{:02}{:02}.csv", stem, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string export_custody_detail(const RecoveryCsvWritten& w) {
  return fmt::format("artifacts={} diagnostics={} bytes={} sha256={}", w.artifacts, w.diagnostics, w.bytes, w.sha256);
}

}  // namespace halvoren::recovery
