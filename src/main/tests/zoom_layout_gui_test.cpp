// The main window at 1400 x 900 at every zoom the examiner reaches with
// Ctrl + minus and Ctrl + = (70, 100, 150, 200 and 250 %), in English,
// German, Japanese and Russian, with enron.pst's "Personal" folder open and
// "RE: Enron Efforts to the Flood victims" read. What is measured is what
// the frame drew (the glyphs of its draw data), not the layout's widths:
// every pane's landmark text lies inside the window; the subject is drawn
// whole at 70-150 % and at least its first 26 characters at 200-250 %;
// at 100 % the reading pane's tabs and its find hint are drawn whole; the
// body shows at least 10 lines at 100 %, 6 at 150 % and 3 at 250 %. At the
// highest zooms the window shows one pane at a time: a click on the row
// reads the message, and "Back to the list" brings the list again. Each
// zoom is saved as a screenshot in English and German.
// The main window and the calendar window carry the program's icon
// (xprop reads it from the X server).
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <imgui.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/glyph_runs.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/pane_checks.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/shell/feature_registry.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using ui::testing::GlyphRun;

namespace {

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

std::optional<std::size_t> folder_index(main::HalvorenApp& app, std::string_view name) {
  const auto& folders = app.context().store().folders;
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (folders[i].name == name) return i;
  return std::nullopt;
}

// The subject pffexport reads for the message (its OutlookHeaders.txt).
std::optional<std::string> peer_subject(const fs::path& pst, const fs::path& work) {
  const fs::path target = work / "peer";
  const std::string cmd = "pffexport -q -m all -t '" + target.string() + "' '" + pst.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  const fs::path personal = target.string() + ".export/Top of Personal Folders/lokay-m/MLOKAY (Non-Privileged)/Personal";
  if (!fs::exists(personal)) return std::nullopt;
  for (const auto& e : fs::directory_iterator(personal)) {
    std::ifstream in(e.path() / "OutlookHeaders.txt");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("Subject:")) {
        std::string s = line.substr(8);
        s.erase(0, s.find_first_not_of(" \t"));
        if (s.starts_with("RE: Enron Efforts")) return s;
      }
  }
  return std::nullopt;
}

// The X11 window id of an SDL window.
unsigned long x11_id(SDL_Window* w) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  return static_cast<unsigned long>(info.info.x11.window);
}

// The width and height xprop reads from the window's _NET_WM_ICON ("" when
// it has none).
std::string icon_size(SDL_Window* w) {
  const unsigned long id = x11_id(w);
  if (!id) return "";
  auto out = main::testing::run_text("/usr/bin/xprop", {"-id", std::to_string(id), "-notype", "-f", "_NET_WM_ICON",
                                                        "32c", " $0 x $1\\n", "_NET_WM_ICON"});
  if (!out || out->find("not found") != std::string::npos || out->find("no such atom") != std::string::npos) return "";
  const auto at = out->find(' ');
  return at == std::string::npos ? "" : out->substr(at + 1, out->find('\n') - at - 1);
}

struct Zoom {
  float factor;
  int percent;
};
constexpr Zoom kZooms[] = {{1.0f, 100}, {0.7f, 70}, {1.5f, 150}, {2.0f, 200}, {2.5f, 250}};
constexpr const char* kLanguages[] = {"en", "de", "ja", "ru"};
int language_row(std::string_view code) {
  for (int i = 0; i < uicore::kLanguageCount; ++i)
    if (code == uicore::kLanguageCodes[i]) return i;
  return 0;
}

// Ctrl + = or Ctrl + minus in the main window until the zoom is `want`,
// then a dozen frames for the layout to settle.
void zoom_to(halvoren::testing::WindowDriver& d, float want) {
  for (int presses = 0; std::fabs(d.zoom() - want) >= 0.01f; ++presses) {
    if (presses > 40) d.stop(fmt::format("the zoom did not reach {} %", std::lround(want * 100)));
    d.chord(KMOD_LCTRL, d.zoom() < want ? SDL_SCANCODE_EQUALS : SDL_SCANCODE_MINUS);
    d.frames(3);
  }
  d.frames(12);
}

