#pragma once
// The texts of the two help windows: the Keyboard window's sections and the
// Forensic Features window's notes, as the registered features give them
// (the rows of the keys they answer to, their shortcuts, their notes).
// English texts are the translation keys; the windows look each one up
// when they draw it.
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::about {

struct KeyRow {
  std::string key;
  std::string what;
};
struct KeySection {
  std::string heading;
  std::vector<KeyRow> rows;
};

struct ForensicFeature {
  std::string title;
  std::string description;  // may hold {path}
};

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
