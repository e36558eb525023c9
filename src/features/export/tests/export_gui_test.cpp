// The exports from the window under Xvfb, driven by the program's own
// input on real samples: OPEN FILE (the test's file dialog) on enron.pst;
// Ctrl+E, a typed folder filter, a ticked subtree, the PST chip, a
// destination and Export, then Export Complete, the PST read back by
// readpst against readpst's reading of the same folders of the evidence;
// the folder pane's right-button menu: "Export this folder…" → PROCEED →
// an .mbox read back by Python's mailbox, its container checked by
// unzip -t; "Extract attachments…" → PROCEED → the extraction window, the
// files against the manifest by sha256sum; OPEN FOLDER on a folder of EML
// files exported as EML and read back by Python's email; every language
// of the page at 1400 × 900; the evidence unchanged and the custody lines.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/feature_links/extraction_links.hpp"
#include "src/features/export/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "pst/writer/fixture.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// An export job's end: long, so bounded by time.
constexpr std::chrono::seconds kJobTime{300};

std::string file_text(const fs::path& p) {
  const auto b = halvoren::testing::read_file_bytes(p);
  return {b.begin(), b.end()};
}

// What a command printed on its standard output (none: it failed).
std::optional<std::string> run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  return out;
}

// A path as one shell word.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (const char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::multiset<std::string> lines_of(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

// The decoded Subject of every .eml under `dir` (Python's email), one a line.
std::optional<std::multiset<std::string>> eml_subjects(const fs::path& dir, const fs::path& work) {
  const fs::path script = work / "subjects.py";
  std::ofstream(script) << "import sys, os, email, email.policy\n"
                           "for root, _, files in os.walk(sys.argv[1]):\n"
                           "  for n in files:\n"
                           "    if not n.endswith('.eml'): continue\n"
                           "    m = email.message_from_binary_file(open(os.path.join(root, n), 'rb'), policy=email.policy.default)\n"
                           "    print(repr(str(m.get('subject', ''))))\n";
  auto out = run(fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), dir.string()));
  if (!out) return std::nullopt;
  return lines_of(*out);
}

// A latch for the export job's thread, opened by the test.
class Hold {
 public:
  void wait() {
    std::unique_lock l(m_);
    held_ = true;
    cv_.wait(l, [&] { return open_; });
  }
  bool held() {
    std::lock_guard l(m_);
    return held_;
  }
  void release() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

}  // namespace

