#pragma once
// The evidence kinds an examiner opens, one sample of each, for window tests
// that run one table over them: a PST, an OST of the 4 KB layout, a folder
// of loose messages, an OLM archive, a single MSG and a single EML. Each is
// opened through the program's own input (Ctrl+O, Ctrl+Shift+O for the
// folder, "Top level only" in the Scan Folder window where it asks) and the
// step waits until its listing is read and its custody log is bound.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/app.hpp"
#include "src/main/tests/window_env.hpp"

namespace halvoren::main::testing {

struct EvidenceCase {
  std::string name;  // names the screenshots
  std::filesystem::path path;
  evidence::SourceKind kind;
  bool store() const { return kind == evidence::SourceKind::PstStore; }
  bool listing() const { return kind == evidence::SourceKind::LooseFolder || kind == evidence::SourceKind::OlmArchive; }
};

// The kinds whose sample is there (`only` names a subset; empty: all).
inline std::vector<EvidenceCase> evidence_cases(const std::vector<std::string>& only = {}) {
  std::vector<EvidenceCase> out;
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) return out;
  const std::vector<EvidenceCase> all = {
      {"pst", *samples / "pst/npm-pst-extractor/enron.pst", evidence::SourceKind::PstStore},
      {"ost-4k", *samples / "ost/npm-pst-extractor/pstextractortest@outlook.com.ost", evidence::SourceKind::PstStore},
      {"folder", *samples / "eml/hunnysoft", evidence::SourceKind::LooseFolder},
      {"olm", *samples / "olm/aspose/SampleOLM.olm", evidence::SourceKind::OlmArchive},
      {"msg", *samples / "msg/aspose/Message1.msg", evidence::SourceKind::SingleMessage},
      {"eml", *samples / "eml/hunnysoft/m1010.eml", evidence::SourceKind::SingleMessage},
  };
  for (const auto& c : all) {
    if (!std::filesystem::exists(c.path)) continue;
    // HALVOREN_EVERY_KIND_ONLY=<name> runs a table on that one kind (to look
    // at one road alone).
    if (const char* o = std::getenv("HALVOREN_EVERY_KIND_ONLY"); o && c.name != o) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
    out.push_back(c);
  }
  return out;
}

// What a Python script run with `args` writes to its standard output; none
// when python3 is missing or the script fails.
inline std::optional<std::string> python_output(const std::string& script, const std::vector<std::string>& args) {
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) return std::nullopt;
  std::vector<std::string> argv{"-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::run_process({python, argv, std::nullopt, true, true, std::chrono::milliseconds(300000), {}, {}});
  if (!r || !r->success()) return std::nullopt;
  return r->stdout_text;
}

// "Top level only" clicked in the Scan Folder window (every 30 frames).
inline void answer_top_level_only(ui::GuiHost& host, const std::vector<ui::RecordedItem>& items, int wait) {
  SDL_Window* how = ui::testing::child_titled(host, uicore::translate("Halvoren · Scan Folder"));
  const std::string label(uicore::translate("Top level only"));
  for (const auto& it : items)
    if (how && it.id == label && it.window.starts_with("##child_root") && (wait % 30 == 6 || wait % 30 == 8))
      ui::testing::mouse_button(how, static_cast<int>((it.min.x + it.max.x) / 2),
                                static_cast<int>((it.min.y + it.max.y) / 2), wait % 30 == 6);
}

// Opens `c` through the dialog and waits for it to be read and bound.
inline store_views::testing::WindowStep open_evidence_case(platform::FakeFileDialogs* dialogs, EvidenceCase c,
                                                           const std::vector<ui::RecordedItem>& items) {
  return [dialogs, c, &items](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    const bool folder = c.kind == evidence::SourceKind::LooseFolder;
    if (wait == 1) dialogs->push_answer(c.path);
    const Uint16 mods = KMOD_LCTRL | (folder ? KMOD_LSHIFT : 0);
    if (wait == 2) ui::testing::chord_in(host.main_window(), mods, SDL_SCANCODE_O, true);
    if (wait == 4) ui::testing::chord_in(host.main_window(), mods, SDL_SCANCODE_O, false);
    auto& ls = app.context().loose();
    if (ls.pending_email_folder) answer_top_level_only(host, items, wait);
    if (app.context().kind() != c.kind || app.context().path() != c.path || !app.context().custody_bound())
      return false;
    if (c.store()) {
      const auto& ev = app.context().store();
      return ev.state == browser::PstOpenState::StoreOpen && !ev.open_rx && !ev.index_rx && wait > 10;
    }
    if (c.listing()) return ls.folder && ls.folder->done && !ls.filter.visible.empty();
    return static_cast<bool>(ls.single) && wait > 10;
  };
}

// `c` opened on the window driver through the program's own input (Ctrl+O,
// Ctrl+Shift+O and "Top level only" for a folder) and waited for until its
// listing is read and its custody log is bound.
inline void open_evidence_case(halvoren::testing::WindowDriver& d, const EvidenceCase& c) {
  if (c.kind == evidence::SourceKind::LooseFolder) d.open_folder(c.path);
  else d.open_file(c.path);
  if (c.listing()) d.wait_loose_read(6000, "Top level only");
  main::HalvorenApp& app = d.app();
  d.wait_until(c.name + " was not opened and bound", [&] {
    if (app.context().kind() != c.kind || app.context().path() != c.path || !app.context().custody_bound()) return false;
    const auto& ls = app.context().loose();
    if (c.store()) {
      const auto& ev = app.context().store();
      return ev.state == browser::PstOpenState::StoreOpen && !ev.open_rx && !ev.index_rx;
    }
    if (c.listing()) return ls.folder && ls.folder->done && !ls.filter.visible.empty();
    return static_cast<bool>(ls.single);
  });
  d.frames(3);
}

// A window test's run over the kinds: the test's per-user folders, the
// dialog that answers each open, the items every frame records, and each
// evidence file's bytes checked unchanged at the end.
struct EveryKindRun {
  std::vector<EvidenceCase> cases;
  store_views::testing::WindowTestEnv env;
  std::vector<halvoren::testing::EvidenceSnapshot> snaps;
  std::filesystem::path shots = halvoren::testing::artifacts_dir();
  std::unique_ptr<platform::FakeFileDialogs> owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;

  explicit EveryKindRun(const std::vector<std::string>& only = {}) : cases(evidence_cases(only)) {
    for (const auto& c : cases)
      if (std::filesystem::is_regular_file(c.path)) snaps.push_back(halvoren::testing::EvidenceSnapshot::take(c.path));
    ui::set_item_record(&items);
  }
  ~EveryKindRun() { ui::set_item_record(nullptr); }
  store_views::testing::WindowStep open(const EvidenceCase& c) { return open_evidence_case(dialogs, c, items); }
  // The program run through every step (the frame's records emptied after
  // each); false when a step did not end. The program ended well and no
  // evidence file changed.
  bool run(const store_views::testing::WindowSteps& steps, const std::string& stuck_shot) {
    const auto [done, code] = store_views::testing::run_window_steps(
        steps,
        [&](ui::GuiHost&, main::HalvorenApp& app) {
          if (owned) app.set_file_dialogs(std::move(owned));
          items.clear();
        },
        shots / stuck_shot, 8000);
    ui::set_item_record(nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(done.size(), steps.size());
    for (const auto& s : snaps) s.expect_unchanged();
    return done.size() == steps.size();
  }
};

}  // namespace halvoren::main::testing
