#pragma once
// The exhibit state of one report made with attachments: created by the
// writer before the first page, filled message by message and attachment by
// attachment by the per-message section, read when the report is saved
// (the manifest, the inserted pages) and dropped afterwards.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvoren::report {

// One line of manifest.csv, the eight cells in column order.
struct ManifestRow {
  std::string exhibit;     // message number and 1-based attachment position, "3.2"
  std::string message;     // message number in the report, decimal
  std::string subject;     // as stored; empty when the message has none
  std::string attachment;  // the attachment's name as stored
  std::string file;        // file written into the folder; empty when none was
  std::string bytes;       // size in bytes, decimal; empty when never read
  std::string sha256;      // 64 lowercase hex digits; empty when never read
  std::string in_report;   // what the report holds of it (English, never translated)
};

// A PDF attachment whose pages the appendix inserts after its caption page.
struct PageInsert {
  std::uint32_t after_page = 0;  // 1-based page number of the caption page
  std::filesystem::path path;    // the exhibits folder joined with the file name
};

struct ReportExhibits {
  std::filesystem::path folder;  // the attachments folder beside the report
  std::vector<ManifestRow> manifest_rows;
  std::vector<PageInsert> page_inserts;
};

}  // namespace halvoren::report
