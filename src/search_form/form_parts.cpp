/*
 * Draws the pieces of a search form in ImGui's immediate mode: each call submits its widgets for
 * the current frame and reports clicks through its return value or an out parameter. The larger
 * pieces (progress card, term list control, preview pane) are built from the text and button
 * helpers above them. Positions are handed back by reading the rectangle of the last submitted
 * item, so the reading has to come straight after the widget it describes. The search choice, the
 * text and the chosen view belong to the caller and are changed in place, while the actions behind
 * the buttons are left to the caller.
 */
#include "src/search_form/form_parts.hpp"

#include <algorithm>
#include <cmath>

#include <tuple>

#include "lib/ui/fonts.hpp"
#include "lib/ui/rich_text.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/timezone.hpp"
#include "src/archive_search/keyword_input.hpp"
#include "src/archive_search/text_fold.hpp"
#include "src/archive_search/hit_text.hpp"
#include "src/evidence/message/html_view.hpp"
#include "src/message_view/view/body_views.hpp"

namespace halvoren::search_form {

namespace {
ImU32 c(ui::Rgba r) { return ui::col(r); }
// Copies the translation into a std::string so that callers can join it to other text or take
// c_str() for ImGui, which expects a terminated string.
std::string tr(std::string_view k) { return std::string(uicore::translate(k)); }
}  // namespace

// Uses ImGui's record of the last submitted item, so call it before anything else is submitted. An
// item from (10, 20) to (110, 52) gives (60, 36), in screen coordinates.
Centre centre_of_item() {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

void text_line(const std::string& t, float size, ui::Rgba colour, ui::FontFamily fam) {
  ui::FontScope f(fam, size);
  ImGui::PushStyleColor(ImGuiCol_Text, c(colour));
  // The unformatted call prints the text as it is, so a percent sign in a subject or file name is
  // not read as a format directive.
  ImGui::TextUnformatted(t.c_str());
  ImGui::PopStyleColor();
}
void wrapped_line(const std::string& t, float size, ui::Rgba colour,
                  ui::FontFamily fam) {
  ui::FontScope f(fam, size);
  ImGui::PushStyleColor(ImGuiCol_Text, c(colour));
  // A wrap position of 0 means the right edge of the window's content region, so the text follows
  // the window's width. The push has to be undone before returning, or later text would wrap as
  // well.
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(t.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Label and id are joined into one ImGui string. The ids passed in this code start with "##",
// which hides them from the drawn text. ImGui still hashes the whole string, so a button whose
// label changes, as the stop button's does, becomes a different widget to ImGui at that moment. A
// zero in the size lets ImGui fit that side to the label.
bool button(const ui::ThemePalette& p, const std::string& label, const char* id, bool enabled, bool primary,
            ImVec2 size, float text_size) {
  ui::FontScope f(ui::FontFamily::Semibold, text_size);
  ImGui::PushStyleColor(ImGuiCol_Button, c(primary ? p.accent : p.surface_raised));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, c(primary ? p.accent_bright : p.surface));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, c(primary ? p.accent_bright : p.surface));
  ImGui::PushStyleColor(ImGuiCol_Text, c(primary ? p.bg : p.text));
  ImGui::PushStyleColor(ImGuiCol_Border, c(primary ? p.accent : p.border));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  // Begun and ended under the same condition, with enabled unchanged in between, so the disabled
  // scope is balanced on both paths.
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button((label + id).c_str(), size);
  ui::record_last_item(id);
  if (!enabled) ImGui::EndDisabled();
  // The counts have to equal the pushes above, two style variables and five colours. Adding a push
  // without raising its count leaves the style stack unbalanced for whatever is drawn next.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  return clicked && enabled;
}

// Edits the text through a fixed buffer and writes the buffer back on every call, not only on
// Enter, so the caller's string follows the typing frame by frame. The field holds at most 1023
// bytes, and a longer string comes back cut to that length. The return value is true only in the
// frame in which Enter is pressed.
bool text_box(const char* id, const std::string& hint, std::string& text, float width) {
  char buf[1024];
  // One byte is kept for the terminator: copy_n does not write one, and ImGui reads the buffer as
  // a C string. An empty text gives n = 0 and a buffer that starts with the terminator.
  const std::size_t n = std::min(text.size(), sizeof buf - 1);
  std::copy_n(text.data(), n, buf);
  buf[n] = 0;
  ImGui::SetNextItemWidth(width);
  // The window keeps the text when it closes: the first click after it
  // opens again selects it, so a new term replaces it.
  const bool enter = ImGui::InputTextWithHint(id, hint.c_str(), buf, sizeof buf,
                                              ImGuiInputTextFlags_EnterReturnsTrue | ui::kept_text_flags(id, n > 0));
  ui::kept_text_entered(id);
  ui::record_last_item(id);
  // What the field holds, for window tests.
  if (ui::item_record_active()) ui::record_last_item(std::string(id) + "=" + buf);
  text = buf;
  return enter;
}

// One step's row: a numbered disc and its title.
void step_title(const ui::ThemePalette& p, std::string_view number, const std::string& title) {
  // The disc and title go straight to the draw list, which takes no part in layout. The space they
  // need is therefore reserved separately below, and that happens for an empty number too, so rows
  // with and without a number have the same height.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  if (!number.empty()) {
    dl->AddCircleFilled(ImVec2(a.x + 10.5f, a.y + 10.5f), 10.5f, c(p.accent_soft));
    // The number is measured first so that half its size can be taken off the disc's centre. A
    // number 7 wide starts at 10.5 - 3.5 = 7 from the left edge.
    const ImVec2 ns = ui::text_size(ui::FontFamily::Semibold, 11, number);
    ui::draw_text(dl, ui::FontFamily::Semibold, 11, ImVec2(a.x + 10.5f - ns.x / 2, a.y + 10.5f - ns.y / 2), c(p.accent),
                  number);
    ui::draw_text(dl, ui::FontFamily::Semibold, 12, ImVec2(a.x + 27, a.y + 3), c(p.text), title);
  }
  // Reserves the disc's square, 21 being twice the radius of 10.5. It is also the item that the
  // hover test on the next line refers to, so the tooltip appears over the disc and not over the
  // title beside it.
  ImGui::Dummy(ImVec2(21, 21));
  if (!number.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", title.c_str());
  ImGui::Dummy(ImVec2(1, 4));
}

// The result indexes kMatchLabels, so the numbers here, the order of the labels and
// set_match_index have to change together. Keywords is the one syntax that covers two choices,
// told apart by all_words. The return after the switch covers a value outside the named
// enumerators.
int match_index(const archive_search::KeywordInput& in) {
  switch (in.syntax) {
    case archive_search::QuerySyntax::Phrase: return 2;
    case archive_search::QuerySyntax::Regex: return 3;
    case archive_search::QuerySyntax::Advanced: return 4;
    case archive_search::QuerySyntax::Keywords: return in.all_words ? 1 : 0;
  }
  return 0;
}
// Reverses match_index. The all-words flag is set for index 1 alone, so choosing a phrase, regular
// expression or advanced query clears it, and a later return to plain keywords does not remember
// it. An index outside 1 to 4 gives plain keywords matching any word.
void set_match_index(archive_search::KeywordInput& in, int i) {
  in.syntax = i == 2 ? archive_search::QuerySyntax::Phrase : i == 3 ? archive_search::QuerySyntax::Regex : i == 4 ? archive_search::QuerySyntax::Advanced
                                                                                   : archive_search::QuerySyntax::Keywords;
  in.all_words = i == 1;
}

// Paints the card at fixed offsets from the cursor's starting point, then places a real button on
// top and finally reserves the whole area for layout. The animation is worked out from ImGui's
// clock on each frame, so no state is kept between calls. It moves only while frames keep being
// drawn.
bool progress_card(const ui::ThemePalette& p, const ProgressFigures& fig, float width, const char* stop_id,
                   Centre& stop_spot) {
  const bool stopping = fig.stopping;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const float h = 150;
  dl->AddRectFilled(a, ImVec2(a.x + width, a.y + h), c(p.surface), 11);
  dl->AddRect(a, ImVec2(a.x + width, a.y + h), c(p.border), 11);
  const float t = static_cast<float>(ImGui::GetTime());
  // The emblem: two rings with moving arcs and a magnifier.
  const ImVec2 o(a.x + 22 + 41, a.y + 22 + 41);
  dl->AddCircle(o, 36, c(p.border), 48, 1);
  dl->AddCircle(o, 27, c(p.border), 48, 1);
  // Each arc spans 24 * 0.04 = 0.96 radians, about 55 degrees, and its start angle grows with
  // time. At 1.2 radians a second the outer arc goes round in about 5.2 seconds. The inner one has
  // a negative rate of 0.8 and turns the other way in about 7.9 seconds.
  dl->PathArcTo(o, 36, t * 1.2f, t * 1.2f + 24 * 0.04f, 24);
  dl->PathStroke(c(p.accent), 0, 2);
  dl->PathArcTo(o, 27, t * -0.8f, t * -0.8f + 24 * 0.04f, 24);
  dl->PathStroke(c(p.accent), 0, 2);
  dl->AddCircleFilled(o, 18, c(p.accent_soft));
  dl->AddCircle(ImVec2(o.x - 2, o.y - 2), 6, c(p.accent), 24, 2);
  dl->AddLine(ImVec2(o.x + 3, o.y + 3), ImVec2(o.x + 9, o.y + 9), c(p.accent), 2);
  const float tx = a.x + 22 + 82 + 10;
  // What is left for text after the two margins of 22, the emblem of 82, a gap of 10, and 166 for
  // the 150-wide button with 16 beside it. A card 700 wide leaves 398. The floor of 120 keeps the
  // column, and the figure widths derived from it, positive on a narrow card.
  const float col_w = std::max(width - 44 - 82 - 10 - 166, 120.0f);
  ui::draw_text(dl, ui::FontFamily::Semibold, 10, ImVec2(tx, a.y + 22), c(p.text_secondary),
                stopping ? tr("FINISHING UP") : tr("SEARCH IN PROGRESS"));
  // A long query or translation is cut at the column's edge instead of running under the stop
  // button. The clip has to be popped before the button is drawn, since the button lies outside
  // this rectangle on a card of ordinary width.
  ImGui::PushClipRect(ImVec2(tx, a.y), ImVec2(tx + col_w, a.y + h), true);
  ui::draw_text(dl, ui::FontFamily::Semibold, 22, ImVec2(tx, a.y + 36), c(p.text),
                uicore::translate_fill("Looking for {p0}", {{"p0", fig.query}}));
  ui::draw_text(dl, ui::FontFamily::Proportional, 12, ImVec2(tx, a.y + 66), c(p.text_secondary),
                stopping        ? tr("Keeping the matches already found…")
                : fig.opening ? tr("Opening the archive and finding messages to search…")
                               : tr("Matches appear below as we find them."));
  // Divides the column among three figures with a gap of 6 after each, and caps the width so they
  // stay together on a wide card. With a column of 398 each figure gets about 126.7.
  const float fig_w = std::min(col_w / 3 - 6, 190.0f);
  const std::string figs[3][2] = {{std::to_string(fig.checked), tr("MESSAGES CHECKED")},
                                  {std::to_string(fig.found), tr("MATCHES FOUND")},
                                  {fig.elapsed, tr("ELAPSED")}};
  for (int i = 0; i < 3; ++i) {
    const float fx = tx + i * (fig_w + 6);
    ui::draw_text(dl, ui::FontFamily::Semibold, 18, ImVec2(fx, a.y + 90), c(p.text), figs[i][0]);
    ui::draw_text(dl, ui::FontFamily::Semibold, 9, ImVec2(fx, a.y + 116), c(p.text_secondary), figs[i][1]);
  }
  ImGui::PopClipRect();
  // Stop.
  ImGui::SetCursorScreenPos(ImVec2(a.x + width - 22 - 150, a.y + 22 + 25));
  // The button is disabled while the search is stopping, and button() returns false when disabled,
  // so a stop already under way is not reported again.
  const bool stop = button(p, stopping ? tr("Stopping…") : tr("Stop search"), stop_id, !stopping, false, ImVec2(150, 32));
  stop_spot = centre_of_item();
  // The moving bar.
  const float by = a.y + h - 16, bx = a.x + 22, bw = width - 44;
  dl->AddRectFilled(ImVec2(bx, by), ImVec2(bx + bw, by + 2), c(p.border), 1);
  // Runs from 0 up to 1 and starts over about every 2.9 seconds (1 / 0.35). The lit piece is a
  // fifth of the track and its start moves over the other four fifths, so its right end reaches
  // the end of the track without passing it. On a track of 656 the start moves by up to 524.8 and
  // the piece is 131.2 wide.
  const float phase = std::fmod(t * 0.35f, 1.0f);
  const float sx = bx + phase * bw * 0.8f;
  dl->AddRectFilled(ImVec2(sx, by), ImVec2(sx + bw / 5, by + 2), c(p.accent), 1);
  // Placing the button moved the layout cursor into the middle of the card. Going back to the
  // corner and reserving the full size makes the next widget start below the card, whatever was
  // drawn inside it.
  ImGui::SetCursorScreenPos(a);
  ImGui::Dummy(ImVec2(width, h));
  return stop;
}

// Only reports what was clicked and leaves the input untouched, so the caller has to act on the
// result. The widget ids are built from the given id, which keeps two forms apart when each passes
// its own.
TermListClicks term_list_control(const ui::ThemePalette& p, const archive_search::KeywordInput& input,
                                 const std::string& id) {
  using archive_search::QuerySyntax;
  TermListClicks out;
  const bool advanced = input.syntax == QuerySyntax::Advanced;
  const std::string load_id = "##" + id + "_load", leave_id = "##" + id + "_leave_out";
  out.load = button(p, tr("Load term list..."), load_id.c_str(), !advanced, false, ImVec2(0, 26), 11);
  out.load_at = centre_of_item();
  // ImGui normally reports a disabled item as not hovered. The flag is needed for the advanced
  // query case, where the button is disabled and the hover text explains why.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    const std::string hover =
        advanced ? tr("An advanced query is one expression, so it does not take a list. Choose any of the words, exact "
                      "phrase or regular expression to search one.")
        : input.syntax == QuerySyntax::Regex
            ? tr("A text file with one pattern per line. Blank lines and lines starting with # are skipped, and a "
                 "message matching any line is a hit.")
            : tr("A text file with one term per line. Blank lines and lines starting with # are skipped, and a comma "
                 "is part of the term.");
    // The tooltip is built by hand because these texts are long: the wrap position of 340 breaks
    // them into lines, which a plain SetTooltip call would not do.
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(340);
    ImGui::TextUnformatted(hover.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  // Without a loaded list nothing is drawn here, and leave_out and leave_at keep their defaults of
  // false and 0, 0.
  if (input.term_list) {
    ImGui::SameLine(0, 8);
    ImGui::AlignTextToFramePadding();
    text_line(archive_search::term_list_label(*input.term_list), 11, p.text);
    ImGui::SameLine(0, 6);
    out.leave_out = button(p, "x", leave_id.c_str(), true, false, ImVec2(26, 26), 11);
    out.leave_at = centre_of_item();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("Leave this file out").c_str());
  }
  // Tested separately from the loaded list, so when both are present the error stands on the same
  // row after the list's label and its "x".
  if (input.list_error) {
    ImGui::SameLine(0, 8);
    ImGui::AlignTextToFramePadding();
    text_line(*input.list_error, 11, p.warning);
  }
  return out;
}


// Turns the input into an index, lets the drop-down change it, and stores it back on every frame,
// even when nothing was picked. Storing an unchanged index keeps the syntax but also normalises
// all_words: a phrase search that arrives with the flag set leaves with it cleared.
Centre matching_step(archive_search::KeywordInput& input, float width) {
  int idx = match_index(input);
  ImGui::SetNextItemWidth(width);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 12));
  if (ImGui::BeginCombo("##guided_matching", tr(kMatchLabels[idx]).c_str())) {
    // Index 3 is left out of the loop and added after it on its own condition. That condition
    // reads input.syntax, which is not updated until the end of the function, so the entry does
    // not vanish in the frame in which another choice is clicked.
    for (int i : {0, 1, 2, 4})
      if (ImGui::Selectable(tr(kMatchLabels[i]).c_str(), idx == i)) idx = i;
    if (input.syntax == archive_search::QuerySyntax::Regex && ImGui::Selectable(tr(kMatchLabels[3]).c_str(), idx == 3))
      idx = 3;
    ImGui::EndCombo();
  }
  ImGui::PopStyleVar();
  const Centre at = centre_of_item();
  set_match_index(input, idx);
  return at;
}

}  // namespace halvoren::search_form

