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

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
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
    auto owned = std::make_unique<platform::FakeFileDialogs>();
    platform::FakeFileDialogs* dialogs = owned.get();
    dialogs->push_answer(c.store);
    std::vector<ui::RecordedItem> items;
    ui::set_item_record(&items);
    enum class Step { Open, Counted, Group, Shown, Done } step = Step::Open;
    int wait = 0;
    std::map<std::string, std::string> shown;  // folder -> count drawn on its row
    std::string group_hover;
    const fs::path shots = halvoren::testing::artifacts_dir();
    main::ProgramHooks hooks;
    hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
      host.pacer().request_repaint();
      if (frame > 20000) return false;
      if (owned) app.set_file_dialogs(std::move(owned));
      browser::OpenEvidence& ev = app.context().store();
      store_views::StoreReader& rd = app.registry().find<store_views::StoreFeature>()->reader;
      ++wait;
      switch (step) {
        case Step::Open:
          if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
          if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
          if (ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx) step = Step::Counted, wait = 0;
          if (wait > 3000) return false;
          break;
        case Step::Counted: {
          // Every folder counted (the counts come from the open's workers).
          bool all = !ev.folders.empty();
          for (const auto& f : ev.folders) all = all && (f.message_count.has_value() || f.not_read);
          if (all) step = Step::Group, wait = 0;
          if (wait > 3000) return false;
          break;
        }
        case Step::Group:
          if (rd.internal_group_expanded) {
            step = Step::Shown, wait = 0;
            break;
          }
          for (const auto& it : items)
            if (it.id == "internal_group") {
              if ((it.min.y + it.max.y) / 2 > it.clip_max.y - 3) {
                if (wait % 8 == 0)
                  ui::testing::mouse_wheel(host.main_window(), static_cast<int>((it.clip_min.x + it.clip_max.x) / 2),
                                           static_cast<int>((it.clip_min.y + it.clip_max.y) / 2), -5);
              } else {
                click_every_40(host.main_window(), (it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2, wait);
              }
            }
          if (wait > 1200) return false;
          break;
        case Step::Shown:
          if (wait % 8 == 0)
            for (const auto& it : items)
              if (it.id.starts_with("internal_count:")) {
                const std::string rest = it.id.substr(15);
                const auto colon = rest.rfind(':');
                shown[rest.substr(0, colon)] = rest.substr(colon + 1);
              }
          // The wheel brings the whole group into sight.
          if (wait % 8 == 4)
            for (const auto& it : items)
              if (it.id == "internal_group")
                ui::testing::mouse_wheel(host.main_window(), static_cast<int>((it.clip_min.x + it.clip_max.x) / 2),
                                         static_cast<int>((it.clip_min.y + it.clip_max.y) / 2), -5);
          if (wait == 60) host.save_screenshot(shots / ("internal-counts-" + c.store.stem().string() + ".png"));
          if (wait == 66) return false;
          break;
        case Step::Done:
          return false;
      }
      return true;
    };
    EXPECT_EQ(main::program_main(hooks), 0);
    ui::set_item_record(nullptr);
    EXPECT_EQ(step, Step::Shown);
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
