// Term lists in both search windows, through the program's own input under
// Xvfb: a store written by the PST writer is opened with Ctrl+O; in Find in
// Archive (Ctrl+Shift+F) "Load term list..." is refused a file over 8 MiB
// with the list's own words, then loads a list with a UTF-8 mark, "#"
// comments (one indented), a blank line and a term with a comma in it; the
// label names the terms and the file, and the search with no typed text
// finds exactly the messages that hold one of the three terms; "x" leaves
// the file out. In R-IRI Search the same list is loaded and searched over
// the same archive, with the same hits. A cut archive added to R-IRI
// Search is refused in the open route's words.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/cross_search/register.hpp"
#include "src/features/cross_search/tests/search_spots.hpp"
#include "src/shell/window_keys.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/evidence/model/pst_store.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/main/tests/program_steps.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace st = store_views::testing;

using namespace cross_search::testing;

TEST(TermListsGui, BothSearchWindowsLoadATermListAndSearchWithIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  st::WindowTestEnv env;
  // The subjects, and which of them one of the list's terms is in: "alpha",
  // "beta, gamma" (one term, comma and space in it) and "DELTA" (matched
  // without regard to case). "beta" alone and "gamma" alone are no hits.
  const std::vector<std::pair<std::string, bool>> subjects = {
      {"alpha report", true}, {"beta, gamma notes", true}, {"beta only", false},
      {"the delta plan", true}, {"nothing here", false},    {"gamma ray", false}};
  const fs::path pst = env.dir() / "terms.pst";
  {
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    std::uint64_t t = 133000000000000000ull;
    for (const auto& [subject, _] : subjects) {
      writer::MessageSpec m;
      m.subject = subject;
      m.sender_name = "Alice Example";
      m.sender_email = "alice@example.com";
      m.body_text = "Body";
      m.delivery_time = t += 36000000000ull;
      store.message(inbox, m);
    }
    store.save(pst);
  }
  std::multiset<std::string> expected;
  for (const auto& [subject, hit] : subjects)
    if (hit) expected.insert(subject);
  const fs::path list = env.dir() / "suspects.txt";
  std::ofstream(list, std::ios::binary) << "\xEF\xBB\xBF# suspects of the case\r\nalpha\r\n   # an indented comment\n"
                                           "\n  beta, gamma  \nDELTA\nalpha\n";
  const fs::path big = env.dir() / "huge.txt";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string line(1023, 'x');
    for (int i = 0; i < 8 * 1024; ++i) out << line << '\n';
    out << "y";
  }
  ASSERT_EQ(fs::file_size(big), 8u * 1024 * 1024 + 1);

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  owned->push_answer(pst);   // Ctrl+O
  owned->push_answer(big);   // Find: the list too large
  owned->push_answer(list);  // Find: the list
  owned->push_answer(list);  // R-IRI: the list
  owned->push_files_answer({pst});
  const fs::path shots = halvoren::testing::artifacts_dir();
  std::string too_large, find_label, find_summary;
  std::multiset<std::string> find_hits, cross_hits;
  std::size_t find_entries = 0, cross_entries = 0;
  bool left_out = false;

  std::vector<st::Step> steps = open_store_then_find(pst);
  const std::vector<st::Step> more = {
      // Too large: refused with the list's words, nothing loaded.
      st::click_at(find_win, find_spot([](auto& s) { return s.load_term_list; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) { return find_links(app).input().list_error.has_value(); }),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) {
        too_large = *find_links(app).input().list_error;
        EXPECT_FALSE(find_links(app).input().term_list.has_value());
      }),
      st::shot(shots / "find-term-list-too-large.png", std::string(shell::kFindWindowKey)),
      st::click_at(find_win, find_spot([](auto& s) { return s.load_term_list; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        // The label and its "x" are drawn with the list.
        return find_links(app).input().term_list.has_value() && find_links(app).spots().leave_term_list_out.x > 0;
      }),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& in = find_links(app).input();
        find_entries = in.term_list->entries.size();
        find_label = uicore::translate_fill("{n} terms from {name}", {{"n", std::to_string(find_entries)},
                                                                      {"name", in.term_list->name}});
        EXPECT_FALSE(in.list_error.has_value());
      }),
      st::shot(shots / "find-term-list-loaded.png", std::string(shell::kFindWindowKey)),
      st::click_at(find_win, find_spot([](auto& s) { return s.search_button; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto s = find_links(app).searched();
        return s && !s->outcome.empty() && s->archive == pst;
      }),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto s = find_links(app).searched();
        ASSERT_TRUE(s);
        for (const auto& subject : s->hits) find_hits.insert(subject.value_or("(hit without its texts)"));
        find_summary = s->query;
      }),
      st::shot(shots / "find-term-list-searched.png", std::string(shell::kFindWindowKey)),
      st::click_at(find_win, find_spot([](auto& s) { return s.leave_term_list_out; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        left_out = !find_links(app).input().term_list.has_value();
        return left_out;
      }),
      // R-IRI Search: the rail entry, the archive added, the list, Search.
      st::click_recorded_until(std::string(uicore::translate("R-IRI SEARCH")),
                               [&](main::HalvorenApp& app) { return cross(app).ws.open; }),
      st::until([&](ui::GuiHost& host, main::HalvorenApp& app) {
        return cross_win(host) && cross_spot([](auto& s) { return s.add_archives; })(app);
      }),
      st::click_at(cross_win, cross_spot([](auto& s) { return s.add_archives; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& f = cross(app);
        return !f.add_dialog && f.ws.preparing.empty() && f.ws.hashing.empty() && f.ws.archives.size() == 1;
      }),
      st::click_at(cross_win, cross_spot([](auto& s) { return s.load_term_list; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        return cross(app).ws.keyword_input.term_list.has_value() && cross(app).spots.leave_term_list_out.x > 0;
      }),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) {
        cross_entries = cross(app).ws.keyword_input.term_list->entries.size();
      }),
      st::click_at(cross_win, cross_spot([](auto& s) { return s.search_button; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& ws = cross(app).ws;
        return !ws.searching && !ws.search_label.empty() && !ws.visible_rows.empty();
      }),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) {
        for (const auto& h : cross(app).ws.results) cross_hits.insert(h.subject);
      }),
      st::shot(shots / "r-iri-term-list-searched.png", cross_search::kWindowKey),
  };
  steps.insert(steps.end(), more.begin(), more.end());
  int code = -1;
  const std::size_t at = st::run_program_steps(
      steps, std::move(owned),
      [&](ui::GuiHost& host, main::HalvorenApp&, std::size_t step) {
        std::cerr << "still at step " << step << "\n";
        host.save_screenshot(shots / "term-lists-stuck.png");
      },
      &code);
  ASSERT_EQ(at, steps.size());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(too_large, "huge.txt is 8 MB; a term list is read up to 8 MB.");
  EXPECT_EQ(find_entries, 3u);
  EXPECT_EQ(find_label, "3 terms from suspects.txt");
  // The search is named by the list, as the test wrote it: its term count
  // and its file's name, never all its terms joined; so is its custody line.
  EXPECT_EQ(find_summary, "3 terms from suspects.txt [ANY]");
  std::string log;
  for (const auto& seg : integrity::custody_segment_paths(integrity::sha256_file_hex(pst).value_or(""))) {
    std::ifstream in(seg, std::ios::binary);
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("\tARCHIVE_SEARCH_BEGIN\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t3 terms from suspects.txt [ANY]\tkeywords=3 "), std::string::npos) << log;
  EXPECT_EQ(find_hits, expected);
  EXPECT_TRUE(left_out);
  EXPECT_EQ(cross_entries, 3u);
  EXPECT_EQ(cross_hits, expected);
}

