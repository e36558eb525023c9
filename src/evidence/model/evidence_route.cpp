/*
 * Maps a path to the kind of evidence it should be opened as. The cheap answers come first: folder
 * or not, then the extension, then the file size, and the content is sniffed only when those leave
 * the type open. route_evidence_path starts from the result of route_evidence and overrides its
 * kind where the file itself says more.
 */
#include "src/evidence/model/evidence_route.hpp"

#include "src/evidence/model/evidence_names.hpp"

#include <system_error>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/loose/content_route.hpp"

namespace halvoren::browser {
namespace {

bool valid_utf8(const std::string& s) { return platform::is_valid_utf8(s); }

}  // namespace

// "Mail.PST" gives "pst"; "notes." gives an empty string, and so does a file named just ".pst",
// whose leading dot does not start an extension.
std::string evidence_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().native();
  if (ext.empty() || ext == ".") return {};
  ext.erase(0, 1);
  if (!valid_utf8(ext)) return {};
  // Bytes of multi-byte UTF-8 characters lie outside A-Z, so they pass through unchanged, whatever
  // the locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

EvidenceRoute route_evidence(const std::filesystem::path& path, bool is_folder) {
  EvidenceRoute r;
  r.extension = evidence_extension(path);
  // Tested before the extension, so a folder named "mail.pst" is still an EmailFolder.
  if (is_folder) {
    r.kind = EvidenceKind::EmailFolder;
  } else if (r.extension == "pst" || r.extension == "ost") {
    r.kind = EvidenceKind::PstOrOst;
  } else if (r.extension == "olm") {
    r.kind = EvidenceKind::OlmArchive;
  } else if (r.extension == "msg") {
    r.kind = EvidenceKind::MsgMessage;
  } else if (r.extension == "eml") {
    r.kind = EvidenceKind::EmlMessage;
  } else {
    r.kind = EvidenceKind::UnsupportedType;
  }
  return r;
}

EvidenceRoute route_evidence_path(const std::filesystem::path& path) {
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(path, ec) && !ec;
  EvidenceRoute r = route_evidence(path, folder);
  if (folder) return r;
  std::error_code sec;
  if (!std::filesystem::is_regular_file(path, sec)) return r;  // the reader says why it cannot open it
  const auto size = std::filesystem::file_size(path, sec);
  // Checked before the extension's verdict is accepted, so a 0-byte "mail.pst" becomes EmptyFile.
  // If the size cannot be read, the file is not taken as empty.
  if (!sec && size == 0) {
    r.kind = EvidenceKind::EmptyFile;
    return r;
  }
  if (r.kind != EvidenceKind::UnsupportedType || !loose::routes_by_content(r.extension)) return r;
  switch (loose::sniff_file_content(path)) {
    case loose::ContentKind::PstOrOst: r.kind = EvidenceKind::PstOrOst; break;
    case loose::ContentKind::Msg: r.kind = EvidenceKind::MsgMessage; break;
    case loose::ContentKind::Olm: r.kind = EvidenceKind::OlmArchive; break;
    case loose::ContentKind::Eml: r.kind = EvidenceKind::EmlMessage; break;
    // Returns instead of breaking, so by_content stays false when no format was recognised.
    case loose::ContentKind::Empty: r.kind = EvidenceKind::EmptyFile; return r;
    case loose::ContentKind::Unknown: return r;
  }
  r.by_content = true;
  return r;
}

std::string unsupported_type_message(const std::string& extension) {
  return evidence_error_text(evidence_error(EvidenceErrorKind::UnsupportedType, {{"ext", extension}}));
}

std::string unsupported_type_status() { return std::string(uicore::translate("Unsupported file type")); }

std::string custody_path_text(const std::filesystem::path& path) {
  const std::string& s = path.native();
  return valid_utf8(s) ? s : std::string();
}

}  // namespace halvoren::browser
