// Every kind of evidence through the program's own input path: OPEN FILE
// (Ctrl+O) or OPEN FOLDER (Ctrl+Shift+O) with the test's file dialog opens
// a PST, an OST of the newer 4 KB layout, an MSG, an EML, an OLM archive and
// a folder of loose messages from the samples, and a copy of the OST whose
// first node B-tree leaf (the store's own node and its root folder) does
// not read; in each a folder (where it has folders) and a message are
// selected and the window is saved as a screenshot. The damaged copy opens
// in the same panes with the partial-listing warning in the error strip.
// Every file is unchanged afterwards.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "pst/ndb/ndb.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

enum class Kind { Store, Single, Archive, Folder };

struct Case {
  std::string name;  // screenshot name
  fs::path path;
  Kind kind;
  std::string error = {};  // the error strip's text once shown
};

// A copy of a 4 KB-page OST with its first node B-tree leaf overwritten in
// part; none when the file does not read.
std::optional<fs::path> first_leaf_damaged_copy(const fs::path& ost, const fs::path& dir) {
  std::uint64_t leaf = 0;
  {
    auto file = ndb::open_pst_file(ost);
    if (!file) return std::nullopt;
    std::ifstream in(ost, std::ios::binary);
    std::vector<std::uint8_t> page(4096);
    in.seekg(static_cast<std::streamoff>((*file)->node_btree_root().ib));
    in.read(reinterpret_cast<char*>(page.data()), 4096);
    auto parsed = ndb::parse_btree_page(ndb::kUnicode4kLayout, page, ndb::BTreeKind::Node);
    if (!parsed || parsed->children.empty()) return std::nullopt;
    leaf = parsed->children[0].bref.ib;
  }
  const fs::path copy = dir / "first-leaf-damaged.ost";
  fs::copy_file(ost, copy);
  std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<char> bytes(64);
  f.seekg(static_cast<std::streamoff>(leaf + 100));
  f.read(bytes.data(), 64);
  for (char& b : bytes) b ^= 0x5A;
  f.seekp(static_cast<std::streamoff>(leaf + 100));
  f.write(bytes.data(), 64);
  return copy;
}

// Every log the run wrote (one per evidence opened), read back: the entry
// times of each never run backwards, and each kind's open line is there.
void expect_custody_times_in_order(std::size_t opened) {
  const auto dir = integrity::custody_log_dir();
  ASSERT_TRUE(dir && fs::is_directory(*dir));
  std::size_t logs = 0;
  std::set<std::string> actions;
  for (const auto& f : fs::directory_iterator(*dir)) {
    if (f.path().extension() != ".log") continue;
    ++logs;
    std::ifstream in(f.path(), std::ios::binary);
    std::string last;
    for (std::string l; std::getline(in, l);) {
      const auto tab = l.find('\t');
      if (l.starts_with('#') || tab == std::string::npos) continue;
      const std::string time = l.substr(0, tab);
      const auto tab2 = l.find('\t', tab + 1), tab3 = l.find('\t', tab2 + 1);
      actions.insert(l.substr(tab2 + 1, tab3 - tab2 - 1));
      EXPECT_GE(time, last) << f.path().filename() << ": " << l;
      last = time;
    }
  }
  EXPECT_GE(logs, opened);
  for (const char* a : {"OPEN_FILE", "OPEN_MSG", "OPEN_EML", "OPEN_OLM", "OPEN_EMAIL_FOLDER"})
    EXPECT_TRUE(actions.count(a)) << a;
}

}  // namespace

