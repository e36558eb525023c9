// The header library on real header blocks, against Python's email
// package: the field names and unfolded values, the Received count and
// each hop's date (email.utils.parsedate_to_datetime) of sample messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/platform/process.hpp"
#include "lib/platform/utf.hpp"
#include "lib/testing/testing.hpp"
#include "src/mail_headers/text.hpp"
#include "src/mail_headers/transport.hpp"

namespace fs = std::filesystem;
using namespace halvoren;

namespace {

// Each byte as the code point of the same number, as Python's latin-1 reads it.
std::string as_latin1(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) platform::append_utf8(out, b);
  return out;
}

std::optional<nlohmann::json> python_reading(const std::vector<fs::path>& files) {
  static const char* kScript = R"PY(
import sys, json, re, email, email.utils
from email import policy
out = {}
for path in sys.argv[1:]:
    text = open(path, 'rb').read().decode('latin-1')
    m = email.message_from_string(text, policy=policy.compat32)
    fields = []
    for name, value in m.items():
        v = ' '.join(p for p in (part.strip(' \t\r\n') for part in re.split(r'\r?\n', value)) if p)
        fields.append([name.strip(' \t'), v.strip(' \t\r\n')])
    dates = []
    for v in m.get_all('Received') or []:
        when = None
        if ';' in v:
            try:
                when = int(email.utils.parsedate_to_datetime(v.rsplit(';', 1)[1].strip()).timestamp())
            except Exception:
                when = None
        dates.append(when)
    out[path] = {"fields": fields, "dates": dates, "defects": len(m.defects)}
print(json.dumps(out))
)PY";
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  if (!fs::exists(spec.program)) return std::nullopt;
  spec.args = {"-c", kScript};
  for (const auto& f : files) spec.args.push_back(f.string());
  spec.timeout = std::chrono::milliseconds(120000);
  auto run = platform::run_process(spec);
  if (!run || !run->success()) {
    ADD_FAILURE() << "python failed: " << (run ? run->stderr_text : run.error().text);
    return std::nullopt;
  }
  return nlohmann::json::parse(run->stdout_text);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(HeaderSamples, FieldsReceivedCountAndHopDatesMatchPythonEmail) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::vector<fs::path> files = {*dir / "eml/nodemailer/nodemailer.eml", *dir / "eml/dovecot-via-stalwart/thirdparty/015.eml",
                                 *dir / "eml/mimekit/dkim/related.eml"};
  for (const auto& e : fs::recursive_directory_iterator(*dir / "eml/mikel-mail"))
    if (e.is_regular_file() && e.path().extension() == ".eml") files.push_back(e.path());
  std::sort(files.begin() + 3, files.end());
  for (const auto& f : files) ASSERT_TRUE(fs::exists(f)) << f;
  const auto peer = python_reading(files);
  if (!peer) GTEST_SKIP() << "/usr/bin/python3 not available";
  std::size_t compared = 0, with_hops = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    const auto& want = (*peer)[f.string()];
    // Python reads a block that it finds malformed differently (a line
    // without a colon ends its headers); such files are not compared.
    if (want["defects"].get<int>() > 0) continue;
    std::string bytes = read_all(f);
    // An mbox separator line ("From sender date") before the headers is no
    // header field; Python keeps it apart as the unix-from line.
    if (bytes.starts_with("From ")) bytes.erase(0, std::min(bytes.size(), bytes.find('\n') + 1));
    const mail_headers::HeaderSummary s = mail_headers::authentication_findings(bytes);
    ASSERT_EQ(s.fields.size(), want["fields"].size());
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
      EXPECT_EQ(as_latin1(s.fields[i].first), want["fields"][i][0].get<std::string>());
      EXPECT_EQ(as_latin1(mail_headers::trim(s.fields[i].second)), want["fields"][i][1].get<std::string>());
    }
    const auto& dates = want["dates"];
    ASSERT_EQ(s.hops.size(), std::min<std::size_t>(dates.size(), 64));
    for (std::size_t i = 0; i < s.hops.size(); ++i) {
      // Hops are oldest first; Python lists the fields top down.
      const auto& d = dates[dates.size() - 1 - i];
      if (d.is_null()) EXPECT_FALSE(s.hops[i].date) << s.hops[i].raw;
      else EXPECT_EQ(s.hops[i].date, d.get<std::int64_t>()) << s.hops[i].raw;
    }
    ++compared;
    with_hops += s.hops.empty() ? 0 : 1;
  }
  EXPECT_GT(compared, files.size() / 2);
  EXPECT_GT(with_hops, 3u);
  std::cout << compared << " of " << files.size() << " header blocks compared, " << with_hops << " with Received hops\n";
}
