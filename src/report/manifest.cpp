/*
 * Turns the rows gathered in a ReportExhibits into CSV text and stores it in the attachments
 * folder. The text is built in full first, then the folder is created and the file written; a
 * failure of either of these two steps comes back as a translated message.
 */
#include "src/report/manifest.hpp"

#include <system_error>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/csv.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::report {

std::string guard_csv_cell(std::string_view text) { return platform::csv_field(text); }

std::string manifest_csv_text(const ReportExhibits& exhibits) {
  std::string out(kManifestHeader);
  out += "\r\n";
  for (const ManifestRow& r : exhibits.manifest_rows)
    out += platform::csv_row({r.exhibit, r.message, r.subject, r.attachment, r.file, r.bytes, r.sha256,
                              r.in_report});
  return out;
}

std::expected<void, std::string> write_manifest_csv(const ReportExhibits& exhibits) {
  const std::string text = manifest_csv_text(exhibits);
  std::error_code ec;
  // A folder that already exists sets no error, so ec and not the returned bool tells whether this
  // failed.
  std::filesystem::create_directories(exhibits.folder, ec);
  if (ec)
    return std::unexpected(uicore::translate_fill("attachments folder: {error}", {{"error", ec.message()}}));
  if (auto written = platform::write_file_atomic(exhibits.folder / kManifestFileName, text); !written)
    return std::unexpected(
        uicore::translate_fill("attachments manifest: {error}", {{"error", written.error()}}));
  return {};
}

}  // namespace halvoren::report
