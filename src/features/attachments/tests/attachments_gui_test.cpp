// The attachments of a message in the real window under Xvfb, driven by
// the program's own input: OPEN FILE (Ctrl+O, the test's file dialog) on a
// writer-built store whose message carries a picture, a ZIP, a tar.gz and
// a PDF with shell characters in its name; the folder, the message and
// "Attachments (4)" are clicked; Preview opens the ZIP in the safe view
// (its Hex tab clicked there); Save writes the PDF where the save dialog
// said, Save all writes every attachment into the chosen folder. The
// files equal the stored bytes, the custody log holds a SAVE_ATTACHMENT
// line per file with its SHA-256 and an OPEN_SAFE_VIEW line, and the
// evidence is unchanged. Attachments with 120-character names are drawn
// at 1400 x 900 and in the reading pane dragged to its least width, and the
// drawn rectangles show names, buttons and header chips never overlapping.
// Screenshots go to the test artefacts.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/attachments/save_names.hpp"
#include "src/features/attachments/core/attachments_state.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/features/attachments/core/threat_line.hpp"
#include "src/threat_findings/results_view.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Attachment {
  std::string name;
  Bytes data;
};

// The four attachments, made by Python's zipfile, tarfile and a PNG
// writer so the bytes are what such tools produce.
std::optional<std::vector<Attachment>> make_attachments(const fs::path& dir) {
  const std::string script = fmt::format(R"PY(
import io, tarfile, zipfile, zlib, struct
d = '{}'
def chunk(t, b): return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b) & 0xffffffff)
raw = b''.join(b'\x00' + bytes([x * 16 % 256, 80, 200]) * 16 for x in range(12))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 16, 12, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
open(d + '/a.png', 'wb').write(png)
with zipfile.ZipFile(d + '/a.zip', 'w', zipfile.ZIP_DEFLATED) as z: z.writestr('inner/readme.txt', 'powershell -enc AAAA http://example.invalid/x\n' * 20)
with tarfile.open(d + '/a.tar.gz', 'w:gz') as t:
    data = b'model weights ' * 100
    info = tarfile.TarInfo('model/w.bin'); info.size = len(data); t.addfile(info, io.BytesIO(data))
open(d + '/a.pdf', 'wb').write(b'%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n')
)PY",
                                         dir.string());
  const fs::path py = dir / "make.py";
  std::ofstream(py) << script;
  if (std::system(("python3 '" + py.string() + "'").c_str()) != 0) return std::nullopt;
  return std::vector<Attachment>{{"photo.png", halvoren::testing::read_file_bytes(dir / "a.png")},
                                 {"bundle.zip", halvoren::testing::read_file_bytes(dir / "a.zip")},
                                 {"model.tar.gz", halvoren::testing::read_file_bytes(dir / "a.tar.gz")},
                                 {"a&b;$(x)\".pdf", halvoren::testing::read_file_bytes(dir / "a.pdf")}};
}

std::string sha256_of(const Bytes& b) {
  integrity::Sha256 h;
  h.update(b);
  return h.finish_hex();
}

std::string file_text(const fs::path& p) {
  const Bytes b = halvoren::testing::read_file_bytes(p);
  return {b.begin(), b.end()};
}

// The recorded control whose id begins with `id` (in the window whose name
// begins with `window` when given).
const ui::RecordedItem* find_item(const std::vector<ui::RecordedItem>& items, std::string_view id,
                                  std::string_view window = {}) {
  // An id that starts with "##" names a control by its stable part alone
  // (a tab whose label the pane may shorten with "…").
  for (const auto& i : items)
    if ((id.starts_with("##") ? i.id.ends_with(id) : i.id.starts_with(id)) &&
        (window.empty() || i.window.find(window) != std::string::npos))
      return &i;
  return nullptr;
}

SDL_Window* child_titled(ui::GuiHost& host, std::string_view title) {
  for (SDL_Window* w : host.child_windows())
    if (std::string_view(SDL_GetWindowTitle(w)) == title) return w;
  return nullptr;
}

}  // namespace

