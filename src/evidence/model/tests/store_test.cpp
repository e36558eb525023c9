// The browser's open flow and store access over real stores: small ones
// written by the PST writer, and every sample archive through the open path
// (the comparison with libpff's folder trees is the evidence context's).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lib/integrity/custody_log.hpp"
#include "src/evidence/custody_sink.hpp"
#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/messaging/tests/libpff_tree.hpp"
#include "pst/messaging/tests/peer_text.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/evidence/model/pst_store.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren::browser;
namespace fs = std::filesystem;
namespace writer = halvoren::writer;

namespace {

// Runs frames until the open-time workers have reported.
void settle(OpenEvidence& ev, halvoren::evidence::CustodySink* log) {
  for (int i = 0; i < 2000 && (ev.hash_rx || ev.index_rx); ++i) {
    update_open_evidence(ev, log);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TEST(StoreOpen, PstRenamedOpensByContent) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  writer::FixtureStore fx;
  fx.display_name("Renamed");
  fx.message(fx.folder("Inbox"), {.subject = "kept"});
  for (const char* name : {"evidence.dat", "evidence"}) {
    const fs::path path = dir.path() / name;
    fx.save(path);
    auto snap = halvoren::testing::EvidenceSnapshot::take(path);
    halvoren::shell::JobBoard board;
    OpenEvidence ev;
    ev.jobs = &board;
    const auto route = open_evidence_path(ev, path, nullptr);
    wait_for_open(ev, nullptr);
    EXPECT_EQ(route.kind, EvidenceKind::PstOrOst);
    EXPECT_TRUE(route.by_content);
    ASSERT_EQ(ev.state, PstOpenState::StoreOpen) << ev.error_text().value_or("");
    const std::string ext = std::string(name) == "evidence" ? "(none)" : ".dat";
    EXPECT_EQ(ev.view.folder_status, fmt::format("Opened by content: the extension says {} · Opened · Renamed · {} folders",
                                                 ext, ev.folders.size()));
    snap.expect_unchanged();
  }
}

TEST(StoreOpen, FixtureTreeRowsAndThreeFrames) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  writer::FixtureStore fx;
  fx.display_name("Case 42");
  auto inbox = fx.folder("Inbox");
  auto projects = fx.folder("Projects", inbox);
  fx.folder("Archive", projects);
  fx.folder("Sync Issues");
  for (int i = 0; i < 5000; ++i) {
    fx.message(inbox, {.subject = fmt::format("Report {}", i),
                       .sender_name = "Alice",
                       .sender_email = "alice@example.com",
                       .display_to = "Bob",
                       .delivery_time = 130000000000000000ull + static_cast<std::uint64_t>(i) * 10000000ull});
  }
  fx.message(projects, {.subject = "\x01\x04Plan", .sender_name = "Carol"});
  const fs::path path = dir.path() / "EVIDENCE.PST";
  fx.save(path);
  auto snap = halvoren::testing::EvidenceSnapshot::take(path);

  halvoren::evidence::CustodySink log;
  halvoren::shell::JobBoard board;
  OpenEvidence ev;
  ev.jobs = &board;
  const auto route = open_evidence_path(ev, path, &log);
  wait_for_open(ev, &log);
  EXPECT_EQ(route.kind, EvidenceKind::PstOrOst);
  ASSERT_EQ(ev.state, PstOpenState::StoreOpen) << ev.error_text().value_or("");
  EXPECT_EQ(ev.store_label, "Case 42");
  std::vector<std::string> names;
  for (const auto& f : ev.folders) names.push_back(std::string(f.depth, ' ') + f.name);
  ASSERT_GE(names.size(), 4u);
  auto at = [&](const std::string& n) {
    auto it = std::find(names.begin(), names.end(), n);
    EXPECT_NE(it, names.end()) << n;
    return static_cast<std::size_t>(it - names.begin());
  };
  const std::size_t inbox_i = at("Inbox");
  const std::size_t projects_i = at(" Projects");
  EXPECT_EQ(at("  Archive"), projects_i + 1);
  EXPECT_EQ(ev.view.folder_status, fmt::format("Opened · Case 42 · {} folders", ev.folders.size()));
  EXPECT_TRUE(ev.expanded_folders.contains(inbox_i));

  settle(ev, &log);
  ASSERT_TRUE(ev.source_sha256);
  log.flush();
  EXPECT_EQ(log.log_key(), ev.source_sha256);
  EXPECT_EQ(ev.folders[inbox_i].message_count, 5000u);
  EXPECT_EQ(ev.folders[projects_i].message_count, 1u);
  EXPECT_EQ(ev.folder_of_message(*ev.view.folder_node_ids[projects_i].begin()), projects_i);

  // The rows are read on a worker: the list says so until they arrive, in
  // batches of 2,000, then 1,500.
  open_evidence_folder(ev, inbox_i, &log);
  EXPECT_TRUE(ev.view.message_rows.empty());
  EXPECT_EQ(ev.view.folder_status, "Inbox · Loading…");
  while (ev.view.message_rows.empty() && ev.view.loading) {
    update_open_evidence(ev, &log);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::size_t first = ev.view.message_rows.size();
  EXPECT_TRUE(first == 2000u || first == 3500u || first == 5000u) << first;
  if (first < 5000u) EXPECT_EQ(ev.view.folder_status, fmt::format("Inbox · loading {} of 5000 messages...", first));
  ev.view.selected_message = 17;
  const auto selected = ev.view.message_rows[17].node_id;
  // The writer's contents table carries the sender name; an address column
  // would be added in angle brackets.
  EXPECT_TRUE(ev.view.message_rows[0].sender.starts_with("Alice"));
  EXPECT_EQ(ev.view.message_rows[0].display_to, "Bob");
  wait_for_rows(ev, &log);
  EXPECT_EQ(ev.view.message_rows.size(), 5000u);
  EXPECT_EQ(ev.view.message_rows[*ev.view.selected_message].node_id, selected);
  EXPECT_EQ(ev.view.folder_status, "Inbox · 5000 messages");
  // Newest first.
  EXPECT_EQ(ev.view.message_rows.front().subject, "Report 4999");

  open_evidence_folder(ev, projects_i, &log);

  wait_for_rows(ev, &log);
  ASSERT_EQ(ev.view.message_rows.size(), 1u);
  EXPECT_EQ(ev.view.message_rows[0].subject, "Plan");
  EXPECT_EQ(ev.view.message_rows[0].sender, "Carol");

  // A jump from a result to a message of another folder.
  const auto target = *ev.view.folder_node_ids[inbox_i].begin();
  jump_to_result_message(ev, target, std::nullopt, &log);
  EXPECT_EQ(ev.view.selected_folder, inbox_i);
  ASSERT_TRUE(ev.view.open_request || ev.view.pending_message);
  jump_to_result_message(ev, 0x7FFFFFE4, std::nullopt, &log);
  EXPECT_EQ(ev.view.folder_status,
            "Could not locate message (node 2147483620) in any folder. It may have been deleted since the scan.");
  snap.expect_unchanged();
  EXPECT_EQ(log.refused(), 0u);
}

TEST(StoreOpen, ShortZipAndUnsupported) {
  halvoren::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  auto s = open_pst_store(write("s.pst", "!BDN"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "failed to fill whole buffer");
  EXPECT_TRUE(s.error().end_of_data);
  EXPECT_EQ(s.error().location, (halvoren::ndb::NdbLocation{halvoren::ndb::NdbStructure::Header, 0}));
  auto z = open_pst_store(write("z.pst", std::string("PK\x03\x04", 4) + std::string(60, 'x')));
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error().not_a_pst);

  halvoren::shell::JobBoard board;

  OpenEvidence ev;

  ev.jobs = &board;
  // An empty file is said to be empty, whatever its name.
  for (const char* name : {"empty.pst", "README"}) {
    open_evidence_path(ev, write(name, ""), nullptr);
    wait_for_open(ev, nullptr);
    EXPECT_EQ(ev.error_text(), "empty file (0 bytes)") << name;
    EXPECT_EQ(ev.view.folder_status, "empty file (0 bytes)") << name;
    EXPECT_EQ(ev.state, PstOpenState::None);
  }
  open_evidence_path(ev, write("archive.pst.bak", "x"), nullptr);
  wait_for_open(ev, nullptr);
  EXPECT_EQ(ev.error_text(), "Unsupported file type: .bak - expected .pst, .ost, .olm, .msg, or .eml");
  EXPECT_EQ(ev.view.folder_status, "Unsupported file type");

  // A .pst that holds something else: the report has its first bytes and
  // no detected-as line; no recovery starts on a file that does not claim
  // to be a PST.
  open_evidence_path(ev, write("other.pst", std::string(64, 'A')), nullptr);
  wait_for_open(ev, nullptr);
  ASSERT_EQ(ev.state, PstOpenState::Unreadable);
  ASSERT_TRUE(ev.unsupported_report);
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += "41";
  EXPECT_EQ(ev.unsupported_report->first_bytes_hex, hex);
  EXPECT_EQ(ev.unsupported_report->detected_as, "");
  // An mbox named .pst: detected as what the diagnosis says it is.
  open_evidence_path(ev, write("mail.pst", "From a@example.org Mon Jan  1 00:00:00 2024\nSubject: x\n\nbody\n"), nullptr);
  wait_for_open(ev, nullptr);
  ASSERT_TRUE(ev.unsupported_report);
  EXPECT_EQ(ev.unsupported_report->diagnosis, "This is an mbox file, not a PST.");
  EXPECT_EQ(ev.unsupported_report->detected_as, "mbox (text that begins \"From \")");
  open_evidence_path(ev, write("other.pst", std::string(64, 'A')), nullptr);
  wait_for_open(ev, nullptr);
  // The newer layout's reader is not named for a file that is no PST at all.
  EXPECT_EQ(ev.unsupported_report->parser_error.find("modern-OST"), std::string::npos)
      << ev.unsupported_report->parser_error;
  EXPECT_FALSE(ev.recovery_requested);
  // Without the report window and recovery in the program, the texts say
  // what failed and point at neither.
  ASSERT_TRUE(ev.error);
  EXPECT_EQ(*ev.error_text(), "Cannot open " + (dir.path() / "other.pst").string() +
                                  ": not a PST or OST file: it does not begin with \"!BDN\"");
  EXPECT_EQ(ev.view.folder_status, "This file's structure could not be read.");
  ev.follow_ups = {.unsupported_report = true, .recovery = true, .salvage = true};
  open_evidence_path(ev, write("other.pst", std::string(64, 'A')), nullptr);
  wait_for_open(ev, nullptr);
  EXPECT_NE(ev.error_text()->find("REPORT UNSUPPORTED FILE TO HALVOREN"), std::string::npos);
  EXPECT_FALSE(ev.recovery_requested);
  EXPECT_EQ(ev.view.folder_status, "This file's structure could not be read.");
  // Content another reader knows is named in the report and the status; it
  // starts no recovery either.
  const struct {
    const char* name;
    std::string bytes;
    const char* said;
  } others[] = {
      {"mbox.pst", "From - Mon Jan 01 12:00:00 0001\nFrom: a@b.c\nSubject: s\n\nbody\n", "This is an mbox file, not a PST."},
      {"eml.pst", "From: a@b.c\r\nSubject: s\r\n\r\nbody\r\n", "This is an EML message, not a PST."},
      {"msg.pst", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(56, '\0'), "This is an MSG message, not a PST."},
      {"zip.pst", std::string("PK\x03\x04", 4) + std::string(60, '\0'), "This is a ZIP archive (an OLM archive is one), not a PST."},
  };
  for (const auto& o : others) {
    open_evidence_path(ev, write(o.name, o.bytes), nullptr);
    wait_for_open(ev, nullptr);
    ASSERT_TRUE(ev.unsupported_report) << o.name;
    EXPECT_EQ(ev.unsupported_report->diagnosis, o.said) << o.name;
    EXPECT_EQ(ev.view.folder_status, o.said) << o.name;
    EXPECT_FALSE(ev.recovery_requested) << o.name;
  }
  // A header that claims the PST layout and is damaged: recovery starts.
  open_evidence_path(ev, write("damaged.pst", std::string("!BDNxxxxSM\x0e\x00", 12) + std::string(500, 'x')), nullptr);
  wait_for_open(ev, nullptr);
  ASSERT_EQ(ev.state, PstOpenState::Unreadable);
  EXPECT_TRUE(ev.recovery_requested);
  EXPECT_EQ(ev.unsupported_report->diagnosis, "");
  EXPECT_EQ(ev.view.folder_status,
            "This file's structure could not be read. Recovering its messages from the raw bytes.");
  ev.recovery_requested = false;

  // A Unicode header whose B-trees are missing: a salvage candidate.
  std::string head = "!BDN";
  head += std::string(4, '\0');
  head += "SM";
  head += std::string("\x17\x00", 2);
  head += std::string(600, '\0');
  open_evidence_path(ev, write("damaged.pst", head), nullptr);
  wait_for_open(ev, nullptr);
  EXPECT_EQ(ev.state, PstOpenState::SalvageCandidate);
  EXPECT_EQ(ev.view.folder_status, "Damaged PST - salvage available. See the recovery panel.");
  // The header diagnosis decides: a root at offset 0 lies in the header
  // page, not in the file's pages, whatever the file's size.
  ASSERT_TRUE(ev.salvage_candidate);
  EXPECT_EQ(ev.salvage_candidate->disk_size, head.size());
  EXPECT_FALSE(ev.salvage_candidate->nbt_in_file);
  EXPECT_FALSE(ev.salvage_candidate->bbt_in_file);
  ev.follow_ups = {};
  open_evidence_path(ev, write("damaged.pst", head), nullptr);
  wait_for_open(ev, nullptr);
  EXPECT_EQ(ev.view.folder_status, "Damaged PST - it could not be opened, and salvage is not available in this build.");
  ASSERT_TRUE(ev.error);
  EXPECT_NE(ev.error_text()->find("damaged.pst: "), std::string::npos);
  EXPECT_EQ(detected_as_line(0x4D53, 14), "0x4D53 'SM' wVer=14 (ANSI PST, Outlook 97-2002)");

  // A folder becomes a pending scan.
  open_evidence_path(ev, dir.path(), nullptr);
  wait_for_open(ev, nullptr);
  EXPECT_EQ(ev.pending_email_scan, dir.path());
  EXPECT_EQ(ev.state, PstOpenState::None);
}

TEST(StoreOpen, SecondOpenDiscardsTheFirstFilesLateResults) {
  halvoren::testing::TempDir dir;
  auto make = [&](const std::string& name, int n) {
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    for (int i = 0; i < n; ++i) fx.message(inbox, {.subject = "m"});
    fx.save(dir.path() / name);
    return dir.path() / name;
  };
  const auto a = make("a.pst", 300);
  const auto b = make("b.pst", 3);
  halvoren::shell::JobBoard board;
  OpenEvidence ev;
  ev.jobs = &board;
  open_evidence_path(ev, a, nullptr);
  open_evidence_path(ev, b, nullptr);
  wait_for_open(ev, nullptr);
  settle(ev, nullptr);
  ASSERT_EQ(ev.state, PstOpenState::StoreOpen);
  std::size_t inbox = ev.folders.size();
  for (std::size_t i = 0; i < ev.folders.size(); ++i)
    if (ev.folders[i].name == "Inbox") inbox = i;
  ASSERT_LT(inbox, ev.folders.size());
  EXPECT_EQ(ev.folders[inbox].message_count, 3u);
  EXPECT_EQ(ev.view.folder_node_ids[inbox].size(), 3u);
}

// The damaged sample whose header checksum does not match, through the main
// window's open path: the examiner's words, then the field and the value
// the node-database tests know for it.
TEST(StoreSamples, DamagedHeaderChecksumInTheExaminersWords) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path p = *dir / "pst/aspose/damaged/AddingBulkMessagesWithImprovedPerformance.pst";
  if (!fs::exists(p)) GTEST_SKIP() << p << " is not in the samples";
  halvoren::shell::JobBoard board;
  OpenEvidence ev;
  ev.jobs = &board;
  open_evidence_path(ev, p, nullptr);
  wait_for_open(ev, nullptr);
  settle(ev, nullptr);
  ASSERT_TRUE(ev.error);
  EXPECT_EQ(*ev.error_text(), "Cannot open " + p.string() +
                                  ": The file's header is damaged (its checksum does not match).\n"
                                  "Header field dwCRCPartial: 0x424C6DB2");
}

// The copy of Outlook-1.2MB.pst whose header's index references are one
// lower than their pages (libpff and readpst refuse it): it opens, and says
// so for both trees, on screen and in its custody log, with the ids the
// file's bytes hold (read by Python from the header's references and the
// pages' trailers); the intact original says nothing.
TEST(StoreSamples, HeaderReferencesOneLowerThanTheirPages) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv env("APPDATA", (tmp.path() / "roaming").string());
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", (tmp.path() / "local").string());
  struct Case {
    const char* rel;
    std::size_t warnings;
  };
  for (const Case c : {Case{"pst/aspose/damaged/Outlook-noroot.pst", 2}, Case{"pst/aspose/Outlook-1.2MB.pst", 0}}) {
    const fs::path p = *dir / c.rel;
    if (!fs::exists(p)) continue;
    SCOPED_TRACE(c.rel);
    // The Unicode header's BREFNBT and BREFBBT (bid, ib) at 0xD8 and 0xE8,
    // and the bid in the trailer of the 512-byte page each points at.
    const auto peer = halvoren::testing::python_json(R"(
import sys, json, struct
b = open(sys.argv[1], 'rb').read()
out = []
for at, tree in ((0xD8, 'node'), (0xE8, 'block')):
    bid, ib = struct.unpack_from('<QQ', b, at)
    page = struct.unpack_from('<Q', b, ib + 504)[0]
    if page != bid:
        out.append('index_references_inconsistent tree=%s header_bid=0x%X page_bid=0x%X' % (tree, bid, page))
print(json.dumps(out))
)",
                                                     {p.string()});
    halvoren::evidence::CustodySink log;
    halvoren::shell::JobBoard board;
    OpenEvidence ev;
    ev.jobs = &board;
    open_evidence_path(ev, p, &log);
    wait_for_open(ev, &log);
    settle(ev, &log);
    ASSERT_TRUE(ev.source_sha256);
    log.flush();
    std::string custody;
    for (const auto& seg : halvoren::integrity::custody_segment_paths(*ev.source_sha256)) {
      std::ifstream in(seg);
      custody += std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> logged;
    for (std::size_t at = custody.find("\tHEADER_WARNING\t"); at != std::string::npos;
         at = custody.find("\tHEADER_WARNING\t", at + 1)) {
      const std::size_t end = custody.find('\n', at);
      const std::string line = custody.substr(at, end - at);
      logged.push_back(line.substr(line.rfind('\t') + 1));
    }
    if (peer) {
      std::vector<std::string> theirs;
      for (const auto& t : *peer) theirs.push_back(t.get<std::string>());
      EXPECT_EQ(logged, theirs) << custody;
    }
    EXPECT_EQ(logged.size(), c.warnings);
    ASSERT_EQ(ev.state, PstOpenState::StoreOpen);
    EXPECT_FALSE(ev.folders.empty());
    ASSERT_EQ(ev.header_warnings.size(), c.warnings);
    for (const auto& w : ev.header_warnings) {
      EXPECT_EQ(w.kind, halvoren::ndb::HeaderWarningKind::IndexReferencesInconsistent);
      EXPECT_EQ(w.header_bid + 1, w.page_bid);
    }
    if (c.warnings)
      EXPECT_EQ(header_warning_texts(ev.header_warnings)[0],
                "The header's index references are inconsistent; the index was found by its pages.");
  }
}

