// The group of system / internal folders at the foot of the folder tree,
// opened by mouse on real OSTs: each folder of it shows the messages it
// holds, as pypff (libpff's Python binding) counts them.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/features/store/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/pane_checks.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using namespace halvoren::main::testing;

namespace {

// pypff's message count of every folder with this name ("name\tcount").
std::multimap<std::string, std::uint64_t> pypff_counts(const fs::path& store) {
  std::multimap<std::string, std::uint64_t> out;
  const auto text = run_text("/usr/bin/python3", {"-c",
                                                   "import sys, pypff\n"
                                                   "f = pypff.file(); f.open(sys.argv[1])\n"
                                                   "def walk(d):\n"
                                                   "    for i in range(d.number_of_sub_folders):\n"
                                                   "        s = d.get_sub_folder(i)\n"
                                                   "        print(f'{s.name}\\t{s.number_of_sub_messages}')\n"
                                                   "        walk(s)\n"
                                                   "walk(f.root_folder)\n",
                                                   store.string()});
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line))
    if (const auto tab = line.rfind('\t'); tab != std::string::npos)
      out.emplace(line.substr(0, tab), std::stoull(line.substr(tab + 1)));
  return out;
}

}  // namespace

TEST(InternalFolderCounts, EachSystemFolderShowsTheMessagesItHolds) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  struct Case {
    fs::path store;
    std::string folder;  // a system folder that holds messages
    std::uint64_t count;
  };
  const Case cases[] = {
      {*dir / "ost" / "aspose" / "SampleOstFile.ost", "Sync Issues", 9},
      {*dir / "ost" / "npm-pst-extractor" / "mtnman1965@outlook.com.ost", "PersonMetadata", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store.string());
    if (!fs::exists(c.store)) GTEST_SKIP() << "sample " << c.store << " is not present";
    const auto truth = pypff_counts(c.store);
    if (truth.empty()) GTEST_SKIP() << "pypff is not installed";
    ASSERT_EQ(truth.count(c.folder), 1u);
    EXPECT_EQ(truth.find(c.folder)->second, c.count);

    store_views::testing::WindowTestEnv env;
    auto snap = halvoren::testing::EvidenceSnapshot::take(c.store);
    std::map<std::string, std::string> shown;  // folder -> count drawn on its row
    bool group_opened = false;
    halvoren::testing::WindowDriver d;
    const int code = d.run([&] {
      browser::OpenEvidence& ev = d.app().context().store();
      store_views::StoreReader& rd = d.app().registry().find<store_views::StoreFeature>()->reader;
      d.open_file(c.store);
      d.wait_store_open();
      // Every folder counted (the counts come from the open's workers).
      d.wait_until("not every folder was counted", [&] {
        bool all = !ev.folders.empty();
        for (const auto& f : ev.folders) all = all && (f.message_count.has_value() || f.not_read);
        return all;
      });
      // The group at the foot of the tree, wheeled into sight and opened.
      d.click_into_view_until("internal_group", "the group of system folders was not opened",
                              [&] { return rd.internal_group_expanded; });
      group_opened = true;
      // The count drawn on each of its rows, the wheel bringing the whole
      // group into sight.
      for (int turn = 0; turn < 8; ++turn) {
        for (const auto& it : d.items())
          if (it.id.starts_with("internal_count:")) {
            const std::string rest = it.id.substr(15);
            const auto colon = rest.rfind(':');
            shown[rest.substr(0, colon)] = rest.substr(colon + 1);
          }
        if (const ui::RecordedItem* g = d.item("internal_group"))
          d.wheel(d.main_window(), static_cast<int>((g->clip_min.x + g->clip_max.x) / 2),
                  static_cast<int>((g->clip_min.y + g->clip_max.y) / 2), -5);
        d.frames(7);
      }
      d.screenshot("internal-counts-" + c.store.stem().string());
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(group_opened);
    ASSERT_TRUE(shown.contains(c.folder)) << "no count drawn on " << c.folder;
    EXPECT_EQ(shown[c.folder], std::to_string(c.count));
    // Every count drawn is pypff's for the folder of that name.
    for (const auto& [name, n] : shown) {
      SCOPED_TRACE(name);
      const auto [lo, hi] = truth.equal_range(name);
      bool match = false;
      for (auto it = lo; it != hi; ++it) match = match || std::to_string(it->second) == n;
      EXPECT_TRUE(match) << name << " drawn as " << n;
    }
    snap.expect_unchanged();
  }
}
