/*
 * Draws the contents of the R-IRI Search window once per frame, from the workspace it is given.
 * Small steps, such as a filter text, a sort choice, a mark or a dropped archive, change the
 * workspace on the spot. Work such as searching, loading files, exporting or opening a message is
 * set in CrossActions for the caller to carry out. The centre of the drawn controls goes into
 * CrossSpots, which starts empty in each frame. Data runs from the two cards, or the progress card
 * during a search, through the notices to the results, where the toolbar's choices are applied
 * before the rows and the preview are drawn.
 */
#include "src/features/cross_search/view/cross_window.hpp"
#include "src/search_form/form_parts.hpp"

#include <imgui.h>

#include <algorithm>

#include "lib/platform/utf.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/hit_text.hpp"

namespace halvoren::cross_search {

namespace {

namespace as = archive_search;

// Returns an owned string, so that tr(...).c_str() stays valid to the end of the ImGui call it is
// passed to.
std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }
ImU32 c(ui::Rgba r) { return ui::col(r); }
// Reads ImGui's last item, so it has to follow the control directly, before another item or an
// EndGroup takes that place.
CrossSpots::Spot centre_of_item() {
  const search_form::Centre m = search_form::centre_of_item();
  return {m.x, m.y};
}
using search_form::button;
using search_form::step_title;
using search_form::text_box;
// Cards and notices wrap at the window's edge.
void text_line(const std::string& t, float size, ui::Rgba colour, ui::FontFamily fam = ui::FontFamily::Proportional) {
  search_form::wrapped_line(t, size, colour, fam);
}
// Blanks control bytes in text that comes from archives, so that a line break in a subject cannot
// break a one-line row: "a\tb" becomes "a b", with its length kept. The cast matters, because
// where char is signed the bytes of UTF-8 letters are negative and would be blanked too.
std::string printable(std::string t) {
  for (char& ch : t)
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  return t;
}

// A card: its content drawn over a rounded panel as tall as the content.
struct Card {
  // The draw list that was split; card_end has to merge this same one.
  ImDrawList* dl;
  // The panel's top left corner on the screen, outside the padding.
  ImVec2 top;
  // The panel's full width; the content gets 32 less, 16 on each side.
  float width;
};
// Opens a card whose height is not known yet. The draw list is split in two: the content goes to
// channel 1, and channel 0 is kept for the panel that card_end paints once it can measure the
// content. ImGui does not nest such splits on one draw list, so a card cannot hold another card in
// the same window, and each card_begin needs its card_end with no return between them.
Card card_begin(const ui::ThemePalette&) {
  Card k{ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x};
  k.dl->ChannelsSplit(2);
  k.dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(k.top.x + 16, k.top.y + 12));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(k.width - 32);
  return k;
}
// Closes what card_begin opened, in reverse order. The group's rectangle gives the content's
// height, the panel is painted into channel 0, and the merge puts it beneath the content although
// it was drawn later.
void card_end(const ui::ThemePalette& p, const Card& k) {
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // Has to follow EndGroup directly, since the group is then the last item; 12 is the same padding
  // as at the top.
  const float bottom = ImGui::GetItemRectMax().y + 12;
  k.dl->ChannelsSetCurrent(0);
  k.dl->AddRectFilled(k.top, ImVec2(k.top.x + k.width, bottom), c(p.surface), 8);
  k.dl->AddRect(k.top, ImVec2(k.top.x + k.width, bottom), c(p.border), 8);
  k.dl->ChannelsMerge();
  // Takes the cursor back to the card's left edge below the panel. The empty item makes the window
  // count the bottom padding as content and gives the next line its normal spacing.
  ImGui::SetCursorScreenPos(ImVec2(k.top.x, bottom));
  ImGui::Dummy(ImVec2(k.width, 0));
}

