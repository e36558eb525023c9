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
#include "lib/testing/window_driver.hpp"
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

  // The loose side: OPEN FOLDER on a sample folder, one attachment saved.
  const auto samples = halvoren::testing::samples_dir();
  const fs::path nodemailer = samples ? *samples / "eml" / "nodemailer" : fs::path();
  const bool loose_part = samples && fs::exists(nodemailer / "nodemailer.eml");
  if (!loose_part) std::cerr << halvoren::testing::kSamplesMissing << "\n";
  const fs::path loose_saved = env.dir() / "out" / "notes.txt";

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

  std::vector<std::string> outside;
  std::string safe_view_name, safe_view_kind, note_after_save, note_after_full, note_after_refusal;
  std::optional<std::string> pst_log_key;
  std::string loose_row;  // the table row of notes.txt
  bool hex_shown = false, escape_kept_safe_view = false, all_done = false;
  std::optional<attachments_feature::PdfHandlerCheck> pdf_check_shown;
  halvoren::testing::WindowDriver d;
  d.frame_sleep_ms = 5;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    browser::OpenEvidence& ev = app.context().store();
    feature_links::StoreReading& rd = d.store_reading();
    auto* feature = app.registry().find<attachments_feature::AttachmentsState>();
    SDL_Window* main_w = d.main_window();
    platform::FakeFileDialogs& dialogs = d.dialogs();
    // The spot of the control whose id begins with `id` (in the window
    // whose name contains `window`, when given).
    auto at = [&](std::string_view id, std::string_view window = {}) -> std::optional<ImVec2> {
      if (const ui::RecordedItem* i = find_item(d.items(), id, window)) return d.centre(*i);
      return std::nullopt;
    };
    // Clicks on that control, again every 30 frames, until `done`.
    auto click_until = [&](SDL_Window* w, std::string_view id, std::string_view what, const std::function<bool()>& done,
                           int period = 30) { d.click_spot_until(w, [&] { return at(id); }, what, done, 3000, period); };
    // A save: the dialog answers `to`, the button is clicked until the
    // dialog is asked, then the save runs to its end.
    auto save = [&](std::string_view button, const fs::path& to, std::string_view what) {
      const std::size_t asked = dialogs.asked().size();
      dialogs.push_answer(to);
      click_until(main_w, button, what, [&] { return dialogs.asked().size() > asked; });
    };
    auto escape_until = [&](SDL_Window* w, std::string_view what, const std::function<bool()>& done) {
      for (int tries = 0; !done(); ++tries) {
        if (tries > 50) d.stop(what);
        d.key(SDL_SCANCODE_ESCAPE, w);
        d.wait_for(done, 60);
      }
    };

    d.open_file(pst);
    d.wait_until("the store did not open",
                 [&] { return ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty() && ev.source_sha256; });
    d.pick_folder("Inbox");
    d.wait_until("the Inbox does not list its message", [&] { return ev.view.message_rows.size() == 1; });
    d.open_message("Four attachments");
    click_until(main_w, "##tab1", "the Attachments tab did not open",
                [&] { return rd.pane.tab == reading_pane::MessageTab::Attachments; });
    d.screenshot("attachments-tab");
    click_until(main_w, "attachment_row:1", "the ZIP was not selected", [&] { return rd.pane.selected_attachment == 1; });
    click_until(main_w, "Preview##attachment_inspect:1", "Preview did not open the safe view",
                [&] { return feature->safe_view.has_value(); }, 200);
    d.frames(5);
    d.screenshot("attachments-safe-view-summary", "safe_view");
    safe_view_name = feature->safe_view->file_name;
    safe_view_kind = std::string(feature->safe_view->facts.sniff.kind);
    // Every language: the safe view's controls and the tab's actions lie
    // inside their windows.
    int lang = 0;
    d.each_language([&](const std::string& code) {
      for (const auto& i : d.items())
        if ((i.id.starts_with("safe_tab:") || i.id.find("##attachment") != std::string::npos ||
             i.id.starts_with("attachment_row:")) && !i.inside())
          outside.push_back(fmt::format("{} in {} (language {})", i.id, i.window, lang));
      if (code == "de") d.screenshot("attachments-safe-view-german", "safe_view");
      ++lang;
    }, 4);
    // The Hex tab.
    d.click_spot_until(d.window_titled("Halvoren · Safe View"), [&] { return at("safe_tab:1"); },
                       "the Hex tab was not chosen", [&] {
                         return feature->safe_view && feature->safe_view->tab == attachments_feature::SafeViewTab::Hex;
                       }, 3000, 40);
    d.frames(4);
    d.screenshot("attachments-safe-view-hex", "safe_view");
    d.frames(2);
    hex_shown = true;
    // Preview of the PDF: its copy and the handler, then the check window.
    click_until(main_w, "attachment_row:3", "the PDF was not selected", [&] { return rd.pane.selected_attachment == 3; });
    const auto pdf_check_open = [&] { return feature->pdf_check && find_item(d.items(), "pdf_open_anyway"); };
    click_until(main_w, "Preview##attachment_inspect:3", "Preview did not open the PDF check", pdf_check_open, 300);
    d.screenshot("attachments-pdf-check");
    pdf_check_shown = feature->pdf_check->check;
    // Escape discards the pending check and nothing else: the safe view
    // stays open until the next Escape.
    escape_until(main_w, "Escape did not discard the PDF check", [&] { return !feature->pdf_check; });
    escape_kept_safe_view = feature->safe_view && feature->safe_view->open;
    escape_until(d.window_titled("Halvoren · Safe View"), "Escape did not close the safe view",
                 [&] { return !feature->safe_view; });
    click_until(main_w, "Preview##attachment_inspect:3", "Preview did not open the PDF check again", pdf_check_open, 300);
    lang = 0;
    d.each_language([&](const std::string& code) {
      int seen = 0;
      for (const auto& i : d.items())
        if (i.window.find("pdf_handler_check") != std::string::npos) {
          ++seen;
          if (!i.inside()) outside.push_back(fmt::format("{} in {} (language {})", i.id, i.window, lang));
        }
      if (seen != 2) outside.push_back(fmt::format("{} check buttons (language {})", seen, lang));
      if (code == "ja") d.screenshot("attachments-pdf-check-japanese");
      ++lang;
    }, 4);
    click_until(main_w, "pdf_open_anyway", "OPEN ANYWAY did not hand the copy over", [&] { return !launched.empty(); }, 60);
    d.wait_until("the PDF check stayed open", [&] { return !feature->pdf_check; }, 600);
    // Save, Save all, Save all into a full folder, a save onto the evidence.
    save("Save##attachment_save:3", saved_pdf, "Save did not ask where to save");
    d.wait_until("the PDF was not saved",
                 [&] { return fs::exists(saved_pdf) && feature->saves.empty() && !rd.pane.attachment_note.empty(); });
    note_after_save = rd.pane.attachment_note;
    d.screenshot("attachments-saved");
    save("Save all##attachments_save_all", all_dir, "Save all did not ask for a folder");
    d.frames(20);
    d.wait_until("Save all did not end", [&] { return feature->saves.empty() && !feature->dialog; });
    d.screenshot("attachments-saved-all");
    save("Save all##attachments_save_all", full_dir, "Save all did not ask for the full folder");
    d.frames(20);
    d.wait_until("Save all into the full folder did not end", [&] {
      return feature->saves.empty() && !feature->dialog && rd.pane.attachment_note.find("photo.png") != std::string::npos;
    });
    note_after_full = rd.pane.attachment_note;
    save("Save##attachment_save:3", pst, "Save did not ask where to save onto the evidence");
    d.frames(10);
    d.wait_until("the save onto the evidence was not refused", [&] {
      return feature->saves.empty() && !feature->dialog &&
             rd.pane.attachment_note.find(platform::kEvidenceOutputRefused) != std::string::npos;
    });
    note_after_refusal = rd.pane.attachment_note;
    d.screenshot("attachments-save-refused");
    pst_log_key = custody::run_custody().sink().log_key();
    if (loose_part) {
      // The loose side: OPEN FOLDER on a sample folder, one attachment saved.
      d.open_folder(nodemailer);
      d.wait_loose_read();
      loose::LooseSession& ls = app.context().loose();
      for (std::size_t k = 0; k < ls.folder->entries.size(); ++k)
        if (ls.folder->entries[k].path.filename() == "nodemailer.eml") loose::select_email(ls, k);
      d.wait_until("notes.txt is not listed", [&] {
        const loose::ParsedEmail* lm = loose::shown_message(ls);
        if (lm)
          for (std::size_t k = 0; k < lm->attachments.size(); ++k)
            if (lm->attachments[k].name == "notes.txt") loose_row = fmt::format("loose_save:{}", k);
        return lm && !loose_row.empty() && find_item(d.items(), loose_row);
      });
      d.frames(5);
      d.screenshot("attachments-loose-table");
      save(loose_row, loose_saved, "the loose save did not ask where to save");
      d.wait_until("notes.txt was not saved", [&] { return fs::exists(loose_saved) && feature->saves.empty(); });
      d.screenshot("attachments-loose-saved");
    }
    all_done = true;
  }, 12000);
  EXPECT_EQ(code, 0);
  platform::set_detached_launcher({});
  uicore::set_current_ui_language(0);
  ASSERT_TRUE(all_done);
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
  SDL_Window* preview_w = nullptr;
  std::size_t sunset = 0;
  int picture_w = 0, picture_h = 0;
  std::string safe_name, safe_sha, saved_note;
  std::vector<std::string> outside;
  std::optional<attachments_feature::PdfHandlerCheck> check;
  // A threat scan first: the attachment's details and the PDF check then say
  // what it found of this very attachment.
  std::shared_ptr<const threat_findings::ThreatScanResults> scan;
  std::optional<reading_pane::ThreatLine> pdf_row;
  std::uint32_t pdf_id = 0, pdf_node = 0;
  std::optional<std::string> outlook_log, enron_log;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "attachments-sample-stuck";
  d.each_frame = [&] {
    const auto key = custody::run_custody().sink().log_key();
    if (d.app().context().store().path == outlook) outlook_log = key;
    if (d.app().context().store().path == enron) enron_log = key;
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    feature_links::StoreReading& rd = d.store_reading();
    auto* feature = app.registry().find<attachments_feature::AttachmentsState>();
    // The spot of the control whose id begins with `id` (ends with it, for
    // an id that starts with "##"; is it, when `exact`) in the window whose
    // name contains `window`.
    auto at = [&](std::string_view id, std::string_view window = {}, bool exact = false) -> std::optional<ImVec2> {
      for (const auto& r : d.items())
        if ((exact ? r.id == id : id.starts_with("##") ? r.id.ends_with(id) : r.id.starts_with(id)) &&
            (window.empty() || r.window.find(window) != std::string::npos))
          return d.centre(r);
      return std::nullopt;
    };
    auto click_until = [&](SDL_Window* w, std::function<std::optional<ImVec2>()> where, std::string_view what,
                           const std::function<bool()>& done, int period = 20) {
      d.click_spot_until(w, where, what, done, 2500, period);
    };
    // The archive opened with Ctrl+O (a Data Recovery window offered on the
    // way closed).
    auto open = [&](const fs::path& archive) {
      d.open_file(archive);
      d.wait_until("the store did not open", [&] {
        if (SDL_Window* rec = d.window_titled(uicore::translate("Halvoren · Data Recovery")))
          d.on_program_thread([&] { ui::testing::close_window(rec); });
        const auto& ev = app.context().store();
        return ev.path == archive && ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty();
      });
    };
    auto attachments_tab = [&] {
      click_until(d.main_window(), [&] { return at("##tab1"); }, "the Attachments tab did not open",
                  [&] { return rd.pane.tab == reading_pane::MessageTab::Attachments; });
    };
    auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
      const reading_pane::OpenedMessage* m = rd.viewer.message();
      if (!m) return std::nullopt;
      for (std::size_t i = 0; i < m->attachments.size(); ++i)
        if (m->attachments[i].display_name == name) return i;
      return std::nullopt;
    };
    auto folder_index = [&](std::string_view name) -> std::optional<std::size_t> {
      const auto& folders = app.context().store().folders;
      for (std::size_t i = 0; i < folders.size(); ++i)
        if (folders[i].name == name) return i;
      return std::nullopt;
    };

    open(outlook);
    d.pick_folder("Sent Items");
    d.open_message("Multiple attachments");
    attachments_tab();
    // The pane detached into its own window.
    click_until(d.main_window(), [&] { return at("Detach", {}, true); }, "the pane was not detached", [&] {
      for (SDL_Window* w : d.host().child_windows())
        if (std::string_view(SDL_GetWindowTitle(w)).starts_with("Halvoren · Message preview")) preview_w = w;
      return rd.pane.detached && preview_w;
    });
    d.frames(10);
    // Sunset.jpg selected.
    d.wait_until("Sunset.jpg is not listed", [&] { return index_of("Sunset.jpg").has_value(); });
    sunset = *index_of("Sunset.jpg");
    click_until(preview_w, [&] { return at(fmt::format("attachment_row:{}", sunset), "##child_root"); },
                "Sunset.jpg was not selected", [&] { return rd.pane.selected_attachment == sunset; });
    // The picture is decoded into the preview column.
    d.wait_until("the picture was not decoded into the preview column", [&] {
      const auto it = rd.pane.pictures.find(sunset);
      return it != rd.pane.pictures.end() && it->second.texture && find_item(d.items(), "attachment_picture:");
    }, 2500);
    picture_w = rd.pane.pictures.find(sunset)->second.width;
    picture_h = rd.pane.pictures.find(sunset)->second.height;
    d.frames(8);
    d.screenshot("attachments-sample-picture-preview", "message_preview");
    // Every language fits the detached pane.
    int lang = 0;
    d.each_language([&](const std::string& code) {
      for (const auto& i : d.items())
        if (i.window.find("##child_root") != std::string::npos &&
            (i.id.starts_with("attachment_") || i.id.find("##attachment") != std::string::npos) && !i.inside())
          outside.push_back(fmt::format("{} (language {})", i.id, lang));
      if (code == "ru") d.screenshot("attachments-sample-preview-russian", "message_preview");
      ++lang;
    }, 3);
    // A click on the picture opens the safe view.
    click_until(preview_w, [&] { return at("attachment_picture:", "##child_root"); },
                "a click on the picture did not open the safe view", [&] { return feature->safe_view.has_value(); });
    d.frames(10);
    safe_name = feature->safe_view->file_name;
    safe_sha = feature->safe_view->sha256_hex;
    d.screenshot("attachments-sample-safe-view", "safe_view");
    // Escape closes it.
    for (int tries = 0; feature->safe_view; ++tries) {
      if (tries > 100) d.stop("Escape did not close the safe view");
      if (SDL_Window* w = child_titled(d.host(), "Halvoren · Safe View")) d.key(SDL_SCANCODE_ESCAPE, w);
      d.wait_for([&] { return !feature->safe_view; }, 17);
    }
    // Save writes the picture.
    d.dialogs().push_answer(saved);
    click_until(preview_w, [&] { return at(fmt::format("Save##attachment_save:{}", sunset), "##child_root"); },
                "Save did not ask where to save", [&] { return d.dialogs().asked().size() >= 2; });
    d.wait_until("the picture was not saved",
                 [&] { return fs::exists(saved) && feature->saves.empty() && !rd.pane.attachment_note.empty(); }, 2500);
    saved_note = rd.pane.attachment_note;
    // Attach puts the pane back.
    click_until(preview_w, [&] { return at("Attach", "##child_root", true); }, "Attach did not put the pane back",
                [&] { return !rd.pane.detached; });
    d.frames(10);

    open(enron);
    // SCAN THREATS on the rail scans enron.pst.
    const std::string label(uicore::translate("SCAN THREATS"));
    click_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      for (const auto& it : d.items())
        if (it.id == label && !it.window.starts_with("##child_root")) return d.centre(it);
      return std::nullopt;
    }, "SCAN THREATS did not scan enron.pst", [&] {
      const auto* view = app.registry().find<threat_findings::ThreatResultsView>();
      if (view && view->current) scan = view->current();
      return scan != nullptr;
    }, 200);
    d.pick_folder("MLOKAY (Non-Privileged)");
    // The right arrow unfolds it.
    for (int tries = 0;; ++tries) {
      const auto personal = folder_index("Personal");
      if (personal && std::any_of(rd.folder_spots.begin(), rd.folder_spots.end(),
                                  [&](const auto& s) { return s.index == *personal; }))
        break;
      if (tries > 80) d.stop("the right arrow did not unfold the folder");
      d.key(SDL_SCANCODE_RIGHT);
      d.frames(27);
    }
    d.pick_folder("Personal");
    // "/" and typing filter the list.
    d.key(SDL_SCANCODE_SLASH);
    d.frames(6);
    d.type("page 7");
    d.frames(4);
    d.wait_until("\"/\" and typing did not filter the list",
                 [&] { return rd.filter_text == "page 7" && rd.shown.filtered; });
    d.open_message("Check out page 7!");
    attachments_tab();
    // TWEOL.pdf's details say what the scan found of it.
    d.wait_until("TWEOL.pdf is not listed", [&] { return index_of("TWEOL.pdf").has_value(); });
    const std::size_t pdf_at = *index_of("TWEOL.pdf");
    click_until(d.main_window(), [&] { return at(fmt::format("attachment_row:{}", pdf_at)); },
                "TWEOL.pdf was not selected", [&] { return rd.pane.selected_attachment == pdf_at; });
    d.frames(8);
    d.wait_until("TWEOL.pdf's details have no threat line", [&] { return bool(rd.pane.attachment_threat); });
    const auto& entry = rd.viewer.message()->attachments[pdf_at];
    pdf_id = entry.attachment_id;
    pdf_node = static_cast<std::uint32_t>(*rd.shown_node);
    pdf_row = rd.pane.attachment_threat(entry);
    d.screenshot("attachments-sample-threat-row");
    // Preview of the PDF opens the check window: one click; the copy and
    // the handler take a moment (a new click would start them again).
    click_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      if (feature->pdf_check || feature->inspect) return std::nullopt;
      return at(fmt::format("Preview##attachment_inspect:{}", pdf_at));
    }, "Preview did not open the PDF check", [&] { return feature->pdf_check && find_item(d.items(), "pdf_open_anyway"); });
    d.frames(10);
    check = feature->pdf_check->check;
    d.screenshot("attachments-sample-pdf-check");
    // OPEN ANYWAY hands the copy over.
    click_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      if (!launched.empty()) return std::nullopt;
      return at("pdf_open_anyway");
    }, "OPEN ANYWAY did not hand the copy over", [&] { return !launched.empty() && !feature->pdf_check; });
    all_done = true;
  });
  platform::set_detached_launcher({});
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_done);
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
  std::vector<int> buttons;
  for (const auto& c : cases) buttons.push_back(c.buttons);

  std::vector<std::string> faults;
  std::map<std::string, bool> beside;  // "<pane> <language>": the buttons on the name's line
  float wide_pane = 0, narrow_pane = 0;
  bool hover_shown = false, all_done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "attachments-long-names-stuck";
  auto pane_width = [&] {
    for (const auto& i : d.items())
      if (i.id == "subject_title" && i.window.find("pst_reading") != std::string::npos) return i.clip_max.x - i.clip_min.x;
    return 0.f;
  };
  // Every language in turn, the pane checked at the fifth frame of each.
  auto every_language = [&](const std::string& pane) {
    d.each_language([&](const std::string& code) {
      bool b = false;
      for (const auto& f : pane_faults(d.items(), cases.size(), buttons, b)) faults.push_back(pane + " " + code + ": " + f);
      beside[pane + " " + code] = b;
      if (code == "en" || code == "de") d.screenshot(fmt::format("attachments-long-names-{}-{}", pane, code));
    }, 4);
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    const feature_links::StoreReading& rd = d.store_reading();
    d.on_program_thread([&] { SDL_SetWindowSize(d.main_window(), 1400, 900); });
    // The examiner narrowed the folder pane: the reading pane keeps its 440
    // points (at the default split it gives room to the list).
    store_views::testing::store_widths(app) = {200, 440};
    d.open_file(pst);
    d.wait_until("the store did not open", [&] {
      const browser::OpenEvidence& ev = app.context().store();
      return ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty();
    });
    d.pick_folder("Inbox");
    d.wait_until("the Inbox does not list its message", [&] { return app.context().store().view.message_rows.size() == 1; });
    d.open_message("Long attachment names");
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      if (const ui::RecordedItem* tab = find_item(d.items(), "##tab1", "pst_reading")) return d.centre(*tab);
      return std::nullopt;
    }, "the Attachments tab did not open", [&] {
      return rd.pane.tab == reading_pane::MessageTab::Attachments && find_item(d.items(), "attachment_name:2");
    }, 600, 40);
    // 1400 x 900 in every language.
    wide_pane = pane_width();
    every_language("1400");
    // The whole name on hover.
    const ui::RecordedItem* name = find_item(d.items(), "attachment_name:0", "pst_reading");
    if (!name) d.stop("the first name is not drawn");
    d.move_to(d.main_window(), static_cast<int>(name->min.x + 20), static_cast<int>((name->min.y + name->max.y) / 2));
    d.frames(5);
    if (d.wait_for([&] { return find_item(d.items(), "tooltip") != nullptr; }, 55)) {
      hover_shown = true;
      d.screenshot("attachments-long-names-hover");
    }
    // The pane dragged to its least width.
    const ui::RecordedItem* gap = find_item(d.items(), "split_store_reading");
    if (!gap) d.stop("the split beside the reading pane is not drawn");
    const int x = static_cast<int>((gap->min.x + gap->max.x) / 2), y = static_cast<int>((gap->min.y + gap->max.y) / 2);
    SDL_Window* w = d.main_window();
    d.move_to(w, x, y);
    d.frames(2);
    d.button_edge(w, x, y, true);
    d.frames(2);
    d.move_to(w, x + 150, y);
    d.frames(2);
    d.move_to(w, x + 400, y);
    d.frames(2);
    d.button_edge(w, x + 400, y, false);
    d.frames(2);
    d.move_to(w, 5, 5);
    d.frames(5);
    d.wait_until("the pane did not narrow", [&] {
      narrow_pane = pane_width();
      return narrow_pane > 0 && narrow_pane < 300;
    }, 600);
    // The narrow pane in every language.
    every_language("narrow");
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_done);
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