// Every sample through the main window's own open path: it opens as a store
// or as the newer OST layout (or is refused clearly), is hashed, and the
// counts the index gives every folder equal the rows its list reads.
TEST(StoreSamples, OpenPathIndexAndListAgree) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  int stores = 0;
  for (const auto& e : fs::recursive_directory_iterator(*dir)) {
    const auto ext = evidence_extension(e.path());
    if (!e.is_regular_file() || (ext != "pst" && ext != "ost")) continue;
    SCOPED_TRACE(e.path().string());
    auto snap = halvoren::testing::EvidenceSnapshot::take(e.path());
    halvoren::shell::JobBoard board;
    OpenEvidence ev;
    ev.jobs = &board;
    open_evidence_path(ev, e.path(), nullptr);
    wait_for_open(ev, nullptr);
    settle(ev, nullptr);
    EXPECT_TRUE(ev.source_sha256.has_value());
    EXPECT_NE(ev.state, PstOpenState::None);
    if (ev.state == PstOpenState::StoreOpen) {
      ++stores;
      // A sound archive's header agrees with its file (a damaged sample's
      // warnings are checked on their own).
      const auto rel = fs::relative(e.path(), *dir).string();
      if (rel.find("damaged/") == std::string::npos)
        for (const auto& w : header_warning_texts(ev.header_warnings)) ADD_FAILURE() << "HEADER WARNING " << rel << ": " << w;
      for (std::size_t i = 0; i < ev.folders.size(); ++i) {
        if (ev.folders[i].first_listing) continue;
        const auto indexed = ev.folders[i].message_count;
        open_evidence_folder(ev, i, nullptr);
        wait_for_rows(ev, nullptr);
        while (update_open_evidence(ev, nullptr)) {
        }
        if (indexed) {
          EXPECT_EQ(*indexed, ev.view.decoded_rows) << ev.folders[i].name;
          EXPECT_EQ(ev.folders[i].message_count, indexed) << ev.folders[i].name;
        }
        EXPECT_EQ(ev.view.unreadable_rows, 0u) << ev.folders[i].name;
      }
    }
    snap.expect_unchanged();
  }
  EXPECT_GT(stores, 20);
}