// A run of icon glyphs (the private use area).
bool icon_run(const GlyphRun& r) {
  return r.text.size() >= 3 && static_cast<unsigned char>(r.text[0]) == 0xEE;
}

// The runs of the rail's card labels (by the labels the rail shows).
std::vector<GlyphRun> rail_labels(const std::vector<GlyphRun>& runs, main::HalvorenApp& app) {
  std::vector<std::string> labels;
  for (const shell::RailItem& e : app.registry().rail(shell::rail_status_of(app.state())))
    labels.push_back(std::string(uicore::translate(e.spec->label)));
  std::vector<GlyphRun> out;
  for (const auto& r : ui::testing::runs_in(runs, "##nav_rail_entries")) {
    if (r.min.x < 30) continue;  // a group's heading, left of the cards' labels
    const std::string head = r.text.substr(0, std::min<std::size_t>(r.text.size(), 4));
    if (std::any_of(labels.begin(), labels.end(), [&](const std::string& l) { return l.find(head) != std::string::npos; }))
      out.push_back(r);
  }
  return out;
}

// The column headings of the list: the runs on the headings' line.
std::vector<GlyphRun> heading_runs(const std::vector<GlyphRun>& list) {
  const std::string subject(uicore::translate("SUBJECT"));
  float top = -1;
  for (const auto& r : list)
    if (r.text.starts_with(subject)) top = r.min.y;
  std::vector<GlyphRun> out;
  for (const auto& r : list)
    if (top >= 0 && std::fabs(r.min.y - top) < 2) out.push_back(r);
  return out;
}

bool any_run(const std::vector<GlyphRun>& runs, const std::function<bool(const GlyphRun&)>& f) {
  return std::any_of(runs.begin(), runs.end(), f);
}

// The body's lines in view: from the first line drawn whole to the foot
// of the reader's scissor, in steps of the line pitch the drawn lines keep
// (blank lines of the body draw no glyphs but take their line).
int body_lines(const std::vector<GlyphRun>& runs) {
  std::set<float> tops;
  float foot = 0;
  for (const auto& r : ui::testing::runs_in(runs, "message_reader"))
    if (r.whole) {
      tops.insert(std::round(r.min.y * 4) / 4);
      foot = r.clip_max.y;
    }
  if (tops.size() < 2) return static_cast<int>(tops.size());
  float pitch = 1e9f;
  for (auto a = tops.begin(), b = std::next(a); b != tops.end(); ++a, ++b) pitch = std::min(pitch, *b - *a);
  // A glyph's top lies below its line's top by less than a pitch.
  return static_cast<int>(std::floor((foot - *tops.begin()) / pitch + 0.25f));
}

}  // namespace

