// The EML reader's Received chain and gateway verdicts (what the preview's
// FORENSIC section draws) on sample messages, against Python's email
// reading the same files: one hop per Received field, oldest first, each
// with the date text its field carries, and the SPF, DKIM and DMARC words
// of the first Authentication-Results field.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "src/loose/eml.hpp"

namespace fs = std::filesystem;
using namespace halvoren;

namespace {

std::optional<nlohmann::json> python_reading(const std::vector<fs::path>& files) {
  static const char* kScript = R"PY(
import sys, re, json, email
from email import policy
words = {'pass': 'pass', 'fail': 'fail', 'softfail': 'softfail', 'neutral': 'neutral', 'none': 'none',
         'temperror': 'temperror', 'permerror': 'permerror', 'policy': 'permerror'}
unfold = lambda v: re.sub(r'\r?\n[ \t]+', ' ', v)
out = {}
for path in sys.argv[1:]:
    m = email.message_from_binary_file(open(path, 'rb'), policy=policy.compat32)
    dates = [unfold(str(v)).rsplit(';', 1)[1].strip() if ';' in str(v) else None for v in m.get_all('Received') or []]
    auth = {}
    results = [unfold(str(v)).strip() for v in m.get_all('Authentication-Results') or [] if str(v).strip()]
    if results:
        for mech in ('spf', 'dkim', 'dmarc'):
            for w in re.findall(mech + r'=([^\s(,;]*)', results[0].lower()):
                if w in words: auth[mech.upper()] = words[w]
    body = {'StartBoundaryNotFoundDefect', 'MultipartInvariantViolationDefect', 'CloseBoundaryNotFoundDefect',
            'MultipartConversionError', 'NoBoundaryInMultipartDefect'}
    defects = len([d for d in m.defects if type(d).__name__ not in body])
    out[path] = {"dates": list(reversed(dates)), "auth": auth, "defects": defects}
print(json.dumps(out))
)PY";
  std::vector<std::string> args;
  for (const auto& f : files) args.push_back(f.string());
  return halvoren::testing::python_json(kScript, args);
}

// Runs of blanks and tabs as one blank: the reader rebuilds a folded field
// from its parts with the fold's tab kept where the file had a line break.
std::string spaced(std::string_view t) {
  std::string out;
  for (char c : t) {
    const bool blank = c == ' ' || c == '\t';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out.push_back(blank ? ' ' : c);
  }
  return out;
}

}  // namespace

TEST(SampleEmlHeaders, ReceivedChainAndVerdictsMatchPythonEmail) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::vector<fs::path> files = {*dir / "eml/nodemailer/nodemailer.eml", *dir / "eml/dovecot-via-stalwart/thirdparty/015.eml",
                                 *dir / "eml/mimekit/dkim/related.eml"};
  for (const char* folder : {"eml/mikel-mail", "eml/nodemailer"})
    for (const auto& e : fs::recursive_directory_iterator(*dir / folder))
      if (e.is_regular_file() && e.path().extension() == ".eml" && std::find(files.begin(), files.end(), e.path()) == files.end())
        files.push_back(e.path());
  std::sort(files.begin() + 3, files.end());
  for (const auto& f : files) ASSERT_TRUE(fs::exists(f)) << f;
  const auto peer = python_reading(files);
  if (!peer) GTEST_SKIP() << "/usr/bin/python3 not available";
  std::size_t hops = 0, verdicts = 0, compared = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    const auto m = loose::read_eml_file(f);
    if (!m) continue;  // a sample the reader refuses says so in its own tests
    const auto& want = (*peer)[f.string()];
    // Python ends a header part it finds malformed early (a line without a
    // colon); the reader goes on, so such files are not compared.
    if (want["defects"].get<int>() > 0) continue;
    const auto& dates = want["dates"];
    ASSERT_EQ(m->received_chain.size(), dates.size());
    for (std::size_t i = 0; i < dates.size(); ++i) {
      if (dates[i].is_null()) EXPECT_FALSE(m->received_chain[i].date) << m->received_chain[i].raw;
      else EXPECT_EQ(spaced(m->received_chain[i].date.value_or("(none)")), spaced(dates[i].get<std::string>()))
          << m->received_chain[i].raw;
    }
    const auto& auth = want["auth"];
    ASSERT_EQ(m->auth_verdicts.results.size(), auth.size());
    for (const auto& v : m->auth_verdicts.results) {
      ASSERT_TRUE(auth.contains(v.mechanism)) << v.mechanism;
      EXPECT_EQ(mail_headers::auth_result_word(v.result), auth[v.mechanism].get<std::string>()) << v.mechanism;
    }
    ++compared;
    hops += dates.size();
    verdicts += auth.size();
  }
  EXPECT_GT(hops, 20u);
  EXPECT_GE(verdicts, 3u);
  EXPECT_GT(compared, files.size() * 3 / 4);
  std::cout << compared << " of " << files.size() << " messages compared, " << hops << " Received fields, " << verdicts << " verdicts compared\n";
}
