// The help windows list what the program has: every key shown in the
// Keyboard window (opened with F1) is a registered feature's row or a rail
// entry's shortcut, every registered shortcut and row is shown, and the
// Forensic Features window shows the registered notes, in English and in
// Japanese.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <set>
#include <string>
#include <thread>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/about/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;

namespace {

std::set<std::string> shown_with(const std::vector<ui::RecordedItem>& items, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& i : items)
    if (i.id.rfind(prefix, 0) == 0) out.insert(i.id.substr(prefix.size()));
  return out;
}

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

}  // namespace

TEST(HelpListsGui, TheKeyboardAndForensicFeaturesWindowsShowWhatIsRegistered) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const char* languages[] = {"en", "ja"};
  std::vector<std::string> failures;
  std::size_t lang = 0;
  bool keyboard_opened[2] = {false, false};
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    for (; lang < std::size(languages); ++lang) {
      uicore::set_current_ui_language(uicore::language_row_from_code(languages[lang]));
      // F1 as the examiner presses it, until the window is open.
      for (int tries = 0; !app.state().keyboard_window_open; ++tries) {
        if (tries > 100) d.stop("F1 did not open the Keyboard window");
        d.frames(3);
        d.key(SDL_SCANCODE_F1);
        d.wait_for([&] { return app.state().keyboard_window_open; }, 14);
      }
      keyboard_opened[lang] = true;
      (*app.registry().find<about::AboutFeature>()).forensic_features_open = true;
      // What the windows draw over the next frames.
      std::vector<ui::RecordedItem> items;
      d.frame();
      items.insert(items.end(), d.items().begin(), d.items().end());
      d.screenshot(std::string("help-keyboard-") + languages[lang]);
      items.insert(items.end(), d.items().begin(), d.items().end());
      d.frame();
      items.insert(items.end(), d.items().begin(), d.items().end());
      const shell::FeatureRegistry& r = app.registry();
      std::set<std::string> shortcuts, rows;
      for (const shell::RailItem& e : r.rail(shell::RailStatus{}))
        if (e.spec->shortcut) shortcuts.insert(tr(shell::shortcut_text(*e.spec->shortcut)));
      for (const shell::KeyHelpRow& row : r.key_rows()) rows.insert(tr(row.key));
      const std::set<std::string> keys = shown_with(items, "keyboard_key:");
      const std::string at = std::string(languages[lang]) + ": ";
      for (const auto& k : keys)
        if (!shortcuts.contains(k) && !rows.contains(k)) failures.push_back(at + "shown but not registered: " + k);
      for (const auto& k : shortcuts)
        if (!keys.contains(k)) failures.push_back(at + "registered shortcut not shown: " + k);
      for (const auto& k : rows)
        if (!keys.contains(k)) failures.push_back(at + "registered row not shown: " + k);
      // The commands of features the program does not have are not listed
      // (a command is listed exactly while its entry is registered: FINDINGS
      // and its Ctrl + D, for one, only once a tool gives it a card).
      for (const char* absent : {"Ctrl + E", "Ctrl + R", "Ctrl + D", "Ctrl + T", "Ctrl + M", "Ctrl + Shift + F"})
        if (!shortcuts.contains(tr(absent)) && keys.contains(tr(absent))) failures.push_back(at + "lists " + absent);
      std::set<std::string> notes;
      for (const auto& n : r.forensic_notes()) notes.insert(tr(n.title));
      if (notes.empty()) failures.push_back(at + "no forensic note registered");
      if (shown_with(items, "forensic_note:") != notes) failures.push_back(at + "the notes shown are not the registered ones");
      app.state().keyboard_window_open = false;
      (*app.registry().find<about::AboutFeature>()).forensic_features_open = false;
      d.frame();
    }
  }, 3000);
  EXPECT_EQ(code, 0);
  uicore::set_current_ui_language(0);
  EXPECT_EQ(lang, std::size(languages));
  EXPECT_TRUE(keyboard_opened[0] && keyboard_opened[1]);
  for (const auto& f : failures) ADD_FAILURE() << f;
}