TEST(ExportGui, PageFolderMenuAndLooseFolderReachedFromTheWindowReadBackByPeers) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  const fs::path enron = samples ? *samples / "pst" / "npm-pst-extractor" / "enron.pst" : fs::path();
  const fs::path hunny = samples ? *samples / "eml" / "hunnysoft" : fs::path();
  if (!samples || !fs::exists(enron) || !fs::exists(hunny)) GTEST_SKIP() << "the sample archives are absent";
  for (const char* tool : {"/usr/bin/readpst", "/usr/bin/python3", "/usr/bin/unzip", "/usr/bin/sha256sum"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is needed as the peer";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(enron);
  const fs::path out = env.dir() / "out";
  fs::create_directories(out / "attachments");
  fs::create_directories(out / "eml");
  fs::create_directories(out / "msg");
  fs::create_directories(out / "eml-cancelled");
  fs::create_directories(out / "enron-msg");
  const fs::path pst_out = out / "mlokay.pst", mbox_out = out / "Personal.mbox";

  const fs::path shots = halvoren::testing::artifacts_dir();
  const std::string page_title(uicore::translate(export_feature::kExportTitle));
  const std::string confirm_title(uicore::translate(export_feature::kConfirmTitle));
  const std::string complete_title(uicore::translate("Halvoren · Export Complete"));
  const std::string done_text(uicore::translate("Done"));

  std::vector<std::string> outside;
  std::string both_status;
  std::vector<std::string> both_titles;
  std::string msg_status, pst_status, mbox_status, refused_status, eml_status, copy_status, pst_cancel_status, eml_cancel_status;
  std::vector<std::string> notices_after_cancel;  // Export Complete titles up when a cancelled job ended
  auto pst_hold = std::make_shared<Hold>(), eml_hold = std::make_shared<Hold>();
  struct ReleaseAtEnd {
    std::vector<std::shared_ptr<Hold>> holds;
    ~ReleaseAtEnd() {
      for (auto& h : holds) h->release();
    }
  } release_at_end{{pst_hold, eml_hold}};
  std::optional<std::size_t> mlokay_key;
  bool progress_seen = false;
  std::set<std::string> log_keys;  // each evidence's custody log

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "export-stuck";
  d.each_frame = [&] {
    if (auto k = custody::run_custody().sink().log_key()) log_keys.insert(*k);
    // The Exporting window, pictured the first frame it shows a running job.
    auto& f = *d.app().registry().find<export_feature::ExportFeature>();
    if (f.running && !progress_seen && ui::testing::child_titled(d.host(), uicore::translate("Halvoren · Exporting"))) {
      progress_seen = true;
      d.host().save_screenshot(shots / "export-progress.png", "export_progress_modal");
    }
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = *app.registry().find<export_feature::ExportFeature>();
    auto page = [&] { return ui::testing::child_titled(d.host(), page_title); };
    auto complete = [&] { return ui::testing::child_titled(d.host(), complete_title); };
    auto folder_index = [&](std::string_view name) -> std::optional<std::size_t> {
      const auto& folders = app.context().store().folders;
      for (std::size_t i = 0; i < folders.size(); ++i)
        if (folders[i].name == name) return i;
      return std::nullopt;
    };
    // The attachments' extraction window, and its end (its Close button is
    // drawn only once the run is over).
    auto extraction_window = [&] {
      return ui::testing::child_titled(d.host(), uicore::translate("Halvoren · Extract Attachments"));
    };
    auto extraction_ended = [&] { return extraction_window() && d.drawn("extract:close"); };
    auto extraction_shown = [&] { return app.registry().find<feature_links::ExtractionLinks>()->shown(); };
    // A chip or control of the page's scrolled steps clicked until `done`.
    auto choose = [&](const std::string& id, const std::function<bool()>& done) {
      d.click_in_view_until(page(), id, "\"" + id + "\" on the page did not take", done);
    };
    // The destination dialog asked from the page and answered `to`.
    auto destination = [&](const fs::path& to) {
      if (f.options.destination == to) return;
      d.dialogs().push_answer(to);
      choose("export:destination", [&] { return f.options.destination == to || f.destination_dialog; });
      d.wait_until("the page's destination is not " + to.string(), [&] { return f.options.destination == to; });
    };
    // A date typed into the page's received-before field.
    auto cutoff = [&](const std::string& date) {
      d.scroll_into_view(page(), "export:cutoff");
      d.click_spot(page(), *d.spot("export:cutoff"));
      d.frames(2);
      d.type(date, page());
      d.wait_until("the cut-off was not typed", [&] { return f.options.cutoff_text == date; });
    };
    // Ctrl+E until the page is shown.
    auto open_page = [&](const std::function<bool()>& ready) {
      d.chord_until(KMOD_LCTRL, SDL_SCANCODE_E, "Ctrl+E did not open the Export page",
                    [&] { return f.page_open && page() && ready(); }, 1200);
    };
    // On enron's page: None, the typed filter "mlokay", the MLOKAY subtree ticked.
    auto mlokay_subtree = [&] {
      open_page([&] { return d.drawn("export:filter"); });
      d.click_until(page(), "export:none", "None did not clear the folders",
                    [&] { return f.options.selected_folders.empty(); });
      d.click(page(), "export:filter");
      d.frames(2);
      d.type("mlokay", page());
      d.wait_until("the filter did not leave one row", [&] {
        return f.options.selected_folders.empty() && f.options.folder_filter == "mlokay" &&
               f.options.visible_rows.size() == 1;
      });
      d.click_until(page(), "export:folder:MLOKAY (Non-Privileged)", "the subtree was not ticked", [&] {
        mlokay_key = folder_index("MLOKAY (Non-Privileged)");
        return mlokay_key && f.options.selected_folders.size() == 5 && f.options.selected_folders.contains(*mlokay_key);
      });
    };
    // Export on the page until the page closes.
    auto start = [&](const std::string& shot) {
      if (!shot.empty()) d.screenshot(shot, "export_modal");
      d.click_until(page(), "export:start", "Export did not start the job", [&] { return !f.page_open; });
    };
    // The folder pane's menu of `folder`: its picture, then `entry`.
    auto folder_menu = [&](const std::string& folder, const std::string& entry) {
      d.open_folder_menu(folder, entry);
      d.frames(3);
      d.screenshot("export-folder-menu");
      d.choose_from_folder_menu(folder, entry, "the folder menu's " + entry + " asked nothing",
                                [&] { return f.confirmation.has_value(); });
    };
    // PROCEED in the confirm window (pictured) until its dialog has been asked.
    auto proceed = [&](std::size_t asked) {
      d.wait_until("the confirm window was not shown",
                   [&] { return ui::testing::child_titled(d.host(), confirm_title) && d.drawn("confirm:proceed"); });
      d.frames(3);
      d.screenshot(fmt::format("export-confirm-{}", asked), "confirm_operation_modal");
      d.click_until(ui::testing::child_titled(d.host(), confirm_title), "confirm:proceed", "PROCEED asked nothing",
                    [&] { return !f.confirmation && d.dialogs().asked().size() >= asked; });
    };
    // Export Complete shown after the job (pictured when `shot` is named),
    // the status line then, and Done closing it.
    auto notice = [&](const std::string& shot, std::string* status) {
      d.wait_until("Export Complete was not shown", [&] {
        return !f.running && !f.copy && app.state().export_notice && complete() && d.drawn(done_text);
      }, kJobTime);
      if (!shot.empty()) d.screenshot(shot, "export_complete_modal");
      if (status) *status = app.state().status_text.text();
      d.click_until(complete(), done_text, "Done did not close Export Complete",
                    [&] { return !app.state().export_notice.has_value(); });
    };
    // The next job held after its first message (the job's test seam).
    auto hold_next = [&](std::shared_ptr<Hold> hold) {
      f.after_message = [hold](std::uint64_t done) {
        if (done == 1) hold->wait();
      };
    };
    // Cancel in the Exporting window while the job is held (then let go),
    // and the cancelled job's end: its line, and no Export Complete for it.
    auto cancel_held = [&](std::shared_ptr<Hold> hold, const std::string& shot, std::string& status) {
      const std::string exporting(uicore::translate("Halvoren · Exporting"));
      d.wait_until("the job was not held after its first message", [&] {
        return f.running && ui::testing::child_titled(d.host(), exporting) && hold->held() &&
               app.state().status_text.text().starts_with("Exporting 1 of ");
      }, kJobTime);
      d.screenshot(shot, "export_progress_modal");
      d.click_until(ui::testing::child_titled(d.host(), exporting), "export:stop", "Cancel did not cancel the job",
                    [&] { return f.running && f.running->job.cancel.cancelled(); });
      f.after_message = nullptr;
      hold->release();
      d.wait_until("the cancelled job did not end", [&] { return !f.running; }, kJobTime);
      d.frames(10);
      status = app.state().status_text.text();
      if (app.state().export_notice) notices_after_cancel.push_back(app.state().export_notice->title);
    };

    // OPEN FILE on enron.pst.
    d.open_file(enron);
    d.wait_until("enron.pst did not open", [&] {
      const auto& ev = app.context().store();
      return ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty() && !ev.index_rx;
    }, kJobTime);
    // Ctrl+E, the MLOKAY subtree, the PST chip and a destination.
    mlokay_subtree();
    choose("export:format:pst", [&] { return f.options.format == exports::ExportFormat::Pst; });
    destination(pst_out);
    // Every language fits the page: the fixed controls lie wholly in the
    // window; the steps' scroll only ever cuts them at the top or bottom,
    // never at the side.
    static const std::set<std::string> fixed = {"export:all", "export:none", "export:invert", "export:filter",
                                                "export:start", "export:cancel", "export:blocking"};
    int lang = 0;
    d.each_language([&](const std::string&) {
      const int at = lang++;
      int seen = 0;
      for (const auto& i : d.items())
        if (i.id.starts_with("export:")) {
          ++seen;
          const bool across = i.min.x >= i.clip_min.x - 0.5f && i.max.x <= i.clip_max.x + 0.5f;
          if ((fixed.contains(i.id) && !i.inside()) || (!i.id.starts_with("export:folder:") && !across))
            outside.push_back(fmt::format("{} (language {})", i.id, at));
        }
      if (seen < 10) outside.push_back(fmt::format("{} controls (language {})", seen, at));
      if (at == 7) d.screenshot("export-page-german", "export_modal");
    }, 3);
    d.frames(2);
    // Export: the job runs (its Exporting window pictured) to Export Complete.
    d.screenshot("export-page", "export_modal");
    d.click_until(page(), "export:start", "Export did not start the job",
                  [&] { return !f.page_open && (f.running || app.state().export_notice); });
    notice("export-complete-pst", &pst_status);

    // The folder menu's "Export this folder…": a name without extension
    // exports an MBOX; then the .mbox.
    d.dialogs().push_answer(out / "Personal-typed");
    folder_menu("Personal", "export_folder");
    proceed(3);
    notice("", nullptr);
    d.dialogs().push_answer(mbox_out);
    folder_menu("Personal", "export_folder");
    proceed(4);
    notice("export-complete-mbox", &mbox_status);
    // "Extract attachments…" runs to its end in its window.
    d.dialogs().push_answer(out / "attachments");
    folder_menu("Personal", "extract_attachments");
    proceed(5);
    d.wait_until("the extraction did not end", extraction_ended, kJobTime);
    d.screenshot("export-extraction", "extract_attachments_modal");
    d.click_until(extraction_window(), "extract:close", "Close did not close the extraction window",
                  [&] { return !extraction_shown(); });
    d.frames(6);
    d.click_until(complete(), done_text, "Done did not close the extraction's notice",
                  [&] { return !app.state().export_notice.has_value(); });
    // A folder export cancelled in its Exporting window.
    hold_next(pst_hold);
    d.dialogs().push_answer(out / "cancelled.pst");
    folder_menu("Personal", "export_folder");
    proceed(6);
    cancel_held(pst_hold, "export-cancel-pst", pst_cancel_status);

    // The page again: MSG files of the subtree with a received-date
    // cut-off (what came before it is withheld and listed).
    mlokay_subtree();
    choose("export:format:msg", [&] { return f.options.format == exports::ExportFormat::Msg; });
    destination(out / "enron-msg");
    cutoff("2001-08-01");
    start("export-page-msg");
    notice("export-complete-msg", &msg_status);
    // An MBOX with its attachments and a cut-off: the export's line and
    // notice stay when the extraction that follows ends; its notice waits
    // behind.
    mlokay_subtree();
    choose("export:format:mbox", [&] { return f.options.format == exports::ExportFormat::Mbox; });
    choose("export:content:both", [&] { return f.options.content == export_feature::ExportContent::Both; });
    destination(out / "mlokay-both.mbox");
    cutoff("2001-08-01");
    start("");
    d.wait_until("the extraction after the MBOX did not end", [&] { return !f.running && extraction_ended(); }, kJobTime);
    d.frames(6);  // frames for the last results
    both_status = app.state().status_text.text();
    if (app.state().export_notice) both_titles.push_back(app.state().export_notice->title);
    d.screenshot("export-both-notice", "export_complete_modal");
    d.click_until(extraction_window(), "extract:close", "Close did not close the extraction window",
                  [&] { return !extraction_shown(); });
    d.frames(6);
    // The export's notice (the extraction's result is its window's).
    if (app.state().export_notice && (both_titles.empty() || both_titles.back() != app.state().export_notice->title))
      both_titles.push_back(app.state().export_notice->title);
    d.click_until(complete(), done_text, "Done did not close the MBOX's notice",
                  [&] { return !app.state().export_notice.has_value(); });

    // OPEN FOLDER on a folder of EML files; Ctrl+E ticks every row.
    // (Ctrl+Shift+O again while the dialog is not asked: the press right
    // after Export Complete closes can go unread.)
    const std::size_t asked = d.dialogs().asked().size();
    d.dialogs().push_answer(hunny);
    d.chord_until(KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_O, "Ctrl+Shift+O did not ask for the folder",
                  [&] { return d.dialogs().asked().size() > asked; });
    d.wait_loose_read();
    d.wait_until("the folder is not the evidence",
                 [&] { return app.state().evidence_kind == shell::EvidenceKind::LooseFolder; });
    open_page([&] {
      return !f.rows.empty() && f.options.selected_folders.size() == f.rows.size() && d.drawn("export:format:mbox");
    });
    // MBOX with a destination, Export: the refusal, the page closed.
    choose("export:format:mbox", [&] { return f.options.format == exports::ExportFormat::Mbox; });
    f.options.destination = out / "never.mbox";  // typed in the dialog
    d.click_until(page(), "export:start", "MBOX was not refused for loose messages", [&] {
      refused_status = app.state().status_text.text();
      return !f.page_open && refused_status.starts_with("Mbox is not offered");
    });
    // The page opened again with a loose format chosen (messages only: the
    // MBOX before asked for its attachments too) and a folder typed in the
    // destination dialog.
    auto loose_format = [&](exports::ExportFormat format, const std::string& chip, const std::string& dest) {
      open_page([] { return true; });
      choose("export:content:messages", [&] { return f.options.content == export_feature::ExportContent::Messages; });
      choose("export:format:" + chip, [&] { return f.options.format == format; });
      destination(out / dest);
    };
    loose_format(exports::ExportFormat::Eml, "eml", "eml");
    start("export-page-loose");
    notice("export-complete-eml", &eml_status);
    // MSG for loose messages copies the files.
    loose_format(exports::ExportFormat::Msg, "msg", "msg");
    start("");
    notice("export-complete-copies", &copy_status);
    // An EML export cancelled while its files are written.
    hold_next(eml_hold);
    loose_format(exports::ExportFormat::Eml, "eml", "eml-cancelled");
    start("");
    cancel_held(eml_hold, "export-cancel-eml", eml_cancel_status);
  });
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_TRUE(outside.empty()) << fmt::format("{}", fmt::join(outside, "\n"));
  EXPECT_TRUE(progress_seen || fs::exists(pst_out));

  // The page's PST: readpst's subjects equal readpst's of the same five
  // folders of the evidence.
  const fs::path peer = env.dir() / "peer", ours = env.dir() / "ours";
  fs::create_directories(peer);
  fs::create_directories(ours);
  ASSERT_TRUE(run(fmt::format("/usr/bin/readpst -q -D -e -j 0 -o '{}' '{}'", peer.string(), enron.string())));
  ASSERT_TRUE(run(fmt::format("/usr/bin/readpst -q -D -e -j 0 -o '{}' '{}'", ours.string(), pst_out.string())));
  fs::path peer_mlokay;
  for (const auto& e : fs::recursive_directory_iterator(peer))
    if (e.is_directory() && e.path().filename() == "MLOKAY (Non-Privileged)") peer_mlokay = e.path();
  ASSERT_FALSE(peer_mlokay.empty());
  const auto peer_subjects = eml_subjects(peer_mlokay, env.dir());
  const auto our_subjects = eml_subjects(ours, env.dir());
  ASSERT_TRUE(peer_subjects && our_subjects);
  EXPECT_EQ(peer_subjects->size(), 71u);
  EXPECT_EQ(*our_subjects, *peer_subjects);
  EXPECT_TRUE(pst_status.starts_with("Exported ")) << pst_status;

  // The page's MSG files of the same five folders: an independent OLE
  // reader (python3-olefile) reads each file's subject stream, the same
  // subjects readpst gives the evidence's folders.
  if (run("/usr/bin/python3 -c 'import olefile'")) {
    const fs::path msg_script = env.dir() / "msg.py";
    std::ofstream(msg_script) << "import sys, os, olefile\n"
                                 "for n in sorted(os.listdir(sys.argv[1])):\n"
                                 "  if not n.endswith('.msg'): continue\n"
                                 "  o = olefile.OleFileIO(os.path.join(sys.argv[1], n))\n"
                                 "  s = o.openstream('__substg1.0_0037001F').read().decode('utf-16-le') if o.exists('__substg1.0_0037001F') else ''\n"
                                 "  print(repr(s))\n";
    const auto msg_subjects = run(fmt::format("/usr/bin/python3 '{}' '{}'", msg_script.string(), (out / "enron-msg").string()));
    ASSERT_TRUE(msg_subjects);
    // Each MSG's subject is one readpst gives the folders; those and the
    // withheld list's rows are the 71 messages.
    const auto written = lines_of(*msg_subjects);
    EXPECT_TRUE(std::includes(peer_subjects->begin(), peer_subjects->end(), written.begin(), written.end()))
        << msg_status;
    std::size_t withheld_rows = 0;
    for (const auto& l : lines_of(file_text(out / "enron-msg" / "withheld.csv"))) {
      if (l.starts_with("source_archive,")) continue;
      EXPECT_NE(l.find("received before 2001-08-01 00:00 "), std::string::npos) << l;
      ++withheld_rows;
    }
    EXPECT_GT(withheld_rows, 0u);
    EXPECT_GT(written.size(), 0u);
    EXPECT_EQ(written.size() + withheld_rows, 71u) << msg_status;
    EXPECT_NE(msg_status.find("Withheld: "), std::string::npos) << msg_status;
  } else {
    std::cout << "python3-olefile is not installed: the MSG files' independent read-back is left out\n";
  }

  // The MBOX with its attachments: the export's own line (its withheld note)
  // stays in front of the extraction's, and only the export raises the
  // notice: the extraction's result is told once, in its own window.
  EXPECT_NE(both_status.find("Withheld: "), std::string::npos) << both_status;
  EXPECT_NE(both_status.find("Extracted "), std::string::npos) << both_status;
  ASSERT_EQ(both_titles.size(), 1u) << ::testing::PrintToString(both_titles);
  EXPECT_TRUE(both_titles[0].starts_with("Exported ")) << both_titles[0];
  // The folder menu's first export: no extension gave an MBOX, named .mbox.
  EXPECT_TRUE(fs::exists(out / "Personal-typed.mbox"));
  EXPECT_FALSE(fs::exists(out / "Personal-typed.pst"));
  // The MBOX: Python's mailbox reads 47 members with the subjects readpst
  // gives the folder; the container passes unzip -t.
  const fs::path script = env.dir() / "mbox.py";
  std::ofstream(script) << "import sys, mailbox, email.policy, email\n"
                           "for m in mailbox.mbox(sys.argv[1]):\n"
                           "  e = email.message_from_bytes(m.as_bytes(), policy=email.policy.default)\n"
                           "  print(repr(str(e.get('subject', ''))))\n";
  const auto mbox_subjects = run(fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), mbox_out.string()));
  ASSERT_TRUE(mbox_subjects);
  const auto peer_personal = eml_subjects(peer_mlokay / "Personal", env.dir());
  ASSERT_TRUE(peer_personal);
  EXPECT_EQ(peer_personal->size(), 47u);
  EXPECT_EQ(lines_of(*mbox_subjects), *peer_personal);
  const auto typed_subjects =
      run(fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), (out / "Personal-typed.mbox").string()));
  ASSERT_TRUE(typed_subjects);
  EXPECT_EQ(lines_of(*typed_subjects), *peer_personal);
  const fs::path container = out / "Personal.container.zip";
  EXPECT_TRUE(run(fmt::format("/usr/bin/unzip -t '{}'", container.string()))) << container;
  EXPECT_NE(mbox_status.find("mbox sha256="), std::string::npos) << mbox_status;

  // The extraction: every file's sha256sum is its manifest row.
  const std::string manifest = file_text(out / "attachments" / "attachments.manifest.txt");
  std::size_t rows = 0;
  std::istringstream in(manifest);
  bool table = false;
  for (std::string line; std::getline(in, line);) {
    if (!table) {
      table = line == std::string(71, '-');
      continue;
    }
    if (line.empty()) break;
    const auto tab = line.find('\t'), tab2 = line.find('\t', tab + 1), tab3 = line.find('\t', tab2 + 1);
    const std::string rel = line.substr(0, tab), sha = line.substr(tab2 + 1, tab3 - tab2 - 1);
    const auto sum = run("/usr/bin/sha256sum " + quoted(out / "attachments" / rel));
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->substr(0, 64), sha) << rel;
    ++rows;
  }
  EXPECT_GT(rows, 0u);
  EXPECT_NE(manifest.find("Folder:         Personal"), std::string::npos) << manifest;

  // The loose folder as EML: Python's email reads each with the subject it
  // gives the source file.
  EXPECT_EQ(refused_status, "Mbox is not offered for a folder of loose messages. Choose PST, EML or MSG.");
  EXPECT_FALSE(fs::exists(out / "never.mbox"));
  const auto src_subjects = eml_subjects(hunny, env.dir());
  const auto eml_out = eml_subjects(out / "eml", env.dir());
  ASSERT_TRUE(src_subjects && eml_out);
  // A subject of raw 8-bit bytes Python reads as U+FFFD; this reader decodes
  // it by the message's charset: those are compared by count.
  const auto undecodable = [](const std::multiset<std::string>& in) {
    std::pair<std::multiset<std::string>, std::size_t> out{{}, 0};
    for (const auto& s : in) {
      if (s.find("\xEF\xBF\xBD") != std::string::npos) ++out.second;
      else out.first.insert(s);
    }
    return out;
  };
  const auto [src_plain, src_raw] = undecodable(*src_subjects);
  EXPECT_EQ(eml_out->size(), src_subjects->size()) << eml_status;
  std::multiset<std::string> ours_plain;
  std::set_intersection(eml_out->begin(), eml_out->end(), src_plain.begin(), src_plain.end(),
                        std::inserter(ours_plain, ours_plain.begin()));
  EXPECT_EQ(ours_plain, src_plain) << eml_status;
  EXPECT_GE(src_plain.size(), 50u) << src_raw << " subjects Python could not decode";

  // The copies: byte for byte (sha256sum) the listed files, at their
  // relative paths.
  std::size_t copies = 0;
  for (const auto& e : fs::recursive_directory_iterator(out / "msg")) {
    if (!e.is_regular_file() || e.path() == out / "msg" / "manifest.sha256") continue;
    const fs::path rel = fs::relative(e.path(), out / "msg");
    const auto a = run("/usr/bin/sha256sum " + quoted(e.path())), b = run("/usr/bin/sha256sum " + quoted(hunny / rel));
    ASSERT_TRUE(a && b) << rel;
    EXPECT_EQ(a->substr(0, 64), b->substr(0, 64)) << rel;
    ++copies;
  }
  EXPECT_EQ(copies, src_subjects->size());
  // Each copy is listed with its SHA-256 in the manifest beside them, which
  // sha256sum -c checks there; the manifest's own hash is on the line.
  const auto checked = run("cd " + quoted(out / "msg") + " && /usr/bin/sha256sum -c --strict manifest.sha256");
  ASSERT_TRUE(checked);
  EXPECT_EQ(static_cast<std::size_t>(std::count(checked->begin(), checked->end(), '\n')), copies) << *checked;
  const auto manifest_sum = run("/usr/bin/sha256sum " + quoted(out / "msg" / "manifest.sha256"));
  ASSERT_TRUE(manifest_sum);
  EXPECT_EQ(copy_status, fmt::format("Copied {} original message files to {}. Hash manifest manifest.sha256 · SHA-256 {}.",
                                     copies, (out / "msg").string(), integrity::short_hash(manifest_sum->substr(0, 64))));
  const std::string copy_manifest_sha = manifest_sum->substr(0, 64);

  // The page's PST read by pffexport: the subjects and the attachments
  // (stored name, SHA-256) of the five folders, as pffexport gives them
  // for the evidence.
  const auto pff = [&](const fs::path& pst, const fs::path& target, const std::string& below)
      -> std::optional<std::pair<std::multiset<std::string>, std::multiset<std::string>>> {
    if (!run(fmt::format("/usr/bin/pffexport -q -m all -f all -t {} {} >/dev/null 2>&1", quoted(target), quoted(pst))))
      return std::nullopt;
    std::pair<std::multiset<std::string>, std::multiset<std::string>> r;
    fs::path export_dir = target;
    export_dir += ".export";
    for (const auto& e : fs::recursive_directory_iterator(export_dir)) {
      if (!e.is_regular_file() || e.path().string().find(below) == std::string::npos) continue;
      if (e.path().filename() == "OutlookHeaders.txt") {
        std::istringstream in(file_text(e.path()));
        for (std::string l; std::getline(in, l);)
          if (l.starts_with("Subject:")) r.first.insert(l);
      } else if (e.path().parent_path().filename() == "Attachments") {
        const auto sum = run("/usr/bin/sha256sum " + quoted(e.path()));
        if (sum) r.second.insert(e.path().filename().string() + " " + sum->substr(0, 64));
      }
    }
    return r;
  };
  if (fs::exists("/usr/bin/pffexport")) {
    const auto theirs = pff(enron, env.dir() / "pff-evidence", "/MLOKAY (Non-Privileged)/");
    const auto mine = pff(pst_out, env.dir() / "pff-ours", "");
    ASSERT_TRUE(theirs && mine);
    EXPECT_EQ(theirs->first.size(), 71u);
    EXPECT_EQ(mine->first, theirs->first);
    EXPECT_EQ(mine->second, theirs->second);
  } else {
    std::cout << "pffexport (pff-tools) is not installed: the PST's second read-back is left out\n";
  }

  // The cancelled PST: nothing of it on disk, not even the writer's
  // temporary file. The cancelled EML export: the one file written before
  // the cancel stays, named in the line, equal to that message's file of
  // the whole export.
  EXPECT_EQ(pst_cancel_status, "Cancelled: no file was written.");
  EXPECT_EQ(notices_after_cancel, std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_EQ(e.path().filename().string().find("cancelled.pst"), std::string::npos) << e.path();
  EXPECT_EQ(eml_cancel_status, fmt::format("Cancelled after 1 message file(s); the files written stay in {}.",
                                           (out / "eml-cancelled").string()));
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(out / "eml-cancelled")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].filename().string().starts_with("00001__")) << kept[0];
  EXPECT_EQ(file_text(kept[0]), file_text(out / "eml" / kept[0].filename()));
  const auto kept_subjects = eml_subjects(out / "eml-cancelled", env.dir());
  ASSERT_TRUE(kept_subjects);
  EXPECT_EQ(kept_subjects->size(), 1u);

  // Custody: the exports' lines.
  custody::run_custody().sink().flush();
  std::string log;
  for (const auto& key : log_keys)
    for (const fs::path& seg : integrity::custody_segment_paths(key)) log += file_text(seg);
  const auto custody_line = [&](std::string_view action, const fs::path& target) {
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
      if (l.find(fmt::format("\t{}\t", action)) != std::string::npos &&
          l.find(fmt::format("\t{}\t", target.string())) != std::string::npos)
        return l;
    return std::string();
  };
  // Both folder-menu exports are MBOX: the typed name without extension too.
  EXPECT_NE(custody_line("EXPORT_MBOX", out / "Personal-typed.mbox"), "");
  EXPECT_NE(custody_line("EXPORT_MBOX", mbox_out), "");
  EXPECT_TRUE(custody_line("EXPORT_BEGIN", out / "cancelled.pst").ends_with("messages=47 format=Pst marks=all received_before=none"));
  EXPECT_TRUE(custody_line("EXPORT_FAILED", out / "cancelled.pst").ends_with("error=cancelled"))
      << custody_line("EXPORT_FAILED", out / "cancelled.pst");
  EXPECT_TRUE(custody_line("EXPORT_BEGIN", out / "eml-cancelled").ends_with("messages=64 format=Eml marks=all received_before=none"));
  EXPECT_TRUE(custody_line("EXPORT_FAILED", out / "eml-cancelled").ends_with("error=cancelled after 1 message file(s)"))
      << custody_line("EXPORT_FAILED", out / "eml-cancelled");
  EXPECT_NE(log.find("\tEXPORT_MBOX\t"), std::string::npos);
  EXPECT_NE(log.find("\tFOLDER_ATTACHMENTS\t"), std::string::npos);
  // The folder outputs' lines carry their manifests' hashes, as sha256sum
  // gives them.
  EXPECT_TRUE(custody_line("EXPORT", out / "msg").ends_with(" manifest_sha256=" + copy_manifest_sha))
      << custody_line("EXPORT", out / "msg");
  const auto eml_manifest = run("/usr/bin/sha256sum " + quoted(out / "eml" / "manifest.sha256"));
  ASSERT_TRUE(eml_manifest);
  EXPECT_TRUE(custody_line("EXPORT", out / "eml").ends_with(" manifest_sha256=" + eml_manifest->substr(0, 64)))
      << custody_line("EXPORT", out / "eml");
  snap.expect_unchanged();
}

