// The custody sink: held lines, evidence changes, abandoned hashes, refused
// actions, lines from several threads and the seal after the last line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_key.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"

namespace halvoren::evidence {
namespace {
namespace fs = std::filesystem;
using namespace integrity;

const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Line {
  std::vector<std::string> fields;  // the eight fields of an entry; empty for other lines
  std::string text;
  const std::string& time() const { return fields.at(0); }
  const std::string& action() const { return fields.at(2); }
  const std::string& target() const { return fields.at(6); }
};

std::vector<Line> lines_of(const fs::path& p) {
  std::vector<Line> out;
  std::istringstream in(slurp(p));
  for (std::string l; std::getline(in, l);) {
    Line line;
    line.text = l;
    std::size_t start = 0;
    for (;;) {
      auto t = l.find('\t', start);
      line.fields.push_back(l.substr(start, t == std::string::npos ? std::string::npos : t - start));
      if (t == std::string::npos) break;
      start = t + 1;
    }
    if (line.fields.size() != 8) line.fields.clear();
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> actions_of(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (!l.fields.empty()) out.push_back(l.action());
  return out;
}

class Sink : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_{"APPDATA", dir_.path().string()};
  testing::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
  // The installation's key exists, so a seal adds FINALIZE and the footer only.
  void SetUp() override { ASSERT_TRUE(load_or_create_custody_signing_key().has_value()); }
  fs::path log_of(const std::string& key) const {
    return dir_.path() / "Halvoren" / "chain-of-custody" / (key + ".log");
  }
};

TEST_F(Sink, HeldLinesWaitForTheHashAndFollowOpenFileInRecordOrderWithTheirOwnTimes) {
  CustodySink sink("00000000000000ab", "examiner");
  sink.record_at(0, "2026-01-01T00:00:00.000Z", kActionModelDownloadBegin, "before any evidence", "");
  sink.record_at(1, "2026-01-01T00:00:01.000Z", kActionOpenMsg, "a.msg", "size=10");
  sink.record_at(1, "2026-01-01T00:00:02.000Z", kActionViewMessage, "Subject", "node_id=1");
  sink.record_at(1, "2026-01-01T00:00:03.000Z", kActionSaveAttachment, "x.pdf", "");
  sink.flush();
  EXPECT_EQ(sink.held(), 4u);
  EXPECT_FALSE(fs::exists(log_of(kKeyA)));
  EXPECT_FALSE(sink.bound_generation());

  ASSERT_TRUE(sink.bind(1, kKeyA, "/cases/a.msg"));
  sink.record(1, kActionViewFolder, "Inbox", "");
  sink.flush();
  EXPECT_EQ(sink.held(), 0u);
  EXPECT_EQ(sink.bound_generation(), 1u);
  auto lines = lines_of(log_of(kKeyA));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(actions_of(lines), (std::vector<std::string>{"OPEN_FILE", "MODEL_DOWNLOAD_BEGIN", "OPEN_MSG",
                                                         "VIEW_MESSAGE", "SAVE_ATTACHMENT", "VIEW_FOLDER"}));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(lines[i].time(), fmt::format("2026-01-01T00:00:0{}.000Z", i - 1));
  for (const auto& l : lines) {
    EXPECT_EQ(l.fields[1], "00000000000000ab");
    EXPECT_EQ(l.fields[3], "examiner");
    EXPECT_EQ(l.fields[4], kKeyA);
    EXPECT_EQ(l.fields[5], "/cases/a.msg");
  }
  EXPECT_EQ(sink.unwritten(), 0u);
  EXPECT_EQ(sink.unwritten_text(), "");
}

// A line recorded late (a worker's, stamped when its action happened) is
// written in the order the actions happened, with its own time.
TEST_F(Sink, LinesRecordedLateAreWrittenInTheOrderTheActionsHappened) {
  CustodySink sink;
  sink.record_at(1, "2026-01-01T00:00:03.000Z", kActionViewMessage, "third", "");
  sink.record_at(1, "2026-01-01T00:00:01.000Z", kActionOpenMsg, "first", "");
  sink.record_at(1, "2026-01-01T00:00:02.000Z", kActionViewFolder, "second", "");
  sink.record_at(1, "2026-01-01T00:00:02.000Z", kActionViewFolder, "second too", "");
  ASSERT_TRUE(sink.bind(1, kKeyA, "/cases/a.msg"));
  sink.flush();
  std::vector<std::string> targets, times;
  for (const auto& l : lines_of(log_of(kKeyA))) {
    if (l.fields.empty() || l.action() == "OPEN_FILE") continue;
    targets.push_back(l.target());
    times.push_back(l.time());
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"first", "second", "second too", "third"}));
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

TEST_F(Sink, AnEvidenceChangeSealsTheOldLogAfterItsQueuedLinesAndTheNewLogHoldsOnlyTheNewOpen) {
  CustodySink sink;
  ASSERT_TRUE(sink.bind(1, kKeyA, "/cases/a.pst"));
  constexpr int kQueued = 500;
  for (int i = 0; i < kQueued; ++i) sink.record(1, kActionViewMessage, std::to_string(i), "");
  // The new open starts while the old lines are still queued.
  sink.begin(2);
  sink.record(2, kActionOpenMsg, "b.msg", "");
  sink.record(1, kActionViewMessage, "late line of the closed evidence", "");
  ASSERT_TRUE(sink.bind(2, kKeyB, "/cases/b.msg"));
  sink.record(2, kActionViewFolder, "Inbox", "");
  EXPECT_FALSE(sink.bind(1, kKeyA, "/cases/a.pst"));  // its time is over
  sink.flush();

  auto old_lines = lines_of(log_of(kKeyA));
  ASSERT_GE(old_lines.size(), kQueued + 2u);
  EXPECT_EQ(old_lines[0].action(), "OPEN_FILE");
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_FALSE(old_lines[1 + i].fields.empty()) << old_lines[1 + i].text;
    EXPECT_EQ(old_lines[1 + i].target(), std::to_string(i));
  }
  EXPECT_EQ(old_lines[kQueued + 1].text.rfind("FINALIZE at ", 0), 0u) << old_lines[kQueued + 1].text;
  EXPECT_EQ(verify_custody_segment(log_of(kKeyA)).kind, SegmentVerdict::Kind::Verified);

