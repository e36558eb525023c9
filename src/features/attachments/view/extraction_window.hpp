#pragma once
// The body of the "Halvoren · Extract Attachments" window: live counters
// while the extraction runs, the newest skips and Cancel; then the outcome
// (complete, cancelled or failed) with the manifest's summary and Close.
#include <optional>
#include <string>

#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/attachments/core/extraction.hpp"

namespace halvoren::attachments_feature {

// The window body, drawn every frame from the job state; it only sets the
// two requests.
void show_extraction_progress(const ui::ThemePalette& palette, ExtractionProgress& p);
// Close, and Open output folder (which also closes) for a completed job
// with a summary.
void show_extraction_actions(const ui::ThemePalette& palette, bool& close_requested, bool cancelled,
                             const std::optional<std::string>& failure,
                             const std::optional<ExtractionSummary>& summary);

inline constexpr std::string_view kExtractTitle = uicore::translatable("Halvoren · Extract Attachments");

}  // namespace halvoren::attachments_feature
