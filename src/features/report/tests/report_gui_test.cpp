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

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto spot = [&](const std::string& id, bool child) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id && it.window.starts_with("##child_root") == child)
        return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  auto feature = [](main::HalvorenApp& app) -> ReportFeature& { return *app.registry().find<ReportFeature>(); };
  // A click in the report window at a recorded control: press at `at`,
  // release two frames later.
  auto click_report = [&](ui::GuiHost& host, const std::string& id, int wait, int at) {
    SDL_Window* w = window_titled(host, report_feature::kReportWindowTitle);
    if (!w) return false;
    auto p = spot(id, true);
    if (!p) return false;
    if (wait == at) ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), true);
    if (wait == at + 2) ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), false);
    return true;
  };
  std::string key;
  std::string final_status;
  bool progress_seen = false;

  store_views::testing::WindowSteps steps;
  steps.push_back({"enron.pst opened with ctrl+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(pst);
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
                     const auto& ev = app.context().store();
                     if (ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx) {
                       key = *ev.source_sha256;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"ctrl+r opens the report window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, false);
                     return wait > 8 && feature(app).window && window_titled(host, report_feature::kReportWindowTitle) &&
                            spot("report_card_whole", true);
                   }});
  steps.push_back({"the window's steps are drawn", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 6) host.save_screenshot(shots / "report-window-whole-archive.png",
                                                         report_feature::kReportWindowKey);
                     if (wait < 10) return false;
                     const auto& s = *feature(app).window;
                     EXPECT_EQ(s.scope, report_feature::ReportScope::WholeArchive);
                     EXPECT_EQ(s.default_stem, "enron-report");
                     for (const char* id : {"report_card_marked", "report_card_whole", "report_card_per_folder",
                                            "report_format_searchable", "report_opt_headers", "report_opt_attachments",
                                            "report_generate", "report_cancel", "report_scope_summary"})
                       EXPECT_TRUE(spot(id, true)) << id;
                     return true;
                   }});
  // Every language: the window fits a 1400 x 900 screen, every control of
  // it lies across its pane (the steps' scroll only cuts at the top or
  // bottom), and the Generate and Cancel buttons and the summary wholly in
  // view.
  std::vector<std::string> outside;
  steps.push_back({"every language fits the window", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     const int lang = wait / 6;
                     if (lang >= static_cast<int>(uicore::kLanguageCount)) {
                       uicore::set_current_ui_language(0);
                       return wait > 6 * static_cast<int>(uicore::kLanguageCount) + 4;
                     }
                     if (wait % 6 == 1) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
                     if (wait % 6 != 5) return false;
                     SDL_Window* w = window_titled(host, report_feature::kReportWindowTitle);
                     if (!w) {
                       outside.push_back(fmt::format("the window (language {})", lang));
                       return false;
                     }
                     int ww = 0, wh = 0;
                     SDL_GetWindowSize(w, &ww, &wh);
                     if (ww > 1400 || wh > 900) outside.push_back(fmt::format("{} x {} (language {})", ww, wh, lang));
                     static const std::set<std::string> whole = {"report_generate", "report_cancel",
                                                                 "report_scope_summary"};
                     int seen = 0;
                     for (const auto& i : items) {
                       if (!i.id.starts_with("report_") || !i.window.starts_with("##child_root")) continue;
                       ++seen;
                       const bool across = i.min.x >= i.clip_min.x - 0.5f && i.max.x <= i.clip_max.x + 0.5f;
                       if (!across || (whole.contains(i.id) && !i.inside()))
                         outside.push_back(fmt::format("{} (language {})", i.id, lang));
                     }
                     if (seen < 9) outside.push_back(fmt::format("{} controls (language {})", seen, lang));
                     // Each card's wrapped description stays within its card.
                     for (const auto& d : items) {
                       if (!d.id.ends_with(":description")) continue;
                       const std::string card = d.id.substr(0, d.id.size() - 12);
                       for (const auto& c : items)
                         if (c.id == card && c.window == d.window &&
                             (d.min.x < c.min.x || d.max.x > c.max.x - 4 || d.max.y > c.max.y - 4))
                           outside.push_back(fmt::format("{} (language {})", d.id, lang));
                     }
                     if (std::string_view(uicore::kLanguageCodes[lang]) == "de")
                       host.save_screenshot(shots / "report-window-german.png", report_feature::kReportWindowKey);
                     if (std::string_view(uicore::kLanguageCodes[lang]) == "ja")
                       host.save_screenshot(shots / "report-window-japanese.png", report_feature::kReportWindowKey);
                     return false;
                   }});
  steps.push_back({"the whole archive card", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_report(host, "report_card_whole", wait, 2);
                     return wait > 6 && feature(app).window &&
                            feature(app).window->scope == report_feature::ReportScope::WholeArchive;
                   }});
  steps.push_back({"include attachments", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_report(host, "report_opt_attachments", wait, 2);
                     return wait > 6 && feature(app).window && feature(app).window->options.include_attachments &&
                            feature(app).defaults.include_attachments;
                   }});
  steps.push_back({"generate archive pdf starts the job", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(pdf);
                     click_report(host, "report_generate", wait, 2);
                     return feature(app).job.has_value();
                   }});
  steps.push_back({"the progress view, then done", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (!f.job) return false;
                     if (spot("report_progress_bar", true)) {
                       if (!progress_seen) host.save_screenshot(shots / "report-window-progress.png",
                                                                report_feature::kReportWindowKey);
                       progress_seen = true;
                     }
                     if (!f.job->finished) return false;
                     final_status = f.job->status.text();
                     return spot("report_progress_close", true).has_value();
                   }});
  steps.push_back({"done is shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 4) host.save_screenshot(shots / "report-window-done.png",
                                                         report_feature::kReportWindowKey);
                     return wait > 6;
                   }});
  steps.push_back({"close ends the view", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_report(host, "report_progress_close", wait, 2);
                     return wait > 6 && !feature(app).job && !feature(app).window &&
                            !window_titled(host, report_feature::kReportWindowTitle);
                   }});
  // A second run, cancelled from its progress view.
  steps.push_back({"ctrl+r again", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, false);
                     return wait > 8 && feature(app).window && spot("report_generate", true);
                   }});
  steps.push_back({"second generate", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(cancelled_pdf);
                     click_report(host, "report_generate", wait, 2);
                     return feature(app).job.has_value();
                   }});
  steps.push_back({"cancel from the progress view", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (!f.job) return false;
                     if (!f.job->cancel_requested) click_report(host, "report_progress_cancel", wait, 2);
                     if (!f.job->finished) return false;
                     cancelled_status = f.job->status.text();
                     return spot("report_progress_close", true).has_value();
                   }});
  steps.push_back({"cancelled is shown", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 4) host.save_screenshot(shots / "report-window-cancelled.png",
                                                         report_feature::kReportWindowKey);
                     click_report(host, "report_progress_close", wait, 6);
                     return wait > 10 && !feature(app).job;
                   }});
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "report-window-stuck.png", 3000);
  ui::set_item_record(nullptr);
  platform::set_detached_launcher({});
  EXPECT_EQ(done.size(), steps.size()) << ::testing::PrintToString(done);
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
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto spot = [&](const std::string& id, bool child) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id && it.window.starts_with("##child_root") == child)
        return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  auto feature = [](main::HalvorenApp& app) -> ReportFeature& { return *app.registry().find<ReportFeature>(); };
  auto reader = [](main::HalvorenApp& app) -> feature_links::StoreReading& {
    return store_views::testing::store_reading(app);
  };
  auto hub = [](main::HalvorenApp& app) -> marks::MarksHub& { return *app.registry().find<marks::MarksHub>(); };
  auto click_report = [&](ui::GuiHost& host, const std::string& id, int wait, int at) {
    SDL_Window* w = window_titled(host, report_feature::kReportWindowTitle);
    if (!w) return false;
    auto p = spot(id, true);
    if (!p) return false;
    if (wait == at) ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), true);
    if (wait == at + 2) ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), false);
    return true;
  };
  auto press = [](ui::GuiHost& host, SDL_Scancode sc, Uint16 mods, int wait, int at) {
    if (wait == at) ui::testing::chord_in(host.main_window(), mods, sc, true);
    if (wait == at + 2) ui::testing::chord_in(host.main_window(), mods, sc, false);
  };
  std::string key, per_folder_status, tooltip_seen, removed_status;
  std::vector<std::string> written_names;
  std::size_t marks_after_remove = 99;

  store_views::testing::WindowSteps steps;
  steps.push_back({"store opened with ctrl+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(pst);
                     press(host, SDL_SCANCODE_O, KMOD_LCTRL, wait, 2);
                     const auto& ev = app.context().store();
                     if (ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx &&
                         hub(app).open.source_sha256) {
                       key = *ev.source_sha256;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"ctrl+r, one report per folder", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     press(host, SDL_SCANCODE_R, KMOD_LCTRL, wait, 2);
                     if (wait > 8) click_report(host, "report_card_per_folder", wait, 10);
                     return wait > 16 && feature(app).window &&
                            feature(app).window->scope == report_feature::ReportScope::PerFolder;
                   }});
  steps.push_back({"generate folder pdfs", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(folders_out);
                     if (wait == 3) host.save_screenshot(shots / "report-window-per-folder.png",
                                                         report_feature::kReportWindowKey);
                     click_report(host, "report_generate", wait, 6);
                     auto& f = feature(app);
                     if (!f.job || !f.job->finished) return false;
                     per_folder_status = f.job->status.text();
                     for (const auto& p : f.job->files) written_names.push_back(p.filename().string());
                     return true;
                   }});
  steps.push_back({"close the progress view", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_report(host, "report_progress_close", wait, 4);
                     return wait > 8 && !feature(app).job;
                   }});
  steps.push_back({"inbox opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     const auto& ev = app.context().store();
                     for (const auto& s : reader(app).folder_spots)
                       if (s.index < ev.folders.size() && ev.folders[s.index].name == "Inbox" &&
                           ev.folders[s.index].depth == 0) {
                         if (wait == 2) ui::testing::mouse_button(host.main_window(), int(s.x), int(s.y), true);
                         if (wait == 4) ui::testing::mouse_button(host.main_window(), int(s.x), int(s.y), false);
                       }
                     const auto& v = ev.view;
                     return wait > 6 && !v.loading && v.message_rows.size() == 3 && reader(app).message_spots.size() == 3;
                   }});
  steps.push_back({"two rows marked with space", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     const auto& rows = reader(app).message_spots;
                     if (rows.empty()) return false;
                     if (wait == 2) ui::testing::mouse_button(host.main_window(), int(rows[0].x + 60), int(rows[0].y), true);
                     if (wait == 4) ui::testing::mouse_button(host.main_window(), int(rows[0].x + 60), int(rows[0].y), false);
                     press(host, SDL_SCANCODE_SPACE, KMOD_NONE, wait, 8);
                     press(host, SDL_SCANCODE_DOWN, KMOD_NONE, wait, 14);
                     press(host, SDL_SCANCODE_SPACE, KMOD_NONE, wait, 20);
                     return wait > 26 && hub(app).open.marked.size() == 2;
                   }});
  steps.push_back({"ctrl+r opens the marked e-mails", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     press(host, SDL_SCANCODE_R, KMOD_LCTRL, wait, 2);
                     auto& f = feature(app);
                     return wait > 6 && f.window && f.window->scope == report_feature::ReportScope::MarkedOnly &&
                            f.window->messages.size() == 2 && spot("report_row_1", true);
                   }});
  steps.push_back({"a row's hover", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w = window_titled(host, report_feature::kReportWindowTitle);
                     auto p = spot("report_row_0", true);
                     if (!w || !p) return false;
                     if (wait % 20 == 2) ui::testing::mouse_move(w, int(p->x - 200), int(p->y));
                     if (!spot("report_row_tooltip", true)) return false;
                     host.save_screenshot(shots / "report-window-marked-preview.png", report_feature::kReportWindowKey);
                     tooltip_seen = report_feature::preview_tooltip(feature(app).window->messages[0]);
                     return true;
                   }});
  steps.push_back({"remove the second row", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_report(host, "report_remove_1", wait, 2);
                     auto& f = feature(app);
                     if (!f.window || f.window->messages.size() != 1) return false;
                     marks_after_remove = hub(app).open.marked.size();
                     removed_status = app.state().status_text.text();
                     return true;
                   }});
  steps.push_back({"all three", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_report(host, "report_format_all", wait, 2);
                     return wait > 6 && feature(app).window &&
                            feature(app).window->format == report_feature::ReportFormat::AllFormats;
                   }});
  steps.push_back({"generate & open", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(marked_out / "typed.pdf");
                     click_report(host, "report_generate", wait, 2);
                     return wait > 6 && !feature(app).window && !feature(app).marked_run &&
                            app.state().status_text.text().starts_with("Report ready");
                   }});
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "report-window-marked-stuck.png", 3000);
  ui::set_item_record(nullptr);
  platform::set_detached_launcher({});
  EXPECT_EQ(done.size(), steps.size()) << ::testing::PrintToString(done);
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
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto spot = [&](std::string_view id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id && !it.window.starts_with("##child_root"))
        return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  auto hub = [](main::HalvorenApp& app) -> marks::MarksHub& { return *app.registry().find<marks::MarksHub>(); };
  auto click_main = [](ui::GuiHost& host, ImVec2 at, int wait, int when) {
    if (wait == when) ui::testing::mouse_button(host.main_window(), int(at.x), int(at.y), true);
    if (wait == when + 2) ui::testing::mouse_button(host.main_window(), int(at.x), int(at.y), false);
  };
  auto press = [](ui::GuiHost& host, SDL_Scancode sc, Uint16 mods, int wait, int at) {
    if (wait == at) ui::testing::chord_in(host.main_window(), mods, sc, true);
    if (wait == at + 2) ui::testing::chord_in(host.main_window(), mods, sc, false);
  };
  auto feature = [](main::HalvorenApp& app) -> ReportFeature& { return *app.registry().find<ReportFeature>(); };
  auto child_spot = [&](std::string_view id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id && it.window.starts_with("##child_root"))
        return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  auto click_report = [&](ui::GuiHost& host, const std::string& id, int wait, int at) {
    SDL_Window* w = window_titled(host, report_feature::kReportWindowTitle);
    auto p = child_spot(id);
    if (!w || !p) return;
    if (wait == at) ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), true);
    if (wait == at + 2) ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), false);
  };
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

  store_views::testing::WindowSteps steps;
  steps.push_back({"the folder opened with ctrl+shift+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(folder);
                     press(host, SDL_SCANCODE_O, KMOD_LCTRL | KMOD_LSHIFT, wait, 2);
                     // Scan how?: Recursive (all subfolders).
                     if (app.context().loose().pending_email_folder && host.child_windows().size() == 1) {
                       if (wait % 40 == 10) ui::testing::mouse_button(host.child_windows()[0], 218, 129, true);
                       if (wait % 40 == 13) ui::testing::mouse_button(host.child_windows()[0], 218, 129, false);
                     }
                     const auto& s = app.context().loose();
                     if (!s.folder || !s.folder->done || !app.context().sha256() || !hub(app).loose) return false;
                     key = *app.context().sha256();
                     for (const auto& e : s.folder->entries) {
                       if (e.error) unreadable.push_back(e.rel_path);
                       else listed.push_back(e.path.string());
                     }
                     return true;
                   }});
  // Nothing marked yet: the window, without the archive's scope step,
  // reports the whole folder.
  steps.push_back({"nothing marked: ctrl+r opens the window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     press(host, SDL_SCANCODE_R, KMOD_LCTRL, wait, 2);
                     if (wait < 8 || !feature(app).window || !child_spot("report_generate")) return false;
                     if (wait == 10) host.save_screenshot(shots / "report-window-loose-folder.png",
                                                          report_feature::kReportWindowKey);
                     for (const char* id : {"report_card_marked", "report_card_whole", "report_card_per_folder"})
                       EXPECT_FALSE(child_spot(id)) << id;
                     EXPECT_TRUE(child_spot("report_format_searchable"));
                     return wait > 12;
                   }});
  steps.push_back({"the whole folder's pdf", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(whole_pdf);
                     click_report(host, "report_generate", wait, 2);
                     auto& f = feature(app);
                     if (!f.job || !f.job->finished) return false;
                     whole_status = f.job->status.text();
                     return true;
                   }});
  steps.push_back({"its progress view closed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_report(host, "report_progress_close", wait, 4);
                     return wait > 8 && !feature(app).job && !feature(app).window;
                   }});
  steps.push_back({"two rows marked with space", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     std::optional<ImVec2> first;
                     for (const auto& it : items)
                       if (it.id.starts_with("email_row:") && !it.window.starts_with("##child_root")) {
                         first = ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
                         break;
                       }
                     if (!first) return false;
                     click_main(host, *first, wait, 2);
                     press(host, SDL_SCANCODE_SPACE, KMOD_NONE, wait, 8);
                     press(host, SDL_SCANCODE_DOWN, KMOD_NONE, wait, 14);
                     press(host, SDL_SCANCODE_SPACE, KMOD_NONE, wait, 20);
                     const auto& loose = *hub(app).loose;
                     if (wait < 26 || loose.store.marked.size() != 2) return false;
                     for (const auto& e : app.context().loose().folder->entries)
                       if (marks::is_loose_file_marked(loose, e.rel_path)) marked.push_back(e.rel_path);
                     return true;
                   }});
  // A file inside the folder under examination is refused: the error and
  // the status line say so, nothing is written, no report is announced.
  steps.push_back({"a report inside the evidence is refused", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(folder / "inside.pdf");
                     const auto at = app.rail_spot("report");
                     if (!at) return false;
                     click_main(host, ImVec2(at->first, at->second), wait, 2);
                     if (!app.state().status_text.text().starts_with("Report failed: ")) return false;
                     refused_status = app.state().status_text.text();
                     refused_error = app.state().error_text;
                     refused_notice = app.state().report_notice.has_value();
                     return true;
                   }});
  steps.push_back({"the report entry clicked, the file named", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(pdf);
                     const auto at = app.rail_spot("report");
                     if (!at) return false;
                     click_main(host, ImVec2(at->first, at->second), wait, 2);
                     if (app.state().status_text.text() != ready) return false;
                     asked = dialogs->asked();
                     return spot("status_line:" + ready).has_value();
                   }});
  steps.push_back({"the status line opens the report", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 2) host.save_screenshot(shots / "report-window-loose-ready.png");
                     if (auto at = spot("status_line:" + ready)) click_main(host, *at, wait, 4);
                     std::lock_guard lk(opened_mu);
                     return wait > 8 && !opened.empty();
                   }});
  // One message file opened as the evidence: its mark box, then Ctrl+R.
  steps.push_back({"a message file opened with ctrl+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(single);
                     press(host, SDL_SCANCODE_O, KMOD_LCTRL, wait, 2);
                     const auto& s = app.context().loose();
                     if (!s.single || !app.context().sha256() || !hub(app).loose) return false;
                     single_key = *app.context().sha256();
                     return spot("single_mark").has_value();
                   }});
  steps.push_back({"its mark box, then ctrl+r", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(single_pdf);
                     if (auto at = spot("single_mark")) click_main(host, *at, wait, 2);
                     if (wait > 6 && !marks::is_loose_file_marked(*hub(app).loose, ".")) return false;
                     press(host, SDL_SCANCODE_R, KMOD_LCTRL, wait, 8);
                     if (app.state().status_text.text() != "Report ready · click to open. Messages: 1.") return false;
                     asked = dialogs->asked();
                     return true;
                   }});
  const auto snap_a = halvoren::testing::EvidenceSnapshot::take(folder / "m0001.eml");
  const auto snap_single = halvoren::testing::EvidenceSnapshot::take(single);
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "report-window-loose-stuck.png", 3000);
  ui::set_item_record(nullptr);
  platform::set_detached_launcher({});
  EXPECT_EQ(done.size(), steps.size()) << ::testing::PrintToString(done);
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
