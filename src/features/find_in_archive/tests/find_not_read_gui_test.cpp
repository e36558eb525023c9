// What a search could not read, through the program's own input under
// Xvfb: enron.pst, then a copy of it made here with two messages'
// attachment tables and a third message's node damaged in place, each
// opened with Ctrl+O and searched from Ctrl+Shift+F with a word and Enter.
// The outcome line names the messages that could not be read and the parts
// of searched messages that could not be read, exactly as many as the walk
// that opens each message counts over the same file; the intact sample
// names none. Screenshots go to the test artefacts; the sample is
// unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <filesystem>
#include <fstream>
#include <map>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/context/tests/damage_in_place.hpp"
#include "src/features/find_in_archive/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using evidence::testing_support::Damage;

namespace {

// What the walk that opens each message counts over one file: the messages
// that do not open, and the table marks of those that do (the parts a
// search reads; attachment bytes it never reads).
struct WalkCounts {
  std::uint64_t messages = 0, not_opened = 0, table_marks = 0;
  std::vector<std::uint64_t> with_attachments, without;
  std::map<std::uint64_t, std::vector<std::string>> notes;  // the marks of each opened message
};
WalkCounts walk_counts(const fs::path& path) {
  WalkCounts out;
  evidence::testing_support::SettledEvidence opened(path);
  auto source = opened.source();
  if (!source) return out;
  const evidence::WalkSummary w = evidence::walk_opened_messages(
      *source,
      [&](std::size_t, const evidence::SourceRow& row, const reading_pane::MessageSource& m) {
        (row.has_attachment && !m.attachments.empty() ? out.with_attachments : out.without).push_back(row.id);
        if (auto n = reading_pane::not_read_notes(m); !n.empty()) out.notes[row.id] = std::move(n);
      },
      platform::CancelFlag());
  out.messages = w.messages;
  out.not_opened = w.messages_not_opened;
  for (const auto& n : w.notes)
    out.table_marks += n.find(": recipients not read: ") != std::string::npos ||
                       n.find(": attachments not read: ") != std::string::npos;
  return out;
}

}  // namespace

