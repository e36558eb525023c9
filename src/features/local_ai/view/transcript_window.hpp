#pragma once
// The transcript window's contents: the heading with its close button, the
// running job, or the last result (the text, the no-speech notice, or the
// failure panel "NOT TRANSCRIBED" with its reason).
#include "lib/ui/palette.hpp"
#include "src/features/local_ai/core/media_jobs.hpp"

namespace halvoren::local_ai_feature {

struct TranscriptAction {
  bool close = false;     // the examiner closes it
  bool download = false;  // "DOWNLOAD THE MODEL" of a failure about the vision model
};
TranscriptAction draw_transcript_window(const ui::ThemePalette& p, const MediaSlot& slot);

}  // namespace halvoren::local_ai_feature