  auto new_lines = lines_of(log_of(kKeyB));
  EXPECT_EQ(actions_of(new_lines), (std::vector<std::string>{"OPEN_FILE", "OPEN_MSG", "VIEW_FOLDER"}));
  EXPECT_EQ(slurp(log_of(kKeyB)).find("late line"), std::string::npos);
  EXPECT_EQ(slurp(log_of(kKeyA)).find("late line"), std::string::npos);
  EXPECT_EQ(sink.unwritten(), 1u);
  EXPECT_EQ(sink.refused(), 0u);
}

TEST_F(Sink, ACancelledHashCountsTheHeldLinesAsUnwrittenAndSaysSo) {
  CustodySink sink;
  sink.record(1, kActionOpenMsg, "a.msg", "");
  sink.record(1, kActionViewMessage, "Subject", "");
  sink.record(1, kActionSaveAttachment, "x.pdf", "");
  sink.abandon(1, "the hash job was cancelled");
  EXPECT_EQ(sink.held(), 0u);
  EXPECT_EQ(sink.unwritten(), 3u);
  EXPECT_EQ(sink.unwritten_text(), "3 custody entries could not be written: the evidence hash failed.");
  // A hash that arrives after all, and later lines, write nothing.
  EXPECT_FALSE(sink.bind(1, kKeyA, "/cases/a.msg"));
  sink.record(1, kActionViewMessage, "after the cancel", "");
  sink.flush();
  EXPECT_FALSE(fs::exists(log_of(kKeyA)));
  EXPECT_EQ(sink.unwritten(), 4u);

  const auto lang = uicore::current_ui_language();
  uicore::set_current_ui_language(uicore::language_row_from_code("pl"));
  EXPECT_EQ(sink.unwritten_text(),
            "Nie można było zapisać 4 wpisów nadzoru: obliczenie skrótu dowodu nie powiodło się.");
  uicore::set_current_ui_language(uicore::language_row_from_code("ru"));
  EXPECT_EQ(sink.unwritten_text(), "Не удалось записать 4 записи цепочки хранения: не удалось вычислить хеш улики.");
  uicore::set_current_ui_language(lang);

  CustodySink one;
  one.record(1, kActionOpenEml, "a.eml", "");
  one.begin(2);  // closed before its hash: the same count
  EXPECT_EQ(one.unwritten_text(), "1 custody entry could not be written: the evidence hash failed.");
}

TEST_F(Sink, AnUndeclaredActionIsRefusedAndCounted) {
  CustodySink sink;
  ASSERT_TRUE(sink.bind(1, kKeyA, "/cases/a.pst"));
  sink.record(1, "NOT_A_DECLARED_ACTION", "Inbox", "");
  sink.record(1, "", "Inbox", "");
  sink.record(1, kActionViewFolder, "Inbox", "");
  sink.flush();
  EXPECT_EQ(sink.refused(), 2u);
  EXPECT_EQ(sink.unwritten(), 0u);
  EXPECT_EQ(actions_of(lines_of(log_of(kKeyA))), (std::vector<std::string>{"OPEN_FILE", "VIEW_FOLDER"}));
}

TEST(CustodyActions, EveryDeclaredWordIsInTheListAndEveryRecordedWordIsDeclared) {
  const fs::path root = testing::source_dir();
  // Every constant of the header is in the list the sink checks.
  const std::string header = slurp(root / "lib/integrity/custody_actions.hpp");
  const std::regex constant(R"re(inline constexpr std::string_view (kAction\w+) = "([^"]*)";)re");
  std::size_t constants = 0;
  for (std::sregex_iterator it(header.begin(), header.end(), constant), end; it != end; ++it) {
    ++constants;
    EXPECT_TRUE(is_declared_custody_action((*it)[2].str())) << (*it)[1] << " is not in kAllCustodyActions";
  }
  EXPECT_EQ(constants, kAllCustodyActions.size());
  EXPECT_FALSE(is_declared_custody_action("NOT_A_DECLARED_ACTION"));

  // An action word written as a literal into a recording call anywhere in
  // the program is declared too (the constants are checked by the compiler).
  const std::regex call(
      R"re(\b(record|record_at|log_custody_event|append_custody_entry|log_event|append_entry|record_custody)\s*\([^;]*?"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)")re");
  const std::string probe = "sink.record(generation, \"UNDECLARED_WORD\", target, \"\");";
  std::smatch hit;
  ASSERT_TRUE(std::regex_search(probe, hit, call));
  EXPECT_EQ(hit[2], "UNDECLARED_WORD");
  std::size_t files = 0;
  for (const char* top : {"lib", "pst", "src"}) {
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "tests") {
        it.disable_recursion_pending();
        continue;
      }
      const auto ext = it->path().extension();
      if (!it->is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      ++files;
      const std::string text = slurp(it->path());
      for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m)
        EXPECT_TRUE(is_declared_custody_action((*m)[2].str())) << it->path() << ": " << (*m)[2];
    }
  }
  EXPECT_GT(files, 100u);
}

