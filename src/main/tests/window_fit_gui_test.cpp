// The main window at 1400 x 900 through the program's own input, with an
// archive open: every rail entry (the fold entry too) is drawn whole inside
// the window, with nothing scrolled, in all eleven languages, expanded and
// folded, at 100 % and at 150 % zoom (Ctrl + = five times); every label
// line of a rail card breaks only between words, and the folder pane's
// button shows its label whole or cut with "…", inside the pane. At 150 % zoom the rail card, a
// message row and a line of the body are drawn 1.5 times as large, in
// pixels, as at 100 %, with glyphs baked for the zoom; a filter's count
// reads "1 of 3". At the default split the side panes make room for a
// 40-character subject beside the attached reading pane.
// The report window wraps Japanese and Chinese text with its Latin runs
// whole.
// Shift with the arrows, End and Home selects a passage of the body.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/open_inbox.hpp"
#include "src/shell/window_keys.hpp"

using namespace halvoren;

namespace {

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

// The code point at byte `i` of `s`.
char32_t code_point(std::string_view s, std::size_t i) {
  std::size_t len = 0;
  return uicore::decode_utf8_at(s, i, len);
}
bool cjk(char32_t c) { return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0xAC00 && c <= 0xD7AF); }
// The code point that ends just before byte `i`.
char32_t code_point_before(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && (static_cast<unsigned char>(s[j - 1]) & 0xC0) == 0x80) --j;
  return j > 0 ? code_point(s, j - 1) : 0;
}

// Why the drawn lines of `label` break it inside a word (empty: they do
// not). A label cut with "…" is one line and the start of the label.
std::string word_break_fault(const std::string& label, const std::vector<std::string>& lines) {
  if (lines.size() == 1 && lines[0].ends_with("\xE2\x80\xA6")) {
    const std::string head = lines[0].substr(0, lines[0].size() - 3);
    return label.starts_with(head) ? "" : "cut line is not the label's start: " + lines[0];
  }
  std::size_t pos = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (label.compare(pos, lines[n].size(), lines[n]) != 0) return "line \"" + lines[n] + "\" is not the label's";
    pos += lines[n].size();
    if (n + 1 == lines.size()) break;
    const bool at_space = pos < label.size() && label[pos] == ' ';
    const bool after_hyphen = pos > 0 && label[pos - 1] == '-';
    const bool between_cjk = pos < label.size() && cjk(code_point_before(label, pos)) && cjk(code_point(label, pos));
    if (!at_space && !after_hyphen && !between_cjk)
      return "breaks inside a word after \"" + label.substr(0, pos) + "\"";
    while (pos < label.size() && label[pos] == ' ') ++pos;
  }
  return pos == label.size() ? "" : "lines leave out \"" + label.substr(pos) + "\"";
}

// The start of every frame of a test that opens a file: the dialogs go to
// the program once, the frames keep coming, and what the last frame
// recorded is handed back while this one records afresh.
std::vector<ui::RecordedItem> next_frame(ui::GuiHost& host, main::HalvorenApp& app,
                                         std::unique_ptr<platform::FakeFileDialogs>& owned,
                                         std::vector<ui::RecordedItem>& items) {
  if (owned) app.set_file_dialogs(std::move(owned));
  host.pacer().request_repaint();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::vector<ui::RecordedItem> seen = std::move(items);
  items.clear();
  ui::set_item_record(&items);
  return seen;
}

// Presses Ctrl + = in the main window, as the examiner does, until the
// zoom is `want`: true once it is. `presses` counts the presses made.
bool zoom_reached(ui::GuiHost& host, float now, float want, int wait, int& presses) {
  if (std::fabs(now - want) < 0.01f) return true;
  if (wait % 6 == 1) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_EQUALS, true);
  if (wait % 6 == 3) {
    ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_EQUALS, false);
    ++presses;
  }
  return false;
}

