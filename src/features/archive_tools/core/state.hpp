#pragma once
// The Archive Tools window's state and its jobs: the census of one archive
// and the batches of cleaned copies, both on the job board, reporting
// through one channel that the window drains each frame (also while it is
// closed). No GUI here.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/output_guard.hpp"
#include "src/cleaned_copy/batch.hpp"
#include "src/features/archive_tools/core/census.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::archive_tools {

inline constexpr const char* kArchiveToolsWindowKey = "archive_tools";
inline constexpr const char* kArchiveToolsFeature = "archive_tools";

enum class ArchiveToolsTab : std::uint8_t { Summary, CleanedCopies };

struct StatusEvent {
  std::string text;
};
struct InventoryEvent {
  ArchiveInventory totals;
};
struct BatchLineEvent {
  std::string text;
};
struct FailedEvent {
  std::string text;
};
struct FinishedEvent {};
using ArchiveToolsEvent = std::variant<StatusEvent, InventoryEvent, BatchLineEvent, FailedEvent, FinishedEvent>;

struct ArchiveToolsActions {
  bool add_sources = false;
  bool choose_output_folder = false;
  bool create_copies = false;
  bool restart_census = false;
  bool continue_census = false;
  bool save_summary = false;
  bool choose_census_source = false;
  bool open_output_folder = false;
};

// A dialog the window asked for, answered on a job.
enum class DialogKind : std::uint8_t { CensusSource, AddSources, OutputFolder, SaveSummary };
struct DialogAnswer {
  DialogKind kind = DialogKind::CensusSource;
  std::vector<std::filesystem::path> paths;  // none: cancelled
  std::string error;
};

struct ArchiveToolsState {
  std::optional<platform::Job<ArchiveToolsEvent>> job;
  std::vector<std::filesystem::path> sources;
  std::string allow_extensions_text;
  std::string deny_extensions_text;
  std::string status_line;
  std::vector<std::string> batch_log;
  std::optional<std::filesystem::path> census_source;
  std::optional<ArchiveInventory> inventory;
  std::optional<std::filesystem::path> output_folder;
  std::optional<std::string> attention;  // as shown: translated, or a job's own text
  bool cancel_requested = false;
  ArchiveToolsTab active_tab = ArchiveToolsTab::Summary;
  cleaned_copy::RemovalThreshold removal_threshold = cleaned_copy::RemovalThreshold::CriticalOnly;
  bool open = false;
  bool census_autostart = false;
  CountMode count_mode = CountMode::QuickCount;
  cleaned_copy::BatchMode batch_mode = cleaned_copy::BatchMode::OneToOne;
  bool only_keep_listed = false;
  bool remove_unexaminable = false;
  bool batch_running = false;
  std::optional<platform::Job<DialogAnswer>> dialog;
};

bool busy(const ArchiveToolsState& s);
// How a worker asks the window to draw again (set once by the registration).
void set_archive_tools_wake(void (*wake)());
cleaned_copy::PolicyFields policy_fields(const ArchiveToolsState& s);

// Opens the window on the summary tab for `path`; a new archive's totals
// go and a count starts on the next frame with no job.
void set_archive_tools_source(ArchiveToolsState& s, std::filesystem::path path);
// Opens the window on the cleaned-copies tab with `path` added to the batch.
void add_archive_to_cleaning_batch(ArchiveToolsState& s, const std::optional<std::filesystem::path>& path);
// Appends the paths not listed yet, in order.
void add_sources(ArchiveToolsState& s, const std::vector<std::filesystem::path>& paths);

// Where a job reads an archive: the open evidence's own opener for its
// path, else the file opened once read-only.
using OpenerFor = std::function<evidence::SourceOpener(const std::filesystem::path&)>;

inline constexpr const char* kWorkerCouldNotStart = "Archive worker could not start: {e}";
inline constexpr const char* kWorkerStopped = "Archive worker stopped unexpectedly; results may be incomplete.";

// Starts the census (none while a job runs: the start is ignored).
void start_archive_census(ArchiveToolsState& s, shell::JobBoard& jobs, const OpenerFor& opener, bool continuing);
// Builds the policy and starts the batch; a policy message becomes the
// attention message. Nothing starts without sources and an output folder,
// or while a job runs.
void start_cleaning_batch(ArchiveToolsState& s, shell::JobBoard& jobs, const OpenerFor& opener,
                          const platform::EvidenceUnderExamination& guard);

// Applies the job's events; true while a job runs.
bool drain_archive_tools(ArchiveToolsState& s);

// The summary saved to `path`: never onto the census archive or the
// evidence, never over an existing file, nothing left by a failed write.
void save_archive_summary(ArchiveToolsState& s, const std::filesystem::path& path,
                          const platform::EvidenceUnderExamination& guard);

inline constexpr const char* kSummaryOntoSource =
    "The summary cannot replace the source archive. Choose a different filename.";
inline constexpr const char* kSaveSummaryFailed =
    "Save summary: {e}. Choose a new filename; existing files are never replaced.";

}  // namespace halvoren::archive_tools