TEST(StoreOpen, CustodyEventsGoToTheLogOfTheirEvidence) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", (dir.path() / "roaming").string());
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", (dir.path() / "local").string());  // the custody key
  auto make = [&](const std::string& name, const std::string& folder) {
    writer::FixtureStore fx;
    fx.message(fx.folder(folder), {.subject = "m"});
    fx.save(dir.path() / name);
    return dir.path() / name;
  };
  const auto a = make("a.pst", "Alpha");
  const auto b = make("b.pst", "Beta");
  halvoren::evidence::CustodySink log;
  halvoren::shell::JobBoard board;
  OpenEvidence ev;
  ev.jobs = &board;
  auto folder_named = [&](const std::string& n) {
    for (std::size_t i = 0; i < ev.folders.size(); ++i)
      if (ev.folders[i].name == n) return i;
    return ev.folders.size();
  };
  open_evidence_path(ev, a, &log);
  wait_for_open(ev, &log);
  settle(ev, &log);
  const std::string key_a = *ev.source_sha256;
  open_evidence_folder(ev, folder_named("Alpha"), &log);
  wait_for_rows(ev, &log);

  // B's folder may be opened before B's hash has bound the log, which is
  // then still bound to A: the event waits for B's log either way.
  open_evidence_path(ev, b, &log);
  wait_for_open(ev, &log);
  open_evidence_folder(ev, folder_named("Beta"), &log);
  wait_for_rows(ev, &log);
  EXPECT_LE(log.held(), 1u);
  settle(ev, &log);
  const std::string key_b = *ev.source_sha256;
  log.flush();
  EXPECT_EQ(log.held(), 0u);
  auto read_log = [](const std::string& key) {
    std::string all;
    for (const auto& p : halvoren::integrity::custody_segment_paths(key)) {
      std::ifstream in(p);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  };
  const std::string log_a = read_log(key_a);
  const std::string log_b = read_log(key_b);
  EXPECT_NE(log_a.find("VIEW_FOLDER\t"), std::string::npos);
  EXPECT_NE(log_a.find("Alpha"), std::string::npos);
  EXPECT_EQ(log_a.find("Beta"), std::string::npos);
  EXPECT_NE(log_b.find("Beta"), std::string::npos);
  EXPECT_LT(log_b.find("OPEN_FILE"), log_b.find("Beta"));
  // A's log ends with its last line, then its seal; nothing of A is in B's.
  ASSERT_NE(log_a.find("FINALIZE"), std::string::npos) << log_a;
  EXPECT_LT(log_a.rfind("VIEW_FOLDER"), log_a.find("FINALIZE"));
  EXPECT_NE(log_a.find("SIGNATURE: "), std::string::npos);
  EXPECT_EQ(log_b.find("Alpha"), std::string::npos);
  EXPECT_EQ(log.refused(), 0u);
}