// Why a wrapped CJK text breaks a Latin run away from the CJK characters
// beside it, or starts a line with a closing mark (empty: it does not).
std::string cjk_break_fault(const std::string& wrapped) {
  for (std::size_t at = wrapped.find('\n'); at != std::string::npos; at = wrapped.find('\n', at + 1)) {
    if (at == 0 || at + 1 >= wrapped.size()) continue;
    const char32_t before = code_point_before(wrapped, at), after = code_point(wrapped, at + 1);
    if (cjk(before) != cjk(after) && before != '\n' && after != '\n')
      return "a break between \"" + wrapped.substr(0, at).substr(wrapped.rfind('\n', at - 1) + 1) + "\" and \"" +
             wrapped.substr(at + 1, wrapped.find('\n', at + 1) - at - 1) + "\"";
    for (std::string_view closing : {"、", "。", "，", "）", "」"})
      if (wrapped.compare(at + 1, closing.size(), closing) == 0) return "a line starts with " + std::string(closing);
  }
  return "";
}

}  // namespace

TEST(WindowFitGui, EveryRailEntryIsInsideTheWindowInEveryLanguageAtBothZooms) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  // An archive is open, so the folder pane's button is drawn too.
  const std::filesystem::path pst = env.dir() / "rail.pst";
  {
    writer::FixtureStore fx;
    fx.message(fx.folder("Inbox"), {.subject = "Rail", .body_text = "Body.", .delivery_time = 133497936000000000ull});
    fx.save(pst);
  }
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  bool opened = false;
  int open_wait = 0;
  std::vector<ui::RecordedItem> items;
  std::vector<std::string> faults;
  std::set<std::string> checked;
  const float zooms[] = {1.0f, 1.5f};
  std::size_t zoom_at = 0;
  int lang = 0;
  bool folded = false;
  int wait = 0;
  int zoom_presses = 0, zoom_wait = 0;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (owned) app.set_file_dialogs(std::move(owned));
    if (frame > 8000 || zoom_at >= std::size(zooms)) return false;
    if (!opened) {
      opened = main::testing::open_and_select_inbox(host, app, *dialogs, ++open_wait);
      return true;
    }
    ++wait;
    // Reach the zoom with Ctrl + = as the examiner presses it.
    if (std::fabs(app.state().zoom_factor - zooms[zoom_at]) > 0.01f) {
      ++zoom_wait;
      if (zoom_wait % 6 == 1) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_EQUALS, true);
      if (zoom_wait % 6 == 3) {
        ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_EQUALS, false);
        ++zoom_presses;
      }
      if (zoom_presses > 20) return false;
      wait = 0;
      return true;
    }
    if (wait == 1) {
      uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
      app.state().rail_expanded = !folded;
    }
    if (wait == 6) {
      items.clear();
      ui::set_item_record(&items);
    }
    if (wait == 7) {
      ui::set_item_record(nullptr);
      const std::string where =
          fmt::format("{} {:.0f}% {}: ", uicore::kLanguageCodes[lang], zooms[zoom_at] * 100, folded ? "folded" : "expanded");
      checked.insert(where);
      int w = 0, h = 0;
      SDL_GetWindowSize(host.main_window(), &w, &h);
      if (w != 1400 || h != 900) faults.push_back(where + fmt::format("window is {} x {}", w, h));
      // Every registered entry and the fold entry: recorded whole inside
      // the rail's visible part, which lies inside the window.
      std::vector<std::string> labels;
      for (const shell::RailItem& e : app.registry().rail(shell::rail_status_of(app.state())))
        labels.push_back(tr(e.spec->label));
      labels.push_back(tr(folded ? "EXPAND" : "COLLAPSE"));
      for (const std::string& label : labels) {
        const ui::RecordedItem* card = nullptr;
        for (const auto& it : items)
          if (it.id == label && it.window.find("##nav_rail") != std::string::npos) card = &it;
        if (!card) {
          faults.push_back(where + label + " not drawn");
          continue;
        }
        const ImVec2 display(1400 / zooms[zoom_at], 900 / zooms[zoom_at]);
        if (!card->inside() || card->min.y < 0 || card->max.y > display.y + 0.5f || card->max.x > display.x + 0.5f)
          faults.push_back(where + fmt::format("{} at ({:.0f},{:.0f})-({:.0f},{:.0f}) outside ({:.0f},{:.0f})-({:.0f},{:.0f})",
                                               label, card->min.x, card->min.y, card->max.x, card->max.y,
                                               card->clip_min.x, card->clip_min.y, card->clip_max.x, card->clip_max.y));
      }
      for (const auto& it : items)
        if (it.id == "rail_more") faults.push_back(where + "the rail needs scrolling");
      // The folder pane's button: inside its pane, its label whole or cut
      // with "…" at a character (never broken or clipped).
      {
        const std::string label = "\xE2\x96\xB6  " + tr("RECOVER DELETED ITEMS");
        const ui::RecordedItem* button = nullptr;
        std::string line;
        for (const auto& it : items) {
          if (it.id == "##recovered_items") button = &it;
          if (it.id.starts_with("button_line:")) line = it.id.substr(12);
        }
        if (!button || !button->inside()) faults.push_back(where + "the folder pane's button is not inside its pane");
        if (line != label && !(line.ends_with("\xE2\x80\xA6") && label.starts_with(line.substr(0, line.size() - 3))))
          faults.push_back(where + "the folder pane's button reads \"" + line + "\"");
      }
      // Each card's label lines (recorded after the card) break between words.
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].window.find("##nav_rail") == std::string::npos || items[i].id.starts_with("card_line:")) continue;
        std::vector<std::string> lines;
        for (std::size_t j = i + 1; j < items.size() && items[j].id.starts_with("card_line:"); ++j)
          lines.push_back(items[j].id.substr(10));
        if (lines.empty()) continue;
        if (const std::string f = word_break_fault(items[i].id, lines); !f.empty())
          faults.push_back(where + items[i].id + ": " + f);
      }
      // Screenshots: English, German and Japanese, expanded.
      const std::string code(uicore::kLanguageCodes[lang]);
      if (!folded && (code == "en" || code == "de" || code == "ja"))
        host.save_screenshot(halvoren::testing::artifacts_dir() /
                             fmt::format("window-fit-rail-{}-{:.0f}.png", code, zooms[zoom_at] * 100));
    }
    if (wait == 9) {
      wait = 0;
      if (folded) {
        folded = false;
        if (++lang == uicore::kLanguageCount) {
          lang = 0;
          ++zoom_at;
          zoom_presses = 0;
        }
      } else {
        folded = true;
      }
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(0);
  EXPECT_EQ(checked.size(), std::size(zooms) * uicore::kLanguageCount * 2);
  for (const auto& f : faults) ADD_FAILURE() << f;
}

