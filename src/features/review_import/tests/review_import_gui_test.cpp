// The review import through the program's own input, under Xvfb, on the
// Enron sample archive: a reviewer's spreadsheet is built from readpst's
// reading of the archive (Python's email package reads its messages) and
// pffexport's sender names (the archive's own, as a review tool shows them): rows
// written exactly, rows written loosely (a reply prefix, minutes only, no
// sender), rows of emails the archive does not hold and a row whose time
// cannot be read. The archive is opened with Ctrl+O, MARKED opens the
// Marked emails window, "Import review spreadsheet" opens the review
// import; the spreadsheet is chosen (the test's file dialog), its file
// name, row count, detected columns and the unreadable-time line are
// checked; "Match {p0} rows" runs the matching job; the tiles and lines
// are checked; the match report is saved and read back; "Add {p0} to
// MARKED" adds the confident rows, which the Marked emails window then
// lists; IMPORT_REVIEW_MARKS is in the custody log; a double-click on a
// candidate selects it in the main window.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/layout_faults.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/tests/peer_read.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/feature_links/marks_links.hpp"
#include "src/features/review_import/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/review_import/tests/xlsx_builder.hpp"
#include "pst/writer/fixture.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace st = store_views::testing;
namespace ht = halvoren::testing;
namespace rif = review_import_feature;