// Draws the archive list with its buttons, the progress of archives being prepared, and the
// failures. Adding and stopping are left to the caller through `actions`; including and removing
// archives changes `ws` here.
void draw_archives_card(CrossSearchWorkspace& ws, const ui::ThemePalette& p, CrossActions& actions, CrossSpots& spots) {
  const Card card = card_begin(p);
  const std::string heading =
      ws.archives.empty() ? tr("Start with your archives")
                          : uicore::translate_count(selected_count(ws), "{n} archive selected", "{n} archives selected");
  text_line(heading, 14, p.text, ui::FontFamily::Semibold);
  ui::record_last_item(heading);
  const std::string manage = ws.managing_archives ? tr("Done") : tr("Manage archives");
  // Zero stands for no "Manage archives" button, which an empty list does not need; the placing
  // below then leaves out its gap as well.
  const float manage_width = ws.archives.empty() ? 0.0f : ui::text_size(ui::FontFamily::Proportional, 12, manage).x + 32;
  // Puts the buttons at the right end of the padded area. In a card 900 wide, "Add archives"
  // starts at 900 - 32 - 150 = 718; with a manage button 110 wide before it, the pair starts at
  // 718 - 118 = 600.
  ImGui::SameLine(card.width - 32 - 150 - (manage_width > 0 ? manage_width + 8 : 0));
  if (manage_width > 0) {
    if (button(p, manage, "##xpst_manage", true, false, ImVec2(manage_width, 28)))
      ws.managing_archives = !ws.managing_archives;
    spots.manage = centre_of_item();
    ImGui::SameLine();
  }
  if (button(p, tr("+  Add archives"), "##xpst_add", true, false, ImVec2(150, 28))) actions.add_archives = true;
  spots.add_archives = centre_of_item();
  if (ws.archives.empty())
    text_line(tr("Choose multiple PST files together. Search across them and keep every result linked to its source."),
              12, p.text_secondary);
  if (ws.managing_archives && !ws.archives.empty()) {
    ImGui::Dummy(ImVec2(1, 6));
    text_line(tr("Choose which archives to include in your next search."), 11, p.text_secondary);
    const float row_h = 30;
    // The list grows with its rows up to 132 and scrolls beyond that: three archives take 30 * 3 +
    // 8 = 98, while five would take 158 and get 132.
    const float list_h = std::min(132.0f, row_h * static_cast<float>(ws.archives.size()) + 8);
    // Removal waits until the loop is over, because erasing inside it would pull the archive `a`
    // refers to, and the indexes after it, from under the rows still to be drawn.
    std::optional<std::size_t> remove;
    spots.include_boxes.clear();
    spots.remove_buttons.clear();
    ImGui::BeginChild("##xpst_manage_list", ImVec2(card.width - 32, list_h), false);
    for (std::size_t i = 0; i < ws.archives.size(); ++i) {
      const auto& a = ws.archives[i];
      // The buttons have the same id in each row, and two archives may share a file name, so the
      // row number keeps their ImGui ids apart.
      ImGui::PushID(static_cast<int>(i));
      // A copy for the checkbox to flip; the choice is kept by path through set_archive_included.
      bool included = archive_included(ws, a.path);
      if (ImGui::Checkbox(printable(a.name).c_str(), &included)) set_archive_included(ws, a.path, included);
      spots.include_boxes.push_back(centre_of_item());
      // The path goes through "%s", since a percent sign in a file name would otherwise be read as
      // a format.
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", platform::sanitize_utf8(a.path.string()).c_str());
      ImGui::SameLine();
      text_line(uicore::translate_fill("{p0} indexed messages", {{"p0", std::to_string(a.entries.size())}}), 11,
                p.text_secondary);
      ImGui::SameLine();
      if (button(p, tr("Remove"), "##xpst_remove", true, false, ImVec2(0, 24), 11)) remove = i;
      spots.remove_buttons.push_back(centre_of_item());
      ImGui::PopID();
    }
    ImGui::EndChild();
    if (remove) {
      // After this call the index no longer names the removed archive. The caller gets it as the
      // place the archive had before, for whatever it keeps in the same order.
      remove_archive(ws, *remove);
      actions.archive_removed = *remove;
    }
  } else {
    for (const auto& a : ws.archives) {
      // Outside the manage view there are no checkboxes, so the fainter colour is what tells an
      // archive left out of the search.
      text_line(printable(a.name) + "  ·  " +
                    uicore::translate_fill("{p0} indexed messages", {{"p0", std::to_string(a.entries.size())}}),
                11, archive_included(ws, a.path) ? p.text_secondary : p.text_faint);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", platform::sanitize_utf8(a.path.string()).c_str());
    }
  }
  if (!ws.preparing.empty()) {
    ImGui::Dummy(ImVec2(1, 5));
    // One figure for the jobs together: two jobs at 1,200 and 800 indexed messages show as 2,000.
    std::uint64_t indexed = 0;
    for (const auto& j : ws.preparing) indexed += j.indexed;
    text_line(uicore::translate_fill("Preparing {p0} archives…", {{"p0", std::to_string(ws.preparing.size())}}) +
                  "  ·  " + uicore::format_thousands(indexed),
              12, p.text_secondary);
    ImGui::SameLine();
    if (button(p, tr("Stop preparing"), "##xpst_stop_prep", true, false, ImVec2(0, 24), 11)) actions.stop_preparing = true;
  }
  if (!ws.add_failures.empty()) {
    ImGui::Dummy(ImVec2(1, 4));
    ImGui::PushStyleColor(ImGuiCol_Text, c(p.warning));
    const std::string title =
        uicore::translate_fill("{p0} archives could not be added", {{"p0", std::to_string(ws.add_failures.size())}});
    // The id is separate from the title, so the node stays open when the number of failures or the
    // language changes. The colour is popped before the lines, which bring their own.
    const bool shown = ImGui::TreeNodeEx("##xpst_failures", ImGuiTreeNodeFlags_None, "%s", title.c_str());
    ImGui::PopStyleColor();
    if (shown) {
      for (const auto& f : ws.add_failures) text_line(printable(f), 11, p.text_secondary);
      ImGui::TreePop();
    }
  }
  for (const auto& f : ws.custody_failures) text_line(printable(f), 11, p.warning);
  card_end(p, card);
}