TEST(WindowFitGui, ZoomScalesTheRailTheListAndTheBodyTogether) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const std::filesystem::path pst = env.dir() / "zoom.pst";
  {
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    fx.message(inbox, {.subject = "Quarterly figures", .sender_name = "Alice",
                       .body_text = "First line of the body.\nSecond line of the body.",
                       .delivery_time = 133497936000000000ull});
    fx.message(inbox, {.subject = "Lunch on Friday", .sender_name = "Bob", .body_text = "Noon at the usual place.",
                       .delivery_time = 133497937000000000ull});
    fx.message(inbox, {.subject = "Travel plans", .sender_name = "Carol", .body_text = "Tickets are booked.",
                       .delivery_time = 133497938000000000ull});
    fx.save(pst);
  }
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  // Per zoom: pixels per point, then the rail card's width, the message
  // row's height and the body's line height, in pixels.
  struct Measure {
    float px_per_point = 0, card_w = 0, row_h = 0, line_h = 0, raster = 0;
    std::string attachment_tab;
  };
  Measure at100, at150;
  enum class Step { Open, Row, Measure100, Zoom, Measure150, Filter, Done } step = Step::Open;
  std::string filtered_count, missing;
  int wait = 0, presses = 0;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    const std::vector<ui::RecordedItem> seen = next_frame(host, app, owned, items);
    if (frame > 4000 || step == Step::Done) return false;
    ++wait;
    auto find = [&](std::string_view id) { return main::testing::recorded(seen, id); };
    auto measure = [&](Measure& m) {
      const ui::RecordedItem* card = find(tr("OPEN FILE"));
      const ui::RecordedItem* row = find("message_row");
      const ui::RecordedItem* line = find("text_view_line");
      missing = !card ? "card" : !row ? "message row" : !line ? "body line" : "";
      if (!card || !row || !line) return false;
      m.px_per_point = ImGui::GetIO().DisplayFramebufferScale.x;
      m.card_w = (card->max.x - card->min.x) * m.px_per_point;
      m.row_h = (row->max.y - row->min.y) * m.px_per_point;
      m.line_h = (line->max.y - line->min.y) * m.px_per_point;
      m.raster = ui::font_raster_scale();
      // The Attachments tab keeps its count whole, cut or not.
      for (const auto& it : seen)
        if (it.id.starts_with("pane_tab:") && it.id.find("0") != std::string::npos) m.attachment_tab = it.id.substr(9);
      return true;
    };
    const float z = app.state().zoom_factor;
    switch (step) {
      case Step::Open:
        if (main::testing::open_and_select_inbox(host, app, *dialogs, wait) && find("message_row")) step = Step::Row, wait = 0;
        break;
      case Step::Row:
        if (find("text_view_line")) {
          step = Step::Measure100;
          wait = 0;
        } else if (const ui::RecordedItem* row = find("message_row")) {
          const int x = static_cast<int>((row->min.x + row->max.x) / 2 * z), y = static_cast<int>((row->min.y + row->max.y) / 2 * z);
          if (wait % 10 == 2) ui::testing::mouse_button(host.main_window(), x, y, true);
          if (wait % 10 == 4) ui::testing::mouse_button(host.main_window(), x, y, false);
        }
        break;
      case Step::Measure100:
        if (wait > 5 && measure(at100)) {
          host.save_screenshot(halvoren::testing::artifacts_dir() / "window-fit-zoom-100.png");
          step = Step::Zoom;
          wait = 0;
        }
        break;
      case Step::Zoom:
        if (std::fabs(z - 1.5f) < 0.01f) {
          step = Step::Measure150;
          wait = 0;
        } else {
          if (wait % 6 == 1) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_EQUALS, true);
          if (wait % 6 == 3) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_EQUALS, false), ++presses;
          if (presses > 20) step = Step::Done;
        }
        break;
      case Step::Measure150:
        // At 150 % the rail folds itself to make room; unfolded again, its
        // cards are measured as at 100 %.
        if (wait == 1) app.state().rail_expanded = true;
        if (wait > 10 && measure(at150)) {
          host.save_screenshot(halvoren::testing::artifacts_dir() / "window-fit-zoom-150.png");
          step = Step::Filter;
          wait = 0;
        }
        break;
      case Step::Filter:
        // "/" puts the caret in the filter box; a word shows one of the three rows.
        if (wait == 2) ui::testing::press_key(host, SDL_SCANCODE_SLASH, true);
        if (wait == 4) ui::testing::press_key(host, SDL_SCANCODE_SLASH, false);
        if (wait == 10) ui::testing::type_text(host, "Quarterly");
        for (const auto& it : seen)
          if (it.id.starts_with("list_count:")) filtered_count = it.id.substr(11);
        if (filtered_count == "(1 of 3)" || wait > 300) step = Step::Done;
        break;
      case Step::Done:
        break;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  ASSERT_EQ(step, Step::Done) << missing;
  ASSERT_GT(at150.card_w, 0);
  EXPECT_FLOAT_EQ(at100.px_per_point, 1.0f);
  EXPECT_NEAR(at150.px_per_point, 1.5f, 1e-4);
  EXPECT_NEAR(at150.card_w, at100.card_w * 1.5f, 1.0f);
  EXPECT_NEAR(at150.row_h, at100.row_h * 1.5f, 1.0f);
  EXPECT_NEAR(at150.line_h, at100.line_h * 1.5f, 1.0f);
  // The glyphs were baked for the zoom, so text stays sharp.
  EXPECT_FLOAT_EQ(at100.raster, 1.0f);
  EXPECT_FLOAT_EQ(at150.raster, 1.5f);
  for (const Measure* m : {&at100, &at150}) {
    EXPECT_TRUE(m->attachment_tab == "Attachments (0)" || m->attachment_tab == "\xEE\x8E\x9A 0")
        << m->attachment_tab;
  }
  // The list's count says how many rows of the folder the filter shows.
  EXPECT_EQ(filtered_count, "(1 of 3)");
}

