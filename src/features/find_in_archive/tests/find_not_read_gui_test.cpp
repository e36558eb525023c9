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

#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/context/tests/damage_in_place.hpp"
#include "src/features/find_in_archive/register.hpp"
#include "src/features/find_in_archive/tests/find_steps.hpp"
#include "src/main/tests/window_env.hpp"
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

  const fs::path export_dir = env.dir() / "exported";
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "find-not-read-stuck";
  find_in_archive::testing::FindSteps f{d};
  struct Outcome {
    std::string text;
    std::uint64_t checked = 0, unread = 0;
  };
  std::vector<Outcome> outcomes;
  std::set<std::uint32_t> hit_nodes;
  std::string export_status;
  std::vector<std::string> handed;
  const int code = d.run([&] {
    // One search of each file the dialog gives: Ctrl+O, Ctrl+Shift+F (the
    // window stays open after the first), the word in the query, Enter.
    for (const auto& [path, shot] : {std::pair{sample, "find-not-read-intact"}, std::pair{damaged, "find-not-read-damaged"}}) {
      f.open_store(path);
      f.open_find();
      f.search("enron");
      d.wait_until("the search did not read " + path.filename().string(), [&] {
        const auto& s = f.state();
        return !s.running && !s.events && !s.outcome.empty() && s.searched_archive == path;
      }, f.long_job);
      d.screenshot(shot, std::string(find_in_archive::kWindowKey));
      outcomes.push_back({f.state().outcome, f.state().checked, f.state().unread});
    }
    // The damaged copy's hits as EML files: a hit whose message carries a
    // mark is a NOT EXPORTED row, in the walk's words.
    f.export_shown_as_eml(export_dir);
    for (std::size_t i = 0; i < f.state().hits->size(); ++i) hit_nodes.insert(f.state().hits->node_id(i));
    export_status = f.state().export_status;
    d.screenshot("find-not-read-exported", std::string(find_in_archive::kWindowKey));
    // "Open output" after the finished export hands its folder to the file
    // manager.
    platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args) {
      std::string line = program.string();
      for (const auto& a : args) line += " " + a;
      handed.push_back(line);
      return std::expected<void, platform::ProcessError>{};
    });
    f.click_until([](const auto& s) { return s.open_output; }, "Open output handed nothing on",
                  [&] { return !handed.empty(); });
    platform::set_detached_launcher({});
  });
  platform::set_detached_launcher({});
  EXPECT_EQ(code, 0);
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
