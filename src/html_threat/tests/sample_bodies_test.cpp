// The HTML bodies of the sample messages through the body scan, compared
// with Python: its email package takes the text/html parts out of every EML
// sample, and its own regular-expression engine finds the remote hosts and
// the script tags the scan must report.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "src/html_threat/html_threat.hpp"

namespace halvoren::html_threat {
namespace {

// Numbers the HTML bodies from 1 and writes three files for each: N.html, N.expect and N.name. The
// expect file holds the script count on its first line, then one host per line: distinct,
// lower-cased, sorted and without trailing dots. Lone surrogates are replaced before anything is
// counted or written, so Python and the C++ scan look at the same valid UTF-8. A sample that
// raises is passed over, and the last line printed is the number of bodies.
constexpr const char* kExtract = R"py(
import email, email.policy, glob, os, re, sys
samples, out = sys.argv[1], sys.argv[2]
n = 0
for f in sorted(glob.glob(os.path.join(samples, 'eml', '**', '*.eml'), recursive=True)):
    try:
        with open(f, 'rb') as fh:
            m = email.message_from_binary_file(fh, policy=email.policy.default)
        parts = [p for p in m.walk() if p.get_content_type() == 'text/html']
        for p in parts:
            html = p.get_content()
            if not isinstance(html, str):
                continue
            n += 1
            data = html.encode('utf-8', 'surrogatepass').decode('utf-8', 'replace')
            with open(os.path.join(out, '%d.html' % n), 'w', encoding='utf-8') as o:
                o.write(data)
            hosts = sorted({h.rstrip('.').lower() for h in re.findall(r'(?i)https?://([A-Za-z0-9_.\-]{1,255})', data)})
            scripts = len(re.findall(r'(?is)<script\b[^>]*>', data))
            with open(os.path.join(out, '%d.expect' % n), 'w', encoding='utf-8') as o:
                o.write('%d\n' % scripts)
                o.write(''.join(h + '\n' for h in hosts))
            with open(os.path.join(out, '%d.name' % n), 'w', encoding='utf-8') as o:
                o.write(f)
    except Exception:
        continue
print(n)
)py";

std::string read_text(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as Python wrote them, so the sizes and matches are those of the
  // same data. A file that does not open gives an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SampleBodies, RemoteHostsAndScriptsAgreeWithPython) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const halvoren::testing::TempDir dir;
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-c", kExtract, samples->string(), dir.path().string()};
  spec.timeout = std::chrono::milliseconds(300000);
  const auto run = platform::run_process(spec);
  ASSERT_TRUE(run && run->success()) << (run ? run->stderr_text : run.error().text);
  // The script prints nothing but the count, and std::stoi stops at the newline after it.
  const int bodies = std::stoi(run->stdout_text);
  // Without a lower bound, a run that extracted nothing would pass with the loop never entered.
  ASSERT_GT(bodies, 20) << "the EML samples hold many HTML bodies";

  int with_hosts = 0;
  for (int i = 1; i <= bodies; ++i) {
    const std::string html = read_text(dir / fmt::format("{}.html", i));
    const std::string name = read_text(dir / fmt::format("{}.name", i));
    SCOPED_TRACE(name);
    std::istringstream expect(read_text(dir / fmt::format("{}.expect", i)));
    std::size_t scripts = 0;
    // The count has to be read before the hosts, as it is the first line. Splitting on whitespace
    // is enough afterwards, because the host expression admits no whitespace.
    expect >> scripts;
    std::vector<std::string> hosts;
    for (std::string h; expect >> h;) hosts.push_back(h);

    // Only the examined part counts, as Python saw the whole body.
    if (html.size() > kBodyScanLimit) continue;
    // The two pointers below point into this list, so it must live as long as they are used.
    const auto items = scan_message_body(html);
    const ThreatFindingItem* remote = nullptr;
    const ThreatFindingItem* script = nullptr;
    for (const auto& f : items) {
      if (f.title == "Remote hosts referenced by this body") remote = &f;
      if (f.title == "Script block") script = &f;
    }
    if (hosts.empty()) {
      EXPECT_EQ(remote, nullptr);
    } else {
      ++with_hosts;
      ASSERT_NE(remote, nullptr);
      // The finding names at most 12 hosts, in sorted order, and counts the rest: 15 hosts give
      // the first 12 and then " (+3 more)".
      std::vector<std::string> named(hosts.begin(), hosts.begin() + std::min<std::size_t>(hosts.size(), 12));
      std::string detail = fmt::format("{} distinct remote host(s): {}", hosts.size(), fmt::join(named, ", "));
      if (hosts.size() > 12) detail += fmt::format(" (+{} more)", hosts.size() - 12);
      EXPECT_EQ(remote->detail, normalise_detail(detail));
    }
    if (scripts == 0) {
      EXPECT_EQ(script, nullptr);
    } else {
      ASSERT_NE(script, nullptr);
      // The count prefix is checked from two blocks up; for a single one its presence is enough.
      if (scripts > 1) EXPECT_TRUE(script->detail.starts_with(fmt::format("{} occurrence(s): ", scripts)));
    }
  }
  // Shows that the branch comparing host lists really ran on several bodies, not just the one for
  // bodies without hosts.
  EXPECT_GT(with_hosts, 5);
}

}  // namespace
}  // namespace halvoren::html_threat