// At the default split, with a message open in the attached reading pane,
// the folder pane and the reading pane give up room (never below their
// least widths) so that the list shows a 40-character subject whole, with
// FROM still shown, in every language at 1400 x 900. At 150 % zoom, where
// that cannot fit, the subject is cut only once both panes are at their
// least widths and FROM and TO have made way.
TEST(WindowFitGui, TheSubjectKeepsFortyCharactersBesideTheAttachedPaneInEveryLanguageAtBothZooms) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const std::string subject = "Re: Quarterly figures for the north team";
  ASSERT_EQ(subject.size(), 40u);
  const std::filesystem::path pst = env.dir() / "columns.pst";
  {
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    fx.message(inbox, {.subject = subject, .sender_name = "Lokal Administrator", .body_text = "Figures attached.",
                       .delivery_time = 133497936000000000ull});
    fx.message(inbox, {.subject = "Lunch", .sender_name = "Bob", .body_text = "Noon.",
                       .delivery_time = 133497937000000000ull});
    fx.save(pst);
  }
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  enum class Step { Open, Row, Zoom, Languages, Done } step = Step::Open;
  const float zooms[] = {1.0f, 1.5f};
  std::size_t zoom_at = 0;
  int lang = 0, wait = 0, presses = 0;
  std::vector<std::string> faults;
  std::set<std::string> checked;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    const std::vector<ui::RecordedItem> seen = next_frame(host, app, owned, items);
    if (frame > 6000 || step == Step::Done) return false;
    ++wait;
    auto find = [&](std::string_view id) { return main::testing::recorded(seen, id); };
    const float z = app.state().zoom_factor;
    switch (step) {
      case Step::Open:
        if (main::testing::open_and_select_inbox(host, app, *dialogs, wait) && find("message_row")) step = Step::Row, wait = 0;
        break;
      case Step::Row: {
        const feature_links::StoreReading& rd = store_views::testing::store_reading(app);
        if (rd.viewer.message() && rd.viewer.message()->subject == subject) {
          step = Step::Zoom;
          wait = 0;
        } else {
          for (const auto& it : seen)
            if (it.id.starts_with("subject_cell:Re:")) {
              const int x = static_cast<int>((it.min.x + it.max.x) / 2 * z), y = static_cast<int>((it.min.y + it.max.y) / 2 * z);
              if (wait % 10 == 2) ui::testing::mouse_button(host.main_window(), x, y, true);
              if (wait % 10 == 4) ui::testing::mouse_button(host.main_window(), x, y, false);
            }
        }
        break;
      }
      case Step::Zoom:
        if (zoom_reached(host, z, zooms[zoom_at], wait, presses)) step = Step::Languages, wait = 0;
        if (presses > 20) step = Step::Done;
        break;
      case Step::Languages: {
        if (wait == 1) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
        if (wait < 8) break;
        const std::string code(uicore::kLanguageCodes[lang]);
        const std::string where = fmt::format("{} {:.0f}%: ", code, zooms[zoom_at] * 100);
        const ui::RecordedItem* cell = nullptr;
        const ui::RecordedItem* from = nullptr;
        for (const auto& it : seen) {
          if (it.id.starts_with("subject_cell:Re:")) cell = &it;
          if (it.id.starts_with("from_cell:") && cell && !from) from = &it;
        }
        const ui::RecordedItem* folders = find("store_pane:folders");
        const ui::RecordedItem* list = find("store_pane:list");
        const ui::RecordedItem* reading = find("store_pane:reading");
        if (!cell || !from || !folders || !list || !reading) {
          if (wait < 200) break;
          faults.push_back(where + "the list or its panes were not drawn");
        } else {
          checked.insert(where);
          const float folders_w = folders->max.x - folders->min.x, reading_w = reading->max.x - reading->min.x;
          const float from_w = from->max.x - from->min.x;
          const bool whole = cell->id == "subject_cell:" + subject;
          if (folders_w < store_views::kMinStoreFoldersWidth - 0.5f || reading_w < store_views::kMinReadingWidth - 0.5f)
            faults.push_back(where + fmt::format("a pane is under its least width: folders {:.0f}, reading {:.0f}",
                                                 folders_w, reading_w));
          if (zooms[zoom_at] == 1.0f) {
            // 1400 x 900: the subject whole, FROM beside it.
            if (!whole) faults.push_back(where + "the subject reads \"" + cell->id.substr(13) + "\"");
            if (from_w < 40) faults.push_back(where + fmt::format("FROM is {:.0f} points wide", from_w));
          } else if (!whole) {
            // 933 x 600 points leave no room for 40 characters beside the
            // rail and the two panes at their least widths: those and FROM
            // and TO have given all they can before the subject is cut.
            if (folders_w > store_views::kMinStoreFoldersWidth + 0.5f || reading_w > store_views::kMinReadingWidth + 0.5f)
              faults.push_back(where + fmt::format("the subject is cut beside panes of {:.0f} and {:.0f}", folders_w, reading_w));
            if (from_w >= 1) faults.push_back(where + fmt::format("the subject is cut beside a FROM {:.0f} points wide", from_w));
          }
          // The reading pane's tabs end before its Detach button.
          const ui::RecordedItem* detach = find("pane_detach");
          if (!detach) faults.push_back(where + "no Detach button");
          for (const auto& it : seen) {
            if (!it.id.starts_with("pane_tab:")) continue;
            if (detach && it.max.x > detach->min.x + 0.5f)
              faults.push_back(where + fmt::format("the tab {} runs under the Detach button", it.id));
            // A cut tab keeps at least its first character.
            if (it.id.size() <= 9 || it.id.substr(9) == "\xE2\x80\xA6") faults.push_back(where + "a tab shows no text: " + it.id);
          }
          if (reading->max.x > 1400 / zooms[zoom_at] + 0.5f)
            faults.push_back(where + fmt::format("the reading pane ends at {:.0f}", reading->max.x));
          if (code == "en" || code == "de" || code == "ja")
            host.save_screenshot(halvoren::testing::artifacts_dir() /
                                 fmt::format("window-fit-columns-{}-{:.0f}.png", code, zooms[zoom_at] * 100));
        }
        wait = 0;
        if (++lang == uicore::kLanguageCount) {
          lang = 0;
          uicore::set_current_ui_language(0);
          presses = 0;
          step = ++zoom_at < std::size(zooms) ? Step::Zoom : Step::Done;
        }
        break;
      }
      case Step::Done:
        break;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(0);
  EXPECT_EQ(step, Step::Done);
  EXPECT_EQ(checked.size(), std::size(zooms) * uicore::kLanguageCount);
  for (const auto& f : faults) ADD_FAILURE() << f;
}

