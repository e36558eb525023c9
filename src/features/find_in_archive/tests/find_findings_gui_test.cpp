// Find in Archive's cards in the Findings hub, through the program's own
// input under Xvfb on enron.pst: two searches run from Ctrl+Shift+F (a
// word and Enter each); Ctrl+D opens the hub, whose FIND IN ARCHIVE
// section shows the current search ("Current: \"enron\"", no subtitle) and
// one card per recent search with the messages it scanned, each with its
// hit count; a click on the older search's card closes the hub, loads that
// search into the window (its own hit list, not a copy) and brings the
// window to the front, the current search kept at the front of the recent
// list. A transcript store written here for the sample (in the test's own
// profile) holds two transcripts with the word "trip": the first search
// lists them first as SPOKEN hits, one in its message's folder, one "(message
// not in the loaded tree)", and counts them in its outcome. Screenshots go
// to the test artefacts; the sample is unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/checkpoints/transcript_store.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/features/find_in_archive/register.hpp"
#include "src/features/find_in_archive/tests/find_steps.hpp"
#include "src/shell/job_board.hpp"
#include "src/shell/window_keys.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(FindInArchiveGui, TheFindingsHubShowsTheCurrentAndRecentSearchesAndLoadsOne) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path sample = *samples / "pst/npm-pst-extractor/enron.pst";
  if (!fs::is_regular_file(sample)) GTEST_SKIP() << "enron.pst is not in the samples";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "find-findings-stuck";

  // The transcript store of this evidence: one transcript of the first
  // message of the walk, one of a message no folder lists.
  std::uint32_t spoken_node = 0;
  std::string spoken_folder;
  {
    evidence::testing_support::SettledEvidence opened(sample);
    auto source = opened.source();
    ASSERT_TRUE(source);
    evidence::walk_messages(
        *source,
        [&](std::size_t folder, const evidence::SourceRow& row) {
          if (spoken_node) return;
          spoken_node = static_cast<std::uint32_t>(row.id);
          spoken_folder = source->folders()[folder].name;
        },
        platform::CancelFlag());
    ASSERT_NE(spoken_node, 0u);
  }
  {
    auto fp = checkpoints::evidence_fingerprint(sample);
    ASSERT_TRUE(fp);
    checkpoints::TranscriptStore store;
    store.fingerprint = *fp;
    store.source_path = sample.string();
    store.entries[std::string(64, 'a')] = {spoken_node, "voicemail.wav", std::string(64, 'a'),
                                           "Call me back about the Trip to Houston on Friday.", "engine", "model", 1};
    store.entries[std::string(64, 'b')] = {0x7FFFFFE4, "lost.wav", std::string(64, 'b'), "a trip nobody filed", "engine",
                                           "model", 2};
    auto path = checkpoints::transcript_store_path(*fp);
    ASSERT_TRUE(path);
    fs::create_directories(path->parent_path());
    std::ofstream(*path, std::ios::binary) << checkpoints::transcript_store_text(store);
  }

  const std::string hub_title = std::string(uicore::translate("Halvoren · Findings"));
  auto spec_index = [](main::HalvorenApp& app) {
    const auto& specs = app.registry().findings_cards();
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].feature == "find_in_archive") return i;
    return specs.size();
  };
  find_in_archive::testing::FindSteps f{d};
  auto card_id = [&](int card) { return "findings_card:" + std::to_string(spec_index(d.app())) + ":" + std::to_string(card); };

  struct Seen {
    std::vector<shell::FindingsCard> cards;
    float current_height = 0, recent_height = 0;
    bool section_drawn = false;
    std::uint64_t trip_hits = 0, trip_checked = 0, enron_hits = 0;
    const void* trip_list = nullptr;
    std::vector<archive_search::SearchHit> trip_first;
    std::string trip_outcome;
    std::size_t enron_spoken = 0;
    const void* loaded_list = nullptr;
    std::string loaded_query;
    std::vector<std::string> recent_after;
    bool find_focused = false;
  } seen;

  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    f.open_store(sample);
    f.open_find();
    f.search("trip");
    {
      const auto& s = f.state();
      seen.trip_hits = s.hits->size();
      seen.trip_checked = s.checked;
      seen.trip_list = s.hits.get();
      seen.trip_outcome = s.outcome;
      for (std::size_t i = 0; i < std::min<std::size_t>(3, s.hits->size()); ++i)
        seen.trip_first.push_back(find_in_archive::shown_hit(s, i));
    }
    d.screenshot("find-spoken", std::string(find_in_archive::kWindowKey));
    f.search("enron");
    // Ctrl+D, again every 40 frames while the hub is not there, until it
    // draws the older search's card.
    for (int tries = 0; !(d.window_titled(hub_title) && d.drawn(card_id(2))); ++tries) {
      if (tries == 15) d.stop("Ctrl+D did not show the Findings hub's cards");
      if (!d.window_titled(hub_title)) d.chord(KMOD_LCTRL, SDL_SCANCODE_D);
      d.wait_for([&] { return d.window_titled(hub_title) && d.drawn(card_id(2)); }, 40);
    }
    const std::size_t spec = spec_index(app);
    seen.cards = app.registry().findings_cards()[spec].cards(app.state());
    seen.enron_hits = f.state().hits->size();
    const auto& hits = *f.state().hits;
    for (std::size_t i = 0; i < hits.size(); ++i) seen.enron_spoken += hits[i].badge == archive_search::HitBadge::Spoken;
    seen.section_drawn = d.drawn("findings_section:FIND IN ARCHIVE");
    if (const auto* c = d.item(card_id(0))) seen.current_height = c->max.y - c->min.y;
    if (const auto* c = d.item(card_id(2))) seen.recent_height = c->max.y - c->min.y;
    d.screenshot("find-findings-hub", shell::kFindingsWindowKey);
    // The trip card clicked until the hub closes; then the window it loads
    // the search into comes to the front.
    d.click_spot_until(d.window_titled(hub_title), [&]() -> std::optional<ImVec2> {
      if (const auto* card = d.item(card_id(2))) return ImVec2(card->min.x + 60, (card->min.y + card->max.y) / 2);
      return std::nullopt;
    }, "a click on the trip card did not close the hub", [&] { return !d.window_titled(hub_title); }, 1200, 30);
    d.wait_until("the Find in Archive window is not there", [&] { return f.find_win() != nullptr; });
    d.frames(20);
    auto focused = [&] {
      bool on_top = false;
      d.on_program_thread([&] { on_top = SDL_GetKeyboardFocus() == f.find_win(); });
      return on_top;
    };
    d.wait_for(focused, 280);
    const auto& s = f.state();
    seen.loaded_query = s.last_query;
    seen.loaded_list = s.hits.get();
    for (const auto& e : s.recent) seen.recent_after.push_back(e.last_query);
    seen.find_focused = focused();
    d.screenshot("find-findings-loaded", std::string(find_in_archive::kWindowKey));
  });
  EXPECT_EQ(code, 0);
  EXPECT_GT(seen.trip_hits, 2u);
  // The SPOKEN hits first, as stored; then the scan's.
  ASSERT_EQ(seen.trip_first.size(), 3u);
  EXPECT_EQ(seen.trip_first[0].badge, archive_search::HitBadge::Spoken);
  EXPECT_EQ(seen.trip_first[0].subject, "voicemail.wav");
  EXPECT_EQ(seen.trip_first[0].node_id, spoken_node);
  EXPECT_NE(seen.trip_first[0].folder.find(spoken_folder), std::string::npos) << seen.trip_first[0].folder;
  EXPECT_EQ(seen.trip_first[0].snippet, "Call me back about the Trip to Houston on Friday.");
  EXPECT_EQ(seen.trip_first[1].badge, archive_search::HitBadge::Spoken);
  EXPECT_EQ(seen.trip_first[1].folder, uicore::translate("(message not in the loaded tree)"));
  EXPECT_EQ(seen.trip_first[1].folder_ref, UINT64_MAX);
  EXPECT_NE(seen.trip_first[2].badge, archive_search::HitBadge::Spoken);
  EXPECT_NE(seen.trip_outcome.find(" " + std::to_string(seen.trip_hits) + " "), std::string::npos)
      << "the outcome counts the SPOKEN hits: " << seen.trip_outcome;
  EXPECT_EQ(seen.enron_spoken, 0u) << "no transcript holds \"enron\"";
  EXPECT_GT(seen.enron_hits, 0u);
  EXPECT_TRUE(seen.section_drawn);
  ASSERT_EQ(seen.cards.size(), 3u);
  EXPECT_EQ(seen.cards[0].title, "Current: \"enron\"");
  EXPECT_FALSE(seen.cards[0].title_is_key);
  EXPECT_TRUE(seen.cards[0].subtitle.text().empty());
  EXPECT_EQ(seen.cards[0].value, seen.enron_hits);
  EXPECT_EQ(seen.cards[1].title, "\"enron\"");
  EXPECT_EQ(seen.cards[2].title, "\"trip\"");
  EXPECT_EQ(seen.cards[2].value, seen.trip_hits);
  EXPECT_EQ(seen.cards[2].subtitle.text(),
            uicore::translate_fill("scanned {scanned} message(s)", {{"scanned", std::to_string(seen.trip_checked)}}));
  EXPECT_NEAR(seen.current_height, 58, 0.5);
  EXPECT_NEAR(seen.recent_height, 76, 0.5);
  EXPECT_EQ(seen.loaded_query, "trip");
  EXPECT_EQ(seen.loaded_list, seen.trip_list) << "the recent search's own list is loaded, not a copy";
  EXPECT_EQ(seen.recent_after, (std::vector<std::string>{"enron", "trip"}));
  EXPECT_TRUE(seen.find_focused) << "the Find in Archive window was not brought to the front";
  snap.expect_unchanged();
}
