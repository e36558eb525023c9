// Every folder of every sample store is drawn under its real parent: each
// opened through OPEN FILE (Ctrl+O), the folder pane of the real window, every folder unfolded and the group of
// internal folders open, scrolled from top to foot; the path each drawn row
// stands at (the rows above it and its indent; in the group, the parent
// path its branch names) against libpff's tree of the same store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "pst/messaging/tests/libpff_tree.hpp"
#include "pst/messaging/tests/peer_text.hpp"
#include "src/features/store/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using messaging::testing::as_peer_text;

namespace {

std::string name_of(const browser::FolderEntry& f) {
  return as_peer_text(f.folder ? f.folder->display_name().value_or("") : f.name);
}

// The path each drawn row stands at, sorted: under the nearest row above it
// that is indented less; a group's first folder of a branch under the
// parent path it names.
std::vector<std::string> drawn_paths(const std::vector<browser::FolderEntry>& folders,
                                     const std::map<std::pair<bool, std::size_t>, store_views::StoreReader::DrawnFolder>&
                                         drawn) {
  std::vector<std::string> out;
  std::vector<std::string> stack;
  std::size_t base = 0;  // names the branch's parent path put on the stack
  for (const auto& [key, d] : drawn) {  // the tree in drawn order, then the group
    if (d.grouped && d.indent == 0) {
      stack.clear();
      std::string rest = as_peer_text(d.parent_path);
      while (!rest.empty()) {
        const auto slash = rest.find('/');
        stack.push_back(rest.substr(0, slash));
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
      }
      base = stack.size();
    }
    stack.resize(std::min(stack.size(), (d.grouped ? base : 0) + d.indent));
    stack.push_back(name_of(folders[d.index]));
    std::string p;
    for (const auto& n : stack) p += (p.empty() ? "" : "/") + n;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(FolderPathsGui, EveryFolderIsDrawnUnderItsParentAsLibpffHasIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  struct Store {
    fs::path path;
    std::vector<std::string> tree;  // libpff's paths
  };
  std::vector<Store> stores;
  for (const char* sub : {"pst", "ost"}) {
    if (!fs::exists(*samples / sub)) continue;
    for (const auto& e : fs::recursive_directory_iterator(*samples / sub)) {
      const auto ext = e.path().extension().string();
      const std::string rel = fs::relative(e.path(), *samples).string();
      if (!e.is_regular_file() || (ext != ".pst" && ext != ".ost") || rel.find("damaged") != std::string::npos) continue;
      Store s{e.path(), {}};
      for (const auto& [path, rest] : messaging::testing::libpff_tree_lines(*samples, rel)) s.tree.push_back(path);
      if (!s.tree.empty()) stores.push_back(std::move(s));
    }
  }
  std::sort(stores.begin(), stores.end(), [](const Store& a, const Store& b) { return a.path < b.path; });
  ASSERT_GT(stores.size(), 20u);

  store_views::testing::WindowTestEnv env;
  std::size_t compared = 0, partial = 0;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    browser::OpenEvidence& ev = d.app().context().store();
    store_views::StoreReader& rd = d.app().registry().find<store_views::StoreFeature>()->reader;
    for (std::size_t at = 0; at < stores.size(); ++at) {
      const Store& s = stores[at];
      SCOPED_TRACE(s.path.string());
      d.open_file(s.path);
      if (!d.wait_for([&] { return ev.path == s.path && ev.state != browser::PstOpenState::Opening; }, 3000)) {
        d.fail("did not open");
        continue;
      }
      if (ev.state != browser::PstOpenState::StoreOpen) {
        d.fail("not opened as a store");
        continue;
      }
      // Every folder unfolded and the group open, kept so (a pane may fold
      // its folders again once its tree is read); the rows of every frame
      // noted.
      std::size_t want_tree = 0, want_group = 0, tree = 0, group = 0;
      std::map<std::pair<bool, std::size_t>, store_views::StoreReader::DrawnFolder> drawn;
      auto unfold = [&] {
        for (std::size_t i = 0; i < ev.folders.size(); ++i) ev.expanded_folders.insert(i);
        rd.internal_group_expanded = true;
        want_tree = browser::visible_folders(ev.folders, ev.expanded_folders).size();
        want_group = browser::internal_folders(ev.folders).size();
      };
      unfold();
      d.frame();
      int turned = 0;
      const bool all_drawn = d.wait_for([&] {
        unfold();
        for (const auto& f : rd.folders_drawn) drawn[{f.grouped, f.index}] = f;
        tree = group = 0;
        for (const auto& [key, f] : drawn) (key.first ? group : tree) += 1;
        if (tree >= want_tree && group >= want_group) return true;
        // The pane may open scrolled to the folder it selects: scrolled to
        // its head first, then on towards its foot, the pointer on a row
        // well inside it (the first row drawn may be cut off at its top).
        if (rd.folder_spots.size() > 4 && ++turned % 6 == 0)
          d.wheel(d.main_window(), static_cast<int>(rd.folder_spots[4].x), static_cast<int>(rd.folder_spots[4].y),
                  turned <= 120 ? 4 : -2);
        return false;
      }, 900);
      auto source = d.app().context().source_opener()();
      if (!source) {
        d.fail("no source");
        continue;
      }
      const auto& top = (*source)->top_folder();
      const bool top_listed = !ev.folders.empty() && ev.folders[0].depth == 0 && ev.folders[0].node_id == top.id;
      const auto theirs = messaging::testing::libpff_below(s.tree, as_peer_text(top.name), top.from_root, top_listed);
      if (all_drawn) {
        EXPECT_EQ(drawn_paths(ev.folders, drawn), theirs);
        ++compared;
      } else {
        // The wheel did not bring every row into view: the drawn rows are
        // not one run, so no path is read from them.
        std::cout << s.path.filename().string() << ": " << tree << " of " << want_tree
                  << " tree rows drawn; not compared\n";
        ++partial;
      }
      if (at == 1) d.screenshot("folder-paths");
    }
  }, 60000);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(compared + partial, stores.size());
  EXPECT_EQ(partial, 0u);
}