// The report window in Japanese and in Chinese, at 100 % and 150 % zoom:
// every text it wraps breaks between CJK characters or between Latin words, never beside "PDF",
// "SHA-256" or another Latin run inside a CJK sentence, and no line starts
// with a closing mark.
TEST(WindowFitGui, TheReportWindowWrapsCjkTextWithItsLatinRunsWhole) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const std::filesystem::path pst = env.dir() / "report.pst";
  {
    writer::FixtureStore fx;
    fx.message(fx.folder("Inbox"), {.subject = "Report", .body_text = "Body.", .delivery_time = 133497936000000000ull});
    fx.save(pst);
  }
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  const std::string_view langs[] = {"ja", "zh"};
  const float zooms[] = {1.0f, 1.5f};
  std::size_t lang_at = 0, zoom_at = 0;
  enum class Step { Open, Report, Zoom, Languages, Done } step = Step::Open;
  int wait = 0, presses = 0;
  std::vector<std::string> faults;
  std::map<std::string, std::size_t> wrapped_seen, latin_breaks_kept;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    const std::vector<ui::RecordedItem> seen = next_frame(host, app, owned, items);
    if (frame > 3000 || step == Step::Done) return false;
    ++wait;
    bool report_drawn = false;
    for (const auto& it : seen) report_drawn = report_drawn || it.id == "report_card_whole";
    switch (step) {
      case Step::Open:
        if (main::testing::open_and_select_inbox(host, app, *dialogs, wait)) step = Step::Report, wait = 0;
        break;
      case Step::Report:
        if (wait % 30 == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, true);
        if (wait % 30 == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, false);
        if (wait > 6 && report_drawn) step = Step::Zoom, wait = 0;
        break;
      case Step::Zoom:
        // Ctrl + = in the main window; the report window follows the zoom.
        if (zoom_reached(host, app.state().zoom_factor, zooms[zoom_at], wait, presses)) step = Step::Languages, wait = 0;
        if (presses > 20) step = Step::Done;
        break;
      case Step::Languages: {
        std::size_t code = 0;
        while (code < uicore::kLanguageCount && uicore::kLanguageCodes[code] != langs[lang_at]) ++code;
        if (wait == 1) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(code));
        if (wait < 8 || !report_drawn) break;
        const std::string where = fmt::format("{} {:.0f}%: ", langs[lang_at], zooms[zoom_at] * 100);
        for (const auto& it : seen) {
          if (!it.id.starts_with("wrapped_text:")) continue;
          const std::string text = it.id.substr(13);
          ++wrapped_seen[std::string(langs[lang_at])];
          if (text.find("PDF") != std::string::npos || text.find("SHA-256") != std::string::npos)
            ++latin_breaks_kept[std::string(langs[lang_at])];
          if (const std::string f = cjk_break_fault(text); !f.empty()) faults.push_back(where + f + " in " + text);
        }
        host.save_screenshot(halvoren::testing::artifacts_dir() /
                                 fmt::format("window-fit-report-{}-{:.0f}.png", langs[lang_at], zooms[zoom_at] * 100),
                             shell::kReportWindowKey);
        wait = 0;
        if (++lang_at == std::size(langs)) {
          lang_at = 0;
          presses = 0;
          step = ++zoom_at < std::size(zooms) ? Step::Zoom : Step::Done;
        }
        break;
      }
      case Step::Done:
        break;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(0);
  ASSERT_EQ(step, Step::Done);
  for (std::string_view l : langs) {
    // The window wraps some of its texts, among them ones that carry PDF or SHA-256.
    EXPECT_GT(wrapped_seen[std::string(l)], 0u) << l;
    EXPECT_GT(latin_breaks_kept[std::string(l)], 0u) << l;
  }
  for (const auto& f : faults) ADD_FAILURE() << f;
}

