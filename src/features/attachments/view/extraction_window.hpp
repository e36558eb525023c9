#pragma once
// The body of the "Halvoren · Extract Attachments" window: live counters
// while the extraction runs, the newest skips and Cancel; then the outcome
// (complete, cancelled or failed) with the manifest's summary and Close.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/attachments/core/extraction.hpp"

namespace halvoren::attachments_feature {

struct ExtractionProgress {
  std::uint64_t total = 0, done = 0, files = 0, bytes = 0;
  std::string current;
  bool finished = false, cancelled = false;
  std::optional<std::string> failure;
  std::optional<ExtractionSummary> summary;
  std::deque<std::string> skips;  // at most 6, oldest first
  bool close_requested = false, cancel_requested = false;
};

// Applies one event of the worker.
void apply_extraction_event(ExtractionProgress& p, const ExtractionEvent& e);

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