// When opening the next file rebinds the log and the old file's log cannot
// be sealed (its segment is no longer a file), the failure is kept on the
// open evidence and shown after the status text, not dropped.
TEST(StoreOpen, FailedSealOfThePreviousLogIsShown) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", (dir.path() / "roaming").string());
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", (dir.path() / "local").string());  // the custody key
  auto make = [&](const std::string& name) {
    writer::FixtureStore fx;
    fx.message(fx.folder(name), {.subject = "m"});
    fx.save(dir.path() / (name + ".pst"));
    return dir.path() / (name + ".pst");
  };
  const auto a = make("a");
  const auto b = make("b");
  halvoren::evidence::CustodySink log;
  halvoren::shell::JobBoard board;
  OpenEvidence ev;
  ev.jobs = &board;
  open_evidence_path(ev, a, &log);
  wait_for_open(ev, &log);
  settle(ev, &log);
  ASSERT_TRUE(ev.source_sha256);
  log.flush();  // the hash's bind has made the first file's segment by now
  EXPECT_FALSE(ev.custody_error);
  EXPECT_EQ(evidence_status_line(ev, "Inbox"), "Inbox");
  const auto segment = halvoren::integrity::current_custody_segment(*ev.source_sha256);
  ASSERT_TRUE(segment);
  fs::remove(*segment);
  fs::create_directory(*segment);

  open_evidence_path(ev, b, &log);

  wait_for_open(ev, &log);
  settle(ev, &log);
  ASSERT_TRUE(ev.source_sha256);
  log.flush();
  EXPECT_EQ(log.log_key(), ev.source_sha256);  // the new file's log is bound all the same
  update_open_evidence(ev, &log);  // the sink's writer has sealed (or failed to seal) by now
  ASSERT_TRUE(ev.custody_error);
  EXPECT_TRUE(ev.custody_error->starts_with("The previous evidence file's custody log could not be sealed: "))
      << *ev.custody_error;
  EXPECT_EQ(evidence_status_line(ev, "Inbox"), "Inbox · " + *ev.custody_error);
  EXPECT_EQ(evidence_status_line(ev, ""), *ev.custody_error);
}