namespace halvoren::search_form {

namespace {
// Turns control characters such as line breaks and tabs into spaces, so a header value stays on
// one line. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as -61,
// fall below 0x20 and be overwritten. The length does not change.
std::string shown_text(std::string t) {
  for (char& ch : t)
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  return t;
}
}  // namespace

// Goes through the pane's states in order and returns early from the first two: nothing chosen,
// then no message, which is either loading or failed. Only the last state draws the header, the
// view buttons and the body, so only there can the result be true or the view change.
bool search_preview_pane(const ui::ThemePalette& p, const PreviewPane& pane, int& view, float height,
                         PreviewSpots& spots) {
  // Cleared first so that the early returns leave 0, 0 for buttons that were not drawn, rather
  // than positions from an earlier frame.
  spots = PreviewSpots{};
  if (!pane.chosen) {
    ImGui::Dummy(ImVec2(1, 0.32f * height));
    const float w = ImGui::GetContentRegionAvail().x;
    for (const auto& [t, size, col] : {std::tuple{tr("Select a result to preview"), 16.0f, p.text},
                                       std::tuple{tr("Read the message here. Double-click to open it in the viewer."),
                                                  12.0f, p.text_secondary}}) {
      const float tw = ui::text_size(ui::FontFamily::Semibold, size, t).x;
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - tw) / 2));
      text_line(t, size, col, ui::FontFamily::Semibold);
    }
    return false;
  }
  // No message can mean two things, and the loading flag separates them. The warning appears only
  // once loading is over, so a slow read is not shown as a failure.
  if (!pane.message) {
    if (pane.loading) {
      ImGui::Dummy(ImVec2(1, 32));
      text_line(tr("Loading message..."), 13, p.text_secondary);
    } else {
      ImGui::Dummy(ImVec2(1, 8));
      wrapped_line(tr("Could not load this message body (archive unavailable or message unreadable)."), 11.5f,
                   p.warning);
    }
    return false;
  }
  const archive_search::HitPreview& pv = *pane.message;
  bool open = false;
  ImGui::AlignTextToFramePadding();
  text_line(tr("MESSAGE PREVIEW"), 10, p.text_secondary, ui::FontFamily::Semibold);
  const std::string open_label = tr("Open in viewer");
  // Works out the button's width before it is drawn, as label plus frame padding on both sides
  // plus 2, so that it can be aligned to the right edge. The text size has to match button()'s
  // default of 12. In a pane too narrow for it the offset becomes 0, which SameLine takes as
  // directly after the previous item.
  const float ow = ui::text_size(ui::FontFamily::Semibold, 12, open_label).x + 2 * ImGui::GetStyle().FramePadding.x + 2;
  ImGui::SameLine(std::max(0.0f, ImGui::GetContentRegionMax().x - ow));
  if (button(p, open_label, "##open_in_viewer", true, false)) open = true;
  spots.open = centre_of_item();
  ImGui::Dummy(ImVec2(1, 10));
  wrapped_line(pv.subject.empty() ? tr("(No subject)") : shown_text(pv.subject), 23, p.text, ui::FontFamily::Semibold);
  ImGui::Dummy(ImVec2(1, 8));
  text_line(shown_text(pv.sender), 13, p.text, ui::FontFamily::Semibold);
  wrapped_line(uicore::translate_fill("To: {p0}", {{"p0", shown_text(pv.to_line)}}), 12, p.text_secondary);
  // A time of zero counts as not known, and the line is left out.
  if (pv.received) text_line(uicore::format_filetime_display(pv.received, pane.display_zone), 12, p.text_secondary);
  ImGui::Dummy(ImVec2(1, 12));
  // A body made only of spaces, tabs and line breaks counts as no HTML, so the Formatted button is
  // not offered for a blank page.
  const bool has_html = pv.html_body.find_first_not_of(" \t\r\n") != std::string::npos;
  // Worked out before the buttons are handled, so a click changes the view from the next frame on
  // and this frame stays consistent. The view itself is not reset for a message without HTML: such
  // a message is shown as text, and a choice of formatted applies again to the next message that
  // has an HTML body.
  const bool formatted = has_html && view != 0;
  if (button(p, tr("Text"), "##view_text", true, !formatted)) view = 0;
  spots.text_view = centre_of_item();
  ImGui::SameLine(0, 6);
  if (button(p, tr("Formatted"), "##view_formatted", has_html, formatted)) view = 1;
  spots.formatted_view = centre_of_item();
  // Refers to the Formatted button, which is still the last item because taking its centre submits
  // nothing. The flag is needed since the button is disabled in just this case.
  if (!has_html && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", tr("This message has no HTML body part.").c_str());
  ImGui::Dummy(ImVec2(1, 4));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(1, 4));
  // A size of 0, 0 takes all the space that is left, and the body scrolls inside this child while
  // the header above stays in place.
  ImGui::BeginChild("##preview_body", ImVec2(0, 0), false);
  const float w = ImGui::GetContentRegionAvail().x;
  if (formatted) {
    // The terms are folded for the formatted view only; the text view below passes them to
    // highlight_spans as they were given. The key combines the pane's own prefix, the message's
    // node id and the HTML, so the two search windows stay apart even for equal node ids when
    // their prefixes differ.
    std::vector<std::string> lowered;
    for (const auto& t : pane.terms) lowered.push_back(archive_search::fold_text(t));
    reading_pane::render_html_preview(reading_pane::html_view_key(pane.key + std::to_string(pv.node_id), pv.html_body),
                                      pv.html_body, lowered, p, 12.5f, w, nullptr);
  } else {
    // A very long body is shown from its start.
    constexpr std::size_t kShown = 256 * 1024;
    // The cut is made before highlighting, so both the search for terms and the layout work on at
    // most 262144 bytes. Terms further on in the body are not marked here.
    std::string body = pv.body_text.size() > kShown ? pv.body_text.substr(0, kShown) : pv.body_text;
    ui::RichText rt;
    // Marked and unmarked spans are both added, in order, so the sections together make up the
    // shown body. The span's text is moved out because the spans are not used again, which is why
    // the loop takes them by non-const reference.
    for (auto& span : archive_search::highlight_spans(body, pane.terms)) {
      ui::RichSection sec;
      sec.text = std::move(span.text);
      sec.size = 12.5f;
      sec.colour = span.marked ? p.accent : p.text;
      if (span.marked) sec.background = p.accent_soft;
      rt.add(std::move(sec));
    }
    ui::draw_rich_text(rt, w);
  }
  // ImGui requires this call whatever BeginChild returned, which is why that result is not tested.
  ImGui::EndChild();
  return open;
}

}  // namespace halvoren::search_form