TEST(AttachmentsGui, ListSaveSaveAllAndSafeView) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const auto attachments = make_attachments(env.dir());
  if (!attachments) GTEST_SKIP() << "python3 is needed to make the attachments";
  writer::FixtureStore store;
  store.display_name("Attachments store");
  const auto inbox = store.folder("Inbox");
  writer::MessageSpec m{.subject = "Four attachments", .sender_name = "Alice", .sender_email = "alice@example.com",
                        .body_text = "See attached."};
  for (const auto& a : *attachments) m.attachments.push_back({a.name, a.data, {}, nullptr});
  store.message(inbox, m);
  const fs::path pst = env.dir() / "attachments.pst";
  store.save(pst);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path saved_pdf = env.dir() / "out" / "saved.pdf";
  const fs::path all_dir = env.dir() / "all";
  fs::create_directories(saved_pdf.parent_path());
  fs::create_directories(all_dir);
  std::ofstream(all_dir / "photo.png") << "already here";  // Save all never replaces it
  // A folder where the picture's name and all its numbered names are taken:
  // that save is refused and logged, the others are written.
  const fs::path full_dir = env.dir() / "full";
  fs::create_directories(full_dir);
  std::ofstream(full_dir / "photo.png") << "taken";
  for (unsigned n = 1; n <= attachments::kMaxNumberedName; ++n) std::ofstream(full_dir / fmt::format("photo_{}.png", n));

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  dialogs->push_answer(saved_pdf);
  dialogs->push_answer(all_dir);
  dialogs->push_answer(full_dir);
  dialogs->push_answer(pst);  // a save onto the evidence itself: refused
  // The loose side: OPEN FOLDER on a sample folder, one attachment saved.
  const auto samples = halvoren::testing::samples_dir();
  const fs::path nodemailer = samples ? *samples / "eml" / "nodemailer" : fs::path();
  const bool loose_part = samples && fs::exists(nodemailer / "nodemailer.eml");
  if (!loose_part) std::cerr << halvoren::testing::kSamplesMissing << "\n";
  const fs::path loose_saved = env.dir() / "out" / "notes.txt";
  if (loose_part) {
    dialogs->push_answer(nodemailer);
    dialogs->push_answer(loose_saved);
  }

  // The desktop's PDF program, as xdg-mime reads it from the test's XDG
  // folders; the hand-off goes to the detached starter's seam.
  fs::create_directories(env.dir() / "xdg-config");
  fs::create_directories(env.dir() / "xdg-data" / "applications");
  fs::create_directories(env.dir() / "xdg-none");
  std::ofstream(env.dir() / "xdg-config" / "mimeapps.list") << "[Default Applications]\napplication/pdf=test-reader.desktop\n";
  std::ofstream(env.dir() / "xdg-data" / "applications" / "test-reader.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test PDF Reader\nExec=/opt/test/pdf-reader %f\nMimeType=application/pdf;\n";
  halvoren::testing::ScopedEnv xdg_config("XDG_CONFIG_HOME", (env.dir() / "xdg-config").string());
  halvoren::testing::ScopedEnv xdg_data("XDG_DATA_HOME", (env.dir() / "xdg-data").string());
  halvoren::testing::ScopedEnv xdg_dirs("XDG_DATA_DIRS", (env.dir() / "xdg-none").string());
  halvoren::testing::ScopedEnv xdg_desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  struct Launch {
    fs::path program;
    std::vector<std::string> args;
    Bytes bytes;  // the file handed over, as it was then
    fs::perms folder_perms = fs::perms::none;
  };
  std::vector<Launch> launched;
  platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args) {
    Launch l{program, args, {}, fs::perms::none};
    if (args.size() == 1 && fs::exists(args[0])) {
      l.bytes = halvoren::testing::read_file_bytes(args[0]);
      l.folder_perms = fs::status(fs::path(args[0]).parent_path()).permissions();
    }
    launched.push_back(std::move(l));
    return std::expected<void, platform::ProcessError>();
  });

  enum class Step { Open, Folder, Message, Tab, SelectZip, Preview, SafeView, Languages, HexTab, CloseView, SelectPdf, PdfCheck, PdfEscape, PdfCheckAgain, PdfLanguages, OpenAnyway, Save, SaveAll, SaveAllFull, SaveOnEvidence, OpenFolder, ScanHow, Pick, LooseSave, End };
  Step step = Step::Open;
  int wait = 0, retry = 0;
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  std::string safe_view_name, safe_view_kind, note_after_save, note_after_full, note_after_refusal;
  std::vector<std::string> outside;
  std::optional<std::string> pst_log_key;
  std::string loose_row;  // the table row of notes.txt
  bool hex_shown = false, escape_kept_safe_view = false;
  std::optional<attachments_feature::PdfHandlerCheck> pdf_check_shown;
  const fs::path shots = halvoren::testing::artifacts_dir();
  using store_views::testing::click_spot;
  // Press at 0, release at 2 on a recorded control of window `w`.
  auto click_item = [&](SDL_Window* w, std::string_view id, std::string_view window = {}) {
    const ui::RecordedItem* i = find_item(items, id, window);
    if (!i || !w) return false;
    const int x = static_cast<int>((i->min.x + i->max.x) / 2), y = static_cast<int>((i->min.y + i->max.y) / 2);
    if (wait == 0) ui::testing::mouse_button(w, x, y, true);
    if (wait == 2) ui::testing::mouse_button(w, x, y, false);
    ++wait;
    return true;
  };

  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (frame > 12000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    browser::OpenEvidence& ev = app.context().store();
    feature_links::StoreReading& rd = store_views::testing::store_reading(app);
    auto* feature = app.registry().find<attachments_feature::AttachmentsState>();
    const reading_pane::OpenedMessage* shown = rd.viewer.message();
    SDL_Window* main_w = host.main_window();
    bool keep = true;
    switch (step) {
      case Step::Open:
        if (frame % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
        if (frame % 60 == 4) ui::testing::press_ctrl_o(host, false);
        if (ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty() && ev.source_sha256) step = Step::Folder;
        break;
      case Step::Folder: {
        std::size_t at = 0;
        for (std::size_t i = 0; i < ev.folders.size(); ++i)
          if (ev.folders[i].name == "Inbox") at = i;
        if (click_spot(host, rd.folder_spots, at, wait)) ++wait;
        if (wait > 3 && ev.view.selected_folder == at && !ev.view.loading && ev.view.message_rows.size() == 1) {
          wait = 0;
          step = Step::Message;
        } else if (wait > 3 && ++retry > 90) {
          wait = retry = 0;
        }
        break;
      }
      case Step::Message:
        if (click_spot(host, rd.message_spots, 0, wait)) ++wait;
        if (wait > 3 && shown && shown->subject == "Four attachments") {
          wait = 0;
          step = Step::Tab;
        } else if (wait > 3 && ++retry > 90) {
          wait = retry = 0;
        }
        break;
      case Step::Tab:
        click_item(main_w, "##tab1");
        if (wait > 4 && rd.pane.tab == reading_pane::MessageTab::Attachments) {
          host.save_screenshot(shots / "attachments-tab.png");
          wait = 0;
          step = Step::SelectZip;
        } else if (wait > 30) {
          wait = 0;
        }
        break;
      case Step::SelectZip:
        click_item(main_w, "attachment_row:1");
        if (wait > 4 && rd.pane.selected_attachment == 1) {
          wait = 0;
          step = Step::Preview;
        } else if (wait > 30) {
          wait = 0;
        }
        break;
      case Step::Preview:
        click_item(main_w, "Preview##attachment_inspect:1");
        if (wait > 4 && feature->safe_view) {
          wait = 0;
          step = Step::SafeView;
        } else if (wait > 200) {
          wait = 0;
        }
        break;
      case Step::SafeView:
        if (++wait == 6) {
          host.save_screenshot(shots / "attachments-safe-view-summary.png", "safe_view");
          safe_view_name = feature->safe_view->file_name;
          safe_view_kind = std::string(feature->safe_view->facts.sniff.kind);
          wait = 0;
          step = Step::Languages;
        }
        break;
      case Step::Languages:
        // Every language: the safe view's controls and the tab's actions
        // lie inside their windows.
        if (wait % 5 == 0) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(wait / 5));
        if (wait % 5 == 4)
          for (const auto& i : items)
            if ((i.id.starts_with("safe_tab:") || i.id.find("##attachment") != std::string::npos ||
                 i.id.starts_with("attachment_row:")) && !i.inside())
              outside.push_back(fmt::format("{} in {} (language {})", i.id, i.window, wait / 5));
        if (wait == 5 * 7 + 3) host.save_screenshot(shots / "attachments-safe-view-german.png", "safe_view");
        if (++wait == 55) {
          uicore::set_current_ui_language(0);
          wait = 0;
          step = Step::HexTab;
        }
        break;
      case Step::HexTab:
        click_item(child_titled(host, "Halvoren · Safe View"), "safe_tab:1");
        if (wait > 4 && feature->safe_view && feature->safe_view->tab == attachments_feature::SafeViewTab::Hex) {
          if (wait == 8) host.save_screenshot(shots / "attachments-safe-view-hex.png", "safe_view");
          if (wait > 10) {
            hex_shown = true;
            wait = 0;
            step = Step::SelectPdf;
          }
        } else if (wait > 40) {
          wait = 0;
        }
        break;
      case Step::CloseView: {
        SDL_Window* w = child_titled(host, "Halvoren · Safe View");
        if (w && wait == 0) ui::testing::key_in(w, SDL_SCANCODE_ESCAPE, true);
        if (w && wait == 2) ui::testing::key_in(w, SDL_SCANCODE_ESCAPE, false);
        ++wait;
        if (wait > 4 && !feature->safe_view) {
          wait = 0;
          step = Step::PdfCheckAgain;
        } else if (wait > 60) {
          wait = 0;
        }
        break;
      }
      case Step::SelectPdf:
        click_item(main_w, "attachment_row:3");
        if (wait > 4 && rd.pane.selected_attachment == 3) {
          wait = 0;
          step = Step::PdfCheck;
        } else if (wait > 30) {
          wait = 0;
        }
        break;
      case Step::PdfCheck:
      case Step::PdfCheckAgain:
        // Preview of a PDF: its copy and the handler, then the check window.
        click_item(main_w, "Preview##attachment_inspect:3");
        if (wait > 4 && feature->pdf_check && find_item(items, "pdf_open_anyway")) {
          if (step == Step::PdfCheck) {
            host.save_screenshot(shots / "attachments-pdf-check.png");
            pdf_check_shown = feature->pdf_check->check;
          }
          wait = 0;
          step = step == Step::PdfCheck ? Step::PdfEscape : Step::PdfLanguages;
        } else if (wait > 300) {
          wait = 0;
        }
        break;
      case Step::PdfEscape:
        // Escape discards the pending check and nothing else: the safe view
        // stays open until the next Escape.
        if (wait == 0) ui::testing::key_in(main_w, SDL_SCANCODE_ESCAPE, true);
        if (wait == 2) ui::testing::key_in(main_w, SDL_SCANCODE_ESCAPE, false);
        ++wait;
        if (wait > 4 && !feature->pdf_check) {
          escape_kept_safe_view = feature->safe_view && feature->safe_view->open;
          wait = 0;
          step = Step::CloseView;
        } else if (wait > 60) {
          wait = 0;
        }
        break;
      case Step::PdfLanguages:
        if (wait % 5 == 0) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(wait / 5));
        if (wait % 5 == 4) {
          int seen = 0;
          for (const auto& i : items)
            if (i.window.find("pdf_handler_check") != std::string::npos) {
              ++seen;
              if (!i.inside()) outside.push_back(fmt::format("{} in {} (language {})", i.id, i.window, wait / 5));
            }
          if (seen != 2) outside.push_back(fmt::format("{} check buttons (language {})", seen, wait / 5));
        }
        if (wait == 5 * 8 + 3) host.save_screenshot(shots / "attachments-pdf-check-japanese.png");
        if (++wait == 55) {
          uicore::set_current_ui_language(0);
          wait = 0;
          step = Step::OpenAnyway;
        }
        break;
      case Step::OpenAnyway:
        if (launched.empty()) click_item(main_w, "pdf_open_anyway");
        else ++wait;
        if (!launched.empty() && !feature->pdf_check && wait > 3) {
          wait = 0;
          step = Step::Save;
        } else if (wait > 60) {
          wait = 0;
        }
        break;
      case Step::Save:
        if (dialogs->asked().size() < 2) click_item(main_w, "Save##attachment_save:3");
        else ++wait;
        if (fs::exists(saved_pdf) && feature->saves.empty() && !rd.pane.attachment_note.empty()) {
          note_after_save = rd.pane.attachment_note;
          host.save_screenshot(shots / "attachments-saved.png");
          wait = 0;
          step = Step::SaveAll;
        } else if (wait > 300) {
          wait = 0;
        }
        break;
      case Step::SaveAll:
        if (dialogs->asked().size() < 3) click_item(main_w, "Save all##attachments_save_all");
        else ++wait;
        if (dialogs->asked().size() >= 3 && feature->saves.empty() && !feature->dialog && wait > 20) {
          host.save_screenshot(shots / "attachments-saved-all.png");
          wait = 0;
          step = Step::SaveAllFull;
        }
        break;
      case Step::SaveAllFull:
        if (dialogs->asked().size() < 4) click_item(main_w, "Save all##attachments_save_all");
        else ++wait;
        if (dialogs->asked().size() >= 4 && feature->saves.empty() && !feature->dialog && wait > 20 &&
            rd.pane.attachment_note.find("photo.png") != std::string::npos) {
          note_after_full = rd.pane.attachment_note;
          wait = 0;
          step = Step::SaveOnEvidence;
        }
        break;
      case Step::SaveOnEvidence:
        if (dialogs->asked().size() < 5) click_item(main_w, "Save##attachment_save:3");
        else ++wait;
        if (dialogs->asked().size() >= 5 && feature->saves.empty() && !feature->dialog && wait > 10 &&
            rd.pane.attachment_note.find(platform::kEvidenceOutputRefused) != std::string::npos) {
          note_after_refusal = rd.pane.attachment_note;
          host.save_screenshot(shots / "attachments-save-refused.png");
          pst_log_key = custody::run_custody().sink().log_key();
          wait = 0;
          step = loose_part ? Step::OpenFolder : Step::End;
        } else if (wait > 300) {
          wait = 0;
        }
        break;
      case Step::OpenFolder:
        ++wait;
        if (wait % 60 == 2 && dialogs->asked().size() == 5) ui::testing::press_ctrl_o(host, true, true);
        if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
        if (dialogs->asked().size() > 5) {
          wait = 0;
          step = Step::ScanHow;
        }
        break;
      case Step::ScanHow: {
        loose::LooseSession& ls = app.context().loose();
        ++wait;
        // The Scan how? window: "Recursive (all subfolders)".
        if (ls.pending_email_folder && host.child_windows().size() == 1) {
          if (wait % 40 == 6) ui::testing::mouse_button(host.child_windows()[0], 218, 129, true);
          if (wait % 40 == 9) ui::testing::mouse_button(host.child_windows()[0], 218, 129, false);
        }
        if (ls.folder && ls.folder->done) {
          for (std::size_t k = 0; k < ls.folder->entries.size(); ++k)
            if (ls.folder->entries[k].path.filename() == "nodemailer.eml") loose::select_email(ls, k);
          wait = 0;
          step = Step::Pick;
        }
        break;
      }
      case Step::Pick: {
        const loose::ParsedEmail* lm = loose::shown_message(app.context().loose());
        if (lm)
          for (std::size_t k = 0; k < lm->attachments.size(); ++k)
            if (lm->attachments[k].name == "notes.txt") loose_row = fmt::format("loose_save:{}", k);
        if (lm && !loose_row.empty() && ++wait > 5 && find_item(items, loose_row)) {
          host.save_screenshot(shots / "attachments-loose-table.png");
          wait = 0;
          step = Step::LooseSave;
        }
        break;
      }
      case Step::LooseSave:
        if (dialogs->asked().size() < 7) click_item(main_w, loose_row);
        else ++wait;
        if (fs::exists(loose_saved) && feature->saves.empty()) {
          host.save_screenshot(shots / "attachments-loose-saved.png");
          step = Step::End;
        } else if (wait > 300) {
          wait = 0;
        }
        break;
      case Step::End: keep = false; break;
    }
    items.clear();
    return keep;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  platform::set_detached_launcher({});
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(0);
  ASSERT_EQ(step, Step::End);
  EXPECT_EQ(safe_view_name, "bundle.zip");
  EXPECT_EQ(safe_view_kind, "ZIP");
  EXPECT_TRUE(hex_shown);
  EXPECT_TRUE(outside.empty()) << fmt::format("{}", fmt::join(outside, "\n"));
  const auto& a = *attachments;
  // The PDF's check window named the desktop's program; OPEN ANYWAY handed
  // the private copy to the desktop opener as one argument, and the copy's
  // folder went with the program.
  ASSERT_TRUE(pdf_check_shown.has_value());
  EXPECT_EQ(pdf_check_shown->handler.display_name, "Test PDF Reader");
  EXPECT_EQ(pdf_check_shown->handler.exe_path, fs::path("/opt/test/pdf-reader"));
  EXPECT_FALSE(pdf_check_shown->handler.is_trusted);
  EXPECT_TRUE(escape_kept_safe_view);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].program, platform::desktop_opener_path());
  ASSERT_EQ(launched[0].args.size(), 1u);
  const fs::path pdf_copy = launched[0].args[0];
  EXPECT_EQ(pdf_copy, pdf_check_shown->pdf_path);
  EXPECT_EQ(pdf_copy.filename(), "halvoren-pst-a&b;$(x)_.pdf");
  EXPECT_EQ(launched[0].bytes, a[3].data);
  EXPECT_EQ(launched[0].folder_perms & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(pdf_copy.parent_path())) << "the scratch folder outlived the program";
  EXPECT_EQ(halvoren::testing::read_file_bytes(saved_pdf), a[3].data);
  EXPECT_NE(note_after_save.find("sha256 " + sha256_of(a[3].data)), std::string::npos) << note_after_save;
  // Save all: sanitised names, the taken one numbered.
  EXPECT_EQ(file_text(all_dir / "photo.png"), "already here");
  EXPECT_EQ(halvoren::testing::read_file_bytes(all_dir / "photo_1.png"), a[0].data);
  EXPECT_EQ(halvoren::testing::read_file_bytes(all_dir / "bundle.zip"), a[1].data);
  EXPECT_EQ(halvoren::testing::read_file_bytes(all_dir / "model.tar.gz"), a[2].data);
  EXPECT_EQ(halvoren::testing::read_file_bytes(all_dir / "a&b;$(x)_.pdf"), a[3].data);
  // The custody log of the store.
  custody::run_custody().sink().flush();
  const auto log_of = [&](const std::optional<std::string>& key) {
    std::string text;
    if (key)
      for (const fs::path& seg : integrity::custody_segment_paths(*key)) text += file_text(seg);
    return text;
  };
  const std::string log = log_of(pst_log_key);
  for (const auto& at : a)
    EXPECT_NE(log.find(sha256_of(at.data)), std::string::npos) << at.name << "\n" << log;
  EXPECT_NE(log.find("OPEN_SAFE_VIEW"), std::string::npos);
  const std::size_t pdf_line = log.find("\tOPEN_PDF_IN_NONHALVOREN_HANDLER\t");
  ASSERT_NE(pdf_line, std::string::npos) << log;
  const std::string line = log.substr(pdf_line, log.find('\n', pdf_line) - pdf_line);
  EXPECT_TRUE(line.ends_with("\t" + pdf_copy.string() + "\texe=/opt/test/pdf-reader")) << line;
  std::size_t saves = 0;
  for (std::size_t at = 0; (at = log.find("SAVE_ATTACHMENT", at)) != std::string::npos; ++at)
    if (log.compare(at, 22, "SAVE_ATTACHMENT_FAILED") != 0) ++saves;
  EXPECT_EQ(saves, 8u);  // Save, Save all (4), the full folder's other three
  // Past "_9999" the picture was refused: shown, logged as a failure with
  // the reason; nothing in the full folder was replaced.
  EXPECT_NE(note_after_full.find("Save failed: "), std::string::npos) << note_after_full;
  EXPECT_NE(note_after_full.find("every name from photo.png to _9999 is taken"), std::string::npos) << note_after_full;
  EXPECT_EQ(file_text(full_dir / "photo.png"), "taken");
  EXPECT_EQ(file_text(full_dir / "photo_9999.png"), "");
  EXPECT_FALSE(fs::exists(full_dir / "photo_10000.png"));
  EXPECT_EQ(halvoren::testing::read_file_bytes(full_dir / "bundle.zip"), a[1].data);
  const std::size_t failed = log.find("\tphoto.png\terr=", log.find("\tSAVE_ATTACHMENT_FAILED\t"));
  ASSERT_NE(failed, std::string::npos) << log;
  const std::string failed_line = log.substr(failed, log.find('\n', failed) - failed);
  EXPECT_NE(failed_line.find(attachments::custody_detail({{"err", "every name from photo.png to _9999 is taken"},
                                                          {"dst", (full_dir / "photo.png").string()}})),
            std::string::npos)
      << failed_line;
  // The save onto the evidence was refused before anything was written.
  EXPECT_NE(note_after_refusal.find(platform::kEvidenceOutputRefused), std::string::npos) << note_after_refusal;
  snap.expect_unchanged();
  if (loose_part) {
    // The saved bytes are what Python's email package decodes.
    const fs::path expected = env.dir() / "notes.expected";
    const std::string py = fmt::format(
        "python3 -c \"import email, email.policy; m = email.message_from_binary_file(open('{}', 'rb'), "
        "policy=email.policy.default); a = next(m.iter_attachments()); open('{}', 'wb').write(a.get_payload(decode=True))\"",
        (nodemailer / "nodemailer.eml").string(), expected.string());
    ASSERT_EQ(std::system(py.c_str()), 0);
    EXPECT_EQ(halvoren::testing::read_file_bytes(loose_saved), halvoren::testing::read_file_bytes(expected));
    EXPECT_NE(log_of(custody::run_custody().sink().log_key()).find(sha256_of(halvoren::testing::read_file_bytes(expected))),
              std::string::npos);
  }
}