TEST_F(Sink, LinesFromSeveralThreadsAllArriveEachInItsOrder) {
  CustodySink sink;
  ASSERT_TRUE(sink.bind(1, kKeyA, "/cases/a.pst"));
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kEach; ++i) sink.record(1, kActionViewMessage, fmt::format("{}:{}", t, i), "");
    });
  for (auto& t : threads) t.join();
  sink.flush();
  auto lines = lines_of(log_of(kKeyA));
  ASSERT_EQ(lines.size(), 1u + kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_FALSE(lines[i].fields.empty()) << lines[i].text;
    const auto& target = lines[i].target();
    const int t = std::stoi(target.substr(0, target.find(':')));
    EXPECT_EQ(std::stoi(target.substr(target.find(':') + 1)), next[t]++) << target;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST_F(Sink, TheSealComesAfterTheLastQueuedLine) {
  CustodySink sink;
  EXPECT_TRUE(sink.seal().has_value());  // nothing bound: nothing to seal
  ASSERT_TRUE(sink.bind(1, kKeyA, "/cases/a.pst"));
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i) sink.record(1, kActionViewMessage, std::to_string(i), "");
  ASSERT_TRUE(sink.seal().has_value());
  auto lines = lines_of(log_of(kKeyA));
  ASSERT_GT(lines.size(), kLines + 1u);
  EXPECT_EQ(lines[kLines].target(), std::to_string(kLines - 1));
  EXPECT_EQ(lines[kLines + 1].text.rfind("FINALIZE at ", 0), 0u);
  EXPECT_EQ(verify_custody_segment(log_of(kKeyA)).kind, SegmentVerdict::Kind::Verified);
  // A second seal with nothing new writes nothing.
  const auto size = fs::file_size(log_of(kKeyA));
  ASSERT_TRUE(sink.seal().has_value());
  EXPECT_EQ(fs::file_size(log_of(kKeyA)), size);
  EXPECT_FALSE(sink.last_seal_error());
}

