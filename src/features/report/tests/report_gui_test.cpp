// Reports from the window, driven by the program's own input under Xvfb.
// enron.pst opened with Ctrl+O; Ctrl+R opens "Halvoren · Generate Forensic
// Report" with the archive's scope; the Whole archive card, Include
// attachments and Generate archive PDF start the job, whose progress view
// shows it to Done. The PDF passes qpdf --check, pdffonts lists every font
// embedded, subset and with a Unicode map, pdftotext holds the subject of
// every message readpst finds (read back with Python's email module), the
// first written file went to the desktop opener, and the custody log holds
// REPORT_JOB_BEGIN and REPORT_JOB_DONE. In every language the window fits
// 1400 x 900 with its controls and card texts in view; a run cancelled
// from its progress view writes a PDF whose count says INCOMPLETE and
// whose last page names the cancel. The evidence is unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>
#include <sstream>
#include <string>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/pdf/tests/pdf_check.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"
#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/report/core/preview.hpp"
#include "src/features/report/core/tests/loose_peer.hpp"
#include "src/features/report/register.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/features/report/view/report_window.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/report/words.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using report_feature::ReportFeature;

namespace {

// sha256sum's hash of a written file.
std::string sha256sum_of(const fs::path& p) {
  return pdf::testing::run_tool("sha256sum", {p.string()}).out.substr(0, 64);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SDL_Window* window_titled(ui::GuiHost& host, std::string_view key) {
  const std::string title(uicore::translate(key));
  for (SDL_Window* w : host.child_windows())
    if (std::string(SDL_GetWindowTitle(w)) == title) return w;
  return nullptr;
}

// Text without white space (pdftotext breaks lines where the report wrapped).
std::string squeezed(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// The subject of every message readpst writes out, read back with Python's
// email module; none when readpst or python3 is missing.
std::optional<std::vector<std::string>> peer_subjects(const fs::path& pst, const fs::path& out) {
  if (!platform::system_tool_path("readpst") || !platform::system_tool_path("python3")) return std::nullopt;
  fs::create_directories(out);
  auto r = platform::run_process({"/usr/bin/readpst", {"-e", "-q", "-j", "0", "-o", out.string(), pst.string()}, std::nullopt,
                                  true, true, std::chrono::milliseconds(300000), {}, {}});
  if (!r || !r->success()) return std::nullopt;
  const char* script = R"PY(
import email, email.policy, json, os, sys
subjects = []
for root, dirs, files in os.walk(sys.argv[1]):
    for name in sorted(files):
        with open(os.path.join(root, name), 'rb') as f:
            m = email.message_from_binary_file(f, policy=email.policy.default)
        s = m.get('Subject')
        if s is not None:
            subjects.append(str(s))
print(json.dumps(subjects))
)PY";
  auto j = halvoren::testing::python_json(script, {out.string()});
  if (!j) return std::nullopt;
  return j->get<std::vector<std::string>>();
}

using pdf::testing::pdf_fonts;

// The report window's controls: a control drawn in a child window's root
// (`child`) or in the main window.
std::optional<ImVec2> spot_in(const halvoren::testing::WindowDriver& d, std::string_view id, bool child) {
  for (const auto& it : d.items())
    if (it.id == id && it.window.starts_with("##child_root") == child) return d.centre(it);
  return std::nullopt;
}

// One click on a control of the report window, once it is drawn.
void click_report(halvoren::testing::WindowDriver& d, const std::string& id) {
  d.wait_until("\"" + id + "\" is not drawn in the report window", [&] {
    return window_titled(d.host(), report_feature::kReportWindowTitle) && spot_in(d, id, true);
  }, 3000);
  const ImVec2 p = *spot_in(d, id, true);
  d.click_at(window_titled(d.host(), report_feature::kReportWindowTitle), static_cast<int>(p.x), static_cast<int>(p.y));
}

// A report job's end: long, so bounded by time.
constexpr std::chrono::seconds kJobTime{600};

}  // namespace

TEST(ReportGui, WholeArchiveReportOfEnronFromTheRail) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::exists(*samples / "pst/npm-pst-extractor/enron.pst"))
    GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *samples / "pst/npm-pst-extractor/enron.pst";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path out_dir = env.dir() / "reports";
  fs::create_directories(out_dir);
  const fs::path pdf = out_dir / "enron-full-archive.pdf";
  const fs::path cancelled_pdf = out_dir / "cancelled.pdf";
  std::string cancelled_status;

  // The desktop opener's seam: what would have been opened.
  std::mutex opened_mu;
  std::vector<std::vector<std::string>> opened;
  platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args)
                                      -> std::expected<void, platform::ProcessError> {
    std::lock_guard lk(opened_mu);
    std::vector<std::string> call{program.string()};
    call.insert(call.end(), args.begin(), args.end());
    opened.push_back(std::move(call));
    return {};
  });

  std::string key;
  std::string final_status;
  bool progress_seen = false, all_done = false;
  std::vector<std::string> outside;
  halvoren::testing::WindowDriver win;
  win.stuck_shot = "report-window-stuck";
  const int code = win.run([&] {
    main::HalvorenApp& app = win.app();
    ReportFeature& f = *app.registry().find<ReportFeature>();
    auto spot = [&](const std::string& id, bool child) { return spot_in(win, id, child); };
    // enron.pst opened with Ctrl+O.
    win.open_file(pst);
    const auto& ev = app.context().store();
    win.wait_until("enron.pst did not open", [&] {
      return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx;
    }, std::chrono::seconds(120));
    key = *ev.source_sha256;
    // Ctrl+R opens the report window; its steps are drawn.
    win.chord(KMOD_LCTRL, SDL_SCANCODE_R);
    win.frames(4);
    win.wait_until("Ctrl+R did not open the report window", [&] {
      return f.window && window_titled(win.host(), report_feature::kReportWindowTitle) && spot("report_card_whole", true);
    }, 3000);
    win.frames(5);
    win.screenshot("report-window-whole-archive", report_feature::kReportWindowKey);
    win.frames(3);
    EXPECT_EQ(f.window->scope, report_feature::ReportScope::WholeArchive);
    EXPECT_EQ(f.window->default_stem, "enron-report");
    for (const char* id : {"report_card_marked", "report_card_whole", "report_card_per_folder",
                           "report_format_searchable", "report_opt_headers", "report_opt_attachments",
                           "report_generate", "report_cancel", "report_scope_summary"})
      EXPECT_TRUE(spot(id, true)) << id;
    // Every language: the window fits a 1400 x 900 screen, every control of
    // it lies across its pane (the steps' scroll only cuts at the top or
    // bottom), and the Generate and Cancel buttons and the summary wholly in
    // view.
    int lang = 0;
    win.each_language([&](const std::string& code) {
      const int at = lang++;
      SDL_Window* w = window_titled(win.host(), report_feature::kReportWindowTitle);
      if (!w) {
        outside.push_back(fmt::format("the window (language {})", at));
        return;
      }
      int ww = 0, wh = 0;
      SDL_GetWindowSize(w, &ww, &wh);
      if (ww > 1400 || wh > 900) outside.push_back(fmt::format("{} x {} (language {})", ww, wh, at));
      static const std::set<std::string> whole = {"report_generate", "report_cancel", "report_scope_summary"};
      int seen = 0;
      for (const auto& i : win.items()) {
        if (!i.id.starts_with("report_") || !i.window.starts_with("##child_root")) continue;
        ++seen;
        const bool across = i.min.x >= i.clip_min.x - 0.5f && i.max.x <= i.clip_max.x + 0.5f;
        if (!across || (whole.contains(i.id) && !i.inside())) outside.push_back(fmt::format("{} (language {})", i.id, at));
      }
      if (seen < 9) outside.push_back(fmt::format("{} controls (language {})", seen, at));
      // Each card's wrapped description stays within its card.
      for (const auto& desc : win.items()) {
        if (!desc.id.ends_with(":description")) continue;
        const std::string card = desc.id.substr(0, desc.id.size() - 12);
        for (const auto& c : win.items())
          if (c.id == card && c.window == desc.window &&
              (desc.min.x < c.min.x || desc.max.x > c.max.x - 4 || desc.max.y > c.max.y - 4))
            outside.push_back(fmt::format("{} (language {})", desc.id, at));
      }
      if (code == "de") win.screenshot("report-window-german", report_feature::kReportWindowKey);
      if (code == "ja") win.screenshot("report-window-japanese", report_feature::kReportWindowKey);
    }, 4);
    win.frames(4);
    // The whole archive card, Include attachments, Generate archive PDF.
    click_report(win, "report_card_whole");
    win.frames(4);
    win.wait_until("the whole archive card was not chosen",
                 [&] { return f.window && f.window->scope == report_feature::ReportScope::WholeArchive; }, 3000);
    click_report(win, "report_opt_attachments");
    win.frames(4);
    win.wait_until("Include attachments was not ticked", [&] {
      return f.window && f.window->options.include_attachments && f.defaults.include_attachments;
    }, 3000);
    win.dialogs().push_answer(pdf);
    click_report(win, "report_generate");
    win.wait_until("Generate did not start the job", [&] { return f.job.has_value(); }, 3000);
    // The progress view, then Done.
    win.wait_until("the job did not end", [&] {
      if (!f.job) return false;
      if (spot("report_progress_bar", true) && !progress_seen) {
        progress_seen = true;
        win.screenshot("report-window-progress", report_feature::kReportWindowKey);
      }
      if (!f.job->finished) return false;
      final_status = f.job->status.text();
      return spot("report_progress_close", true).has_value();
    }, kJobTime);
    win.frames(3);
    win.screenshot("report-window-done", report_feature::kReportWindowKey);
    win.frames(2);
    // Close ends the view.
    click_report(win, "report_progress_close");
    win.frames(3);
    win.wait_until("Close did not end the view", [&] {
      return !f.job && !f.window && !window_titled(win.host(), report_feature::kReportWindowTitle);
    }, 3000);
    // A second run, cancelled from its progress view.
    win.chord(KMOD_LCTRL, SDL_SCANCODE_R);
    win.frames(4);
    win.wait_until("Ctrl+R did not open the window again", [&] { return f.window && spot("report_generate", true); }, 3000);
    win.dialogs().push_answer(cancelled_pdf);
    // The second run, once its own thread has published progress past its
    // first message, waits at its next cancel check until Cancel: a fast
    // machine or slow frames never let it end first.
    const std::string job_name(uicore::translate("Writing the report"));
    const shell::JobBoard* board = ev.jobs;
    ev.jobs->hold_for_tests(job_name, [board, job_name] {
      return halvoren::testing::job_progress(board, job_name).value_or(0) > 0;
    });
    click_report(win, "report_generate");
    win.wait_until("the second Generate did not start the job", [&] { return f.job.has_value(); }, 3000);
    win.click_spot_until(window_titled(win.host(), report_feature::kReportWindowTitle),
                         [&] { return spot("report_progress_cancel", true); }, "Cancel did not stop the report",
                         [&] { return f.job && (f.job->cancel_requested || f.job->finished); }, 3000, 40);
    win.wait_until("the cancelled job did not end", [&] {
      if (!f.job || !f.job->finished) return false;
      cancelled_status = f.job->status.text();
      return spot("report_progress_close", true).has_value();
    }, kJobTime);
    win.frames(3);
    win.screenshot("report-window-cancelled", report_feature::kReportWindowKey);
    click_report(win, "report_progress_close");
    win.frames(4);
    win.wait_until("Close did not end the cancelled view", [&] { return !f.job; }, 3000);
    all_done = true;
  }, 1000000);
  platform::set_detached_launcher({});
  EXPECT_TRUE(all_done);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(progress_seen);
  EXPECT_EQ(final_status, "Done. Files written: 1. Messages included: 71.");
  // The cancelled run kept the messages it had: a complete-looking count
  // is never claimed.
  EXPECT_TRUE(cancelled_status.starts_with("Cancelled. Files written: ")) << cancelled_status;
  EXPECT_TRUE(outside.empty()) << fmt::format("{}", fmt::join(outside, "; "));
  // The cancelled PDF says so: its count on page 1, and a last page.
  EXPECT_TRUE(fs::exists(cancelled_pdf));
  if (fs::exists(cancelled_pdf)) {
    auto text = pdf::testing::run_tool("pdftotext", {"-layout", cancelled_pdf.string(), "-"});
    ASSERT_TRUE(text.ok);
    const std::string first = squeezed(text.out.substr(0, text.out.find('\f')));
    EXPECT_NE(first.find(squeezed("(INCOMPLETE: see the last page)")), std::string::npos) << first;
    std::string body = text.out;
    while (!body.empty() && (body.back() == '\f' || std::isspace(static_cast<unsigned char>(body.back()))))
      body.pop_back();
    const std::string last = squeezed(body.substr(body.rfind('\f') + 1));
    EXPECT_NE(last.find(squeezed("NOT IN THIS REPORT")), std::string::npos) << last;
    EXPECT_NE(last.find(squeezed("The examiner cancelled this report while it was being written")), std::string::npos)
        << last;
  }

  // The PDF: well formed, fonts embedded, subset and mapped to Unicode.
  ASSERT_TRUE(fs::exists(pdf));
  auto check = pdf::testing::run_tool("qpdf", {"--check", pdf.string()});
  EXPECT_TRUE(check.ok) << check.out;
  // Every font is embedded; the report's own are subset and mapped to
  // Unicode too. Fonts of attached PDFs' pages are copied as the evidence
  // holds them (some without a Unicode map): they are told apart by the
  // fonts of the exhibit files themselves.
  std::set<std::string> exhibit_fonts;
  for (const auto& e : fs::directory_iterator(out_dir / "enron-full-archive attachments"))
    if (e.path().extension() == ".pdf")
      for (const auto& f : pdf_fonts(e.path())) exhibit_fonts.insert(f.name);
  const auto fonts = pdf_fonts(pdf);
  EXPECT_FALSE(fonts.empty());
  int own = 0;
  for (const auto& f : fonts) {
    EXPECT_EQ(f.emb, "yes") << f.line;
    if (exhibit_fonts.contains(f.name)) continue;
    ++own;
    EXPECT_EQ(f.sub, "yes") << f.line;
    EXPECT_EQ(f.uni, "yes") << f.line;
  }
  EXPECT_GT(own, 0);
  auto text = pdf::testing::run_tool("pdftotext", {pdf.string(), "-"});
  ASSERT_TRUE(text.ok);
  const std::string all = squeezed(text.out);
  // Nothing was marked: ABOUT THIS REPORT says the sections are the archive's.
  EXPECT_NE(all.find(squeezed(report::report_word(0, "body.about_archive"))), std::string::npos);
  EXPECT_EQ(all.find(squeezed("for one message marked by the operator")), std::string::npos);
  auto subjects = peer_subjects(pst, env.dir() / "readpst");
  if (!subjects) {
    ADD_FAILURE() << "readpst or python3 missing: the subjects cannot be compared";
  } else {
    EXPECT_GE(subjects->size(), 70u);  // readpst writes one file per mail it names apart
    for (const auto& s : *subjects) EXPECT_NE(all.find(squeezed(s)), std::string::npos) << s;
  }
  EXPECT_TRUE(fs::exists(out_dir / "enron-full-archive attachments" / "manifest.csv"));
  // The first written file went to the desktop opener.
  {
    std::lock_guard lk(opened_mu);
    bool seen = false;
    for (const auto& call : opened)
      for (const auto& a : call)
        if (a == pdf.string()) seen = true;
    EXPECT_TRUE(seen) << ::testing::PrintToString(opened);
  }
  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) {
    log += read_all(p);
    // Sealed at exit, each segment verifies.
    EXPECT_EQ(integrity::verify_custody_segment(p).kind, integrity::SegmentVerdict::Kind::Verified) << p;
  }
  // Action, evidence fields, then target and detail.
  const std::string begin = "\tREPORT_JOB_BEGIN\t";
  const std::size_t b = log.find(begin);
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_NE(log.find("\t" + pst.string() + "\tscope=WholeArchive out=" + pdf.string() + "\n", b), std::string::npos)
      << log;
  const std::size_t d = log.find("\tREPORT_JOB_DONE\t");
  ASSERT_NE(d, std::string::npos) << log;
  EXPECT_NE(log.find("\t" + pdf.string() + "\tscope=WholeArchive messages=71 sha256=" + sha256sum_of(pdf) + "\n", d),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tscope=WholeArchive out=" + cancelled_pdf.string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" cancelled=yes"), std::string::npos) << log;
  snap.expect_unchanged();
}

