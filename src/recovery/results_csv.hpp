#pragma once
// The recovery results as a CSV file other tools read: one header line and
// one line per item (artefacts and diagnostics alike), 17 columns, LF line
// ends, UTF-8 without a byte-order mark. Nothing in it is translated.
//
//   auto r = write_recovery_csv(path, result.items, window.marks, evidence_path);
//   if (r) status = ... r->sha256 ...;
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/recovery/contract.hpp"
#include "src/recovery/filters.hpp"

namespace halvoren::recovery {

inline constexpr std::string_view kRecoveryCsvHeader =
    "row_type,marked,method,source_offset_hex,source_size,kind,confidence,subject,from_display,from_smtp,to_display,"
    "message_id,sent_utc,received_utc,attachment_filenames,body_preview,note";

// One text field through the cell guard every CSV of the program shares
// (platform::csv_field: a leading ' before "-", "=", "+" or "@", a line
// break one U+2424, other control characters their pictures); a text with a
// comma or a double quote is quoted with its quotes doubled. The
// subject column holds the subject as the table shows it
// (checkpoints::recovered_subject_text).
std::string recovery_csv_field(std::string_view text);
// "2021-03-04 05:06:07Z" for a FILETIME above 0 (instants before 1970
// alike); empty for 0 or less.
std::string csv_filetime_text(std::int64_t filetime);

// The whole file: header and one line per item in order; `marked` holds the
// Data Recovery window's mark keys (a diagnostic is never marked).
std::string recovery_csv_text(const RecoveredItemList& items, const std::set<MarkKey>& marked);

struct RecoveryCsvWritten {
  std::string sha256;  // of the bytes written, 64 lower-case hex digits
  std::uint64_t artifacts = 0, diagnostics = 0, bytes = 0;
};
// Builds the file and writes it to `path` atomically after the output check
// (never over the evidence); an error is the reason's text.
std::expected<RecoveryCsvWritten, std::string> write_recovery_csv(const std::filesystem::path& path,
                                                                  const RecoveredItemList& items,
                                                                  const std::set<MarkKey>& marked,
                                                                  const std::filesystem::path& evidence_path);

// "recovery-{stem}-{stamp}.csv": the evidence file's stem ("archive" when
// there is none) and the UTC time as %Y%m%d-%H%M%S.
std::string recovery_csv_default_name(const std::filesystem::path& evidence_path, std::int64_t unix_seconds);

// "artifacts={a} diagnostics={d} bytes={b} sha256={h}"
std::string export_custody_detail(const RecoveryCsvWritten& w);

}  // namespace halvoren::recovery
