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

#include "lib/integrity/custody_log.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "lib/platform/tool_paths.hpp"
#include "src/archive_search/tests/peer_read.hpp"
#include "src/feature_links/loose_list_links.hpp"
#include "src/feature_links/find_links.hpp"
#include "src/features/marks/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/marks/marks_file.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/marks/parked_marks.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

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

// A click where `where` says in the window `win` gives, once both are
// there, with `mods` (Shift, Ctrl) held around it: the pointer moves there
// first, and a few frames pass after.
void marks_click(halvoren::testing::WindowDriver& d, const std::function<SDL_Window*()>& win,
                 const std::function<std::optional<ImVec2>()>& where, Uint16 mods = KMOD_NONE) {
  std::optional<ImVec2> at;
  d.wait_until("a control to click was not drawn", [&] { return win() && (at = where()).has_value(); });
  SDL_Window* w = win();
  const int x = static_cast<int>(at->x), y = static_cast<int>(at->y);
  if (mods & KMOD_LSHIFT) d.key_edge(SDL_SCANCODE_LSHIFT, true, KMOD_LSHIFT, w);
  if (mods & KMOD_LCTRL) d.key_edge(SDL_SCANCODE_LCTRL, true, KMOD_LCTRL, w);
  d.move_to(w, x, y);
  d.frames(2);
  d.click_at(w, x, y);
  d.frame();
  if (mods & KMOD_LSHIFT) d.key_edge(SDL_SCANCODE_LSHIFT, false, KMOD_NONE, w);
  if (mods & KMOD_LCTRL) d.key_edge(SDL_SCANCODE_LCTRL, false, KMOD_NONE, w);
  d.frames(3);
}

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

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "marks-stuck";

  // What the run saw.
  std::size_t after_box = 0, after_range = 0, after_space = 0, marked_only_rows = 0, after_all = 0;
  std::uint32_t badge_in_b = 0, badge_back_in_a = 0, badge_with_folder = 0;
  std::size_t restored = 0, loose_marked = 0, window_rows = 0, searched_rows = 0, filtered_rows = 0;
  std::vector<std::string> crowded_in;
  std::size_t after_unmark = 0, after_undo = 0;
  std::string clipboard, previewed_subject;
  bool opened_parked = false, filtered_all_attached = true;
  std::optional<std::string> sha_a, sha_b;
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

  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    marks::MarksHub& hub = *app.registry().find<marks::MarksHub>();
    marks_feature::MarksFeature& feature = *app.registry().find<marks_feature::MarksFeature>();
    auto& review = marks_feature::review_of(feature);
    const auto& spots = marks_feature::spots_of(feature);
    const auto& reader = d.store_reading();
    auto badge = [&] { return app.registry().rail_status(app.state()).marked_count; };
    auto main_win = [&] { return d.main_window(); };
    auto marked_win = [&] { return d.window_titled(uicore::translate("Halvoren · Marked emails")); };
    // A spot of the Marked emails window, once drawn.
    using Spot = marks_feature::MarkedSpots::Spot;
    auto spot = [&](std::function<Spot(const marks_feature::MarkedSpots&)> f) {
      return [&, f]() -> std::optional<ImVec2> {
        const auto s = f(spots);
        if (s.x == 0 && s.y == 0) return std::nullopt;
        return ImVec2(s.x, s.y);
      };
    };
    auto in_marked = [&](std::function<Spot(const marks_feature::MarkedSpots&)> f) { marks_click(d, marked_win, spot(f)); };
    // The mark box / the row of the shown line `pos` of the store list.
    auto box = [&](std::size_t pos) {
      return [&, pos]() -> std::optional<ImVec2> {
        const auto& s = reader.mark_spots;
        if (pos >= s.size()) return std::nullopt;
        return ImVec2(s[pos].x, s[pos].y);
      };
    };
    auto row = [&](std::size_t pos) {
      return [&, pos]() -> std::optional<ImVec2> {
        const auto& s = reader.message_spots;
        if (pos >= s.size()) return std::nullopt;
        return ImVec2(s[pos].x + 60, s[pos].y);
      };
    };
    auto marked_only_toggle = [&]() -> std::optional<ImVec2> {
      const auto& t = reader.marked_only_toggle;
      if (t.x == 0) return std::nullopt;
      return ImVec2(t.x, t.y);
    };
    auto open_marks = [&] { return hub.open.marked.size(); };
    auto open_store = [&](const fs::path& path) {
      d.open_file(path);
      d.wait_until("the store " + path.filename().string() + " did not open", [&] {
        const auto& ev = app.context().store();
        return ev.path == path && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx &&
               hub.open.source_sha256.has_value();
      });
    };
    auto open_inbox = [&] {
      d.pick_folder("Inbox");
      d.wait_until("the Inbox's mark boxes were not drawn", [&] {
        const auto& v = app.context().store().view;
        return !v.loading && !v.message_rows.empty() && reader.mark_spots.size() == v.message_rows.size();
      });
    };
    auto shot = [&](const std::string& name, const std::string& key = {}) {
      d.frames(3);
      d.screenshot(name, key);
    };
    auto press = [&](SDL_Scancode sc, Uint16 mods = KMOD_NONE) {
      d.chord(mods, sc);
      d.frames(2);
    };
    // Text typed into the Marked emails window, after a frame.
    auto type_in_marked = [&](const std::string& text) {
      d.frame();
      d.type(text, marked_win());
      d.frames(3);
    };

    // Store A: box, Shift+click, Space, marked-only, Ctrl+A.
    open_store(a);
    open_inbox();
    sha_a = hub.open.source_sha256;
    marks_click(d, main_win, box(0));
    after_box = open_marks();
    marks_click(d, main_win, row(2));
    marks_click(d, main_win, row(4), KMOD_LSHIFT);
    after_range = open_marks();
    // The selected row is line 2: Down to line 3 and Space unmarks it.
    press(SDL_SCANCODE_DOWN);
    // Space again after 60 frames while the marks did not change, as an
    // examiner presses again when a press was not taken.
    d.chord_until(KMOD_NONE, SDL_SCANCODE_SPACE, "Space did not change the marks", [&] { return open_marks() != after_range; });
    d.frames(2);
    after_space = open_marks();
    marks_click(d, main_win, marked_only_toggle);
    d.wait_until("the marked-only list was not shown", [&] { return reader.message_spots.size() == 3; });
    shot("marks-store-marked-only");
    marked_only_rows = reader.message_spots.size();
    marks_click(d, main_win, [&]() -> std::optional<ImVec2> {
      return ImVec2(reader.marked_only_toggle.x, reader.marked_only_toggle.y);
    });
    d.wait_until("the whole list was not shown again", [&] { return reader.message_spots.size() == 6; });
    marks_click(d, main_win, row(0));
    press(SDL_SCANCODE_A, KMOD_LCTRL);
    after_all = open_marks();
    shot("marks-store-list");
    // Store B: A is parked; one mark here.
    open_store(b);
    open_inbox();
    sha_b = hub.open.source_sha256;
    marks_click(d, main_win, box(1));
    badge_in_b = badge();
    // Back to A: its marks come back.
    open_store(a);
    restored = open_marks();
    badge_back_in_a = badge();
    open_inbox();
    shot("marks-store-restored");
    if (folder) {
      d.open_folder(*folder);
      d.wait_loose_read();
      d.wait_until("the folder's mark boxes were not drawn", [&] { return hub.loose && !loose_boxes(app).empty(); });
      marks_click(d, main_win, [&]() -> std::optional<ImVec2> {
        const auto boxes = loose_boxes(app);
        if (boxes.empty()) return std::nullopt;
        return ImVec2(boxes[0].x, boxes[0].y);
      });
      loose_marked = hub.loose->store.marked.size();
      badge_with_folder = badge();
      shot("marks-loose-list");
    }
    // MARKED on the rail.
    d.click_rail_until("marked", "MARKED did not open the Marked emails window", [&] { return marked_win() != nullptr; }, 1200, 40);
    d.wait_until("the Marked emails window did not list the marks", [&] {
      return marked_win() && !review.locate && !review.rows.empty() &&
             review.rows.size() + review.unlocated.size() == review.marked_total;
    });
    shot("marks-window", "marked_emails");
    window_rows = review.rows.size();
    // Every language: nothing runs into its neighbour at this size.
    d.each_language([&](const std::string& lang) {
      if (spots.crowded) crowded_in.push_back(lang);
      if (lang == "de" || lang == "ru" || lang == "ja") d.screenshot("marks-window-" + lang, "marked_emails");
    }, 5);
    d.frames(4);
    // A search typed into the box.
    in_marked([](const auto& s) { return s.search; });
    type_in_marked("Alpha message 4");
    d.wait_until("the search did not narrow the list", [&] { return review.view_keys.size() == 1; });
    searched_rows = review.view_keys.size();
    shot("marks-window-search", "marked_emails");
    // The search cleared, the attachments chip chosen.
    in_marked([](const auto& s) { return s.clear_search; });
    d.wait_until("the search was not cleared", [&] { return review.search_text.empty(); });
    in_marked([](const auto& s) { return s.attachments_chip; });
    d.wait_until("the attachments chip was not chosen", [&] { return review.attachments_only; });
    filtered_rows = review.view_keys.size();
    for (std::size_t i : review.view_rows) filtered_all_attached = filtered_all_attached && review.rows[i].has_attachments;
    shot("marks-window-filter", "marked_emails");
    in_marked([](const auto& s) { return s.attachments_chip; });
    // A row previewed.
    in_marked([](const auto& s) { return s.rows.empty() ? Spot{} : s.rows[0]; });
    d.wait_until("no row was previewed", [&] { return review.previewed.has_value(); });
    previewed_subject = review.rows[review.row_index.at(*review.previewed)].subject;
    shot("marks-window-preview", "marked_emails");
    // Two rows ticked (their boxes), copied as CSV, unmarked, and Undo.
    in_marked([](const auto& s) { return s.ticks.size() < 2 ? Spot{} : s.ticks[0]; });
    in_marked([](const auto& s) { return s.ticks.size() < 2 ? Spot{} : s.ticks[1]; });
    in_marked([](const auto& s) { return s.copy_csv; });
    clipboard = d.clipboard();
    // Undo is offered ten seconds; a slow machine may spend them.
    review.removal_notice_for = std::chrono::minutes(10);
    in_marked([](const auto& s) { return s.unmark; });
    d.wait_until("the ticked rows were not unmarked", [&] { return review.rows.size() == window_rows - 2; });
    after_unmark = review.rows.size();
    shot("marks-window-removed", "marked_emails");
    in_marked([](const auto& s) { return s.undo; });
    d.wait_until("Undo did not bring the rows back", [&] { return !review.locate && review.rows.size() == window_rows; });
    after_undo = review.rows.size();
    // Every marked email exported to one PST; "Show output" beside the
    // export's text hands the PST to the desktop. A folder of loose
    // messages is never combined with archives in one export, so where the
    // samples gave one, the first archive's chip is chosen and its rows
    // shown are exported (the chip is chosen again after, for all rows).
    const auto export_scope = folder ? marks_feature::MarkedExportScope::Shown : marks_feature::MarkedExportScope::All;
    auto first_archive_chip = [](const auto& s) { return s.archive_chips.empty() ? Spot{} : s.archive_chips[0]; };
    if (folder) {
      in_marked(first_archive_chip);
      d.wait_until("the archive chip was not chosen", [&] { return review.archive_filter.has_value(); });
    }
    d.dialogs().push_answer(exported_pst);
    in_marked([](const auto& s) { return s.export_button; });
    in_marked([export_scope](const auto& s) {
      for (const auto& c : s.export_choices)
        if (c.scope == export_scope) return c.pst;
      return Spot{};
    });
    d.wait_until("the marked emails were not exported",
                 [&] { return !review.export_rx && review.export_output == exported_pst; }, std::chrono::seconds(300));
    in_marked([](const auto& s) { return s.show_output; });
    d.wait_until("the output was not shown", [&] {
      std::lock_guard lk(launched_mu);
      return !launched.empty();
    });
    shot("marks-window-exported", "marked_emails");
    exported_crowded = spots.crowded;
    if (folder) {
      in_marked(first_archive_chip);
      d.wait_until("the archive chip was not cleared", [&] { return !review.archive_filter.has_value(); });
    }
    // A row of the parked store B: its row found by a search, Open in viewer.
    in_marked([](const auto& s) { return s.search; });
    type_in_marked("bravo");
    d.wait_until("the search for bravo did not narrow the list", [&] { return review.view_keys.size() == 1; });
    in_marked([](const auto& s) { return s.rows.empty() ? Spot{} : s.rows[0]; });
    in_marked([](const auto& s) { return s.open_previewed; });
    d.wait_until("the parked store's email was not opened", [&] {
      const auto& ev = app.context().store();
      return ev.path && marks::same_archive_path(*ev.path, b) && ev.state == browser::PstOpenState::StoreOpen &&
             ev.view.selected_message && !ev.view.loading && app.context().sha256().has_value();
    }, std::chrono::seconds(300));
    const auto& v = app.context().store().view;
    opened_parked = v.message_rows[*v.selected_message].subject == "Bravo message 1";
    shot("marks-opened-parked");
  }, 60000);
  EXPECT_EQ(code, 0);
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
  store_views::testing::WindowTestEnv env;
  const fs::path enron = *samples / "pst/npm-pst-extractor/enron.pst";
  const fs::path tika = *samples / "pst/tika/testPST.pst";
  auto snap_enron = halvoren::testing::EvidenceSnapshot::take(enron);
  auto snap_tika = halvoren::testing::EvidenceSnapshot::take(tika);
  const fs::path pst = env.dir() / "out" / "marked.pst";
  const fs::path eml = env.dir() / "out" / "eml";
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "marks-export-stuck";
  // Subjects marked in each archive, as the Find window listed them.
  std::multiset<std::string> enron_subjects, tika_subjects;
  std::optional<std::string> tika_sha;
  std::uint64_t total = 0;
  std::string pst_message;

  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& review = marks_feature::review_of(*app.registry().find<marks_feature::MarksFeature>());
    const auto& spots = marks_feature::spots_of(*app.registry().find<marks_feature::MarksFeature>());
    feature_links::FindLinks& find = *app.registry().find<feature_links::FindLinks>();
    auto find_win = [&] { return d.window_titled(uicore::translate("Halvoren · Find in Archive")); };
    auto marked_win = [&] { return d.window_titled(uicore::translate("Halvoren · Marked emails")); };
    auto find_spot = [&](std::function<feature_links::FindLinks::Spot(const feature_links::FindLinks::Spots&)> f) {
      return [&, f]() -> std::optional<ImVec2> {
        const auto s = f(find.spots());
        if (s.x == 0 && s.y == 0) return std::nullopt;
        return ImVec2(s.x, s.y);
      };
    };
    // The Export button, while no export runs.
    auto export_button = [&]() -> std::optional<ImVec2> {
      const auto s = spots.export_button;
      if (s.x == 0 || review.export_rx) return std::nullopt;
      return ImVec2(s.x, s.y);
    };
    // The "All marked" entry's format button of the open Export drop-down.
    auto all_marked = [&](bool as_pst) {
      return [&, as_pst]() -> std::optional<ImVec2> {
        for (const auto& c : spots.export_choices)
          if (c.scope == marks_feature::MarkedExportScope::All) {
            const auto s = as_pst ? c.pst : c.eml;
            return ImVec2(s.x, s.y);
          }
        return std::nullopt;
      };
    };
    auto export_all = [&](bool as_pst, const fs::path& to) {
      marks_click(d, marked_win, export_button);
      if (as_pst) {
        d.frames(3);
        d.screenshot("marks-export-menu", "marked_emails");
      }
      marks_click(d, marked_win, all_marked(as_pst));
      d.wait_until("the export to " + to.filename().string() + " did not end",
                   [&] { return !review.export_rx && review.export_output == to; }, std::chrono::seconds(300));
    };
    // `archive` opened, `word` searched in Find in Archive and every hit
    // marked there (Ctrl+A in its list).
    auto search_and_mark = [&](const fs::path& archive, const std::string& word, std::multiset<std::string>& into) {
      d.open_file(archive);
      d.wait_until(archive.filename().string() + " did not open", [&] {
        const auto& ev = app.context().store();
        return ev.path == archive && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx &&
               app.context().sha256().has_value();
      });
      d.chord(KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F);
      d.frames(2);
      marks_click(d, find_win, find_spot([](auto& s) { return s.query; }));
      d.chord(KMOD_LCTRL, SDL_SCANCODE_A, find_win());
      d.frames(2);
      d.type(word, find_win());
      d.frames(3);
      d.chord(KMOD_NONE, SDL_SCANCODE_RETURN, find_win());
      d.frames(2);
      d.wait_until("the search for " + word + " found nothing", [&] {
        const auto s = find.searched();
        return s && s->query == word && !s->shown.empty();
      });
      marks_click(d, find_win, [&]() -> std::optional<ImVec2> {
        const auto rows = find.spots().rows;
        if (rows.empty()) return std::nullopt;
        return ImVec2(rows[0].x, rows[0].y);
      });
      d.chord(KMOD_LCTRL, SDL_SCANCODE_A, find_win());
      d.frames(2);
      const auto searched = find.searched();
      for (const auto& subject : searched->shown) into.insert(subject);
    };
    search_and_mark(enron, "trip", enron_subjects);
    search_and_mark(tika, "feature", tika_subjects);
    tika_sha = app.context().sha256();
    // Find in Archive closed by its Close button; MARKED on the rail (a
    // click that only gives the main window the focus is made again).
    marks_click(d, find_win, find_spot([](auto& s) { return s.close; }));
    d.click_rail_until("marked", "MARKED did not open the Marked emails window", [&] { return marked_win() != nullptr; }, 1200, 40);
    d.wait_until("the Marked emails window did not list the marks", [&] {
      return marked_win() && !review.locate && review.marked_total > 0 && review.rows.size() == review.marked_total;
    }, std::chrono::seconds(300));
    total = review.marked_total;
    // Export → "All marked": one PST, then EML files.
    d.dialogs().push_answer(pst);
    d.dialogs().push_answer(eml);
    export_all(true, pst);
    pst_message = review.export_message.text();
    d.frames(3);
    d.screenshot("marks-exported-pst", "marked_emails");
    export_all(false, eml);
  }, 60000);
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(HasFailure()) << "the steps did not all run";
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