namespace {

struct PeerMessage {
  std::string subject;
  std::int64_t date = 0;
  std::string from;
  std::string path;  // relative to the folder read
};

// Every .eml below `folder` as Python's email package reads it.
std::vector<PeerMessage> python_messages(const fs::path& folder) {
  auto text = archive_search::testing::peer_output(
      "python3",
      {(halvoren::testing::source_dir() / "src/features/review_import/tests/peer_messages.py").string(), folder.string()});
  std::vector<PeerMessage> msgs;
  if (!text) return msgs;
  for (const auto& line : archive_search::testing::lines_of(*text)) {
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
    if (f.size() < 4 || f[1].empty()) continue;
    msgs.push_back({f[0], std::stoll(f[1]), f[2], f[3]});
  }
  return msgs;
}

// readpst's messages of the archive as Python's email package reads them.
std::vector<PeerMessage> peer_messages(const fs::path& pst, const fs::path& out) {
  fs::create_directories(out);
  if (!archive_search::testing::peer_output("readpst", {"-D", "-e", "-j", "0", "-o", out.string(), pst.string()}))
    return {};
  return python_messages(out);
}

// pffexport's sender name of every message of the archive, by subject: the
// name as the archive holds it, which a review tool shows in its From column.
std::map<std::string, std::string> peer_sender_names(const fs::path& pst, const fs::path& out) {
  std::map<std::string, std::string> names;
  if (!archive_search::testing::peer_output("pffexport", {"-q", "-m", "items", "-f", "text", "-t", out.string(),
                                                          pst.string()}))
    return names;
  auto text = archive_search::testing::peer_output(
      "python3", {(halvoren::testing::source_dir() / "src/features/review_import/tests/peer_messages.py").string(),
                  "--pff", out.string() + ".export"});
  if (!text) return names;
  for (const auto& line : archive_search::testing::lines_of(*text)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) names.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return names;
}

// Wall-clock text in Phoenix (UTC-7 all year), the sheet's default zone.
std::string phoenix(std::int64_t unix, bool seconds) {
  const std::time_t t = static_cast<std::time_t>(unix - 7 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  if (seconds) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  else std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%02d %s", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                     tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

rif::ReviewImportFeature& feature(main::HalvorenApp& app) { return *app.registry().find<rif::ReviewImportFeature>(); }
feature_links::MarksLinks& marks_links(main::HalvorenApp& app) { return *app.registry().find<feature_links::MarksLinks>(); }
SDL_Window* import_window(const ht::WindowDriver& d) {
  return d.window_titled(uicore::translate("Halvoren · Import review spreadsheet"));
}
SDL_Window* marked_window(const ht::WindowDriver& d) {
  return d.window_titled(uicore::translate("Halvoren · Marked emails"));
}
// A spot of the review import window, once drawn.
std::optional<ImVec2> review_spot(const rif::ReviewSpots::Spot& s) {
  if (s.x == 0 && s.y == 0) return std::nullopt;
  return ImVec2(s.x, s.y);
}
// A control of the review import window clicked once it is drawn.
void click_review(ht::WindowDriver& d, const std::function<rif::ReviewSpots::Spot(const rif::ReviewSpots&)>& which) {
  const auto& spots = feature(d.app()).spots;
  d.wait_until("the review import control was not drawn",
               [&] { return import_window(d) && review_spot(which(spots)).has_value(); });
  d.click_spot(import_window(d), *review_spot(which(spots)));
  d.frames(6);
}
// A window saved as `name` after three frames.
void review_shot(ht::WindowDriver& d, const std::string& name, const std::string& key = {}) {
  d.frames(3);
  d.screenshot(name, key);
}
// "Add {p0} to MARKED" pressed; the notice it gives.
std::string add_to_marked(ht::WindowDriver& d) {
  const auto& state = feature(d.app()).state;
  click_review(d, [](const rif::ReviewSpots& s) { return s.add_to_marked; });
  d.wait_until("the rows were not added to MARKED", [&] { return state.notice.starts_with("Added "); });
  return state.notice;
}
// The results saved as `shown`, the Ambiguous tile's as `ambiguous`, then
// "Add {p0} to MARKED"; its notice.
std::string show_ambiguous_and_add(ht::WindowDriver& d, const std::string& shown, const std::string& ambiguous) {
  review_shot(d, shown, "review_import");
  click_review(d, [](const rif::ReviewSpots& s) { return s.tiles[1]; });
  review_shot(d, ambiguous, "review_import");
  return add_to_marked(d);
}
// The archive `pst` opened with Ctrl+O until it is indexed and its marks
// are keyed to its hash.
void open_store_with_marks(ht::WindowDriver& d, const fs::path& pst) {
  main::HalvorenApp& app = d.app();
  d.open_file(pst);
  d.wait_until(pst.filename().string() + " did not open", [&] {
    const auto& ev = app.context().store();
    return ev.path == pst && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx &&
           app.registry().find<marks::MarksHub>()->open.source_sha256.has_value();
  });
}
// MARKED on the rail until the Marked emails window is open.
void open_marked(ht::WindowDriver& d) {
  d.click_rail_until("marked", "MARKED did not open the Marked emails window", [&] { return marked_window(d) != nullptr; }, 1200, 40);
}
// "Import review spreadsheet" in the empty Marked emails window, until
// the review import window is open.
void import_from_empty_marked(ht::WindowDriver& d) {
  main::HalvorenApp& app = d.app();
  d.wait_until("the empty Marked emails window offered no import", [&] {
    return marked_window(d) && marks_links(app).import_review_empty_spot().x != 0;
  });
  const auto s = marks_links(app).import_review_empty_spot();
  d.click_spot(marked_window(d), ImVec2(s.x, s.y));
  d.wait_until("the review import window did not open", [&] { return import_window(d) != nullptr; });
}
// Waits until the Marked emails window lists `n` emails, and takes their subjects.
void marked_listed(ht::WindowDriver& d, std::size_t n, std::vector<std::string>& subjects) {
  main::HalvorenApp& app = d.app();
  d.wait_until("the Marked emails window did not list the added emails", [&] {
    const auto listed = marks_links(app).row_subjects();
    if (!listed || listed->size() != n) return false;
    subjects = *listed;
    return true;
  });
}
// "Match {p0} rows" pressed, the run awaited, every result counted by its
// outcome and handed to `seen`.
void match_rows(ht::WindowDriver& d, std::uint64_t (&counts)[3], const std::function<void(const review_import::RowMatch&)>& seen) {
  click_review(d, [](const rif::ReviewSpots& s) { return s.match; });
  const auto& state = feature(d.app()).state;
  d.wait_until("the matching did not end", [&] { return !state.job && (!state.results.empty() || state.error); },
               std::chrono::seconds(300));
  for (const auto& r : state.results) {
    ++counts[static_cast<int>(r.outcome)];
    seen(r);
  }
}

// A double-click on the first candidate line of the list, given again (its
// two clicks toggle the tick twice) when a slow frame kept it from counting
// as one, until `shown` (the message the main window shows) is that
// candidate's; `opened` and `selected` take the two.
void open_first_candidate(ht::WindowDriver& d, std::optional<std::uint32_t>& opened, std::optional<std::uint32_t>& selected,
                          const std::function<std::optional<std::uint32_t>()>& shown) {
  const rif::ReviewImportFeature& f = feature(d.app());
  for (int tries = 0;; ++tries) {
    if (opened) {
      selected = shown();
      if (selected == opened) return;
    }
    if (tries > 100) d.stop("a double-click on a candidate did not show it in the main window");
    SDL_Window* w = import_window(d);
    std::optional<std::pair<int, int>> p;
    for (const auto& l : f.spots.lines)
      if (w && l.entry.kind == rif::EntryKind::Candidate) {
        const auto& r = f.state.results[l.entry.row];
        opened = r.candidates[l.entry.value].message->node_id;
        p = std::pair{static_cast<int>(l.at.x), static_cast<int>(l.at.y)};
        break;
      }
    if (!p) {
      d.frame();
      continue;
    }
    d.move_to(w, p->first, p->second);
    d.frames(2);
    for (int i = 0; i < 2; ++i) {
      d.button_edge(w, p->first, p->second, true);
      d.frame();
      d.button_edge(w, p->first, p->second, false);
      d.frame();
    }
    d.wait_for([&] { return shown() == opened; }, 54);
  }
}

// The review import window at 1400 x 900 in every language in turn (twelve
// frames each): every control and text it records lies inside the part of
// the window that shows (inside the two scrolling columns: across), no two
// of them overlap, at least four show, and the introduction beside the
// header buttons keeps its room. What does not fit is added to `faults`
// ("{stage} {language}: {what}"); German, Russian and Japanese are saved.
void fits_in_every_language(ht::WindowDriver& d, const std::string& stage, std::vector<std::string>& faults) {
  d.wait_until("the review import window is not open", [&] { return import_window(d) != nullptr; });
  d.on_program_thread([&] { SDL_SetWindowSize(import_window(d), 1400, 900); });
  d.frame();
  auto counted = [](const ui::RecordedItem& it) { return it.id.starts_with("##import"); };
  auto scrolls_down = [](const ui::RecordedItem& it) {
    return it.window.find("##import_steps") != std::string::npos ||
           it.window.find("##import_results") != std::string::npos;
  };
  d.each_language([&](const std::string& code) {
    const std::string where = stage + " " + code + ": ";
    int w = 0, h = 0;
    SDL_Window* win = import_window(d);
    if (win) SDL_GetWindowSize(win, &w, &h);
    if (w != 1400 || h != 900) faults.push_back(where + "window not at 1400 x 900");
    if (feature(d.app()).spots.crowded) faults.push_back(where + "the introduction is crowded by the header buttons");
    const auto found = ui::testing::layout_faults(d.items(), where, counted, scrolls_down);
    faults.insert(faults.end(), found.faults.begin(), found.faults.end());
    if (found.shown < 4) faults.push_back(where + "controls not drawn");
    if (code == "de" || code == "ru" || code == "ja") d.screenshot("review-import-fit-" + stage + "-" + code, "review_import");
  }, 10);
  d.frames(6);
}

}  // namespace

TEST(ReviewImportGui, EnronSpreadsheetMatchedReportedAndMarked) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::is_regular_file(*samples / "pst/npm-pst-extractor/enron.pst"))
    GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  if (!platform::system_tool_path("readpst") || !platform::system_tool_path("pffexport") ||
      !platform::system_tool_path("python3"))
    GTEST_SKIP() << "readpst, pffexport or python3 is not installed";
  const fs::path enron = *samples / "pst/npm-pst-extractor/enron.pst";
  auto snap = halvoren::testing::EvidenceSnapshot::take(enron);
  st::WindowTestEnv env;
  const std::vector<PeerMessage> peer = peer_messages(enron, env.dir() / "readpst");
  ASSERT_GE(peer.size(), 20u);
  const auto senders = peer_sender_names(enron, env.dir() / "pff");
  ASSERT_GE(senders.size(), 20u);
  // Messages whose subject is theirs alone and whose minute no other shares.
  std::map<std::string, int> subjects;
  std::map<std::int64_t, int> minutes;
  for (const auto& m : peer) {
    ++subjects[m.subject];
    for (int d = -1; d <= 1; ++d) ++minutes[m.date / 60 + d];
  }
  std::vector<PeerMessage> unique;
  for (const auto& m : peer)
    if (!m.subject.empty() && subjects[m.subject] == 1 && minutes[m.date / 60] == 1 && !m.subject.starts_with("RE:") &&
        !m.subject.starts_with("Re:") && senders.contains(m.subject))
      unique.push_back(m);
  ASSERT_GE(unique.size(), 7u);
  std::vector<std::vector<std::string>> rows = {
      {"Review of custodian mailbox"},
      {"Item #", "Subject", "From", "Date Sent", "Attachments"},
  };
  std::multiset<std::string> confident;
  for (int i = 0; i < 4; ++i) {  // written exactly
    rows.push_back(
        {fmt::format("E-{}", i), unique[i].subject, senders.at(unique[i].subject), phoenix(unique[i].date, true), ""});
    confident.insert(unique[i].subject);
  }
  for (int i = 4; i < 6; ++i) {  // written loosely
    rows.push_back({fmt::format("L-{}", i), "RE: " + unique[i].subject, "", phoenix(unique[i].date, false), ""});
    confident.insert(unique[i].subject);
  }
  rows.push_back({"N-1", "Quarterly numbers nobody sent", "Nobody Here", "2019-05-01 10:00:00", ""});
  rows.push_back({"N-2", "Lunch on Friday?", "Someone Else", "2018-02-03 12:34", ""});
  rows.push_back({"U-1", unique[6].subject, senders.at(unique[6].subject), "n/a", ""});
  const fs::path xlsx = env.dir() / "reviewer list.xlsx";
  review_import::testing::write_review_xlsx(xlsx, rows);
  const fs::path report = env.dir() / "out" / "review-import-matches.csv";
  fs::create_directories(report.parent_path());

