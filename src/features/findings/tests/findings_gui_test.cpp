// The Findings hub through the program's own input under Xvfb, with a real
// sample open: the program's registered cards plus two the test registers
// before the first frame as a tool would (one with a subtitle and value 1
// that opens the Activity window, one without and value 0 that opens a
// small window of the test), in two sections. Ctrl+D opens
// "Halvoren · Findings" as an OS window while the FINDINGS entry is drawn
// disabled; the drawn sections, card heights, value texts and separators
// are checked; Escape (in the main window, then in the hub) closes it; a
// click on a card closes the hub and opens and focuses the card's window;
// the cards answer the keyboard; in every language everything still fits; a
// count of a status source enables and badges the entry, and the Keyboard
// window lists its Ctrl + D. Screenshots in
// English, Japanese and German; the evidence is unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/shell/window_keys.hpp"
#include "src/features/findings/core/findings_catalog.hpp"
#include "src/features/findings/register.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace ht = halvoren::testing;

namespace {

constexpr const char* kToolKey = "findings_test_tool";

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

SDL_Window* window_titled(ui::GuiHost& host, const std::string& title) {
  for (SDL_Window* w : host.child_windows())
    if (title == SDL_GetWindowTitle(w)) return w;
  return nullptr;
}

const ui::RecordedItem* item(const std::vector<ui::RecordedItem>& items, const std::string& id) {
  for (const auto& i : items)
    if (i.id == id) return &i;
  return nullptr;
}

std::vector<std::string> ids_with(const std::vector<ui::RecordedItem>& items, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& i : items)
    if (i.id.rfind(prefix, 0) == 0) out.push_back(i.id.substr(prefix.size()));
  return out;
}

// What the test's tool keeps: its window's flag, and a count its status
// source gives the rail.
struct TestTool {
  bool window_open = false;
  std::uint32_t matches = 0;
  int across_opened = 0;  // how often the card with a result was chosen
};

}  // namespace