namespace {

// pffexport's attachment files of a sample: stored name (without the
// "<n>_" prefix) to its bytes, for the messages whose folder path ends in
// `message_dir` (e.g. "Sent Items/Message00006").
std::map<std::string, Bytes> peer_files(const fs::path& archive, const fs::path& work, std::string_view message_dir) {
  std::map<std::string, Bytes> out;
  const fs::path target = work / ("peer-" + archive.stem().string());
  const std::string cmd = fmt::format("/usr/bin/pffexport -q -m all -f all -t '{}' '{}' >/dev/null 2>&1",
                                      target.string(), archive.string());
  if (std::system(cmd.c_str()) != 0) return out;
  const std::regex name(R"(^[0-9]+_(.*)$)");
  for (const auto& e : fs::recursive_directory_iterator(fs::path(target.string() + ".export"))) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "Attachments") continue;
    if (!e.path().parent_path().parent_path().string().ends_with(message_dir)) continue;
    std::smatch m;
    const std::string file = e.path().filename().string();
    if (std::regex_match(file, m, name)) out[m[1].str()] = halvoren::testing::read_file_bytes(e.path());
  }
  return out;
}

}  // namespace

// Real archives through the window: on Outlook.pst the reading pane is
// detached (wide enough for its preview column), a JPEG attachment is
// decoded into the column, a click on the picture opens it in the safe
// view, and Save writes it; on enron.pst a folder three levels down is
// unfolded with the arrow key and the PDF of its message goes through the
// PDF handler check to the desktop opener. Bytes and SHA-256 equal
// pffexport's files.
TEST(AttachmentsGui, SamplePicturePreviewAndPdfHandOff) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  const fs::path outlook = samples ? *samples / "pst" / "aspose" / "Outlook.pst" : fs::path();
  const fs::path enron = samples ? *samples / "pst" / "npm-pst-extractor" / "enron.pst" : fs::path();
  if (!samples || !fs::exists(outlook) || !fs::exists(enron)) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  if (!fs::exists("/usr/bin/pffexport")) GTEST_SKIP() << "pffexport (pff-tools) is needed as the peer";
  store_views::testing::WindowTestEnv env;
  const auto snap_outlook = halvoren::testing::EvidenceSnapshot::take(outlook);
  const auto snap_enron = halvoren::testing::EvidenceSnapshot::take(enron);
  const auto pictures = peer_files(outlook, env.dir(), "Sent Items/Message00006");
  const auto pdfs = peer_files(enron, env.dir(), "Personal/Message00003");
  ASSERT_TRUE(pictures.count("Sunset.jpg") && pdfs.count("TWEOL.pdf")) << "pffexport wrote other files";

  fs::create_directories(env.dir() / "xdg-config");
  fs::create_directories(env.dir() / "xdg-data" / "applications");
  fs::create_directories(env.dir() / "xdg-none");
  std::ofstream(env.dir() / "xdg-config" / "mimeapps.list") << "[Default Applications]\napplication/pdf=sample-reader.desktop\n";
  std::ofstream(env.dir() / "xdg-data" / "applications" / "sample-reader.desktop")
      << "[Desktop Entry]\nType=Application\nName=Sample Reader\nExec=/opt/sample/reader %f\nMimeType=application/pdf;\n";
  halvoren::testing::ScopedEnv xdg_config("XDG_CONFIG_HOME", (env.dir() / "xdg-config").string());
  halvoren::testing::ScopedEnv xdg_data("XDG_DATA_HOME", (env.dir() / "xdg-data").string());
  halvoren::testing::ScopedEnv xdg_dirs("XDG_DATA_DIRS", (env.dir() / "xdg-none").string());
  std::vector<std::pair<std::vector<std::string>, Bytes>> launched;
  platform::set_detached_launcher([&](const fs::path&, const std::vector<std::string>& args) {
    launched.emplace_back(args, args.size() == 1 ? halvoren::testing::read_file_bytes(args[0]) : Bytes{});
    return std::expected<void, platform::ProcessError>();
  });

  const fs::path saved = env.dir() / "out" / "sunset.jpg";
  fs::create_directories(saved.parent_path());
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(outlook);
  dialogs->push_answer(saved);
  dialogs->push_answer(enron);

  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  const fs::path shots = halvoren::testing::artifacts_dir();
  using store_views::testing::WindowStep;
  using store_views::testing::WindowSteps;
  auto feature = [](main::HalvorenApp& app) { return app.registry().find<attachments_feature::AttachmentsState>(); };
  auto reader = [](main::HalvorenApp& app) -> feature_links::StoreReading& {
    return store_views::testing::store_reading(app);
  };
  // Press at wait % period == 3, release at 6, on a recorded control whose
  // id begins with `id` (ends with it, for an id that starts with "##") in
  // window `window` (by name).
  auto click = [&](SDL_Window* w, std::string_view id, int wait, std::string_view window = {}, bool exact = false) {
    const int period = 20;
    const ui::RecordedItem* i = nullptr;
    for (const auto& r : items)
      if ((exact ? r.id == id : id.starts_with("##") ? r.id.ends_with(id) : r.id.starts_with(id)) &&
          (window.empty() || r.window.find(window) != std::string::npos)) {
        i = &r;
        break;
      }
    if (!i || !w) return false;
    const int x = static_cast<int>((i->min.x + i->max.x) / 2), y = static_cast<int>((i->min.y + i->max.y) / 2);
    if (wait % period == 3) ui::testing::mouse_button(w, x, y, true);
    if (wait % period == 6) ui::testing::mouse_button(w, x, y, false);
    return true;
  };
  auto open = [&](const fs::path& archive, std::size_t asked) -> WindowStep {
    return [&, archive, asked](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      if (wait % 60 == 2 && dialogs->asked().size() < asked) ui::testing::press_ctrl_o(host, true);
      if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
      if (SDL_Window* rec = ui::testing::child_titled(host, uicore::translate("Halvoren · Data Recovery")))
        ui::testing::close_window(rec);
      const auto& ev = app.context().store();
      return ev.path == archive && ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty();
    };
  };
  auto folder_index = [](main::HalvorenApp& app, std::string_view name) -> std::optional<std::size_t> {
    const auto& folders = app.context().store().folders;
    for (std::size_t i = 0; i < folders.size(); ++i)
      if (folders[i].name == name) return i;
    return std::nullopt;
  };
  auto click_folder = [&](std::string_view name) -> WindowStep {
    return [&, name = std::string(name)](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      const auto at = folder_index(app, name);
      if (!at) return false;
      if (wait % 20 == 3 || wait % 20 == 5) store_views::testing::click_spot(host, reader(app).folder_spots, *at, wait % 20 - 3);
      const auto& view = app.context().store().view;
      return view.selected_folder == at && !view.loading;
    };
  };
  auto click_message = [&](std::string_view subject) -> WindowStep {
    return [&, subject = std::string(subject)](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      const auto row = store_views::testing::row_of(app, subject);
      if (!row) return false;
      const auto& spots = reader(app).message_spots;
      const bool drawn = std::any_of(spots.begin(), spots.end(), [&](const auto& s) { return s.index == *row; });
      // A row below the visible part: the wheel over the list brings it up.
      if (!drawn && !spots.empty() && wait % 10 == 3)
        ui::testing::mouse_wheel(host.main_window(), static_cast<int>(spots.back().x), static_cast<int>(spots.back().y),
                                 spots.back().index < *row ? -3 : 3);
      if (drawn && (wait % 20 == 3 || wait % 20 == 5)) store_views::testing::click_spot(host, spots, *row, wait % 20 - 3);
      const reading_pane::OpenedMessage* m = reader(app).viewer.message();
      return m && m->subject == subject;
    };
  };
  auto attachments_tab = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    click(host.main_window(), "##tab1", wait);
    return reader(app).pane.tab == reading_pane::MessageTab::Attachments;
  };
  auto index_of = [&](main::HalvorenApp& app, std::string_view name) -> std::optional<std::size_t> {
    const reading_pane::OpenedMessage* m = reader(app).viewer.message();
    if (!m) return std::nullopt;
    for (std::size_t i = 0; i < m->attachments.size(); ++i)
      if (m->attachments[i].display_name == name) return i;
    return std::nullopt;
  };
  SDL_Window* preview_w = nullptr;
  std::size_t sunset = 0;
  int picture_w = 0, picture_h = 0;
  std::string safe_name, safe_sha, saved_note;
  std::vector<std::string> outside;
  std::optional<attachments_feature::PdfHandlerCheck> check;

  WindowSteps steps;
  steps.push_back({"Outlook.pst opened", open(outlook, 1)});
  steps.push_back({"Sent Items", click_folder("Sent Items")});
  steps.push_back({"the message with pictures", click_message("Multiple attachments")});
  steps.push_back({"its Attachments tab", attachments_tab});
  steps.push_back({"the pane detached into its own window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (!reader(app).pane.detached) click(host.main_window(), "Detach", wait, {}, true);
                     for (SDL_Window* w : host.child_windows())
                       if (std::string_view(SDL_GetWindowTitle(w)).starts_with("Halvoren · Message preview")) preview_w = w;
                     return reader(app).pane.detached && preview_w && wait > 10;
                   }});
  steps.push_back({"Sunset.jpg selected", [&](ui::GuiHost&, main::HalvorenApp& app, int wait) {
                     const auto at = index_of(app, "Sunset.jpg");
                     if (!at) return false;
                     sunset = *at;
                     click(preview_w, fmt::format("attachment_row:{}", sunset), wait, "##child_root");
                     return reader(app).pane.selected_attachment == sunset;
                   }});
  steps.push_back({"the picture is decoded into the preview column", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     const auto& pics = reader(app).pane.pictures;
                     const auto it = pics.find(sunset);
                     if (it == pics.end() || !it->second.texture || !find_item(items, "attachment_picture:")) return false;
                     picture_w = it->second.width;
                     picture_h = it->second.height;
                     if (wait < 8) return false;
                     host.save_screenshot(shots / "attachments-sample-picture-preview.png", "message_preview");
                     return true;
                   }});
  steps.push_back({"every language fits the detached pane", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait % 5 == 1) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(wait / 5));
                     if (wait % 5 == 4)
                       for (const auto& i : items)
                         if (i.window.find("##child_root") != std::string::npos &&
                             (i.id.starts_with("attachment_") || i.id.find("##attachment") != std::string::npos) &&
                             !i.inside())
                           outside.push_back(fmt::format("{} (language {})", i.id, wait / 5));
                     if (wait == 5 * 6 + 4) host.save_screenshot(shots / "attachments-sample-preview-russian.png", "message_preview");
                     if (wait < 55) return false;
                     uicore::set_current_ui_language(0);
                     return true;
                   }});
  steps.push_back({"a click on the picture opens the safe view", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* f = feature(app);
                     if (!f->safe_view) click(preview_w, "attachment_picture:", wait, "##child_root");
                     if (!f->safe_view || wait < 10) return false;
                     safe_name = f->safe_view->file_name;
                     safe_sha = f->safe_view->sha256_hex;
                     host.save_screenshot(shots / "attachments-sample-safe-view.png", "safe_view");
                     return true;
                   }});
  steps.push_back({"Escape closes it", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w = child_titled(host, "Halvoren · Safe View");
                     if (w && wait % 20 == 3) ui::testing::key_in(w, SDL_SCANCODE_ESCAPE, true);
                     if (w && wait % 20 == 5) ui::testing::key_in(w, SDL_SCANCODE_ESCAPE, false);
                     return !feature(app)->safe_view;
                   }});
  steps.push_back({"Save writes the picture", [&](ui::GuiHost&, main::HalvorenApp& app, int wait) {
                     if (dialogs->asked().size() < 2)
                       click(preview_w, fmt::format("Save##attachment_save:{}", sunset), wait, "##child_root");
                     if (!fs::exists(saved) || !feature(app)->saves.empty() || reader(app).pane.attachment_note.empty())
                       return false;
                     saved_note = reader(app).pane.attachment_note;
                     return true;
                   }});
  steps.push_back({"Attach puts the pane back", [&](ui::GuiHost&, main::HalvorenApp& app, int wait) {
                     if (reader(app).pane.detached) click(preview_w, "Attach", wait, "##child_root", true);
                     return !reader(app).pane.detached && wait > 10;
                   }});
  steps.push_back({"enron.pst opened", open(enron, 3)});
  // A threat scan first: the attachment's details and the PDF check then say
  // what it found of this very attachment.
  std::shared_ptr<const threat_findings::ThreatScanResults> scan;
  steps.push_back({"SCAN THREATS on the rail scans enron.pst", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     const auto* view = app.registry().find<threat_findings::ThreatResultsView>();
                     if (!view || !view->current) return false;
                     scan = view->current();
                     if (scan) return true;
                     const std::string label(uicore::translate("SCAN THREATS"));
                     for (const auto& it : items)
                       if (it.id == label && !it.window.starts_with("##child_root")) {
                         const int x = static_cast<int>((it.min.x + it.max.x) / 2), y = static_cast<int>((it.min.y + it.max.y) / 2);
                         if (wait % 200 == 2 || wait % 200 == 5) ui::testing::mouse_button(host.main_window(), x, y, wait % 200 == 2);
                         break;
                       }
                     return false;
                   }});
  steps.push_back({"MLOKAY (Non-Privileged) selected", click_folder("MLOKAY (Non-Privileged)")});
  steps.push_back({"the right arrow unfolds it", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     const auto at = folder_index(app, "Personal");
                     if (at && std::any_of(reader(app).folder_spots.begin(), reader(app).folder_spots.end(),
                                           [&](const auto& s) { return s.index == *at; }))
                       return true;
                     if (wait % 30 == 3) ui::testing::key_in(host.main_window(), SDL_SCANCODE_RIGHT, true);
                     if (wait % 30 == 5) ui::testing::key_in(host.main_window(), SDL_SCANCODE_RIGHT, false);
                     return false;
                   }});
  steps.push_back({"Personal", click_folder("Personal")});
  steps.push_back({"\"/\" and typing filter the list", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 3) ui::testing::press_key(host, SDL_SCANCODE_SLASH, true);
                     if (wait == 5) ui::testing::press_key(host, SDL_SCANCODE_SLASH, false);
                     if (wait == 12) ui::testing::type_text(host, "page 7");
                     return wait > 16 && reader(app).filter_text == "page 7" && reader(app).shown.filtered;
                   }});
  steps.push_back({"the message with the PDF", click_message("Check out page 7!")});
  steps.push_back({"its Attachments tab", attachments_tab});
  std::optional<reading_pane::ThreatLine> pdf_row;
  std::uint32_t pdf_id = 0, pdf_node = 0;
  steps.push_back({"TWEOL.pdf's details say what the scan found of it", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     const auto at = index_of(app, "TWEOL.pdf");
                     if (!at) return false;
                     if (reader(app).pane.selected_attachment != *at)
                       click(host.main_window(), fmt::format("attachment_row:{}", *at), wait);
                     if (reader(app).pane.selected_attachment != *at || wait < 8 || !reader(app).pane.attachment_threat)
                       return false;
                     const auto& entry = reader(app).viewer.message()->attachments[*at];
                     pdf_id = entry.attachment_id;
                     pdf_node = static_cast<std::uint32_t>(*reader(app).shown_node);
                     pdf_row = reader(app).pane.attachment_threat(entry);
                     host.save_screenshot(shots / "attachments-sample-threat-row.png");
                     return true;
                   }});
  steps.push_back({"Preview of the PDF opens the check window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* f = feature(app);
                     const auto at = index_of(app, "TWEOL.pdf");
                     if (!at) return false;
                     // One click; the copy and the handler take a moment (a new
                     // click would start them again).
                     if (!f->pdf_check && !f->inspect)
                       click(host.main_window(), fmt::format("Preview##attachment_inspect:{}", *at), wait);
                     if (!f->pdf_check || !find_item(items, "pdf_open_anyway") || wait < 10) return false;
                     check = f->pdf_check->check;
                     host.save_screenshot(shots / "attachments-sample-pdf-check.png");
                     return true;
                   }});
  steps.push_back({"OPEN ANYWAY hands the copy over", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (launched.empty()) click(host.main_window(), "pdf_open_anyway", wait);
                     return !launched.empty() && !feature(app)->pdf_check;
                   }});
  std::optional<std::string> outlook_log, enron_log;
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
        const auto key = custody::run_custody().sink().log_key();
        if (app.context().store().path == outlook) outlook_log = key;
        if (app.context().store().path == enron) enron_log = key;
      },
      shots / "attachments-sample-stuck.png", 2500);
  platform::set_detached_launcher({});
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
  std::vector<std::string> expected;
  for (auto& s : steps) expected.push_back(s.first);
  ASSERT_EQ(done, expected);
  EXPECT_TRUE(outside.empty()) << fmt::format("{}", fmt::join(outside, "\n"));

  // The picture: decoded at its own size (it fits the column's limit), the
  // safe view and the saved file hold pffexport's bytes.
  const Bytes& jpg = pictures.at("Sunset.jpg");
  EXPECT_EQ(picture_w, 800);
  EXPECT_EQ(picture_h, 600);
  EXPECT_EQ(safe_name, "Sunset.jpg");
  EXPECT_EQ(safe_sha, sha256_of(jpg));
  EXPECT_EQ(halvoren::testing::read_file_bytes(saved), jpg);
  EXPECT_NE(saved_note.find("sha256 " + sha256_of(jpg)), std::string::npos) << saved_note;
  // The PDF: its copy, handed over as one argument, is pffexport's file.
  const Bytes& pdf = pdfs.at("TWEOL.pdf");
  ASSERT_TRUE(check.has_value());
  // The scan examined the PDF under its attachment id; the row and the
  // check window say the same of it, in the scan's words.
  ASSERT_TRUE(scan);
  ASSERT_NE(pdf_id, 0u);
  ASSERT_TRUE(pdf_row.has_value());
  EXPECT_EQ(*pdf_row, attachments_feature::attachment_threat_summary(scan.get(), pdf_node, pdf_id, "TWEOL.pdf"));
  const auto named = threat_findings::findings_for_attachment(*scan, pdf_node, pdf_id, "TWEOL.pdf");
  if (named.empty()) {
    EXPECT_FALSE(pdf_row->flagged);
    EXPECT_TRUE(pdf_row->text.starts_with("Scanned by this tool with no findings.")) << pdf_row->text;
  } else {
    EXPECT_TRUE(pdf_row->flagged);
    EXPECT_TRUE(pdf_row->text.starts_with(fmt::format("The threat scan found {} issue(s) in THIS file", named.size())))
        << pdf_row->text;
  }
  EXPECT_EQ(check->threat_summary, pdf_row->text);
  EXPECT_EQ(check->threat_is_serious, pdf_row->flagged);
  EXPECT_EQ(check->handler.display_name, "Sample Reader");
  EXPECT_EQ(check->sha256, sha256_of(pdf));
  ASSERT_EQ(launched.size(), 1u);
  ASSERT_EQ(launched[0].first.size(), 1u);
  EXPECT_EQ(fs::path(launched[0].first[0]).filename(), "halvoren-pst-TWEOL.pdf");
  EXPECT_EQ(launched[0].second, pdf);
  custody::run_custody().sink().flush();
  const auto log_of = [&](const std::optional<std::string>& key) {
    std::string text;
    if (key)
      for (const fs::path& seg : integrity::custody_segment_paths(*key)) text += file_text(seg);
    return text;
  };
  const std::string a = log_of(outlook_log), b = log_of(enron_log);
  EXPECT_NE(a.find("\tOPEN_SAFE_VIEW\t"), std::string::npos);
  EXPECT_NE(a.find("sha256=" + sha256_of(jpg)), std::string::npos);
  EXPECT_NE(b.find("\tOPEN_PDF_IN_NONHALVOREN_HANDLER\t"), std::string::npos);
  EXPECT_NE(b.find("\t" + launched[0].first[0] + "\texe=/opt/sample/reader"), std::string::npos) << b;
  snap_outlook.expect_unchanged();
  snap_enron.expect_unchanged();
}