TEST(ZoomLayoutGui, EveryZoomAndLanguageKeepsThePanesReadable) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *samples / "pst/npm-pst-extractor/enron.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "enron.pst is not there";
  if (std::system("command -v pffexport >/dev/null 2>&1") != 0) GTEST_SKIP() << "pffexport is not installed";
  store_views::testing::WindowTestEnv env;
  const auto subject = peer_subject(pst, env.dir());
  ASSERT_TRUE(subject) << "pffexport did not read the message";
  ASSERT_EQ(*subject, "RE: Enron Efforts to the Flood victims");
  ASSERT_EQ(subject->size(), 38u);
  const fs::path shots = halvoren::testing::artifacts_dir();

  std::vector<std::string> faults;
  std::set<std::string> measured;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "zoom-layout-stuck";
  const auto folder_shown = [&](std::string_view name) {
    const auto at = folder_index(d.app(), name);
    const auto& spots = d.store_reading().folder_spots;
    return at && std::any_of(spots.begin(), spots.end(), [&](const auto& s) { return s.index == *at; });
  };
  // A click on the row reads the message (at the highest zooms it also
  // brings the reading pane in place of the list).
  const auto read_message = [&] {
    int calls = 0, waited = 0;
    d.click_spot_until(d.main_window(), [&] { return d.message_row_spot(*subject, ++calls); },
                       "the message was not read", [&] {
                         const feature_links::StoreReading& rd = d.store_reading();
                         const reading_pane::OpenedMessage* m = rd.viewer.message();
                         return ++waited > 8 && m && m->subject == *subject && !rd.load && d.drawn("store_pane:reading");
                       }, 3000);
  };
  // "Back to the list" where the window shows one pane at a time.
  const auto back_to_list = [&] {
    d.click_until(d.main_window(), "pane_back", "\"Back to the list\" did not bring the list",
                  [&] { return d.drawn("store_pane:list"); }, 3000);
  };

  const int code = d.run([&] {
    // The start page at 250 %: both buttons drawn whole inside the window.
    zoom_to(d, 2.5f);
    d.on_program_thread([&] {
      const auto runs = ui::testing::glyph_runs();
      for (const std::string& label : {tr("OPEN FILE"), tr("OPEN FOLDER")})
        if (!any_run(runs, [&](const GlyphRun& r) { return r.whole && r.text.find(label) != std::string::npos && r.max.x <= 560.5f; }))
          faults.push_back("250 % start page: " + label + " is not drawn whole inside the window");
    });
    d.screenshot("zoom-layout-250-en-start");
    zoom_to(d, 1.0f);
    d.open_file(pst);
    d.wait_store_open();
    d.pick_folder("MLOKAY (Non-Privileged)");
    // Personal, below it, shown with Right.
    for (int presses = 0; !folder_shown("Personal"); ++presses) {
      if (presses > 100) d.stop("the folder Personal was not shown");
      d.key(SDL_SCANCODE_RIGHT);
      d.frames(26);
    }
    d.pick_folder("Personal");
    d.wait_until("Personal shows no rows", [&] { return !d.app().context().store().view.message_rows.empty(); });
    read_message();

    for (const Zoom& zoom : kZooms) {
      zoom_to(d, zoom.factor);
      for (const char* code : kLanguages) {
        const std::string where = fmt::format("{} % {}: ", zoom.percent, code);
        const std::string stem = fmt::format("zoom-layout-{}-{}", zoom.percent, code);
        const bool shot = std::string_view(code) == "en" || std::string_view(code) == "de";
        uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(language_row(code)));
        d.frames(9);
        // The list: the subject, RECEIVED and the folder pane's heading.
        if (!d.drawn("store_pane:list")) back_to_list();
        d.frames(4);
        measured.insert(where + "list");
        d.on_program_thread([&] {
          main::HalvorenApp& app = d.app();
          int w = 0, h = 0;
          SDL_GetWindowSize(d.main_window(), &w, &h);
          if (w != 1400 || h != 900) faults.push_back(where + fmt::format("window is {} x {}", w, h));
          const float right = 1400.0f / zoom.factor, bottom = 900.0f / zoom.factor;
          const std::vector<GlyphRun> runs = ui::testing::glyph_runs();
          const auto list = ui::testing::runs_in(runs, "##pst_messages");
          const auto folders = ui::testing::runs_in(runs, "##pst_folders");
          const std::string head = subject->substr(0, 26);
          const bool whole_subject = any_run(list, [&](const GlyphRun& r) {
            return r.whole && r.text.find(*subject) != std::string::npos;
          });
          const bool head_shown = any_run(list, [&](const GlyphRun& r) {
            return r.shown_text.starts_with(head) && r.max.x <= right + 0.5f;
          });
          if (zoom.percent <= 150 && !whole_subject) faults.push_back(where + "the subject is not drawn whole");
          if (!head_shown) faults.push_back(where + "the subject's first 26 characters are not drawn");
          // RECEIVED whole (at 200 % and over it may be cut with "…"
          // beside the date's shortest form), and the message's date.
          const std::string received = tr("RECEIVED");
          const auto heading = [&](const GlyphRun& r) {
            if (!r.whole || r.max.x > right + 0.5f) return false;
            if (r.text.find(received) != std::string::npos) return true;
            const auto dots = r.text.find("\xE2\x80\xA6");
            return zoom.percent >= 200 && dots != std::string::npos && dots >= 3 &&
                   received.starts_with(r.text.substr(0, dots));
          };
          if (!any_run(list, heading)) faults.push_back(where + "RECEIVED is not drawn inside the window");
          if (!any_run(list, [&](const GlyphRun& r) { return r.whole && r.max.x <= right + 0.5f && r.text.starts_with("2001-06-12"); }))
            faults.push_back(where + "the message's date is not drawn inside the window");
          if (!any_run(folders, [&](const GlyphRun& r) { return r.whole && r.text.find("Personal") != std::string::npos && r.max.x <= right + 0.5f; }))
            faults.push_back(where + "the folder pane does not show \"Personal\" inside the window");
          for (const auto& r : runs)
            if (r.whole && (r.max.x > right + 0.5f || r.max.y > bottom + 0.5f))
              faults.push_back(where + "\"" + r.text + "\" is drawn outside the window");
          // One text size per kind of label: the rail's cards (while
          // they show their labels) and the list's column headings;
          // at 100 % nothing drawn below 10.5 points.
          const auto kinds = [&](const std::vector<GlyphRun>& of, const std::string& what) {
            std::set<int> sizes;
            for (const auto& r : of)
              if (!icon_run(r)) sizes.insert(static_cast<int>(std::lround(r.size * 10)));
            if (sizes.size() > 1)
              faults.push_back(where + what + fmt::format(" in {} text sizes", sizes.size()));
          };
          kinds(rail_labels(runs, app), "the rail's labels are drawn");
          kinds(heading_runs(list), "the list's column headings are drawn");
          if (zoom.percent == 100)
            for (const auto& r : runs)
              if (!icon_run(r) && r.size < 10.45f)
                faults.push_back(where + fmt::format("\"{}\" is drawn at {:.1f} points", r.text, r.size));
        });
        if (shot) d.screenshot(stem + "-list");
        // The reading pane: tabs and find hint at 100 %, the body's lines.
        read_message();
        d.frames(5);
        measured.insert(where + "reading");
        d.on_program_thread([&] {
          const float right = 1400.0f / zoom.factor;
          const std::vector<GlyphRun> runs = ui::testing::glyph_runs();
          const auto reading = ui::testing::runs_in(runs, "##pst_reading");
          const int lines = body_lines(runs);
          const int least = zoom.percent <= 100 ? 10 : zoom.percent <= 150 ? 6 : 3;
          if (lines < least) faults.push_back(where + fmt::format("{} body lines are drawn (at least {})", lines, least));
          if (!any_run(reading, [&](const GlyphRun& r) { return r.whole && r.max.x <= right + 0.5f && r.text.find("Enron Efforts") != std::string::npos; }))
            faults.push_back(where + "the reading pane's title is not drawn inside the window");
          if (zoom.percent == 100) {
            const std::string hint = tr("Find in message · Ctrl+F");
            for (const std::string& tab : {tr("Message"), tr("Headers"), tr("Evidence Details"),
                                           uicore::translate_fill("Attachments ({n})", {{"n", "0"}})})
              if (!any_run(reading, [&](const GlyphRun& r) { return r.whole && r.text == tab; }))
                faults.push_back(where + "the tab \"" + tab + "\" is not drawn whole");
            if (!any_run(reading, [&](const GlyphRun& r) { return r.whole && r.text.find(hint) != std::string::npos; }))
              faults.push_back(where + "the find hint is not drawn whole");
            const std::string formatted = tr("FORMATTED");
            if (!any_run(reading, [&](const GlyphRun& r) { return r.whole && !r.cut() && r.text.find(formatted) != std::string::npos; }))
              faults.push_back(where + "FORMATTED is not drawn whole");
          }
        });
        if (shot) d.screenshot(stem + "-reading");
      }
    }
  });
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(measured.size(), std::size(kZooms) * std::size(kLanguages) * 2);
  for (const auto& f : faults) ADD_FAILURE() << f;
}

