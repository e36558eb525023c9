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
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/feature_links/extraction_links.hpp"
#include "src/features/export/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/tests/open_inbox.hpp"
#include "pst/writer/fixture.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

using store_views::testing::WindowStep;
using store_views::testing::WindowSteps;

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

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(enron);                // OPEN FILE
  dialogs->push_answer(pst_out);              // the page's destination
  dialogs->push_answer(out / "Personal-typed");  // the folder export's save name: no extension, so an MBOX
  dialogs->push_answer(mbox_out);             // the second folder export
  dialogs->push_answer(out / "attachments");  // the extraction's folder
  dialogs->push_answer(out / "cancelled.pst");  // the folder export cancelled in its window
  dialogs->push_answer(out / "enron-msg");      // the page's MSG files
  dialogs->push_answer(out / "mlokay-both.mbox");  // the page's MBOX with its attachments
  dialogs->push_answer(hunny);                // OPEN FOLDER
  dialogs->push_answer(out / "eml");          // the loose folder's destination
  dialogs->push_answer(out / "msg");          // its MSG output: the files copied
  dialogs->push_answer(out / "eml-cancelled");  // its EML export cancelled in its window

  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  const fs::path shots = halvoren::testing::artifacts_dir();
  const std::string page_title(uicore::translate(export_feature::kExportTitle));
  const std::string confirm_title(uicore::translate(export_feature::kConfirmTitle));
  auto feature = [](main::HalvorenApp& app) { return app.registry().find<export_feature::ExportFeature>(); };
  auto spot = [&](std::string_view id) { return store_views::testing::recorded_spot(items, id); };
  // Press at `wait % period == 3`, release at 6, on the recorded control.
  auto click = [&](SDL_Window* w, std::string_view id, int wait, int period = 20, Uint8 button = SDL_BUTTON_LEFT) {
    store_views::testing::click_recorded(w, spot(id), wait, period, button);
  };
  auto page = [&](ui::GuiHost& host) { return ui::testing::child_titled(host, page_title); };
  // The attachments' extraction window, what it drew (its Close button only
  // once the run is over), and whether anything of it is still shown.
  auto extraction_window = [](ui::GuiHost& host) {
    return ui::testing::child_titled(host, uicore::translate("Halvoren · Extract Attachments"));
  };
  auto extraction_ended = [&](ui::GuiHost& host) { return extraction_window(host) && spot("extract:close"); };
  auto extraction_shown = [](main::HalvorenApp& app) {
    return app.registry().find<feature_links::ExtractionLinks>()->shown();
  };
  std::vector<std::string> notices_after_cancel;  // Export Complete titles up when a cancelled job ended
  // A control of the page's scrolled steps: the wheel over its card until
  // it is in view, then the click.
  auto reach = [&](SDL_Window* w, std::string_view id, int wait) {
    const ui::RecordedItem* i = spot(id);
    if (!i || !w) return;
    if (!i->inside()) {
      if (wait % 10 == 1) {
        const bool below = i->max.y > i->clip_max.y;
        ui::testing::mouse_wheel(w, int((i->clip_min.x + i->clip_max.x) / 2), int((i->clip_min.y + i->clip_max.y) / 2),
                                 below ? -2 : 2);
      }
      return;
    }
    click(w, id, wait);
  };
  auto ctrl_e = [&](ui::GuiHost& host, int wait) {
    if (wait % 60 == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_E, true);
    if (wait % 60 == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_E, false);
  };
  auto folder_index = [](main::HalvorenApp& app, std::string_view name) -> std::optional<std::size_t> {
    const auto& f = app.context().store().folders;
    for (std::size_t i = 0; i < f.size(); ++i)
      if (f[i].name == name) return i;
    return std::nullopt;
  };
  // The right button on a folder of the pane, then the menu's item.
  auto folder_menu = [&](std::string folder, std::string item) -> WindowStep {
    return [&, folder, item](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      auto* f = feature(app);
      if (f->confirmation) return true;
      const auto i = folder_index(app, folder);
      const auto& rd = store_views::testing::store_reading(app);
      if (!i) return false;
      if (wait % 40 < 20) {
        for (const auto& s : rd.folder_spots)
          if (s.index == *i) {
            if (wait % 40 == 3) ui::testing::mouse_button(host.main_window(), int(s.x), int(s.y), true, SDL_BUTTON_RIGHT);
            if (wait % 40 == 6) ui::testing::mouse_button(host.main_window(), int(s.x), int(s.y), false, SDL_BUTTON_RIGHT);
          }
      } else {
        if (wait % 40 == 30) host.save_screenshot(shots / "export-folder-menu.png");
        click(host.main_window(), item, wait - 20, 40);
      }
      return false;
    };
  };
  auto proceed = [&](std::size_t asked) -> WindowStep {
    return [&, asked](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      SDL_Window* w = ui::testing::child_titled(host, confirm_title);
      if (wait == 8 && w) host.save_screenshot(shots / fmt::format("export-confirm-{}.png", asked), "confirm_operation_modal");
      if (wait > 10) click(w, "confirm:proceed", wait);
      return !feature(app)->confirmation && dialogs->asked().size() >= asked;
    };
  };
  // Export Complete is shown (its picture taken), then Done closes it.
  auto notice_shown = [&](std::string shot) -> WindowStep {
    return [&, shot](ui::GuiHost& host, main::HalvorenApp& app, int) {
      auto* f = feature(app);
      if (f->running || f->copy || !app.state().export_notice) return false;
      SDL_Window* w = ui::testing::child_titled(host, uicore::translate("Halvoren · Export Complete"));
      if (!w || !spot(uicore::translate("Done"))) return false;
      if (!shot.empty()) host.save_screenshot(shots / shot, "export_complete_modal");
      return true;
    };
  };
  // A job held after its first message (the job's test seam) until the
  // Exporting window's Cancel has been clicked: the click, then the release.
  auto hold_next_export = [&](std::shared_ptr<Hold> hold) -> WindowStep {
    return [hold](ui::GuiHost&, main::HalvorenApp& app, int) {
      app.registry().find<export_feature::ExportFeature>()->after_message = [hold](std::uint64_t done) {
        if (done == 1) hold->wait();
      };
      return true;
    };
  };
  auto cancel_when_held = [&](std::shared_ptr<Hold> hold, std::string shot) -> WindowStep {
    return [&, hold, shot](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      auto* f = feature(app);
      SDL_Window* w = ui::testing::child_titled(host, uicore::translate("Halvoren · Exporting"));
      if (!f->running || !w || !hold->held() || !app.state().status_text.text().starts_with("Exporting 1 of "))
        return false;
      if (f->running->job.cancel.cancelled()) {
        f->after_message = nullptr;
        hold->release();
        return true;
      }
      if (wait == 2) host.save_screenshot(shots / shot, "export_progress_modal");
      if (wait > 2) click(w, "export:stop", wait);
      return false;
    };
  };
  // The cancelled job's end: its line, and no Export Complete for it.
  auto cancelled_end = [&](std::string& status) -> WindowStep {
    return [&](ui::GuiHost&, main::HalvorenApp& app, int wait) {
      status = app.state().status_text.text();
      if (feature(app)->running || wait < 10) return false;
      if (app.state().export_notice) notices_after_cancel.push_back(app.state().export_notice->title);
      return true;
    };
  };
  auto notice_gone = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    click(ui::testing::child_titled(host, uicore::translate("Halvoren · Export Complete")), uicore::translate("Done"), wait);
    return !app.state().export_notice.has_value();
  };

  std::vector<std::string> outside;
  std::string both_status;
  std::vector<std::string> both_titles;
  std::string msg_status, pst_status, mbox_status, refused_status, eml_status, copy_status, pst_cancel_status, eml_cancel_status;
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
  WindowSteps steps;
  steps.push_back({"the archive opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
                     if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
                     const auto& ev = app.context().store();
                     return ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty() && !ev.index_rx &&
                            wait > 10;
                   }});
  const WindowStep page_opened = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    ctrl_e(host, wait);
    return feature(app)->page_open && page(host) && spot("export:filter");
  };
  const WindowStep none_and_filter = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    auto* f = feature(app);
    if (wait < 20) click(page(host), "export:none", wait);
    else if (wait < 40) click(page(host), "export:filter", wait);
    else if (wait == 45) ui::testing::text_in(page(host), "mlokay");
    return f->options.selected_folders.empty() && f->options.folder_filter == "mlokay" &&
           f->options.visible_rows.size() == 1;
  };
  const WindowStep subtree_ticked = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    auto* f = feature(app);
    click(page(host), "export:folder:MLOKAY (Non-Privileged)", wait);
    mlokay_key = folder_index(app, "MLOKAY (Non-Privileged)");
    return mlokay_key && f->options.selected_folders.size() == 5 && f->options.selected_folders.contains(*mlokay_key);
  };
  steps.push_back({"Ctrl+E opened the page", page_opened});
  steps.push_back({"None, then a typed filter", none_and_filter});
  steps.push_back({"the subtree ticked", subtree_ticked});
  steps.push_back({"the PST chip and a destination", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* f = feature(app);
                     if (wait < 20) reach(page(host), "export:format:pst", wait);
                     else if (!f->options.destination && !f->destination_dialog) reach(page(host), "export:destination", wait);
                     return f->options.format == exports::ExportFormat::Pst && f->options.destination == pst_out;
                   }});
  steps.push_back({"every language fits the page", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait % 5 == 1) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(wait / 5));
                     if (wait % 5 == 4) {
                       int seen = 0;
                       // The fixed controls lie wholly in the window; the
                       // steps' scroll only ever cuts them at the top or
                       // bottom, never at the side.
                       static const std::set<std::string> fixed = {"export:all", "export:none", "export:invert",
                                                                   "export:filter", "export:start", "export:cancel",
                                                                   "export:blocking"};
                       for (const auto& i : items)
                         if (i.id.starts_with("export:")) {
                           ++seen;
                           const bool across = i.min.x >= i.clip_min.x - 0.5f && i.max.x <= i.clip_max.x + 0.5f;
                           if ((fixed.contains(i.id) && !i.inside()) || (!i.id.starts_with("export:folder:") && !across))
                             outside.push_back(fmt::format("{} (language {})", i.id, wait / 5));
                         }
                       if (seen < 10) outside.push_back(fmt::format("{} controls (language {})", seen, wait / 5));
                     }
                     if (wait == 5 * 7 + 3) host.save_screenshot(shots / "export-page-german.png", "export_modal");
                     if (wait < 55) return false;
                     uicore::set_current_ui_language(0);
                     return true;
                   }});
  steps.push_back({"Export started the job", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* f = feature(app);
                     if (wait == 3) host.save_screenshot(shots / "export-page.png", "export_modal");
                     if (wait > 4) click(page(host), "export:start", wait);
                     if (f->running && !progress_seen && ui::testing::child_titled(host, uicore::translate("Halvoren · Exporting"))) {
                       progress_seen = true;
                       host.save_screenshot(shots / "export-progress.png", "export_progress_modal");
                     }
                     return !f->page_open && (f->running || app.state().export_notice);
                   }});
  steps.push_back({"Export Complete after the PST", notice_shown("export-complete-pst.png")});
  steps.push_back({"the PST notice closed", [&](ui::GuiHost& h, main::HalvorenApp& app, int w) {
                     pst_status = app.state().status_text.text();
                     return notice_gone(h, app, w);
                   }});
  steps.push_back({"folder menu: Export this folder…", folder_menu("Personal", "export_folder")});
  steps.push_back({"PROCEED asked for a name", proceed(3)});
  steps.push_back({"a name without extension exported an MBOX", notice_shown("")});
  steps.push_back({"its notice closed", notice_gone});
  steps.push_back({"folder menu again", folder_menu("Personal", "export_folder")});
  steps.push_back({"PROCEED: the .mbox", proceed(4)});
  steps.push_back({"Export Complete after the MBOX", notice_shown("export-complete-mbox.png")});
  steps.push_back({"the MBOX notice closed", [&](ui::GuiHost& h, main::HalvorenApp& app, int w) {
                     mbox_status = app.state().status_text.text();
                     return notice_gone(h, app, w);
                   }});
  steps.push_back({"folder menu: Extract attachments…", folder_menu("Personal", "extract_attachments")});
  steps.push_back({"PROCEED: the extraction", proceed(5)});
  steps.push_back({"the extraction ran to its end", [&](ui::GuiHost& host, main::HalvorenApp&, int) {
                     if (!extraction_ended(host)) return false;
                     host.save_screenshot(shots / "export-extraction.png", "extract_attachments_modal");
                     return true;
                   }});
  steps.push_back({"its window closed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click(extraction_window(host), "extract:close", wait);
                     return !extraction_shown(app) && wait > 6;
                   }});
  steps.push_back({"the extraction's notice closed", notice_gone});
  steps.push_back({"the next export held after its first message", hold_next_export(pst_hold)});
  steps.push_back({"folder menu: Export this folder… to be cancelled", folder_menu("Personal", "export_folder")});
  steps.push_back({"PROCEED: cancelled.pst", proceed(6)});
  steps.push_back({"Cancel clicked in the Exporting window", cancel_when_held(pst_hold, "export-cancel-pst.png")});
  steps.push_back({"the cancelled PST export ended", cancelled_end(pst_cancel_status)});
  steps.push_back({"Ctrl+E opened the page again", page_opened});
  steps.push_back({"None and the filter again", none_and_filter});
  steps.push_back({"the subtree ticked again", subtree_ticked});
  steps.push_back({"the MSG chip and a folder", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* f = feature(app);
                     if (f->options.format != exports::ExportFormat::Msg) reach(page(host), "export:format:msg", wait);
                     else if (!f->options.destination && !f->destination_dialog) reach(page(host), "export:destination", wait);
                     return f->options.format == exports::ExportFormat::Msg && f->options.destination == out / "enron-msg";
                   }});
  // A received-date cut-off: what came before it is withheld and listed.
  const WindowStep cutoff_typed = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    auto* f = feature(app);
    if (wait < 40) reach(page(host), "export:cutoff", wait);
    else if (wait == 45) ui::testing::text_in(page(host), "2001-08-01");
    return f->options.cutoff_text == "2001-08-01";
  };
  steps.push_back({"a cut-off typed", cutoff_typed});
  steps.push_back({"Export writes the MSG files", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 3) host.save_screenshot(shots / "export-page-msg.png", "export_modal");
                     if (wait > 4) click(page(host), "export:start", wait);
                     return !feature(app)->page_open;
                   }});
  steps.push_back({"Export Complete after the MSG files", notice_shown("export-complete-msg.png")});
  steps.push_back({"the MSG notice closed", [&](ui::GuiHost& h, main::HalvorenApp& app, int w) {
                     msg_status = app.state().status_text.text();
                     return notice_gone(h, app, w);
                   }});
  // An MBOX with its attachments and a cut-off: the export's line and notice
  // stay when the extraction that follows ends; its notice waits behind.
  steps.push_back({"Ctrl+E for the MBOX with attachments", page_opened});
  steps.push_back({"None and the filter for the MBOX", none_and_filter});
  steps.push_back({"the subtree ticked for the MBOX", subtree_ticked});
  steps.push_back({"the MBOX chip, Both and a destination", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* f = feature(app);
                     const fs::path to = out / "mlokay-both.mbox";
                     if (f->options.format != exports::ExportFormat::Mbox) reach(page(host), "export:format:mbox", wait);
                     else if (f->options.content != export_feature::ExportContent::Both) reach(page(host), "export:content:both", wait);
                     else if (f->options.destination != to && !f->destination_dialog) reach(page(host), "export:destination", wait);
                     return f->options.format == exports::ExportFormat::Mbox &&
                            f->options.content == export_feature::ExportContent::Both && f->options.destination == to;
                   }});
  steps.push_back({"a cut-off typed for the MBOX", cutoff_typed});
  steps.push_back({"Export writes the MBOX and then its attachments", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait > 4) click(page(host), "export:start", wait);
                     return !feature(app)->page_open;
                   }});
  steps.push_back({"the extraction after the MBOX ended", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (feature(app)->running || !extraction_ended(host)) return false;
                     if (wait < 6) return false;  // frames for the last results
                     both_status = app.state().status_text.text();
                     if (app.state().export_notice) both_titles.push_back(app.state().export_notice->title);
                     host.save_screenshot(shots / "export-both-notice.png", "export_complete_modal");
                     return true;
                   }});
  steps.push_back({"its extraction window closed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click(extraction_window(host), "extract:close", wait);
                     return !extraction_shown(app) && wait > 6;
                   }});
  steps.push_back({"the export's notice (the extraction's result is its window's) closed", [&](ui::GuiHost& h, main::HalvorenApp& app, int w) {
                     if (app.state().export_notice &&
                         (both_titles.empty() || both_titles.back() != app.state().export_notice->title))
                       both_titles.push_back(app.state().export_notice->title);
                     return notice_gone(h, app, w);
                   }});
  steps.push_back({"the EML folder opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     loose::LooseSession& ls = app.context().loose();
                     if (dialogs->asked().size() < 9) {
                       if (wait % 60 == 2) ui::testing::press_ctrl_o(host, true, true);
                       if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
                     }
                     if (ls.pending_email_folder && !host.child_windows().empty()) {
                       if (wait % 40 == 6) ui::testing::mouse_button(host.child_windows().back(), 218, 129, true);
                       if (wait % 40 == 9) ui::testing::mouse_button(host.child_windows().back(), 218, 129, false);
                     }
                     return ls.folder && ls.folder->done && app.state().evidence_kind == shell::EvidenceKind::LooseFolder;
                   }});
  steps.push_back({"Ctrl+E on the folder ticks every row", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     ctrl_e(host, wait);
                     auto* f = feature(app);
                     return f->page_open && page(host) && !f->rows.empty() &&
                            f->options.selected_folders.size() == f->rows.size() && spot("export:format:mbox");
                   }});
  // The page opened again with a loose format chosen and a folder typed in
  // the destination dialog.
  auto loose_format_step = [&](exports::ExportFormat format, std::string chip, std::string dest = "") {
    if (dest.empty()) dest = chip;
    return [&, format, chip, dest](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      auto* f = feature(app);
      if (!f->page_open || !page(host)) {
        ctrl_e(host, wait);
        return false;
      }
      // Messages only: the MBOX before asked for its attachments too.
      if (f->options.content != export_feature::ExportContent::Messages) reach(page(host), "export:content:messages", wait);
      else if (f->options.format != format) reach(page(host), "export:format:" + chip, wait);
      else if (!f->options.destination && !f->destination_dialog) reach(page(host), "export:destination", wait);
      return f->options.content == export_feature::ExportContent::Messages && f->options.format == format &&
             f->options.destination == out / dest;
    };
  };
  steps.push_back({"MBOX is refused for loose messages", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* f = feature(app);
                     // MBOX with a destination, Export: the refusal, the page closed.
                     if (f->page_open) {
                       if (f->options.format != exports::ExportFormat::Mbox) reach(page(host), "export:format:mbox", wait);
                       else if (!f->options.destination) f->options.destination = out / "never.mbox";  // typed in the dialog
                       else click(page(host), "export:start", wait);
                     }
                     refused_status = app.state().status_text.text();
                     return !f->page_open && refused_status.starts_with("Mbox is not offered");
                   }});
  steps.push_back({"the page again, EML and a folder", loose_format_step(exports::ExportFormat::Eml, "eml")});
  steps.push_back({"Export of the loose folder", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* f = feature(app);
                     if (wait == 3) host.save_screenshot(shots / "export-page-loose.png", "export_modal");
                     if (wait > 4) click(page(host), "export:start", wait);
                     return !f->page_open;
                   }});
  steps.push_back({"Export Complete after the EML", notice_shown("export-complete-eml.png")});
  steps.push_back({"the EML notice closed", [&](ui::GuiHost& h, main::HalvorenApp& app, int w) {
                     eml_status = app.state().status_text.text();
                     return notice_gone(h, app, w);
                   }});
  steps.push_back({"the page again, MSG and a folder", loose_format_step(exports::ExportFormat::Msg, "msg")});
  steps.push_back({"Export copies the files", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click(page(host), "export:start", wait);
                     return !feature(app)->page_open;
                   }});
  steps.push_back({"Export Complete after the copies", notice_shown("export-complete-copies.png")});
  steps.push_back({"the copies' notice closed", [&](ui::GuiHost& h, main::HalvorenApp& app, int w) {
                     copy_status = app.state().status_text.text();
                     return notice_gone(h, app, w);
                   }});

  steps.push_back({"the next export held after its first file", hold_next_export(eml_hold)});
  steps.push_back({"the page again, EML to be cancelled",
                   loose_format_step(exports::ExportFormat::Eml, "eml", "eml-cancelled")});
  steps.push_back({"Export of the loose folder again", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click(page(host), "export:start", wait);
                     return !feature(app)->page_open;
                   }});
  steps.push_back({"Cancel clicked while the EML files are written", cancel_when_held(eml_hold, "export-cancel-eml.png")});
  steps.push_back({"the cancelled EML export ended", cancelled_end(eml_cancel_status)});

  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
        if (auto k = custody::run_custody().sink().log_key()) log_keys.insert(*k);
      },
      shots / "export-stuck.png", 4000);
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
  std::vector<std::string> expected;
  for (auto& s : steps) expected.push_back(s.first);
  ASSERT_EQ(done, expected);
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
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  const std::vector<std::string> chips = {"export:content:messages", "export:content:attachments", "export:content:both",
                                          "export:format:pst",       "export:format:mbox",         "export:format:eml",
                                          "export:format:msg"};
  const std::vector<uicore::UiLanguage> languages = {uicore::language_row_from_code("en"),
                                                     uicore::language_row_from_code("de")};
  std::vector<ui::RecordedItem> items;
  std::map<std::string, ui::RecordedItem> tips;  // language and chip -> its tooltip
  enum class Step { Open, Page, Hover, Done } step = Step::Open;
  std::size_t lang = 0, chip = 0;
  int wait = 0;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    if (owned) app.set_file_dialogs(std::move(owned));
    host.pacer().request_repaint();
    if (frame > 6000 || step == Step::Done) return false;
    ++wait;
    const std::vector<ui::RecordedItem> seen = items;
    items.clear();
    ui::set_item_record(&items);
    auto find = [&](std::string_view id) { return main::testing::recorded(seen, id); };
    SDL_Window* page = ui::testing::child_titled(host, std::string(uicore::translate(export_feature::kExportTitle)));
    switch (step) {
      case Step::Open:
        if (main::testing::open_and_select_inbox(host, app, *dialogs, wait)) step = Step::Page, wait = 0;
        break;
      case Step::Page:
        if (wait % 60 == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_E, true);
        if (wait % 60 == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_E, false);
        if (page && find(chips[0])) {
          uicore::set_current_ui_language(languages[lang]);
          step = Step::Hover, wait = 0;
        }
        break;
      case Step::Hover: {
        const ui::RecordedItem* c = find(chips[chip]);
        if (!page || !c) break;
        if (!c->inside()) {
          if (wait % 10 == 1)
            ui::testing::mouse_wheel(page, int((c->clip_min.x + c->clip_max.x) / 2),
                                     int((c->clip_min.y + c->clip_max.y) / 2), c->max.y > c->clip_max.y ? -2 : 2);
          break;
        }
        if (wait % 20 == 2) ui::testing::mouse_move(page, int((c->min.x + c->max.x) / 2), int((c->min.y + c->max.y) / 2));
        const ui::RecordedItem* tip = find("tooltip");
        if (wait % 20 > 8 && tip) {
          tips[std::to_string(lang) + " " + chips[chip]] = *tip;
          wait = 0;
          if (++chip == chips.size()) {
            chip = 0;
            if (++lang == languages.size()) step = Step::Done;
            else uicore::set_current_ui_language(languages[lang]);
          }
        }
        if (wait > 400) step = Step::Done;
        break;
      }
      case Step::Done:
        break;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(languages[0]);
  EXPECT_EQ(tips.size(), chips.size() * languages.size()) << "not every chip showed its tooltip";
  for (const auto& [which, tip] : tips)
    EXPECT_TRUE(tip.inside()) << which << ": the tooltip " << tip.min.x << ", " << tip.min.y << " - " << tip.max.x
                              << ", " << tip.max.y << " leaves the window " << tip.clip_max.x << " x " << tip.clip_max.y;
}
