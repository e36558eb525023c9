#pragma once
// The evidence kinds an examiner opens, one sample of each, for window tests
// that run one table over them: a PST, an OST of the 4 KB layout, a folder
// of loose messages, an OLM archive, a single MSG and a single EML. Each is
// opened through the program's own input (Ctrl+O, Ctrl+Shift+O for the
// folder, "Top level only" in the Scan Folder window where it asks) and the
// step waits until its listing is read and its custody log is bound, as a
// step of the window driver (open_case, EveryKindDrive).
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// What a test's independent reading of one evidence file begins with: the
// kind and path it was given (`kind`, `path`), every message of a PST as
// pypff reads it (pst_messages) and each message member of an OLM as
// zipfile and the XML parser read it (olm_members, the root element of
// each).
inline constexpr const char* kPythonEvidenceReaders =
    "import sys, email, zipfile, xml.etree.ElementTree as ET\n"
    "kind, path = sys.argv[1], sys.argv[2]\n"
    "def pst_messages(path):\n"
    "    import pypff\n"
    "    f = pypff.file(); f.open(path)\n"
    "    def walk(d):\n"
    "        for i in range(d.number_of_sub_messages): yield d.get_sub_message(i)\n"
    "        for i in range(d.number_of_sub_folders): yield from walk(d.get_sub_folder(i))\n"
    "    yield from walk(f.get_root_folder())\n"
    "def olm_members(path):\n"
    "    z = zipfile.ZipFile(path)\n"
    "    for n in z.namelist():\n"
    "        if '/message_' in n and n.endswith('.xml'): yield ET.fromstring(z.read(n))\n";
// What `script` writes, run after kPythonEvidenceReaders on `file` of
// `kind`; none when python3 is missing or the script fails.
inline std::optional<std::string> python_evidence_reading(const std::string& script, const std::string& kind,
                                                          const std::filesystem::path& file) {
  return python_output(std::string(kPythonEvidenceReaders) + script, {kind, file.string()});
}

// The bytes of each case that is a file, to check unchanged at the end.
inline std::vector<halvoren::testing::EvidenceSnapshot> evidence_snapshots(const std::vector<EvidenceCase>& cases) {
  std::vector<halvoren::testing::EvidenceSnapshot> out;
  for (const auto& c : cases)
    if (std::filesystem::is_regular_file(c.path)) out.push_back(halvoren::testing::EvidenceSnapshot::take(c.path));
  return out;
}

// ---- the same on the window driver ----

// `c` opened as an examiner does: OPEN FILE (Ctrl+O), OPEN FOLDER
// (Ctrl+Shift+O) for a folder, whose Scan Folder window is answered "Top
// level only"; then frames until its listing is read and its custody log
// is bound.
inline void open_case(halvoren::testing::WindowDriver& d, const EvidenceCase& c) {
  if (c.kind == evidence::SourceKind::LooseFolder) {
    d.open_folder(c.path);
    d.wait_loose_read(6000, "Top level only");
  } else {
    d.open_file(c.path);
  }
  evidence::EvidenceContext& ev = d.app().context();
  d.wait_until(c.name + " was not read", [&] {
    if (ev.kind() != c.kind || ev.path() != c.path || !ev.custody_bound()) return false;
    if (c.store()) {
      const auto& s = ev.store();
      return s.state == browser::PstOpenState::StoreOpen && !s.open_rx && !s.index_rx;
    }
    const auto& ls = ev.loose();
    if (c.listing()) return ls.folder && ls.folder->done && !ls.filter.visible.empty();
    return ls.single.has_value();
  });
}

// A window test's run over the kinds on the driver: the test's per-user
// folders, the driver, and each evidence file's bytes checked unchanged at
// the end.
struct EveryKindDrive {
  std::vector<EvidenceCase> cases;
  store_views::testing::WindowTestEnv env;
  std::vector<halvoren::testing::EvidenceSnapshot> snaps;
  halvoren::testing::WindowDriver d;

  explicit EveryKindDrive(const std::vector<std::string>& only = {})
      : cases(evidence_cases(only)), snaps(evidence_snapshots(cases)) {}
  // `steps` run beside the program (a step that cannot go on saves the
  // screenshot `stuck_shot` first); true when they all ran. The program
  // ended well and no evidence file changed.
  bool run(const std::function<void()>& steps, const std::string& stuck_shot) {
    d.stuck_shot = stuck_shot;
    bool done = false;
    const int code = d.run([&] {
      steps();
      done = true;
    }, 1000000);
    EXPECT_EQ(code, 0);
    for (const auto& s : snaps) s.expect_unchanged();
    return done;
  }
};

}  // namespace halvoren::main::testing
