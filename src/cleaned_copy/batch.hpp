#pragma once
// A batch of cleaned copies under the chosen output folder: a new batch
// folder "cleaned-pst-{stamp}-{n}", each copy built in `incomplete`, read
// back and only then published by renaming that folder to `completed`, and
// every source's outcome in the manifest "batch.csv". One-to-one makes one
// copy per source (a failed source is one FAILED row and the batch goes
// on); many-to-one makes one combined copy.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/platform/output_guard.hpp"
#include "src/cleaned_copy/builder.hpp"

namespace halvoren::cleaned_copy {

enum class BatchMode : std::uint8_t { OneToOne, ManyToOne };

inline constexpr const char* kBatchManifestName = "batch.csv";
inline constexpr const char* kCouldNotReserveBatch = "Could not reserve a new batch directory";
inline constexpr const char* kChooseSource = "Choose at least one source archive";

// "cleaned-pst-{stamp}-{n}" newly made under `output_folder`.
std::expected<std::filesystem::path, std::string> reserve_batch_directory(const std::filesystem::path& output_folder);
// The same with a given stamp ("%Y%m%d-%H%M%S").
std::expected<std::filesystem::path, std::string> reserve_batch_directory(const std::filesystem::path& output_folder,
                                                                          std::string_view stamp);

// "{stem}.cleaned.pst", or "archive.cleaned.pst".
std::string cleaned_output_name(const std::filesystem::path& source);

// One manifest row.
struct ManifestRow {
  std::filesystem::path source;
  std::string status;  // COMPLETED, FAILED, CANCELLED
  std::filesystem::path output;
  std::optional<std::uint64_t> messages, attachments, removed, unexamined;
  std::string sha256;
  std::string error;
};
std::string manifest_header();
std::string manifest_line(const ManifestRow& row);

// Reads the copy back (from its root: folders and messages), puts the
// published path into its report and renames `incomplete` to `completed`.
std::expected<void, std::string> verify_and_publish_copy(const CleanedCopyResult& result,
                                                         const std::filesystem::path& incomplete,
                                                         const std::filesystem::path& completed,
                                                         const std::string& name, const platform::CancelFlag& cancel);

struct BatchRequest {
  BatchMode mode = BatchMode::OneToOne;
  std::vector<CleanedSource> sources;
  std::filesystem::path output_folder;
  SanitizePolicy policy;
  // The evidence no output may touch (the open evidence, every source).
  platform::EvidenceUnderExamination guard;
};

using LineFn = std::function<void(const std::string&)>;

// Runs the batch; the error is what ends it as a whole (the folder, the
// manifest), a source's failure is in its row and a line. `batch_folder`
// receives the folder made.
std::expected<void, std::string> run_batch(const BatchRequest& request, const platform::CancelFlag& cancel,
                                           const LineFn& line, const StatusFn& status,
                                           std::filesystem::path* batch_folder = nullptr);

}  // namespace halvoren::cleaned_copy
