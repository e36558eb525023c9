/*
 * Hands the custody log folder to the desktop's file manager and turns a refusal into text for the
 * window. A press clears the last problem, finds and prepares the folder, and starts a job whose
 * receiver is kept in the hand-off state. The poll, called each frame, takes one outcome from that
 * receiver, drops it and stores the problem text if there is one. The job itself touches none of
 * that state.
 */
#include "src/features/custody/core/log_folder.hpp"

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/folders.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::custody {

using uicore::translate_fill;

namespace {
// The desktop opener's code when no program is set up for the item.
constexpr int kOpenerFoundNoProgram = 3;
}  // namespace

std::optional<platform::HandOffFailure> open_in_file_manager(const std::filesystem::path& folder) {
  auto r = platform::show_folder_in_file_manager(folder);
  if (r) return std::nullopt;
  return r.error();
}

void start_log_folder_hand_off(LogFolderHandOff& h, shell::JobBoard* jobs, const LogFolderOpener& opener) {
  h.problem.reset();
  const auto dir = integrity::custody_log_dir();
  if (!dir) {
    h.problem = std::string(uicore::translate("This system names no folder for the custody log."));
    return;
  }
  (void)platform::ensure_private_dir(*dir);
  if (!jobs) {
    // Nothing is watched on this path: the given opener is not called and no receiver is set, so a
    // later poll has nothing to report.
    integrity::open_custody_log_folder();
    return;
  }
  auto job = jobs->start<LogFolderOutcome>(
      "custody", std::string(uicore::translatable("Opening the log folder")), 0,
      [folder = *dir, opener](auto& tx, const platform::CancelFlag&) {
        // The job can outlive this call, so it works on its own copies of the folder and the
        // opener.
        tx.send(LogFolderOutcome{folder, opener(folder)});
      });
  h.rx = std::move(job.events);
}

bool poll_log_folder_hand_off(LogFolderHandOff& h) {
  if (!h.rx) return false;
  auto r = h.rx->try_recv();
  if (r.has_value()) {
    h.rx.reset();
    if (const auto* o = std::get_if<LogFolderOutcome>(&*r.value)) {
      if (o->failure) h.problem = log_folder_problem_text(*o);
    } else {
      h.problem = translate_fill("No file manager opened the log folder: {e}",
                                 {{"e", std::get<platform::JobFailed>(*r.value).text}});
    }
    return true;
  }
  // Closed without an event: dropping the receiver ends the polling, and no problem text is set.
  if (r.closed()) {
    h.rx.reset();
    return true;
  }
  return false;
}

std::string log_folder_problem_text(const LogFolderOutcome& o) {
  if (!o.failure) return {};
  std::string why;
  // An empty exit code equals no number, so a failure without one falls through to the last
  // branch.
  if (o.failure->exit_code == kOpenerFoundNoProgram) {
    why = std::string(uicore::translate(
        "No file manager opened the log folder: this system has no program set up to open folders."));
  } else if (o.failure->exit_code) {
    why = translate_fill("No file manager opened the log folder: the desktop opener ended with code {n}.",
                         {{"n", std::to_string(*o.failure->exit_code)}});
  } else {
    why = translate_fill("No file manager opened the log folder: {e}", {{"e", o.failure->text}});
  }
  return why + "\n" + translate_fill("The log folder is {path}", {{"path", o.folder.string()}});
}

}  // namespace halvoren::custody
