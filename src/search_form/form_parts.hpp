#pragma once
// The small pieces the search windows (Find in Archive, R-IRI Search) draw
// their forms with: a line of text in a size and colour (wrapped or not),
// a button in the accent or the raised surface colour, a one-line text box
// that reports Enter, and the centre of the item just drawn.
#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/uicore/translate.hpp"
#include <vector>

#include "src/archive_search/keyword_input.hpp"
#include "src/archive_search/records.hpp"

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"

namespace halvoren::search_form {

struct Centre {
  float x = 0, y = 0;
};
Centre centre_of_item();

void text_line(const std::string& t, float size, ui::Rgba colour, ui::FontFamily fam = ui::FontFamily::Proportional);
void wrapped_line(const std::string& t, float size, ui::Rgba colour, ui::FontFamily fam = ui::FontFamily::Proportional);

bool button(const ui::ThemePalette& p, const std::string& label, const char* id, bool enabled, bool primary,
            ImVec2 size = ImVec2(0, 32), float text_size = 12);

// True when Enter was pressed in it.
bool text_box(const char* id, const std::string& hint, std::string& text, float width);

// One step's row of a search form: a numbered disc and its title (an
// empty number leaves the row blank, to line a control up with the others).
void step_title(const ui::ThemePalette& p, std::string_view number, const std::string& title);

// "How should words match?": the five choices, and how each maps onto the
// match mode and the all-words flag.
inline constexpr std::string_view kMatchLabels[] = {
    uicore::translatable("Any of the words"), uicore::translatable("All of the words"),
    uicore::translatable("Exact phrase"), uicore::translatable("Regular expression"),
    uicore::translatable("Advanced query")};
int match_index(const archive_search::KeywordInput& in);
void set_match_index(archive_search::KeywordInput& in, int i);
// The drop-down of the choices (widget id `guided_matching`; "Regular
// expression" is listed only while it is the mode); returns its centre.
Centre matching_step(archive_search::KeywordInput& input, float width);

// "Load term list...", shared by both search forms: the button (disabled
// for an advanced query, its hover text by the syntax), with a list loaded
// "{n} terms from {name}" and an "x" that leaves the file out, and the last
// load's error in the warning colour. The ids are `{id}_load` and
// `{id}_leave_out`. The caller opens the dialog and loads the file.
struct TermListClicks {
  bool load = false;
  bool leave_out = false;
  Centre load_at, leave_at;  // 0, 0 when not drawn
};
TermListClicks term_list_control(const ui::ThemePalette& p, const archive_search::KeywordInput& input,
                                 const std::string& id);

// The card shown while a search runs: what is looked for, messages
// checked, matches found, the time it has run, and its stop button (true
// when used).
struct ProgressFigures {
  bool stopping = false;
  std::string query;
  std::uint64_t checked = 0, found = 0;
  bool opening = false;  // nothing to check is known yet
  std::string elapsed;
};
bool progress_card(const ui::ThemePalette& p, const ProgressFigures& fig, float width, const char* stop_id,
                   Centre& stop_spot);

// The preview of a chosen result, shared by both search windows: with no
// result chosen a prompt, while its message loads "Loading message...",
// when it could not be read a warning; else "MESSAGE PREVIEW" with "Open
// in viewer", the subject, sender, recipients and time, Text / Formatted
// (`view`: 0 text, 1 formatted, when the message has an HTML body) and the
// body with the search terms marked. True when "Open in viewer" was used.
struct PreviewPane {
  bool chosen = false;                              // a result is chosen
  const archive_search::HitPreview* message = nullptr;  // its message, once read
  bool loading = false;                             // its message is being read
  std::vector<std::string> terms;
  std::string display_zone;
  std::string key;  // names the formatted view's cache ("find:", "xpst:")
};
struct PreviewSpots {
  Centre open, text_view, formatted_view;
};
bool search_preview_pane(const ui::ThemePalette& p, const PreviewPane& pane, int& view, float height,
                         PreviewSpots& spots);

}  // namespace halvoren::search_form
