// EXTRACT ATTACHMENTS on real archives in the window under Xvfb, driven by
// the program's own input: OPEN FILE (the test's file dialog) on a sample,
// the rail entry, the folder from the folder dialog; the Extract
// Attachments window is followed to its end, checked in every language and
// left by "Open output folder". The extracted files, their SHA-256 and the
// stored names equal what pffexport writes for the same archive; the
// manifest's table, its integrity sidecar and the custody lines agree.
// A second run on a writer-built archive is cancelled from the window; a
// third is left by closing its window while it runs, and still ends with
// its manifest and custody lines.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/attachments/save_names.hpp"
#include "src/features/attachments/core/attachments_state.hpp"
#include "src/features/attachments/view/extraction_window.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/shell/job_board.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path& p) {
  const auto b = halvoren::testing::read_file_bytes(p);
  return {b.begin(), b.end()};
}

std::string sha256_hex(const std::string& s) {
  integrity::Sha256 h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return h.finish_hex();
}

struct Row {
  std::string relpath, bytes, sha256, method, name;
};

// The manifest's table rows (between the dashed line and the empty line).
std::vector<Row> manifest_rows(const std::string& manifest) {
  std::vector<Row> rows;
  std::istringstream in(manifest);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (!table) {
      table = line == std::string(71, '-');
      continue;
    }
    if (line.empty()) break;
    std::vector<std::string> cells;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
      cells.push_back(line.substr(at, tab - at));
    cells.push_back(line.substr(at));
    if (cells.size() == 5) rows.push_back({cells[0], cells[1], cells[2], cells[3], cells[4]});
  }
  return rows;
}

// (stored name, SHA-256) of every attachment file pffexport writes for the
// archive: "<n>_<name>" directly in a message's Attachments folder.
std::optional<std::multiset<std::pair<std::string, std::string>>> peer_attachments(const fs::path& archive,
                                                                                    const fs::path& work) {
  const fs::path target = work / "peer";
  const std::string cmd = fmt::format("/usr/bin/pffexport -q -m all -f all -t '{}' '{}' >/dev/null 2>&1",
                                      target.string(), archive.string());
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::multiset<std::pair<std::string, std::string>> out;
  const std::regex name(R"(^[0-9]+_(.*)$)");
  for (const auto& e : fs::recursive_directory_iterator(work / "peer.export")) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "Attachments") continue;
    std::smatch m;
    const std::string file = e.path().filename().string();
    if (!std::regex_match(file, m, name)) continue;
    out.emplace(m[1].str(), sha256_hex(file_text(e.path())));
  }
  return out;
}

}  // namespace