TEST_F(Sink, DestructionWritesEveryQueuedLineWithoutASeal) {
  {
    CustodySink sink;
    ASSERT_TRUE(sink.bind(1, kKeyA, "/cases/a.pst"));
    for (int i = 0; i < 200; ++i) sink.record(1, kActionViewMessage, std::to_string(i), "");
  }
  auto lines = lines_of(log_of(kKeyA));
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.back().target(), "199");
  EXPECT_FALSE(custody_segment_sealed(log_of(kKeyA)));
}

TEST_F(Sink, ReopeningTheSameEvidenceContinuesItsLogInTheNextSegment) {
  CustodySink sink;
  ASSERT_TRUE(sink.bind(1, kKeyA, "/cases/a.pst"));
  sink.record(1, kActionViewFolder, "Inbox", "");
  ASSERT_TRUE(sink.bind(2, kKeyA, "/cases/a.pst"));  // the same file opened again
  sink.record(2, kActionViewFolder, "Sent", "");
  sink.flush();
  EXPECT_EQ(verify_custody_segment(log_of(kKeyA)).kind, SegmentVerdict::Kind::Verified);
  const fs::path second = log_of(kKeyA).parent_path() / (kKeyA + ".2.log");
  EXPECT_EQ(actions_of(lines_of(second)),
            (std::vector<std::string>{"CUSTODY_SEGMENT_OPENED", "OPEN_FILE", "VIEW_FOLDER"}));
}

}  // namespace
}  // namespace halvoren::evidence

