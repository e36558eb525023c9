// The reading pane of a loose message, reached through the program's own
// input under Xvfb: a folder of loose messages, one shown in its TEXT,
// FORMATTED and RAW views and saved from its Message actions as .msg and
// .eml (msgconvert and Python's email read them back: the same subject and
// attachments, byte for byte).
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/loose/core/loose_preview.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/pane_checks.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using namespace halvoren::main::testing;

// A folder of loose messages (OPEN FOLDER, recursive): a message with an
// HTML body shown in the pane's three body views, picked on its switch.
TEST(PanesGui, LooseMessageInTheThreeBodyViews) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path folder = *dir / "eml" / "hunnysoft";
  const std::string html_message = "m0015.eml";
  if (!fs::exists(folder / html_message)) GTEST_SKIP() << "sample folder " << folder << " is not present";
  std::vector<halvoren::testing::EvidenceSnapshot> snaps;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) snaps.push_back(halvoren::testing::EvidenceSnapshot::take(e.path()));

  store_views::testing::WindowTestEnv env;
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  const fs::path saved_msg = env.dir() / "loose-saved.msg";
  const fs::path saved_eml = env.dir() / "loose-saved.eml";
  dialogs->push_answer(folder);
  dialogs->push_answer(saved_msg);
  dialogs->push_answer(saved_eml);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  enum class Step {
    Open, ScanHow, Scanned, Select, Text, Formatted, Raw, BackToText, KeysEnd, Detach, Detached, SaveMsg, SavedMsg,
    SaveEml, SavedEml, Done
  } step = Step::Open;
  std::string msg_status, eml_status;
  std::string loose_detached_title;
  bool strip_shown = false;
  int wait = 0;
  std::set<std::string> drawn;
  std::vector<std::string> outside;
  std::string subject;
  bool raw_seen = false;
  bool raw_original = false;
  ImVec2 forensic_at;
  std::optional<std::size_t> selected_before_keys, selected_after_keys;
  int focused_pane = -1;
  std::optional<float> forensic_y;   // where FORENSIC stands before the keys scroll the pane
  std::optional<float> scrolled_y;   // after End
  std::optional<float> home_y;       // after Home
  std::string save_all_place;        // where "Save all…" stands against the heading and the pane
  auto spot = [&](const std::string& id) { return centre_of(items, id); };
  auto item = [&](const std::string& id) -> const ui::RecordedItem* {
    for (const auto& it : items)
      if (it.id == id) return &it;
    return nullptr;
  };
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    if (frame > 20000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    loose::LooseSession& s = app.context().loose();
    auto click = [&](float x, float y) { click_every_40(host.main_window(), x, y, wait); };
    ++wait;
    for (const auto& it : items) {
      drawn.insert(it.id);
      // A tooltip stays inside its window.
      if (it.id == "tooltip" && !it.inside()) outside.push_back("tooltip in " + it.window);
    }
    // Nothing of the preview runs past its pane.
    auto check_fit = [&](const char* view) {
      for (const auto& it : items)
        if (it.window.find("loose_preview") != std::string::npos &&
            it.max.x > it.clip_max.x + ImGui::GetStyle().ItemSpacing.x / 2 + 0.5f)
          outside.push_back(std::string(view) + " " + it.window + " " + it.id);
    };
    switch (step) {
      case Step::Open:
        if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true, true);
        if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false, true);
        if (s.pending_email_folder) step = Step::ScanHow, wait = 0;
        if (wait > 1200) return false;
        break;
      case Step::ScanHow:
        // "Recursive (all subfolders)", the second button of its row.
        if (wait % 40 == 6 && host.child_windows().size() == 1)
          ui::testing::mouse_button(host.child_windows()[0], 218, 129, true);
        if (wait % 40 == 9 && host.child_windows().size() == 1)
          ui::testing::mouse_button(host.child_windows()[0], 218, 129, false);
        if (!s.pending_email_folder && s.folder) step = Step::Scanned, wait = 0;
        if (wait > 1200) return false;
        break;
      case Step::Scanned:
        if (s.folder && s.folder->done && wait > 5) step = Step::Select, wait = 0;
        if (wait > 3000) return false;
        break;
      case Step::Select: {
        // The message's row by mouse, the list scrolled by the wheel until
        // the row is in sight (rows out of sight are not drawn).
        const ui::RecordedItem* row = nullptr;
        const ui::RecordedItem* any_row = nullptr;
        for (const auto& it : items) {
          if (it.id == "email_row:" + html_message) row = &it;
          if (it.id.starts_with("email_row:")) any_row = &it;
        }
        if (row && row->max.y <= row->clip_max.y) {
          click((row->min.x + row->max.x) / 2, (row->min.y + row->max.y) / 2);
        } else if (const ui::RecordedItem* r = row ? row : any_row; r && wait % 8 == 0) {
          ui::testing::mouse_wheel(host.main_window(), static_cast<int>((r->clip_min.x + r->clip_max.x) / 2),
                                   static_cast<int>((r->clip_min.y + r->clip_max.y) / 2), -3);
        }
        const loose::EmailEntry* e = loose::selected_entry(s);
        if (const loose::ParsedEmail* m = loose::shown_message(s);
            e && e->rel_path == html_message && m && s.opened && s.opened->message && loose::has_formatted_body(*m)) {
          subject = m->subject;
          step = Step::Text, wait = 0;
        }
        if (wait > 1500) return false;
        break;
      }
      case Step::Text:
        if (wait == 10) host.save_screenshot(shots / "panes-loose-text.png");
        // The preview fits in every language, English first.
        if (wait % 10 == 0 && wait <= 10 * uicore::kLanguageCount) check_fit(uicore::kLanguageCodes[wait / 10 - 1]);
        if (wait % 10 == 5 && wait <= 10 * uicore::kLanguageCount + 5)
          uicore::set_current_ui_language(static_cast<uicore::UiLanguage>((wait / 10) % uicore::kLanguageCount));
        if (wait > 10 * uicore::kLanguageCount + 5) {
          if (auto at = spot("FORMATTED")) click(at->x, at->y);
        }
        if (s.formatted_mode) step = Step::Formatted, wait = 0;
        if (wait > 400) return false;
        break;
      case Step::Formatted:
        if (wait == 10) {
          host.save_screenshot(shots / "panes-loose-formatted.png");
          check_fit("formatted");
        }
        if (wait > 10) {
          if (auto at = spot("RAW")) click(at->x, at->y);
        }
        if (s.raw_source_mode) step = Step::Raw, wait = 0;
        if (wait > 400) return false;
        break;
      case Step::Raw:
        if (s.source_view && spot("loose_copy_raw")) {
          if (!raw_seen) {
            raw_seen = !s.source_view->text.empty();
            // An .eml shows its own bytes, badged SOURCE.
            raw_original = s.source_view->is_original && item("loose_source_badge") != nullptr;
            host.save_screenshot(shots / "panes-loose-raw.png");
            check_fit("raw");
            wait = 0;
          }
          if (wait > 5) {
            if (auto at = spot("TEXT")) click(at->x, at->y);
          }
        }
        if (raw_seen && !s.raw_source_mode && !s.formatted_mode) step = Step::BackToText, wait = 0;
        if (wait > 600) return false;
        break;
      case Step::BackToText:
        if (wait == 5) {
          host.save_screenshot(shots / "panes-loose-back-to-text.png");
          // A click opens FORENSIC (the pane grows past its height) and
          // gives the preview the keyboard.
          if (auto at = spot("loose_forensic")) {
            forensic_at = *at;
            ui::testing::mouse_button(host.main_window(), static_cast<int>(at->x), static_cast<int>(at->y), true);
          }
        }
        if (wait == 7)
          ui::testing::mouse_button(host.main_window(), static_cast<int>(forensic_at.x), static_cast<int>(forensic_at.y), false);
        // A lower window: the pane no longer holds all of it.
        if (wait == 8) SDL_SetWindowSize(host.main_window(), 1400, 600);
        if (wait == 12)
          if (const auto* f = item("loose_forensic")) forensic_y = f->min.y;
        if (wait == 14) {
          selected_before_keys = loose::selected_email(s);
          focused_pane = app.state().focused_pane;
          ui::testing::press_key(host, SDL_SCANCODE_END, true);
        }
        if (wait == 16) ui::testing::press_key(host, SDL_SCANCODE_END, false);
        if (wait == 26) step = Step::KeysEnd, wait = 0;
        break;
      case Step::KeysEnd:
        if (wait == 2) {
          if (const auto* f = item("loose_forensic")) scrolled_y = f->min.y;
          const auto* heading = item("loose_attachments_heading");
          const ui::RecordedItem* all = nullptr;
          for (const auto& it : items)
            if (it.id.ends_with("##loose_save_all")) all = &it;
          if (heading && all)
            save_all_place = std::string("same row ") + (std::abs(heading->min.y - all->min.y) < 4 ? "true" : "false") +
                             " right edge " + (std::abs(all->max.x - all->clip_max.x) < 16 ? "true" : "false");
          host.save_screenshot(shots / "panes-loose-end.png");
          ui::testing::press_key(host, SDL_SCANCODE_HOME, true);
        }
        if (wait == 4) ui::testing::press_key(host, SDL_SCANCODE_HOME, false);
        if (wait == 14) {
          if (const auto* f = item("loose_forensic")) home_y = f->min.y;
          selected_after_keys = loose::selected_email(s);
          SDL_SetWindowSize(host.main_window(), 1400, 900);
          step = Step::Detach, wait = 0;
        }
        break;
      case Step::Detach:
        // Detach moves the preview into its own window.
        if (auto at = spot("loose_detach"); at && wait > 2) click(at->x, at->y);
        if (s.preview_detached) step = Step::Detached, wait = 0;
        if (wait > 400) return false;
        break;
      case Step::Detached:
        if (wait == 30) {
          for (SDL_Window* w : host.child_windows())
            if (std::string t = SDL_GetWindowTitle(w); t.starts_with("Halvoren · Message preview · ")) loose_detached_title = t;
          strip_shown = item("reattach") != nullptr;
          host.save_screenshot(shots / "panes-loose-detached.png", "loose_message_preview");
          host.save_screenshot(shots / "panes-loose-detached-main.png");
        }
        // The operating system's close puts it back.
        if (wait == 40)
          for (SDL_Window* w : host.child_windows())
            if (std::string(SDL_GetWindowTitle(w)).starts_with("Halvoren · Message preview · ")) ui::testing::close_window(w);
        if (wait > 40 && !s.preview_detached && spot("loose_subject")) step = Step::SaveMsg, wait = 0;
        if (wait > 600) return false;
        break;
      case Step::SaveMsg:
      case Step::SaveEml: {
        // Message actions, then the save item once the menu shows it; the
        // dialog answered with the next path.
        const bool msg = step == Step::SaveMsg;
        const std::string entry = msg ? "loose_save_as_msg" : "loose_save_as_eml";
        if (auto at = spot(entry)) click(at->x, at->y);
        else if (auto menu = spot("loose_message_actions")) click(menu->x, menu->y);
        if (dialogs->asked().size() >= (msg ? 2u : 3u)) step = msg ? Step::SavedMsg : Step::SavedEml, wait = 0;
        if (wait > 800) return false;
        break;
      }
      case Step::SavedMsg:
      case Step::SavedEml: {
        const bool msg = step == Step::SavedMsg;
        const std::string status = app.state().status_text.text();
        if (status.starts_with("Saved ") && status.find((msg ? saved_msg : saved_eml).string()) != std::string::npos) {
          (msg ? msg_status : eml_status) = status;
          step = msg ? Step::SaveEml : Step::Done, wait = 0;
        }
        if (wait > 1500) return false;
        break;
      }
      case Step::Done:
        return false;
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  ASSERT_EQ(step, Step::Done);
  EXPECT_FALSE(subject.empty());
  EXPECT_TRUE(raw_seen);
  EXPECT_TRUE(raw_original);
  // End scrolls the whole pane down, Home back to its top.
  // A click in the preview gives it the keys; the list keeps its row.
  EXPECT_EQ(focused_pane, 2);
  EXPECT_EQ(selected_after_keys, selected_before_keys);
  ASSERT_TRUE(forensic_y && scrolled_y && home_y);
  EXPECT_LT(*scrolled_y, *forensic_y);
  EXPECT_EQ(*home_y, *forensic_y);
  EXPECT_EQ(save_all_place, "same row true right edge true");
  EXPECT_EQ(loose_detached_title, "Halvoren · Message preview · " + subject);
  EXPECT_TRUE(strip_shown);
  for (const char* id : {"loose_subject", "loose_copy_text", "loose_body_html", "loose_copy_raw", "loose_forensic",
                         "loose_source_badge", "##loose_body_text", "##loose_body_raw"})
    EXPECT_TRUE(drawn.contains(id)) << id;
  EXPECT_TRUE(outside.empty()) << outside.size() << " items run past the preview, first: " << outside.front();

  // Both saves: new files of the message as read, hashed as written.
  for (const auto& [file, status] : {std::pair{saved_msg, msg_status}, std::pair{saved_eml, eml_status}}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    if (auto sum = run_text("/usr/bin/sha256sum", {file.string()}))
      EXPECT_NE(status.find("(sha256 " + sum->substr(0, 16) + ")."), std::string::npos) << status;
  }
  EXPECT_EQ(read_all(saved_msg).substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  // The peers read them back: the subject, and each attachment's name and
  // bytes, as in the original message.
  const std::string describe =
      "import sys, email, email.policy, hashlib\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "atts = sorted((a.get_filename() or '', hashlib.sha256(a.get_content() if isinstance(a.get_content(), bytes) "
      "else a.get_content().encode()).hexdigest()) for a in m.iter_attachments())\n"
      "print(m['Subject'] or '', atts, end='')";
  const fs::path from_msg = env.dir() / "from-msg.eml";
  const auto original = run_text("/usr/bin/python3", {"-c", describe, (folder / html_message).string()});
  const auto via_eml = run_text("/usr/bin/python3", {"-c", describe, saved_eml.string()});
  ASSERT_TRUE(original && via_eml);
  EXPECT_NE(original->find("greenball.png"), std::string::npos) << *original;
  EXPECT_EQ(*via_eml, *original);
  if (fs::exists("/usr/bin/msgconvert")) {
    ASSERT_TRUE(run_text("/usr/bin/msgconvert", {"--outfile", from_msg.string(), saved_msg.string()}));
    const auto via_msg = run_text("/usr/bin/python3", {"-c", describe, from_msg.string()});
    ASSERT_TRUE(via_msg);
    EXPECT_EQ(*via_msg, *original);
  }
  const std::string log = custody_text(env.dir() / "roaming");
  EXPECT_TRUE(std::regex_search(log, std::regex("EXTRACT_MESSAGE[^\\n]*format=msg sha256=[0-9a-f]{64}"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("EXTRACT_MESSAGE[^\\n]*format=eml sha256=[0-9a-f]{64}"))) << log;
  for (const auto& sn : snaps) sn.expect_unchanged();
}
