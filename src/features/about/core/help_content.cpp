/*
 * Builds the custody-log line and works out the help windows' scroll height and first position.
 */
#include "src/features/about/core/help_content.hpp"

#include <algorithm>

#include "lib/integrity/custody_log.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::about {

std::string custody_log_path_text() {
  const auto dir = integrity::custody_log_dir();
  return (dir ? dir->string() : std::string("chain-of-custody")) + "/<sha256>.log";
}

float keyboard_scroll_max_height(float main_height) { return std::max(main_height - 180.0f, 280.0f); }

// With half_width 300, an 800 by 600 screen gives (100, 40); a width of 500 would give -50, so x
// becomes 8.
Point help_window_position(float screen_w, float screen_h, float half_width) {
  return {std::max(8.0f, screen_w / 2 - half_width), std::max(8.0f, screen_h / 2 - 260.0f)};
}

}  // namespace halvoren::about
