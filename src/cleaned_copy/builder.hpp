#pragma once
// The cleaned copy itself: every reproducible folder and message of one or
// more source archives streamed into a new PST (never over an existing
// file), each attachment judged by the removal policy and a removed one
// replaced, at its place, by a notice file. Sources are read only through
// an EvidenceSource from an opener over a file opened once read-only; the
// folder plan walks from the store's root, so the folders beside the top of
// the data file and the search folders are reported as not reproduced.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/cleaned_copy/policy.hpp"
#include "src/cleaned_copy/report.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::cleaned_copy {

// One source of a batch: its path (for the outputs' texts) and how a
// worker opens it.
struct CleanedSource {
  std::filesystem::path path;
  evidence::SourceOpener open;
};
// The file opened once read-only; the opener reads through duplicates of
// that handle (an open failure is given by the opener).
CleanedSource open_cleaned_source(const std::filesystem::path& path);

using StatusFn = std::function<void(const std::string&)>;

struct PlannedRow {
  std::uint64_t id = 0;
  std::string subject;
};

struct PlannedFolder {
  std::optional<std::size_t> parent;  // none: directly under the top of the data file
  std::string display_name;
  std::string path;
  std::uint64_t node_id = 0;
  std::vector<PlannedRow> messages;
};

struct FolderPlan {
  std::vector<PlannedFolder> folders;
  std::vector<SkippedFolder> skipped;
  std::uint64_t message_total() const;
};

// The plan of a walk from the root: `folders` pre-order with depths (the
// root first), `rows` each folder's rows.
std::expected<FolderPlan, std::string> plan_cleaned_folders(const evidence::SourceTop& top,
                                                            const std::vector<evidence::SourceFolder>& folders,
                                                            std::vector<std::vector<PlannedRow>> rows);

inline constexpr const char* kSearchFolderReason = "search folder - its contents are links to messages held elsewhere";
inline constexpr const char* kOutsideTopReason = "outside the top of the data file";

std::expected<void, std::string> refuse_existing_outputs(const std::filesystem::path& output);

// One archive into one copy; `position` (0-based) and `count` name it in
// the status lines.
std::expected<CleanedCopyResult, std::string> build_sanitized_copy_single(const CleanedSource& source,
                                                                          const SanitizePolicy& policy,
                                                                          const std::filesystem::path& output,
                                                                          const platform::CancelFlag& cancel,
                                                                          std::size_t position, std::size_t count,
                                                                          const StatusFn& status);

// Several archives into one copy, each under a numbered top folder.
std::expected<CleanedCopyResult, std::string> build_sanitized_copy(const std::vector<CleanedSource>& sources,
                                                                   const SanitizePolicy& policy,
                                                                   const std::filesystem::path& output,
                                                                   const platform::CancelFlag& cancel,
                                                                   const StatusFn& status);

// "0001 - name.pst": the source's top folder in a combined copy.
std::string combined_top_folder_name(std::size_t number, const std::filesystem::path& source);

}  // namespace halvoren::cleaned_copy