// Damaged copies of a store go through the whole open path without a crash
// or a hang, and every folder either lists its rows or says it was not read.
TEST(StoreOpen, DamagedCopiesOpenOrFailClearly) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  auto inbox = fx.folder("Inbox");
  auto sub = fx.folder("Sub", inbox);
  for (int i = 0; i < 40; ++i) fx.message(i % 2 ? inbox : sub, {.subject = fmt::format("S{}", i), .body_text = "b"});
  const auto image = fx.image();
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int opened = 0;
  for (int round = 0; round < 40; ++round) {
    auto bytes = image;
    // Mostly past the header, so the store opens and its pages are damaged.
    const std::size_t from = round % 8 == 0 ? 0 : 1024;
    for (int k = 0; k < 8; ++k)
      bytes[from + next() % (bytes.size() - from)] ^= static_cast<std::uint8_t>(1u + next() % 255u);
    if (round % 5 == 4) bytes.resize(next() % bytes.size());
    const auto p = dir.path() / fmt::format("damaged{}.pst", round);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    halvoren::shell::JobBoard board;
    OpenEvidence ev;
    ev.jobs = &board;
    open_evidence_path(ev, p, nullptr);
    wait_for_open(ev, nullptr);
    settle(ev, nullptr);
    EXPECT_NE(ev.state, PstOpenState::None) << round;
    opened += ev.state == PstOpenState::StoreOpen;
    for (std::size_t i = 0; i < ev.folders.size(); ++i) {
      open_evidence_folder(ev, i, nullptr);
      wait_for_rows(ev, nullptr);
      int frames = 0;
      while (update_open_evidence(ev, nullptr)) ASSERT_LT(++frames, 1000) << round;
      EXPECT_FALSE(ev.view.folder_status.empty()) << round;
    }
  }
  EXPECT_GT(opened, 10);
}

