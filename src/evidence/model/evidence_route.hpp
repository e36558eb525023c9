#pragma once
// Where a path the examiner opens goes: a folder becomes a pending e-mail
// folder scan, a file goes by its extension. A file whose extension does
// not say (".txt", an extension no reader claims, or none) goes by its first
// bytes (src/loose/content_route.hpp); an empty file is refused as empty.
#include <filesystem>
#include <string>

namespace halvoren::browser {

enum class EvidenceKind {
  EmailFolder,  // a folder: scanned for loose messages
  PstOrOst,
  OlmArchive,
  MsgMessage,
  EmlMessage,
  UnsupportedType,
  EmptyFile,  // 0 bytes: nothing to open
};

struct EvidenceRoute {
  EvidenceKind kind = EvidenceKind::UnsupportedType;
  // The extension after the last dot, ASCII letters lower-cased; empty when
  // the path has none or it is not valid UTF-8.
  std::string extension;
  // The first bytes decided, not the extension: the status says so.
  bool by_content = false;
};

// The lower-cased extension of a path as described above.
std::string evidence_extension(const std::filesystem::path& path);

// Routes by what the path is. `is_folder` is the file system's answer.
// Extensions only: nothing is read.
EvidenceRoute route_evidence(const std::filesystem::path& path, bool is_folder);
// Asks the file system and routes: by extension, then, for a file whose
// extension does not say, by its first bytes; an empty file is EmptyFile.
EvidenceRoute route_evidence_path(const std::filesystem::path& path);

// The translated error text of a refused type: {p0} is the extension or the
// translated "(none)".
std::string unsupported_type_message(const std::string& extension);
// The translated status line of a refused type.
std::string unsupported_type_status();

// The path as custody-log target text: empty when it is not valid UTF-8.
std::string custody_path_text(const std::filesystem::path& path);

}  // namespace halvoren::browser
