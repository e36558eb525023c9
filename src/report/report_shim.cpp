/*
 * Answers two word keys with fixed text whatever the language, gives one placeholder sign for
 * other keys, and writes the heading line of manifest.csv.
 */
#include "src/report/report_shim.hpp"

#include <fstream>
#include <system_error>

namespace halvoren::report {
std::string_view report_word(std::uint8_t, std::string_view key) {
  if (key == "doc.title") return "Forensic Email Report";
  if (key == "kv.messages") return "Messages in report";
  return "\u2205";
}
std::expected<void, std::string> write_manifest_csv(const ReportExhibits& exhibits) {
  std::error_code ec;
  std::filesystem::create_directories(exhibits.folder, ec);
  // A folder that already exists is no error; only a failure to create it stops here.
  if (ec) return std::unexpected("attachments folder: " + ec.message());
  std::ofstream out(exhibits.folder / "manifest.csv", std::ios::binary);
  out << "exhibit,message,subject,attachment,file,bytes,sha256,in_report\r\n";
  if (!out) return std::unexpected(std::string("attachments manifest: cannot write"));
  return {};
}
}  // namespace halvoren::report