// The newer OST layout (4 KB pages) is read by the same stack as every
// PST: it opens as a store with its folders in the panes, is hashed, and
// its folder rows are read like any other.
TEST(StoreOpen, NewerOstLayoutOpensAsAStore) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path ost = *dir / "ost/npm-pst-extractor/pstextractortest@outlook.com.ost";
  if (!fs::exists(ost)) GTEST_SKIP() << "sample missing: " << ost;
  auto snap = halvoren::testing::EvidenceSnapshot::take(ost);
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv env("APPDATA", tmp.path().string());
  halvoren::evidence::CustodySink log;
  halvoren::shell::JobBoard board;
  OpenEvidence ev;
  ev.jobs = &board;
  const auto route = open_evidence_path(ev, ost, &log);
  wait_for_open(ev, &log);
  EXPECT_EQ(route.kind, EvidenceKind::PstOrOst);
  ASSERT_EQ(ev.state, PstOpenState::StoreOpen) << ev.error_text().value_or("");
  ASSERT_TRUE(ev.store);
  EXPECT_EQ(ev.store->kind, StoreKind::Unicode4k);
  EXPECT_FALSE(ev.folders.empty());
  std::uint64_t rows = 0;
  for (std::size_t i = 0; i < ev.folders.size(); ++i) {
    open_evidence_folder(ev, i, &log);
    wait_for_rows(ev, &log);
    rows += ev.view.message_rows.size();
  }
  EXPECT_GT(rows, 0u);
  settle(ev, &log);
  EXPECT_TRUE(ev.source_sha256);
  close_evidence(ev);
  snap.expect_unchanged();
}

