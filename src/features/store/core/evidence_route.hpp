#pragma once
// Where a path the examiner opens goes: a folder becomes a pending e-mail
// folder scan, a file goes by its extension. Nothing is read from the
// evidence to decide, apart from asking whether the path is a folder.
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
};

struct EvidenceRoute {
  EvidenceKind kind = EvidenceKind::UnsupportedType;
  // The extension after the last dot, ASCII letters lower-cased; empty when
  // the path has none or it is not valid UTF-8.
  std::string extension;
};

// The lower-cased extension of a path as described above.
std::string evidence_extension(const std::filesystem::path& path);

// Routes by what the path is. `is_folder` is the file system's answer.
EvidenceRoute route_evidence(const std::filesystem::path& path, bool is_folder);
// Asks the file system (without following anything else) and routes.
EvidenceRoute route_evidence_path(const std::filesystem::path& path);

// The translated error text of a refused type: {p0} is the extension or the
// translated "(none)".
std::string unsupported_type_message(const std::string& extension);
// The translated status line of a refused type.
std::string unsupported_type_status();

// The path as custody-log target text: empty when it is not valid UTF-8.
std::string custody_path_text(const std::filesystem::path& path);

}  // namespace halvoren::browser
