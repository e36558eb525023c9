#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "src/shell/crash_folder.hpp"
#include "src/shell/trail.hpp"
#include "src/shell/unexpected_exit.hpp"

using namespace halvoren::shell;
namespace L = halvoren::shell::trail_layout;
using halvoren::testing::ScopedEnv;
using halvoren::testing::TempDir;

namespace {
std::vector<std::uint8_t> image(std::uint64_t secs = 0) {
  std::vector<std::uint8_t> img(L::kFileSize, 0);
  std::memcpy(img.data(), "HATRAIL1", 8);
  std::memcpy(img.data() + L::kStartSeconds, &secs, 8);
  std::uint32_t pid = 4660;
  std::memcpy(img.data() + L::kProcessId, &pid, 4);
  std::memcpy(img.data() + L::kVersion, "1.6.30", 6);
  return img;
}
template <class T>
void put(std::vector<std::uint8_t>& img, std::size_t off, T v) {
  std::memcpy(img.data() + off, &v, sizeof v);
}
}  // namespace

TEST(UnexpectedExit, WhichTrailsAreReported) {
  auto killed = image();
  EXPECT_TRUE(trail_needs_report(killed));
  auto clean = image();
  clean[L::kCleanExit] = 1;
  EXPECT_FALSE(trail_needs_report(clean));
  auto panicked = image();
  panicked[L::kPanicLogged] = 1;
  EXPECT_FALSE(trail_needs_report(panicked));
  put<std::uint32_t>(panicked, L::kExceptionCode, kAccessViolation);
  EXPECT_TRUE(trail_needs_report(panicked));
  std::vector<std::uint8_t> short_one(100, 0);
  EXPECT_FALSE(trail_needs_report(short_one));
}

TEST(UnexpectedExit, ReportTextOfKilledAndFaultedRuns) {
  auto img = image(0);
  std::string text = unexpected_exit_report_text(img, std::nullopt);
  EXPECT_EQ(text,
            "HALVOREN PST VIEWER - UNEXPECTED EXIT\n"
            "=====================================\n"
            "The previous session closed without a panic, so no panic log was\n"
            "written. This report is rebuilt from what it recorded while running.\n"
            "\n"
            "session_started: 1970-01-01 00:00:00 UTC\n"
            "tool_version:    1.6.30\n"
            "process_id:      4660 (0x1234)\n"
            "\n"
            "ACTIVITY\n--------\n(nothing recorded)\n\n"
            "WORKERS AT THE MOMENT IT ENDED\n------------------------------\n(none busy)\n");
  put<std::uint32_t>(img, L::kExceptionCode, kAccessViolation);
  put<std::uint32_t>(img, L::kExceptionThread, 4242);
  put<std::uint64_t>(img, L::kAllocFailure, 1000);
  put<std::uint32_t>(img, L::kSlots + L::kSlotWidth * 3, 4242);
  std::memcpy(img.data() + L::kSlots + L::kSlotWidth * 3 + 4, "worker step", 11);
  text = unexpected_exit_report_text(img, std::nullopt);
  EXPECT_NE(text.find("last_exception:  0xC0000005 (access violation) on thread id 4242\n"),
            std::string::npos);
  EXPECT_NE(text.find("alloc_failed:    a request for 1000 bytes was refused\n"), std::string::npos);
  EXPECT_NE(text.find("thread 4242: worker step  <- faulted\n"), std::string::npos);
  EXPECT_EQ(text.find("WINDOWS ERROR REPORTING"), std::string::npos);
}

TEST(UnexpectedExit, ScanReportsDeletesAndKeepsReportsOfOneSecondApart) {
  TempDir tmp;
  ScopedEnv env("LOCALAPPDATA", tmp.path().string());
  std::filesystem::create_directories(sessions_dir());
  auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    halvoren::testing::write_file_bytes(sessions_dir() / name, bytes);
  };
  write("session-1-1.trail", image(1));
  write("session-2-2.trail", image(2));
  auto clean = image(3);
  clean[L::kCleanExit] = 1;
  write("session-3-3.trail", clean);
  write("session-4-4.trail", std::vector<std::uint8_t>(100, 0));
  write("session-5-5.TRAIL", image(5));
  write("session-6-6.trail.bak", image(6));
  auto written = report_unexpected_exit();
  EXPECT_EQ(written.size(), 2u);
  for (auto& p : written) {
    EXPECT_TRUE(std::filesystem::exists(p));
    EXPECT_EQ(p.extension(), ".log");
    EXPECT_EQ(p.filename().string().rfind("crash-", 0), 0u);
  }
  EXPECT_NE(written[0], written[1]);
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "session-1-1.trail"));
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "session-3-3.trail"));
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "session-4-4.trail"));
  EXPECT_TRUE(std::filesystem::exists(sessions_dir() / "session-5-5.TRAIL"));
  EXPECT_TRUE(std::filesystem::exists(sessions_dir() / "session-6-6.trail.bak"));
  EXPECT_FALSE(query_application_error_events(1, 1).has_value());
}

// The run that ended abnormally left its custody segment without a seal:
// the report names it, with its length and SHA-256, and says what the next
// run does with it.
TEST(UnexpectedExit, ReportNamesTheCustodySegmentTheRunLeftUnsealed) {
  TempDir tmp;
  ScopedEnv local("LOCALAPPDATA", (tmp.path() / "local").string());
  ScopedEnv roaming("APPDATA", (tmp.path() / "roaming").string());
  const std::uint64_t start = 1781000000;
  const std::string key(64, 'f');
  const std::string session = fmt::format("{:016x}", start * 1000000000ull + 42);
  const auto logs = tmp.path() / "roaming" / "Halvoren" / "chain-of-custody";
  std::filesystem::create_directories(logs);
  std::ofstream(logs / (key + ".log"), std::ios::binary)
      << "2026-06-09T10:13:20.000Z\t" << session << "\tOPEN_FILE\texaminer\t" << key << "\t/cases/a.pst\t\t\n"
      << "2026-06-09T10:13:21.000Z\t" << session << "\tVIEW_FOLDER\texaminer\t" << key << "\t/cases/a.pst\tInbox\t\n";
  std::filesystem::create_directories(sessions_dir());
  halvoren::testing::write_file_bytes(sessions_dir() / "session-7-7.trail", image(start));
  auto written = report_unexpected_exit();
  ASSERT_EQ(written.size(), 1u);
  std::ifstream in(written[0], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\nCHAIN OF CUSTODY\n----------------\nSegment 1 (" + key +
                      ".log) was left without a seal: its 2 entries are not protected by a signature.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("The next run that opens this evidence records its length and SHA-256"), std::string::npos);
}
