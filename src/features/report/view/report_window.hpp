#pragma once
// The Generate Forensic Report window: its numbered steps (what to
// include, format, options), the marked e-mails' preview or the archive
// scope's summary, Generate and Cancel; and, while a report job is known,
// the progress view in its place. Drawing only: it reads the window and
// job state and returns what was clicked.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "src/features/report/core/job_state.hpp"
#include "src/features/report/core/report_choices.hpp"
#include "src/shell/window_keys.hpp"

namespace halvoren::report_feature {

inline constexpr const char* kReportWindowKey = shell::kReportWindowKey;
inline constexpr std::string_view kReportWindowTitle = "Halvoren · Generate Forensic Report";

struct ReportViewInputs {
  bool archive_open = false;  // a classic store or a newer-layout OST
  std::uint32_t marked_count = 0;
  std::size_t folder_count = 0;
};

struct ProgressIntents {
  bool cancel = false;
  bool close = false;
  std::optional<std::filesystem::path> open;
};

struct ReportWindowIntents {
  PendingChoices pending;
  ProgressIntents progress;
  bool window_closed = false;  // the OS window's own close (or Escape in it)
};

// One frame of the window: the progress view when `job` is given, else the
// steps view of `state`.
ReportWindowIntents report_window_frame(ui::GuiHost& host, const ui::ThemePalette& theme,
                                        const ReportWindowState* state, const ReportJobState* job,
                                        const ReportViewInputs& in);

// The preview's columns for a table `width` points wide: FROM, SUBJECT,
// the verdict dots and SHA-256 start at these offsets.
struct PreviewColumns {
  float from = 190, subject = 0, verdicts = 0, hash = 0;
};
PreviewColumns preview_columns(float width);

}  // namespace halvoren::report_feature
