/*
 * Proposes a time-stamped name for a PST export, shows the save dialog with it and completes the
 * extension of the path that comes back.
 */
#include "lib/uicore/pst_output.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "lib/uicore/utc_text.hpp"

namespace halvoren::uicore {

std::string pst_output_name(std::string_view stem, std::int64_t unix_seconds) {
  // Clamped before the unsigned cast, which would turn -1 into a huge time; -1 gives the stamp
  // 19700101-000000.
  const CivilTime c = civil_from_unix(static_cast<std::uint64_t>(std::max<std::int64_t>(unix_seconds, 0)));
  return fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}.pst", stem, c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::filesystem::path with_pst_extension(std::filesystem::path chosen) {
  if (!chosen.has_extension()) chosen += ".pst";
  return chosen;
}

std::expected<std::optional<std::filesystem::path>, std::string> choose_pst_output_file(
    platform::FileDialogs& dialogs, const std::string& title, std::string_view stem, std::int64_t unix_seconds) {
  auto picked = dialogs.save_file(title, pst_output_name(stem, unix_seconds),
                                  std::string(translate("Outlook data file")), {"*.pst"});
  // The outer test skips a dialog error and the inner one a cancelled dialog; both pass through
  // unchanged.
  if (picked && *picked) **picked = with_pst_extension(std::move(**picked));
  return picked;
}

}  // namespace halvoren::uicore
