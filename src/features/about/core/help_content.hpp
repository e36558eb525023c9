#pragma once
// The texts of the two help windows: the Keyboard window's eight sections
// and the Forensic Features window's seven features. English texts are the
// translation keys; the windows look each one up when they draw it.
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::about {

struct KeyRow {
  std::string_view key;
  std::string_view what;
};
struct KeySection {
  std::string_view heading;
  std::vector<KeyRow> rows;
};
const std::vector<KeySection>& keyboard_sections();

struct ForensicFeature {
  std::string_view title;
  std::string_view description;  // may hold {path}
};
const std::vector<ForensicFeature>& forensic_features();

// Where the custody logs are written, as the "Chain-of-custody log" line
// names it: the custody folder followed by "/<sha256>.log".
std::string custody_log_path_text();

// The Keyboard window's scroll area: the main window's height minus 180,
// never below 280.
float keyboard_scroll_max_height(float main_height);
// The first position of a help window `half_width` wide: the larger of
// (left + 8, top + 8) and (centre x - half_width, centre y - 260).
struct Point {
  float x, y;
};
Point help_window_position(float screen_w, float screen_h, float half_width);

}  // namespace halvoren::about