  ht::WindowDriver d;
  d.stuck_shot = "review-import-stuck";
  auto has_text = [&](main::HalvorenApp& app, const std::string& t) {
    const auto& v = feature(app).spots.texts;
    return std::find(v.begin(), v.end(), t) != v.end();
  };

  // What the run saw.
  std::vector<std::string> texts_after_load;
  std::uint64_t counts[3] = {0, 0, 0};
  std::string notice, saved_notice;
  std::vector<std::string> marked_subjects, confident_reasons;
  std::optional<std::uint32_t> opened_node, selected_node;
  std::optional<std::string> sha;
  std::vector<std::string> not_fitting;
  std::string import_hover;

  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = feature(app);
    open_store_with_marks(d, enron);
    sha = app.context().sha256();
    d.dialogs().push_answer(xlsx);
    d.dialogs().push_answer(report);
    // MARKED on the rail, then "Import review spreadsheet" in its header:
    // the pointer rests on it until its hover text is drawn, then clicks.
    open_marked(d);
    review_shot(d, "review-import-marked-entry", "marked_emails");
    int waited = 0;
    d.wait_until("the import button's hover text was not drawn", [&] {
      SDL_Window* w = marked_window(d);
      const auto at = marks_links(app).import_review_spot();
      if (!w || at.x == 0) return false;
      // Moved again now and then: a move lost on the loaded machine is sent anew.
      if (waited++ % 30 == 0) d.move_to(w, static_cast<int>(at.x), static_cast<int>(at.y));
      import_hover = marks_links(app).hover_text();
      return !import_hover.empty();
    });
    review_shot(d, "review-import-button-hover", "marked_emails");
    const auto import_at = marks_links(app).import_review_spot();
    d.click_spot(marked_window(d), ImVec2(import_at.x, import_at.y));
    d.wait_until("the review import window did not open", [&] { return import_window(d) != nullptr; });
    review_shot(d, "review-import-empty", "review_import");
    fits_in_every_language(d, "empty", not_fitting);
    // Choose spreadsheet.
    click_review(d, [](const rif::ReviewSpots& s) { return s.choose; });
    d.wait_until("the spreadsheet was not read", [&] {
      return f.state.workbook.has_value() && !f.state.workbook_job && !f.spots.texts.empty() &&
             has_text(app, "reviewer list.xlsx");
    });
    texts_after_load = f.spots.texts;
    review_shot(d, "review-import-loaded", "review_import");
    fits_in_every_language(d, "loaded", not_fitting);
    match_rows(d, counts, [&](const review_import::RowMatch& r) {
      if (r.outcome == review_import::MatchOutcome::Confident) confident_reasons.push_back(r.reason);
    });
    review_shot(d, "review-import-confident", "review_import");
    fits_in_every_language(d, "results", not_fitting);
    click_review(d, [](const rif::ReviewSpots& s) { return s.tiles[1]; });
    review_shot(d, "review-import-ambiguous", "review_import");
    click_review(d, [](const rif::ReviewSpots& s) { return s.tiles[2]; });
    review_shot(d, "review-import-unmatched", "review_import");
    click_review(d, [](const rif::ReviewSpots& s) { return s.tiles[0]; });
    // Save match report (CSV).
    click_review(d, [](const rif::ReviewSpots& s) { return s.save_report; });
    d.wait_until("the match report was not saved",
                 [&] { return !f.report_job && f.state.notice.starts_with("Match report saved"); });
    saved_notice = f.state.notice;
    // Add to MARKED.
    notice = add_to_marked(d);
    review_shot(d, "review-import-added", "review_import");
    // A double-click on the first candidate line shows it in the main window.
    open_first_candidate(d, opened_node, selected_node, [&]() -> std::optional<std::uint32_t> {
      const auto& v = app.context().store().view;
      if (v.loading || !v.selected_message || *v.selected_message >= v.message_rows.size()) return std::nullopt;
      return static_cast<std::uint32_t>(v.message_rows[*v.selected_message].node_id);
    });
    review_shot(d, "review-import-opened-in-main");
    // The Marked emails window lists the added emails.
    marked_listed(d, confident.size(), marked_subjects);
    review_shot(d, "review-import-marked-after", "marked_emails");
  });
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(HasFailure()) << "the steps did not all run";
  // At 1400 x 900 the window fits in every language, empty, with the
  // spreadsheet read and with the results on show.
  EXPECT_EQ(not_fitting, std::vector<std::string>{});
  EXPECT_EQ(import_hover, "Mark the emails listed in an .xlsx review after previewing every match");
  // The Spreadsheet, Columns and Rows to match steps as drawn.
  auto drawn = [&](const std::string& t) {
    return std::find(texts_after_load.begin(), texts_after_load.end(), t) != texts_after_load.end();
  };
  EXPECT_TRUE(drawn("reviewer list.xlsx"));
  // The rows below the header (the title and header rows are not counted),
  // as many as "Match {p0} rows" matches.
  EXPECT_TRUE(drawn(fmt::format("{} rows", rows.size() - 2)));
  EXPECT_TRUE(drawn("Item number = A  ·  Item #"));
  EXPECT_TRUE(drawn("Subject * = B  ·  Subject"));
  EXPECT_TRUE(drawn("From = C  ·  From"));
  EXPECT_TRUE(drawn("Sent time = D  ·  Date Sent"));
  EXPECT_TRUE(drawn("Attachment names = E  ·  Attachments"));
  EXPECT_TRUE(drawn("Received time = Not used"));
  EXPECT_TRUE(drawn("9 rows will be matched"));
  EXPECT_TRUE(drawn("1 have a time that could not be read and can only be matched with your review."));
  // Outcomes: the six written rows confident, the row without a time
  // ambiguous (its subject alone), the two emails the archive lacks unmatched.
  EXPECT_EQ(counts[0], 6u);
  EXPECT_EQ(counts[1], 1u);
  EXPECT_EQ(counts[2], 2u);
  for (const auto& r : confident_reasons) EXPECT_TRUE(r.starts_with("Matched on subject + time")) << r;
  EXPECT_EQ(saved_notice, "Match report saved to " + report.string() + ".");
  const std::string csv = read_all(report);
  EXPECT_TRUE(csv.starts_with("sheet_row,item,status,reason,row_subject,row_from,row_sent,row_received,selected,archive,"
                              "folder,message_subject,message_from,message_sent,message_received,evidence\r\n"));
  std::size_t yes = 0;
  for (std::size_t p = 0; (p = csv.find(",\"yes\",\"enron.pst\",", p)) != std::string::npos; ++p) ++yes;
  EXPECT_EQ(yes, 6u);
  EXPECT_NE(csv.find("\"N-1\",\"Unmatched\",\"No message matches this subject or time.\",\"Quarterly numbers nobody sent\""),
            std::string::npos);
  EXPECT_EQ(notice, "Added 6 emails to MARKED (0 were already marked). Existing marks are unchanged.");
  // The Marked emails window lists exactly the emails the peer read for those rows.
  std::multiset<std::string> listed(marked_subjects.begin(), marked_subjects.end());
  EXPECT_EQ(listed, confident);
  ASSERT_TRUE(opened_node && selected_node);
  EXPECT_EQ(*opened_node, *selected_node);
  // Custody.
  ASSERT_TRUE(sha);
  std::string log;
  for (const auto& seg : integrity::custody_segment_paths(*sha)) log += read_all(seg);
  EXPECT_NE(log.find(fmt::format("\tIMPORT_REVIEW_MARKS\t"), 0), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("\t{}\tselected=6 added=6 archives=[{}=6]", xlsx.string(), enron.string())),
            std::string::npos)
      << log;
  snap.expect_unchanged();
}