namespace {

std::uint64_t get64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
void set64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The Unicode header's two CRCs after an edit.
void fix_header_crcs(std::vector<std::uint8_t>& b) {
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(4, halvoren::ndb::compute_pst_crc(0, std::span<const std::uint8_t>(b.data() + 8, 471)));
  put32(524, halvoren::ndb::compute_pst_crc(0, std::span<const std::uint8_t>(b.data() + 8, 516)));
}

}  // namespace

// A header that says more than its file bears out opens with a warning
// that says what; a file cut inside a structure, or one that is no PST,
// says so where its error is drawn.
TEST(StoreOpen, HeaderWarningsAndWhereTheFileEnds) {
  constexpr std::size_t kFileEof = 180 + 4, kNbtBid = 180 + 36, kNbtIb = 180 + 44;
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  auto inbox = fx.folder("Inbox");
  for (int i = 0; i < 5; ++i) fx.message(inbox, {.subject = fmt::format("S{}", i), .body_text = "b"});
  const auto image = fx.image();
  auto save = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    return p;
  };
  halvoren::shell::JobBoard board;
  auto open = [&](const fs::path& p) {
    auto ev = std::make_unique<OpenEvidence>();
    ev->jobs = &board;
    open_evidence_path(*ev, p, nullptr);
    wait_for_open(*ev, nullptr);
    settle(*ev, nullptr);
    return ev;
  };
  {
    SCOPED_TRACE("intact");
    auto ev = open(save("intact.pst", image));
    ASSERT_EQ(ev->state, PstOpenState::StoreOpen);
    EXPECT_TRUE(ev->header_warnings.empty());
  }
  {
    SCOPED_TRACE("ibFileEof beyond the end");
    auto bytes = image;
    set64(bytes, kFileEof, image.size() + 8192);
    fix_header_crcs(bytes);
    auto ev = open(save("short.pst", bytes));
    ASSERT_EQ(ev->state, PstOpenState::StoreOpen);
    ASSERT_EQ(ev->header_warnings.size(), 1u);
    EXPECT_EQ(ev->header_warnings[0].kind, halvoren::ndb::HeaderWarningKind::FileShorterThanHeader);
    EXPECT_EQ(header_warning_texts(ev->header_warnings),
              std::vector<std::string>{fmt::format(
                  "The file is shorter than its header says ({} of {} bytes): parts may be missing.", image.size(),
                  image.size() + 8192)});
    EXPECT_FALSE(ev->folders.empty());
  }
  {
    SCOPED_TRACE("a wrong block id in the header's NBT reference");
    auto bytes = image;
    set64(bytes, kNbtBid, get64(image, kNbtBid) + 4);
    fix_header_crcs(bytes);
    auto ev = open(save("bref.pst", bytes));
    ASSERT_EQ(ev->state, PstOpenState::StoreOpen);
    ASSERT_EQ(ev->header_warnings.size(), 1u);
    EXPECT_EQ(ev->header_warnings[0].tree, halvoren::ndb::BTreeKind::Node);
    EXPECT_EQ(ev->header_warnings[0].header_bid, get64(image, kNbtBid) + 4);
    EXPECT_EQ(ev->header_warnings[0].page_bid, get64(image, kNbtBid));
    EXPECT_EQ(header_warning_texts(ev->header_warnings),
              std::vector<std::string>{
                  "The header's index references are inconsistent; the index was found by its pages."});
    EXPECT_FALSE(ev->folders.empty());
  }
  {
    // A header the reader refuses is said in the examiner's words; the field
    // and its value follow on a line of their own.
    struct Case {
      const char* name;
      std::size_t at;       // the byte changed
      bool fix_crcs;        // the checksums made to match again
      const char* sentence;
      const char* field;
    } cases[] = {
        {"checksum.pst", 100, false, "The file's header is damaged (its checksum does not match).", "dwCRCPartial"},
        {"full-checksum.pst", 500, false, "The file's header is damaged (its checksum does not match).", "dwCRCFull"},
        {"client-version.pst", 12, true,
         "The file's header is damaged (a field holds a value the format does not allow).", "wVerClient"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto bytes = image;
      bytes[c.at] ^= 0x5A;
      if (c.fix_crcs) fix_header_crcs(bytes);
      const auto p = save(c.name, bytes);
      auto ev = open(p);
      ASSERT_TRUE(ev->error);
      EXPECT_EQ(ev->error->kind, EvidenceErrorKind::DamagedHeader);
      const std::string text = *ev->error_text();
      const std::string head = fmt::format("Cannot open {}: {}\nHeader field {}: 0x", p.string(), c.sentence, c.field);
      EXPECT_TRUE(text.starts_with(head)) << text;
      EXPECT_EQ(text.find("Invalid"), std::string::npos) << text;
    }
  }
  for (const std::size_t cut : {std::size_t{8}, std::size_t{300}}) {
    SCOPED_TRACE(fmt::format("cut inside the header at {}", cut));
    const auto p = save("head.pst", std::vector<std::uint8_t>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto ev = open(p);
    ASSERT_TRUE(ev->error);
    EXPECT_EQ(*ev->error_text(),
              fmt::format("Cannot open {}: the file ends at byte {}, inside header at 0x0", p.string(), cut));
  }
  {
    SCOPED_TRACE("cut inside the NBT root page");
    const std::uint64_t root = get64(image, kNbtIb);
    ASSERT_LT(root + 256, image.size());
    const std::vector<std::uint8_t> bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(root + 256));
    const auto p = save("cut.pst", bytes);
    auto ev = open(p);
    ASSERT_EQ(ev->state, PstOpenState::SalvageCandidate);
    ASSERT_TRUE(ev->error);
    EXPECT_EQ(ev->error->kind, EvidenceErrorKind::PstFileEnds);
    EXPECT_EQ(*ev->error_text(), fmt::format("Cannot open {}: the file ends at byte {}, inside page at 0x{:X}",
                                             p.string(), root + 256, root));
  }
  {
    SCOPED_TRACE("cut before the NBT root page: the page lies past the end, not inside it");
    const std::uint64_t root = get64(image, kNbtIb);
    const std::vector<std::uint8_t> bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(root));
    const auto p = save("before.pst", bytes);
    auto ev = open(p);
    ASSERT_TRUE(ev->error);
    EXPECT_EQ(ev->error->kind, EvidenceErrorKind::PstFileEnds);
    EXPECT_EQ(*ev->error_text(),
              fmt::format("Cannot open {}: the file ends at byte {}, before page at 0x{:X}, which lies past its end",
                          p.string(), root, root));
  }
}