namespace {

// A name of exactly 120 characters ending in `extension`.
std::string long_name(std::string_view stem, std::string_view extension) {
  std::string name(stem);
  while (name.size() + extension.size() < 120) name += name.size() % 9 == 0 ? '-' : static_cast<char>('a' + name.size() % 26);
  return name + std::string(extension);
}

bool overlap(const ui::RecordedItem& a, const ui::RecordedItem& b) {
  return a.min.x < b.max.x - 0.5f && b.min.x < a.max.x - 0.5f && a.min.y < b.max.y - 0.5f && b.min.y < a.max.y - 0.5f;
}

bool across_inside(const ui::RecordedItem& i) { return i.min.x >= i.clip_min.x - 0.5f && i.max.x <= i.clip_max.x + 0.5f; }

// What the reading pane drew wrong in one frame: an attachment card whose
// name and buttons overlap (or are missing, out of order or past the
// pane), a header chip over the mark toggle, the title or another chip.
// `beside` is set to whether every card's buttons stood on its name's line.
std::vector<std::string> pane_faults(const std::vector<ui::RecordedItem>& items, std::size_t cards,
                                     const std::vector<int>& buttons_per_card, bool& beside) {
  std::vector<std::string> faults;
  std::vector<const ui::RecordedItem*> pane;
  for (const auto& i : items)
    if (i.window.find("pst_reading") != std::string::npos) pane.push_back(&i);
  auto item = [&](auto&& match) -> const ui::RecordedItem* {
    for (const auto* i : pane)
      if (match(i->id)) return i;
    return nullptr;
  };
  beside = true;
  for (std::size_t c = 0; c < cards; ++c) {
    const ui::RecordedItem* name = item([&](const std::string& id) { return id == fmt::format("attachment_name:{}", c); });
    if (!name) {
      faults.push_back(fmt::format("card {}: no name drawn", c));
      continue;
    }
    if (name->max.x - name->min.x < 99.5f) faults.push_back(fmt::format("card {}: name only {} wide", c, name->max.x - name->min.x));
    // The buttons, left to right as they should read.
    std::vector<const ui::RecordedItem*> row;
    for (const char* suffix : {"##attachment_inspect:", "##attachment_describe:", "##attachment_transcribe:",
                               "##attachment_save:"})
      if (auto* b = item([&](const std::string& id) { return id.ends_with(suffix + std::to_string(c)); })) row.push_back(b);
    if (auto* b = item([&](const std::string& id) { return id == fmt::format("attachment_copy:{}", c); })) row.push_back(b);
    if (static_cast<int>(row.size()) != buttons_per_card[c])
      faults.push_back(fmt::format("card {}: {} buttons drawn, {} expected", c, row.size(), buttons_per_card[c]));
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (overlap(*name, *row[k])) faults.push_back(fmt::format("card {}: the name overlaps {}", c, row[k]->id));
      if (!across_inside(*row[k])) faults.push_back(fmt::format("card {}: {} runs past the pane", c, row[k]->id));
      if (row[k]->min.y >= name->max.y) beside = false;
      if (k > 0) {
        const auto &l = *row[k - 1], &r = *row[k];
        const bool same_line = r.min.y < l.max.y && l.min.y < r.max.y;
        if (overlap(l, r) || (same_line ? r.min.x < l.max.x : r.min.y < l.max.y))
          faults.push_back(fmt::format("card {}: {} is not after {}", c, r.id, l.id));
      }
    }
    if (!across_inside(*name)) faults.push_back(fmt::format("card {}: the name runs past the pane", c));
  }
  // The tab's own line: the search box and Save all inside the pane.
  const ui::RecordedItem* search = item([](const std::string& id) { return id == "attachment_search"; });
  const ui::RecordedItem* save_all = item([](const std::string& id) { return id.ends_with("##attachments_save_all"); });
  if (!search || !save_all) faults.push_back("no search box or Save all drawn");
  else if (!across_inside(*search) || !across_inside(*save_all) || overlap(*search, *save_all))
    faults.push_back("the search box and Save all do not fit the pane");
  const ui::RecordedItem* toggle = item([](const std::string& id) { return id == "mark_toggle"; });
  const ui::RecordedItem* title = item([](const std::string& id) { return id == "subject_title"; });
  if (!toggle || !title) faults.push_back("no mark toggle or title drawn");
  std::vector<const ui::RecordedItem*> chips;
  for (const auto* i : pane)
    if (i->id.starts_with("chip:")) chips.push_back(i);
  if (chips.size() < 2) faults.push_back(fmt::format("{} header chips drawn", chips.size()));
  for (std::size_t k = 0; k < chips.size(); ++k) {
    if (toggle && overlap(*chips[k], *toggle)) faults.push_back(chips[k]->id + " overlaps the mark toggle");
    if (title && overlap(*chips[k], *title)) faults.push_back(chips[k]->id + " overlaps the title");
    if (!across_inside(*chips[k])) faults.push_back(chips[k]->id + " runs past the pane");
    for (std::size_t j = 0; j < k; ++j)
      if (overlap(*chips[j], *chips[k])) faults.push_back(chips[j]->id + " overlaps " + chips[k]->id);
  }
  return faults;
}

}  // namespace