// A writer-built store with two folders named "Inbox": One report per
// folder writes Inbox.pdf and Inbox-1.pdf into the chosen folder. Then two
// rows marked with Space, Ctrl+R: the window opens on the marked e-mails;
// a row's hover shows its tooltip; removing one unmarks it; All three and
// Generate & open write the PDF, CSV and JSON named after the chosen file,
// read back by Python's csv and json; GENERATE_REPORT and
// REMOVE_FROM_REPORT are in the custody log.
TEST(ReportGui, PerFolderAndMarkedEmailsOnAWriterBuiltStore) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "two-inboxes.pst";
  {
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    const auto projects = fx.folder("Projects");
    const auto inner = fx.folder("Inbox", projects);
    fx.message(inbox, {.subject = "first marked", .sender_name = "Ann", .sender_email = "ann@x.org",
                       .body_text = "first body",
                       .transport_headers = "Authentication-Results: mx; spf=pass smtp.mailfrom=x.org; dmarc=fail\r\n"
                                            "Message-ID: <m1@x.org>\r\n\r\n"});
    fx.message(inbox, {.subject = "second marked", .sender_name = "Bob", .sender_email = "bob@x.org",
                       .body_text = "second body",
                       .attachments = {{.file_name = "note.txt", .data = {'h', 'i'}}}});
    fx.message(inbox, {.subject = "not marked", .body_text = "third body"});
    fx.message(inner, {.subject = "inner one", .body_text = "inner body"});
    fx.save(pst);
  }
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path folders_out = env.dir() / "per-folder";
  const fs::path marked_out = env.dir() / "marked";
  fs::create_directories(folders_out);
  fs::create_directories(marked_out);
  platform::set_detached_launcher([](const fs::path&, const std::vector<std::string>&)
                                      -> std::expected<void, platform::ProcessError> { return {}; });
  std::string key, per_folder_status, tooltip_seen, removed_status;
  std::vector<std::string> written_names;
  std::size_t marks_after_remove = 99;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "report-window-marked-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    ReportFeature& f = *app.registry().find<ReportFeature>();
    marks::MarksHub& hub = *app.registry().find<marks::MarksHub>();
    const feature_links::StoreReading& rd = d.store_reading();
    auto spot = [&](const std::string& id, bool child) { return spot_in(d, id, child); };
    // The store opened with Ctrl+O.
    d.open_file(pst);
    const auto& ev = app.context().store();
    d.wait_until("the store did not open", [&] {
      return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx && hub.open.source_sha256;
    }, 3000);
    key = *ev.source_sha256;
    // Ctrl+R, one report per folder.
    d.chord(KMOD_LCTRL, SDL_SCANCODE_R);
    d.frames(5);
    click_report(d, "report_card_per_folder");
    d.frames(3);
    d.wait_until("One report per folder was not chosen",
                 [&] { return f.window && f.window->scope == report_feature::ReportScope::PerFolder; }, 3000);
    // Generate the folder PDFs.
    d.dialogs().push_answer(folders_out);
    d.frames(2);
    d.screenshot("report-window-per-folder", report_feature::kReportWindowKey);
    d.frames(2);
    click_report(d, "report_generate");
    d.wait_until("the per-folder job did not end", [&] { return f.job && f.job->finished; }, kJobTime);
    per_folder_status = f.job->status.text();
    for (const auto& p : f.job->files) written_names.push_back(p.filename().string());
    // Close the progress view.
    d.frames(3);
    click_report(d, "report_progress_close");
    d.frames(4);
    d.wait_until("the progress view did not close", [&] { return !f.job; }, 3000);
    // The top Inbox opened.
    d.wait_until("the top Inbox is not drawn", [&] {
      for (const auto& s : rd.folder_spots)
        if (s.index < ev.folders.size() && ev.folders[s.index].name == "Inbox" && ev.folders[s.index].depth == 0)
          return true;
      return false;
    }, 3000);
    for (const auto& s : rd.folder_spots)
      if (s.index < ev.folders.size() && ev.folders[s.index].name == "Inbox" && ev.folders[s.index].depth == 0) {
        d.click_at(d.main_window(), int(s.x), int(s.y));
        break;
      }
    d.frames(2);
    d.wait_until("the Inbox does not list its three rows", [&] {
      return !ev.view.loading && ev.view.message_rows.size() == 3 && rd.message_spots.size() == 3;
    }, 3000);
    // Two rows marked with Space.
    d.click_at(d.main_window(), int(rd.message_spots[0].x + 60), int(rd.message_spots[0].y));
    d.frames(3);
    d.keys({SDL_SCANCODE_SPACE, SDL_SCANCODE_DOWN, SDL_SCANCODE_SPACE});
    d.wait_until("Space did not mark two rows", [&] { return hub.open.marked.size() == 2; }, 3000);
    // Ctrl+R opens the marked e-mails.
    d.chord(KMOD_LCTRL, SDL_SCANCODE_R);
    d.frames(2);
    d.wait_until("Ctrl+R did not open the marked e-mails", [&] {
      return f.window && f.window->scope == report_feature::ReportScope::MarkedOnly && f.window->messages.size() == 2 &&
             spot("report_row_1", true);
    }, 3000);
    // A row's hover.
    for (int waited = 0; !spot("report_row_tooltip", true); ++waited) {
      if (waited > 3000) d.stop("no tooltip over the report's row");
      SDL_Window* w = window_titled(d.host(), report_feature::kReportWindowTitle);
      const auto p = spot("report_row_0", true);
      if (w && p && waited % 20 == 0) d.move_to(w, int(p->x - 200), int(p->y));
      d.frame();
    }
    d.screenshot("report-window-marked-preview", report_feature::kReportWindowKey);
    tooltip_seen = report_feature::preview_tooltip(f.window->messages[0]);
    // Remove the second row.
    click_report(d, "report_remove_1");
    d.wait_until("the second row was not removed", [&] { return f.window && f.window->messages.size() == 1; }, 3000);
    marks_after_remove = hub.open.marked.size();
    removed_status = app.state().status_text.text();
    // All three.
    click_report(d, "report_format_all");
    d.frames(4);
    d.wait_until("All three was not chosen",
                 [&] { return f.window && f.window->format == report_feature::ReportFormat::AllFormats; }, 3000);
    // Generate & open.
    d.dialogs().push_answer(marked_out / "typed.pdf");
    click_report(d, "report_generate");
    d.frames(3);
    d.wait_until("the marked report was not written", [&] {
      return !f.window && !f.marked_run && app.state().status_text.text().starts_with("Report ready");
    }, kJobTime);
    all_done = true;
  }, 1000000);
  platform::set_detached_launcher({});
  EXPECT_TRUE(all_done);
  EXPECT_EQ(code, 0);

  EXPECT_EQ(per_folder_status, "Done. Files written: 2. Messages included: 4.");
  EXPECT_EQ(written_names, (std::vector<std::string>{"Inbox.pdf", "Inbox-1.pdf"}));
  EXPECT_TRUE(fs::exists(folders_out / "Inbox.pdf"));
  EXPECT_TRUE(fs::exists(folders_out / "Inbox-1.pdf"));
  EXPECT_NE(tooltip_seen.find("first marked\nFrom: Ann <ann@x.org>\nSHA-256: "), std::string::npos) << tooltip_seen;
  EXPECT_EQ(marks_after_remove, 1u);
  EXPECT_EQ(removed_status, "Removed from report · 1 message remains.");

  // All three, named after the chosen file.
  for (const char* ext : {"pdf", "csv", "json"}) EXPECT_TRUE(fs::exists(marked_out / (std::string("typed.") + ext))) << ext;
  const char* script = R"PY(
