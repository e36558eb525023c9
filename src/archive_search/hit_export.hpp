#pragma once
// Hits of one PST or OST exported as numbered message files: one canonical
// EML per hit ("0001 - {subject stem}.eml"), each with a "{name}.sha256"
// line beside it ("{hash} *{name}\n", what sha256sum -c reads), and a
// manifest.csv (LF lines, "index,folder,subject,from,date,filename,sha256,
// bytes") that lists exactly the files of this export. Every file is
// written under a temporary name and renamed over an earlier one of the
// same name, so a failed export never leaves a half-written file. A
// message that cannot be read or written is not left out silently: its
// row says "*** NOT EXPORTED - {reason} ***" with 0 bytes, and the export
// goes on. Runs on an export job (run_export_job); reads the archive only
// through the store opener it is given.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/archive_search/jobs.hpp"
#include "src/archive_search/records.hpp"
#include "src/features/store/core/pst_store.hpp"

namespace halvoren::archive_search {

// A manifest cell: a text beginning with = + - @ TAB or CR gets a leading
// ' (a spreadsheet never runs it), then a text holding a comma, a double
// quote, CR or LF is quoted with inner quotes doubled.
std::string manifest_cell(std::string_view text);
// The subject as part of a file name: " * / : < > ? \ | and control
// characters become "_", runs of spaces one, trimmed, cut to 80 characters
// (at a character boundary); "(no subject)" when nothing is left.
std::string subject_file_stem(std::string_view subject);
// "{index:04} - {stem}.eml".
std::string hit_file_name(std::uint64_t index, std::string_view subject);

struct HitManifestRow {
  std::uint64_t index = 0;
  std::string folder, subject, from, date, filename, sha256;
  std::uint64_t bytes = 0;
};
std::string hit_manifest_text(const std::vector<HitManifestRow>& rows);

struct HitFilesResult {
  std::uint64_t written = 0;
  std::uint64_t not_exported = 0;
};
// Writes the hits into `out_dir` (created when missing). A hard failure
// (no folder, no archive, no manifest) is an error text; a stop keeps the
// files written so far and lists exactly them.
std::expected<HitFilesResult, std::string> export_hits_as_files(const browser::StoreOpener& open_store,
                                                                const std::vector<HitExportItem>& items,
                                                                const std::filesystem::path& out_dir,
                                                                const ExportContext& context);

}  // namespace halvoren::archive_search