// A file that only the newer OST layout's own reader opens (the store
// reader refused it) keeps the store reader's reason on screen, and its
// status says the panes show what that reader reads, never "not available
// in this build".
TEST(StoreOpen, AFileOnlyTheNewerReaderOpensTakesTheDamagedFileRoute) {
  for (const bool recovery : {true, false}) {
    SCOPED_TRACE(recovery);
    OpenEvidence ev;
    ev.follow_ups.recovery = recovery;
    ev.path = fs::path("/cases/odd.ost");
    PstOpenOutcome o;
    o.size = 8192;
    o.pst_error = StoreOpenError{"the message store node 0x21 is not in the node index"};
    o.modern = std::make_shared<halvoren::modern_ost::ModernOst>(
        halvoren::modern_ost::ModernOst{halvoren::modern_ost::ModernOstSource::memory({})});
    o.modern_folder_count = 3;
    o.modern_message_count = 7;
    apply_pst_open(ev, std::move(o), nullptr, {});
    EXPECT_EQ(ev.state, PstOpenState::ModernOstOpen);
    ASSERT_TRUE(ev.error);
    EXPECT_NE(ev.error_text()->find("the message store node 0x21 is not in the node index"), std::string::npos)
        << *ev.error_text();
    const std::string status = ev.view.folder_status.text();
    EXPECT_EQ(status.find("not available in this build"), std::string::npos) << status;
    EXPECT_EQ(status, "Modern OST opened (native parser) - 3 folder(s), 7 message(s). The store reader could not "
                      "read it; the panes show what the newer layout's own reader reads.");
  }
}
