#pragma once
// Hits exported for hand-over, in two forms, from one archive, from several
// archives at once, or from a folder of loose messages:
// - numbered message files: one canonical EML per hit ("0001 - {subject
//   stem}.eml"), each with a "{name}.sha256" line beside it ("{hash}
//   *{name}\n", what sha256sum -c reads), and a manifest.csv (LF lines) that
//   lists exactly the files of this export;
// - one new Unicode PST: one top folder per archive (a loose folder's
//   messages in folders that follow their relative paths), with
//   "{pst}.sha256" and "{pst}.manifest.csv" beside it; the manifest's sha256
//   is each message's canonical EML hash, as in the files form.
// Every file is written under a temporary name and renamed over an earlier
// one of the same name, so a failed export never leaves a half-written file
// and never removes the earlier one first. A message that cannot be read or
// written is not left out silently: its row says "*** NOT EXPORTED -
// {reason} ***" with 0 bytes, and the export goes on. A stop keeps what was
// written and lists exactly it. Runs on an export job (run_export_job);
// reads the evidence only through the source opener it is given.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/archive_search/jobs.hpp"
#include "src/archive_search/records.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/export/pst_export.hpp"

namespace halvoren::archive_search {

// A manifest cell: a text beginning with = + - @ TAB or CR gets a leading
// ' (a spreadsheet never runs it), then a text holding a comma, a double
// quote, CR or LF is quoted with inner quotes doubled.
std::string manifest_cell(std::string_view text);
// The subject as part of a file name: the exports' one rule.
using exports::subject_file_stem;
// "{index:04} - {stem}.eml".
std::string hit_file_name(std::uint64_t index, std::string_view subject);
// A file-safe name for `label` unique (ASCII case ignored) among `used`:
// the stem, else "{stem} (2)", "{stem} (3)", ...; appended to `used`.
std::string unique_folder_name(std::string_view label, std::vector<std::string>& used);
// The path with `suffix` added to its file name ("case.pst" → "case.pst.sha256").
std::filesystem::path with_name_suffix(const std::filesystem::path& path, std::string_view suffix);

struct HitManifestRow {
  std::uint64_t index = 0;
  std::string source_pst;  // the archive's label (several archives, and the PST form)
  std::string subfolder;   // its subfolder, or its PST folder path
  std::string folder, subject, from, date, filename, sha256;
  std::uint64_t bytes = 0;
};
// One archive: "index,folder,subject,from,date,filename,sha256,bytes";
// several: "index,source_pst,folder,subject,from,date,path,sha256,bytes"
// (path = subfolder, subfolder/filename or filename).
std::string hit_manifest_text(const std::vector<HitManifestRow>& rows, bool several = false);
// The row of an archive (or message) that was not exported.
HitManifestRow not_exported_row(std::uint64_t index, std::string_view label, std::string_view subfolder,
                                std::string_view reason);

struct HitFilesResult {
  std::uint64_t written = 0;       // messages written (files, or messages in the PST)
  std::uint64_t not_exported = 0;  // NOT EXPORTED rows
};

// One archive of an export of several: how to read it, its label (its
// subfolder or PST folder, and the source_pst cells) and its hits.
struct HitExportGroup {
  evidence::SourceOpener open;
  std::string label;
  std::vector<HitExportItem> items;
};

// The hits of one archive as files into `out_dir` (created when missing). A
// hard failure (no folder, no archive, no manifest) is an error text.
std::expected<HitFilesResult, std::string> export_hits_as_files(const evidence::SourceOpener& open,
                                                                const std::vector<HitExportItem>& items,
                                                                const std::filesystem::path& out_dir,
                                                                const ExportContext& context);
// The hits of one archive into a new PST at `pst_path`, in one top folder
// named after `archive_name` (the archive's file name; "findings" when
// empty). Nothing is written when the export fails before the PST is made.
std::expected<HitFilesResult, std::string> export_hits_as_pst(const evidence::SourceOpener& open,
                                                              std::string_view archive_name,
                                                              const std::vector<HitExportItem>& items,
                                                              const std::filesystem::path& pst_path,
                                                              const ExportContext& context);
// Several archives: one subfolder (files) or top folder (PST) per group,
// index numbers running on over the groups, one manifest in the wider form.
// An archive that cannot be read gives one NOT EXPORTED row and the export
// goes on with the next.
std::expected<HitFilesResult, std::string> export_groups_as_files(const std::vector<HitExportGroup>& groups,
                                                                 const std::filesystem::path& out_dir,
                                                                 const ExportContext& context);
std::expected<HitFilesResult, std::string> export_groups_as_pst(const std::vector<HitExportGroup>& groups,
                                                               const std::filesystem::path& pst_path,
                                                               const ExportContext& context);
// A folder of loose messages: each item's `folder` is the message file's
// path relative to the opened folder and `source_id` its row in the source.
// Files form as above; the PST form has one top folder named after `label`
// (the opened folder's name; "messages" when empty) with folders below it
// following the relative paths (made on first use, none empty).
std::expected<HitFilesResult, std::string> export_loose_hits(const evidence::SourceOpener& open, std::string_view label,
                                                             const std::vector<HitExportItem>& items,
                                                             const std::filesystem::path& out_path, bool as_pst,
                                                             const ExportContext& context);

}  // namespace halvoren::archive_search
