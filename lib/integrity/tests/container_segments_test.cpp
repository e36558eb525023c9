// A container of a log of twelve segments: HOW_TO_VERIFY.txt names them
// in the order of the number each segment file's own header gives (the
// first has none: it is segment 1), never in the byte order of their names
// (".10" before ".2"), and unzip extracts every one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "lib/integrity/container.hpp"
#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"

namespace halvoren::integrity {
namespace {
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ContainerSegments, TheGuideFollowsTheSegmentsNumbersFromTheirOwnHeaders) {
  const auto unzip = platform::system_tool_path("unzip");
  if (!unzip) GTEST_SKIP() << "unzip is not installed";
  testing::TempDir dir;
  testing::ScopedEnv appdata{"APPDATA", (dir.path() / "roaming").string()};
  testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  const std::string key(64, 'f');
  // Twelve runs, each sealing its own segment.
  for (int run = 0; run < 12; ++run) {
    CustodyLog log(fmt::format("{:016x}", 0x100 + run), "examiner");
    log.bind_evidence(key, "/cases/a.pst");
    log.log_event(kActionViewFolder, "Inbox", fmt::format("run={}", run));
    ASSERT_TRUE(finalize_custody_log(log).has_value());
  }
  const auto segments = custody_segment_paths(key);
  ASSERT_EQ(segments.size(), 12u);

  auto spec = new_container_spec("sid", "/cases/a.pst", key, kContainerProductId, "1");
  ASSERT_TRUE(generate_operator_key(spec).has_value());
  set_container_custody(spec);
  EXPECT_EQ(add_custody_log_members(spec, segments), 12u);
  const fs::path out = dir.path() / "c.container.zip";
  ASSERT_TRUE(build_verifiable_container(spec, out).has_value());
  const fs::path x = dir.path() / "x";
  auto u = platform::run_process(
      {*unzip, {"-q", out.string(), "-d", x.string()}, std::nullopt, true, true, std::chrono::milliseconds(60000), {}, {}});
  ASSERT_TRUE(u && u->exit_code == 0);

  // The guide's order of the log's members.
  std::vector<std::string> named;
  std::istringstream guide(read_text(x / "HOW_TO_VERIFY.txt"));
  for (std::string l; std::getline(guide, l);) {
    for (const std::string lead : {"   The log lives at ", "   It continues in "})
      if (l.starts_with(lead)) named.push_back(l.substr(lead.size(), l.find_first_of(" ", lead.size()) - lead.size()));
  }
  for (auto& n : named)
    if (n.ends_with(".")) n.pop_back();
  // Each member's number as its own header says.
  std::vector<unsigned> numbers;
  for (const auto& name : named) {
    const std::string text = read_text(x / name);
    const std::string head = "# CHAIN-OF-CUSTODY SEGMENT ";
    numbers.push_back(text.starts_with(head) ? static_cast<unsigned>(std::stoul(text.substr(head.size()))) : 1u);
  }
  ASSERT_EQ(numbers.size(), 12u) << ::testing::PrintToString(named);
  for (unsigned i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1) << named[i];
  EXPECT_EQ(named.front(), "chain-of-custody.log");
}

}  // namespace
}  // namespace halvoren::integrity
