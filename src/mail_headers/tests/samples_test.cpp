// The header library on real header blocks, against Python's email
// package: the field names and unfolded values, the Received count and
// each hop's date (email.utils.parsedate_to_datetime) of sample messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/platform/utf.hpp"
#include "lib/testing/python_peer.hpp"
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

// Python's reading of header blocks, one entry per block: the fields
// (name, unfolded value), each Received field's date as
// email.utils.parsedate_to_datetime reads it (none when it does not) and
// the number of defects Python found in the header part. `blocks` holds
// the script lines that set `blocks` to a list of (key, text) pairs.
constexpr const char* kReadBlocks = R"PY(
import sys, json, re, email, email.utils
from email import policy
# Defects of the body (a multipart without its boundary, as a stored header
# block is) say nothing about the header part.
BODY_DEFECTS = {'StartBoundaryNotFoundDefect', 'MultipartInvariantViolationDefect', 'CloseBoundaryNotFoundDefect',
                'MultipartConversionError', 'NoBoundaryInMultipartDefect'}
def reading(text):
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
    defects = [type(d).__name__ for d in m.defects if type(d).__name__ not in BODY_DEFECTS]
    return {"fields": fields, "dates": dates, "defects": len(defects)}
)PY";

std::optional<nlohmann::json> python_reading(const std::vector<fs::path>& files) {
  std::vector<std::string> args;
  for (const auto& f : files) args.push_back(f.string());
  return halvoren::testing::python_json(std::string(kReadBlocks) + R"PY(
out = {}
for path in sys.argv[1:]:
    out[path] = reading(open(path, 'rb').read().decode('latin-1'))
print(json.dumps(out))
)PY",
                    args);
}

// Every stored transport header block of the archives as pypff reads them,
// each with Python's reading; none when pypff is missing.
std::optional<nlohmann::json> pypff_blocks(const std::vector<fs::path>& archives) {
  std::vector<std::string> args;
  for (const auto& f : archives) args.push_back(f.string());
  return halvoren::testing::python_json(std::string(kReadBlocks) + R"PY(
try:
    import pypff
except ImportError:
    print(json.dumps(None)); sys.exit(0)
out = []
def walk(path, folder):
    for i in range(folder.number_of_sub_messages):
        h = folder.get_sub_message(i).transport_headers
        if h:
            r = reading(h)
            r["archive"] = path
            r["headers"] = h
            out.append(r)
    for i in range(folder.number_of_sub_folders):
        walk(path, folder.get_sub_folder(i))
for path in sys.argv[1:]:
    f = pypff.file(); f.open(path)
    walk(path, f.get_root_folder())
print(json.dumps(out))
)PY",
                    args);
}

// One block read by the header library as the Headers tab reads it,
// against Python's reading of the same block. `as_python` turns a byte
// text into the form Python read it in.
void expect_same_reading(std::string_view block, const nlohmann::json& want,
                         const std::function<std::string(std::string_view)>& as_python) {
  const mail_headers::HeaderSummary s = mail_headers::authentication_findings(block);
  ASSERT_EQ(s.fields.size(), want["fields"].size());
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    EXPECT_EQ(as_python(s.fields[i].first), want["fields"][i][0].get<std::string>());
    EXPECT_EQ(as_python(mail_headers::trim(s.fields[i].second)), want["fields"][i][1].get<std::string>());
  }
  const auto& dates = want["dates"];
  EXPECT_EQ(mail_headers::parse_transport_headers(block).received_count, dates.size());
  ASSERT_EQ(s.hops.size(), std::min<std::size_t>(dates.size(), 64));
  for (std::size_t i = 0; i < s.hops.size(); ++i) {
    // Hops are oldest first; Python lists the fields top down.
    const auto& d = dates[dates.size() - 1 - i];
    if (d.is_null()) EXPECT_FALSE(s.hops[i].date) << s.hops[i].raw;
    else EXPECT_EQ(s.hops[i].date, d.get<std::int64_t>()) << s.hops[i].raw;
  }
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
    expect_same_reading(bytes, want, as_latin1);
    const mail_headers::HeaderSummary s = mail_headers::authentication_findings(bytes);
    ++compared;
    with_hops += s.hops.empty() ? 0 : 1;
  }
  EXPECT_GT(compared, files.size() / 2);
  EXPECT_GT(with_hops, 3u);
  std::cout << compared << " of " << files.size() << " header blocks compared, " << with_hops << " with Received hops\n";
}

// The stored header blocks of the sample archives (the text the Headers tab
// parses, read here by pypff) against Python's reading of each block.
TEST(HeaderSamples, StoredHeaderBlocksOfSampleArchivesMatchPythonEmail) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::vector<fs::path> archives;
  for (const char* rel : {"pst/npm-pst-extractor/enron.pst", "pst/tika/testPST.pst", "pst/aspose/Outlook.pst",
                          "pst/aspose/passwordprotectedPST.pst", "pst/tika/testPST_variousBodyTypes.pst",
                          "ost/aspose/SampleOstFile.ost", "ost/npm-pst-extractor/pstextractortest@outlook.com.ost"})
    if (fs::exists(*dir / rel)) archives.push_back(*dir / rel);
  if (archives.empty()) GTEST_SKIP() << "no sample archive with header blocks is present";
  const auto peer = pypff_blocks(archives);
  if (!peer || peer->is_null()) GTEST_SKIP() << "python3 with pypff is not available";
  std::size_t compared = 0, hops = 0;
  for (const auto& want : *peer) {
    const std::string block = want["headers"].get<std::string>();
    SCOPED_TRACE(want["archive"].get<std::string>() + ": " + block.substr(0, 120));
    // A header part Python finds malformed (a line without a colon ends it
    // there) is read differently on purpose.
    if (want["defects"].get<int>() > 0) continue;
    expect_same_reading(block, want, [](std::string_view t) { return std::string(t); });
    ++compared;
    hops += want["dates"].size();
  }
  EXPECT_GT(compared, peer->size() * 3 / 4) << "too few blocks compared";
  EXPECT_GT(hops, 100u);
  std::cout << compared << " of " << peer->size() << " stored header blocks compared, " << hops << " Received fields\n";
}