import csv, json, sys
rows = [r for r in csv.reader(l for l in open(sys.argv[1], newline='', encoding='utf-8') if not l.startswith('#'))]
doc = json.load(open(sys.argv[2], encoding='utf-8'))
print(json.dumps({"rows": rows, "subjects": [m["subject"] for m in doc["messages"]], "schema": doc["schema"]}))
)PY";
  auto peer = halvoren::testing::python_json(
      script, {(marked_out / "typed.csv").string(), (marked_out / "typed.json").string()});
  if (peer) {
    ASSERT_EQ((*peer)["rows"].size(), 2u);
    EXPECT_EQ((*peer)["rows"][1][1], "first marked");
    EXPECT_EQ((*peer)["subjects"], nlohmann::json::array({"first marked"}));
    EXPECT_EQ((*peer)["schema"], "halvoren-pst-report/v1");
  }
  auto text = pdf::testing::run_tool("pdftotext", {(marked_out / "typed.pdf").string(), "-"});
  EXPECT_NE(text.out.find("first marked"), std::string::npos);
  EXPECT_EQ(text.out.find("second marked"), std::string::npos);

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) {
    log += read_all(p);
    // Sealed at exit, each segment verifies.
    EXPECT_EQ(integrity::verify_custody_segment(p).kind, integrity::SegmentVerdict::Kind::Verified) << p;
  }
  EXPECT_NE(log.find("\tREMOVE_FROM_REPORT\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tunmarked\n"), std::string::npos) << log;
  const std::string targets = (marked_out / "typed.pdf").string() + " | " + (marked_out / "typed.csv").string() +
                              " | " + (marked_out / "typed.json").string();
  EXPECT_NE(log.find("\t" + targets + "\tmessages=1 format=AllFormats sha256=[" +
                     sha256sum_of(marked_out / "typed.pdf") + "," + sha256sum_of(marked_out / "typed.csv") + "," +
                     sha256sum_of(marked_out / "typed.json") + "]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tscope=PerFolder messages=4 sha256="), std::string::npos) << log;
  snap.expect_unchanged();
}