// A click in the body puts the caret and gives the body the keys; Shift
// with the arrows, End and Home selects a passage from it without the
// mouse (marking no row of the list), and Ctrl + C copies it.
TEST(WindowFitGui, ShiftAndTheArrowsSelectAPassageOfTheBody) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const std::filesystem::path pst = env.dir() / "caret.pst";
  {
    writer::FixtureStore fx;
    fx.message(fx.folder("Inbox"), {.subject = "Caret", .sender_name = "Alice",
                                    .body_text = "First line of the body.\nSecond line of the body.\nThird line.",
                                    .delivery_time = 133497936000000000ull});
    fx.save(pst);
  }
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  struct Press {
    Uint16 mods;
    SDL_Scancode key;
    const char* copied;  // after Ctrl + C: what the clipboard holds
  };
  const Press presses[] = {
      {KMOD_LSHIFT, SDL_SCANCODE_RIGHT, nullptr}, {KMOD_LSHIFT, SDL_SCANCODE_RIGHT, nullptr},
      {KMOD_LSHIFT, SDL_SCANCODE_RIGHT, nullptr}, {KMOD_LSHIFT, SDL_SCANCODE_RIGHT, nullptr},
      {KMOD_LSHIFT, SDL_SCANCODE_RIGHT, nullptr}, {KMOD_LCTRL, SDL_SCANCODE_C, "First"},
      {KMOD_LSHIFT, SDL_SCANCODE_END, nullptr},   {KMOD_LSHIFT, SDL_SCANCODE_DOWN, nullptr},
      {KMOD_LSHIFT, SDL_SCANCODE_END, nullptr},   {KMOD_LCTRL, SDL_SCANCODE_C, "First line of the body.\nSecond line of the body."},
      {KMOD_LSHIFT, SDL_SCANCODE_LEFT, nullptr},  {KMOD_LSHIFT, SDL_SCANCODE_LEFT, nullptr},
      {KMOD_LSHIFT, SDL_SCANCODE_LEFT, nullptr},  {KMOD_LSHIFT, SDL_SCANCODE_LEFT, nullptr},
      {KMOD_LCTRL, SDL_SCANCODE_C, "First line of the body.\nSecond line of the b"},
      {KMOD_LSHIFT, SDL_SCANCODE_HOME, nullptr},  {KMOD_LCTRL, SDL_SCANCODE_C, "First line of the body.\n"},
  };
  std::vector<ui::RecordedItem> items;
  enum class Step { Open, Row, Caret, Keys, Done } step = Step::Open;
  std::size_t at = 0;
  int wait = 0;
  std::vector<std::string> copies;
  int retries = 0;
  std::uint32_t marked_after = 1;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    const std::vector<ui::RecordedItem> seen = next_frame(host, app, owned, items);
    if (frame > 4000 || step == Step::Done) return false;
    ++wait;
    auto find = [&](std::string_view id) { return main::testing::recorded(seen, id); };
    const float z = app.state().zoom_factor;
    auto click = [&](const ui::RecordedItem& it, float x) {
      const int px = static_cast<int>(x * z), py = static_cast<int>((it.min.y + it.max.y) / 2 * z);
      if (wait % 10 == 2) ui::testing::mouse_button(host.main_window(), px, py, true);
      if (wait % 10 == 4) ui::testing::mouse_button(host.main_window(), px, py, false);
    };
    switch (step) {
      case Step::Open:
        if (main::testing::open_and_select_inbox(host, app, *dialogs, wait) && find("message_row")) step = Step::Row, wait = 0;
        break;
      case Step::Row:
        if (find("text_view_line")) step = Step::Caret, wait = 0;
        else if (const ui::RecordedItem* row = find("message_row")) click(*row, (row->min.x + row->max.x) / 2);
        break;
      case Step::Caret:
        // The caret at the start of the body's first line.
        if (const ui::RecordedItem* caret = find("text_view_caret"); caret && wait > 6) {
          step = Step::Keys;
          wait = 0;
        } else if (const ui::RecordedItem* line = find("text_view_line")) {
          click(*line, line->min.x + 1);
        }
        break;
      case Step::Keys: {
        const Press& p = presses[at];
        if (wait == 2) {
          if (p.copied) SDL_SetClipboardText("");
          ui::testing::chord_in(host.main_window(), p.mods, p.key, true);
        }
        if (wait == 4) ui::testing::chord_in(host.main_window(), p.mods, p.key, false);
        if (wait < 8) break;
        if (p.copied) {
          std::string now;
          if (char* c = SDL_GetClipboardText()) {
            now = c;
            SDL_free(c);
          }
          if (now.empty() && wait < 200) break;
          if (now.empty() && ++retries <= 3) {
            // On a loaded display the chord's modifiers can be lost on
            // the way (the server's own keyboard state resets them): the
            // caret is put again and the keys sent again from the start.
            copies.clear();
            at = 0;
            step = Step::Caret;
            wait = 0;
            break;
          }
          copies.push_back(now);
          if (copies.size() == 2) host.save_screenshot(halvoren::testing::artifacts_dir() / "window-fit-body-selection.png");
        }
        wait = 0;
        if (++at == std::size(presses)) {
          marked_after = shell::rail_status_of(app.state()).marked_count;
          step = Step::Done;
        }
        break;
      }
      case Step::Done:
        break;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  ASSERT_EQ(step, Step::Done);
  std::vector<std::string> wanted;
  for (const Press& p : presses)
    if (p.copied) wanted.push_back(p.copied);
  EXPECT_EQ(copies, wanted);
  // The keys went to the body, not to the list (whose Shift + Down marks).
  EXPECT_EQ(marked_after, 0u);
}
