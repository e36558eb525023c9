// The carving methods in the running program under Xvfb, driven by the
// program's own input: archives opened with Ctrl+O, DATA RECOVERY clicked
// on the rail, the run over the program's own method table. The B-tree
// zombie hunt's line is in the breakdown; on a writer-built store whose
// folder lost its index entry its orphans are rows of the table, and the
// details of one name its node and the lost parent; on real archives of
// both page sizes the orphans are those the node database's own walk of
// the tree gives. The unallocated-space scrape's line is there too; on the
// real OST every header block it carves holds a subject the peer
// (pffexport -m all) exports from the same archive, and the details of one
// of its rows name its offset. The compressed-RTF carve's line is there;
// on the real OST every stored RTF stream that lies in one block is among
// its items, with the bytes python3-pypff reads. The heap-on-node carve's
// line is there; on the real OST each subject pffexport -m recovered finds
// is carried by the run's items at least as often (or is a known
// difference). No method says it is not in this build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "lib/integrity/custody_log.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/recovery/core/recovery_feature.hpp"
#include "src/features/recovery/tests/recovery_steps.hpp"
#include "src/features/recovery/view/recovery_window.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/recovery/texts.hpp"
#include "src/recovery_methods/tests/heap_peer.hpp"
#include "src/recovery_methods/tests/rtf_peer.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using recovery::RecoveryMethod;
using recovery_feature::testing::feature;
using recovery_feature::testing::window_titled;

namespace {

// "Orphan NBT node (…)" of every node the node database reads whose parent
// is not among the nodes it reads.
std::optional<std::multiset<std::string>> peer_orphans(const fs::path& path) {
  auto f = ndb::open_pst_file(path);
  if (!f) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> nodes;
  if (!(*f)->walk_btrees(
          [&](const ndb::NodeBTreeEntry& n) -> ndb::IoResult<void> {
            nodes.push_back({n.nid.value, n.parent ? n.parent->value : 0});
            return {};
          },
          [](const ndb::BlockBTreeEntry&) -> ndb::IoResult<void> { return {}; }))
    return std::nullopt;
  std::set<std::uint32_t> nids;
  for (const auto& n : nodes) nids.insert(n.first);
  std::multiset<std::string> out;
  char text[96];
  for (const auto& [nid, parent] : nodes)
    if (parent != 0 && !nids.contains(parent)) {
      std::snprintf(text, sizeof text, "Orphan NBT node (NID 0x%08x, parent NID 0x%08x not in tree)", nid, parent);
      out.insert(text);
    }
  return out;
}

// Every file pffexport writes for `archive` (-m all: live and recovered
// items), read whole into one text; absent when it does not run.
std::optional<std::string> pffexport_text(const fs::path& archive, const fs::path& dir) {
  const fs::path target = dir / "pff";
  const std::string cmd = "pffexport -q -m all -t '" + target.string() + "' '" + archive.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::string all;
  for (const fs::path& root : {fs::path(target.string() + ".export"), fs::path(target.string() + ".recovered")}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
      }
  }
  fs::remove_all(target.string() + ".export");
  fs::remove_all(target.string() + ".recovered");
  return all;
}

}  // namespace

