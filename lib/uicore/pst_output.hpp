#pragma once
// The save dialog of an export that writes one PST file (the archive-search
// export and the marked-emails export):
//
//   auto picked = uicore::choose_pst_output_file(*dialogs, title, "findings", std::time(nullptr));
//
// offers "<stem>-<UTC %Y%m%d-%H%M%S>.pst" under one filter, "Outlook data
// file" (translated), for *.pst. A chosen path without an extension gets
// ".pst"; one with any other extension is kept as chosen.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/file_dialogs.hpp"

namespace halvoren::uicore {

// "findings-20240102-030405.pst" for the stem "findings".
std::string pst_output_name(std::string_view stem, std::int64_t unix_seconds);
// The chosen path, with ".pst" added when it has no extension.
std::filesystem::path with_pst_extension(std::filesystem::path chosen);

// The dialog's answer after with_pst_extension; none when cancelled, the
// dialog's error text when it could not be shown.
std::expected<std::optional<std::filesystem::path>, std::string> choose_pst_output_file(
    platform::FileDialogs& dialogs, const std::string& title, std::string_view stem, std::int64_t unix_seconds);

}  // namespace halvoren::uicore