// A loose folder reported from the window and from the rail: eml/hunnysoft
// opened with Ctrl+Shift+O (Scan how?: recursive). With nothing marked
// Ctrl+R opens the window without the archive's scope step, and Generate
// writes the whole folder (every subject Python's email reads). Then two
// rows marked with Space, the REPORT entry clicked: the save dialog offers
// "hunnysoft-report.pdf"; the report is written on the board; the status
// line says "Report ready · click to open. Messages: 2." and a click on it
// opens the PDF. The PDF holds, for each marked file, the subject, sender
// address, UTC date and file SHA-256 that Python's email and hashlib read
// from the same file; custody holds GENERATE_REPORT "messages=2 mode=email"
// and OPEN_REPORT_ARTIFACT. Then msg/aspose/Message1.msg opened with
// Ctrl+O, its mark box clicked and Ctrl+R: "Message1-report.pdf" holds its
// file hash and the subject msgconvert and Python's email read. Every
// custody segment verifies; the sample files are unchanged.
TEST(ReportGui, MarkedLooseFolderReportFromTheRail) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::exists(*samples / "eml/hunnysoft/m0001.eml")) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path folder = *samples / "eml/hunnysoft";
  store_views::testing::WindowTestEnv env;
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path out = env.dir() / "loose-report";
  fs::create_directories(out);
  const fs::path pdf = out / "chosen.pdf";

  std::mutex opened_mu;
  std::vector<std::string> opened;
  platform::set_detached_launcher([&](const fs::path&, const std::vector<std::string>& args)
                                      -> std::expected<void, platform::ProcessError> {
    std::lock_guard lk(opened_mu);
    opened.insert(opened.end(), args.begin(), args.end());
    return {};
  });
  const fs::path whole_pdf = out / "whole-folder.pdf";
  const fs::path single = *samples / "msg/aspose/Message1.msg";
  const fs::path single_pdf = out / "single.pdf";
  std::string single_key;
  std::string refused_status, refused_error;
  bool refused_notice = true;
  std::string whole_status;
  std::vector<std::string> listed;      // the files the listing read
  std::vector<std::string> unreadable;  // listed, but not read as messages
  const std::string ready = "Report ready · click to open. Messages: 2.";
  std::string key;
  std::vector<std::string> marked;  // the marked files' keys
  std::vector<std::string> asked;
  bool all_done = false;
  const auto snap_a = halvoren::testing::EvidenceSnapshot::take(folder / "m0001.eml");
  const auto snap_single = halvoren::testing::EvidenceSnapshot::take(single);
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "report-window-loose-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    ReportFeature& f = *app.registry().find<ReportFeature>();
    marks::MarksHub& hub = *app.registry().find<marks::MarksHub>();
    auto spot = [&](const std::string& id) { return spot_in(d, id, false); };
    auto child_spot = [&](const std::string& id) { return spot_in(d, id, true); };
    // The REPORT entry of the rail clicked once it is drawn.
    auto click_rail_report = [&] {
      d.wait_until("the REPORT entry is not drawn", [&] { return app.rail_spot("report").has_value(); }, 3000);
      const auto at = *app.rail_spot("report");
      d.click_at(d.main_window(), int(at.first), int(at.second));
    };
    // The folder opened with Ctrl+Shift+O (Scan how?: Recursive).
    d.open_folder(folder);
    d.wait_loose_read();
    d.wait_until("the folder was not read", [&] { return app.context().sha256() && hub.loose; }, 3000);
    const auto& s = app.context().loose();
    key = *app.context().sha256();
    for (const auto& e : s.folder->entries) {
      if (e.error) unreadable.push_back(e.rel_path);
      else listed.push_back(e.path.string());
    }
    // Nothing marked yet: the window, without the archive's scope step,
    // reports the whole folder.
    d.chord(KMOD_LCTRL, SDL_SCANCODE_R);
    d.frames(4);
    d.wait_until("Ctrl+R did not open the window", [&] { return f.window && child_spot("report_generate"); }, 3000);
    d.frames(2);
    d.screenshot("report-window-loose-folder", report_feature::kReportWindowKey);
    for (const char* id : {"report_card_marked", "report_card_whole", "report_card_per_folder"})
      EXPECT_FALSE(child_spot(id)) << id;
    EXPECT_TRUE(child_spot("report_format_searchable"));
    d.frames(2);
    // The whole folder's PDF, then its progress view closed.
    d.dialogs().push_answer(whole_pdf);
    click_report(d, "report_generate");
    d.wait_until("the whole folder's job did not end", [&] { return f.job && f.job->finished; }, kJobTime);
    whole_status = f.job->status.text();
    d.frames(3);
    click_report(d, "report_progress_close");
    d.frames(4);
    d.wait_until("the progress view did not close", [&] { return !f.job && !f.window; }, 3000);
    // Two rows marked with Space.
    std::optional<ImVec2> first;
    d.wait_until("no message row is drawn", [&] {
      for (const auto& it : d.items())
        if (it.id.starts_with("email_row:") && !it.window.starts_with("##child_root")) {
          first = d.centre(it);
          return true;
        }
      return false;
    }, 3000);
    d.click_at(d.main_window(), int(first->x), int(first->y));
    d.frames(3);
    d.keys({SDL_SCANCODE_SPACE, SDL_SCANCODE_DOWN, SDL_SCANCODE_SPACE});
    d.wait_until("Space did not mark two rows", [&] { return hub.loose->store.marked.size() == 2; }, 3000);
    for (const auto& e : app.context().loose().folder->entries)
      if (marks::is_loose_file_marked(*hub.loose, e.rel_path)) marked.push_back(e.rel_path);
    // A file inside the folder under examination is refused: the error and
    // the status line say so, nothing is written, no report is announced.
    d.dialogs().push_answer(folder / "inside.pdf");
    click_rail_report();
    d.wait_until("the report inside the evidence was not refused",
                 [&] { return app.state().status_text.text().starts_with("Report failed: "); }, 3000);
    refused_status = app.state().status_text.text();
    refused_error = app.state().error_text;
    refused_notice = app.state().report_notice.has_value();
    // The REPORT entry clicked, the file named.
    d.dialogs().push_answer(pdf);
    click_rail_report();
    d.wait_until("the marked report was not written", [&] { return app.state().status_text.text() == ready; }, kJobTime);
    asked = d.dialogs().asked();
    d.wait_until("the status line does not offer the report", [&] { return spot("status_line:" + ready).has_value(); },
                 3000);
    // The status line opens the report.
    d.frame();
    d.screenshot("report-window-loose-ready");
    d.frames(2);
    d.click(d.main_window(), "status_line:" + ready);
    d.frames(4);
    d.wait_until("the status line did not open the report", [&] {
      std::lock_guard lk(opened_mu);
      return !opened.empty();
    }, 3000);
    // One message file opened as the evidence: its mark box, then Ctrl+R.
    d.open_file(single);
    d.wait_until("the message file did not open", [&] {
      if (!app.context().loose().single || !app.context().sha256() || !hub.loose) return false;
      single_key = *app.context().sha256();
      return spot("single_mark").has_value();
    }, 3000);
    d.dialogs().push_answer(single_pdf);
    d.click(d.main_window(), "single_mark");
    d.frames(2);
    d.wait_until("the mark box did not mark the file", [&] { return marks::is_loose_file_marked(*hub.loose, "."); },
                 3000);
    d.chord(KMOD_LCTRL, SDL_SCANCODE_R);
    d.wait_until("Ctrl+R did not write the one message's report", [&] {
      return app.state().status_text.text() == "Report ready · click to open. Messages: 1.";
    }, kJobTime);
    asked = d.dialogs().asked();
    all_done = true;
  }, 1000000);
  platform::set_detached_launcher({});
  EXPECT_TRUE(all_done);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(marked.size(), 2u);
  // The save dialog was asked once, with the folder's default name.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "save::hunnysoft-report.pdf"), asked.end())
      << ::testing::PrintToString(asked);
  {
    std::lock_guard lk(opened_mu);
    EXPECT_NE(std::find(opened.begin(), opened.end(), pdf.string()), opened.end()) << ::testing::PrintToString(opened);
  }

  EXPECT_EQ(refused_status, "Report failed: This path is evidence under examination. Choose another place.");
  EXPECT_EQ(refused_error, refused_status);
  EXPECT_FALSE(refused_notice);
  EXPECT_FALSE(fs::exists(folder / "inside.pdf"));

  // The whole folder: every message the listing read, each subject as
  // Python's email reads it.
  std::size_t eml_files = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) eml_files += e.path().extension() == ".eml";
  EXPECT_EQ(listed.size(), eml_files);  // files/test.doc, listed by its content, does not read
  EXPECT_EQ(whole_status, fmt::format("Done. Files written: 1. Messages included: {}.", listed.size()));
  if (auto whole = pdf::testing::run_tool("pdftotext", {whole_pdf.string(), "-"}); whole.ok) {
    const std::string text = squeezed(whole.out);
    auto fields = report_feature::testing::python_loose_fields(listed);
    ASSERT_TRUE(fields);
    // Where Python could not decode a subject's 8-bit bytes (U+FFFD) the
    // parts around them are compared.
    for (const auto& m : *fields) {
      const std::string subject = m["subject"].get<std::string>();
      for (std::size_t from = 0; from <= subject.size();) {
        std::size_t bad = subject.find("\xEF\xBF\xBD", from);
        if (bad == std::string::npos) bad = subject.size();
        EXPECT_NE(text.find(squeezed(subject.substr(from, bad - from))), std::string::npos) << subject;
        from = bad + 3;
      }
    }
    // A listed file that does not read as a message makes the report say
    // it is incomplete, and its last page says where.
    if (!unreadable.empty()) {
      const std::string first = squeezed(whole.out.substr(0, whole.out.find('\f')));
      EXPECT_NE(first.find(squeezed("(INCOMPLETE: see the last page)")), std::string::npos) << first;
      EXPECT_NE(text.find(squeezed(fmt::format("{} messages not read", unreadable.size()))), std::string::npos);
    }
  } else {
    ADD_FAILURE() << "no whole-folder PDF: " << whole.out;
  }

  // The PDF against Python's reading of the same two files.
  ASSERT_TRUE(fs::exists(pdf));
  EXPECT_TRUE(pdf::testing::run_tool("qpdf", {"--check", pdf.string()}).ok);
  auto text = pdf::testing::run_tool("pdftotext", {pdf.string(), "-"});
  ASSERT_TRUE(text.ok);
  const std::string all = squeezed(text.out);
  std::vector<std::string> args;
  for (const auto& k : marked) args.push_back((folder / k).string());
  auto peer = report_feature::testing::python_loose_fields(args);
  ASSERT_TRUE(peer) << "python3 missing";
  ASSERT_EQ(peer->size(), 2u);
  for (const auto& m : *peer)
    for (const char* field : {"subject", "from", "date", "sha256"}) {
      const std::string v = m[field].get<std::string>();
      EXPECT_NE(all.find(squeezed(v)), std::string::npos) << field << ": " << v;
    }

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) {
    log += read_all(p);
    // Sealed at exit, each segment verifies.
    EXPECT_EQ(integrity::verify_custody_segment(p).kind, integrity::SegmentVerdict::Kind::Verified) << p;
  }
  EXPECT_NE(log.find("\tGENERATE_REPORT\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + pdf.string() + "\tmessages=2 mode=email sha256=" + sha256sum_of(pdf) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tOPEN_REPORT_ARTIFACT\t"), std::string::npos) << log;
  // The one message: named after its file, hashed as Python's hashlib
  // hashes it, its subject as msgconvert and Python's email read it.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "save::Message1-report.pdf"), asked.end())
      << ::testing::PrintToString(asked);
  if (auto one = pdf::testing::run_tool("pdftotext", {single_pdf.string(), "-"}); one.ok) {
    const std::string text = squeezed(one.out);
    std::vector<std::string> files = {single.string()};
    if (platform::system_tool_path("msgconvert")) {
      ASSERT_TRUE(platform::run_process({"/usr/bin/msgconvert", {"--outfile", (out / "m.eml").string(), single.string()}}));
      files.push_back((out / "m.eml").string());
    }
    auto fields = report_feature::testing::python_loose_fields(files);
    ASSERT_TRUE(fields);
    EXPECT_NE(text.find((*fields)[0]["sha256"].get<std::string>()), std::string::npos);
    if (fields->size() > 1)
      EXPECT_NE(text.find(squeezed((*fields)[1]["subject"].get<std::string>())), std::string::npos) << one.out;
  } else {
    ADD_FAILURE() << "no report of the single message";
  }
  std::string single_log;
  for (const auto& p : integrity::custody_segment_paths(single_key)) single_log += read_all(p);
  EXPECT_NE(single_log.find("\t" + single_pdf.string() + "\tmessages=1 mode=email sha256=" + sha256sum_of(single_pdf) +
                            "\n"),
            std::string::npos)
      << single_log;
  snap_a.expect_unchanged();
  snap_single.expect_unchanged();
}
