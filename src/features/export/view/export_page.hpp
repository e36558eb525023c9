#pragma once
// The export window's content (the page of steps, folder chooser and
// summary) and the confirm window's content. Both only read and edit their
// inputs and say what was clicked; the registration opens dialogs and
// starts jobs.
#include <optional>
#include <string>
#include <vector>

#include "lib/ui/palette.hpp"
#include "src/features/export/core/confirm.hpp"
#include "src/features/export/core/export_options.hpp"

namespace halvoren::export_feature {

struct ExportPageAction {
  enum class Kind : std::uint8_t { None, Close, ChooseDestination, StartExport };
  Kind kind = Kind::None;
  std::optional<std::string> suggested_name;  // a file: its suggested name; none: a folder
  std::string extension;                      // "pst" / "mbox"
};

// One frame of the page. `refused` is the destination's refusal by the
// output guard (English), shown as the blocking message after the others.
ExportPageAction show_export_page(const ui::ThemePalette& p, ExportOptions& options,
                                  const std::vector<ExportFolderRow>& rows, const std::optional<std::string>& refused);

// One frame of the confirm window (a copy of the held confirmation).
void show_export_confirm(const ui::ThemePalette& p, const PendingConfirmation& pending, ConfirmInteraction& out);

// The running export's window: its status `line` and Cancel. True when
// Cancel was pressed.
bool show_export_progress(const ui::ThemePalette& p, const std::string& line);

}  // namespace halvoren::export_feature
