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
#include <set>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/cross_search/register.hpp"
#include "src/features/cross_search/tests/search_spots.hpp"
#include "src/shell/window_keys.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/evidence/model/pst_store.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/main/tests/window_env.hpp"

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

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "term-lists-stuck";
  d.dialogs().push_files_answer({pst});
  SearchSteps s{d};
  std::string too_large, find_label, find_summary;
  std::multiset<std::string> find_hits, cross_hits;
  std::size_t find_entries = 0, cross_entries = 0;
  bool left_out = false;
  const int code = d.run([&] {
    s.open_store_then_find(pst);
    d.dialogs().push_answer(big);   // Find: the list too large
    d.dialogs().push_answer(list);  // Find: the list
    d.dialogs().push_answer(list);  // R-IRI: the list
    // Too large: refused with the list's words, nothing loaded.
    s.click_find([](auto& sp) { return sp.load_term_list; }, "Load term list...");
    d.wait_until("the large list was not refused", [&] { return s.find().input().list_error.has_value(); });
    too_large = *s.find().input().list_error;
    EXPECT_FALSE(s.find().input().term_list.has_value());
    d.screenshot("find-term-list-too-large", std::string(shell::kFindWindowKey));
    s.click_find([](auto& sp) { return sp.load_term_list; }, "Load term list...");
    // The label and its "x" are drawn with the list.
    d.wait_until("the list was not loaded", [&] {
      return s.find().input().term_list.has_value() && s.find().spots().leave_term_list_out.x > 0;
    });
    {
      const auto& in = s.find().input();
      find_entries = in.term_list->entries.size();
      find_label = uicore::translate_fill("{n} terms from {name}",
                                          {{"n", std::to_string(find_entries)}, {"name", in.term_list->name}});
      EXPECT_FALSE(in.list_error.has_value());
    }
    d.screenshot("find-term-list-loaded", std::string(shell::kFindWindowKey));
    s.click_find([](auto& sp) { return sp.search_button; }, "Search");
    d.wait_until("the search did not end", [&] {
      const auto f = s.find().searched();
      return f && !f->outcome.empty() && f->archive == pst;
    });
    {
      const auto f = s.find().searched();
      for (const auto& subject : f->hits) find_hits.insert(subject.value_or("(hit without its texts)"));
      find_summary = f->query;
    }
    d.screenshot("find-term-list-searched", std::string(shell::kFindWindowKey));
    s.click_find([](auto& sp) { return sp.leave_term_list_out; }, "the list's \"x\"");
    d.wait_until("\"x\" did not leave the list out", [&] {
      left_out = !s.find().input().term_list.has_value();
      return left_out;
    });
    // R-IRI Search: the rail entry, the archive added, the list, Search.
    s.open_cross();
    s.click_cross([](auto& sp) { return sp.add_archives; }, "+  Add archives");
    s.wait_added([](const cross_search::CrossFeature& f) { return f.ws.archives.size() == 1; });
    s.click_cross([](auto& sp) { return sp.load_term_list; }, "Load term list...");
    d.wait_until("the list was not loaded in R-IRI Search", [&] {
      return s.feature().ws.keyword_input.term_list.has_value() && s.feature().spots.leave_term_list_out.x > 0;
    });
    cross_entries = s.feature().ws.keyword_input.term_list->entries.size();
    s.click_cross([](auto& sp) { return sp.search_button; }, "Search");
    d.wait_until("the R-IRI search did not end", [&] {
      const auto& ws = s.feature().ws;
      return !ws.searching && !ws.search_label.empty() && !ws.visible_rows.empty();
    });
    for (const auto& h : s.feature().ws.results) cross_hits.insert(h.subject);
    d.screenshot("r-iri-term-list-searched", cross_search::kWindowKey);
  });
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
  halvoren::testing::WindowDriver d;
  d.dialogs().push_files_answer({cut, whole});
  SearchSteps s{d};
  bool started_full = false;
  std::vector<std::string> failures;
  std::size_t added = 0;
  d.run([&] {
    s.open_store(whole);
    s.open_cross();
    started_full = !s.feature().ws.quick_scope;
    s.click_cross([](auto& sp) { return sp.add_archives; }, "+  Add archives");
    s.wait_added([](const cross_search::CrossFeature& f) { return f.ws.archives.size() + f.ws.add_failures.size() >= 2; });
    failures = s.feature().ws.add_failures;
    added = s.feature().ws.archives.size();
    d.screenshot("r-iri-cut-archive", cross_search::kWindowKey);
  });
  EXPECT_TRUE(started_full);
  EXPECT_EQ(added, 1u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], expected);
  EXPECT_EQ(failures[0].find("failed to fill whole buffer"), std::string::npos) << failures[0];
}
