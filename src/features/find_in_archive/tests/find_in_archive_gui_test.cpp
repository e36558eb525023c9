// Find in Archive through the program's own input, under Xvfb: a store
// written by the PST writer is opened with Ctrl+O (a fake file dialog);
// Ctrl+Shift+F opens the window in its own OS window at 1440 x 900, which
// refuses 700 x 400; two words typed and Enter run the search on the job
// board; the hits equal the messages the store was written with; the
// result filter narrows them, the order changes from the View menu, Space
// and Shift+Down mark hits, the preview switches to Formatted, a double
// click shows the message in the main window, and the shown hits are
// exported as EML files through a fake folder dialog. Then the aspose
// sample OST is opened and a subject-only search is compared with the
// subjects the peer readers recorded for it. Screenshots go to the test
// artefacts; the
// custody lines are checked and the evidence files are unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/archive_search/tests/peer_read.hpp"
#include "src/archive_search/text_fold.hpp"
#include "src/features/find_in_archive/register.hpp"
#include "src/features/find_in_archive/tests/find_steps.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/marks/marks_hub.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// Inbox: subjects with "zebraword" (one with an HTML body), one with
// "quokka" only in its body, two with neither; Archive: one more hit.
struct Written {
  fs::path path;
  std::multiset<std::string> hit_subjects;
};
Written write_store(const fs::path& dir) {
  writer::FixtureStore store;
  store.display_name("Findings");
  const auto inbox = store.folder("Inbox");
  const auto archive = store.folder("Archive");
  Written w;
  const std::uint64_t base = 133000000000000000ull;
  struct M {
    const char* subject;
    const char* body;
    bool html;
    bool hit;
    bool in_archive;
  };
  const M ms[] = {
      {"zebraword invoice", "Body.", false, true, false},
      {"Quarterly numbers", "the quokka report is late", false, true, false},
      {"Lunch plans", "Nothing to see.", false, false, false},
      {"Re: zebraword follow-up", "Second body.", true, true, false},
      {"Travel", "Flights booked.", false, false, false},
      {"ZEBRAWORD shouting", "Loud.", false, true, false},
      {"zebraword stored away", "Old.", false, true, true},
  };
  int i = 0;
  for (const M& m : ms) {
    writer::MessageSpec spec;
    spec.subject = m.subject;
    spec.sender_name = "Alice Example";
    spec.sender_email = "alice@example.com";
    spec.display_to = "Carol Target";
    spec.body_text = m.body;
    if (m.html) {
      const std::string html = "<html><body><p><b>zebraword</b> in bold</p></body></html>";
      spec.body_html = writer::Bytes(html.begin(), html.end());
    }
    spec.delivery_time = base + static_cast<std::uint64_t>(i++) * 36000000000ull;
    store.message(m.in_archive ? archive : inbox, spec);
    if (m.hit) w.hit_subjects.insert(m.subject);
  }
  w.path = dir / "findings.pst";
  store.save(w.path);
  return w;
}

// The aspose OST's subjects under each folder as the peer readers listed
// them: (folder leaf, subject).
std::multiset<std::pair<std::string, std::string>> peer_subjects_with(const std::string& file, const std::string& word) {
  std::multiset<std::pair<std::string, std::string>> out;
  for (const auto& cells : archive_search::testing::peer_message_rows(file)) {
    if (archive_search::fold_text(cells[2]).find(word) == std::string::npos) continue;
    out.insert({cells[0].substr(cells[0].rfind('/') + 1), cells[2]});
  }
  return out;
}

using archive_search::testing::described;
using archive_search::testing::described_files;
using archive_search::testing::peer_output;
using archive_search::testing::readpst_described;

}  // namespace