TEST(ExtractionGui, SampleArchiveEqualsPeerAndCancelStopsAJob) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  const fs::path enron = samples ? *samples / "pst" / "npm-pst-extractor" / "enron.pst" : fs::path();
  if (!samples || !fs::exists(enron)) GTEST_SKIP() << "the sample archives are absent";
  if (!fs::exists("/usr/bin/pffexport")) GTEST_SKIP() << "pffexport (pff-tools) is needed as the peer";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(enron);
  const auto peer = peer_attachments(enron, env.dir());
  ASSERT_TRUE(peer && !peer->empty()) << "pffexport wrote nothing";

  // The writer-built archive for the cancelled run: many small messages.
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  for (int i = 0; i < 2500; ++i) {
    writer::MessageSpec m{.subject = fmt::format("Note {}", i), .sender_name = "Alice",
                          .sender_email = "alice@example.com", .body_text = "See attached."};
    m.attachments.push_back({fmt::format("note{}.txt", i), std::vector<std::uint8_t>(512, 'a' + i % 26), {}, nullptr});
    store.message(inbox, m);
  }
  const fs::path many = env.dir() / "many.pst";
  store.save(many);

  const fs::path out = env.dir() / "extracted", out2 = env.dir() / "cancelled", out3 = env.dir() / "closed";
  fs::create_directories(out);
  fs::create_directories(out2);
  fs::create_directories(out3);
  std::vector<std::pair<fs::path, std::vector<std::string>>> launched;
  platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args) {
    launched.emplace_back(program, args);
    return std::expected<void, platform::ProcessError>();
  });

  const std::string title(uicore::translate(attachments_feature::kExtractTitle));
  bool running_seen = false, cancelled_shown = false, notice_after_cancel = false, notice_seen = false;
  bool closed_while_running = false, all_done = false;
  std::atomic<bool> third_run{false};  // which run's folder the hold below counts
  std::optional<attachments_feature::ExtractionSummary> finished_summary;
  std::vector<std::string> outside;
  std::string status;  // the first "Extracted ..." status line
  std::set<std::string> statuses;
  std::vector<std::string> log_keys;  // each archive's custody log
  auto keep_log_key = [&] {
    if (auto k = custody::run_custody().sink().log_key(); k && std::find(log_keys.begin(), log_keys.end(), *k) == log_keys.end())
      log_keys.push_back(*k);
  };
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "extract-stuck";
  d.each_frame = [&] {
    std::string line = d.app().state().status_text.text();
    if (line.starts_with("Extracted ") && statuses.insert(line).second && status.empty()) status = line;
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto* feature = app.registry().find<attachments_feature::AttachmentsState>();
    auto open = [&](const fs::path& archive) {
      d.open_file(archive);
      d.wait_until("the archive " + archive.filename().string() + " did not open", [&] {
        const auto& ev = app.context().store();
        return ev.path == archive && ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty();
      });
    };
    // EXTRACT ATTACHMENTS, the folder dialog answering `to`: the job starts
    // in its window.
    auto start = [&](const fs::path& to) {
      d.click_answering(d.main_window(), uicore::translate("EXTRACT ATTACHMENTS"), to);
      d.wait_until("EXTRACT ATTACHMENTS started no job",
                   [&] { return feature->extraction.has_value() && d.window_titled(title); });
    };
    open(enron);
    start(out);
    if (!feature->extraction->progress.finished) {
      running_seen = true;
      d.screenshot("extract-running", "extract_attachments_modal");
    }
    d.wait_until("the job did not run to its end",
                 [&] { return feature->extraction && feature->extraction->progress.finished; }, std::chrono::seconds(240));
    // The result is reported once, in the extraction window: no Export
    // Complete notice says it a second time over it.
    auto note_report = [&] {
      notice_seen = notice_seen || app.state().export_notice.has_value() ||
                    d.window_titled(uicore::translate("Halvoren · Export Complete"));
      if (feature->extraction && feature->extraction->progress.summary) finished_summary = *feature->extraction->progress.summary;
    };
    for (int i = 0; i < 30; ++i) {
      note_report();
      d.frame();
    }
    d.wait_until("the extraction window alone does not report the result", [&] {
      note_report();
      return d.window_titled(title) != nullptr;
    });
    // Every language fits.
    d.each_language([&](const std::string& language) {
      int seen = 0;
      for (const auto& i : d.items())
        if (i.id.starts_with("extract:")) {
          ++seen;
          if (!i.inside()) outside.push_back(fmt::format("{} (language {})", i.id, language));
        }
      if (seen != 2) outside.push_back(fmt::format("{} buttons (language {})", seen, language));
      if (language == "de") d.screenshot("extract-complete-german", "extract_attachments_modal");
    }, 3);
    d.frame();
    d.screenshot("extract-complete", "extract_attachments_modal");
    // Open output folder closes the window.
    d.click_until(d.window_titled(title), "extract:open", "Open output folder did not close the window",
                  [&] { return !feature->extraction; });
    keep_log_key();
    // From here on each run, once two files are in its folder as its own
    // thread sees them (one saved, one being written), waits at each read of its cancel flag until it is
    // cancelled: Cancel and the closed window always meet it running,
    // however fast it writes and however slow the frames.
    app.context().store().jobs->hold_for_tests("Extracting attachments", [&] {
      return halvoren::testing::regular_files_under(third_run ? out3 : out2) >= 2;
    });
    // A second archive; its extraction cancelled once a file is written (a
    // cancel while the folder tables are still being walked ends the run
    // before any file, with no manifest to check).
    open(many);
    start(out2);
    d.wait_until("the second extraction wrote nothing",
                 [&] { return feature->extraction->progress.finished || feature->extraction->progress.files > 0; });
    d.click_until(d.window_titled(title), "extract:cancel", "Cancel did not stop it",
                  [&] { return feature->extraction->progress.finished; }, 1500, 10);
    cancelled_shown = feature->extraction->progress.cancelled;
    notice_after_cancel = app.state().export_notice.has_value();
    d.screenshot("extract-cancelled", "extract_attachments_modal");
    d.click_until(d.window_titled(title), "extract:close", "Close did not leave it", [&] { return !feature->extraction; });
    keep_log_key();
    // A third extraction; its window closed while it runs ends the job.
    third_run = true;
    start(out3);
    d.wait_until("the third extraction wrote nothing", [&] {
      return feature->extraction && !feature->extraction->progress.finished && feature->extraction->progress.files > 0;
    });
    d.on_program_thread([&] { ui::testing::close_window(d.window_titled(title)); });
    closed_while_running = true;
    d.wait_until("closing its window while it runs did not end the job",
                 [&] { return !feature->extraction && !d.window_titled(title); }, 3000);
    keep_log_key();
    all_done = true;
  });
  platform::set_detached_launcher({});
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_done);
  EXPECT_TRUE(outside.empty()) << fmt::format("{}", fmt::join(outside, "\n"));

  // The files against the peer, and against the manifest.
  const std::string manifest = file_text(out / "attachments.manifest.txt");
  EXPECT_NE(manifest.find("Coverage:       complete"), std::string::npos) << manifest;
  const auto rows = manifest_rows(manifest);
  std::multiset<std::pair<std::string, std::string>> ours;
  std::string pairs;
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const Row& r : rows) {
    EXPECT_EQ(sha256_hex(file_text(out / r.relpath)), r.sha256) << r.relpath;
    EXPECT_EQ(std::to_string(fs::file_size(out / r.relpath)), r.bytes) << r.relpath;
    // pffexport writes these characters of a stored name as '_'.
    std::string name = r.name;
    for (char& c : name)
      if (std::string_view("!&~/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    ours.emplace(name, r.sha256);
    sorted.emplace_back(r.relpath, r.sha256);
  }
  std::vector<std::pair<std::string, std::string>> only_ours, only_peer;
  std::set_difference(ours.begin(), ours.end(), peer->begin(), peer->end(), std::back_inserter(only_ours));
  std::set_difference(peer->begin(), peer->end(), ours.begin(), ours.end(), std::back_inserter(only_peer));
  EXPECT_TRUE(only_ours.empty() && only_peer.empty())
      << "only here: " << ::testing::PrintToString(only_ours) << "\nonly pffexport's: " << ::testing::PrintToString(only_peer);
  EXPECT_EQ(ours.size(), peer->size());
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (const auto& [rel, sha] : sorted) pairs += rel + "\t" + sha + "\n";
  EXPECT_EQ(file_text(out / "attachments.manifest.sha256"), sha256_hex(pairs) + "\n");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(out)) files += e.is_regular_file();
  EXPECT_EQ(files, rows.size() + 2);
  EXPECT_EQ(status, fmt::format("Extracted {} attachment(s) · {} bytes  ·  manifest: attachments.manifest.txt",
                                rows.size(), [&] {
                                  std::uint64_t b = 0;
                                  for (const Row& r : rows) b += std::stoull(r.bytes);
                                  return b;
                                }()));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].second, std::vector<std::string>{out.string()});
  // The completed run's notice; a cancelled run raises none.
  std::uint64_t total_bytes = 0;
  for (const Row& r : rows) total_bytes += std::stoull(r.bytes);
  EXPECT_FALSE(notice_seen);
  ASSERT_TRUE(finished_summary);
  EXPECT_EQ(finished_summary->output_dir, out);
  EXPECT_EQ(finished_summary->attachments, rows.size());
  EXPECT_EQ(finished_summary->bytes, total_bytes);
  EXPECT_EQ(finished_summary->manifest_path.filename(), "attachments.manifest.txt");
  EXPECT_FALSE(notice_after_cancel);
  EXPECT_TRUE(running_seen || rows.size() < 100);

  // The cancelled run: stopped early, its files on disk, each listed in a
  // manifest marked CANCELLED.
  EXPECT_TRUE(cancelled_shown);
  const std::string cut = file_text(out2 / "attachments.manifest.txt");
  EXPECT_NE(cut.find("CANCELLED - the examiner stopped the extraction"), std::string::npos) << cut;
  std::size_t written = 0;
  for (const auto& e : fs::directory_iterator(out2)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.starts_with("attachments.manifest.")) continue;
    ++written;
    EXPECT_NE(cut.find("\n" + name + "\t"), std::string::npos) << name;
  }
  EXPECT_EQ(manifest_rows(cut).size(), written);
  EXPECT_LT(written, 2500u);

  // Custody: a line per file of both runs, then each run's summary.
  custody::run_custody().sink().flush();
  std::string log;
  ASSERT_EQ(log_keys.size(), 2u);
  for (const auto& key : log_keys)
    for (const fs::path& seg : integrity::custody_segment_paths(key)) log += file_text(seg);
  for (const Row& r : rows)
    EXPECT_NE(log.find(attachments::custody_detail({{"sha256", r.sha256}, {"dst", (out / r.relpath).string()}})),
              std::string::npos)
        << r.relpath;
  std::size_t saves = 0, summaries = 0;
  for (std::size_t at = 0; (at = log.find("\tSAVE_ATTACHMENT\t", at)) != std::string::npos; ++at) ++saves;
  for (std::size_t at = 0; (at = log.find("\tFOLDER_ATTACHMENTS\t", at)) != std::string::npos; ++at) ++summaries;
  // The run left by closing its window: cancelled, its files listed in its
  // manifest and logged, then its summary.
  EXPECT_TRUE(closed_while_running);
  const std::string left = file_text(out3 / "attachments.manifest.txt");
  EXPECT_NE(left.find("CANCELLED - the examiner stopped the extraction"), std::string::npos) << left;
  std::size_t written3 = 0;
  for (const auto& e : fs::directory_iterator(out3))
    written3 += e.is_regular_file() && !e.path().filename().string().starts_with("attachments.manifest.");
  EXPECT_EQ(manifest_rows(left).size(), written3);
  EXPECT_LT(written3, 2500u);
  const std::size_t summary3 = log.find("\t" + out3.string() + "\tcount=", log.find("\tFOLDER_ATTACHMENTS\t"));
  ASSERT_NE(summary3, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  const std::string line3 = log.substr(summary3, log.find('\n', summary3) - summary3);
  EXPECT_NE(line3.find("count=" + std::to_string(written3) + " "), std::string::npos) << line3;
  EXPECT_EQ(saves, rows.size() + written + written3);
  EXPECT_EQ(summaries, 3u);
  EXPECT_NE(log.find("count=" + std::to_string(written) + " "), std::string::npos);
  snap.expect_unchanged();
}
