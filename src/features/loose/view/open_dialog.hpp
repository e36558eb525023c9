#pragma once
// OPEN FILE / OPEN FOLDER of the loose-message side: the native dialog runs
// on a worker (it blocks until the examiner answers) and its answer arrives
// on the job's channel.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/job.hpp"

namespace halvoren::browser_views {

using DialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;
using DialogJob = platform::Job<DialogAnswer>;

// Shows the evidence file dialog (`folder` false) or the folder dialog;
// `wake` is called once the answer is sent.
DialogJob start_open_dialog(std::shared_ptr<platform::FileDialogs> dialogs, bool folder, std::function<void()> wake);

}  // namespace halvoren::browser_views