TEST(FindInArchiveGui, WhatASearchCouldNotReadIsNamedAsTheWalkCountsIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path sample = *samples / "pst/npm-pst-extractor/enron.pst";
  if (!fs::is_regular_file(sample)) GTEST_SKIP() << "enron.pst is not in the samples";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);

  // The damaged copy: two attachment tables and one message node.
  const WalkCounts intact = walk_counts(sample);
  ASSERT_GE(intact.with_attachments.size(), 2u);
  ASSERT_GE(intact.without.size(), 1u);
  const fs::path damaged = env.dir() / "enron-damaged.pst";
  fs::copy_file(sample, damaged);
  fs::permissions(damaged, fs::perms::owner_read | fs::perms::owner_write);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto nid = static_cast<std::uint32_t>(intact.with_attachments[i]);
    evidence::testing_support::damage_block(damaged,
                                            evidence::testing_support::block_of(damaged, nid, Damage::AttachmentTable));
  }
  evidence::testing_support::damage_block(
      damaged, evidence::testing_support::block_of(damaged, static_cast<std::uint32_t>(intact.without.back()),
                                                   Damage::MessageNode));
  const WalkCounts broken = walk_counts(damaged);
  EXPECT_EQ(intact.not_opened + intact.table_marks, 0u);
  EXPECT_EQ(broken.not_opened, 1u);
  EXPECT_EQ(broken.table_marks, 2u);

  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  owned->push_answer(sample);
  owned->push_answer(damaged);
  const fs::path export_dir = env.dir() / "exported";
  owned->push_answer(export_dir);
  const std::string title = std::string(uicore::translate("Halvoren · Find in Archive"));
  auto state = [](main::HalvorenApp& app) -> find_in_archive::FindState& {
    return app.registry().find<find_in_archive::FindFeature>()->state;
  };
  auto find_win = [title](ui::GuiHost& host) { return ui::testing::child_titled(host, title); };
  struct Outcome {
    std::string text;
    std::uint64_t checked = 0, unread = 0;
  };
  std::vector<Outcome> outcomes;

  // One search of the file the dialog gives next: Ctrl+O, Ctrl+Shift+F (the
  // window stays open after the first), the word in the query, Enter.
  store_views::testing::WindowSteps steps;
  auto search_next = [&](const fs::path& path, const std::string& shot) {
    steps.emplace_back(shot + ": opened", [&, path](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
      if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
      const auto& ev = app.context().store();
      return ev.path == path && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx &&
             app.context().sha256().has_value();
    });
    steps.emplace_back(shot + ": window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      if (!find_win(host) && wait % 40 == 2)
        ui::testing::chord_in(host.main_window(), KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F, true);
      if (!find_win(host) && wait % 40 == 4)
        ui::testing::chord_in(host.main_window(), KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F, false);
      const auto& q = app.registry().find<find_in_archive::FindFeature>()->spots.query;
      return find_win(host) && q.x > 0 && wait > 6;
    });
    steps.emplace_back(shot + ": searched", [&, path](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      SDL_Window* w = find_win(host);
      if (!w) return false;
      const auto q = app.registry().find<find_in_archive::FindFeature>()->spots.query;
      const int x = static_cast<int>(q.x), y = static_cast<int>(q.y);
      if (wait == 1) ui::testing::mouse_move(w, x, y);
      if (wait == 3) ui::testing::mouse_button(w, x, y, true);
      if (wait == 4) ui::testing::mouse_button(w, x, y, false);
      if (wait == 6) ui::testing::chord_in(w, KMOD_LCTRL, SDL_SCANCODE_A, true);
      if (wait == 7) ui::testing::chord_in(w, KMOD_LCTRL, SDL_SCANCODE_A, false);
      if (wait == 9) ui::testing::text_in(w, "enron");
      if (wait == 12) ui::testing::chord_in(w, KMOD_NONE, SDL_SCANCODE_RETURN, true);
      if (wait == 14) ui::testing::chord_in(w, KMOD_NONE, SDL_SCANCODE_RETURN, false);
      const auto& s = state(app);
      return wait > 14 && !s.running && !s.events && !s.outcome.empty() && s.searched_archive == path;
    });
    steps.emplace_back(shot, [&, shot](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      if (wait == 4) host.save_screenshot(shots / shot, std::string(find_in_archive::kWindowKey));
      if (wait < 5) return false;
      const auto& s = state(app);
      outcomes.push_back({s.outcome, s.checked, s.unread});
      return true;
    });
  };
  search_next(sample, "find-not-read-intact.png");
  search_next(damaged, "find-not-read-damaged.png");
  // The damaged copy's hits as EML files: a hit whose message carries a
  // mark is a NOT EXPORTED row, in the walk's words.
  std::set<std::uint32_t> hit_nodes;
  std::string export_status;
  auto click = [](SDL_Window* w, find_in_archive::FindSpots::Spot s, int wait, int at) {
    const int x = static_cast<int>(s.x), y = static_cast<int>(s.y);
    if (wait == at) ui::testing::mouse_move(w, x, y);
    if (wait == at + 2) ui::testing::mouse_button(w, x, y, true);
    if (wait == at + 3) ui::testing::mouse_button(w, x, y, false);
  };
  // Each click repeated until it took: the menu until its popup shows, its
  // first entry until the export starts.
  steps.emplace_back("export menu", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = find_win(host);
    const auto& sp = app.registry().find<find_in_archive::FindFeature>()->spots;
    if (sp.export_eml.x > 0) return true;
    if (w && sp.export_menu.x > 0) click(w, sp.export_menu, wait % 40, 1);
    return false;
  });
  bool export_started = false;
  steps.emplace_back("exported", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = find_win(host);
    const auto& sp = app.registry().find<find_in_archive::FindFeature>()->spots;
    if (!w) return false;
    const auto& s = state(app);
    export_started = export_started || s.exporting || s.last_export;
    if (!export_started) {
      if (sp.export_eml.x > 0) click(w, sp.export_eml, wait % 40, 1);
      return false;
    }
    if (s.exporting || s.export_events || s.last_export != export_dir) return false;
    for (std::size_t i = 0; i < s.hits->size(); ++i) hit_nodes.insert(s.hits->node_id(i));
    export_status = s.export_status;
    host.save_screenshot(shots / "find-not-read-exported.png", std::string(find_in_archive::kWindowKey));
    return true;
  });

  // "Open output" after the finished export hands its folder to the file
  // manager.
  std::vector<std::string> handed;
  steps.emplace_back("open output", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = find_win(host);
    const auto& sp = app.registry().find<find_in_archive::FindFeature>()->spots;
    if (wait == 1)
      platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args) {
        std::string line = program.string();
        for (const auto& a : args) line += " " + a;
        handed.push_back(line);
        return std::expected<void, platform::ProcessError>{};
      });
    if (w && sp.open_output.x > 0 && handed.empty()) click(w, sp.open_output, wait % 40, 1);
    if (handed.empty()) return false;
    platform::set_detached_launcher({});
    return true;
  });

  const auto [done, code] = store_views::testing::run_window_steps(
      steps, [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
      },
      shots / "find-not-read-stuck.png", 6000);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size());
  ASSERT_EQ(outcomes.size(), 2u);
  // The intact sample: every message checked, nothing named.
  EXPECT_EQ(outcomes[0].checked, intact.messages) << outcomes[0].text;
  EXPECT_EQ(outcomes[0].unread, 0u);
  EXPECT_EQ(outcomes[0].text.find("could not be read"), std::string::npos) << outcomes[0].text;
  // The damaged copy: the message that does not open is unread, never
  // checked; the two tables are named as parts not read; all as the walk.
  EXPECT_EQ(outcomes[1].unread, broken.not_opened);
  EXPECT_EQ(outcomes[1].checked, broken.messages - broken.not_opened);
  EXPECT_NE(outcomes[1].text.find(uicore::translate_fill("{n} messages could not be read.", {{"n", "1"}})),
            std::string::npos)
      << outcomes[1].text;
  EXPECT_NE(outcomes[1].text.find(uicore::translate_fill(
                "{n} parts of searched messages could not be read (recipient or attachment tables).", {{"n", "2"}})),
            std::string::npos)
      << outcomes[1].text;
  // The export: exactly the hits with marks are NOT EXPORTED, each row
  // naming its message's marks as the walk does.
  std::size_t marked_hits = 0;
  for (const auto& [id, n] : broken.notes) marked_hits += hit_nodes.contains(static_cast<std::uint32_t>(id));
  EXPECT_EQ(marked_hits, 2u);
  EXPECT_NE(export_status.find(uicore::translate_fill("{k} not exported (see the manifest).",
                                                      {{"k", std::to_string(marked_hits)}})),
            std::string::npos)
      << export_status;
  std::ifstream manifest(export_dir / "manifest.csv");
  std::vector<std::string> not_exported;
  for (std::string l; std::getline(manifest, l);)
    if (l.find("*** NOT EXPORTED - ") != std::string::npos) not_exported.push_back(l);
  ASSERT_EQ(not_exported.size(), marked_hits);
  for (const auto& [id, n] : broken.notes) {
    if (!hit_nodes.contains(static_cast<std::uint32_t>(id))) continue;
    const std::string words = fmt::format("message 0x{:08X}: parts of it could not be read: {}", id, n.front());
    EXPECT_EQ(std::count_if(not_exported.begin(), not_exported.end(),
                            [&](const std::string& l) { return l.find(words) != std::string::npos; }),
              1)
        << words;
  }
  EXPECT_EQ(handed, std::vector<std::string>{platform::desktop_opener_path().string() + " " + export_dir.string()});
  snap.expect_unchanged();
}
