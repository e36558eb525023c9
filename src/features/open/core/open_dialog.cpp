/*
 * Builds the file type filters for the evidence dialog and runs the native file or folder dialog
 * on a job. The title and filters are translated before the job starts and copied into it, and the
 * answer goes back through the job's channel.
 */
#include "src/features/open/core/open_dialog.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::browser_views {

std::vector<platform::FileFilter> evidence_file_filters() {
  // zenity's patterns are case-sensitive: each extension in both cases.
  auto filter = [](std::string_view name, std::initializer_list<const char*> extensions) {
    platform::FileFilter f{std::string(uicore::translate(name)), {}};
    for (const char* e : extensions) f.patterns.push_back(std::string("*.") + e);
    for (const char* e : extensions) {
      std::string upper = std::string("*.") + e;
      // Only a to z is shifted, without regard to locale, so the star and dot stay: *.pst gives
      // *.PST.
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      f.patterns.push_back(upper);
    }
    return f;
  };
  return {filter(uicore::translatable("Mail file"), {"pst", "ost", "olm", "msg", "eml"}), filter(uicore::translatable("Outlook data file"), {"pst", "ost"}),
          filter(uicore::translatable("Outlook for Mac archive"), {"olm"}), filter(uicore::translatable("Outlook message"), {"msg"}),
          filter(uicore::translatable("RFC-822 message"), {"eml"})};
}

DialogJob start_open_dialog(shell::JobBoard* jobs, std::shared_ptr<platform::FileDialogs> dialogs, bool folder,
                            std::function<void()> wake) {
  std::string title = folder ? std::string(uicore::translate("Open an e-mail folder"))
                             : std::string(uicore::translate("Open evidence"));
  std::vector<platform::FileFilter> filters = evidence_file_filters();
  // The job holds its own share of the dialogs object, so it outlives the caller's while the
  // dialog is up.
  return shell::JobPlace{jobs, 0, "open"}.start<DialogAnswer>(
      kJobFileDialog, [dialogs = std::move(dialogs), folder, title, filters, wake](auto& tx, auto&) {
        if (folder) {
          tx.send(dialogs->pick_folder(title));
        } else {
          tx.send(dialogs->pick_file_filtered(title, filters));
        }
        // Called after the send, so the woken frame can find the answer waiting; an empty wake is
        // allowed.
        if (wake) wake();
      });
}

}  // namespace halvoren::browser_views