// The search card: the query, where to look, how words match and the
// button in one row, then what the chosen scope reads, "Search options"
// and the term list.
void draw_search_card(CrossSearchWorkspace& ws, const ui::ThemePalette& p, CrossActions& actions, CrossSpots& spots) {
  const Card card = card_begin(p);
  text_line(tr("Connect the conversation across archives."), 18, p.text, ui::FontFamily::Semibold);
  ImGui::Dummy(ImVec2(1, 10));
  // Shares out the padded width, hence the 32 taken off, among the query box, the two side columns
  // and the button.
  const SearchCardWidths cw = search_card_widths(card.width - 32);
  bool enter = false;
  // 1
  ImGui::BeginGroup();
  // Each step is a group of a title above its control, which lets SameLine set the next step
  // beside the whole pair rather than beside the control.
  step_title(p, "1", tr("What are you looking for?"));
  {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 10));
    enter = text_box("##xpst_query", tr("Subjects, senders or recipients"), ws.keyword_input.text, cw.query);
    ImGui::PopStyleVar();
  }
  // Taken before EndGroup, after which the last item would be the whole group and its centre would
  // lie above the box.
  spots.query = centre_of_item();
  ImGui::EndGroup();
  ImGui::SameLine(0, 8);
  // 2
  ImGui::BeginGroup();
  step_title(p, "2", tr("Where should we look?"));
  ImGui::SetNextItemWidth(cw.side);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 12));
  const std::string quick = tr("Subjects & people only"), full = tr("Full messages");
  // The closed box shows the scope as it was when this line ran, so a choice made in the open list
  // appears there in the next frame.
  if (ImGui::BeginCombo("##xpst_scope", (ws.quick_scope ? quick : full).c_str())) {
    if (ImGui::Selectable(full.c_str(), !ws.quick_scope)) ws.quick_scope = false;
    // The spots of the two choices are filled just while the list is open; otherwise they keep the
    // empty value from the start of the frame.
    spots.scope_full = centre_of_item();
    if (ImGui::Selectable(quick.c_str(), ws.quick_scope)) ws.quick_scope = true;
    spots.scope_quick = centre_of_item();
    ImGui::EndCombo();
  }
  ImGui::PopStyleVar();
  spots.scope = centre_of_item();
  ui::record_last_item("##xpst_scope");
  ImGui::EndGroup();
  ImGui::SameLine(0, 8);
  // 3
  ImGui::BeginGroup();
  step_title(p, "3", tr("How should words match?"));
  const search_form::Centre m = search_form::matching_step(ws.keyword_input, cw.side);
  spots.matching = {m.x, m.y};
  ImGui::EndGroup();
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  // The empty title takes the place of a heading, so that the button lines up with the controls of
  // the three steps.
  step_title(p, "", "");
  if (button(p, tr("Search archives  →"), "##xpst_go", can_search(ws), true, ImVec2(cw.button, 48), 14))
    actions.search = true;
  spots.search_button = centre_of_item();
  ImGui::EndGroup();
  if (enter) actions.search = true;
  // What the scope reads, and the options.
  ImGui::Dummy(ImVec2(1, 5));
  ImGui::AlignTextToFramePadding();
  text_line(ws.quick_scope ? tr("Fast search of indexed subjects and people. Does not search message text.")
                           : tr("Searches subjects, people, message text and attachment names. Attachment contents are "
                                "not searched."),
            11, p.text_secondary);
  ImGui::SameLine(0, 12);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
  if (button(p, tr("Search options"), "##xpst_options", true, false, ImVec2(0, 32))) ws.options_open = true;
  ImGui::PopStyleVar();
  spots.options_button = centre_of_item();
  ImGui::SameLine(0, 12);
  const auto lists = search_form::term_list_control(p, ws.keyword_input, "xpst_term_list");
  spots.load_term_list = {lists.load_at.x, lists.load_at.y};
  spots.leave_term_list_out = {lists.leave_at.x, lists.leave_at.y};
  // Loading needs a file from the user and goes to the caller, while leaving the list out is just
  // a reset and is done here. Neither touches the terms while a search runs.
  if (lists.load && !ws.searching) actions.load_term_list = true;
  if (lists.leave_out && !ws.searching) ws.keyword_input.term_list.reset();
  card_end(p, card);
}

// The entries are keys marked for translation, not translated text. They are looked up when drawn,
// so a change of language reaches them although the table is constant.
constexpr std::string_view kOptionHelp[] = {
    uicore::translatable("Words are matched without regard to capitalization."),
    uicore::translatable("Any of the words: at least one word must appear."),
    uicore::translatable("All of the words: every word must appear in the message."),
    uicore::translatable("Exact phrase: words together, in the order you enter them."),
    uicore::translatable("Advanced query: AND / OR / NOT, parentheses, field:value, quoted phrases, * and ? wildcards."),
    uicore::translatable("date:[2025-01-01 TO 2025-12-31] uses received dates in UTC. Adjacent terms mean AND."),
    uicore::translatable("Quick search uses indexed display names. Search full messages for email addresses, cc, body, "
                         "attachment and has:attachment."),
};