// Attachments with 120-character names in the reading pane of a 1400 x 900
// window (the pane about 420 points wide) and in the pane dragged to its
// least width: in every language the name is cut before the buttons
// (beside it where the name keeps 100 points, else on a line under it),
// the buttons read Preview, Describe or Transcribe, Save, Copy file name,
// the header chips never cover the mark toggle, and the name shows whole
// on hover.
TEST(AttachmentsGui, LongNamesGiveWayToTheCardButtons) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  struct Case {
    std::string name;
    int buttons;  // Preview, the media button when there is one, Save, Copy file name
  };
  const std::vector<Case> cases = {
      {long_name("Site-survey-photograph-of-the-north-entrance", ".jpg"), 4},
      {long_name("Voicemail-recording-left-on-the-night-line", ".wav"), 4},
      {long_name("Quarterly-statement-of-the-holding-accounts", ".pdf"), 3},
  };
  writer::FixtureStore store;
  store.display_name("Long names store");
  const auto inbox = store.folder("Inbox");
  writer::MessageSpec m{.subject = "Long attachment names", .sender_name = "Alice", .sender_email = "alice@example.com",
                        .body_text = "See attached."};
  for (const auto& c : cases) {
    ASSERT_EQ(c.name.size(), 120u);
    m.attachments.push_back({c.name, Bytes(64, 0x41), {}, nullptr});
  }
  store.message(inbox, m);
  const fs::path pst = env.dir() / "long-names.pst";
  store.save(pst);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<int> buttons;
  for (const auto& c : cases) buttons.push_back(c.buttons);

  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  const fs::path shots = halvoren::testing::artifacts_dir();
  std::vector<std::string> faults;
  std::map<std::string, bool> beside;  // "<pane> <language>": the buttons on the name's line
  float wide_pane = 0, narrow_pane = 0;
  bool hover_shown = false;
  ImVec2 drag_from{0, 0};
  auto reader = [](main::HalvorenApp& app) -> feature_links::StoreReading& {
    return store_views::testing::store_reading(app);
  };
  auto pane_width = [&] {
    for (const auto& i : items)
      if (i.id == "subject_title" && i.window.find("pst_reading") != std::string::npos) return i.clip_max.x - i.clip_min.x;
    return 0.f;
  };
  // Every language in turn, the pane checked at the fifth frame of each.
  auto every_language = [&](ui::GuiHost& host, const std::string& pane, int wait) {
    const int lang = (wait - 1) / 6;
    if (lang >= uicore::kLanguageCount) {
      uicore::set_current_ui_language(0);
      return true;
    }
    if ((wait - 1) % 6 == 0) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
    if ((wait - 1) % 6 == 4) {
      const std::string code = uicore::kLanguageCodes[lang];
      bool b = false;
      for (const auto& f : pane_faults(items, cases.size(), buttons, b)) faults.push_back(pane + " " + code + ": " + f);
      beside[pane + " " + code] = b;
      if (lang == 0 || code == "de") host.save_screenshot(shots / fmt::format("attachments-long-names-{}-{}.png", pane, code));
    }
    return false;
  };
  const store_views::testing::WindowSteps steps = {
      {"store opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         if (wait == 1) {
           app.set_file_dialogs(std::move(owned));
           SDL_SetWindowSize(host.main_window(), 1400, 900);
           // The examiner narrowed the folder pane: the reading pane keeps
           // its 440 points (at the default split it gives room to the list).
           store_views::testing::store_widths(app) = {200, 440};
         }
         if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
         if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
         const browser::OpenEvidence& ev = app.context().store();
         return ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty();
       }},
      {"Inbox clicked", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         const browser::OpenEvidence& ev = app.context().store();
         std::size_t at = 0;
         for (std::size_t i = 0; i < ev.folders.size(); ++i)
           if (ev.folders[i].name == "Inbox") at = i;
         store_views::testing::click_spot(host, reader(app).folder_spots, at, wait % 40);
         return wait > 3 && ev.view.selected_folder == at && !ev.view.loading && ev.view.message_rows.size() == 1;
       }},
      {"message opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         store_views::testing::click_spot(host, reader(app).message_spots, 0, wait % 40);
         const reading_pane::OpenedMessage* shown = reader(app).viewer.message();
         return wait > 3 && shown && shown->subject == "Long attachment names";
       }},
      {"Attachments tab", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         if (const ui::RecordedItem* tab = find_item(items, "##tab1", "pst_reading"); tab && wait % 40 == 0)
           ui::testing::mouse_button(host.main_window(), static_cast<int>((tab->min.x + tab->max.x) / 2),
                                     static_cast<int>((tab->min.y + tab->max.y) / 2), true);
         if (wait % 40 == 2) {
           int x = 0, y = 0;
           SDL_GetMouseState(&x, &y);
           ui::testing::mouse_button(host.main_window(), x, y, false);
         }
         return wait > 6 && reader(app).pane.tab == reading_pane::MessageTab::Attachments &&
                find_item(items, "attachment_name:2");
       }},
      {"1400 x 900 in every language", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
         if (wait == 1) wide_pane = pane_width();
         return every_language(host, "1400", wait);
       }},
      {"the whole name on hover", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
         const ui::RecordedItem* name = find_item(items, "attachment_name:0", "pst_reading");
         if (name && wait == 2)
           ui::testing::mouse_move(host.main_window(), static_cast<int>(name->min.x + 20),
                                   static_cast<int>((name->min.y + name->max.y) / 2));
         if (wait > 6 && find_item(items, "tooltip")) {
           hover_shown = true;
           host.save_screenshot(shots / "attachments-long-names-hover.png");
           return true;
         }
         return wait > 60;
       }},
      {"the pane dragged to its least width", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
         SDL_Window* w = host.main_window();
         if (wait == 2) {
           const ui::RecordedItem* gap = find_item(items, "split_store_reading");
           if (!gap) return false;
           drag_from = ImVec2((gap->min.x + gap->max.x) / 2, (gap->min.y + gap->max.y) / 2);
         }
         const int x = static_cast<int>(drag_from.x), y = static_cast<int>(drag_from.y);
         if (wait == 2) ui::testing::mouse_move(w, x, y);
         if (wait == 4) ui::testing::mouse_button(w, x, y, true);
         if (wait == 6) ui::testing::mouse_move(w, x + 150, y);
         if (wait == 8) ui::testing::mouse_move(w, x + 400, y);
         if (wait == 10) ui::testing::mouse_button(w, x + 400, y, false);
         if (wait == 12) ui::testing::mouse_move(w, 5, 5);
         if (wait > 16) narrow_pane = pane_width();
         return wait > 16 && narrow_pane > 0 && narrow_pane < 300;
       }},
      {"the narrow pane in every language", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
         return every_language(host, "narrow", wait);
       }},
  };
  const auto [done, code] = store_views::testing::run_window_steps(
      steps, [&](ui::GuiHost&, main::HalvorenApp&) { items.clear(); }, shots / "attachments-long-names-stuck.png", 600);
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size()) << "stopped after " << done.size() << " steps";
  std::cout << "reading pane: " << wide_pane << " points at 1400 x 900, " << narrow_pane << " dragged narrow\n";
  EXPECT_GT(wide_pane, 380.f);
  EXPECT_LT(wide_pane, 460.f);
  EXPECT_LT(narrow_pane, 280.f);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  for (const auto& f : faults) std::cout << "  " << f << "\n";
  // Where the name keeps its least width beside them, the buttons stand on
  // its line; the narrow pane puts them under it.
  EXPECT_TRUE(beside["1400 en"]);
  EXPECT_FALSE(beside["narrow en"]);
  EXPECT_TRUE(hover_shown) << "no tooltip over the cut name";
  snap.expect_unchanged();
}