// R-IRI Search starts at "Full messages"; an archive cut short is refused in
// the words the main window's open gives it, never the reader's bare
// end-of-file text, while the whole one beside it is added.
TEST(TermListsGui, ACutArchiveIsRefusedInTheOpenRoutesWords) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  st::WindowTestEnv env;
  const fs::path whole = env.dir() / "whole.pst", cut = env.dir() / "cut.pst";
  {
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    for (int i = 0; i < 3; ++i) store.message(inbox, {.subject = fmt::format("message {}", i), .body_text = "b"});
    store.save(whole);
  }
  fs::copy_file(whole, cut);
  fs::resize_file(cut, fs::file_size(whole) / 2);
  // What the open route says of the cut file.
  std::string expected;
  {
    auto file = evidence::EvidenceFile::open(cut);
    ASSERT_TRUE(file);
    auto opened = browser::open_pst_store(**file);
    ASSERT_FALSE(opened);
    expected = cut.string() + ": open failed: " +
               evidence::evidence_error_text(browser::pst_open_error(cut, opened.error(), fs::file_size(cut)));
  }
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  owned->push_answer(whole);  // Ctrl+O
  owned->push_files_answer({cut, whole});
  const std::string cross_title(uicore::translate("Halvoren · R-IRI Search"));
  auto cross_win = [cross_title](ui::GuiHost& host) { return ui::testing::child_titled(host, cross_title); };
  bool started_full = false;
  std::vector<std::string> failures;
  std::size_t added = 0;
  auto main_win = [](ui::GuiHost& host) { return host.main_window(); };
  std::vector<st::Step> steps = {
      st::press(main_win, SDL_SCANCODE_O, KMOD_LCTRL), st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& ev = app.context().store();
        return ev.path == whole && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx &&
               app.context().sha256();
      }),
      st::click_recorded_until(std::string(uicore::translate("R-IRI SEARCH")),
                               [&](main::HalvorenApp& app) { return cross(app).ws.open; }),
      st::until([&](ui::GuiHost& host, main::HalvorenApp& app) {
        return cross_win(host) && cross_spot([](auto& s) { return s.add_archives; })(app);
      }),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { started_full = !cross(app).ws.quick_scope; }),
      st::click_at(cross_win, cross_spot([](auto& s) { return s.add_archives; })),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& f = cross(app);
        return !f.add_dialog && f.ws.preparing.empty() && f.ws.hashing.empty() &&
               f.ws.archives.size() + f.ws.add_failures.size() >= 2;
      }),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) {
        failures = cross(app).ws.add_failures;
        added = cross(app).ws.archives.size();
      }),
      st::shot(halvoren::testing::artifacts_dir() / "r-iri-cut-archive.png", cross_search::kWindowKey),
  };
  const std::size_t at = st::run_program_steps(steps, std::move(owned), [](ui::GuiHost&, main::HalvorenApp&, std::size_t step) {
    std::cerr << "still at step " << step << "\n";
  });
  ASSERT_EQ(at, steps.size());
  EXPECT_TRUE(started_full);
  EXPECT_EQ(added, 1u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], expected);
  EXPECT_EQ(failures[0].find("failed to fill whole buffer"), std::string::npos) << failures[0];
}
