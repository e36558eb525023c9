#pragma once
// The exhibit state of one report made with attachments: created by the
// writer before the first page, filled message by message and attachment by
// attachment by the per-message section, read when the report is saved
// (the manifest) and dropped afterwards. PDF exhibits' pages are copied in
// right after their caption page while the report is drawn, from the
// exhibit file as it was written, so nothing is inserted afterwards.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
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

struct ReportExhibits {
  std::filesystem::path folder;  // the attachments folder beside the report
  std::vector<ManifestRow> manifest_rows;
};

// ---- Exhibit names ----

// The longest exhibit file name in UTF-8 bytes (file systems refuse 256).
inline constexpr std::size_t kExhibitNameMaxBytes = 240;
inline constexpr std::size_t kExhibitNameMaxChars = 150;

// True when the path lists as a folder with at least one entry (an entry
// that fails to read counts); false when it is missing, not a folder, not
// listable or empty.
bool folder_in_use(const std::filesystem::path& path);
// "<stem> attachments" beside the report, else the first of
// "<stem> attachments (2)" ... "(9999)" not in use, else the first name.
// A stem that is missing or not valid UTF-8 reads "report".
std::filesystem::path attachments_folder_for(const std::filesystem::path& report);
// "0003-01 invoice.pdf": the message index (four digits at least), the
// position (two at least), a space and the cleaned name: reserved and
// control characters made "_", white space trimmed, trailing dots removed,
// "attachment" when nothing is left, at most 150 characters, and cut to
// whole characters so the whole name stays within 240 UTF-8 bytes.
std::string exhibit_file_name(std::uint64_t message, std::uint64_t position, std::string_view name);

// An exhibit file being written: created new (never replacing a file; a
// taken name fails with "file exists"), written block by block, removed
// again when it is abandoned before commit().
class ExhibitFile {
 public:
  static std::expected<ExhibitFile, std::string> create(const std::filesystem::path& path);
  ExhibitFile(ExhibitFile&& o) noexcept;
  ExhibitFile& operator=(ExhibitFile&&) = delete;
  ExhibitFile(const ExhibitFile&) = delete;
  ~ExhibitFile();  // removes the file unless committed
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  // Closes it and keeps it.
  std::expected<void, std::string> commit();
  void abandon();

 private:
  ExhibitFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace halvoren::report
