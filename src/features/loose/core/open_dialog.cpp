/*
 * Runs the file or folder picker as a job on the board and hands its answer to the caller through
 * the returned DialogJob.
 */
#include "src/features/loose/core/open_dialog.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::browser_views {

DialogJob start_open_dialog(shell::JobBoard* jobs, std::shared_ptr<platform::FileDialogs> dialogs, bool folder,
                            std::function<void()> wake) {
  std::string title = folder ? std::string(uicore::translate("Open an e-mail folder"))
                             : std::string(uicore::translate("Open evidence"));
  std::string filter = std::string(uicore::translate("E-mail evidence"));
  // The job can outlast this call, so it holds its inputs by value.
  return shell::JobPlace{jobs, 0, "open"}.start<DialogAnswer>(
      kJobFileDialog, [dialogs = std::move(dialogs), folder, title, filter, wake](auto& tx, auto&) {
        if (folder) {
          tx.send(dialogs->pick_folder(title));
        } else {
          tx.send(dialogs->pick_file(title, filter,
                                     {"*.pst", "*.ost", "*.olm", "*.msg", "*.eml", "*.PST", "*.OST", "*.OLM", "*.MSG",
                                      "*.EML"}));
        }
        // The answer is sent first, so that whatever is woken here can find it.
        if (wake) wake();
      });
}

}  // namespace halvoren::browser_views