TEST(OpenEveryKindGui, EachSampleKindOpensThroughTheProgramsOwnInput) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::vector<Case> cases = {
      {"pst", *samples / "pst/npm-pst-extractor/enron.pst", Kind::Store},
      {"ost-4k", *samples / "ost/npm-pst-extractor/pstextractortest@outlook.com.ost", Kind::Store},
      {"msg", *samples / "msg/aspose/Message1.msg", Kind::Single},
      {"eml", *samples / "eml/hunnysoft/m1010.eml", Kind::Single},
      {"olm", *samples / "olm/aspose/SampleOLM.olm", Kind::Archive},
      {"folder", *samples / "eml/hunnysoft", Kind::Folder},
  };
  halvoren::testing::TempDir scratch;
  const fs::path mtnman = *samples / "ost/npm-pst-extractor/mtnman1965@outlook.com.ost";
  if (fs::exists(mtnman))
    if (auto copy = first_leaf_damaged_copy(mtnman, scratch.path()))
      cases.push_back({"ost-4k-first-leaf-damaged", *copy, Kind::Store,
                       "WARNING: 1 B-tree page(s) were unreadable and skipped - enumeration is PARTIAL; see the "
                       "diagnostics pane."});
  std::erase_if(cases, [](const Case& c) { return !fs::exists(c.path); });
  if (cases.empty()) GTEST_SKIP() << "none of the sample files is there";
  std::vector<halvoren::testing::EvidenceSnapshot> snaps;
  for (const auto& c : cases)
    if (fs::is_regular_file(c.path)) snaps.push_back(halvoren::testing::EvidenceSnapshot::take(c.path));

  store_views::testing::WindowTestEnv env;
  std::vector<std::string> shown, context_failures;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    browser::OpenEvidence& ev = app.context().store();
    const feature_links::StoreReading& rd = d.store_reading();
    loose::LooseSession& s = app.context().loose();
    for (const Case& c : cases) {
      const auto bound_before = custody::run_custody().sink().bound_generation();
      // Ctrl+O (Ctrl+Shift+O for a folder) and the dialog's answer.
      if (c.kind == Kind::Folder) d.open_folder(c.path);
      else d.open_file(c.path);
      // Opened: a store's first folder that holds messages, a folder's or
      // archive's first message (its Scan how? answered "Recursive").
      bool opened = false;
      if (c.kind == Kind::Store) {
        opened = d.wait_for([&] {
          return ev.path == c.path && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx;
        });
        if (opened)
          for (std::size_t i = 0; i < ev.folders.size(); ++i) {
            if (ev.folders[i].message_count.value_or(0) == 0) continue;
            browser::open_evidence_folder(ev, i, &custody::run_custody().sink());
            break;
          }
      } else if (c.kind == Kind::Single) {
        opened = d.wait_for([&] { return s.single && s.single->path == c.path; });
      } else {
        opened = d.wait_for([&] { return s.pending_email_folder || (s.folder && s.folder->root == c.path); });
        if (opened) d.wait_loose_read();
        if (!s.filter.visible.empty()) loose::select_email(s, s.filter.visible.front());
      }
      if (!opened) continue;  // it never opened: counted below
      // A message shown.
      const bool selected = d.wait_for([&] {
        if (c.kind != Kind::Store) return c.kind == Kind::Single || (s.opened && s.opened->message);
        if (!ev.view.loading && !ev.view.message_rows.empty() && !ev.view.selected_message) {
          ev.view.selected_message = 0;
          ev.view.open_request = 0;
        }
        return rd.viewer.message() && !rd.load;
      });
      if (!selected) continue;
      // Its evidence hash known and its custody log bound before the next
      // open: evidence closed before its hash keeps no log of its own.
      if (!d.wait_for([&] {
            const auto now = custody::run_custody().sink().bound_generation();
            return now && (!bound_before || *now > *bound_before);
          }))
        context_failures.push_back(c.name + ": custody log never bound");
      d.frames(3);
      d.screenshot("open-kind-" + c.name);
      shown.push_back(c.name);
      // What the window shows is the evidence context's: its kind, and a
      // worker's source of it gives folders and messages.
      const evidence::SourceKind want = c.kind == Kind::Store    ? evidence::SourceKind::PstStore
                                        : c.kind == Kind::Single ? evidence::SourceKind::SingleMessage
                                        : c.kind == Kind::Archive ? evidence::SourceKind::OlmArchive
                                                                  : evidence::SourceKind::LooseFolder;
      if (app.context().kind() != want) context_failures.push_back(c.name + ": another kind");
      if (app.state().error_text != c.error)
        context_failures.push_back(c.name + ": error strip \"" + app.state().error_text + "\"");
      auto opener = app.context().source_opener();
      std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> source =
          std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::CannotOpen));
      if (opener) source = opener();
      if (!source) {
        context_failures.push_back(c.name + ": no source");
      } else {
        const auto walked = evidence::walk_messages(**source, {}, platform::CancelFlag());
        if ((*source)->folders().empty() || walked.messages == 0) context_failures.push_back(c.name + ": empty source");
      }
    }
  }, 40000);
  EXPECT_EQ(code, 0);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.name);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(context_failures, std::vector<std::string>{});
  for (auto& s : snaps) s.expect_unchanged();
  expect_custody_times_in_order(cases.size());
}