// The Export window is 900 points wide and its chips' tooltips are long:
// pointed at, each content and format chip's tooltip lies wholly inside the
// window, in English and in German (the longest texts).
TEST(ExportGui, ChipTooltipsStayInsideTheExportWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "tips.pst";
  {
    writer::FixtureStore fx;
    fx.message(fx.folder("Inbox"), {.subject = "Quarterly figures", .sender_name = "Alice", .body_text = "Body."});
    fx.save(pst);
  }
  const std::vector<std::string> chips = {"export:content:messages", "export:content:attachments", "export:content:both",
                                          "export:format:pst",       "export:format:mbox",         "export:format:eml",
                                          "export:format:msg"};
  const std::vector<uicore::UiLanguage> languages = {uicore::language_row_from_code("en"),
                                                     uicore::language_row_from_code("de")};
  std::map<std::string, ui::RecordedItem> tips;  // language and chip -> its tooltip
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    auto& f = *d.app().registry().find<export_feature::ExportFeature>();
    const std::string page_title(uicore::translate(export_feature::kExportTitle));
    auto page = [&] { return ui::testing::child_titled(d.host(), page_title); };
    d.open_file(pst);
    d.wait_store_open();
    d.pick_folder("Inbox");
    d.wait_until("the Inbox's rows were not read", [&] { return !d.app().context().store().view.message_rows.empty(); });
    d.chord_until(KMOD_LCTRL, SDL_SCANCODE_E, "Ctrl+E did not open the Export page",
                  [&] { return f.page_open && page() && d.drawn(chips[0]); }, 1200);
    for (std::size_t lang = 0; lang < languages.size(); ++lang) {
      uicore::set_current_ui_language(languages[lang]);
      for (const auto& chip : chips) {
        // Pointed at (again every 20 frames), the chip shows its tooltip
        // from the eighth frame on.
        for (int tries = 0;; ++tries) {
          if (tries == 20) d.stop("the chip " + chip + " showed no tooltip");
          d.scroll_into_view(page(), chip);
          d.move_to(page(), static_cast<int>(d.spot(chip)->x), static_cast<int>(d.spot(chip)->y));
          d.frames(8);
          if (d.wait_for([&] { return d.drawn("tooltip"); }, 12)) break;
        }
        tips[std::to_string(lang) + " " + chip] = *d.item("tooltip");
      }
    }
  });
  uicore::set_current_ui_language(languages[0]);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(tips.size(), chips.size() * languages.size()) << "not every chip showed its tooltip";
  for (const auto& [which, tip] : tips)
    EXPECT_TRUE(tip.inside()) << which << ": the tooltip " << tip.min.x << ", " << tip.min.y << " - " << tip.max.x
                              << ", " << tip.max.y << " leaves the window " << tip.clip_max.x << " x " << tip.clip_max.y;
}
