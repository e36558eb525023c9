// Marks through the program's own input, under Xvfb: two stores written by
// the PST writer are opened with OPEN FILE (a fake file dialog); messages
// are marked in the store's list by the mark box, Shift+click, Space and
// Ctrl+A, the marked-only switch narrows the list; opening the other store
// parks the first one's marks and opening it again brings them back (the
// rail's badge counts every archive); OPEN FOLDER on the hunnysoft EML
// samples and a mark by its box; then MARKED on the rail opens the Marked
// emails window, where a search is typed, a filter chip chosen, a row
// previewed, rows unmarked and brought back with Undo, copied as CSV, and a
// row of the parked store opened in the main window. Screenshots go to the
// test artefacts; the custody lines are checked and the evidence files and
// samples are unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <iostream>
#include <iterator>
#include <thread>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "lib/platform/tool_paths.hpp"
#include "src/archive_search/tests/peer_read.hpp"
#include "src/feature_links/loose_list_links.hpp"
#include "src/main/tests/find_window_steps.hpp"
#include "src/features/marks/register.hpp"
#include "src/main/tests/program_steps.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/marks/marks_file.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/marks/parked_marks.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using ui::testing::chord_in;
using ui::testing::key_in;
using ui::testing::mouse_button;
using ui::testing::mouse_move;

namespace {

// The mark boxes the loose message list drew in the last frame.
std::vector<feature_links::LooseListLinks::MarkBox> loose_boxes(main::HalvorenApp& app) {
  return app.registry().find<feature_links::LooseListLinks>()->mark_boxes();
}

fs::path write_store(const fs::path& dir, const std::string& name, int count) {
  writer::FixtureStore store;
  store.display_name(name);
  const auto inbox = store.folder("Inbox");
  const std::uint64_t base = 133000000000000000ull;
  for (int i = 0; i < count; ++i) {
    writer::MessageSpec m;
    m.subject = fmt::format("{} message {}", name, i);
    m.sender_name = i % 2 ? "Alice Example" : "Bob Sample";
    m.sender_email = i % 2 ? "alice@example.com" : "bob@example.org";
    m.display_to = "Carol Target";
    m.body_text = "Body.";
    m.delivery_time = base + static_cast<std::uint64_t>(i) * 36000000000ull;
    if (i == 1) {
      const std::string data = "invoice text\n";
      m.attachments = {{"invoice.pdf", writer::Bytes(data.begin(), data.end())}};
    }
    store.message(inbox, m);
  }
  const fs::path p = dir / (name + ".pst");
  store.save(p);
  return p;
}

// One scripted step: called every frame until it returns true.
using Step = std::function<bool(ui::GuiHost&, main::HalvorenApp&, int wait)>;

}  // namespace

