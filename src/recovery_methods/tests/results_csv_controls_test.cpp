// The recovery CSV of a real archive whose carved previews hold NUL and
// other control bytes (SampleOstFile.ost's compressed-RTF item at 0x8d7ed
// among them), written as the Data Recovery window's export writes it and
// read back with Python's csv module: every row has the header's columns
// and no cell holds a C0 control character or DEL.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "src/recovery/coordinator.hpp"
#include "src/recovery/results_csv.hpp"
#include "src/recovery_methods/methods.hpp"

namespace halvoren::recovery {
namespace {
namespace fs = std::filesystem;

// Prints five numbers: rows, header width, rows of another width, cells with a control character,
// and rows whose fourth column is the offset 0x8d7ed padded to ten digits. Tab, CR and LF count as
// control characters too. newline='' leaves line breaks to the csv module, so one inside a quoted
// cell is seen and counted.
constexpr const char* kReadBack = R"PY(
import csv, sys
with open(sys.argv[1], newline='', encoding='utf-8') as f:
    rows = list(csv.reader(f))
width = len(rows[0])
bad = [(i, j) for i, r in enumerate(rows) for j, c in enumerate(r) if any(ord(ch) < 0x20 or ord(ch) == 0x7f for ch in c)]
print(len(rows), width, sum(1 for r in rows if len(r) != width), len(bad), sum(1 for r in rows if r[3] == '0x000008d7ed'))
)PY";

TEST(RecoveryCsvControls, ARealArchivesCsvReadsBackWithoutAControlCharacter) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path ost = *samples / "ost/aspose/SampleOstFile.ost";
  if (!fs::exists(ost)) GTEST_SKIP() << "no " << ost;
  if (!platform::system_tool_path("python3")) GTEST_SKIP() << "python3 is not installed";
  halvoren::testing::TempDir dir;
  // Set before the run, so that whatever looks up the data home during it lands in the temporary
  // directory.
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (dir.path() / "xdg").string()};
  // Taken before the archive is first opened, for the comparison that ends the test.
  auto snap = halvoren::testing::EvidenceSnapshot::take(ost);
  platform::CancelFlag cancel;
  RunInput in;
  // Every call opens a new read-only descriptor, which the caller then has to close, as nothing
  // here does.
  in.open_handle = [ost]() -> std::expected<int, std::string> {
    const int fd = ::open(ost.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("cannot open"));
    return fd;
  };
  in.source_path = ost.string();
  in.full_rescan = true;
  in.methods = halvoren::recovery_methods::carving_methods();
  in.progress = std::make_shared<RecoveryProgress>();
  in.feed = std::make_shared<RecoveryFeed>();
  in.cancel = &cancel;
  // No intact items are given, so the run has none to set its finds against.
  in.intact = [] { return IntactItems{}; };
  auto run = run_recovery(in);
  ASSERT_TRUE(run) << run.error();
  const fs::path csv = dir.path() / "results.csv";
  auto written = write_recovery_csv(csv, run->items, {}, ost);
  ASSERT_TRUE(written) << written.error();
  const fs::path script = dir.path() / "read.py";
  std::ofstream(script) << kReadBack;
  auto r = platform::run_process({"/usr/bin/python3", {script.string(), csv.string()}, std::nullopt, true, true,
                                  std::chrono::milliseconds(60000), {}, {}});
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : "");
  unsigned rows = 0, width = 0, ragged = 0, bad = 0, at_8d7ed = 0;
  // sscanf returns how many numbers it read; fewer than five stops the test before counts left at
  // zero could pass for good ones.
  ASSERT_EQ(std::sscanf(r->stdout_text.c_str(), "%u %u %u %u %u", &rows, &width, &ragged, &bad, &at_8d7ed), 5)
      << r->stdout_text;
  // One row per item and the header.
  EXPECT_EQ(rows, run->items.size() + 1);
  EXPECT_EQ(width, 17u);
  EXPECT_EQ(ragged, 0u);
  EXPECT_EQ(bad, 0u) << "cells holding a control character";
  // Without this, a run that missed the item would still pass the control character check.
  EXPECT_GE(at_8d7ed, 1u) << "the compressed-RTF item at 0x8d7ed";
  snap.expect_unchanged();
}

}  // namespace
}  // namespace halvoren::recovery