// A second archive of the custodian added in the Archives card: its rows
// are matched in the same pass and their marks land in its parked store,
// with the several-archives sentence; two copies of one email in two
// folders are Ambiguous and listed with both candidates.
TEST(ReviewImportGui, FurtherArchiveInTheArchivesCard) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  st::WindowTestEnv env;
  const std::uint64_t base = 133500000000000000ull;  // a FILETIME in 2024
  auto unix_of = [](std::uint64_t ft) { return static_cast<std::int64_t>(ft / 10000000 - 11644473600ull); };
  auto spec = [&](std::string subject, int minute, std::vector<writer::AttachmentSpec> files = {}) {
    writer::MessageSpec m;
    m.subject = std::move(subject);
    m.sender_name = "Alice Example";
    m.sender_email = "alice@example.com";
    m.display_to = "Bob Sample";
    m.body_text = "Body.";
    m.delivery_time = base + static_cast<std::uint64_t>(minute) * 600000000ull;
    m.attachments = std::move(files);
    return m;
  };
  writer::FixtureStore a;
  a.display_name("Alpha");
  const auto inbox = a.folder("Inbox"), kept = a.folder("Kept");
  a.message(inbox, spec("Budget for Q3", 0, {{"budget.xlsx", writer::Bytes(64, 1), {}, {}}}));
  a.message(inbox, spec("Copied twice", 10));
  a.message(kept, spec("Copied twice", 10));
  const fs::path pa = env.dir() / "alpha.pst", pb = env.dir() / "bravo.pst";
  a.save(pa);
  writer::FixtureStore b;
  b.display_name("Bravo");
  b.message(b.folder("Archive"), spec("Only in the second archive", 20));
  b.save(pb);
  const std::vector<std::vector<std::string>> rows = {
      {"Subject", "From", "Received", "Attachments"},
      {"Budget for Q3", "Alice Example", phoenix(unix_of(base), true), "budget.xlsx"},
      {"Copied twice", "Alice Example", phoenix(unix_of(base + 10 * 600000000ull), true), ""},
      {"Only in the second archive", "Alice Example", phoenix(unix_of(base + 20 * 600000000ull), true), ""},
      {"Never sent", "Nobody", "2019-01-01 10:00", ""},
  };
  const fs::path xlsx = env.dir() / "two.xlsx";
  review_import::testing::write_review_xlsx(xlsx, rows);
  ht::WindowDriver d;
  d.stuck_shot = "review-import-two-stuck";
  std::uint64_t counts[3] = {0, 0, 0};
  std::size_t ambiguous_candidates = 0;
  std::string notice;
  std::vector<fs::path> extra;
  bool parked_has_mark = false;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = feature(app);
    open_store_with_marks(d, pa);
    d.dialogs().push_answer(xlsx);
    d.dialogs().push_files_answer({pb, pa});  // the open archive itself is not added again
    open_marked(d);
    import_from_empty_marked(d);
    click_review(d, [](const rif::ReviewSpots& s) { return s.choose; });
    d.wait_until("the spreadsheet was not read", [&] { return f.state.workbook.has_value(); });
    click_review(d, [](const rif::ReviewSpots& s) { return s.add_archives; });
    d.wait_until("the archive was not added", [&] { return !f.archives_dialog && !f.state.extra_archives.empty(); });
    extra = f.state.extra_archives;
    review_shot(d, "review-import-archives-card", "review_import");
    match_rows(d, counts, [&](const review_import::RowMatch& r) {
      if (r.outcome == review_import::MatchOutcome::Ambiguous) ambiguous_candidates = r.candidates.size();
    });
    notice = show_ambiguous_and_add(d, "review-import-two-archives", "review-import-two-archives-ambiguous");
    auto& parked = app.registry().find<marks::MarksHub>()->parked;
    auto it = parked.entries.find(pb);
    parked_has_mark = it != parked.entries.end() && it->second.store.marked.size() == 1;
    review_shot(d, "review-import-two-archives-added", "review_import");
  });
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(HasFailure()) << "the steps did not all run";
  EXPECT_EQ(extra, std::vector<fs::path>{pb});
  EXPECT_EQ(counts[0], 2u);  // the budget (its attachment name) and the second archive's email
  EXPECT_EQ(counts[1], 1u);
  EXPECT_EQ(ambiguous_candidates, 2u);
  EXPECT_EQ(counts[2], 1u);
  EXPECT_TRUE(parked_has_mark);
  EXPECT_TRUE(notice.starts_with("Added 2 emails to MARKED (0 were already marked), in 2 archives: alpha.pst 1, bravo.pst 1. "
                                 "Existing marks are unchanged."))
      << notice;
}