TEST(FindInArchiveGui, SearchMarkPreviewAndJumpThroughTheProgramsInput) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const Written store = write_store(env.dir());
  auto snap = halvoren::testing::EvidenceSnapshot::take(store.path);
  std::optional<fs::path> ost;
  if (auto samples = halvoren::testing::samples_dir(); samples && fs::is_regular_file(*samples / "ost/aspose/SampleOstFile.ost"))
    ost = *samples / "ost/aspose/SampleOstFile.ost";
  if (!ost) std::cout << halvoren::testing::kSamplesMissing << " (the sample OST part is left out)\n";
  std::optional<halvoren::testing::EvidenceSnapshot> ost_snap;
  if (ost) ost_snap = halvoren::testing::EvidenceSnapshot::take(*ost);

  const fs::path export_dir = env.dir() / "exported";
  // enron.pst: a subject search, every hit marked, the marked hits into one
  // PST and the shown ones as files, both read back by the peers.
  std::optional<fs::path> enron;
  if (auto samples = halvoren::testing::samples_dir();
      ost && samples && fs::is_regular_file(*samples / "pst/npm-pst-extractor/enron.pst"))
    enron = *samples / "pst/npm-pst-extractor/enron.pst";
  std::optional<halvoren::testing::EvidenceSnapshot> enron_snap;
  const fs::path enron_pst = env.dir() / "handed-over" / "enron-trip.pst";
  const fs::path enron_eml = env.dir() / "handed-over" / "eml";
  if (enron) enron_snap = halvoren::testing::EvidenceSnapshot::take(*enron);

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "find-stuck";
  find_in_archive::testing::FindSteps f{d};
  using Pick = find_in_archive::testing::FindSteps::Pick;
  auto state = [&]() -> find_in_archive::FindState& { return f.state(); };
  auto spots = [&]() -> const find_in_archive::FindSpots& { return f.feature().spots; };
  auto in_find = [&](SDL_Scancode sc, Uint16 mods = KMOD_NONE) { d.chord(mods, sc, f.find_win()); };
  // The search ended, its query line `word` (any, when none is named).
  auto finished = [&](const std::string& word) {
    d.wait_until("the search for \"" + word + "\" did not end", [&] {
      const auto& s = state();
      return !s.running && !s.events && !s.last_query.empty() && (word.empty() || s.last_query == word);
    }, f.long_job);
  };
  auto export_ended = [&](const fs::path& to) {
    d.wait_until("the export to " + to.filename().string() + " did not end", [&] {
      const auto& s = state();
      return !s.exporting && !s.export_events && s.last_export == to;
    }, f.long_job);
  };
  auto shot = [&](const std::string& name) { d.screenshot(name, std::string(find_in_archive::kWindowKey)); };

  // What the run saw.
  std::string no_evidence_status;
  int width = 0, height = 0, shrunk_w = 0, shrunk_h = 0;
  std::multiset<std::string> found;
  std::size_t filtered = 0, marked_after_space = 0, marked_after_range = 0;
  bool marks_cleared = false;
  std::vector<std::string> subject_order, subject_order_up;
  bool preview_loaded = false, formatted_shown = false, jumped = false;
  std::uint32_t jumped_node = 0;
  std::multiset<std::pair<std::string, std::string>> ost_found, ost_peer;
  std::map<std::uint32_t, archive_search::SearchHit> ost_hits;  // by node id, as the search sent them
  std::vector<std::uint32_t> ost_filtered_all, ost_filtered_few, ost_filtered_expected;
  std::vector<std::pair<std::uint32_t, std::string>> ost_few_rows;
  std::size_t ost_few_total = 0, ost_few_kept = 0;
  std::optional<std::string> sha;
  std::string export_status;
  std::size_t enron_hits = 0, enron_marked = 0;
  std::string enron_pst_status;
  std::optional<std::string> enron_sha;
  if (ost) ost_peer = peer_subjects_with("ost/aspose/SampleOstFile.ost", "email");

  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto open_marks = [&] { return app.registry().find<marks::MarksHub>()->open.marked.size(); };
    // Nothing open: Ctrl+Shift+F says so and opens nothing.
    d.chord(KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F);
    d.frames(2);
    no_evidence_status = app.state().status_text.text();
    if (f.find_win() || state().open) no_evidence_status += " (but the window opened)";
    // The store by Ctrl+O.
    f.open_store(store.path);
    sha = app.context().sha256();
    // Ctrl+Shift+F: the window at 1440 x 900; 700 x 400 is refused.
    f.open_find();
    d.on_program_thread([&] {
      SDL_Window* w = f.find_win();
      SDL_GetWindowSize(w, &width, &height);
      SDL_SetWindowSize(w, 700, 400);
      SDL_GetWindowSize(w, &shrunk_w, &shrunk_h);
      SDL_SetWindowSize(w, width, height);
    });
    d.frames(2);
    shot("find-empty");
    // Two words and Enter.
    f.click([](const auto& s) { return s.query; }, "the query box");
    d.type("zebraword quokka", f.find_win());
    d.frames(2);
    in_find(SDL_SCANCODE_RETURN);
    finished("");
    for (std::size_t i = 0; i < state().hits->size(); ++i) found.insert(find_in_archive::shown_hit(state(), i).subject);
    shot("find-results");
    // The result filter, then cleared.
    f.click([](const auto& s) { return s.filter; }, "the result filter");
    d.type("stored", f.find_win());
    d.wait_until("the filter did not narrow the hits", [&] { return state().visible.size() == 1; });
    filtered = state().visible.size();
    f.click([](const auto& s) { return s.clear_filter; }, "the filter's clear button");
    d.wait_until("the filter was not cleared", [&] { return state().visible.size() == store.hit_subjects.size(); });
    // Order by subject from the sort menu (ascending), then "Ascending
    // order" unticked (descending).
    f.click([](const auto& s) { return s.view_menu; }, "the View menu");
    f.click([](const auto& s) { return s.sort_items[3]; },
            "the subject order");
    d.wait_until("the hits were not ordered by subject", [&] {
      return state().order == find_in_archive::HitOrder::Subject && state().oldest_first && state().visible_key.has_value();
    });
    for (std::size_t i : state().visible) subject_order_up.push_back(find_in_archive::shown_hit(state(), i).subject);
    f.click([](const auto& s) { return s.view_menu; }, "the View menu");
    d.wait_until("the View menu did not open", [&] { return spots().sort_ascending.x > 0; });
    shot("find-sort-menu");
    f.click([](const auto& s) { return s.sort_ascending; }, "Ascending order");
    d.wait_until("the order did not turn", [&] {
      return state().order == find_in_archive::HitOrder::Subject && !state().oldest_first && state().visible_key.has_value();
    });
    f.click([](const auto& s) { return s.view_menu; }, "the View menu");  // the menu closed
    for (std::size_t i : state().visible) subject_order.push_back(find_in_archive::shown_hit(state(), i).subject);
    // Marks: select the first row, Space, then Shift+Down.
    f.click_at([&] { return f.row(0); }, "the first row");
    in_find(SDL_SCANCODE_SPACE);
    marked_after_space = open_marks();
    in_find(SDL_SCANCODE_DOWN, KMOD_LSHIFT);
    marked_after_range = open_marks();
    shot("find-marked");
    // The hit with an HTML body: its preview, then Formatted.
    auto html_row = [&]() -> std::optional<ImVec2> {
      const auto& s = state();
      for (std::size_t p = 0; p < s.visible.size(); ++p)
        if (find_in_archive::shown_hit(s, s.visible[p]).subject == "Re: zebraword follow-up") return f.row(p);
      return std::nullopt;
    };
    f.click_at(html_row, "the HTML hit's row");
    d.wait_until("the preview did not load", [&] {
      const auto& s = state();
      return s.preview && s.selected && s.preview->node_id == s.selected->node_id;
    });
    preview_loaded = state().preview->subject == "Re: zebraword follow-up";
    f.click([](const auto& s) { return s.formatted_view; }, "Formatted");
    d.wait_until("Formatted was not shown", [&] { return state().preview_view == 1; });
    formatted_shown = true;
    shot("find-preview-formatted");
    f.click([](const auto& s) { return s.text_view; }, "Text");
    // A double click on that hit: the main window selects and shows it.
    jumped_node = state().selected->node_id;
    f.double_click_at(html_row, "the HTML hit's row");
    d.wait_until("the main window did not show the hit", [&] {
      const auto& v = app.context().store().view;
      return !v.loading && v.selected_message && *v.selected_message < v.message_rows.size() &&
             v.message_rows[*v.selected_message].node_id == jumped_node;
    });
    jumped = true;
    d.screenshot("find-jump-main");
    // The mark menu: the two marks cleared, so the export menu exports every
    // shown hit.
    f.click([](const auto& s) { return s.mark_menu; }, "the mark menu");
    d.wait_until("the mark menu did not open", [&] { return spots().clear_marks.x > 0; });
    shot("find-mark-menu");
    f.click([](const auto& s) { return s.clear_marks; }, "Clear marks");
    d.wait_until("the marks were not cleared", [&] { return open_marks() == 0; });
    marks_cleared = open_marks() == 0;
    // Export the shown hits as EML files into a folder from the dialog.
    d.dialogs().push_answer(export_dir);
    f.click([](const auto& s) { return s.export_menu; }, "the export menu");
    f.click([](const auto& s) { return s.export_eml; }, "the EML export");
    d.wait_until("the export did not end", [&] {
      const auto& s = state();
      return !s.exporting && !s.export_events && s.last_export.has_value();
    }, f.long_job);
    export_status = state().export_status;
    shot("find-exported");
    // The sample OST: subjects only, compared with the peer readers' list.
    if (ost) {
      f.open_store(*ost, false);
      d.chord(KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F);
      d.wait_until("Find in Archive is not open", [&] { return f.find_win() && spots().options_button.x > 0; });
      f.click([](const auto& s) { return s.options_button; }, "Search options");
      for (std::size_t box : {1, 2, 3})
        f.click([box](const auto& s) { return s.option_boxes[box]; }, "a search option");
      f.click([](const auto& s) { return s.options_done; }, "Done");
      d.wait_until("the options did not close", [&] { return !state().options_open; });
      f.search("email");
      for (std::size_t i = 0; i < state().hits->size(); ++i) {
        const auto h = find_in_archive::shown_hit(state(), i);
        ost_found.insert({h.folder, h.subject});
        ost_hits[h.node_id] = h;
      }
      shot("find-sample-ost");
      // The result filter over the search's own texts, then cleared.
      auto filtered_by = [&](const std::string& word) {
        d.wait_until("the filter \"" + word + "\" was not worked out", [&] {
          const auto& s = state();
          return s.visible_key && s.visible_key->filter == word && s.visible_key->hits == s.hits->size() && !s.order_events;
        }, f.long_job);
      };
      auto shown_nodes = [&] {
        std::vector<std::uint32_t> out;
        for (std::size_t i : state().visible) out.push_back(state().hits->node_id(i));
        return out;
      };
      const Pick filter = [](const auto& s) { return s.filter; }, clear = [](const auto& s) { return s.clear_filter; };
      f.click(filter, "the result filter");
      d.type("saqib", f.find_win());
      filtered_by("saqib");
      ost_filtered_all = shown_nodes();
      f.click(clear, "the filter's clear button");
      filtered_by("");
      // The same search keeping the texts of one hit only: the rows in view
      // are made again from their messages on jobs and the filter is worked
      // out on a job; both equal what the search's own texts gave.
      state().texts_kept = 1;
      f.click([](const auto& s) { return s.query; }, "the query box");
      in_find(SDL_SCANCODE_RETURN);
      d.frames(2);
      finished("email");
      ost_few_total = state().hits->size();
      f.click(filter, "the result filter");
      d.type("saqib", f.find_win());
      filtered_by("saqib");
      {
        ost_filtered_few = shown_nodes();
        // The frame's own rule over this list with every text the
        // first search sent (the workers' order of the hits differs
        // from run to run, so equal times may come in another order).
        const auto& s = state();
        for (std::size_t i : find_in_archive::order_hits(
                 *s.hits, *s.visible_key,
                 [&](std::size_t i) -> const archive_search::SearchHit& { return ost_hits.at(s.hits->node_id(i)); }))
          ost_filtered_expected.push_back(s.hits->node_id(i));
      }
      d.wait_until("the rows in view were not made again", [&] {
        const auto& s = state();
        const auto& sp = spots();
        if (sp.row_positions.empty() || s.rows_events) return false;
        for (std::size_t pos : sp.row_positions)
          if (pos >= s.visible.size() || !find_in_archive::hit_texts(s, s.visible[pos])) return false;
        return true;
      }, f.long_job);
      for (std::size_t pos : spots().row_positions) {
        const auto* h = find_in_archive::hit_texts(state(), state().visible[pos]);
        ost_few_rows.emplace_back(h->node_id, h->subject);
      }
      ost_few_kept = state().texts.size();
      shot("find-texts-made-again");
      state().texts_kept = find_in_archive::kTextsKept;
      f.click(clear, "the filter's clear button");
      filtered_by("");
    }
    if (enron) {
      f.open_store(*enron);
      enron_sha = app.context().sha256();
      d.chord(KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F);
      d.wait_until("Find in Archive is not open", [&] { return f.find_win() && spots().query.x > 0; });
      f.search("trip");
      enron_hits = state().visible.size();
      // Every hit marked by Ctrl+A in the list, then the marked ones into a PST.
      f.click_at([&] { return f.row(0); }, "the first row");
      in_find(SDL_SCANCODE_A, KMOD_LCTRL);
      enron_marked = open_marks();
      d.dialogs().push_answer(enron_pst);
      f.click([](const auto& s) { return s.export_menu; }, "the export menu");
      d.wait_until("the export menu did not open", [&] { return spots().export_pst.x > 0; });
      shot("find-export-menu");
      f.click([](const auto& s) { return s.export_pst; }, "the PST export");
      export_ended(enron_pst);
      enron_pst_status = state().export_status;
      shot("find-exported-pst");
      d.dialogs().push_answer(enron_eml);
      f.click([](const auto& s) { return s.export_menu; }, "the export menu");
      f.click([](const auto& s) { return s.export_eml; }, "the EML export");
      export_ended(enron_eml);
    }
  }, 60000);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(no_evidence_status, std::string(uicore::translate("Open a PST or OST first to search inside it.")));
  EXPECT_EQ(width, 1440);
  EXPECT_EQ(height, 900);
  EXPECT_GE(shrunk_w, 720);
  EXPECT_GE(shrunk_h, 440);
  EXPECT_EQ(found, store.hit_subjects);
  EXPECT_EQ(filtered, 1u);
  // Ascending bytes: "Q", "R", "Z", then lower-case subjects; unticked,
  // descending.
  EXPECT_EQ(subject_order_up, (std::vector<std::string>{"Quarterly numbers", "Re: zebraword follow-up",
                                                        "ZEBRAWORD shouting", "zebraword invoice",
                                                        "zebraword stored away"}));
  EXPECT_EQ(subject_order, (std::vector<std::string>{"zebraword stored away", "zebraword invoice", "ZEBRAWORD shouting",
                                                     "Re: zebraword follow-up", "Quarterly numbers"}));
  EXPECT_EQ(marked_after_space, 1u);
  EXPECT_EQ(marked_after_range, 2u);
  EXPECT_TRUE(marks_cleared);
  EXPECT_TRUE(preview_loaded);
  EXPECT_TRUE(formatted_shown);
  EXPECT_TRUE(jumped);
  if (ost) {
    EXPECT_FALSE(ost_peer.empty());
    EXPECT_EQ(ost_found, ost_peer);
    // Texts kept for one hit: the same hits, the same filtered list, the
    // rows in view made again with the subjects the search sent.
    EXPECT_EQ(ost_few_total, ost_found.size());
    EXPECT_FALSE(ost_filtered_all.empty());
    EXPECT_LT(ost_filtered_all.size(), ost_found.size());
    EXPECT_EQ(std::multiset<std::uint32_t>(ost_filtered_few.begin(), ost_filtered_few.end()),
              std::multiset<std::uint32_t>(ost_filtered_all.begin(), ost_filtered_all.end()));
    EXPECT_EQ(ost_filtered_few, ost_filtered_expected);
    ASSERT_FALSE(ost_few_rows.empty());
    EXPECT_LE(ost_few_kept, std::max<std::size_t>(1, ost_few_rows.size()));
    for (const auto& [node, subject] : ost_few_rows) {
      ASSERT_TRUE(ost_hits.contains(node)) << node;
      EXPECT_EQ(subject, ost_hits[node].subject) << node;
    }
  }
  // The export: one EML per hit, each with its sidecar, and the manifest.
  std::size_t emls = 0, sidecars = 0;
  if (fs::is_directory(export_dir))
    for (const auto& e : fs::directory_iterator(export_dir)) {
      emls += e.path().extension() == ".eml";
      sidecars += e.path().extension() == ".sha256";
    }
  EXPECT_EQ(emls, store.hit_subjects.size());
  EXPECT_EQ(sidecars, store.hit_subjects.size());
  EXPECT_TRUE(fs::exists(export_dir / "manifest.csv"));
  EXPECT_NE(export_status.find("5"), std::string::npos) << export_status;
  // Custody of the store: the start, the marks, the jump.
  ASSERT_TRUE(sha);
  std::string log;
  for (const auto& seg : integrity::custody_segment_paths(*sha)) {
    std::ifstream in(seg, std::ios::binary);
    log += std::string(std::istreambuf_iterator<char>(in), {});
    // Sealed when the next evidence took its place, or at exit.
    EXPECT_EQ(integrity::verify_custody_segment(seg).kind, integrity::SegmentVerdict::Kind::Verified) << seg;
  }
  // A line of `action` whose target and detail end it as `tail`.
  auto has_line = [&log](std::string_view action, std::string_view tail) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
      if (line.find("\t" + std::string(action) + "\t") != std::string::npos && line.ends_with(tail)) return true;
    return false;
  };
  EXPECT_TRUE(has_line("ARCHIVE_SEARCH_BEGIN", "\tzebraword, quokka [ANY]\tkeywords=2 match=ANY subject=true body=true "
                                               "from_to=true attach=true backend=pst"))
      << log;
  EXPECT_TRUE(has_line("ARCHIVE_SEARCH_JUMP", fmt::format(" node_id=0x{:08X}", jumped_node))) << log;
  EXPECT_NE(log.find("\tzebraword, quokka [ANY]\tfolder_idx_or_nid="), std::string::npos) << log;
  EXPECT_TRUE(has_line("MARK_MESSAGE", "\t")) << log;  // Space
  EXPECT_TRUE(has_line("ARCHIVE_SEARCH_EXPORT_BEGIN", "\t" + export_dir.string() + "\tscope=visible count=5 format=eml backend=pst"))
      << log;
  // The export's end: its manifest's SHA-256 as sha256sum reads the file.
  const auto sum_of = [](const fs::path& p) { return peer_output("sha256sum", {p.string()}).value_or("").substr(0, 64); };
  EXPECT_TRUE(has_line("ARCHIVE_SEARCH_EXPORT_DONE", "\t" + export_dir.string() +
                                                         "\texported=5 not_exported=0 format=eml manifest_sha256=" +
                                                         sum_of(export_dir / "manifest.csv")))
      << log;
  EXPECT_TRUE(has_line("MARK_RANGE", "\tcount=2\tchanged=1 from=keys")) << log;  // Shift+Down
  EXPECT_TRUE(has_line("UNMARK_RANGE", "\tcount=5\tchanged=2 from=select-all")) << log;  // the mark menu's clear
  snap.expect_unchanged();
  if (ost_snap) ost_snap->expect_unchanged();
  if (!enron) return;
  // enron.pst: the marked hits in one PST, read back by readpst, equal
  // readpst's own reading of those messages in the sample, field for field;
  // so do the message files; pffexport reads the PST; the side files verify.
  EXPECT_GT(enron_hits, 1u);
  EXPECT_EQ(enron_marked, enron_hits);
  std::vector<std::string> source;
  for (const auto& l : readpst_described(*enron, env.dir() / "readpst-source"))
    if (archive_search::fold_text(l.substr(0, l.find('\t'))).find("trip") != std::string::npos) source.push_back(l);
  EXPECT_EQ(source.size(), enron_hits);
  if (!platform::system_tool_path("readpst")) {
    std::cout << "readpst is not installed: the read-back is left out\n";
  } else {
    EXPECT_EQ(readpst_described(enron_pst, env.dir() / "readpst-export"), source);
    EXPECT_EQ(described("eml", enron_eml), source);
  }
  if (platform::system_tool_path("pffexport")) {
    fs::create_directories(env.dir() / "pff");
    ASSERT_TRUE(peer_output("pffexport", {"-m", "all", "-q", "-t", (env.dir() / "pff" / "x").string(), enron_pst.string()}));
    EXPECT_EQ(described("pffexport", env.dir() / "pff").size(), enron_hits);
  }
  const std::string sidecar = "cd '" + enron_pst.parent_path().string() + "' && /usr/bin/sha256sum -c --quiet enron-trip.pst.sha256";
  EXPECT_EQ(std::system(sidecar.c_str()), 0);
  std::ifstream manifest(enron_pst.string() + ".manifest.csv");
  std::size_t manifest_lines = 0;
  for (std::string l; std::getline(manifest, l);) ++manifest_lines;
  EXPECT_EQ(manifest_lines, enron_hits + 1);
  EXPECT_NE(enron_pst_status.find(enron_pst.string()), std::string::npos) << enron_pst_status;
  ASSERT_TRUE(enron_sha);
  std::string enron_log;
  for (const auto& seg : integrity::custody_segment_paths(*enron_sha)) {
    std::ifstream in(seg, std::ios::binary);
    enron_log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  log = enron_log;
  EXPECT_TRUE(has_line("ARCHIVE_SEARCH_EXPORT_BEGIN",
                       fmt::format("\t{}\tscope=marked count={} format=pst backend=pst", enron_pst.string(), enron_hits)))
      << enron_log;
  const std::string pst_sha = sum_of(enron_pst);
  EXPECT_TRUE(has_line("ARCHIVE_SEARCH_EXPORT_DONE",
                       fmt::format(" format=pst output_sha256={} manifest_sha256={}", pst_sha,
                                   sum_of(enron_pst.string() + ".manifest.csv"))))
      << enron_log;
  EXPECT_NE(enron_pst_status.find("PST SHA-256: " + pst_sha), std::string::npos) << enron_pst_status;
  enron_snap->expect_unchanged();
}