namespace halvoren::evidence {
namespace {

// Every job kind, stopped each way it can be stopped (the evidence closed,
// another evidence opened, the program quit) and run to each of its ends (a
// failure's end line ends the job too): the log, read back line by line,
// holds after each begin line either the end line written or one
// JOB_STOPPED line saying why and what the job had done; never a begin line
// with no end, and no stop line after an end.
TEST_F(Sink, EveryJobStoppedByCloseOrQuitWritesItsEndLine) {
  enum class Stop { EvidenceClosed, OtherEvidence, Quit, RanToItsEnd };
  for (const auto stop : {Stop::EvidenceClosed, Stop::OtherEvidence, Stop::Quit, Stop::RanToItsEnd}) {
    for (const auto& kind : kCustodyJobLines) {
      for (std::size_t e = 0; e < kind.ends.size(); ++e) {
        if (kind.ends[e].empty() || (stop != Stop::RanToItsEnd && e > 0)) continue;
        const std::string label = fmt::format("{} {} stop {}", kind.begin, kind.ends[e], static_cast<int>(stop));
        SCOPED_TRACE(label);
        const std::string key = fmt::format("{:064x}", std::hash<std::string>{}(label));
        CustodySink sink;
        ASSERT_TRUE(sink.bind(1, key, "/cases/a.pst"));
        sink.record(1, kind.begin, "/cases/a.pst", "scope=whole-archive");
        sink.job_progress(1, kind.begin, "messages=3/9");
        if (stop == Stop::RanToItsEnd) sink.record(1, kind.ends[e], "", "items=9");
        ASSERT_EQ(sink.open_jobs().size(), stop == Stop::RanToItsEnd ? 0u : 1u);
        if (stop == Stop::EvidenceClosed) sink.stop_open_jobs(1, "evidence closed");
        if (stop == Stop::OtherEvidence) sink.begin(2);
        // The exit step seals in every case (after the close, nothing is open).
        ASSERT_TRUE(sink.seal());
        EXPECT_TRUE(sink.open_jobs().empty());
        sink.flush();
        const auto lines = lines_of(log_of(key));
        std::vector<std::string> entries;
        for (const auto& l : lines)
          if (!l.fields.empty()) entries.push_back(l.action() + " " + l.target() + " " + l.fields.at(7));
        const std::string begin = std::string(kind.begin) + " /cases/a.pst scope=whole-archive";
        const std::string why = stop == Stop::Quit ? "program quit" : "evidence closed";
        const std::string end = stop == Stop::RanToItsEnd
                                    ? std::string(kind.ends[e]) + "  items=9"
                                    : "JOB_STOPPED /cases/a.pst job=" + std::string(kind.begin) + " stopped=" + why +
                                          " done=messages=3/9";
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[1], begin);
        EXPECT_EQ(entries[2], end);
        EXPECT_EQ(verify_custody_segment(log_of(key)).kind, SegmentVerdict::Kind::Verified);
      }
    }
  }
}

// A job's stop line belongs to its own evidence: a job of the older
// evidence is stopped into the older log, and the newer log holds none.
TEST_F(Sink, AStoppedJobsLineGoesToItsOwnEvidencesLog) {
  CustodySink sink;
  ASSERT_TRUE(sink.bind(1, kKeyA, "/cases/a.pst"));
  sink.record(1, kActionMediaIndexBegin, "/cases/a.pst", "scope=whole-archive");
  sink.record(2, kActionOpenMsg, "b.msg", "");
  ASSERT_TRUE(sink.bind(2, kKeyB, "/cases/b.msg"));
  sink.record(2, kActionThreatScanBegin, "b.msg", "");
  ASSERT_TRUE(sink.seal());
  sink.flush();
  EXPECT_EQ(actions_of(lines_of(log_of(kKeyA))), (std::vector<std::string>{"OPEN_FILE", "MEDIA_INDEX_BEGIN", "JOB_STOPPED"}));
  EXPECT_EQ(actions_of(lines_of(log_of(kKeyB))),
            (std::vector<std::string>{"OPEN_FILE", "OPEN_MSG", "THREAT_SCAN_BEGIN", "JOB_STOPPED"}));
  EXPECT_NE(slurp(log_of(kKeyA)).find("job=MEDIA_INDEX_BEGIN stopped=evidence closed done=nothing reported"),
            std::string::npos);
  EXPECT_NE(slurp(log_of(kKeyB)).find("job=THREAT_SCAN_BEGIN stopped=program quit"), std::string::npos);
}

// A job the examiner cancelled is stopped as cancelled, once: the quit
// that follows writes no second line for it.
TEST_F(Sink, ACancelledJobIsStoppedOnceAsCancelled) {
  CustodySink sink;
  ASSERT_TRUE(sink.bind(1, kKeyA, "/cases/a.pst"));
  sink.record(1, kActionMediaIndexBegin, "/cases/a.pst", "scope=whole-archive");
  sink.record(1, kActionThreatScanBegin, "/cases/a.pst", "");
  sink.stop_job(1, kActionMediaIndexBegin, "cancelled");
  EXPECT_EQ(sink.open_jobs(), (std::vector<std::string>{"THREAT_SCAN_BEGIN"}));
  ASSERT_TRUE(sink.seal());
  sink.flush();
  const std::string log = slurp(log_of(kKeyA));
  EXPECT_NE(log.find("job=MEDIA_INDEX_BEGIN stopped=cancelled done=nothing reported"), std::string::npos) << log;
  EXPECT_NE(log.find("job=THREAT_SCAN_BEGIN stopped=program quit"), std::string::npos) << log;
  EXPECT_EQ(log.find("job=MEDIA_INDEX_BEGIN stopped=program quit"), std::string::npos) << log;
}

}  // namespace
}  // namespace halvoren::evidence