// The floating "Search options" window: the help lines and the
// regular-expression switch.
void draw_options_window(CrossSearchWorkspace& ws, const ui::ThemePalette& p, CrossSpots& spots) {
  // During a search the window is hidden but options_open is kept, so it comes back when the
  // search ends.
  if (!ws.options_open || ws.searching) return;
  // A height of 0 lets ImGui fit it to the content; the size is set again each time the window
  // appears.
  ImGui::SetNextWindowSize(ImVec2(410, 0), ImGuiCond_Appearing);
  bool open = true;
  // ImGui takes the id from the part from "###" on, so a translated title does not turn this into
  // a different window. End is called below whatever Begin returns, as ImGui requires.
  if (ImGui::Begin((tr("Search options") + "###xpst_options_window").c_str(), &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    for (std::string_view line : kOptionHelp) text_line(tr(line), 12, p.text_secondary);
    ImGui::Dummy(ImVec2(1, 12));
    if (ImGui::TreeNodeEx("##xpst_advanced", ImGuiTreeNodeFlags_None, "%s", tr("Advanced options").c_str())) {
      // Read before the checkbox below becomes the last item. The spot is 8 in from the left edge
      // at mid-height, on the node's own line.
      spots.advanced_options = {ImGui::GetItemRectMin().x + 8, (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2};
      // The tick is worked out from the query syntax in each frame, so there is no second flag
      // that could disagree with it.
      bool ticked = ws.keyword_input.syntax == archive_search::QuerySyntax::Regex;
      if (ImGui::Checkbox(tr("Use a regular expression").c_str(), &ticked)) set_regex_switch(ws.keyword_input, ticked);
      spots.regex_box = centre_of_item();
      ImGui::TreePop();
    } else {
      spots.advanced_options = centre_of_item();
    }
  }
  ImGui::End();
  // `open` is turned false by the title bar's close button; it is a local, so the wish has to be
  // written back.
  if (!open) ws.options_open = false;
}

// Draws the toolbar, the rows and the preview. The order matters: filter, source and sort are
// changed first, then the view is refreshed, and then the keys and rows use positions in that
// view. The caller comes here just when there are results, possibly while a search is still adding
// to them.
void draw_results(CrossSearchWorkspace& ws, const CrossWindowInput& in, CrossActions& actions, CrossSpots& spots) {
  const ui::ThemePalette& p = *in.palette;
  ImGui::Dummy(ImVec2(1, 8));
  text_line(tr("Search results"), 15, p.text, ui::FontFamily::Semibold);
  ImGui::SameLine();
  // The view is refreshed further down, after the toolbar, so a filter typed in this frame shows
  // in these figures from the next one on.
  text_line(uicore::translate_fill("{shown} shown / {found} found", {{"shown", std::to_string(ws.visible_rows.size())},
                                                                       {"found", std::to_string(ws.results.size())}}),
            11, p.text_secondary);
  ImGui::SameLine();
  if (button(p, tr("Mark messages  ▾"), "##xpst_mark_menu", true, false, ImVec2(0, 28)))
    ImGui::OpenPopup("##xpst_mark_popup");
  spots.mark_menu = centre_of_item();
  if (ImGui::BeginPopup("##xpst_mark_popup")) {
    text_line(uicore::translate_fill("{p0} visible messages marked", {{"p0", std::to_string(visible_marked_count(ws))}}),
              12, p.text);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360);
    text_line(tr("Marks on the open archive are added to MARKED. Marks on other archives stay in this search; open "
                 "that archive to collect them."),
              11, p.text_secondary);
    ImGui::PopTextWrapPos();
    // With no visible rows the two entries are drawn disabled, and ImGui then reports no click on
    // them.
    if (ImGui::Selectable(tr("Mark all visible messages").c_str(), false,
                          ws.view_rows.empty() ? ImGuiSelectableFlags_Disabled : 0))
      mark_visible_rows(ws, true);
    spots.mark_all = centre_of_item();
    if (ImGui::Selectable(tr("Clear marks on visible messages").c_str(), false,
                          ws.view_rows.empty() ? ImGuiSelectableFlags_Disabled : 0))
      mark_visible_rows(ws, false);
    spots.clear_marks = centre_of_item();
    ImGui::EndPopup();
  }
  // The toolbar: the filter, the source archive, the order, the spacing and
  // the export; the filter takes what the others leave in this language.
  const float pad = 2 * ImGui::GetStyle().FramePadding.x + 2, gap_x = ImGui::GetStyle().ItemSpacing.x;
  // The width of a button with this label: its text, the frame padding on both sides and 2 to
  // spare. Measuring it keeps the row right in languages with longer words.
  const auto label_w = [&](const std::string& t) { return ui::text_size(ui::FontFamily::Semibold, 12, t).x + pad; };
  // The fixed widths are the clear button, the source list and the sort list; the 5 gaps lie
  // between the six controls of the row. "Stop" adds its own width and one more gap.
  float others = 28 + 180 + 145 + label_w(tr("View  ▾")) + label_w(tr("Export results  ▾")) + 5 * gap_x;
  if (ws.export_running) others += label_w(tr("Stop")) + gap_x;
  // The filter gets what is left but at least 130, and the others count as at least 566. With 1000
  // available and others at 613 it is 387 wide; with 650 available, 37 would be left and it gets
  // 130.
  text_box("##xpst_filter", tr("Filter messages in these results…"), ws.result_filter,
           std::max(130.0f, ImGui::GetContentRegionAvail().x - std::max(566.0f, others)));
  spots.filter = centre_of_item();
  ImGui::SameLine();
  if (button(p, "×", "##xpst_clear_filter", !ws.result_filter.empty(), false, ImVec2(28, 28))) ws.result_filter.clear();
  ImGui::SameLine();
  {
    const auto sources = result_sources(ws);
    std::string shown = tr("All source archives");
    if (ws.source_filter && !ws.source_filter->filename().empty())
      shown = printable(platform::sanitize_utf8(ws.source_filter->filename().string()));
    ImGui::SetNextItemWidth(180);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
    spots.source_items.clear();
    if (ImGui::BeginCombo("##xpst_source_filter", shown.c_str())) {
      if (ImGui::Selectable((tr("All source archives") + "##all").c_str(), !ws.source_filter)) ws.source_filter.reset();
      // "All source archives" takes place 0, so the spot of source i is at i + 1.
      spots.source_items.push_back(centre_of_item());
      for (std::size_t i = 0; i < sources.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        // Compared with the search's own rule for archive paths rather than as plain text, so the
        // tick agrees with what that rule holds to be the same file.
        const bool chosen = ws.source_filter && as::same_archive_path(*ws.source_filter, sources[i].first);
        if (ImGui::Selectable(printable(sources[i].second).c_str(), chosen)) ws.source_filter = sources[i].first;
        spots.source_items.push_back(centre_of_item());
        if (ImGui::IsItemHovered())
          ImGui::SetTooltip("%s", platform::sanitize_utf8(sources[i].first.string()).c_str());
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    spots.source_filter = centre_of_item();
    ui::record_last_item("##xpst_source_filter");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(145);
    spots.sort_items.clear();
    if (ImGui::BeginCombo("##xpst_sort", tr(result_sort_label(ws.sort_choice)).c_str())) {
      for (ResultSort so : {ResultSort::NewestFirst, ResultSort::OldestFirst, ResultSort::SourceArchive, ResultSort::Sender}) {
        if (ImGui::Selectable(tr(result_sort_label(so)).c_str(), ws.sort_choice == so)) ws.sort_choice = so;
        spots.sort_items.push_back(centre_of_item());
      }
      ImGui::EndCombo();
    }
    spots.sort = centre_of_item();
    ui::record_last_item("##xpst_sort");
    ImGui::PopStyleVar();
    ImGui::SameLine();
    if (button(p, tr("View  ▾"), "##xpst_view_menu", true, false, ImVec2(0, 28))) ImGui::OpenPopup("##xpst_view_popup");
    spots.view_menu = centre_of_item();
    if (ImGui::BeginPopup("##xpst_view_popup")) {
      if (ImGui::Selectable(tr("Comfortable spacing").c_str(), !ws.compact_rows)) ws.compact_rows = false;
      spots.comfortable = centre_of_item();
      if (ImGui::Selectable(tr("Compact spacing").c_str(), ws.compact_rows)) ws.compact_rows = true;
      spots.compact = centre_of_item();
      ImGui::EndPopup();
    }
  }
  ImGui::SameLine();
  // Results can be on screen while a search is still running, so the export stays off until the
  // search is over, and also while another export runs.
  if (button(p, tr("Export results  ▾"), "##xpst_export", !ws.visible_rows.empty() && !ws.export_running && !ws.searching,
             false,
             ImVec2(0, 28)))
    ImGui::OpenPopup("##xpst_export_menu");
  // The button has to stay the last item up to here and through the next lines, which take the
  // menu's place from its rectangle.
  spots.export_menu = centre_of_item();
  // The menu opens under its button, its right edge on the button's.
  if (ImGui::IsPopupOpen("##xpst_export_menu"))
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y + 2), ImGuiCond_Always,
                            ImVec2(1, 0));
  if (ImGui::BeginPopup("##xpst_export_menu")) {
    ui::record_item_rect("##xpst_export_menu", ImGui::GetWindowPos(),
                         ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                ImGui::GetWindowPos().y + ImGui::GetWindowSize().y));
    std::size_t marked = 0;
    // Counts the marks among the visible rows, not the whole set: with five marks of which the
    // filter hides two, the entry offers 3.
    for (std::size_t i : ws.visible_rows) marked += ws.marks.contains(cross_mark_key(ws.results[i]));
    const std::string visible_n = std::to_string(ws.visible_rows.size()), marked_n = std::to_string(marked);
    const int marked_flags = marked ? 0 : ImGuiSelectableFlags_Disabled;
    text_line(tr("Numbered EML files with manifest.csv and a .sha256 line each"), 12, p.text_secondary);
    // In the request the first value picks marked over visible messages, and the second one PST
    // over numbered EML files; the four entries are the four combinations.
    if (ImGui::Selectable(uicore::translate_fill("Export {p0} visible messages", {{"p0", visible_n}}).c_str()))
      actions.export_results = CrossExportRequest{false, false};
    spots.export_visible = centre_of_item();
    if (ImGui::Selectable(
            uicore::translate_fill("Export {marked_count} marked messages", {{"marked_count", marked_n}}).c_str(),
            false, marked_flags))
      actions.export_results = CrossExportRequest{true, false};
    spots.export_marked = centre_of_item();
    ImGui::Separator();
    text_line(tr("One new PST with .sha256 and .manifest.csv beside it"), 12, p.text_secondary);
    if (ImGui::Selectable(uicore::translate_fill("Export {p0} visible messages into a PST", {{"p0", visible_n}}).c_str()))
      actions.export_results = CrossExportRequest{false, true};
    spots.export_visible_pst = centre_of_item();
    if (ImGui::Selectable(
            uicore::translate_fill("Export {marked_count} marked messages into a PST", {{"marked_count", marked_n}})
                .c_str(),
            false, marked_flags))
      actions.export_results = CrossExportRequest{true, true};
    spots.export_marked_pst = centre_of_item();
    ImGui::EndPopup();
  }
  if (ws.export_running) {
    ImGui::SameLine();
    if (button(p, tr("Stop"), "##xpst_stop_export", true, false, ImVec2(0, 28))) actions.stop_export = true;
  }
  // "Open output" needs a finished export to point to. While one is running, or when none was
  // kept, the status line stands alone.
  if (!ws.export_status.empty() && !ws.export_running && ws.last_export) {
    // A finished export: its line and the output to open.
    ImGui::AlignTextToFramePadding();
    text_line(ws.export_status, 11, p.text_secondary);
    ImGui::SameLine(0, 12);
    if (button(p, tr("Open output"), "##xpst_open_output", true, false, ImVec2(0, 28))) actions.open_output = true;
    spots.open_output = centre_of_item();
  } else if (!ws.export_status.empty()) {
    text_line(ws.export_status, 11, p.text_secondary);
  }
  // Has to run after the toolbar and before the keys and rows. From here on visible_rows[pos] is
  // an index into `results` and view_rows[pos] is the mark key of the same row, so both must come
  // from the same refresh.
  refresh_cross_results_view(ws);
  const float row_h = ws.compact_rows ? 78.0f : 108.0f;
  if (in.keys) {
    const ui::ListNavReading read = ui::read_list_nav_keys(ui::current_key_frame());
    // At least one row high, so the page size passed below is never 0 in a very low window.
    const float list_h = std::max(ImGui::GetContentRegionAvail().y, row_h);
    // The commands are cast by number from one enum to the other, so both must keep the same
    // order; these four pairs stop the build if they drift apart.
    static_assert(static_cast<int>(ui::ListNavCommand::SelectAll) == static_cast<int>(ListKey::SelectAll) &&
                  static_cast<int>(ui::ListNavCommand::ToggleMark) == static_cast<int>(ListKey::ToggleMark) &&
                  static_cast<int>(ui::ListNavCommand::Up) == static_cast<int>(ListKey::Up) &&
                  static_cast<int>(ui::ListNavCommand::PageDown) == static_cast<int>(ListKey::PageDown));
    std::vector<ListKey> keys;
    keys.reserve(read.commands.size());
    for (const ui::ListNavCommand c : read.commands) keys.push_back(static_cast<ListKey>(c));
    // The last argument is the page step in whole rows: a list 700 high gives 6 rows of 108, or 8
    // compact rows of 78.
    handle_list_keys(ws, keys, read.shift, static_cast<std::size_t>(list_h / row_h));
  }
  // The split area: the rows left, the preview right, the divider between.
  const float area_w = ImGui::GetContentRegionAvail().x;
  const float area_h = std::max(ImGui::GetContentRegionAvail().y, row_h);
  const float gap = std::min(area_w, 16.0f);
  // The fraction applies to the width without the divider: in an area 1016 wide with a fraction of
  // 0.4, the list gets (1016 - 16) * 0.4 = 400. In a very narrow area the gap shrinks and the list
  // ends at 0.
  const float list_w = std::max(area_w - gap, 0.0f) * ws.split_fraction;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, c(p.surface));
  ImGui::BeginChild("##xpst_rows", ImVec2(list_w, area_h), true);
  spots.rows.clear();
  spots.boxes.clear();
  ImGuiListClipper clip;
  // The clipper skips rows out of view by this height, so it has to equal what one row really
  // advances: the row plus the item spacing. Otherwise the scroll position and the rows would
  // drift apart.
  clip.Begin(static_cast<int>(ws.visible_rows.size()), row_h + ImGui::GetStyle().ItemSpacing.y);
  // A click is noted here and applied after the loop, so the rows of one frame are drawn against
  // one selection.
  std::optional<std::size_t> clicked;
  bool click_ctrl = false, click_shift = false;
  while (clip.Step()) {
    for (int r = clip.DisplayStart; r < clip.DisplayEnd; ++r) {
      const std::size_t pos = static_cast<std::size_t>(r);
      const as::CrossSearchHit& h = ws.results[ws.visible_rows[pos]];
      ImGui::PushID(r);
      const ImVec2 top = ImGui::GetCursorScreenPos();
      const float width = ImGui::GetContentRegionAvail().x;
      const bool selected = ws.selected_row == pos;
      const CrossMarkKey& key = ws.view_rows[pos];
      const bool row_clicked = ImGui::InvisibleButton("##row", ImVec2(width, row_h));
      // The mark box drawn over the row takes its own clicks.
      ImGui::SetItemAllowOverlap();
      if (row_clicked) {
        const ImVec2 m = ImGui::GetIO().MousePos;
        // The same 20 by 20 square at (10, 34) where the checkbox is placed below; move both
        // together. For a row at (100, 200) it covers x from 110 and y from 234, up to but not
        // including 130 and 254. A click there marks the message and leaves the selection alone.
        const bool on_box = m.x >= top.x + 10 && m.x < top.x + 30 && m.y >= top.y + 34 && m.y < top.y + 54;
        if (!on_box) {
          clicked = pos;
          click_ctrl = ImGui::GetIO().KeyCtrl;
          click_shift = ImGui::GetIO().KeyShift;
        }
      }
      // Asked while the row's button is still the last item; after the checkbox it would tell
      // about the box.
      const bool hovered = ImGui::IsItemHovered();
      // Hands over the index into `results`, not the row's position, which changes with the filter
      // and the order.
      if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) actions.open_result = ws.visible_rows[pos];
      if (hovered)
        ImGui::SetTooltip("%s\n%s", platform::sanitize_utf8(h.archive_path.string()).c_str(), printable(h.folder).c_str());
      // The clipper may start far down the list, so the vector is stretched to the row's position;
      // places of rows not drawn stay empty.
      if (spots.rows.size() <= pos) spots.rows.resize(pos + 1);
      spots.rows[pos] = centre_of_item();
      ImDrawList* dl = ImGui::GetWindowDrawList();
      // Painted before the checkbox and the texts, as later shapes in the same draw list cover
      // earlier ones.
      if (selected) {
        dl->AddRectFilled(top, ImVec2(top.x + width, top.y + row_h), c(p.accent_soft), 7);
        dl->AddRectFilled(top, ImVec2(top.x + 3, top.y + row_h), c(p.accent));
      } else if (hovered) {
        dl->AddRectFilled(top, ImVec2(top.x + width, top.y + row_h), c(p.surface_raised), 7);
      }
      // The checkbox moves the cursor into the row. Putting it back afterwards keeps the row's
      // advance at the height the clipper was told.
      const ImVec2 after = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos(ImVec2(top.x + 10, top.y + 34));
      bool marked = !ws.marks.empty() && ws.marks.contains(key);
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 2));
      if (ImGui::Checkbox("##mark", &marked)) set_cross_mark(ws.marks, key, marked);
      ImGui::PopStyleVar();
      if (spots.boxes.size() <= pos) spots.boxes.resize(pos + 1);
      spots.boxes[pos] = centre_of_item();
      ImGui::SetCursorScreenPos(after);
      // 38 before the text, clear of the mark box, and 14 after it make the 52: a row 400 wide
      // leaves 348 for text.
      const float tw = std::max(width - 52, 0.0f);
      const float tx = top.x + 38;
      const std::string sep = "  ·  ";
      ui::draw_text(dl, ui::FontFamily::Semibold, 10, ImVec2(tx, top.y + 10), c(p.accent),
                    uicore::elide_to_width(printable(h.archive_name) + sep + printable(h.folder), tw, 10));
      ui::draw_text(dl, ui::FontFamily::Semibold, 14, ImVec2(tx, top.y + 30), c(p.text),
                    uicore::elide_to_width(h.subject.empty() ? tr("(no subject)") : printable(h.subject), tw, 14));
      // A time of 0 means none is known; the separator is then left out along with the date.
      ui::draw_text(dl, ui::FontFamily::Proportional, 11, ImVec2(tx, top.y + 52), c(p.text_secondary),
                    uicore::elide_to_width(printable(h.sender) +
                                    (h.received ? sep + uicore::format_filetime_display(h.received, in.display_zone) : ""),
                                tw, 11));
      // This fourth line starts at 76 and would not fit a compact row of 78. A hit without context
      // names the field it matched in instead.
      if (!ws.compact_rows)
        ui::draw_text(dl, ui::FontFamily::Proportional, 11, ImVec2(tx, top.y + 76), c(p.text_secondary),
                      uicore::elide_to_width(h.context.empty() ? std::string(as::cross_match_label(h.matched_field)) : printable(h.context),
                                  tw, 11));
      ImGui::PopID();
    }
  }
  // Takes the position in the view with the keys held at the click; the new selection is painted
  // in the next frame.
  if (clicked) apply_row_click(ws, *clicked, click_ctrl, click_shift);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::SameLine(0, 0);
  // ImGui does not accept an invisible button of zero width, hence the minimum of 1 when the area
  // has no room for a gap.
  ImGui::InvisibleButton("xpst_split", ImVec2(std::max(gap, 1.0f), area_h));
  spots.split = centre_of_item();
  const bool dragging = ImGui::IsItemActive(), over = ImGui::IsItemHovered();
  // Adds this frame's mouse movement to the present width: from 400 of 1000, a move of 50 passes
  // 450 and 1000 on. The test keeps the total above 0.
  if (dragging && area_w > gap)
    ws.split_fraction = split_fraction_after_drag(list_w + ImGui::GetIO().MouseDelta.x, area_w - gap);
  if (dragging || over) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  // Still the rectangle of the divider's button, with the line drawn down its middle.
  const ImVec2 g = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(g.x + gap / 2, g.y), ImVec2(g.x + gap / 2, g.y + area_h), c(p.border), 1);
  ImGui::SameLine(0, 0);
  ImGui::BeginChild("##xpst_preview", ImVec2(0, area_h), false);
  if (ws.preview_hit) {
    text_line(uicore::translate_fill("SOURCE  ·  {p0}", {{"p0", printable(ws.preview_hit->archive_name)}}), 11,
              p.accent, ui::FontFamily::Semibold);
    ui::record_last_item("##xpst_source_line");
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", platform::sanitize_utf8(ws.preview_hit->archive_path.string()).c_str());
  }
  search_form::PreviewPane pane;
  pane.chosen = ws.preview_hit.has_value();
  // Points into the workspace's own preview, so `ws.preview` must not be replaced before the pane
  // has been drawn.
  if (ws.preview) pane.message = &*ws.preview;
  // Also true when a load is due but has not started, so a newly chosen row shows as loading and
  // not as a message without content.
  pane.loading = ws.preview_events.has_value() || preview_to_load(ws).has_value();
  for (const auto& t : as::collect_search_terms(ws.keyword_input)) pane.terms.push_back(t);
  pane.display_zone = in.display_zone;
  pane.key = "xpst:";
  search_form::PreviewSpots at;
  // The pane reports that opening was asked for; without an index into `results` there is nothing
  // to hand on.
  if (search_form::search_preview_pane(p, pane, ws.preview_view, area_h, at) && ws.preview_index)
    actions.open_result = *ws.preview_index;
  spots.preview_open = {at.open.x, at.open.y};
  ImGui::EndChild();
}

}  // namespace

