// Reports from the window, driven by the program's own input under Xvfb.
// enron.pst opened with Ctrl+O; Ctrl+R opens "Halvoren · Generate Forensic
// Report" with the archive's scope; the Whole archive card, Include
// attachments and Generate archive PDF start the job, whose progress view
// shows it to Done. The PDF passes qpdf --check, pdffonts lists every font
// embedded, subset and with a Unicode map, pdftotext holds the subject of
// every message readpst finds (read back with Python's email module), the
// first written file went to the desktop opener, and the custody log holds
// REPORT_JOB_BEGIN and REPORT_JOB_DONE. The evidence is unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "lib/integrity/custody_log.hpp"
#include "lib/pdf/tests/pdf_check.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"
#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/report/register.hpp"
#include "src/features/report/view/report_window.hpp"
#include "src/features/store/view/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using report_feature::ReportFeature;

namespace {

// Opened in binary so the bytes come through unchanged. A path that cannot be opened gives an
// empty string rather than an error, so a missing log shows up later as a failed search.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the translation key of a title, not the title itself, and compares in the language now in
// use. The steps use the null result both ways: to wait until the report window has come up and to
// confirm that it has gone.
SDL_Window* window_titled(ui::GuiHost& host, std::string_view key) {
  const std::string title(uicore::translate(key));
  for (SDL_Window* w : host.child_windows())
    if (std::string(SDL_GetWindowTitle(w)) == title) return w;
  return nullptr;
}

// Text without white space (pdftotext breaks lines where the report wrapped).
std::string squeezed(std::string_view s) {
  std::string out;
  // The cast is needed because the text is UTF-8: bytes above 0x7F may be negative as plain char,
  // and isspace is undefined for those. The report's text and the peer's subjects both go through
  // here, so "gas\n deal" and "gas deal" both compare as "gasdeal".
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// The subject of every message readpst writes out, read back with Python's
// email module; none when readpst or python3 is missing.
std::optional<std::vector<std::string>> peer_subjects(const fs::path& pst, const fs::path& out) {
  if (!platform::system_tool_path("readpst") || !platform::system_tool_path("python3")) return std::nullopt;
  // The folder is made first because readpst's -o expects one that exists.
  fs::create_directories(out);
  // With -e readpst writes one message to a file, which is what lets the script below parse a file
  // as a single message.
  auto r = platform::run_process({"/usr/bin/readpst", {"-e", "-q", "-o", out.string(), pst.string()}, std::nullopt,
                                  true, true, std::chrono::milliseconds(300000), {}, {}});
  if (!r || !r->success()) return std::nullopt;
  // The default policy decodes encoded header words, so subjects come back as readable text. A
  // message without a Subject header adds nothing to the list, while repeated subjects stay in it,
  // so its size counts messages and not distinct subjects.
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

// One row of the table, with the three flags trimmed to "yes" or "no". The raw line is kept so
// that a failed check can print the row it came from.
struct PdfFont {
  std::string name;  // without the subset prefix
  std::string emb, sub, uni;
  std::string line;
};

// pdffonts' table of a PDF.
std::vector<PdfFont> pdf_fonts(const fs::path& pdf) {
  std::vector<PdfFont> out;
  auto r = pdf::testing::run_tool("pdffonts", {pdf.string()});
  // A failed run is recorded here without ending the test. Empty output then has no "emb" heading,
  // and the function returns an empty list.
  EXPECT_TRUE(r.ok) << r.out;
  std::istringstream in(r.out);
  std::string header, rule, line;
  std::getline(in, header);
  std::getline(in, rule);
  // The flags are read by column position, not by splitting at spaces, because font types such as
  // "CID TrueType" contain spaces themselves. The index is that of the space before "emb": if it
  // is 54, emb starts at 55, sub at 59 and uni at 63.
  const std::size_t emb = header.find(" emb ");
  if (emb == std::string::npos) return out;
  while (std::getline(in, line)) {
    // The last flag ends at emb + 11, so a shorter line cannot hold all three and the substr calls
    // below could run past its end.
    if (line.size() < emb + 12) continue;
    PdfFont f;
    f.line = line;
    f.name = line.substr(0, line.find(' '));
    // A subset font's name begins with six letters and a plus sign: "ABCDEF+DejaVuSans" becomes
    // "DejaVuSans". The prefix differs between files, so names have to lose it before fonts of two
    // PDFs can be compared.
    if (f.name.size() > 7 && f.name[6] == '+') f.name = f.name.substr(7);
    f.emb = line.substr(emb + 1, 3);
    f.sub = line.substr(emb + 5, 3);
    f.uni = line.substr(emb + 9, 3);
    for (std::string* v : {&f.emb, &f.sub, &f.uni})
      while (!v->empty() && v->back() == ' ') v->pop_back();
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// The steps below are polled with a growing frame count, `wait`, and give way to the next one when
// they return true. They share the recorded items, the fake dialogs and a few results through
// reference captures. Those results, the written files and the custody log are checked after the
// program has ended.
TEST(ReportGui, WholeArchiveReportOfEnronFromTheRail) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::exists(*samples / "pst/npm-pst-extractor/enron.pst"))
    GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *samples / "pst/npm-pst-extractor/enron.pst";
  store_views::testing::WindowTestEnv env;
  // Taken before the program opens the archive, so that the comparison at the end covers the whole
  // run.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path out_dir = env.dir() / "reports";
  fs::create_directories(out_dir);
  const fs::path pdf = out_dir / "enron-full-archive.pdf";

  // The desktop opener's seam: what would have been opened.
  std::mutex opened_mu;
  std::vector<std::vector<std::string>> opened;
  // Replaces the real launch for the process: the call is noted and success is returned, so no
  // viewer starts. The lambda refers to locals of this test and therefore has to be taken out
  // again before they go.
  platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args)
                                      -> std::expected<void, platform::ProcessError> {
    std::lock_guard lk(opened_mu);
    std::vector<std::string> call{program.string()};
    call.insert(call.end(), args.begin(), args.end());
    opened.push_back(std::move(call));
    return {};
  });

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  // The app takes ownership of the dialogs later. This plain pointer remains so that the steps can
  // queue answers after the move.
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  // Gives the centre of the first recorded item with this id, so edges at 100 and 140 give 120.
  // The window name prefix tells items of a child window from those of the main window, whose
  // coordinates would be wrong for a click in the report window.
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
  // Filled with the archive's SHA-256 by the first step, and needed after the run to find the
  // custody log of this evidence.
  std::string key;
  std::string final_status;
  bool progress_seen = false;

  store_views::testing::WindowSteps steps;
  steps.push_back({"enron.pst opened with ctrl+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     // The answer is queued a frame before the shortcut, so it is there when the
                     // dialog asks for it.
                     if (wait == 1) dialogs->push_answer(pst);
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
                     const auto& ev = app.context().store();
                     // An open store is not enough: the hash is needed for `key`, and an index
                     // still being received would leave the next steps working beside it.
                     if (ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx) {
                       key = *ev.source_sha256;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"ctrl+r opens the report window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, false);
                     // Waiting past frame 8 lets the chord's release on frame 4 take effect. The
                     // recorded card shows that the window's contents have been drawn, not just
                     // that the window exists.
                     return wait > 8 && feature(app).window && window_titled(host, report_feature::kReportWindowTitle) &&
                            spot("report_card_whole", true);
                   }});
  steps.push_back({"the window's steps are drawn", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 6) host.save_screenshot(shots / "report-window-whole-archive.png",
                                                         report_feature::kReportWindowKey);
                     if (wait < 10) return false;
                     const auto& s = *feature(app).window;
                     // The whole archive is already the scope on opening, so the click in the next
                     // step has to leave it selected rather than change it. The stem comes from
                     // the evidence's name: enron.pst gives "enron-report".
                     EXPECT_EQ(s.scope, report_feature::ReportScope::WholeArchive);
                     EXPECT_EQ(s.default_stem, "enron-report");
                     for (const char* id : {"report_card_marked", "report_card_whole", "report_card_per_folder",
                                            "report_format_searchable", "report_opt_headers", "report_opt_attachments",
                                            "report_generate", "report_cancel", "report_scope_summary"})
                       EXPECT_TRUE(spot(id, true)) << id;
                     return true;
                   }});
  steps.push_back({"the whole archive card", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_report(host, "report_card_whole", wait, 2);
                     return wait > 6 && feature(app).window &&
                            feature(app).window->scope == report_feature::ReportScope::WholeArchive;
                   }});
  steps.push_back({"include attachments", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_report(host, "report_opt_attachments", wait, 2);
                     // The choice has to reach both the open window's options and the feature's
                     // defaults, which outlast that window.
                     return wait > 6 && feature(app).window && feature(app).window->options.include_attachments &&
                            feature(app).defaults.include_attachments;
                   }});
  steps.push_back({"generate archive pdf starts the job", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     // The path differs from the suggested stem, so finding this file later shows
                     // that the dialog's answer was used.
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
                     // Copied now because the job is gone once the view is closed, and the text is
                     // compared after the run.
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
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        // The move happens on the first call; `owned` is null from then on, so later calls leave
        // the app's dialogs alone. Clearing the items keeps `spot` from finding controls that are
        // no longer drawn.
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "report-window-stuck.png", 3000);
  // Both hooks point at locals of this test, so they are reset before the first assertion that
  // could leave it early.
  ui::set_item_record(nullptr);
  platform::set_detached_launcher({});
  EXPECT_EQ(done.size(), steps.size()) << ::testing::PrintToString(done);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(progress_seen);
  EXPECT_EQ(final_status, "Done. Files written: 1. Messages included: 71.");

  // The PDF: well formed, fonts embedded, subset and mapped to Unicode.
  ASSERT_TRUE(fs::exists(pdf));
  auto check = pdf::testing::run_tool("qpdf", {"--check", pdf.string()});
  EXPECT_TRUE(check.ok) << check.out;
  // Every font is embedded; the report's own are subset and mapped to
  // Unicode too. Fonts of attached PDFs' pages are copied as the evidence
  // holds them (some without a Unicode map): they are told apart by the
  // fonts of the exhibit files themselves.
  std::set<std::string> exhibit_fonts;
  // The folder is named after the chosen PDF's stem, "enron-full-archive". Font names are gathered
  // without their subset prefix, as they are for the report itself.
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
  // Guards the loop above: if every font were taken for an exhibit's, the subset and Unicode
  // checks would pass without having looked at one.
  EXPECT_GT(own, 0);
  // The "-" sends the text to standard output, where run_tool collects it.
  auto text = pdf::testing::run_tool("pdftotext", {pdf.string(), "-"});
  ASSERT_TRUE(text.ok);
  const std::string all = squeezed(text.out);
  auto subjects = peer_subjects(pst, env.dir() / "readpst");
  if (!subjects) {
    // A missing tool counts as a failure here, not a skip, so the comparison cannot drop out
    // unnoticed.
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
    // The path is looked for among the program and its arguments, so the check does not depend on
    // which opener was used or where it takes the file.
    for (const auto& call : opened)
      for (const auto& a : call)
        if (a == pdf.string()) seen = true;
    EXPECT_TRUE(seen) << ::testing::PrintToString(opened);
  }
  std::string log;
  // The log can span several segment files; they are joined so that one search covers them.
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  // Action, evidence fields, then target and detail.
  const std::string begin = "\tREPORT_JOB_BEGIN\t";
  const std::size_t b = log.find(begin);
  ASSERT_NE(b, std::string::npos) << log;
  // The search starts at the BEGIN action, and the closing newline requires the detail to end
  // there. The target is the evidence for this record and the written PDF for the DONE record
  // below.
  EXPECT_NE(log.find("\t" + pst.string() + "\tscope=WholeArchive out=" + pdf.string() + "\n", b), std::string::npos)
      << log;
  const std::size_t d = log.find("\tREPORT_JOB_DONE\t");
  ASSERT_NE(d, std::string::npos) << log;
  EXPECT_NE(log.find("\t" + pdf.string() + "\tscope=WholeArchive messages=71\n", d), std::string::npos) << log;
  snap.expect_unchanged();
}
