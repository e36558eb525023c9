#pragma once
// OPEN FILE / OPEN FOLDER: the native dialog runs on a job of the board (it
// blocks until the examiner answers; no evidence is open for it, so no
// generation) and its answer arrives on the job's channel.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/job.hpp"
#include "lib/uicore/translate.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::browser_views {

using DialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;
using DialogJob = platform::Job<DialogAnswer>;

inline constexpr std::string_view kJobFileDialog = uicore::translatable("Waiting for the file dialog");

// The evidence file dialog's filters, in order, their names translated:
// every kind this program opens, then PST/OST, OLM, MSG and EML alone.
std::vector<platform::FileFilter> evidence_file_filters();

// Shows the evidence file dialog (`folder` false) or the folder dialog on
// a job of `jobs`; `wake` is called once the answer is sent.
DialogJob start_open_dialog(shell::JobBoard* jobs, std::shared_ptr<platform::FileDialogs> dialogs, bool folder,
                            std::function<void()> wake);

}  // namespace halvoren::browser_views
