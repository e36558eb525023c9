#include "src/loose/scan_status.hpp"

#include "lib/uicore/translate.hpp"
#include "src/loose/evidence_io.hpp"

namespace halvoren::loose {

std::string short_hash(std::string_view hex) {
  if (hex.size() <= 12) return std::string(hex);
  return std::string(hex.substr(0, 8)) + "\xE2\x80\xA6" + std::string(hex.substr(hex.size() - 4));
}

std::string scan_started_status(const std::filesystem::path& folder) {
  return uicore::translate_fill("Scanning {p0}", {{"p0", path_text(folder)}});
}

std::string email_scan_status(const EmailFolderState& s) {
  if (s.done) {
    std::string manifest;
    if (s.manifest_sha256)
      manifest = uicore::translate_fill("  \xC2\xB7  manifest SHA-256 {h}", {{"h", short_hash(*s.manifest_sha256)}});
    std::string status = uicore::translate_fill("Folder \xC2\xB7 messages: {n}{manifest}",
                                                {{"n", std::to_string(s.entries.size())}, {"manifest", manifest}});
    if (s.files_by_content > 0)
      status += " \xC2\xB7 " + uicore::translate_fill("{n} recognised by content (the extension does not say)",
                                                    {{"n", std::to_string(s.files_by_content)}});
    return status;
  }
  if (s.files_parsed > 0)
    return uicore::translate_fill("Scanning \xC2\xB7 {p0} / {p1} parsed",
                                  {{"p0", std::to_string(s.files_parsed)}, {"p1", std::to_string(s.files_found)}});
  return uicore::translate_fill("Scanning \xC2\xB7 {p0} files found", {{"p0", std::to_string(s.files_found)}});
}

std::string email_scan_progress(const EmailFolderState& s) {
  if (s.done) return {};
  if (s.files_found == 0) return std::string(uicore::translate("Enumerating files\xE2\x80\xA6"));
  // Rounded to the nearest whole number, halves away from zero.
  std::uint64_t pct = (s.files_parsed * 200 + s.files_found) / (2 * s.files_found);
  return uicore::translate_fill("Scanning \xC2\xB7 {p0} / {p1}  ({pct}%)", {{"p0", std::to_string(s.files_parsed)},
                                                                          {"p1", std::to_string(s.files_found)},
                                                                          {"pct", std::to_string(pct)}});
}

std::string not_examined_note(const EmailFolderState& s) {
  if (s.not_examined.empty()) return {};
  return uicore::translate_fill("Sub-folders not examined: {n}", {{"n", std::to_string(s.not_examined.size())}});
}

std::string review_folder_text(std::string_view rel) {
  std::size_t p = rel.find_last_of("\\/");
  if (p == std::string_view::npos || p == 0) return std::string(uicore::translate("(top of folder)"));
  return std::string(rel.substr(0, p));
}

}  // namespace halvoren::loose
