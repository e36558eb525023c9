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
#include <vector>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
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

// Ctrl + = pressed in the main window, as the examiner does, until the
// zoom is `want` (twenty presses at the most, then the steps stop).
void zoom_in_until(halvoren::testing::WindowDriver& d, float want) {
  for (int presses = 0; std::fabs(d.zoom() - want) >= 0.01f; ++presses) {
    if (presses > 20) d.stop(fmt::format("Ctrl + = did not reach {:.0f} %", want * 100));
    d.chord(KMOD_LCTRL, SDL_SCANCODE_EQUALS);
    d.frames(2);
  }
}

// `pst` opened (Ctrl + O) and its Inbox picked, its rows read.
void open_inbox_of(halvoren::testing::WindowDriver& d, const std::filesystem::path& pst) {
  d.open_file(pst);
  d.wait_store_open();
  d.pick_folder("Inbox");
  d.wait_until("the Inbox shows no rows", [&] { return !d.app().context().store().view.message_rows.empty(); });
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
  std::vector<std::string> faults;
  std::set<std::string> checked;
  const float zooms[] = {1.0f, 1.5f};
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "window-fit-rail-stuck";
  const int code = d.run([&] {
    open_inbox_of(d, pst);
    for (const float zoom : zooms) {
      // Reach the zoom with Ctrl + = as the examiner presses it.
      zoom_in_until(d, zoom);
      for (int lang = 0; lang < uicore::kLanguageCount; ++lang) {
        for (const bool folded : {false, true}) {
          uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
          d.app().state().rail_expanded = !folded;
          d.frames(6);
          const std::vector<ui::RecordedItem>& items = d.items();
          main::HalvorenApp& app = d.app();
          const std::string where =
              fmt::format("{} {:.0f}% {}: ", uicore::kLanguageCodes[lang], zoom * 100, folded ? "folded" : "expanded");
          d.on_program_thread([&] {
            checked.insert(where);
            int w = 0, h = 0;
            SDL_GetWindowSize(d.main_window(), &w, &h);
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
              const ImVec2 display(1400 / zoom, 900 / zoom);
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
          });
          // Screenshots: English, German and Japanese, expanded.
          const std::string lang_code(uicore::kLanguageCodes[lang]);
          if (!folded && (lang_code == "en" || lang_code == "de" || lang_code == "ja"))
            d.screenshot(fmt::format("window-fit-rail-{}-{:.0f}", lang_code, zoom * 100));
          d.frames(2);
        }
      }
    }
  });
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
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
  // Per zoom: pixels per point, then the rail card's width, the message
  // row's height and the body's line height, in pixels.
  struct Measure {
    float px_per_point = 0, card_w = 0, row_h = 0, line_h = 0, raster = 0;
    std::string attachment_tab;
  };
  Measure at100, at150;
  std::string filtered_count, missing;
  bool done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "window-fit-zoom-stuck";
  // What the last frame drew, measured on the program's thread; false while
  // a part is not drawn (`missing` names it).
  const auto measured = [&](Measure& m) {
    bool ok = false;
    d.on_program_thread([&] {
      const ui::RecordedItem* card = d.item(tr("OPEN FILE"));
      const ui::RecordedItem* row = d.item("message_row");
      const ui::RecordedItem* line = d.item("text_view_line");
      missing = !card ? "card" : !row ? "message row" : !line ? "body line" : "";
      if (!card || !row || !line) return;
      m.px_per_point = ImGui::GetIO().DisplayFramebufferScale.x;
      m.card_w = (card->max.x - card->min.x) * m.px_per_point;
      m.row_h = (row->max.y - row->min.y) * m.px_per_point;
      m.line_h = (line->max.y - line->min.y) * m.px_per_point;
      m.raster = ui::font_raster_scale();
      // The Attachments tab keeps its count whole, cut or not.
      for (const auto& it : d.items())
        if (it.id.starts_with("pane_tab:") && it.id.find("0") != std::string::npos) m.attachment_tab = it.id.substr(9);
      ok = true;
    });
    return ok;
  };
  const int code = d.run([&] {
    open_inbox_of(d, pst);
    d.click_until(d.main_window(), "message_row", "the message's body was not shown", [&] { return d.drawn("text_view_line"); });
    d.frames(5);
    d.wait_until("the panes were not measured at 100 %", [&] { return measured(at100); });
    d.screenshot("window-fit-zoom-100");
    zoom_in_until(d, 1.5f);
    // At 150 % the rail folds itself to make room; unfolded again, its
    // cards are measured as at 100 %.
    d.app().state().rail_expanded = true;
    d.frames(10);
    d.wait_until("the panes were not measured at 150 %", [&] { return measured(at150); });
    d.screenshot("window-fit-zoom-150");
    // "/" puts the caret in the filter box; a word shows one of the three rows.
    d.key(SDL_SCANCODE_SLASH);
    d.frames(5);
    d.type("Quarterly");
    d.wait_for([&] {
      if (auto count = d.label("list_count")) filtered_count = *count;
      return filtered_count == "(1 of 3)";
    }, 300);
    done = true;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(done) << missing;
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
  const float zooms[] = {1.0f, 1.5f};
  std::vector<std::string> faults;
  std::set<std::string> checked;
  bool done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "window-fit-columns-stuck";
  const int code = d.run([&] {
    open_inbox_of(d, pst);
    const auto subject_cell = [&]() -> std::optional<ImVec2> {
      if (const ui::RecordedItem* it = d.item_starting("subject_cell:Re:")) return d.centre(*it);
      return std::nullopt;
    };
    d.click_spot_until(d.main_window(), subject_cell, "the message was not opened", [&] {
      const feature_links::StoreReading& rd = d.store_reading();
      return rd.viewer.message() && rd.viewer.message()->subject == subject;
    });
    for (const float zoom : zooms) {
      zoom_in_until(d, zoom);
      for (int lang = 0; lang < uicore::kLanguageCount; ++lang) {
        uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
        d.frames(7);
        const std::string lang_code(uicore::kLanguageCodes[lang]);
        const std::string where = fmt::format("{} {:.0f}%: ", lang_code, zoom * 100);
        const ui::RecordedItem *cell = nullptr, *from = nullptr, *folders = nullptr, *list = nullptr, *reading = nullptr;
        const auto drawn = [&] {
          cell = from = nullptr;
          for (const auto& it : d.items()) {
            if (it.id.starts_with("subject_cell:Re:")) cell = &it;
            if (it.id.starts_with("from_cell:") && cell && !from) from = &it;
          }
          folders = d.item("store_pane:folders");
          list = d.item("store_pane:list");
          reading = d.item("store_pane:reading");
          return cell && from && folders && list && reading;
        };
        if (!d.wait_for(drawn, 192)) {
          faults.push_back(where + "the list or its panes were not drawn");
          continue;
        }
        checked.insert(where);
        const float folders_w = folders->max.x - folders->min.x, reading_w = reading->max.x - reading->min.x;
        const float from_w = from->max.x - from->min.x;
        const bool whole = cell->id == "subject_cell:" + subject;
        if (folders_w < store_views::kMinStoreFoldersWidth - 0.5f || reading_w < store_views::kMinReadingWidth - 0.5f)
          faults.push_back(where + fmt::format("a pane is under its least width: folders {:.0f}, reading {:.0f}",
                                               folders_w, reading_w));
        if (zoom == 1.0f) {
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
        const ui::RecordedItem* detach = d.item("pane_detach");
        if (!detach) faults.push_back(where + "no Detach button");
        for (const auto& it : d.items()) {
          if (!it.id.starts_with("pane_tab:")) continue;
          if (detach && it.max.x > detach->min.x + 0.5f)
            faults.push_back(where + fmt::format("the tab {} runs under the Detach button", it.id));
          // A cut tab keeps at least its first character.
          if (it.id.size() <= 9 || it.id.substr(9) == "\xE2\x80\xA6") faults.push_back(where + "a tab shows no text: " + it.id);
        }
        if (reading->max.x > 1400 / zoom + 0.5f)
          faults.push_back(where + fmt::format("the reading pane ends at {:.0f}", reading->max.x));
        if (lang_code == "en" || lang_code == "de" || lang_code == "ja")
          d.screenshot(fmt::format("window-fit-columns-{}-{:.0f}", lang_code, zoom * 100));
      }
      uicore::set_current_ui_language(0);
    }
    done = true;
  });
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(done);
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
  const std::string_view langs[] = {"ja", "zh"};
  const float zooms[] = {1.0f, 1.5f};
  std::vector<std::string> faults;
  std::map<std::string, std::size_t> wrapped_seen, latin_breaks_kept;
  bool done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "window-fit-report-stuck";
  const int code = d.run([&] {
    open_inbox_of(d, pst);
    const auto report_drawn = [&] { return d.drawn("report_card_whole"); };
    for (int presses = 0; !report_drawn(); ++presses) {
      if (presses > 20) d.stop("Ctrl + R did not open the report window");
      d.chord(KMOD_LCTRL, SDL_SCANCODE_R);
      d.wait_for(report_drawn, 27);
    }
    for (const float zoom : zooms) {
      // Ctrl + = in the main window; the report window follows the zoom.
      zoom_in_until(d, zoom);
      for (const std::string_view lang : langs) {
        std::size_t row = 0;
        while (row < uicore::kLanguageCount && uicore::kLanguageCodes[row] != lang) ++row;
        uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(row));
        d.frames(7);
        d.wait_until("the report window was not drawn", report_drawn);
        const std::string where = fmt::format("{} {:.0f}%: ", lang, zoom * 100);
        for (const auto& it : d.items()) {
          if (!it.id.starts_with("wrapped_text:")) continue;
          const std::string text = it.id.substr(13);
          ++wrapped_seen[std::string(lang)];
          if (text.find("PDF") != std::string::npos || text.find("SHA-256") != std::string::npos)
            ++latin_breaks_kept[std::string(lang)];
          if (const std::string f = cjk_break_fault(text); !f.empty()) faults.push_back(where + f + " in " + text);
        }
        d.screenshot(fmt::format("window-fit-report-{}-{:.0f}", lang, zoom * 100), shell::kReportWindowKey);
      }
    }
    done = true;
  });
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(done);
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
  std::vector<std::string> copies;
  std::uint32_t marked_after = 1;
  bool done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "window-fit-body-stuck";
  const int code = d.run([&] {
    open_inbox_of(d, pst);
    d.click_until(d.main_window(), "message_row", "the message's body was not shown", [&] { return d.drawn("text_view_line"); });
    for (int retries = 0;; ++retries) {
      // The caret at the start of the body's first line.
      d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
        const ui::RecordedItem* line = d.item("text_view_line");
        if (!line) return std::nullopt;
        return ImVec2(line->min.x + 1, (line->min.y + line->max.y) / 2);
      }, "the caret was not put in the body", [&] { return d.drawn("text_view_caret"); });
      d.frames(6);
      copies.clear();
      bool lost = false;
      for (const Press& p : presses) {
        if (p.copied) d.on_program_thread([] { SDL_SetClipboardText(""); });
        d.chord(p.mods, p.key);
        d.frames(3);
        if (!p.copied) continue;
        std::string now;
        d.wait_for([&] { return !(now = d.clipboard()).empty(); }, 192);
        if (now.empty() && retries < 3) {
          // On a loaded display the chord's modifiers can be lost on the
          // way (the server's own keyboard state resets them): the caret is
          // put again and the keys sent again from the start.
          lost = true;
          break;
        }
        copies.push_back(now);
        if (copies.size() == 2) d.screenshot("window-fit-body-selection");
      }
      if (!lost) break;
    }
    marked_after = shell::rail_status_of(d.app().state()).marked_count;
    done = true;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(done);
  std::vector<std::string> wanted;
  for (const Press& p : presses)
    if (p.copied) wanted.push_back(p.copied);
  EXPECT_EQ(copies, wanted);
  // The keys went to the body, not to the list (whose Shift + Down marks).
  EXPECT_EQ(marked_after, 0u);
}
