#pragma once
// The one check every output path passes before anything is written: a path
// that resolves to the open evidence file, or lies inside an e-mail folder
// under examination, is refused. Symbolic links, "..", relative paths and
// hard links to the evidence are resolved before comparing.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace halvoren::platform {

// English text of the refusal; callers show it through the translation lookup.
inline constexpr const char* kEvidenceOutputRefused =
    "This path is evidence under examination. Choose another place.";

struct EvidenceUnderExamination {
  std::filesystem::path evidence_file;               // empty when none is open
  std::vector<std::filesystem::path> email_folders;  // folders of loose e-mail being examined
  // Further archives read alongside it (a batch's sources): refused like it.
  std::vector<std::filesystem::path> other_evidence_files;
};

// Fails with kEvidenceOutputRefused when `output` is the evidence (or one of
// the other evidence files) or lies in
// (or is) one of the examined folders.
std::expected<void, std::string> check_output_path(const std::filesystem::path& output,
                                                   const EvidenceUnderExamination& evidence);

}  // namespace halvoren::platform
