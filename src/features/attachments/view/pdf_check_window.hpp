#pragma once
// The "PDF handler check" window: the warning that the registered PDF
// program is not the trusted viewer, what is known of that program, the
// attachment's threat-scan verdict and the signature result, and the
// examiner's choice, OPEN ANYWAY or Cancel. Drawn over the main window.
#include "lib/ui/palette.hpp"
#include "src/evidence/attachment/pdf_handoff.hpp"

namespace halvoren::attachments_feature {

inline constexpr const char* kPdfCheckTitle = "PDF handler check";

// One frame of the window; the choice made in it (Undecided: none).
PdfCheckChoice pdf_handler_check_window(const ui::ThemePalette& palette, const PdfHandlerCheck& check);

}  // namespace halvoren::attachments_feature