// Draws the whole window in the current ImGui window. `in.palette` must not be null. `actions` is
// only added to, never cleared, so the caller has to pass it in fresh or handled.
void draw_cross_window(CrossSearchWorkspace& ws, const CrossWindowInput& in, CrossActions& actions, CrossSpots& spots) {
  const ui::ThemePalette& p = *in.palette;
  // Without this reset, a control that is no longer drawn would keep its old place and could be
  // taken for one to click.
  spots = CrossSpots{};
  text_line(tr("CONNECT YOUR EVIDENCE"), 10, p.accent, ui::FontFamily::Semibold);
  text_line(tr("R-IRI Search."), 28, p.text, ui::FontFamily::Semibold);
  text_line(tr("One search. Every selected archive. All on this computer."), 12, p.text_secondary);
  {
    // "Close" is set in the top right corner out of the normal flow; the saved cursor lets the
    // content continue under the headings.
    const ImVec2 keep = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMax().x - 90, ImGui::GetWindowContentRegionMin().y));
    if (button(p, tr("Close"), "##xpst_close", true, false, ImVec2(90, 30))) actions.close = true;
    spots.close = centre_of_item();
    ImGui::SetCursorPos(keep);
  }
  ImGui::Dummy(ImVec2(1, 10));
  // A running search replaces both cards, so archives and query cannot be edited from them until
  // it ends. The results below stay in view.
  if (ws.searching) {
    search_form::ProgressFigures fig;
    fig.stopping = ws.scan_cancel && ws.scan_cancel->cancelled();
    fig.query = printable(ws.search_label);
    // Archives already done plus the one being read, so the figure does not fall back when the
    // next archive starts.
    fig.checked = ws.current_checked + ws.finished_checked;
    fig.found = ws.results.size();
    fig.opening = ws.current_to_check == 0;
    fig.elapsed = archive_search::elapsed_text(ws.search_started_at, std::chrono::steady_clock::now());
    search_form::Centre stop;
    if (search_form::progress_card(p, fig, ImGui::GetContentRegionAvail().x, "##xpst_stop_scan", stop))
      actions.stop_scan = true;
    spots.stop_scan = {stop.x, stop.y};
    // The archive number is held at 1 or more, so the line reads "Archive 1 of 3" even while the
    // index is still 0.
    text_line(uicore::translate_fill(
                  "Archive {p0} of {p1}  ·  {p2}",
                  {{"p0", std::to_string(std::max<std::size_t>(ws.scan_archive_index, 1))},
                   {"p1", std::to_string(ws.scan_archive_total)},
                   {"p2", ws.current_archive_name.empty() ? tr("Opening archive…") : printable(ws.current_archive_name)}}),
              12, p.text_secondary);
  } else {
    draw_archives_card(ws, p, actions, spots);
    ImGui::Dummy(ImVec2(1, 10));
    draw_search_card(ws, p, actions, spots);
    if (!ws.status_text.empty()) text_line(ws.status_text.text(), 11, p.text_secondary);
  }
  if (ws.query_error) text_line(*ws.query_error, 12, p.warning);
  if (result_limit_reached(ws)) text_line(tr("Result limit reached. Results are incomplete; narrow your search."), 12, p.warning);
  if (!ws.limited_archives.empty()) {
    std::string names;
    for (const auto& n : ws.limited_archives) names += (names.empty() ? "" : ", ") + printable(n);
    text_line(uicore::translate_fill("Per-archive result limit reached in {p0}. Results are partial.", {{"p0", names}}),
              12, p.warning);
  }
  // Concerns an indexed search that has been started. One archive whose index has reached the cap
  // is enough for the notice, so the loop stops at the first.
  if (!ws.last_search_full && !ws.search_label.empty()) {
    for (const auto& a : ws.archives)
      if (a.entries.size() >= as::kQuickIndexCap) {
        text_line(tr("Indexed search covers at most 100,000 messages per archive. Choose Full messages to search "
                     "beyond the index."),
                  12, p.warning);
        break;
      }
  }
  // An empty label means that nothing has been searched yet, so there is no coverage to report.
  if (!ws.search_label.empty()) {
    const Coverage cov = search_coverage(ws);
    if (cov.archives > 0 || cov.folders > 0) {
      ImGui::PushStyleColor(ImGuiCol_Text, c(p.warning));
      const std::string title = uicore::translate_fill(
          "Incomplete coverage: {p0} archives and {skipped} folders could not be searched",
          {{"p0", std::to_string(cov.archives)}, {"skipped", std::to_string(cov.folders)}});
      const bool shown = ImGui::TreeNodeEx("##xpst_coverage", ImGuiTreeNodeFlags_None, "%s", title.c_str());
      spots.coverage = centre_of_item();
      ImGui::PopStyleColor();
      if (shown) {
        for (const auto& l : cov.lines) text_line(printable(l), 11, p.text_secondary);
        ImGui::TreePop();
      }
    }
  }
  // Comes before the return below, so the options can also be opened while there are no results.
  draw_options_window(ws, p, spots);
  if (ws.results.empty()) {
    ImGui::Dummy(ImVec2(1, 40));
    // The headline depends on the workspace; the hint below tells a window not yet searched from a
    // search that found nothing.
    text_line(empty_results_headline(ws), 20, p.text, ui::FontFamily::Semibold);
    text_line(ws.search_label.empty() ? tr("Add your archives, enter a name or phrase, and start searching.")
                                      : tr("Try different words, include more archives, or search full messages."),
              12, p.text_secondary);
    return;
  }
  draw_results(ws, in, actions, spots);
}

}  // namespace halvoren::cross_search
