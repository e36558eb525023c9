#pragma once
// The Activity window's "open folder": the custody log folder handed to the
// desktop's file manager on a job, and what came of it in the examiner's
// words. A hand-off no file manager takes says so, with the folder's path,
// until the next press.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/platform/job.hpp"
#include "lib/platform/tool_paths.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::custody {

struct LogFolderOutcome {
  std::filesystem::path folder;
  std::optional<platform::HandOffFailure> failure;  // none: a file manager took it
};

struct LogFolderHandOff {
  std::optional<platform::Receiver<platform::JobEvent<LogFolderOutcome>>> rx;  // while the hand-off runs
  std::optional<std::string> problem;  // the last press's failure, translated
};

// How the hand-off is made (tests replace it): the folder in the file
// manager, watched long enough to see a refusal.
using LogFolderOpener = std::function<std::optional<platform::HandOffFailure>(const std::filesystem::path&)>;
std::optional<platform::HandOffFailure> open_in_file_manager(const std::filesystem::path& folder);

// Pressed: the folder (made when missing) is handed over on `jobs`. Without
// a board (a window test) the hand-off is made and not watched.
void start_log_folder_hand_off(LogFolderHandOff& h, shell::JobBoard* jobs,
                               const LogFolderOpener& opener = open_in_file_manager);
// Each frame: takes the job's outcome. True when something changed.
bool poll_log_folder_hand_off(LogFolderHandOff& h);

// The failure's text: why no file manager took the folder, then where the
// folder is, on a line of its own.
std::string log_folder_problem_text(const LogFolderOutcome& o);

}  // namespace halvoren::custody