TEST(MarksGui, MarkInTheListsAndReviewInTheMarkedWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path a = write_store(env.dir(), "Alpha", 6);
  const fs::path b = write_store(env.dir(), "Bravo", 3);
  auto snap_a = halvoren::testing::EvidenceSnapshot::take(a);
  auto snap_b = halvoren::testing::EvidenceSnapshot::take(b);
  std::optional<fs::path> folder;
  if (auto samples = halvoren::testing::samples_dir(); samples && fs::is_directory(*samples / "eml" / "hunnysoft"))
    folder = *samples / "eml" / "hunnysoft";
  std::optional<halvoren::testing::EvidenceSnapshot> folder_snap;
  if (folder) folder_snap = halvoren::testing::EvidenceSnapshot::take(*folder / "m1010.eml");
  if (!folder) std::cout << halvoren::testing::kSamplesMissing << " (the loose folder part is left out)\n";

  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(a);
  dialogs->push_answer(b);
  dialogs->push_answer(a);
  if (folder) dialogs->push_answer(*folder);

  // What the run saw.
  std::size_t after_box = 0, after_range = 0, after_space = 0, marked_only_rows = 0, after_all = 0;
  std::uint32_t badge_in_b = 0, badge_back_in_a = 0, badge_with_folder = 0;
  std::size_t restored = 0, loose_marked = 0, window_rows = 0, searched_rows = 0, filtered_rows = 0;
  std::vector<std::string> crowded_in;
  std::size_t after_unmark = 0, after_undo = 0;
  std::string clipboard, previewed_subject;
  bool opened_parked = false, filtered_all_attached = true;
  std::optional<std::string> sha_a, sha_b;

  auto hub_of = [](main::HalvorenApp& app) -> marks::MarksHub& { return *app.registry().find<marks::MarksHub>(); };
  auto reader_of = [](main::HalvorenApp& app) -> feature_links::StoreReading& {
    return store_views::testing::store_reading(app);
  };
  auto feature_of = [](main::HalvorenApp& app) -> marks_feature::MarksFeature& {
    return *app.registry().find<marks_feature::MarksFeature>();
  };
  auto marked_window = [](ui::GuiHost& host) -> SDL_Window* {
    auto w = host.child_windows();
    return w.empty() ? nullptr : w.back();
  };
  auto badge = [](main::HalvorenApp& app) { return app.registry().rail_status(app.state()).marked_count; };
  const fs::path exported_pst = env.dir() / "out" / "all-marked.pst";
  fs::create_directories(exported_pst.parent_path());
  bool exported_crowded = true;
  // The desktop's seam: what would have been shown.
  std::mutex launched_mu;
  std::vector<std::string> launched;
  platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args)
                                      -> std::expected<void, platform::ProcessError> {
    std::lock_guard lk(launched_mu);
    std::string call = program.string();
    for (const auto& arg : args) call += " " + arg;
    launched.push_back(call);
    return {};
  });

  // Step makers.
  auto click_at = [](std::function<SDL_Window*(ui::GuiHost&)> win, std::function<std::optional<std::pair<float, float>>(main::HalvorenApp&)> where,
                     Uint16 mods = KMOD_NONE) -> Step {
    // The click starts on the first frame its target is there; once the
    // button is down the target may go (a clear button hides itself).
    auto start = std::make_shared<int>(-1);
    auto spot = std::make_shared<std::pair<int, int>>();
    return [=](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      SDL_Window* w = win(host);
      if (!w) return *start >= 0 && wait - *start >= 10;  // the click closed its window
      if (*start < 0) {
        auto at = where(app);
        if (!at) return false;
        *start = wait - 1;
        *spot = {static_cast<int>(at->first), static_cast<int>(at->second)};
      }
      const int k = wait - *start;
      const auto [x, y] = *spot;
      if (k == 1) {
        if (mods & KMOD_LSHIFT) key_in(w, SDL_SCANCODE_LSHIFT, true, KMOD_LSHIFT);
        if (mods & KMOD_LCTRL) key_in(w, SDL_SCANCODE_LCTRL, true, KMOD_LCTRL);
        mouse_move(w, x, y);
      }
      if (k == 3) mouse_button(w, x, y, true);
      if (k == 5) mouse_button(w, x, y, false);
      if (k == 7) {
        if (mods & KMOD_LSHIFT) key_in(w, SDL_SCANCODE_LSHIFT, false);
        if (mods & KMOD_LCTRL) key_in(w, SDL_SCANCODE_LCTRL, false);
      }
      return k >= 10;
    };
  };
  auto main_win = [](ui::GuiHost& host) { return host.main_window(); };
  auto press = [](std::function<SDL_Window*(ui::GuiHost&)> win, SDL_Scancode sc, Uint16 mods = KMOD_NONE) -> Step {
    return [=](ui::GuiHost& host, main::HalvorenApp&, int wait) {
      SDL_Window* w = win(host);
      if (!w) return false;
      if (wait == 1) chord_in(w, mods, sc, true);
      if (wait == 3) chord_in(w, mods, sc, false);
      return wait >= 6;
    };
  };
  auto until = [](std::function<bool(ui::GuiHost&, main::HalvorenApp&)> pred) -> Step {
    return [=](ui::GuiHost& host, main::HalvorenApp& app, int) { return pred(host, app); };
  };
  auto run = [](std::function<void(ui::GuiHost&, main::HalvorenApp&)> f) -> Step {
    return [=](ui::GuiHost& host, main::HalvorenApp& app, int) {
      f(host, app);
      return true;
    };
  };
  auto shot = [&](std::string name, std::string key = {}) -> Step {
    return [=](ui::GuiHost& host, main::HalvorenApp&, int wait) {
      if (wait == 4) host.save_screenshot(shots / name, key);
      return wait >= 5;
    };
  };
  auto open_store = [&](std::size_t answer, const fs::path& path) -> std::vector<Step> {
    return {
        until([=](ui::GuiHost&, main::HalvorenApp&) { return dialogs->asked().size() == answer; }),
        press(main_win, SDL_SCANCODE_O, KMOD_LCTRL),
        until([=, &hub_of](ui::GuiHost&, main::HalvorenApp& app) {
          const auto& ev = app.context().store();
          return ev.path == path && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx &&
                 hub_of(app).open.source_sha256.has_value();
        }),
    };
  };
  auto open_inbox = [&]() -> std::vector<Step> {
    return {
        click_at(main_win, [&](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
          const auto& ev = app.context().store();
          for (const auto& s : reader_of(app).folder_spots)
            if (s.index < ev.folders.size() && ev.folders[s.index].name == "Inbox") return std::pair{s.x, s.y};
          return std::nullopt;
        }),
        until([&](ui::GuiHost&, main::HalvorenApp& app) {
          const auto& v = app.context().store().view;
          return !v.loading && !v.message_rows.empty() && reader_of(app).mark_spots.size() == v.message_rows.size();
        }),
    };
  };
  // The mark box / the row of the shown line `pos` of the store list.
  auto box = [&](std::size_t pos) {
    return [&, pos](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
      const auto& s = reader_of(app).mark_spots;
      if (pos >= s.size()) return std::nullopt;
      return std::pair{s[pos].x, s[pos].y};
    };
  };
  auto row = [&](std::size_t pos) {
    return [&, pos](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
      const auto& s = reader_of(app).message_spots;
      if (pos >= s.size()) return std::nullopt;
      return std::pair{s[pos].x + 60, s[pos].y};
    };
  };
  auto open_marks = [&](main::HalvorenApp& app) { return hub_of(app).open.marked.size(); };
  auto spots = [&](main::HalvorenApp& app) -> const marks_feature::MarkedSpots& {
    return marks_feature::spots_of(feature_of(app));
  };
  auto spot = [&](std::function<marks_feature::MarkedSpots::Spot(const marks_feature::MarkedSpots&)> f) {
    return [&, f](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
      const auto s = f(spots(app));
      if (s.x == 0 && s.y == 0) return std::nullopt;
      return std::pair{s.x, s.y};
    };
  };
  auto review = [&](main::HalvorenApp& app) -> marks_feature::MarkedReviewWindow& {
    return marks_feature::review_of(feature_of(app));
  };

  std::vector<Step> steps;
  auto add = [&](std::vector<Step> more) { steps.insert(steps.end(), more.begin(), more.end()); };
  // Store A: box, Shift+click, Space, marked-only, Ctrl+A.
  add(open_store(0, a));
  add(open_inbox());
  add({run([&](ui::GuiHost&, main::HalvorenApp& app) { sha_a = hub_of(app).open.source_sha256; })});
  add({click_at(main_win, box(0)), run([&](ui::GuiHost&, main::HalvorenApp& app) { after_box = open_marks(app); })});
  add({click_at(main_win, row(2)), click_at(main_win, row(4), KMOD_LSHIFT),
       run([&](ui::GuiHost&, main::HalvorenApp& app) { after_range = open_marks(app); })});
  // The selected row is line 2: Down to line 3 and Space unmarks it.
  add({press(main_win, SDL_SCANCODE_DOWN), press(main_win, SDL_SCANCODE_SPACE),
       run([&](ui::GuiHost&, main::HalvorenApp& app) { after_space = open_marks(app); })});
  add({click_at(main_win,
                [&](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
                  const auto& t = reader_of(app).marked_only_toggle;
                  if (t.x == 0) return std::nullopt;
                  return std::pair{t.x, t.y};
                }),
       until([&](ui::GuiHost&, main::HalvorenApp& app) { return reader_of(app).message_spots.size() == 3; }),
       shot("marks-store-marked-only.png"),
       run([&](ui::GuiHost&, main::HalvorenApp& app) { marked_only_rows = reader_of(app).message_spots.size(); }),
       click_at(main_win,
                [&](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
                  const auto& t = reader_of(app).marked_only_toggle;
                  return std::pair{t.x, t.y};
                }),
       until([&](ui::GuiHost&, main::HalvorenApp& app) { return reader_of(app).message_spots.size() == 6; }),
       click_at(main_win, row(0)), press(main_win, SDL_SCANCODE_A, KMOD_LCTRL),
       run([&](ui::GuiHost&, main::HalvorenApp& app) { after_all = open_marks(app); }), shot("marks-store-list.png")});
  // Store B: A is parked; one mark here.
  add(open_store(1, b));
  add(open_inbox());
  add({run([&](ui::GuiHost&, main::HalvorenApp& app) { sha_b = hub_of(app).open.source_sha256; }),
       click_at(main_win, box(1)), run([&](ui::GuiHost&, main::HalvorenApp& app) { badge_in_b = badge(app); })});
  // Back to A: its marks come back.
  add(open_store(2, a));
  add({run([&](ui::GuiHost&, main::HalvorenApp& app) {
         restored = open_marks(app);
         badge_back_in_a = badge(app);
       })});
  add(open_inbox());
  add({shot("marks-store-restored.png")});
  if (folder) {
    add({until([=](ui::GuiHost&, main::HalvorenApp&) { return dialogs->asked().size() == 3; }),
         press(main_win, SDL_SCANCODE_O, KMOD_LCTRL | KMOD_LSHIFT),
         // "Recursive (all subfolders)" in the Scan how? window.
         [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
           if (!app.context().loose().pending_email_folder) return app.context().loose().folder.has_value();
           if (wait % 40 == 6 && host.child_windows().size() == 1) mouse_button(host.child_windows()[0], 218, 129, true);
           if (wait % 40 == 9 && host.child_windows().size() == 1) mouse_button(host.child_windows()[0], 218, 129, false);
           return false;
         },
         until([&](ui::GuiHost&, main::HalvorenApp& app) {
           const auto& s = app.context().loose();
           return s.folder && s.folder->done && hub_of(app).loose && !loose_boxes(app).empty();
         }),
         click_at(main_win,
                  [&](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
                    const auto boxes = loose_boxes(app);
                    if (boxes.empty()) return std::nullopt;
                    return std::pair{boxes[0].x, boxes[0].y};
                  }),
         run([&](ui::GuiHost&, main::HalvorenApp& app) {
           loose_marked = hub_of(app).loose->store.marked.size();
           badge_with_folder = badge(app);
         }),
         shot("marks-loose-list.png")});
  }
  // MARKED on the rail.
  add({click_at(main_win, [](main::HalvorenApp& app) { return app.rail_spot("marked"); }),
       until([&](ui::GuiHost& host, main::HalvorenApp& app) {
         const auto& w = review(app);
         return marked_window(host) && !w.locate && !w.rows.empty() && w.rows.size() + w.unlocated.size() == w.marked_total;
       }),
       shot("marks-window.png", "marked_emails"),
       run([&](ui::GuiHost&, main::HalvorenApp& app) { window_rows = review(app).rows.size(); }),
       // Every language: nothing runs into its neighbour at this size.
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         const int lang = (wait - 1) / 8, phase = (wait - 1) % 8;
         if (lang >= uicore::kLanguageCount) {
           uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(0));
           return wait >= uicore::kLanguageCount * 8 + 4;
         }
         const std::string code = uicore::kLanguageCodes[lang];
         if (phase == 0) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
         if (phase == 5) {
           if (spots(app).crowded) crowded_in.push_back(code);
           if (code == "de" || code == "ru" || code == "ja")
             host.save_screenshot(shots / ("marks-window-" + code + ".png"), "marked_emails");
         }
         return false;
       },
       // A search typed into the box.
       click_at(marked_window, spot([](const auto& s) { return s.search; })),
       [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
         if (wait == 2) ui::testing::text_in(marked_window(host), "Alpha message 4");
         return wait >= 6;
       },
       until([&](ui::GuiHost&, main::HalvorenApp& app) { return review(app).view_keys.size() == 1; }),
       run([&](ui::GuiHost&, main::HalvorenApp& app) { searched_rows = review(app).view_keys.size(); }),
       shot("marks-window-search.png", "marked_emails"),
       // The search cleared, the attachments chip chosen.
       click_at(marked_window, spot([](const auto& s) { return s.clear_search; })),
       until([&](ui::GuiHost&, main::HalvorenApp& app) { return review(app).search_text.empty(); }),
       click_at(marked_window, spot([](const auto& s) { return s.attachments_chip; })),
       until([&](ui::GuiHost&, main::HalvorenApp& app) { return review(app).attachments_only; }),
       run([&](ui::GuiHost&, main::HalvorenApp& app) {
         const auto& w = review(app);
         filtered_rows = w.view_keys.size();
         for (std::size_t i : w.view_rows) filtered_all_attached = filtered_all_attached && w.rows[i].has_attachments;
       }),
       shot("marks-window-filter.png", "marked_emails"),
       click_at(marked_window, spot([](const auto& s) { return s.attachments_chip; })),
       // A row previewed.
       click_at(marked_window,
                spot([](const auto& s) { return s.rows.empty() ? marks_feature::MarkedSpots::Spot{} : s.rows[0]; })),
       until([&](ui::GuiHost&, main::HalvorenApp& app) { return review(app).previewed.has_value(); }),
       run([&](ui::GuiHost&, main::HalvorenApp& app) {
         auto& w = review(app);
         previewed_subject = w.rows[w.row_index.at(*w.previewed)].subject;
       }),
       shot("marks-window-preview.png", "marked_emails"),
       // Two rows ticked (their boxes), copied as CSV, unmarked, and Undo.
       click_at(marked_window,
                spot([](const auto& s) { return s.ticks.size() < 2 ? marks_feature::MarkedSpots::Spot{} : s.ticks[0]; })),
       click_at(marked_window,
                spot([](const auto& s) { return s.ticks.size() < 2 ? marks_feature::MarkedSpots::Spot{} : s.ticks[1]; })),
       click_at(marked_window, spot([](const auto& s) { return s.copy_csv; })),
       run([&](ui::GuiHost&, main::HalvorenApp&) {
         if (char* t = SDL_GetClipboardText()) {
           clipboard = t;
           SDL_free(t);
         }
       }),
       // Undo is offered ten seconds; a slow machine may spend them.
       run([&](ui::GuiHost&, main::HalvorenApp& app) { review(app).removal_notice_for = std::chrono::minutes(10); }),
       click_at(marked_window, spot([](const auto& s) { return s.unmark; })),
       until([&](ui::GuiHost&, main::HalvorenApp& app) { return review(app).rows.size() == window_rows - 2; }),
       run([&](ui::GuiHost&, main::HalvorenApp& app) { after_unmark = review(app).rows.size(); }),
       shot("marks-window-removed.png", "marked_emails"),
       click_at(marked_window, spot([](const auto& s) { return s.undo; })),
       [&](ui::GuiHost&, main::HalvorenApp& app, int wait) {
         const auto& w = review(app);
         if (wait % 600 == 599)
           std::cerr << "undo: rows " << w.rows.size() << " unlocated " << w.unlocated.size() << " locate "
                     << bool(w.locate) << " removal " << bool(w.last_removal) << " total " << w.marked_total << "\n";
         return !w.locate && w.rows.size() == window_rows;
       },
       run([&](ui::GuiHost&, main::HalvorenApp& app) { after_undo = review(app).rows.size(); })});
  // Every marked email exported to one PST; "Show output" beside the
  // export's text hands the PST to the desktop. A folder of loose messages
  // is never combined with archives in one export, so where the samples
  // gave one, the first archive's chip is chosen and its rows shown are
  // exported (the chip is chosen again after, for all rows).
  const auto export_scope = folder ? marks_feature::MarkedExportScope::Shown : marks_feature::MarkedExportScope::All;
  if (folder)
    add({click_at(marked_window,
                  spot([](const auto& s) { return s.archive_chips.empty() ? marks_feature::MarkedSpots::Spot{} : s.archive_chips[0]; })),
         until([&](ui::GuiHost&, main::HalvorenApp& app) { return review(app).archive_filter.has_value(); })});
  add({run([&](ui::GuiHost&, main::HalvorenApp&) { dialogs->push_answer(exported_pst); }),
       click_at(marked_window, spot([](const auto& s) { return s.export_button; })),
       click_at(marked_window, spot([export_scope](const auto& s) {
         for (const auto& c : s.export_choices)
           if (c.scope == export_scope) return c.pst;
         return marks_feature::MarkedSpots::Spot{};
       })),
       until([&](ui::GuiHost&, main::HalvorenApp& app) {
         const auto& w = review(app);
         return !w.export_rx && w.export_output == exported_pst;
       }),
       click_at(marked_window, spot([](const auto& s) { return s.show_output; })),
       until([&](ui::GuiHost&, main::HalvorenApp&) {
         std::lock_guard lk(launched_mu);
         return !launched.empty();
       }),
       shot("marks-window-exported.png", "marked_emails"),
       run([&](ui::GuiHost&, main::HalvorenApp& app) { exported_crowded = spots(app).crowded; })});
  if (folder)
    add({click_at(marked_window,
                  spot([](const auto& s) { return s.archive_chips.empty() ? marks_feature::MarkedSpots::Spot{} : s.archive_chips[0]; })),
         until([&](ui::GuiHost&, main::HalvorenApp& app) { return !review(app).archive_filter.has_value(); })});
  add({
       // A row of the parked store B: "Bravo" chip, its row, Open in viewer.
       click_at(marked_window, spot([](const auto& s) { return s.search; })),
       [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
         if (wait == 2) ui::testing::text_in(marked_window(host), "bravo");
         return wait >= 6;
       },
       until([&](ui::GuiHost&, main::HalvorenApp& app) { return review(app).view_keys.size() == 1; }),
       click_at(marked_window,
                spot([](const auto& s) { return s.rows.empty() ? marks_feature::MarkedSpots::Spot{} : s.rows[0]; })),
       click_at(marked_window, spot([](const auto& s) { return s.open_previewed; })),
       until([&](ui::GuiHost&, main::HalvorenApp& app) {
         const auto& ev = app.context().store();
         return ev.path && marks::same_archive_path(*ev.path, b) && ev.state == browser::PstOpenState::StoreOpen && ev.view.selected_message &&
                !ev.view.loading && app.context().sha256().has_value();
       }),
       run([&](ui::GuiHost&, main::HalvorenApp& app) {
         const auto& v = app.context().store().view;
         opened_parked = v.message_rows[*v.selected_message].subject == "Bravo message 1";
       }),
       shot("marks-opened-parked.png")});

  std::size_t at = 0;
  int wait = 0, total = 0;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (owned) app.set_file_dialogs(std::move(owned));
    if (at >= steps.size() || ++total > 60000) return false;
    ++wait;
    if (wait % 1000 == 999) {
      const auto& sp = spots(app);
      const auto& w = review(app);
      std::cerr << "still at step " << at << " undo " << sp.undo.x << "," << sp.undo.y << " removal "
                << bool(w.last_removal) << " rows " << w.rows.size() << " locate " << bool(w.locate);
      const auto& ev = app.context().store();
      std::cerr << " store " << (ev.path ? ev.path->string() : "-") << " state " << int(ev.state) << " selected "
                << bool(ev.view.selected_message) << " loading " << ev.view.loading.has_value() << " sha "
                << app.context().sha256().has_value() << " pending " << bool(feature_of(app).pending_open)
                << " export " << bool(w.export_rx) << " output " << (w.export_output ? w.export_output->string() : "-")
                << " message " << (w.export_message.empty() ? "-" : w.export_message.text()) << " button "
                << sp.export_button.x << " choices " << sp.export_choices.size() << " show " << sp.show_output.x
                << "\n";
      if (wait % 3000 == 2999) host.save_screenshot(shots / "marks-stuck.png");
    }
    if (steps[at](host, app, wait)) {
      ++at;
      wait = 0;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  EXPECT_EQ(at, steps.size()) << "stopped at step " << at;
  EXPECT_EQ(after_box, 1u);
  EXPECT_EQ(after_range, 4u);   // lines 0, 2, 3, 4
  EXPECT_EQ(after_space, 3u);   // line 3 unmarked
  EXPECT_EQ(marked_only_rows, 3u);
  EXPECT_EQ(after_all, 6u);
  EXPECT_EQ(badge_in_b, 7u);    // A's 6 parked and B's 1
  EXPECT_EQ(restored, 6u);
  EXPECT_EQ(badge_back_in_a, 7u);
  if (folder) {
    EXPECT_EQ(loose_marked, 1u);
    EXPECT_EQ(badge_with_folder, 8u);
  }
  EXPECT_EQ(window_rows, folder ? 8u : 7u);
  EXPECT_TRUE(crowded_in.empty()) << fmt::format("crowded in {}", fmt::join(crowded_in, " "));
  EXPECT_EQ(searched_rows, 1u);
  EXPECT_GE(filtered_rows, 2u);  // message 1 of each store has an attachment
  EXPECT_TRUE(filtered_all_attached);
  EXPECT_FALSE(previewed_subject.empty());
  EXPECT_TRUE(clipboard.starts_with("archive,folder,subject,from,from_email,to,date,size_bytes,attachments,node_id\r\n"))
      << clipboard;
  EXPECT_EQ(std::count(clipboard.begin(), clipboard.end(), '\n'), 3);
  EXPECT_EQ(after_unmark, window_rows - 2);
  EXPECT_EQ(after_undo, window_rows);
  platform::set_detached_launcher({});
  EXPECT_TRUE(fs::is_regular_file(exported_pst));
  EXPECT_FALSE(exported_crowded);  // the export's text and Show output fit beside the key hints
  // Shown in the file manager: the PST itself, or the folder it was written to.
  ASSERT_FALSE(launched.empty());
  EXPECT_TRUE(launched.front().find(exported_pst.filename().string()) != std::string::npos ||
              launched.front().ends_with(" " + exported_pst.parent_path().string()))
      << launched.front();
  EXPECT_TRUE(opened_parked);
  // The marks files: A's six marks under its SHA-256, B's one.
  ASSERT_TRUE(sha_a && sha_b);
  const fs::path dir = env.dir() / "roaming" / "Halvoren" / "marks";
  for (const auto& [sha, n] : {std::pair{*sha_a, 6u}, std::pair{*sha_b, 1u}}) {
    std::ifstream in(marks::marks_file_in(dir, sha), std::ios::binary);
    auto parsed = marks::parse_marks_file(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(parsed) << sha;
    EXPECT_EQ(parsed->marked_node_ids.size(), n) << sha;
  }
  // Custody: A's log names each marked message, the range by its count.
  std::string log_a;
  for (const auto& seg : integrity::custody_segment_paths(*sha_a)) {
    std::ifstream in(seg, std::ios::binary);
    log_a += std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A line of `action` whose target and detail end it as `tail`.
  auto has_line = [](const std::string& log, std::string_view action, std::string_view tail) {
    std::size_t at = 0;
    while (at < log.size()) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + at, end - at);
      if (line.find("\t" + std::string(action) + "\t") != std::string_view::npos && line.ends_with(tail)) return true;
      at = end + 1;
    }
    return false;
  };
  EXPECT_TRUE(has_line(log_a, "MARK_MESSAGE", "\tnode_id=2212\t")) << log_a;  // the mark box
  EXPECT_TRUE(has_line(log_a, "MARK_RANGE", "\tcount=3\tchanged=3 from=range")) << log_a;
  EXPECT_TRUE(has_line(log_a, "MARK_MESSAGE", "\tnode_id=2116\tfrom=range")) << log_a;
  EXPECT_TRUE(has_line(log_a, "UNMARK_MESSAGE", "\tnode_id=2116\t")) << log_a;  // Space
  EXPECT_TRUE(has_line(log_a, "MARK_RANGE", "\tcount=6\tchanged=3 from=select-all")) << log_a;
  EXPECT_EQ(log_a.find("from=0"), std::string::npos);  // no list positions
  std::string log_b;
  for (const auto& seg : integrity::custody_segment_paths(*sha_b)) {
    std::ifstream in(seg, std::ios::binary);
    log_b += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log_b.find("\tMARKED_OPEN_ARCHIVE\t"), std::string::npos) << log_b;
  EXPECT_NE(log_b.find("\tfolder_idx="), std::string::npos) << log_b;
  snap_a.expect_unchanged();
  snap_b.expect_unchanged();
  if (folder_snap) folder_snap->expect_unchanged();
}

