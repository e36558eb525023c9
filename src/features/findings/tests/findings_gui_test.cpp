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
#include <set>
#include <string>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/shell/window_keys.hpp"
#include "src/features/findings/core/findings_catalog.hpp"
#include "src/features/findings/register.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace ht = halvoren::testing;

namespace {

constexpr const char* kToolKey = "findings_test_tool";

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

// What follows `prefix` in the ids drawn with it, in drawing order.
std::vector<std::string> findings_ids_after(const ht::WindowDriver& d, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& id : d.ids_starting(prefix)) out.push_back(id.substr(prefix.size()));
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
  ht::WindowDriver d;
  d.stuck_shot = "findings-stuck";

  TestTool tool;
  d.hooks().test_registrations = [&tool](shell::FeatureRegistry& r, ui::GuiHost& host) {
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

  auto spec_index = [](main::HalvorenApp& app, const std::string& feature) {
    const auto& specs = app.registry().findings_cards();
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].feature == feature) return i;
    return specs.size();
  };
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
    const auto sections = findings_ids_after(d, "findings_section:");
    if (sections != want_sections) d.fail(at + "the drawn sections are not those with cards");
    for (const char* s : {"ACROSS ARCHIVES", "THREATS & MEDIA"})
      if (std::find(sections.begin(), sections.end(), s) == sections.end()) d.fail(at + "section not drawn: " + s);
    if (std::find(sections.begin(), sections.end(), std::string("FIND IN ARCHIVE")) != sections.end() &&
        std::none_of(app.registry().findings_cards().begin(), app.registry().findings_cards().end(),
                     [](const shell::FindingsCardSpec& c) { return c.section == "FIND IN ARCHIVE"; }))
      d.fail(at + "FIND IN ARCHIVE drawn without a card");
    if (static_cast<int>(d.ids_starting("findings_separator").size()) != want_separators)
      d.fail(at + "separators drawn: " + std::to_string(d.ids_starting("findings_separator").size()));
    // ACROSS ARCHIVES and THREATS & MEDIA meet without a line.
    const auto* across_label = d.item("findings_section:ACROSS ARCHIVES");
    const auto* threats_label = d.item("findings_section:THREATS & MEDIA");
    const std::string across = std::to_string(spec_index(app, "test_across")) + ":0";
    const std::string media = std::to_string(spec_index(app, "test_media")) + ":0";
    const auto* across_card = d.item("findings_card:" + across);
    const auto* media_card = d.item("findings_card:" + media);
    if (!across_label || !threats_label || !across_card || !media_card) {
      d.fail(at + "a test card or its label is not drawn");
      return;
    }
    for (const auto& i : d.items())
      if (i.id == "findings_separator" && i.min.y > across_label->min.y && i.max.y < threats_label->min.y)
        d.fail(at + "a separator between ACROSS ARCHIVES and THREATS & MEDIA");
    if (!(across_label->max.y <= across_card->min.y && across_card->max.y <= threats_label->min.y &&
          threats_label->max.y <= media_card->min.y))
      d.fail(at + "labels are not above the first card of their section");
    EXPECT_NEAR(across_card->max.y - across_card->min.y, 76, 0.5) << at << "a card with a subtitle";
    EXPECT_NEAR(media_card->max.y - media_card->min.y, 58, 0.5) << at << "a card without one";
    // The value pills: "1 result" on the first, "Open" on the second.
    const auto* one = d.item("findings_value:1 result");
    // (The program's own cards may show "Open" as well: the one inside the
    // test's card.)
    const ui::RecordedItem* open = nullptr;
    for (const auto& i : d.items())
      if (i.id == "findings_value:Open" && i.min.y >= media_card->min.y && i.max.y <= media_card->max.y) open = &i;
    if (!one || one->min.y < across_card->min.y || one->max.y > across_card->max.y) d.fail(at + "no \"1 result\" on its card");
    if (!open || open->min.y < media_card->min.y || open->max.y > media_card->max.y) d.fail(at + "no \"Open\" on its card");
    // The title of the plain card sits on its vertical centre; the other's
    // subtitle below its title; every text ends before its pill.
    const auto* title = d.item("findings_title:" + media);
    if (!title || std::abs((title->min.y + title->max.y) / 2 - (media_card->min.y + media_card->max.y) / 2) > 1.5f)
      d.fail(at + "the plain card's title is not centred");
    const auto* sub = d.item("findings_subtitle:" + across);
    const auto* sub_title = d.item("findings_title:" + across);
    if (!sub || !sub_title || sub->min.y < sub_title->max.y) d.fail(at + "the subtitle is not below the title");
    for (const auto& i : d.items()) {
      if (i.id.rfind("findings_", 0) != 0) continue;
      if (!i.inside()) d.fail(at + "not inside its window: " + i.id);
      if ((i.id.rfind("findings_title:", 0) == 0 || i.id.rfind("findings_subtitle:", 0) == 0) && one &&
          i.max.x > one->min.x - 12 + 0.5f)
        d.fail(at + "runs under the pill: " + i.id);
    }
  };
  // The FINDINGS entry of the rail as it is now.
  auto findings_entry = [&](main::HalvorenApp& app) -> std::optional<shell::RailItem> {
    const auto rail = app.registry().rail(app.registry().rail_status(app.state()));
    auto e = std::find_if(rail.begin(), rail.end(), [](const shell::RailItem& i) { return i.spec->id == "findings"; });
    if (e == rail.end()) return std::nullopt;
    return *e;
  };

  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    findings::FindingsHub& hub = *app.registry().find<findings::FindingsHub>();
    auto hub_window = [&] { return d.window_titled(tr("Halvoren · Findings")); };
    auto hub_gone = [&] { return !hub.open && !hub_window(); };
    auto activity_window = [&] { return d.window_titled(tr("Halvoren · Activity / Chain of Custody")); };
    // Ctrl+D in the main window, as a hand presses it (again while nothing
    // opened), until the hub is drawn.
    auto open_hub = [&] {
      for (int tries = 0; !(hub.open && hub_window()); ++tries) {
        if (tries == 20) d.stop("Ctrl+D did not open the hub");
        d.chord(KMOD_LCTRL, SDL_SCANCODE_D);
        d.wait_for([&] { return hub.open && hub_window(); }, 30);
      }
      d.frames(3);
    };
    auto card_id = [&](const std::string& feature) {
      return "findings_card:" + std::to_string(spec_index(app, feature)) + ":0";
    };

    d.open_file(pst);
    d.wait_store_open();
    d.frames(10);
    // The entry is disabled with nothing found.
    if (const auto e = findings_entry(app)) {
      EXPECT_FALSE(e->enabled);
      EXPECT_FALSE(e->badge);
      EXPECT_EQ(e->hover, "Run Find-in-Archive or Sens-Data Scan; their results will be accessible here.");
    } else {
      d.fail("no FINDINGS entry though cards are registered");
    }

    // Ctrl+D opens the hub while the entry is disabled; the hub as drawn.
    open_hub();
    int width = 0, height = 0;
    SDL_GetWindowSize(hub_window(), &width, &height);
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 800);
    EXPECT_TRUE(d.host().child_is_embedded(findings::kFindingsWindowKey) == false);
    check_drawn(app, "en: ");
    d.screenshot("findings-en", findings::kFindingsWindowKey);

    // Escape in the main window closes it (its row of the chain), then
    // Escape in the hub.
    d.key(SDL_SCANCODE_ESCAPE);
    d.wait_until("Escape in the main window did not close the hub", hub_gone);
    open_hub();
    d.key(SDL_SCANCODE_ESCAPE, hub_window());
    d.wait_until("Escape in the hub did not close it", hub_gone);

    // A click on the card with a result closes the hub and focuses the
    // Activity window.
    open_hub();
    d.click_until(hub_window(), card_id("test_across"), "the card with a result did not close the hub", hub_gone);
    d.wait_until("the card did not open the Activity window",
                 [&] { return app.state().windows.activity_log && activity_window(); });
    d.wait_for([&] { return SDL_GetKeyboardFocus() == activity_window(); }, 60);
    EXPECT_EQ(SDL_GetKeyboardFocus(), activity_window()) << "the Activity window is not focused";
    EXPECT_FALSE(tool.window_open);

    // The open Activity window is raised again from the hub, by keyboard:
    // it stays open behind the hub; Down to its card, Space.
    const int opened_before = tool.across_opened;
    open_hub();
    SDL_Window* hw = hub_window();
    d.on_program_thread([&] { SDL_SetWindowInputFocus(hw); });
    for (int presses = 0; hub.open; ++presses) {
      if (presses > 16) d.stop("the cards do not answer the keyboard");
      const bool on_card = d.drawn("findings_focus:" + std::to_string(spec_index(app, "test_across")) + ":0");
      d.key(on_card ? SDL_SCANCODE_SPACE : SDL_SCANCODE_DOWN, hub_window());
      d.wait_for([&] { return !hub.open; }, 9);
    }
    if (tool.across_opened != opened_before + 1) d.stop("the keyboard closed the hub without choosing the card");
    d.wait_until("the Activity window is gone", [&] { return activity_window() != nullptr; });
    d.wait_for([&] { return SDL_GetKeyboardFocus() == activity_window(); }, 600);
    EXPECT_EQ(SDL_GetKeyboardFocus(), activity_window()) << "the open Activity window was not raised";

    // The test tool's card opens its window.
    app.state().windows.activity_log = false;
    open_hub();
    d.click_spot_until(hub_window(), [&]() -> std::optional<ImVec2> {
      const auto* card = d.item(card_id("test_media"));
      if (!card) return std::nullopt;
      return ImVec2(card->min.x + 40, card->min.y + 20);
    }, "the test tool's card did not close the hub", hub_gone);
    d.wait_until("the test tool's window did not open",
                 [&] { return tool.window_open && d.window_titled("Test tool") && hub_gone(); });

    // Every language in turn with the hub open (each drawn a few frames):
    // everything inside the window, the value texts English.
    tool.window_open = false;
    open_hub();
    d.each_language([&](const std::string& lang) {
      if (!hub_window()) d.fail(lang + ": the window's title is not the translated one");
      check_drawn(app, lang + ": ");
      EXPECT_TRUE(d.item("findings_value:1 result")) << lang << ": value texts are English";
      EXPECT_TRUE(d.item("findings_value:Open")) << lang << ": value texts are English";
      if (lang == "ja" || lang == "de") d.screenshot("findings-" + lang, findings::kFindingsWindowKey);
    }, 4);
    d.key(SDL_SCANCODE_ESCAPE);
    d.wait_until("Escape did not close the hub", hub_gone);

    // A count enables and badges the entry.
    tool.matches = 3;
    d.frames(3);
    d.screenshot("findings-rail-badge-en");
    d.frames(2);
    if (const auto e = findings_entry(app)) {
      EXPECT_TRUE(e->enabled);
      EXPECT_EQ(e->badge, 3u);
      EXPECT_EQ(e->hover.rfind("Open the findings catalog", 0), 0u);
      // The Keyboard window's Ctrl + D line is the entry's.
      bool listed = false;
      for (const auto& s : app.registry().key_sections())
        for (const auto& row : s.rows) listed = listed || (row.key == "Ctrl + D" && row.feature == "findings");
      EXPECT_TRUE(listed);
    }

    // The Keyboard window (F1) lists Ctrl + D.
    for (int tries = 0; !app.state().keyboard_window_open; ++tries) {
      if (tries == 20) d.stop("F1 did not open the Keyboard window");
      d.key(SDL_SCANCODE_F1);
      d.wait_for([&] { return app.state().keyboard_window_open; }, 16);
    }
    if (!d.wait_for([&] { return d.drawn("keyboard_key:" + tr("Ctrl + D")); }, 300)) d.fail("no Ctrl + D line");
    app.state().keyboard_window_open = false;
  });
  EXPECT_EQ(code, 0);
  uicore::set_current_ui_language(0);
  snap.expect_unchanged();
}