TEST(FindingsGui, CtrlDOpensTheHubAndACardLeadsToItsTool) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  const fs::path pst = *samples / "pst/aspose/Outlook.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "pst/aspose/Outlook.pst is not in the samples";
  const auto snap = ht::EvidenceSnapshot::take(pst);
  store_views::testing::WindowTestEnv env;
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  const fs::path shots = ht::artifacts_dir();

  TestTool tool;
  main::ProgramHooks hooks;
  hooks.test_registrations = [&tool](shell::FeatureRegistry& r, ui::GuiHost& host) {
    // One card with a subtitle and value 1 (it opens the Activity window),
    // one without and value 0 (it opens the test's own window).
    shell::FindingsCardSpec across;
    across.feature = "test_across";
    across.section = "ACROSS ARCHIVES";
    across.cards = [](const shell::AppState&) {
      return std::vector<shell::FindingsCard>{
          {"R-IRI Search", true, uicore::LocalText::key("Search and compare results across your selected archives."), 1}};
    };
    across.window_key = shell::kActivityWindowKey;
    across.open = [&tool](shell::FrameContext& ctx, std::size_t) {
      ++tool.across_opened;
      ctx.state.windows.activity_log = true;
    };
    r.add_findings_card(std::move(across));
    shell::FindingsCardSpec media;
    media.feature = "test_media";
    media.section = "THREATS & MEDIA";
    media.order = 2;
    media.cards = [](const shell::AppState&) {
      return std::vector<shell::FindingsCard>{{"Media library", true, {}, 0}};
    };
    media.window_key = kToolKey;
    media.open = [&tool](shell::FrameContext&, std::size_t) { tool.window_open = true; };
    r.add_findings_card(std::move(media));
    r.add_hook(shell::FrameStep::Windows, 10, "test_media", [&tool, &host](shell::FrameContext&) {
      if (!tool.window_open) return;
      if (host.show_child(kToolKey, "Test tool", {480, 320}, {18, 18, 18, 18},
                          [](const ui::ChildFrame&) { ImGui::TextUnformatted("test tool"); }))
        tool.window_open = false;
    });
    r.add_status_source([&tool](const shell::AppState&, shell::RailStatus& s) { s.sensitive_match_count += tool.matches; });
  };

  std::vector<ui::RecordedItem> items;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) { failures.push_back(what); };
  using Step = std::function<bool(ui::GuiHost&, main::HalvorenApp&, int wait)>;
  std::vector<std::pair<std::string, Step>> steps;
  auto hub = [](main::HalvorenApp& app) -> findings::FindingsHub& { return *app.registry().find<findings::FindingsHub>(); };
  auto hub_window = [](ui::GuiHost& host) { return window_titled(host, tr("Halvoren · Findings")); };
  auto spec_index = [](main::HalvorenApp& app, const std::string& feature) {
    const auto& specs = app.registry().findings_cards();
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].feature == feature) return i;
    return specs.size();
  };
  // Ctrl+D in the main window, as a hand presses it, until the hub is drawn.
  auto open_hub = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if (hub(app).open && hub_window(host)) return wait > 3;
    if (wait % 30 == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_D, true);
    if (wait % 30 == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_D, false);
    return false;
  };
  auto hub_gone = [&](ui::GuiHost& host, main::HalvorenApp& app) { return !hub(app).open && !hub_window(host); };
  // The sections, cards and separators of the last frame against what the
  // registered specs give (the program's own cards too).
  auto check_drawn = [&](main::HalvorenApp& app, const std::string& at) {
    const auto catalog = findings::findings_catalog(app.registry().findings_cards(), app.state());
    std::vector<std::string> want_sections;
    int want_separators = 0;
    for (const auto& s : catalog) {
      want_sections.emplace_back(shell::kFindingsSections[s.section]);
      want_separators += s.separator_before;
    }
    const auto sections = ids_with(items, "findings_section:");
    if (sections != want_sections) fail(at + "the drawn sections are not those with cards");
    for (const char* s : {"ACROSS ARCHIVES", "THREATS & MEDIA"})
      if (std::find(sections.begin(), sections.end(), s) == sections.end()) fail(at + "section not drawn: " + s);
    if (std::find(sections.begin(), sections.end(), std::string("FIND IN ARCHIVE")) != sections.end() &&
        std::none_of(app.registry().findings_cards().begin(), app.registry().findings_cards().end(),
                     [](const shell::FindingsCardSpec& c) { return c.section == "FIND IN ARCHIVE"; }))
      fail(at + "FIND IN ARCHIVE drawn without a card");
    if (static_cast<int>(ids_with(items, "findings_separator").size()) != want_separators)
      fail(at + "separators drawn: " + std::to_string(ids_with(items, "findings_separator").size()));
    // ACROSS ARCHIVES and THREATS & MEDIA meet without a line.
    const auto* across_label = item(items, "findings_section:ACROSS ARCHIVES");
    const auto* threats_label = item(items, "findings_section:THREATS & MEDIA");
    const std::string across = std::to_string(spec_index(app, "test_across")) + ":0";
    const std::string media = std::to_string(spec_index(app, "test_media")) + ":0";
    const auto* across_card = item(items, "findings_card:" + across);
    const auto* media_card = item(items, "findings_card:" + media);
    if (!across_label || !threats_label || !across_card || !media_card) {
      fail(at + "a test card or its label is not drawn");
      return;
    }
    for (const auto& i : items)
      if (i.id == "findings_separator" && i.min.y > across_label->min.y && i.max.y < threats_label->min.y)
        fail(at + "a separator between ACROSS ARCHIVES and THREATS & MEDIA");
    if (!(across_label->max.y <= across_card->min.y && across_card->max.y <= threats_label->min.y &&
          threats_label->max.y <= media_card->min.y))
      fail(at + "labels are not above the first card of their section");
    EXPECT_NEAR(across_card->max.y - across_card->min.y, 76, 0.5) << at << "a card with a subtitle";
    EXPECT_NEAR(media_card->max.y - media_card->min.y, 58, 0.5) << at << "a card without one";
    // The value pills: "1 result" on the first, "Open" on the second.
    const auto* one = item(items, "findings_value:1 result");
    // (The program's own cards may show "Open" as well: the one inside the
    // test's card.)
    const ui::RecordedItem* open = nullptr;
    for (const auto& i : items)
      if (i.id == "findings_value:Open" && i.min.y >= media_card->min.y && i.max.y <= media_card->max.y) open = &i;
    if (!one || one->min.y < across_card->min.y || one->max.y > across_card->max.y) fail(at + "no \"1 result\" on its card");
    if (!open || open->min.y < media_card->min.y || open->max.y > media_card->max.y) fail(at + "no \"Open\" on its card");
    // The title of the plain card sits on its vertical centre; the other's
    // subtitle below its title; every text ends before its pill.
    const auto* title = item(items, "findings_title:" + media);
    if (!title || std::abs((title->min.y + title->max.y) / 2 - (media_card->min.y + media_card->max.y) / 2) > 1.5f)
      fail(at + "the plain card's title is not centred");
    const auto* sub = item(items, "findings_subtitle:" + across);
    const auto* sub_title = item(items, "findings_title:" + across);
    if (!sub || !sub_title || sub->min.y < sub_title->max.y) fail(at + "the subtitle is not below the title");
    for (const auto& i : items) {
      if (i.id.rfind("findings_", 0) != 0) continue;
      if (!i.inside()) fail(at + "not inside its window: " + i.id);
      if ((i.id.rfind("findings_title:", 0) == 0 || i.id.rfind("findings_subtitle:", 0) == 0) && one &&
          i.max.x > one->min.x - 12 + 0.5f)
        fail(at + "runs under the pill: " + i.id);
    }
  };
  auto press = [](SDL_Window* w, SDL_Scancode sc, int wait, int at) {
    if (!w) return;
    if (wait == at) ui::testing::key_in(w, sc, true);
    if (wait == at + 2) ui::testing::key_in(w, sc, false);
  };

  steps.push_back({"the sample opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
                     if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
                     const browser::OpenEvidence& ev = app.context().store();
                     return ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx && wait > 10;
                   }});
  steps.push_back({"the entry is disabled with nothing found", [&](ui::GuiHost&, main::HalvorenApp& app, int) {
                     const auto rail = app.registry().rail(app.registry().rail_status(app.state()));
                     auto e = std::find_if(rail.begin(), rail.end(), [](const shell::RailItem& i) { return i.spec->id == "findings"; });
                     if (e == rail.end()) {
                       fail("no FINDINGS entry though cards are registered");
                     } else {
                       EXPECT_FALSE(e->enabled);
                       EXPECT_FALSE(e->badge);
                       EXPECT_EQ(e->hover, "Run Find-in-Archive or Sens-Data Scan; their results will be accessible here.");
                     }
                     return true;
                   }});
  steps.push_back({"ctrl+d opens the hub while the entry is disabled", open_hub});
  steps.push_back({"the hub as drawn", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w = hub_window(host);
                     if (!w) return false;
                     if (wait == 2) {
                       int width = 0, height = 0;
                       SDL_GetWindowSize(w, &width, &height);
                       EXPECT_EQ(width, 1000);
                       EXPECT_EQ(height, 800);
                       EXPECT_TRUE(host.child_is_embedded(findings::kFindingsWindowKey) == false);
                       check_drawn(app, "en: ");
                       host.save_screenshot(shots / "findings-en.png", findings::kFindingsWindowKey);
                     }
                     return wait > 4;
                   }});
  steps.push_back({"escape in the main window closes it (its row of the chain)", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     press(host.main_window(), SDL_SCANCODE_ESCAPE, wait, 2);
                     return wait > 4 && hub_gone(host, app);
                   }});
  steps.push_back({"ctrl+d again", open_hub});
  steps.push_back({"escape in the hub closes it", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     press(hub_window(host), SDL_SCANCODE_ESCAPE, wait, 2);
                     return wait > 4 && hub_gone(host, app);
                   }});
  steps.push_back({"ctrl+d once more", open_hub});
  steps.push_back({"a click on the card with a result", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     SDL_Window* w = hub_window(host);
                     if (w && wait > 2) {
                       const auto* card = item(items, "findings_card:" + std::to_string(spec_index(app, "test_across")) + ":0");
                       if (card && wait % 20 == 3)
                         ui::testing::mouse_button(w, static_cast<int>((card->min.x + card->max.x) / 2),
                                                   static_cast<int>((card->min.y + card->max.y) / 2), true);
                       if (card && wait % 20 == 6)
                         ui::testing::mouse_button(w, static_cast<int>((card->min.x + card->max.x) / 2),
                                                   static_cast<int>((card->min.y + card->max.y) / 2), false);
                       return false;
                     }
                     if (!app.state().windows.activity_log || !hub_gone(host, app)) return false;
                     SDL_Window* activity = window_titled(host, tr("Halvoren · Activity / Chain of Custody"));
                     if (!activity) return false;
                     if (wait > 60) {
                       EXPECT_EQ(SDL_GetKeyboardFocus(), activity) << "the Activity window is not focused";
                       EXPECT_FALSE(tool.window_open);
                       return true;
                     }
                     return SDL_GetKeyboardFocus() == activity && wait > 6;
                   }});
  bool keyboard_hub_seen = false;
  int opened_before = 0, since_seen = 0;
  SDL_Scancode held_key = SDL_SCANCODE_DOWN;
  steps.push_back({"the open Activity window is raised again from the hub, by keyboard", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     // The Activity window stays open behind the hub; its
                     // card from the keyboard (Down to the card, Space)
                     // brings it to the front.
                     SDL_Window* w = hub_window(host);
                     if (!keyboard_hub_seen) {
                       opened_before = tool.across_opened;
                       if (hub(app).open && w) {
                         keyboard_hub_seen = true;
                         SDL_SetWindowInputFocus(w);
                       } else {
                         open_hub(host, app, wait);
                       }
                       return false;
                     }
                     ++since_seen;
                     if (hub(app).open) {
                       const int t = since_seen;
                       if (w && t > 200) {
                         fail("the cards do not answer the keyboard");
                         return true;
                       }
                       // Down until the card holds the keyboard focus, then Space.
                       const bool on_card =
                           item(items, "findings_focus:" + std::to_string(spec_index(app, "test_across")) + ":0");
                       if (w && t % 12 == 4) {
                         held_key = on_card ? SDL_SCANCODE_SPACE : SDL_SCANCODE_DOWN;
                         ui::testing::key_in(w, held_key, true);
                       }
                       if (w && t % 12 == 6) ui::testing::key_in(w, held_key, false);
                       return false;
                     }
                     if (tool.across_opened != opened_before + 1) {
                       fail("the keyboard closed the hub without choosing the card");
                       return true;
                     }
                     SDL_Window* activity = window_titled(host, tr("Halvoren · Activity / Chain of Custody"));
                     if (!activity) return false;
                     if (since_seen > 600) {
                       EXPECT_EQ(SDL_GetKeyboardFocus(), activity) << "the open Activity window was not raised";
                       return true;
                     }
                     return SDL_GetKeyboardFocus() == activity;
                   }});
  steps.push_back({"the test tool's card opens its window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) app.state().windows.activity_log = false;
                     if (!hub(app).open && !tool.window_open) return open_hub(host, app, wait) && false;
                     SDL_Window* w = hub_window(host);
                     if (w) {
                       const auto* card = item(items, "findings_card:" + std::to_string(spec_index(app, "test_media")) + ":0");
                       if (card && wait % 20 == 3)
                         ui::testing::mouse_button(w, static_cast<int>(card->min.x + 40), static_cast<int>(card->min.y + 20), true);
                       if (card && wait % 20 == 6)
                         ui::testing::mouse_button(w, static_cast<int>(card->min.x + 40), static_cast<int>(card->min.y + 20), false);
                       return false;
                     }
                     return tool.window_open && window_titled(host, "Test tool") && hub_gone(host, app);
                   }});
  // Every other language in turn with the hub open (each drawn a few
  // frames): everything inside the window, the value texts English.
  int shown = 0;
  std::size_t lang = 1;
  steps.push_back({"every language fits", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) {
                       tool.window_open = false;
                       uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
                     }
                     if (shown == 0 && (!hub(app).open || !hub_window(host))) {
                       open_hub(host, app, wait);
                       return false;
                     }
                     ++shown;
                     const std::string code = uicore::kLanguageCodes[lang];
                     if (shown == 4) {
                       if (!hub_window(host)) fail(code + ": the window's title is not the translated one");
                       check_drawn(app, code + ": ");
                       EXPECT_TRUE(item(items, "findings_value:1 result")) << code << ": value texts are English";
                       EXPECT_TRUE(item(items, "findings_value:Open")) << code << ": value texts are English";
                       if (code == "ja" || code == "de")
                         host.save_screenshot(shots / ("findings-" + code + ".png"), findings::kFindingsWindowKey);
                     }
                     if (shown == 6 && lang + 1 < uicore::kLanguageCount) {
                       uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(++lang));
                       shown = 1;
                     }
                     if (shown == 7) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
                     if (shown == 9) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
                     if (shown > 9 && hub_gone(host, app)) {
                       uicore::set_current_ui_language(0);
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"a count enables and badges the entry", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) tool.matches = 3;
                     if (wait == 4) host.save_screenshot(shots / "findings-rail-badge-en.png");
                     if (wait < 6) return false;
                     const auto rail = app.registry().rail(app.registry().rail_status(app.state()));
                     auto e = std::find_if(rail.begin(), rail.end(), [](const shell::RailItem& i) { return i.spec->id == "findings"; });
                     if (e == rail.end()) return true;
                     EXPECT_TRUE(e->enabled);
                     EXPECT_EQ(e->badge, 3u);
                     EXPECT_EQ(e->hover.rfind("Open the findings catalog", 0), 0u);
                     // The Keyboard window's Ctrl + D line is the entry's.
                     bool listed = false;
                     for (const auto& s : app.registry().key_sections())
                       for (const auto& row : s.rows) listed = listed || (row.key == "Ctrl + D" && row.feature == "findings");
                     EXPECT_TRUE(listed);
                     return true;
                   }});

  steps.push_back({"the Keyboard window lists Ctrl + D", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (!app.state().keyboard_window_open) {
                       if (wait % 20 == 2) ui::testing::press_key(host, SDL_SCANCODE_F1, true);
                       if (wait % 20 == 4) ui::testing::press_key(host, SDL_SCANCODE_F1, false);
                       return false;
                     }
                     if (!item(items, "keyboard_key:" + tr("Ctrl + D"))) return wait > 300 && (fail("no Ctrl + D line"), true);
                     app.state().keyboard_window_open = false;
                     return true;
                   }});

  std::size_t step = 0;
  int wait = 0;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (owned) app.set_file_dialogs(std::move(owned));
    if (frame == 0) ui::set_item_record(&items);
    if (frame > 8000 || step >= steps.size()) return false;
    ++wait;
    if (steps[step].second(host, app, wait)) {
      ++step;
      wait = 0;
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(0);
  EXPECT_EQ(step, steps.size()) << "stopped at: " << (step < steps.size() ? steps[step].first : "");
  for (const auto& f : failures) ADD_FAILURE() << f;
  snap.expect_unchanged();
}