namespace {

// One row of a manifest: its cells, quoted ones unquoted.
std::vector<std::string> csv_cells(const std::string& line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      cells.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

// A folder of loose messages as the peers read its files: Python's email
// reads .eml files straight, and an Outlook message file once msgconvert
// has written it as an .eml (a file msgconvert cannot convert has no
// peer reading and is left out of the comparison).
struct LooseFolderCase {
  const char* folder;     // below the samples
  const char* unchanged;  // a file of it checked unchanged
  const char* term;
  const char* shots;      // screenshot name stem
  bool via_msgconvert = false;
};

// Hits of a folder of loose messages (opened with OPEN FOLDER): searched,
// marked with Ctrl+A, the marked ones into one PST and the shown ones as
// message files. readpst's messages of the PST equal Python's email
// reading of the exported files, field for field, and their subjects,
// senders and plain bodies equal the peers' reading of the sample files
// behind the hits; the manifest's folder cells are the files' relative
// paths; the samples are unchanged.
void loose_folder_hits_read_back_by_the_peers(const LooseFolderCase& c) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::is_directory(*samples / c.folder)) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  if (c.via_msgconvert && !platform::system_tool_path("msgconvert"))
    GTEST_SKIP() << "msgconvert is not installed: the message files have no peer reading";
  store_views::testing::WindowTestEnv env;
  const fs::path folder = *samples / c.folder;
  auto snap = halvoren::testing::EvidenceSnapshot::take(folder / c.unchanged);
  const fs::path pst = env.dir() / "out" / "loose-hits.pst";
  const fs::path eml = env.dir() / "out" / "eml";
  halvoren::testing::WindowDriver d;
  d.stuck_shot = std::string(c.shots) + "-stuck";
  find_in_archive::testing::FindSteps f{d};
  auto exported_to = [&](const fs::path& to) {
    d.wait_until("the export to " + to.filename().string() + " did not end", [&] {
      const auto& s = f.state();
      return !s.exporting && !s.export_events && s.last_export == to;
    }, f.long_job);
  };
  std::vector<fs::path> hit_files;
  std::set<std::string> hit_rel_paths;
  std::size_t marked = 0;
  std::string pst_status;
  std::vector<std::string> asked;
  const int exit_code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto* hub = app.registry().find<marks::MarksHub>();
    // OPEN FOLDER (Ctrl+Shift+O), "Recursive (all subfolders)" in the Scan how? window.
    d.open_folder(folder);
    d.wait_loose_read();
    d.wait_until("the folder's marks were not bound", [&] { return hub->loose && !hub->loose->index_by_id.empty(); });
    d.chord(KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F);
    d.wait_until("Find in Archive is not open", [&] { return f.find_win() && f.feature().spots.query.x > 0; });
    f.click([](const auto& s) { return s.query; }, "the query box");
    d.type(c.term, f.find_win());
    d.frames(2);
    d.key(SDL_SCANCODE_RETURN, f.find_win());
    d.wait_until("the search found nothing", [&] {
      const auto& s = f.state();
      return !s.running && !s.events && s.last_query == c.term && !s.visible.empty();
    }, f.long_job);
    f.click_at([&] { return f.first_row(); }, "the first row");
    d.chord(KMOD_LCTRL, SDL_SCANCODE_A, f.find_win());
    {
      const auto& s = f.state();
      marked = hub->loose->store.marked.size();
      const auto& entries = app.context().loose().folder->entries;
      for (std::size_t i : s.visible) {
        auto it = hub->loose->index_by_id.find(s.hits->node_id(i));
        if (it == hub->loose->index_by_id.end()) continue;
        hit_files.push_back(entries[it->second].path);
        hit_rel_paths.insert(entries[it->second].rel_path);
      }
    }
    d.dialogs().push_answer(pst);
    f.click([](const auto& s) { return s.export_menu; }, "the export menu");
    f.click([](const auto& s) { return s.export_pst; }, "the PST export");
    exported_to(pst);
    pst_status = f.state().export_status;
    asked = d.dialogs().asked();
    d.screenshot(std::string(c.shots) + "-exported-pst", std::string(find_in_archive::kWindowKey));
    d.dialogs().push_answer(eml);
    f.click([](const auto& s) { return s.export_menu; }, "the export menu");
    f.click([](const auto& s) { return s.export_eml; }, "the EML export");
    exported_to(eml);
  });
  EXPECT_EQ(exit_code, 0);
  // The PST is offered as "findings-<UTC stamp>.pst".
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const std::string& a) {
    const std::size_t at = a.rfind(":findings-");
    return a.starts_with("save:") && at != std::string::npos && a.size() == at + 10 + 15 + 4 && a.ends_with(".pst");
  })) << ::testing::PrintToString(asked);
  EXPECT_GT(hit_files.size(), 1u);
  EXPECT_EQ(marked, hit_files.size());
  EXPECT_NE(pst_status.find(pst.string()), std::string::npos) << pst_status;
  // The files' manifest: one row per shown hit, in their order; the folder
  // cells are the relative paths of the files.
  std::ifstream manifest(eml / "manifest.csv");
  std::string line;
  std::getline(manifest, line);
  EXPECT_EQ(line, "index,folder,subject,from,date,filename,sha256,bytes");
  std::vector<std::vector<std::string>> rows;
  while (std::getline(manifest, line)) {
    rows.push_back(csv_cells(line));
    EXPECT_EQ(rows.back().size(), 8u) << line;
    if (rows.back().size() < 8) rows.pop_back();
  }
  ASSERT_EQ(rows.size(), hit_files.size());
  // The peers' reading of the sample file behind each row and of the file
  // exported for it.
  std::vector<fs::path> sources, exported;
  const fs::path converted = env.dir() / "msgconvert";
  fs::create_directories(converted);
  std::size_t unconverted = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(hit_rel_paths.contains(rows[i][1])) << rows[i][1];
    EXPECT_EQ(fs::path(rows[i][1]).lexically_normal(), fs::relative(hit_files[i], folder).lexically_normal());
    fs::path source = hit_files[i];
    if (c.via_msgconvert) {
      source = converted / fmt::format("{:04}.eml", i + 1);
      if (!archive_search::testing::peer_output("msgconvert", {"--outfile", source.string(), hit_files[i].string()}) ||
          !fs::is_regular_file(source)) {
        ++unconverted;
        continue;
      }
    }
    sources.push_back(source);
    exported.push_back(eml / rows[i][5]);
  }
  if (unconverted) std::cout << unconverted << " of " << rows.size() << " files msgconvert could not convert\n";
  EXPECT_GT(sources.size(), 1u);
  // Subject, sender and plain body equal the sample files' own. The loose
  // reader lists a message's inline parts (pictures, unnamed text parts) as
  // attachments and the exports carry them as such, where Python's email
  // names only the parts marked as attachments: the attachment column is
  // compared between the two exports (PST and files), which must agree.
  auto without_attachments = [](std::vector<std::string> lines) {
    for (auto& l : lines) l = l.substr(0, l.rfind('\t'));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  {
    const auto a = without_attachments(described_files(exported)), b = without_attachments(described_files(sources));
    EXPECT_EQ(a.size(), sources.size());
    std::vector<std::string> only_export, only_source;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_export));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_source));
    // A sample whose body is not text in the character set it names (Latin-1
    // bytes under UTF-8) has no body Python's email can vouch for: the export
    // it pairs with is the one of its subject and sender.
    const std::string undecodable = "\tundecodable";
    for (auto s = only_source.begin(); s != only_source.end();) {
      const bool marked = s->size() > undecodable.size() &&
                          s->compare(s->size() - undecodable.size(), undecodable.size(), undecodable) == 0;
      const std::string prefix = s->substr(0, s->size() - undecodable.size() + 1);
      auto e = marked ? std::find_if(only_export.begin(), only_export.end(),
                                     [&](const std::string& x) { return x.rfind(prefix, 0) == 0; })
                      : only_export.end();
      if (e == only_export.end()) {
        ++s;
        continue;
      }
      only_export.erase(e);
      s = only_source.erase(s);
    }
    EXPECT_TRUE(only_export.empty() && only_source.empty())
        << "exported only: " << ::testing::PrintToString(only_export)
        << "\nsample only: " << ::testing::PrintToString(only_source);
  }
  if (!platform::system_tool_path("readpst")) {
    std::cout << "readpst is not installed: the read-back is left out\n";
  } else if (!c.via_msgconvert) {
    EXPECT_EQ(readpst_described(pst, env.dir() / "rp"), described("eml", eml));
  } else {
    // readpst writes the mail items only (not the appointment or the note
    // among the hits), and an attached message differs in form: the PST
    // holds the message itself, the EML file the fixed text the canonical
    // EML puts in its place. Every message readpst wrote is among the
    // files; pffexport finds the attached message in the PST.
    const auto rp = without_attachments(readpst_described(pst, env.dir() / "rp"));
    const auto all = without_attachments(described("eml", eml));
    EXPECT_FALSE(rp.empty());
    EXPECT_TRUE(std::includes(all.begin(), all.end(), rp.begin(), rp.end()))
        << ::testing::PrintToString(rp) << "\nnot all among\n" << ::testing::PrintToString(all);
    if (archive_search::testing::peer_output("pffexport", {"-m", "all", "-t", (env.dir() / "pff").string(), pst.string()})) {
      bool attached_message = false;
      for (const auto& e : fs::recursive_directory_iterator(env.dir() / "pff.export"))
        attached_message |= e.is_directory() && e.path().filename().string().starts_with("Message") &&
                            e.path().parent_path().parent_path().filename() == "Attachments";
      EXPECT_TRUE(attached_message);
    }
  }
  snap.expect_unchanged();
}

}  // namespace

