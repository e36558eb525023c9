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
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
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
  const fs::path saved_msg = env.dir() / "loose-saved.msg";
  const fs::path saved_eml = env.dir() / "loose-saved.eml";
  std::string msg_status, eml_status;
  std::string loose_detached_title;
  bool strip_shown = false;
  std::set<std::string> drawn;
  std::vector<std::string> outside;
  std::string subject;
  bool raw_seen = false;
  bool raw_original = false;
  std::optional<std::size_t> selected_before_keys, selected_after_keys;
  int focused_pane = -1;
  std::optional<float> forensic_y;   // where FORENSIC stands before the keys scroll the pane
  std::optional<float> scrolled_y;   // after End
  std::optional<float> home_y;       // after Home
  std::string save_all_place;        // where "Save all…" stands against the heading and the pane
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  d.each_frame = [&] {
    for (const auto& it : d.items()) {
      drawn.insert(it.id);
      // A tooltip stays inside its window.
      if (it.id == "tooltip" && !it.inside()) outside.push_back("tooltip in " + it.window);
    }
  };
  // Nothing of the preview runs past its pane.
  auto check_fit = [&](const std::string& view) {
    for (const auto& it : d.items())
      if (it.window.find("loose_preview") != std::string::npos &&
          it.max.x > it.clip_max.x + ImGui::GetStyle().ItemSpacing.x / 2 + 0.5f)
        outside.push_back(view + " " + it.window + " " + it.id);
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    loose::LooseSession& s = app.context().loose();
    SDL_Window* main_w = d.main_window();
    d.open_folder(folder);
    d.wait_loose_read();
    d.frames(5);
    // The message's row by mouse, the list scrolled by the wheel until the
    // row is in sight (rows out of sight are not drawn).
    int waited = 0;
    d.click_spot_until(main_w, [&]() -> std::optional<ImVec2> {
      const ui::RecordedItem* row = d.item("email_row:" + html_message);
      if (row && row->max.y <= row->clip_max.y) return d.centre(*row);
      const ui::RecordedItem* r = row ? row : d.item_starting("email_row:");
      if (r && ++waited % 8 == 0)
        d.wheel(main_w, static_cast<int>((r->clip_min.x + r->clip_max.x) / 2),
                static_cast<int>((r->clip_min.y + r->clip_max.y) / 2), -3);
      return std::nullopt;
    }, "the message " + html_message + " was not shown", [&] {
      const loose::EmailEntry* e = loose::selected_entry(s);
      const loose::ParsedEmail* m = loose::shown_message(s);
      return e && e->rel_path == html_message && m && s.opened && s.opened->message && loose::has_formatted_body(*m);
    }, 1500, 40);
    subject = loose::shown_message(s)->subject;
    // TEXT: the preview fits in every language, English first.
    d.each_language([&](const std::string& code) {
      check_fit(code);
      if (code == "en") d.screenshot("panes-loose-text");
    }, 10);
    d.click_until(main_w, "FORMATTED", "FORMATTED was not shown", [&] { return s.formatted_mode; }, 400, 40);
    d.frames(10);
    d.screenshot("panes-loose-formatted");
    check_fit("formatted");
    d.click_until(main_w, "RAW", "RAW was not shown", [&] { return s.raw_source_mode; }, 400, 40);
    d.wait_until("the raw source was not shown",
                 [&] { return s.source_view && !s.source_view->text.empty() && d.drawn("loose_copy_raw"); }, 600);
    raw_seen = !s.source_view->text.empty();
    // An .eml shows its own bytes, badged SOURCE.
    raw_original = s.source_view->is_original && d.drawn("loose_source_badge");
    d.screenshot("panes-loose-raw");
    check_fit("raw");
    d.frames(5);
    d.click_until(main_w, "TEXT", "TEXT was not shown again", [&] { return !s.raw_source_mode && !s.formatted_mode; }, 600,
                  40);
    d.frames(4);
    d.screenshot("panes-loose-back-to-text");
    // A click opens FORENSIC (the pane grows past its height) and gives the
    // preview the keyboard.
    d.click(main_w, "loose_forensic");
    // A lower window: the pane no longer holds all of it.
    d.on_program_thread([&] { SDL_SetWindowSize(main_w, 1400, 600); });
    d.frames(4);
    if (const auto* f = d.item("loose_forensic")) forensic_y = f->min.y;
    d.frames(2);
    selected_before_keys = loose::selected_email(s);
    focused_pane = app.state().focused_pane;
    d.key(SDL_SCANCODE_END);
    d.frames(11);
    if (const auto* f = d.item("loose_forensic")) scrolled_y = f->min.y;
    const auto* heading = d.item("loose_attachments_heading");
    const ui::RecordedItem* all = d.item("##loose_save_all");
    if (heading && all)
      save_all_place = std::string("same row ") + (std::abs(heading->min.y - all->min.y) < 4 ? "true" : "false") +
                       " right edge " + (std::abs(all->max.x - all->clip_max.x) < 16 ? "true" : "false");
    d.screenshot("panes-loose-end");
    d.key(SDL_SCANCODE_HOME);
    d.frames(10);
    if (const auto* f = d.item("loose_forensic")) home_y = f->min.y;
    selected_after_keys = loose::selected_email(s);
    d.on_program_thread([&] { SDL_SetWindowSize(main_w, 1400, 900); });
    d.frame();
    // Detach moves the preview into its own window.
    d.frames(2);
    d.click_until(main_w, "loose_detach", "the preview was not detached", [&] { return s.preview_detached; }, 400, 40);
    d.frames(30);
    const std::string preview_title = "Halvoren · Message preview · ";
    for (SDL_Window* w : d.host().child_windows())
      if (std::string t = SDL_GetWindowTitle(w); t.starts_with(preview_title)) loose_detached_title = t;
    strip_shown = d.drawn("reattach");
    d.screenshot("panes-loose-detached", "loose_message_preview");
    d.screenshot("panes-loose-detached-main");
    // The operating system's close puts it back.
    d.frames(8);
    d.on_program_thread([&] {
      for (SDL_Window* w : d.host().child_windows())
        if (std::string(SDL_GetWindowTitle(w)).starts_with(preview_title)) ui::testing::close_window(w);
    });
    d.wait_until("closing the preview window did not put it back",
                 [&] { return !s.preview_detached && d.drawn("loose_subject"); }, 600);
    // Message actions, then the save item once the menu shows it; the
    // dialog answered with the path; the save runs to its status line.
    for (const auto& [entry, to, status] : {std::tuple{"loose_save_as_msg", saved_msg, &msg_status},
                                            std::tuple{"loose_save_as_eml", saved_eml, &eml_status}}) {
      const std::size_t asked = d.dialogs().asked().size();
      d.dialogs().push_answer(to);
      d.choose_from_menu("loose_message_actions", entry, std::string(entry) + " did not ask where to save",
                         [&] { return d.dialogs().asked().size() > asked; }, 800);
      d.wait_until("the save to " + to.string() + " did not end", [&] {
        const std::string text = app.state().status_text.text();
        if (!text.starts_with("Saved ") || text.find(to.string()) == std::string::npos) return false;
        *status = text;
        return true;
      }, 1500);
    }
    all_done = true;
  }, 20000);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_done);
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