TEST(ZoomLayoutGui, TheMainAndCalendarWindowsCarryTheProgramsIcon) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "xprop is not installed";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *samples / "pst/npm-pst-extractor/enron.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "enron.pst is not there";
  store_views::testing::WindowTestEnv env;
  std::string main_icon, calendar_icon;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "window-icon-stuck";
  const int code = d.run([&] {
    d.open_file(pst);
    d.wait_store_open();
    const auto calendar = [&] { return d.window_titled("Calendar"); };
    d.click_until(d.main_window(), tr("CALENDAR"), "CALENDAR did not open its window", [&] { return calendar() != nullptr; });
    d.frames(10);
    d.on_program_thread([&] {
      main_icon = icon_size(d.main_window());
      calendar_icon = icon_size(calendar());
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(main_icon, "256 x 256");
  EXPECT_EQ(calendar_icon, "256 x 256");
}

// A folder of loose messages (hunnysoft's .eml files, Ctrl+Shift+O) at
// 100, 150, 200 and 250 %: the list, its preview and the folder pane each
// draw inside the window, and the list shows a subject Python's email
// reads from one of the files.
TEST(ZoomLayoutGui, ALooseFolderFitsAtEveryZoom) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::is_directory(*samples / "eml/hunnysoft")) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path folder = *samples / "eml/hunnysoft";
  const auto peer = main::testing::run_text(
      "/usr/bin/python3", {"-c",
                           "import email,glob,sys\n"
                           "for f in sorted(glob.glob(sys.argv[1]+'/*.eml')):\n"
                           "  m=email.message_from_binary_file(open(f,'rb'))\n"
                           "  s=str(m.get('Subject') or '').strip()\n"
                           "  if s.isascii() and len(s)>=8: print(s[:8])\n",
                           folder.string()});
  if (!peer) GTEST_SKIP() << "python3 did not read the files";
  std::set<std::string> subjects;
  for (std::size_t at = 0, nl; (nl = peer->find('\n', at)) != std::string::npos; at = nl + 1)
    subjects.insert(peer->substr(at, nl - at));
  ASSERT_FALSE(subjects.empty());
  store_views::testing::WindowTestEnv env;
  std::vector<std::string> faults;
  int measured = 0;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "zoom-layout-loose-stuck";
  const int code = d.run([&] {
    d.open_folder(folder);
    d.wait_loose_read();
    for (const Zoom& zoom : {Zoom{1.0f, 100}, Zoom{1.5f, 150}, Zoom{2.0f, 200}, Zoom{2.5f, 250}}) {
      zoom_to(d, zoom.factor);
      d.frames(5);
      ++measured;
      d.on_program_thread([&] {
        const std::string where = fmt::format("loose {} %: ", zoom.percent);
        const float right = 1400.0f / zoom.factor, bottom = 900.0f / zoom.factor;
        const auto runs = ui::testing::glyph_runs();
        for (const auto& r : runs)
          if (r.whole && (r.max.x > right + 0.5f || r.max.y > bottom + 0.5f))
            faults.push_back(where + "\"" + r.text + "\" is drawn outside the window");
        const auto list = ui::testing::runs_in(runs, "##email_folder_list");
        if (!any_run(list, [&](const GlyphRun& r) {
              return r.whole && r.max.x <= right + 0.5f &&
                     std::any_of(subjects.begin(), subjects.end(), [&](const std::string& s) { return r.text.starts_with(s); });
            }))
          faults.push_back(where + "no subject is drawn in the list inside the window");
        if (!any_run(ui::testing::runs_in(runs, "##loose_preview"), [&](const GlyphRun& r) { return r.whole && r.max.x <= right + 0.5f; }))
          faults.push_back(where + "the preview draws nothing inside the window");
      });
      d.screenshot(fmt::format("zoom-layout-loose-{}", zoom.percent));
    }
  });
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(measured, 4);
  for (const auto& f : faults) ADD_FAILURE() << f;
}