// A folder of loose emails (the hunnysoft sample) opened with Ctrl+Shift+O:
// the spreadsheet is built from Python's email package's reading of the
// folder. Rows written exactly whose subject and second no other email
// shares are Confident; a row naming an email of which the folder holds
// identical copies is Ambiguous with every copy; a row of an email the
// folder lacks is Unmatched. Adding marks the confident emails in the
// folder's loose store, which the Marked emails window lists.
TEST(ReviewImportGui, EmlFolderRowsMatchedToLooseEmails) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::is_directory(*samples / "eml/hunnysoft")) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  if (!platform::system_tool_path("python3")) GTEST_SKIP() << "python3 is not installed";
  const fs::path folder = *samples / "eml/hunnysoft";
  auto snap = halvoren::testing::EvidenceSnapshot::take(folder / "m1010.eml");
  st::WindowTestEnv env;
  const std::vector<PeerMessage> peer = python_messages(folder);
  ASSERT_GE(peer.size(), 20u);
  // Plain subjects a reviewer would type (no encoded words, one line).
  auto plain = [](const std::string& t) {
    return !t.empty() && t.find("=?") == std::string::npos && t.find('\n') == std::string::npos &&
           std::all_of(t.begin(), t.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
  };
  std::map<std::pair<std::string, std::int64_t>, int> same;  // (subject, second) → emails
  for (const auto& m : peer) ++same[{m.subject, m.date}];
  // No other email of the same subject within the row's tolerance (two
  // seconds, a minute when the seconds are zero).
  auto alone = [&](const PeerMessage& m) {
    const int tol = m.date % 60 == 0 ? 60 : 2;
    for (const auto& o : peer)
      if (&o != &m && o.subject == m.subject && std::abs(o.date - m.date) <= tol) return false;
    return true;
  };
  std::vector<std::vector<std::string>> rows = {{"Subject", "From", "Date Sent"}};
  std::set<std::string> confident_paths;
  std::multiset<std::string> confident;
  for (const auto& m : peer)
    if (confident.size() < 4 && plain(m.subject) && alone(m)) {
      rows.push_back({m.subject, m.from, phoenix(m.date, true)});
      confident.insert(m.subject);
      confident_paths.insert(m.path);
    }
  ASSERT_EQ(confident.size(), 4u);
  std::set<std::string> copy_paths;  // the emails Python reads as one subject at one second
  std::size_t near_copies = 0;       // and every email sharing their subject or second
  for (const auto& [key, n] : same)
    if (n > 1 && plain(key.first)) {
      for (const auto& m : peer) {
        if (m.subject == key.first && m.date == key.second) copy_paths.insert(m.path);
        if (m.subject == key.first || std::abs(m.date - key.second) <= 2) ++near_copies;
      }
      auto it = std::find_if(peer.begin(), peer.end(), [&](const PeerMessage& m) {
        return m.subject == key.first && m.date == key.second;
      });
      rows.push_back({key.first, it->from, phoenix(key.second, true)});
      break;
    }
  const std::size_t copies = copy_paths.size();
  ASSERT_GE(copies, 2u);
  rows.push_back({"A message this folder never held", "Nobody Here", "2019-05-01 10:00:00"});
  const fs::path xlsx = env.dir() / "folder review.xlsx";
  review_import::testing::write_review_xlsx(xlsx, rows);

  ht::WindowDriver d;
  d.stuck_shot = "review-import-folder-stuck";
  std::uint64_t counts[3] = {0, 0, 0};
  std::size_t copy_candidates = 0;
  std::string copy_reason, notice;
  std::size_t loose_marked = 0;
  std::uint64_t scanned = 0;
  std::vector<std::string> marked_subjects;
  std::optional<std::uint32_t> opened_node, selected_node;
  std::set<std::string> matched_confident, matched_copies;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = feature(app);
    auto& hub = *app.registry().find<marks::MarksHub>();
    d.open_folder(folder);
    d.wait_loose_read();
    d.wait_until("the folder's marks were not read", [&] { return hub.loose.has_value(); });
    d.dialogs().push_answer(xlsx);
    open_marked(d);
    import_from_empty_marked(d);
    click_review(d, [](const rif::ReviewSpots& s) { return s.choose; });
    d.wait_until("the spreadsheet was not read", [&] { return f.state.workbook.has_value(); });
    // Each candidate's file, through the loose store's ids and the listing.
    auto path_of = [&](std::uint32_t id) -> std::string {
      const auto& entries = app.context().loose().folder->entries;
      auto it = hub.loose->index_by_id.find(id);
      return it != hub.loose->index_by_id.end() && it->second < entries.size() ? entries[it->second].rel_path : "?";
    };
    match_rows(d, counts, [&](const review_import::RowMatch& r) {
      if (r.outcome == review_import::MatchOutcome::Ambiguous) {
        copy_candidates = r.candidates.size();
        copy_reason = r.reason;
        for (const auto& c : r.candidates)
          if (c.subject_match && c.time_match) matched_copies.insert(path_of(c.message->node_id));
      }
      if (r.outcome == review_import::MatchOutcome::Confident)
        matched_confident.insert(path_of(r.candidates.front().message->node_id));
    });
    notice = show_ambiguous_and_add(d, "review-import-folder", "review-import-folder-copies");
    scanned = f.state.messages_scanned;
    loose_marked = hub.loose->store.marked.size();
    // A double-click on a candidate selects its email in the folder's list.
    open_first_candidate(d, opened_node, selected_node, [&]() -> std::optional<std::uint32_t> {
      const auto k = loose::selected_email(app.context().loose());
      if (!k) return std::nullopt;
      for (const auto& [id, index] : hub.loose->index_by_id)
        if (index == *k) return id;
      return std::nullopt;
    });
    review_shot(d, "review-import-folder-opened-in-main");
    marked_listed(d, confident.size(), marked_subjects);
    review_shot(d, "review-import-folder-marked", "marked_emails");
  });
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(HasFailure()) << "the steps did not all run";
  EXPECT_EQ(counts[0], 4u);
  EXPECT_EQ(counts[1], 1u);
  EXPECT_EQ(counts[2], 1u);
  EXPECT_EQ(copy_candidates, std::min(near_copies, review_import::kMaxCandidates));
  EXPECT_EQ(matched_copies, copy_paths);
  EXPECT_EQ(scanned, peer.size());  // every email of the folder was read
  EXPECT_EQ(matched_confident, confident_paths);
  EXPECT_EQ(copy_reason, fmt::format("{} messages match subject, time and the same other details (copies in different "
                                     "folders?).",
                                     copies));
  EXPECT_EQ(notice, "Added 4 emails to MARKED (0 were already marked). Existing marks are unchanged.");
  EXPECT_EQ(loose_marked, 4u);
  ASSERT_TRUE(opened_node && selected_node);
  EXPECT_EQ(*opened_node, *selected_node);
  std::multiset<std::string> listed(marked_subjects.begin(), marked_subjects.end());
  EXPECT_EQ(listed, confident);
  snap.expect_unchanged();
}