// Marked emails of two sample archives exported from the Marked emails
// window: the hits of a search in enron.pst and in tika's testPST.pst are
// marked (Ctrl+A in Find in Archive's list), MARKED opens the window, and
// Export → "All marked" writes one PST (a top folder per archive) and then
// EML files (a subfolder per archive) through fake dialogs. readpst reads
// the PST back: its messages equal readpst's own reading of those messages
// in the samples, field for field; so do enron's message files (Python's
// email); the wider manifest lists every message; EXPORT_MARKED and
// EXPORT_MARKED_DONE are in the custody log; the samples are unchanged.
TEST(MarksGui, ExportMarkedEmailsOfTwoSampleArchivesReadBackByThePeers) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::is_regular_file(*samples / "pst/npm-pst-extractor/enron.pst") ||
      !fs::is_regular_file(*samples / "pst/tika/testPST.pst"))
    GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  namespace st = store_views::testing;
  namespace fi = main::testing;
  store_views::testing::WindowTestEnv env;
  const fs::path enron = *samples / "pst/npm-pst-extractor/enron.pst";
  const fs::path tika = *samples / "pst/tika/testPST.pst";
  auto snap_enron = halvoren::testing::EvidenceSnapshot::take(enron);
  auto snap_tika = halvoren::testing::EvidenceSnapshot::take(tika);
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path pst = env.dir() / "out" / "marked.pst";
  const fs::path eml = env.dir() / "out" / "eml";
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  for (const fs::path& p : {enron, tika, pst, eml}) dialogs->push_answer(p);

  const std::string find_title = std::string(uicore::translate("Halvoren · Find in Archive"));
  const std::string marked_title = std::string(uicore::translate("Halvoren · Marked emails"));
  auto main_win = [](ui::GuiHost& host) { return host.main_window(); };
  auto find_win = [find_title](ui::GuiHost& host) { return ui::testing::child_titled(host, find_title); };
  auto marked_win = [marked_title](ui::GuiHost& host) { return ui::testing::child_titled(host, marked_title); };
  auto feature_of = [](main::HalvorenApp& app) -> marks_feature::MarksFeature& {
    return *app.registry().find<marks_feature::MarksFeature>();
  };
  auto review = [&](main::HalvorenApp& app) -> marks_feature::MarkedReviewWindow& {
    return marks_feature::review_of(feature_of(app));
  };
  // The "All marked" entry's format button of the open Export drop-down.
  auto all_marked = [&](bool as_pst) -> st::Where {
    return [&, as_pst](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
      for (const auto& c : marks_feature::spots_of(feature_of(app)).export_choices)
        if (c.scope == marks_feature::MarkedExportScope::All) {
          const auto s = as_pst ? c.pst : c.eml;
          return std::pair{s.x, s.y};
        }
      return std::nullopt;
    };
  };
  auto export_button = [&](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
    const auto s = marks_feature::spots_of(feature_of(app)).export_button;
    if (s.x == 0 || review(app).export_rx) return std::nullopt;
    return std::pair{s.x, s.y};
  };
  auto exported_to = [&](const fs::path& to) {
    return [&, to](ui::GuiHost&, main::HalvorenApp& app) {
      const auto& w = review(app);
      return !w.export_rx && w.export_output == to;
    };
  };
  // Subjects marked in each archive, as the Find window listed them.
  std::multiset<std::string> enron_subjects, tika_subjects;
  std::optional<std::string> tika_sha;
  std::uint64_t total = 0;
  std::string pst_message;

  std::vector<st::Step> steps;
  auto add = [&](std::vector<st::Step> more) { steps.insert(steps.end(), more.begin(), more.end()); };
  auto search_and_mark = [&](const fs::path& archive, std::string word, std::multiset<std::string>& into) {
    add({st::press(main_win, SDL_SCANCODE_O, KMOD_LCTRL), st::until([&, archive](ui::GuiHost&, main::HalvorenApp& app) {
           const auto& ev = app.context().store();
           return ev.path == archive && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx &&
                  app.context().sha256().has_value();
         }),
         st::press(main_win, SDL_SCANCODE_F, KMOD_LCTRL | KMOD_LSHIFT),
         st::until([&](ui::GuiHost& host, main::HalvorenApp& app) {
           return find_win(host) && fi::find_spot([](auto& s) { return s.query; })(app);
         }),
         st::click_at(find_win, fi::find_spot([](auto& s) { return s.query; })),
         st::press(find_win, SDL_SCANCODE_A, KMOD_LCTRL), st::type(find_win, word),
         st::press(find_win, SDL_SCANCODE_RETURN), st::until([&, word](ui::GuiHost&, main::HalvorenApp& app) {
           const auto s = fi::find_links(app).searched();
           return s && s->query == word && !s->shown.empty();
         }),
         st::click_at(find_win, fi::first_find_row), st::press(find_win, SDL_SCANCODE_A, KMOD_LCTRL),
         st::run([&](ui::GuiHost&, main::HalvorenApp& app) {
           const auto s = fi::find_links(app).searched();
           for (const auto& subject : s->shown) into.insert(subject);
         })});
  };
  search_and_mark(enron, "trip", enron_subjects);
  search_and_mark(tika, "feature", tika_subjects);
  add({st::run([&](ui::GuiHost&, main::HalvorenApp& app) { tika_sha = app.context().sha256(); }),
       // Find in Archive closed by its Close button; MARKED on the rail (a
       // click that only gives the main window the focus is made again).
       st::click_at(find_win, fi::find_spot([](auto& s) { return s.close; })),
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         if (marked_win(host)) return true;
         auto at = app.rail_spot("marked");
         if (!at) return false;
         const int x = static_cast<int>(at->first), y = static_cast<int>(at->second);
         if (wait % 40 == 1) ui::testing::mouse_move(host.main_window(), x, y);
         if (wait % 40 == 4) mouse_button(host.main_window(), x, y, true);
         if (wait % 40 == 6) mouse_button(host.main_window(), x, y, false);
         return false;
       },
       st::until([&](ui::GuiHost& host, main::HalvorenApp& app) {
         const auto& w = review(app);
         return marked_win(host) && !w.locate && w.marked_total > 0 && w.rows.size() == w.marked_total;
       }),
       st::run([&](ui::GuiHost&, main::HalvorenApp& app) { total = review(app).marked_total; }),
       st::click_at(marked_win, export_button), st::shot(shots / "marks-export-menu.png", "marked_emails"),
       st::click_at(marked_win, all_marked(true)), st::until(exported_to(pst)),
       st::run([&](ui::GuiHost&, main::HalvorenApp& app) { pst_message = review(app).export_message.text(); }),
       st::shot(shots / "marks-exported-pst.png", "marked_emails"), st::click_at(marked_win, export_button),
       st::click_at(marked_win, all_marked(false)), st::until(exported_to(eml))});

  int exit_code = -1;
  const std::size_t at = st::run_program_steps(
      steps, std::move(owned),
      [&](ui::GuiHost& host, main::HalvorenApp& app, std::size_t step) {
        const auto& w = review(app);
        std::cerr << "still at step " << step << ": window " << w.open << " rows " << w.rows.size() << " marked "
                  << w.marked_total << " unlocated " << w.unlocated.size() << " locating " << bool(w.locate)
                  << " export " << bool(w.export_rx) << " message " << w.export_message.text() << "\n";
        host.save_screenshot(shots / "marks-export-stuck.png");
      },
      &exit_code);
  EXPECT_EQ(exit_code, 0);
  ASSERT_EQ(at, steps.size()) << "stopped at step " << at;
  EXPECT_EQ(total, enron_subjects.size() + tika_subjects.size());
  EXPECT_EQ(pst_message, fmt::format("Exported all {} emails, with attachments, to {}. Marks kept.", total, pst.string()));
  // The peers: readpst's messages of the export equal its messages of the
  // samples with the marked subjects.
  auto of_subjects = [](const std::vector<std::string>& lines, const std::multiset<std::string>& subjects) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (subjects.count(l.substr(0, l.find('\t')))) out.push_back(l);
    return out;
  };
  if (!platform::system_tool_path("readpst") || !platform::system_tool_path("python3")) {
    std::cout << "readpst or python3 is not installed: the read-back is left out\n";
  } else {
    const auto from_enron = of_subjects(archive_search::testing::readpst_described(enron, env.dir() / "rp-enron"), enron_subjects);
    const auto from_tika = of_subjects(archive_search::testing::readpst_described(tika, env.dir() / "rp-tika"), tika_subjects);
    EXPECT_EQ(from_enron.size(), enron_subjects.size());
    EXPECT_EQ(from_tika.size(), tika_subjects.size());
    std::vector<std::string> both = from_enron;
    both.insert(both.end(), from_tika.begin(), from_tika.end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(archive_search::testing::readpst_described(pst, env.dir() / "rp-export"), both);
    EXPECT_EQ(archive_search::testing::described("eml", eml / "enron.pst"), from_enron);
  }
  // The wider manifests, and the PST's .sha256 line.
  for (const fs::path& m : {fs::path(pst.string() + ".manifest.csv"), eml / "manifest.csv"}) {
    std::ifstream in(m);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "index,source_pst,folder,subject,from,date,path,sha256,bytes") << m;
    std::size_t rows = 0;
    for (std::string l; std::getline(in, l);) ++rows;
    EXPECT_EQ(rows, total) << m;
  }
  const std::string check = "cd '" + pst.parent_path().string() + "' && /usr/bin/sha256sum -c --quiet marked.pst.sha256";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // Custody of the archive open at the export.
  ASSERT_TRUE(tika_sha);
  std::string log;
  for (const auto& seg : integrity::custody_segment_paths(*tika_sha)) {
    std::ifstream in(seg, std::ios::binary);
    log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  auto has_line = [&log](std::string_view action, const std::string& part) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("\t" + std::string(action) + "\t") != std::string::npos && line.find(part) != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(has_line("EXPORT_MARKED", fmt::format("\t{}\tscope=All count={} archives=[testPST.pst; enron.pst]",
                                                    pst.string(), total)))
      << log;
  EXPECT_TRUE(has_line("EXPORT_MARKED_DONE", fmt::format("\t{}\texported={} expected={}", pst.string(), total, total)))
      << log;
  snap_enron.expect_unchanged();
  snap_tika.expect_unchanged();
}
