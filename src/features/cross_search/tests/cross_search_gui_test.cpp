// R-IRI Search through the program's own input, under Xvfb: a store
// written by the PST writer (A) is opened with Ctrl+O; the R-IRI SEARCH
// rail entry opens the window in its own OS window; "+  Add archives"
// answers (a fake several-files dialog) B, A, B again and two real
// samples, and only four index jobs start; a typed query and Enter search
// the indexes of all of them at once; the sample PST's hits equal the
// subjects the peer readers recorded for it; the result filter narrows the
// rows; a double click on a result of B opens B in the main window with
// its folder and message shown. The custody lines are checked in both
// archives' logs and every sealed segment verifies; the evidence files are
// unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/archive_search/tests/peer_read.hpp"
#include "src/archive_search/text_fold.hpp"
#include "src/features/cross_search/register.hpp"
#include "src/features/cross_search/tests/search_spots.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/marks/marks_file.hpp"
#include "src/marks/marks_hub.hpp"
#include "lib/platform/tool_paths.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace st = store_views::testing;
using namespace cross_search::testing;

namespace {

// One writer-built archive: its messages (subject, folder) and their node ids.
struct Written {
  fs::path path;
  std::map<std::string, std::uint32_t> node_of;  // subject -> node id
  std::map<std::string, std::string> folder_of;  // subject -> folder
};
Written write_archive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& messages,
                      std::uint64_t first_time) {
  writer::FixtureStore store;
  std::map<std::string, std::uint32_t> folders;
  Written w;
  w.path = path;
  std::uint64_t t = first_time;
  for (const auto& [folder, subject] : messages) {
    if (!folders.contains(folder)) folders[folder] = store.folder(folder);
    writer::MessageSpec m;
    m.subject = subject;
    m.sender_name = "Alice Example";
    m.sender_email = "alice@example.com";
    m.display_to = "Carol Target";
    m.body_text = "Body of " + subject;
    m.delivery_time = t;
    t += 36000000000ull;
    w.node_of[subject] = store.message(folders[folder], m);
    w.folder_of[subject] = folder;
  }
  store.save(path);
  return w;
}

// The subjects the peer readers recorded for `file` below the folder
// pane's top folder that hold `word`.
std::multiset<std::string> peer_subjects_with(const std::string& file, const std::string& word) {
  std::multiset<std::string> out;
  for (const auto& cells : archive_search::testing::peer_message_rows(file))
    if (cells[0].starts_with("(root)/Top of Personal Folders/") &&
        archive_search::fold_text(cells[2]).find(word) != std::string::npos)
      out.insert(cells[2]);
  return out;
}

std::string custody_text(const std::string& sha, bool& all_verified) {
  std::string log;
  for (const auto& seg : integrity::custody_segment_paths(sha)) {
    std::ifstream in(seg, std::ios::binary);
    log += std::string(std::istreambuf_iterator<char>(in), {});
    all_verified = all_verified && integrity::verify_custody_segment(seg).kind == integrity::SegmentVerdict::Kind::Verified;
  }
  return log;
}
bool has_line(const std::string& log, std::string_view action, std::string_view tail) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("\t" + std::string(action) + "\t") != std::string::npos && line.ends_with(tail)) return true;
  return false;
}

}  // namespace