TEST(RecoveryMethodsInProgram, TheZombieHuntRunsFromDataRecoveryOnWriterBuiltAndRealArchives) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (env.dir() / "xdg").string()};
  // A writer-built store of 200 messages, 50 of them deleted (their blocks
  // written, named by no B-tree and no contents table), and a folder "Lost"
  // whose node entry is left out of the index: its messages hang below
  // nothing.
  const fs::path lost_store = env.dir() / "deleted-and-lost.pst";
  std::uint32_t lost = 0;
  std::set<std::string> deleted_subjects;
  {
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    for (int i = 0; i < 200; ++i) {
      const bool gone = i % 4 == 3;
      const std::string subject = (gone ? "Deleted message " : "Kept message ") + std::to_string(i);
      const writer::MessageSpec spec{.subject = subject,
                                     .sender_name = "Sender " + std::to_string(i % 9),
                                     .sender_email = "sender@example.org",
                                     .body_text = "Body of " + subject,
                                     .delivery_time = 132500000000000000ull + 600000000ull * static_cast<std::uint64_t>(i)};
      if (gone) {
        fx.deleted_message(inbox, spec);
        deleted_subjects.insert(subject);
      } else {
        fx.message(inbox, spec);
      }
    }
    lost = fx.folder("Lost");
    for (int i = 0; i < 3; ++i) fx.message(lost, {.subject = "Below the lost folder " + std::to_string(i)});
    fx.leave_out_of_index(lost);
    fx.save(lost_store);
  }
  struct Case {
    fs::path path;
    std::string shot;
  };
  std::vector<Case> cases{{lost_store, "recovery-methods-lost-folder.png"}};
  if (const auto samples = halvoren::testing::samples_dir()) {
    for (const char* f : {"ost/aspose/SampleOstFile.ost", "ost/npm-pst-extractor/mtnman1965@outlook.com.ost"})
      if (fs::exists(*samples / f))
        cases.push_back({*samples / f, std::string("recovery-methods-") + fs::path(f).stem().string() + ".png"});
  }
  if (cases.size() < 3) std::cout << "sample archives absent: only the writer-built store is run\n";
  std::vector<std::multiset<std::string>> peers;
  std::vector<halvoren::testing::EvidenceSnapshot> snaps;
  for (const auto& c : cases) {
    const auto p = peer_orphans(c.path);
    ASSERT_TRUE(p) << c.path;
    peers.push_back(*p);
    snaps.push_back(halvoren::testing::EvidenceSnapshot::take(c.path));
  }
  ASSERT_FALSE(peers[0].empty());

  const std::string title = "Halvoren · Data Recovery";
  std::vector<std::multiset<std::string>> orphans(cases.size());
  std::vector<std::vector<std::string>> not_run(cases.size());
  std::vector<bool> line_drawn(cases.size(), false), scrape_line_drawn(cases.size(), false),
      rtf_line_drawn(cases.size(), false), heap_line_drawn(cases.size(), false);
  std::vector<recovery::RecoveredItemList> results(cases.size());
  // The subjects of the header blocks the scrape carved, per case.
  std::vector<std::vector<std::string>> carved_subjects(cases.size());
  std::string details, scrape_details;
  std::uint64_t scrape_detail_offset = 0;
  std::string deleted_details;
  std::optional<recovery::RecoveredItem> deleted_item;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "recovery-methods-stuck";
  auto spot = [&](const std::string& id, bool child) { return recovery_feature::testing::spot_in(d, id, child); };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = feature(app);
    // The table's selection walked to visible row `pos`: a click on the
    // first row gives the table the keyboard, then Down (or Up) moves the
    // selection, and the details with it; once the row's details are shown
    // the screenshot `shot` is saved.
    auto walk_to_row = [&](SDL_Window* w, std::size_t pos, const std::string& shot) {
      const std::size_t want = f.window.rows.visible[pos];
      d.on_program_thread([&] { SDL_SetWindowSize(w, 1400, 900); });
      const auto& sel = f.window.selection.selected;
      d.click_spot_until(w, [&] { return spot("recovery_row_0", true); }, "the table took no selection",
                         [&] { return sel.has_value(); }, 3000);
      for (int tries = 0; *sel != pos; ++tries) {
        if (tries > 3000) d.stop("the arrow keys did not reach the row");
        d.key(*sel < pos ? SDL_SCANCODE_DOWN : SDL_SCANCODE_UP, w);
      }
      d.wait_until("the row's details are not shown", [&] { return f.window.detail_item == want; }, 3000);
      d.screenshot(shot, recovery_feature::kRecoveryWindowKey);
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const fs::path path = cases[n].path;
      // Opened with Ctrl+O.
      d.open_file(path);
      d.wait_until("did not open: " + path.filename().string(), [&] {
        const auto& ev = app.context().store();
        return ev.path == path && !ev.index_rx &&
               (ev.state == browser::PstOpenState::StoreOpen || ev.state == browser::PstOpenState::ModernOstOpen) &&
               !ev.recovery_window_open && !f.last_result;
      }, std::chrono::seconds(300));
      // DATA RECOVERY runs.
      recovery_feature::testing::click_data_recovery(d, "data recovery did not run: " + path.filename().string(), [&] {
        return window_titled(d.host(), title) && !f.running && f.last_result;
      });
      SDL_Window* w = window_titled(d.host(), title);
      d.on_program_thread([&] {
        SDL_SetWindowSize(w, 1400, 900);
        SDL_SetWindowPosition(w, 480, 80);
      });
      d.frames(20);
      d.screenshot(cases[n].shot.substr(0, cases[n].shot.size() - 4), recovery_feature::kRecoveryWindowKey);
      // "{label} · {count} items" of a method in the breakdown.
      auto line_of = [&](RecoveryMethod method, const char* label) {
        std::uint64_t count = 0;
        for (const auto& [m, c] : f.last_result->method_counts)
          if (m == method) count = c;
        return spot(uicore::translate_fill("{p0} · {count} items", {{"p0", label}, {"count", std::to_string(count)}}),
                    true)
            .has_value();
      };
      line_drawn[n] = line_of(RecoveryMethod::BTreeZombieHunt, "B-tree zombie hunt");
      scrape_line_drawn[n] = line_of(RecoveryMethod::UnallocatedSpaceScrape, "Unallocated-space scrape");
      rtf_line_drawn[n] = line_of(RecoveryMethod::CompressedRtfCarving, "Compressed-RTF carving");
      heap_line_drawn[n] = line_of(RecoveryMethod::HeapOnNodeCarving, "Heap-on-Node carving");
      results[n] = f.last_result->items;
      for (const auto& i : f.last_result->items) {
        if (i.method == RecoveryMethod::UnallocatedSpaceScrape && i.fields.headers_blob && i.fields.subject)
          carved_subjects[n].push_back(std::string(*i.fields.subject));
        if (i.method == RecoveryMethod::BTreeZombieHunt) orphans[n].insert(i.note.value_or(""));
        if (i.note && i.note->ends_with("DID NOT RUN: this method is not in this build."))
          not_run[n].push_back(std::string(*i.note));
      }
      const auto& res = *f.last_result;
      // The visible position of the first row whose item `pick` takes.
      auto find_row = [&](const std::function<bool(const recovery::RecoveredItem&)>& pick) {
        std::optional<std::size_t> pos;
        d.wait_until("no such row is shown", [&] {
          for (std::size_t i = 0; i < f.window.rows.visible.size() && !pos; ++i)
            if (pick(res.items[f.window.rows.visible[i]])) pos = i;
          return pos.has_value();
        }, 3000);
        return *pos;
      };
      if (n == 0) {
        // An orphan row's details: an orphan carries no text, so it shows
        // with the low-quality fragments.
        d.click_spot_until(w, [&] { return spot("recovery_hide_switch", true); }, "the low-quality fragments stayed hidden",
                           [&] { return !f.window.hide_low_quality; }, 3000);
        const std::size_t pos =
            find_row([](const recovery::RecoveredItem& i) { return i.method == RecoveryMethod::BTreeZombieHunt; });
        walk_to_row(w, pos, "recovery-methods-orphan-details");
        details = recovery::recovered_item_details(res.items[f.window.rows.visible[pos]]);
      }
      if (cases[n].path.filename() == "SampleOstFile.ost") {
        // A carved header block's details.
        const std::size_t pos = find_row([](const recovery::RecoveredItem& i) {
          return i.method == RecoveryMethod::UnallocatedSpaceScrape && i.fields.headers_blob;
        });
        walk_to_row(w, pos, "recovery-methods-scrape-details");
        const auto& item = res.items[f.window.rows.visible[pos]];
        scrape_details = recovery::recovered_item_details(item);
        scrape_detail_offset = item.source_offset;
      }
      if (n == 0) {
        // A deleted message's details.
        const std::size_t pos = find_row([&](const recovery::RecoveredItem& i) {
          return i.fields.subject && deleted_subjects.contains(std::string(*i.fields.subject));
        });
        walk_to_row(w, pos, "recovery-methods-deleted-details");
        deleted_item = res.items[f.window.rows.visible[pos]];
        deleted_details = recovery::recovered_item_details(*deleted_item);
      }
    }
    all_done = true;
  }, 1000000);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  for (std::size_t n = 0; n < cases.size(); ++n) {
    EXPECT_EQ(orphans[n], peers[n]) << cases[n].path;
    EXPECT_TRUE(line_drawn[n]) << cases[n].path;
    EXPECT_TRUE(scrape_line_drawn[n]) << cases[n].path;
    EXPECT_TRUE(rtf_line_drawn[n]) << cases[n].path;
    EXPECT_TRUE(heap_line_drawn[n]) << cases[n].path;
    // Every method of the table is in this build.
    EXPECT_TRUE(not_run[n].empty()) << cases[n].path << ": " << ::testing::PrintToString(not_run[n]);
  }
  if (cases.size() > 1 && cases[1].path.filename() == "SampleOstFile.ost") {
    // The header blocks carved from the real OST are those of its messages'
    // headers and attached messages: each subject is in what the peer
    // exports from the same archive.
    const auto peer = pffexport_text(cases[1].path, env.dir());
    ASSERT_TRUE(peer) << "pffexport did not run";
    EXPECT_FALSE(carved_subjects[1].empty());
    // A block carved from a stored quoted-printable part keeps its "=3D"
    // escapes; the peer writes that part decoded.
    auto qp_decoded = [](const std::string& t) {
      std::string out;
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '=' && i + 2 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
          out += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += t[i];
        }
      }
      return out;
    };
    for (const auto& subject : carved_subjects[1])
      EXPECT_TRUE(peer->find(subject) != std::string::npos || peer->find(qp_decoded(subject)) != std::string::npos)
          << subject;
    // What the peer recovers, by subject, is carried by the run's items.
    const auto recovered = recovery_methods::testing::pffexport_recovered_subjects(cases[1].path, env.dir());
    ASSERT_TRUE(recovered) << "pffexport did not run";
    EXPECT_FALSE(recovered->empty());
    std::multiset<std::string> subjects;
    for (const auto& i : results[1])
      if (i.fields.subject) subjects.insert(std::string(*i.fields.subject));
    for (const auto& miss :
         recovery_methods::testing::subject_shortfalls("ost/aspose/SampleOstFile.ost", *recovered, subjects))
      ADD_FAILURE() << miss;
    // Every stored RTF stream is among the carve's items: one of one block
    // read back from its offset, a longer one joined from its blocks.
    const auto streams = recovery_methods::testing::pypff_rtf_streams(cases[1].path, env.dir());
    ASSERT_TRUE(streams) << "python3-pypff did not read " << cases[1].path;
    const auto carved = recovery_methods::testing::carved_streams(cases[1].path, results[1]);
    const auto joined = recovery_methods::testing::joined_streams(cases[1].path);
    std::size_t single_block = 0, multi_block = 0;
    for (const auto& want : *streams)
      if (want.size() <= recovery_methods::testing::kSingleBlockStream) {
        ++single_block;
        EXPECT_TRUE(carved.contains(want)) << "a stream of " << want.size() << " bytes is not among the items";
      } else {
        ++multi_block;
        const auto it = joined.find(want);
        EXPECT_TRUE(it != joined.end() && recovery_methods::testing::has_joined_item(results[1], it->second, want.size()))
            << "a stream of " << want.size() << " bytes in several blocks is not among the items";
      }
    EXPECT_GT(single_block, 0u);
    EXPECT_GT(multi_block, 0u);
    char offset[64];
    std::snprintf(offset, sizeof offset, "Source offset:  0x%08llx (%llu)", static_cast<unsigned long long>(scrape_detail_offset),
                  static_cast<unsigned long long>(scrape_detail_offset));
    EXPECT_NE(scrape_details.find("Method:         Unallocated-space scrape\n"), std::string::npos) << scrape_details;
    EXPECT_NE(scrape_details.find(offset), std::string::npos) << scrape_details;
    EXPECT_NE(scrape_details.find("Headers blob ("), std::string::npos) << scrape_details;
  }
  // Every deleted message of the writer-built store is among the run's
  // items, and the details of one name its offset.
  std::set<std::string> found_deleted;
  for (const auto& i : results[0])
    if (i.fields.subject && deleted_subjects.contains(std::string(*i.fields.subject))) found_deleted.insert(std::string(*i.fields.subject));
  EXPECT_EQ(found_deleted, deleted_subjects);
  ASSERT_TRUE(deleted_item);
  {
    char offset[64];
    std::snprintf(offset, sizeof offset, "Source offset:  0x%08llx (%llu)",
                  static_cast<unsigned long long>(deleted_item->source_offset),
                  static_cast<unsigned long long>(deleted_item->source_offset));
    EXPECT_NE(deleted_details.find(offset), std::string::npos) << deleted_details;
    EXPECT_NE(deleted_details.find("Subject:        " + std::string(*deleted_item->fields.subject) + "\n"), std::string::npos)
        << deleted_details;
    EXPECT_GT(deleted_item->source_offset, 0u);
  }
  char want[96];
  std::snprintf(want, sizeof want, "parent NID 0x%08x not in tree)", lost);
  EXPECT_NE(details.find("Method:         B-tree zombie hunt\n"), std::string::npos) << details;
  EXPECT_NE(details.find(want), std::string::npos) << details;
  for (const auto& s : snaps) s.expect_unchanged();
}