TEST(FindInArchiveGui, HitsOfALooseFolderIntoAPstAndFilesReadBackByThePeers) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  loose_folder_hits_read_back_by_the_peers({"eml/hunnysoft", "m1010.eml", "netscape", "find-loose"});
}

// The same over the Outlook message files of every sample collection,
// read by msgconvert.
TEST(FindInArchiveGui, HitsOfAFolderOfMessageFilesIntoAPstAndFilesReadBackByThePeers) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  loose_folder_hits_read_back_by_the_peers({"msg", "msgreader-sicos/TxtSampleEmail.msg", "sample", "find-msg", true});
}

// The program left while a search runs: the search is a job of the board
// (feature "search", the evidence's generation), the program's end stops
// and joins it, and the program exits with 0; the evidence is unchanged.
// The store is large enough (20,000 messages with bodies) that the search
// is still on its worker in the frames after Enter: a sample of a few
// hundred messages is searched within one frame under a light load.
TEST(FindInArchiveGui, LeavingTheProgramMidSearchJoinsTheSearch) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  namespace st = store_views::testing;
  store_views::testing::WindowTestEnv env;
  const fs::path large = env.dir() / "large.pst";
  {
    writer::FixtureStore store;
    store.display_name("Large");
    const auto inbox = store.folder("Inbox");
    const std::string body(1500, 'x');
    for (int i = 0; i < 20000; ++i) {
      writer::MessageSpec spec;
      spec.subject = "Weekly note " + std::to_string(i);
      spec.sender_name = "Alice Example";
      spec.sender_email = "alice@example.com";
      spec.body_text = "the weekly note " + body;
      spec.delivery_time = 133000000000000000ull + static_cast<std::uint64_t>(i) * 600000000ull;
      store.message(inbox, spec);
    }
    store.save(large);
  }
  auto snap = halvoren::testing::EvidenceSnapshot::take(large);
  halvoren::testing::WindowDriver d;
  find_in_archive::testing::FindSteps f{d};
  bool running_at_exit = false, search_job = false;
  const int exit_code = d.run([&] {
    main::HalvorenApp& app = d.app();
    f.open_store(large, false);
    d.chord(KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F);
    d.wait_until("Find in Archive is not open", [&] { return f.find_win() && f.feature().spots.query.x > 0; });
    f.click([](const auto& s) { return s.query; }, "the query box");
    d.type("the", f.find_win());
    d.frames(2);
    // Enter, and the program is left in the frame the search started.
    d.key_edge(SDL_SCANCODE_RETURN, true, KMOD_NONE, f.find_win());
    d.frame();
    d.key_edge(SDL_SCANCODE_RETURN, false, KMOD_NONE, f.find_win());
    d.wait_until("the search did not start", [&] { return f.state().running; });
    running_at_exit = f.state().events.has_value();
    for (const auto& job : app.jobs()->running())
      search_job = search_job || (job.feature == "search" && job.generation == app.context().generation());
  });
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(running_at_exit);
  EXPECT_TRUE(search_job) << "the search is a job of the board";
  snap.expect_unchanged();
}