TEST(CrossSearchGui, ArchivesAddedSearchedTogetherAndAResultOpenedInItsArchive) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  st::WindowTestEnv env;
  const Written a = write_archive(env.dir() / "a.pst",
                                  {{"Inbox", "zebraword in A"}, {"Inbox", "lunch"}, {"Archive", "old zebraword"}},
                                  133000000000000000ull);
  const Written b = write_archive(env.dir() / "b.pst", {{"Projects", "zebraword plan of B"}, {"Inbox", "other"}},
                                  133100000000000000ull);
  std::optional<fs::path> outlook, ost;
  if (auto samples = halvoren::testing::samples_dir()) {
    if (fs::is_regular_file(*samples / "pst/aspose/Outlook.pst")) outlook = *samples / "pst/aspose/Outlook.pst";
    if (fs::is_regular_file(*samples / "ost/npm-pst-extractor/mtnman1965@outlook.com.ost"))
      ost = *samples / "ost/npm-pst-extractor/mtnman1965@outlook.com.ost";
  }
  if (!outlook || !ost) std::cout << halvoren::testing::kSamplesMissing << ": the sample archives are left out\n";
  std::vector<fs::path> chosen = {b.path, a.path, b.path};
  if (outlook) chosen.push_back(*outlook);
  if (ost) chosen.push_back(*ost);
  std::optional<halvoren::testing::EvidenceSnapshot> outlook_snap, ost_snap;
  if (outlook) outlook_snap = halvoren::testing::EvidenceSnapshot::take(*outlook);
  if (ost) ost_snap = halvoren::testing::EvidenceSnapshot::take(*ost);
  const std::size_t distinct = chosen.size() - 1;
  const fs::path eml_dir = env.dir() / "out" / "eml", pst_out = env.dir() / "out" / "marked.pst";
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "r-iri-stuck";
  d.dialogs().push_files_answer(chosen);
  SearchSteps s{d};
  const std::string hub_title = std::string(uicore::translate("Halvoren · Findings"));
  std::optional<std::string> a_sha, b_sha;
  marks::LoadResult b_marks_file;
  std::size_t b_folder = 0, marks_after_query_space = 99;
  bool box_unmarked = false, box_marked = false;  // the first row's mark box clicked twice
  std::string pst_status, eml_status;
  bool started_full = false;
  std::vector<std::string> handed;  // what "Open output" started
  std::size_t jobs_started = 0;
  std::vector<std::string> failures, names;
  std::map<std::string, std::multiset<std::string>> hits_by_archive;
  std::size_t shown_all = 0, shown_filtered = 0, full_archives = 0;
  std::map<std::string, std::multiset<std::string>> full_by_archive;
  std::string full_status, body_scan_status, body_scan_names, status_after_scan;
  std::vector<std::string> window_order;
  bool a_read_through_context = false;
  bool only_b = false, oldest_first = false, shift_marked = false;
  bool split_left = false, split_right = false, preview_b = false, preview_opened = false;
  std::string preview_source;
  const std::string query = "zebraword message";
  // The window at 1400 x 900 in every language in turn: each control it
  // records lies inside the part of its window that shows (in the rows and
  // the preview, which scroll down: across), and none overlaps another.
  std::vector<std::string> not_fitting;
  halvoren::testing::WindowDriver::LanguageFit fit;
  fit.key = cross_search::kWindowKey;
  fit.shot_stem = "r-iri-fit";
  fit.counted = [](const ui::RecordedItem& it) { return it.id.starts_with("##"); };
  fit.scrolls_down = [](const ui::RecordedItem& it) {
    return it.window.find("##xpst_rows") != std::string::npos || it.window.find("##xpst_preview") != std::string::npos;
  };
  auto fits_in_every_language = [&](const std::string& stage) {
    SDL_Window* w = s.cross_win();
    if (!w) d.stop("R-IRI Search is not open");
    d.fits_in_every_language(w, fit, stage, not_fitting);
    d.on_program_thread([&] { SDL_SetWindowSize(w, 1440, 900); });
    d.frames(6);
  };
  auto shot = [&](const std::string& name) { d.screenshot(name, cross_search::kWindowKey); };
  auto in_cross = [&](SDL_Scancode sc, Uint16 mods = KMOD_NONE) { d.chord(mods, sc, s.cross_win()); };
  auto until = [&](std::string_view what, const std::function<bool(const cross_search::CrossSearchWorkspace&)>& done) {
    d.wait_until(what, [&] { return done(s.feature().ws); }, s.long_job);
  };
  using Spots = cross_search::CrossSpots;
  // The spot a feature's list holds at `i` (none while it is not drawn).
  auto listed = [&](const std::vector<Spots::Spot> Spots::*list, std::size_t i, float dx = 0) {
    return [&, list, i, dx]() -> std::optional<ImVec2> {
      const auto& l = s.feature().spots.*list;
      if (i >= l.size()) return std::nullopt;
      return ImVec2(l[i].x + dx, l[i].y);
    };
  };
  // A's tick box in the Manage archives list.
  auto a_include_box = [&]() -> std::optional<ImVec2> {
    const auto& f = s.feature();
    for (std::size_t i = 0; i < f.ws.archives.size() && i < f.spots.include_boxes.size(); ++i)
      if (f.ws.archives[i].path == a.path) return ImVec2(f.spots.include_boxes[i].x, f.spots.include_boxes[i].y);
    return std::nullopt;
  };
  // Manage archives opened, A's tick box clicked until `done`, the list
  // closed again.
  auto tick_a = [&](std::string_view what, const std::function<bool(const cross_search::CrossSearchWorkspace&)>& done) {
    s.click_cross([](auto& sp) { return sp.manage; }, "Manage archives");
    s.click_cross_at(a_include_box, "A's tick box");
    until(what, done);
  };
  // The scope drop-down opened and `pick`'s entry chosen.
  auto scope = [&](const std::function<Spots::Spot(const Spots&)>& pick, bool quick) {
    s.click_cross([](auto& sp) { return sp.scope; }, "the scope");
    s.click_cross(pick, "a scope");
    until("the scope did not change", [quick](const auto& ws) { return ws.quick_scope == quick; });
  };
  auto window_width = [&](SDL_Window* w) {
    int ww = 0, wh = 0;
    d.on_program_thread([&] { SDL_GetWindowSize(w, &ww, &wh); });
    return ww;
  };
  // The divider dragged to `to_x` (window coordinates): the pointer rests
  // on it first, then the drag runs a step a frame.
  auto drag_split = [&](const std::function<int(SDL_Window*)>& to_x) {
    d.wait_until("the divider is not drawn", [&] { return s.cross_win() && s.feature().spots.split.x != 0; });
    SDL_Window* w = s.cross_win();
    const auto at = s.feature().spots.split;
    d.move_to(w, static_cast<int>(at.x), static_cast<int>(at.y));
    d.frames(2);
    ui::testing::Drag drag{w, {static_cast<int>(at.x), static_cast<int>(at.y)}, {to_x(w), static_cast<int>(at.y)}, 6};
    for (bool done = false; !done;) {
      d.on_program_thread([&] { done = drag.step(); });
      d.frame();
    }
  };
  // The filter box emptied with Ctrl+A and Backspace.
  auto clear_filter = [&] {
    s.click_cross([](auto& sp) { return sp.filter; }, "the result filter");
    in_cross(SDL_SCANCODE_A, KMOD_LCTRL);
    in_cross(SDL_SCANCODE_BACKSPACE);
  };
  const std::uint32_t b_node = b.node_of.at("zebraword plan of B");
  bool ended = false;

  const int exit_code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto* hub = app.registry().find<marks::MarksHub>();
    s.open_store(a.path);
    window_order = app.registry().hook_features(shell::FrameStep::Windows);
    a_sha = app.context().sha256();
    s.open_cross();
    shot("r-iri-empty");
    s.click_cross([](auto& sp) { return sp.add_archives; }, "+  Add archives");
    s.wait_added([&](const auto& f) { return f.ws.archives.size() + f.ws.add_failures.size() >= distinct; },
                 [&](const auto& f) {
                   jobs_started =
                       std::max(jobs_started, f.ws.preparing.size() + f.ws.archives.size() + f.ws.add_failures.size());
                 });
    {
      const auto& ws = s.feature().ws;
      for (std::size_t i = 0; i < ws.archives.size(); ++i) {
        names.push_back(ws.archives[i].name);
        // The open archive is read through the file the main window holds.
        if (ws.archives[i].path == a.path) a_read_through_context = ws.files.at(i) == app.context().file();
      }
      failures = ws.add_failures;
    }
    shot("r-iri-archives");
    fits_in_every_language("archives");
    // The window starts at "Full messages"; the first search reads the
    // indexes only.
    started_full = !s.feature().ws.quick_scope;
    scope([](auto& sp) { return sp.scope_quick; }, true);
    s.click_cross([](auto& sp) { return sp.query; }, "the query box");
    d.type(query, s.cross_win());
    d.frames(2);
    in_cross(SDL_SCANCODE_RETURN);
    until("the search did not end", [](const auto& ws) { return !ws.search_label.empty() && !ws.visible_rows.empty(); });
    for (const auto& h : s.feature().ws.results) hits_by_archive[h.archive_name].insert(h.subject);
    shown_all = s.feature().ws.visible_rows.size();
    shot("r-iri-results");
    // Manage archives: A left out of the next search, which reads full
    // messages.
    tick_a("A was not left out", [](const auto& ws) { return ws.excluded.size() == 1; });
    shot("r-iri-manage");
    s.click_cross([](auto& sp) { return sp.manage; }, "Manage archives");
    scope([](auto& sp) { return sp.scope_full; }, false);
    // The main window's status line while the bodies are read (from the
    // frame of the click), and once the scan has ended (never the
    // scanning line again).
    d.each_frame = [&] {
      if (body_scan_status.empty() && s.feature().scan_status_line) {
        body_scan_status = app.state().status_text.text();
        for (const auto& ar : s.feature().ws.archives)
          if (ar.path != a.path) body_scan_names += (body_scan_names.empty() ? "" : "; ") + ar.name;
      }
    };
    s.click_cross([](auto& sp) { return sp.search_button; }, "Search");
    until("the full search did not end", [&](const auto& ws) {
      const bool scan_ended = ws.last_search_full && !ws.searching && !ws.status_text.empty();
      if (scan_ended) status_after_scan = app.state().status_text.text();
      return scan_ended;
    });
    d.each_frame = nullptr;
    {
      const auto& ws = s.feature().ws;
      for (const auto& h : ws.results) full_by_archive[h.archive_name].insert(h.subject);
      full_status = ws.status_text;
      full_archives = ws.scan_archive_total;
    }
    shot("r-iri-full-messages");
    // A back in, the quick scope again, and the same search.
    tick_a("A was not taken back in", [](const auto& ws) { return ws.excluded.empty(); });
    s.click_cross([](auto& sp) { return sp.manage; }, "Manage archives");
    scope([](auto& sp) { return sp.scope_quick; }, true);
    s.click_cross([](auto& sp) { return sp.query; }, "the query box");
    in_cross(SDL_SCANCODE_RETURN);
    until("the quick search did not end",
          [&](const auto& ws) { return !ws.last_search_full && ws.visible_rows.size() == shown_all; });
    // Only B's results, then all again; the oldest first, then the newest.
    s.click_cross([](auto& sp) { return sp.source_filter; }, "the source filter");
    s.click_cross_at([&]() -> std::optional<ImVec2> {
      const auto& f = s.feature();
      const auto sources = cross_search::result_sources(f.ws);
      for (std::size_t i = 0; i < sources.size() && i + 1 < f.spots.source_items.size(); ++i)
        if (sources[i].first == b.path) return ImVec2(f.spots.source_items[i + 1].x, f.spots.source_items[i + 1].y);
      return std::nullopt;
    }, "B among the sources");
    until("only B's results were not shown", [&](const auto& ws) {
      if (!ws.source_filter || ws.visible_rows.empty()) return false;
      only_b = std::all_of(ws.visible_rows.begin(), ws.visible_rows.end(),
                           [&](std::size_t i) { return ws.results[i].archive_path == b.path; });
      return true;
    });
    shot("r-iri-source-b");
    s.click_cross([](auto& sp) { return sp.source_filter; }, "the source filter");
    s.click_cross_at(listed(&Spots::source_items, 0), "all sources");
    until("all results were not shown again",
          [&](const auto& ws) { return !ws.source_filter && ws.visible_rows.size() == shown_all; });
    s.click_cross([](auto& sp) { return sp.sort; }, "the order");
    s.click_cross_at(listed(&Spots::sort_items, 1), "Oldest first");
    until("the oldest did not come first", [&](const auto& ws) {
      if (ws.sort_choice != cross_search::ResultSort::OldestFirst || ws.view_key.empty()) return false;
      oldest_first = true;
      for (std::size_t i = 1; i < ws.visible_rows.size(); ++i)
        oldest_first = oldest_first && ws.results[ws.visible_rows[i - 1]].received <= ws.results[ws.visible_rows[i]].received;
      return true;
    });
    s.click_cross([](auto& sp) { return sp.view_menu; }, "the View menu");
    s.click_cross([](auto& sp) { return sp.compact; }, "Compact");
    until("the rows did not turn compact", [](const auto& ws) { return ws.compact_rows; });
    shot("r-iri-oldest-compact");
    s.click_cross([](auto& sp) { return sp.sort; }, "the order");
    s.click_cross_at(listed(&Spots::sort_items, 0), "Newest first");
    until("the newest did not come first",
          [](const auto& ws) { return ws.sort_choice == cross_search::ResultSort::NewestFirst; });
    s.click_cross([](auto& sp) { return sp.filter; }, "the result filter");
    d.type("plan of", s.cross_win());
    until("the filter did not narrow the rows", [&](const auto& ws) {
      return ws.result_filter == "plan of" && ws.visible_rows.size() == 1 && !s.feature().spots.rows.empty();
    });
    shown_filtered = s.feature().ws.visible_rows.size();
    // Space typed in the query box marks nothing; on the selected row it
    // marks B's result (B is not open: its parked marks take it).
    s.click_cross([](auto& sp) { return sp.query; }, "the query box");
    in_cross(SDL_SCANCODE_SPACE);
    marks_after_query_space = s.feature().ws.marks.size();
    s.click_cross_at(listed(&Spots::rows, 0), "the first row");
    in_cross(SDL_SCANCODE_SPACE);
    until("Space did not mark B's result", [&](const auto& ws) {
      auto it = hub->parked.entries.find(b.path);
      return ws.marks.size() == 1 && it != hub->parked.entries.end() && marks::is_marked(it->second.store, b_node);
    });
    shot("r-iri-marked");
    // The chosen result's message in the preview, read through B's file;
    // the divider stops at 30 % and 70 %.
    until("the preview did not show", [&](const auto& ws) {
      if (!ws.preview || !ws.preview_hit) return false;
      preview_b = ws.preview->subject == "zebraword plan of B" && ws.preview_hit->archive_path == b.path;
      preview_source = ws.preview_hit->archive_name;
      return true;
    });
    shot("r-iri-preview");
    fits_in_every_language("preview");
    drag_split([](SDL_Window*) { return 2; });
    until("the divider did not stop at 30 %", [&](const auto& ws) { return split_left = ws.split_fraction == 0.3f; });
    shot("r-iri-split-left");
    drag_split([&](SDL_Window* w) { return window_width(w) - 2; });
    until("the divider did not stop at 70 %", [&](const auto& ws) { return split_right = ws.split_fraction == 0.7f; });
    drag_split([&](SDL_Window* w) { return static_cast<int>(0.48f * static_cast<float>(window_width(w))); });
    until("the divider did not come back to the middle",
          [](const auto& ws) { return ws.split_fraction > 0.4f && ws.split_fraction < 0.55f; });
    // The shown results as EML files (one folder per archive), then the
    // marked one as a PST.
    clear_filter();
    until("the filter was not emptied",
          [&](const auto& ws) { return ws.result_filter.empty() && ws.visible_rows.size() == shown_all; });
    d.dialogs().push_answer(eml_dir);
    s.click_cross([](auto& sp) { return sp.export_menu; }, "Export results");
    s.click_cross([](auto& sp) { return sp.export_visible; }, "the shown results as EML");
    until("the EML export did not end", [&](const auto& ws) { return !ws.export_running && ws.last_export == eml_dir; });
    // Its line, and "Open output" hands the folder to the file manager.
    eml_status = s.feature().ws.export_status;
    platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args) {
      handed.push_back(program.string() + " " + fmt::format("{}", fmt::join(args, " ")));
      return std::expected<void, platform::ProcessError>{};
    });
    s.click_cross([](auto& sp) { return sp.open_output; }, "Open output");
    d.wait_until("Open output handed nothing on", [&] { return !handed.empty(); });
    platform::set_detached_launcher({});
    s.click_cross([](auto& sp) { return sp.filter; }, "the result filter");
    d.type("plan of", s.cross_win());
    until("the filter did not narrow the rows", [](const auto& ws) { return ws.visible_rows.size() == 1; });
    d.dialogs().push_answer(pst_out);
    s.click_cross([](auto& sp) { return sp.export_menu; }, "Export results");
    s.click_cross([](auto& sp) { return sp.export_marked_pst; }, "the marked results as a PST");
    until("the PST export did not end", [&](const auto& ws) { return !ws.export_running && ws.last_export == pst_out; });
    pst_status = s.feature().ws.export_status;
    shot("r-iri-exported");
    // A double click on B's result: B opens in the main window at its
    // folder and message.
    d.wait_until("the first row is not drawn", [&] { return s.cross_win() && listed(&Spots::rows, 0)(); });
    d.frame();
    d.double_click_spot(s.cross_win(), *listed(&Spots::rows, 0)());
    d.wait_until("B was not opened at its message", [&] {
      const auto& ev = app.context().store();
      const auto& v = ev.view;
      if (ev.path != b.path || v.loading || !v.selected_message || *v.selected_message >= v.message_rows.size())
        return false;
      if (v.message_rows[*v.selected_message].node_id != b_node) return false;
      b_sha = app.context().sha256();
      if (v.selected_folder) b_folder = *v.selected_folder;
      return v.selected_folder && *v.selected_folder < ev.folders.size() &&
             ev.folders[*v.selected_folder].name == "Projects" && b_sha;
    }, s.long_job);
    d.screenshot("r-iri-opened-in-main");
    // The mark made on B while it was parked is B's mark now it is open.
    d.wait_until("B's parked mark is not B's own",
                 [&] { return hub->open.source_sha256 && marks::is_marked(hub->open, b_node); });
    // A again in the main window: B's mark is in B's marks file and the
    // search still shows it.
    d.open_file(a.path);
    d.wait_until("A did not open again", [&] {
      const auto& ev = app.context().store();
      if (ev.path != a.path || ev.state != browser::PstOpenState::StoreOpen || !app.context().sha256()) return false;
      return s.feature().ws.marks.contains(cross_search::CrossMarkKey{b.path.string(), b_node});
    }, s.long_job);
    if (auto dir = marks::default_marks_dir(); dir && b_sha) b_marks_file = marks::load_marks_file(*dir, *b_sha);
    shot("r-iri-reopened-a");
    // Shift+Down from the first shown row marks it and the next.
    clear_filter();
    until("the filter was not emptied", [&](const auto& ws) {
      return ws.result_filter.empty() && ws.visible_rows.size() >= 2 && s.feature().spots.rows.size() >= 2;
    });
    s.click_cross_at(listed(&Spots::rows, 0, 200), "the first row");
    until("the first row was not selected", [](const auto& ws) { return ws.selected_row == 0u; });
    in_cross(SDL_SCANCODE_DOWN, KMOD_LSHIFT);
    until("Shift+Down did not move the selection", [&](const auto& ws) {
      if (ws.selected_row != 1u || ws.view_rows.size() < 2) return false;
      shift_marked = ws.marks.contains(ws.view_rows[0]) && ws.marks.contains(ws.view_rows[1]);
      return true;
    });
    shot("r-iri-shift-marked");
    // A click on the first row's mark box unmarks it, a second marks it
    // again; the selection stays where it was.
    s.click_cross_at(listed(&Spots::boxes, 0), "the first mark box");
    until("the mark box did not unmark", [&](const auto& ws) {
      return box_unmarked = !ws.view_rows.empty() && !ws.marks.contains(ws.view_rows[0]) && ws.selected_row == 1u;
    });
    s.click_cross_at(listed(&Spots::boxes, 0), "the first mark box");
    until("the mark box did not mark again", [&](const auto& ws) {
      return box_marked = !ws.view_rows.empty() && ws.marks.contains(ws.view_rows[0]) && ws.selected_row == 1u;
    });
    // A's result chosen, and opened from the preview: the main window
    // (where A is open) shows it.
    s.click_cross_at([&]() -> std::optional<ImVec2> {
      const auto& f = s.feature();
      for (std::size_t r = 0; r < f.ws.view_rows.size() && r < f.spots.rows.size(); ++r)
        if (f.ws.view_rows[r] == cross_search::CrossMarkKey{a.path.string(), a.node_of.at("zebraword in A")})
          return ImVec2(f.spots.rows[r].x + 200, f.spots.rows[r].y);
      return std::nullopt;
    }, "A's result");
    until("A's result is not in the preview", [&](const auto& ws) {
      return ws.preview && ws.preview->subject == "zebraword in A" && s.feature().spots.preview_open.x > 0;
    });
    s.click_cross([](auto& sp) { return sp.preview_open; }, "Open in viewer");
    d.wait_until("the main window did not show A's result", [&] {
      const auto& v = app.context().store().view;
      if (v.loading || !v.selected_message || *v.selected_message >= v.message_rows.size()) return false;
      return preview_opened = v.message_rows[*v.selected_message].node_id == a.node_of.at("zebraword in A");
    });
    // Closed, the search is reached again from its card in the Findings
    // hub (Ctrl+D), which counts its results.
    s.click_cross([](auto& sp) { return sp.close; }, "Close");
    d.wait_until("R-IRI Search did not close", [&] { return !s.feature().ws.open && !s.cross_win(); });
    d.chord_until(KMOD_LCTRL, SDL_SCANCODE_D, "the Findings hub did not open",
                  [&] { return d.window_titled(hub_title) != nullptr; });
    d.click_when_drawn([&] { return d.window_titled(hub_title); }, [&]() -> std::optional<ImVec2> {
      const auto& specs = app.registry().findings_cards();
      for (std::size_t i = 0; i < specs.size(); ++i)
        if (specs[i].feature == "cross_search")
          if (const auto* it = d.item("findings_card:" + std::to_string(i) + ":0")) return d.centre(*it);
      return std::nullopt;
    }, "R-IRI Search's card");
    d.wait_until("the card did not open R-IRI Search", [&] { return s.feature().ws.open && s.cross_win(); });
    ended = true;
  }, 60000);
  platform::set_detached_launcher({});
  EXPECT_EQ(exit_code, 0);
  ASSERT_TRUE(ended) << "the steps did not reach their end";
  // The tools in OS windows of their own, in the program's frame order.
  auto at_rank = [&](std::string_view feature) {
    return std::find(window_order.begin(), window_order.end(), feature) - window_order.begin();
  };
  EXPECT_LT(at_rank("comm_map"), at_rank("cross_search"));
  EXPECT_LT(at_rank("cross_search"), at_rank("find_in_archive"));
  EXPECT_LT(at_rank("find_in_archive"), at_rank("recovery"));
  EXPECT_LT(at_rank("recovery"), static_cast<std::ptrdiff_t>(window_order.size()));
  // The dialog answered five paths, B twice: four jobs, one per archive.
  EXPECT_EQ(jobs_started, distinct);
  EXPECT_EQ(names.size() + failures.size(), distinct) << ::testing::PrintToString(failures);
  EXPECT_NE(std::find(names.begin(), names.end(), "a.pst"), names.end());
  EXPECT_TRUE(a_read_through_context);
  EXPECT_NE(std::find(names.begin(), names.end(), "b.pst"), names.end());
  EXPECT_EQ(hits_by_archive["a.pst"], (std::multiset<std::string>{"zebraword in A", "old zebraword"}));
  EXPECT_EQ(hits_by_archive["b.pst"], (std::multiset<std::string>{"zebraword plan of B"}));
  if (outlook) {
    EXPECT_NE(std::find(names.begin(), names.end(), "Outlook.pst"), names.end()) << ::testing::PrintToString(failures);
    EXPECT_EQ(hits_by_archive["Outlook.pst"], peer_subjects_with("pst/aspose/Outlook.pst", "message"));
  }
  if (ost) {
    EXPECT_NE(std::find(names.begin(), names.end(), ost->filename().string()), names.end())
        << ::testing::PrintToString(failures);
  }
  // The full search read every message of every archive but A: the body
  // of each writer-built message holds its subject, and the sample PST's
  // subject hits are among its full-message hits.
  EXPECT_EQ(full_archives, distinct - 1);
  EXPECT_FALSE(full_by_archive.contains("a.pst"));
  EXPECT_EQ(full_by_archive["b.pst"], (std::multiset<std::string>{"zebraword plan of B"}));
  for (const auto& subject : hits_by_archive["Outlook.pst"])
    EXPECT_TRUE(full_by_archive["Outlook.pst"].contains(subject)) << subject;
  EXPECT_TRUE(full_status.starts_with("Search complete: ") || full_status.starts_with("Search finished with incomplete"))
      << full_status;
  EXPECT_TRUE(only_b);
  EXPECT_TRUE(oldest_first);
  EXPECT_TRUE(shift_marked);
  EXPECT_TRUE(not_fitting.empty()) << ::testing::PrintToString(not_fitting);
  EXPECT_TRUE(preview_b);
  EXPECT_EQ(preview_source, "b.pst");
  EXPECT_TRUE(split_left);
  EXPECT_TRUE(split_right);
  EXPECT_TRUE(preview_opened);
  // Every hit of every archive is a row (A's two and B's one even when the
  // samples are left out).
  std::size_t hits_total = 0;
  for (const auto& [name, hits] : hits_by_archive) hits_total += hits.size();
  EXPECT_GE(hits_total, 3u);
  EXPECT_GE(shown_all, hits_total);
  EXPECT_EQ(shown_filtered, 1u);
  EXPECT_EQ(marks_after_query_space, 0u);
  EXPECT_TRUE(box_unmarked) << "a click on a result's mark box unmarks it";
  EXPECT_TRUE(box_marked) << "a second click marks it again";
  // The EML files: one folder per archive, each message once; Python's
  // email reads them back with their subjects, sha256sum their sidecars.
  std::multiset<std::string> eml_subjects;
  for (const auto& e : fs::recursive_directory_iterator(eml_dir))
    if (e.path().extension() == ".eml") {
      auto d = archive_search::testing::described_files({e.path()});
      ASSERT_EQ(d.size(), 1u) << e.path();
      eml_subjects.insert(d[0].substr(0, d[0].find('\t')));
      // The sidecar's line names the file beside it: sha256sum's hash of it.
      std::ifstream side(e.path().string() + ".sha256");
      std::string line;
      std::getline(side, line);
      EXPECT_EQ(line, archive_search::testing::peer_output("sha256sum", {e.path().string()}).value_or("").substr(0, 64) +
                          " *" + e.path().filename().string())
          << e.path();
    }
  std::multiset<std::string> all_hits;
  for (const auto& [name, subjects] : hits_by_archive) all_hits.insert(subjects.begin(), subjects.end());
  if (platform::system_tool_path("python3")) {
    EXPECT_EQ(eml_subjects, all_hits);
  }
  EXPECT_TRUE(fs::is_directory(eml_dir / "b.pst"));
  EXPECT_TRUE(fs::exists(eml_dir / "manifest.csv"));
  EXPECT_TRUE(started_full);
  const std::string manifest_sha =
      archive_search::testing::peer_output("sha256sum", {(eml_dir / "manifest.csv").string()}).value_or("").substr(0, 64);
  EXPECT_EQ(eml_status, fmt::format("Exported {} message(s) to {} (one subfolder per PST, manifest.csv written).  "
                                    "\u00b7  Manifest SHA-256: {}",
                                    eml_subjects.size(), eml_dir.string(), manifest_sha));
  EXPECT_EQ(handed, std::vector<std::string>{platform::desktop_opener_path().string() + " " + eml_dir.string()});
  // The marked one in the PST, as readpst reads it.
  EXPECT_NE(pst_status.find(pst_out.string()), std::string::npos) << pst_status;
  if (platform::system_tool_path("readpst")) {
    auto rp = archive_search::testing::readpst_described(pst_out, env.dir() / "rp");
    ASSERT_EQ(rp.size(), 1u);
    EXPECT_TRUE(rp[0].starts_with("zebraword plan of B\talice@example.com\t")) << rp[0];
  }
  // Custody: A's log names each archive added; B's the open from the search.
  ASSERT_TRUE(a_sha && b_sha);
  bool verified = true;
  const std::string a_log = custody_text(*a_sha, verified);
  EXPECT_NE(a_log.find("\t" + eml_dir.string() + "\texported=" +
                       std::to_string(eml_subjects.size()) + " not_exported=0 format=eml manifest_sha256=" + manifest_sha),
            std::string::npos)
      << a_log;
  EXPECT_NE(a_log.find("\t" + b.path.string() + "\tmessages=2 scope_after_add=["), std::string::npos) << a_log;
  const std::string b_log = custody_text(*b_sha, verified);
  EXPECT_TRUE(has_line(b_log, "CROSS_PST_OPEN_ARCHIVE",
                       fmt::format("\t{}\tfolder_idx={} node_id=0x{:08X}", b.path.string(), b_folder,
                                   b.node_of.at("zebraword plan of B"))))
      << b_log;
  // The full search over every archive but A, in A's log.
  EXPECT_EQ(body_scan_status, fmt::format("Scanning message bodies across {} archive(s)...", distinct - 1));
  EXPECT_EQ(status_after_scan, full_status);
  EXPECT_TRUE(has_line(a_log, "CROSS_PST_BODY_SCAN",
                       fmt::format("\t{}\tarchives={} keywords=[zebraword, message] "
                                   "fields=subject+body+from/to+attachment_names",
                                   body_scan_names, distinct - 1)))
      << a_log;
  EXPECT_TRUE(has_line(a_log, "MARK_MESSAGE", "\tnode_id=" + std::to_string(b.node_of.at("zebraword plan of B")) +
                                                  "\tfrom=r-iri-search archive=" + b.path.string()))
      << a_log;
  // The archives of an export in the order their indexes finished.
  EXPECT_NE(a_log.find(fmt::format("\t{}\tscope=Export {} visible messages count={} format=eml archives=",
                                   eml_dir.string(), shown_all, shown_all)),
            std::string::npos)
      << a_log;
  EXPECT_TRUE(has_line(a_log, "CROSS_PST_EXPORT_BEGIN",
                       "\t" + pst_out.string() +
                           "\tscope=Export 1 marked messages count=1 format=pst archives=1 sources=[b.pst]"))
      << a_log;
  // B's mark, made while B was not open, in B's own marks file.
  ASSERT_EQ(b_marks_file.kind, marks::LoadKind::Accepted);
  EXPECT_EQ(b_marks_file.file.marked_node_ids, (std::vector<std::uint32_t>{b.node_of.at("zebraword plan of B")}));
  // Each added archive's own log records it was searched with the open
  // one: target the archive open then, the scope ending with itself.
  auto indexed_with = [&](const std::string& log, const std::string& self) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("\tCROSS_PST_INDEXED_WITH\t") != std::string::npos &&
          line.find("\t" + a.path.string() + "\tscope=[") != std::string::npos &&
          line.ends_with(self + "]"))
        return true;
    return false;
  };
  EXPECT_TRUE(indexed_with(b_log, "b.pst")) << b_log;
  if (outlook) {
    const auto sha = integrity::sha256_file_hex(*outlook);
    ASSERT_TRUE(sha);
    // Its segment is this run's own, open until the program seals it.
    bool own_open = true;
    const std::string log = custody_text(*sha, own_open);
    EXPECT_TRUE(indexed_with(log, "Outlook.pst")) << log;
  }
  EXPECT_TRUE(verified);
  if (outlook_snap) outlook_snap->expect_unchanged();
  if (ost_snap) ost_snap->expect_unchanged();
}