// An OLM archive whose ZIP directory was cut off (a copy of the real
// SampleOLM.olm made with Python's zipfile) opened with Ctrl+O: the index
// does not open, the status line says the salvage is being attempted, the
// listing job salvages the 22 messages from the raw bytes into the e-mail
// folder view under RECOVERED/ and the archive's own folders, the summary
// note is drawn, the selected message is read again from where it was
// found, and the
// custody log holds SALVAGE_OLM.
TEST(RecoveryMethodsInProgram, ADamagedOlmArchiveIsSalvagedWhenOpened) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  const fs::path olm = samples ? *samples / "olm/aspose/SampleOLM.olm" : fs::path();
  if (!samples || !fs::exists(olm)) GTEST_SKIP() << "olm/aspose/SampleOLM.olm is not in the samples";
  store_views::testing::WindowTestEnv env;
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (env.dir() / "xdg").string()};
  const fs::path cut = env.dir() / "SampleOLM-dircut.olm";
  {
    const fs::path script = env.dir() / "dircut.py";
    std::ofstream(script) << "import zipfile, sys\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "open(sys.argv[2], 'wb').write(open(sys.argv[1], 'rb').read()[:z.start_dir])\n";
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + olm.string() + "' '" + cut.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  const auto snap = halvoren::testing::EvidenceSnapshot::take(cut);
  const auto sample_snap = halvoren::testing::EvidenceSnapshot::take(olm);
  std::vector<std::string> statuses;
  std::vector<std::string> rel_paths, subjects;
  std::string note, key, drawn_note;
  std::size_t visible = 0;
  std::vector<std::string> drawn_rows;
  std::string opened_subject;
  bool opened_error = true, all_done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "recovery-methods-olm-stuck";
  d.each_frame = [&] {
    const std::string status = d.app().state().status_text.text();
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
  };
  const int code = d.run([&] {
    d.open_file(cut);
    const loose::LooseSession& s = d.app().context().loose();
    // Salvaged: the rows drawn, the selected message read again from where
    // the salvage found it.
    d.wait_until("the archive was not salvaged", [&] {
      if (!s.folder || !s.folder->done || !s.folder_is_olm) return false;
      if (d.frames_drawn() % 30 != 0) return false;
      for (const auto& it : d.items()) {
        if (it.id == "email_note:" + s.folder->note) drawn_note = s.folder->note;
        if (it.id.starts_with("email_row:")) drawn_rows.push_back(it.id.substr(10));
      }
      return !drawn_rows.empty() && s.opened;
    }, std::chrono::seconds(300));
    opened_subject = s.opened->message ? s.opened->message->subject : "";
    opened_error = s.opened->error.has_value();
    d.screenshot("recovery-methods-olm-salvage");
    for (const auto& e : s.folder->entries) {
      rel_paths.push_back(e.rel_path);
      subjects.push_back(e.parsed.subject);
    }
    note = s.folder->note;
    visible = s.filter.visible.size();
    if (auto k = loose::loose_evidence_key(s)) key = *k;
    all_done = true;
  }, 1000000);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  // The status said why, before the entries came.
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const std::string& s) {
    return s.starts_with("not a readable OLM container") && s.ends_with(" - attempting salvage");
  })) << ::testing::PrintToString(statuses);
  EXPECT_EQ(rel_paths.size(), 22u);
  EXPECT_EQ(visible, 22u);
  EXPECT_EQ(note, "Salvaged 22 message(s): 22 located, 0 carved, 0 member(s) cut short, 0 unreadable");
  EXPECT_EQ(drawn_note, note);
  // The rows drawn are salvaged entries.
  EXPECT_FALSE(drawn_rows.empty());
  for (const auto& r : drawn_rows) EXPECT_NE(std::find(rel_paths.begin(), rel_paths.end(), r), rel_paths.end()) << r;
  // The folders of the reference listing, under RECOVERED/.
  std::map<std::string, int> folders;
  for (const auto& p : rel_paths) {
    ASSERT_TRUE(p.starts_with("RECOVERED/Local/")) << p;
    const std::string folder = p.substr(16, p.rfind('/') - 16);
    ++folders[folder.starts_with("Deleted Items") ? std::string("Deleted Items/...") : folder];
  }
  EXPECT_EQ(folders, (std::map<std::string, int>{{"Outlook2 PST/Inbox", 6},
                                                 {"Outlook2 PST/Inbox/Custom Folder", 2},
                                                 {"Outlook2 PST/Sent Items", 6},
                                                 {"Deleted Items/...", 8}}));
  EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "(parse failed)"), 0);
  EXPECT_FALSE(opened_error);
  EXPECT_NE(std::find(subjects.begin(), subjects.end(), opened_subject), subjects.end()) << opened_subject;
  EXPECT_FALSE(opened_subject.empty());
  ASSERT_FALSE(key.empty());
  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) {
    std::ifstream in(p, std::ios::binary);
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("\tSALVAGE_OLM\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + cut.string() + "\tindex unreadable\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tFOLDER_MANIFEST\t"), std::string::npos) << log;
  EXPECT_EQ(log.find("\tOPEN_OLM\t"), std::string::npos) << log;
  snap.expect_unchanged();
  sample_snap.expect_unchanged();
}
