/*
 * Checks the manifest from a single cell up to the file on disk. The first tests compare
 * `guard_csv_cell` and `manifest_csv_text` with exact text; the later ones use
 * `write_manifest_csv` and look at the folder afterwards, including after a write that fails. The
 * last test has Python's csv reader parse the file, so the format is judged by a reader
 * independent of the writer. Each test fills its own `ReportExhibits`, of which the manifest needs
 * the folder and the rows.
 */
#include "src/report/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"

namespace halvoren::report {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR LF as it is on disk, so the result can be compared with the generated text
// byte for byte. A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the subject and the attachment name vary. The fixed cells hold nothing that needs quotes or
// an apostrophe, so a difference in the output comes from the two cells a test chose.
ManifestRow row_of(std::string subject, std::string attachment = "a.txt") {
  return ManifestRow{"1.1", "1", std::move(subject), std::move(attachment), "0001-01 a.txt", "3",
                     std::string(64, 'a'), "file only"};
}

TEST(ManifestCell, GuardCases) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  // The apostrophe depends on the first character of the original text, before TAB and line breaks
  // are replaced, so "\t=1+1" gets none although its result has = as the first visible character.
  // Quotes are added for a comma or a double quote and go around the apostrophe: -1, or more
  // becomes "'-1, or more". A line break turns into one visible mark, so it needs no quotes.
  const Case cases[] = {
      {"plain", "Quarterly numbers", "Quarterly numbers"},
      {"empty stays empty", "", ""},
      {"equals: apostrophe, no quotes", "=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"plus", "+31 20 555", "'+31 20 555"},
      {"at", "@cmd", "'@cmd"},
      {"hyphen with comma: apostrophe inside the quotes", "-1, or more", "\"'-1, or more\""},
      {"double quote doubled", "Jan \"JJ\" Jansen", "\"Jan \"\"JJ\"\" Jansen\""},
      {"line break: its mark", "line one\nline two", "line one\u2424line two"},
      {"space before equals: no apostrophe", " =1+1", " =1+1"},
      {"leading TAB: no apostrophe, a space", "\t=1+1", " =1+1"},
      {"leading CR: its mark, no apostrophe", "\r=1+1", "\u2424=1+1"},
      {"LF first: its mark, no apostrophe", "\n=1", "\u2424=1"},
      {"equals inside only", "a=b", "a=b"},
      {"comma only", "a,b", "\"a,b\""},
      {"non-ASCII unchanged", "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87", "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87"},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_csv_cell(c.in), c.out) << c.name;
}

TEST(ManifestText, HeaderRowsAndLineEnds) {
  ReportExhibits ex;
  // Without rows the text is still the header line with its CR LF, not an empty file.
  EXPECT_EQ(manifest_csv_text(ex), "exhibit,message,subject,attachment,file,bytes,sha256,in_report\r\n");

  // All the rules meet in this cell: the equals sign brings the apostrophe, the inner quotes are
  // doubled, and the whole is then put in quotes.
  ex.manifest_rows.push_back(row_of("=HYPERLINK(\"x\")"));
  // Writing the file failed: no file name, but its size and hash are known.
  ex.manifest_rows.push_back(ManifestRow{"1.2", "1", "", "b.bin", "", "10", std::string(64, 'b'),
                                         "not written: No space left on device"});
  ex.manifest_rows.push_back(ManifestRow{"2.1", "2", "multi\nline", "c.pdf", "0002-01 c.pdf", "99",
                                         std::string(64, 'c'), "first 10 of 40 pages reproduced"});
  const std::string text = manifest_csv_text(ex);
  const std::string want =
      "exhibit,message,subject,attachment,file,bytes,sha256,in_report\r\n"
      "1.1,1,\"'=HYPERLINK(\"\"x\"\")\",a.txt,0001-01 a.txt,3," + std::string(64, 'a') + ",file only\r\n"
      "1.2,1,,b.bin,,10," + std::string(64, 'b') + ",not written: No space left on device\r\n"
      "2.1,2,multi\u2424line,c.pdf,0002-01 c.pdf,99," + std::string(64, 'c') +
      ",first 10 of 40 pages reproduced\r\n";
  EXPECT_EQ(text, want);
  // The text must not begin with the UTF-8 byte order mark, which some readers would take as part
  // of the first column name.
  EXPECT_NE(text.substr(0, 3), "\xef\xbb\xbf");
}

TEST(ManifestWrite, CreatesFolderAndReplacesTheFile) {
  testing::TempDir tmp;
  ReportExhibits ex;
  // Neither of the two levels exists, so the write has to create the parent as well.
  ex.folder = tmp / "deep" / "report attachments";
  ASSERT_TRUE(write_manifest_csv(ex).has_value());
  EXPECT_EQ(read_text(ex.folder / "manifest.csv"), manifest_csv_text(ex));

  // The second write must replace the file as a whole; appending would repeat the header and fail
  // the comparison below.
  ex.manifest_rows.push_back(row_of("second run"));
  ASSERT_TRUE(write_manifest_csv(ex).has_value());
  EXPECT_EQ(read_text(ex.folder / "manifest.csv"), manifest_csv_text(ex));
  // Nothing but the manifest: no temporary file stays behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(ex.folder)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ManifestWrite, FolderThatCannotBeCreated) {
  testing::TempDir tmp;
  testing::write_file_bytes(tmp / "plain-file", {'x'});
  ReportExhibits ex;
  // The parent is a regular file, so no folder can be created under it whatever the user's rights
  // are.
  ex.folder = tmp / "plain-file" / "attachments";
  auto r = write_manifest_csv(ex);
  ASSERT_FALSE(r.has_value());
  // Only the beginning is compared: it names the step that failed, and the rest is left open.
  EXPECT_EQ(r.error().rfind("attachments folder: ", 0), 0u) << r.error();
}

// A write that fails part-way (the file size limit is hit, so write()
// returns EFBIG) leaves the older manifest byte for byte and no temporary
// file. It runs in a child process so the limit touches nothing else.
TEST(ManifestWrite, FailedWriteKeepsTheOlderManifest) {
  testing::TempDir tmp;
  ReportExhibits old;
  old.folder = tmp / "attachments";
  for (int i = 0; i < 3; ++i) old.manifest_rows.push_back(row_of("old " + std::to_string(i)));
  ASSERT_TRUE(write_manifest_csv(old).has_value());
  const std::string before = read_text(old.folder / "manifest.csv");

  // The copy keeps the same folder, so the child writes over the very manifest that must survive.
  ReportExhibits bigger = old;
  // The hashes of 200 rows alone are 200 x 64 = 12,800 bytes, far above the limit of 512 set
  // below, so the write cannot fit.
  for (int i = 0; i < 200; ++i) bigger.manifest_rows.push_back(row_of("new " + std::to_string(i)));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through `_exit` on each path, so it runs neither the destructor of `tmp`,
  // whose folder the parent still has to look at, nor the exit handlers it got from the parent. It
  // ignores SIGXFSZ because the signal's default action would end the process before `write()`
  // could return an error.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{512, 512};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_manifest_csv(bigger);
    if (r) ::_exit(1);
    // Both parts are needed: the prefix says which step failed, and the system's words show that
    // it failed because of the size limit and not for another reason.
    const bool named = r.error().rfind("attachments manifest: ", 0) == 0 &&
                       r.error().find(std::strerror(EFBIG)) != std::string::npos;
    ::_exit(named ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child ended by itself, so this is settled before the
  // status is read.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded; 2: the error text was not as expected";

  EXPECT_EQ(read_text(old.folder / "manifest.csv"), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(old.folder)) names.push_back(e.path().filename().string());
  // Comparing the whole list of names also catches a temporary file left beside the manifest.
  EXPECT_EQ(names, std::vector<std::string>{"manifest.csv"});
}

// Python's csv module reads the written file back to the same cells (with
// the guard's apostrophe where one was added).
TEST(ManifestWrite, PythonCsvReadsTheCellsBack) {
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  testing::TempDir tmp;
  ReportExhibits ex;
  ex.folder = tmp / "attachments";
  const std::vector<std::string> subjects = {
      "=1+1", "-2, 3", "say \"hi\"", "two\nlines", " =spaced", "\ttab", "\rcr", "crlf\r\ninside",
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xbd\xa0\xe5\xa5\xbd", "", "@home", "+x"};
  // The attachment name has a comma and double quotes, so each row has a quoted cell whatever its
  // subject is. Exhibit and message numbers follow the index, which makes a mixed-up row visible.
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    ManifestRow r = row_of(subjects[i], "name, \"quoted\".txt");
    r.exhibit = std::to_string(i + 1) + ".1";
    r.message = std::to_string(i + 1);
    ex.manifest_rows.push_back(r);
  }
  ASSERT_TRUE(write_manifest_csv(ex).has_value());

  platform::ProcessSpec spec;
  spec.program = python;
  // `newline=''` stops Python from changing line ends before its csv reader sees them. Cells are
  // printed as hex, so no cell content can be confused with the spaces and line ends between them,
  // and the cell count at the end shows a cell that was split or joined.
  spec.args = {"-c",
               "import csv,sys\n"
               "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
               "    for row in csv.reader(f):\n"
               "        print(' '.join(c.encode('utf-8').hex() for c in row) + ' |' + str(len(row)))\n",
               (ex.folder / "manifest.csv").string()};
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  ASSERT_TRUE(run->success()) << run->stderr_text;

  auto hex = [](std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    // `unsigned char` matters for bytes from 0x80 up, which a signed `char` would turn into a
    // negative index. 0xd0, for example, gives "d0".
    for (unsigned char c : s) {
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    return h;
  };
  auto line_of = [&](const std::vector<std::string>& cells) {
    std::string l;
    // The separator is left out only while the line is empty, so the first cell must not be empty;
    // the exhibit number never is. An empty cell later on gives two spaces in a row, just as
    // Python's join does.
    for (const auto& c : cells) l += (l.empty() ? "" : " ") + hex(c);
    return l + " |" + std::to_string(cells.size()) + "\n";
  };
  std::string want = line_of({"exhibit", "message", "subject", "attachment", "file", "bytes", "sha256", "in_report"});
  for (const auto& r : ex.manifest_rows) {
    // `front()` must not be called on an empty string, so the empty subject gets a character that
    // matches none of the four guarded ones. This looks at the original subject, before the
    // replacements below, in the same order as the guard.
    const char first = r.subject.empty() ? '\0' : r.subject.front();
    const bool guarded = first == '=' || first == '+' || first == '-' || first == '@';
    // Repeats the guard's replacements on a copy. CR LF is handled before the single characters,
    // so "crlf\r\ninside" gets one mark and not two, and each inner loop ends because the mark
    // contains no line break itself.
    std::string subject = r.subject;
    std::replace(subject.begin(), subject.end(), '\t', ' ');  // no cell keeps a TAB
    // nor a line break: CRLF, CR and LF are one mark each
    for (const char* brk : {"\r\n", "\r", "\n"})
      for (std::size_t at; (at = subject.find(brk)) != std::string::npos;)
        subject.replace(at, std::string_view(brk).size(), "\u2424");
    // The expected cells carry the apostrophe but no CSV quotes, since the reader has already
    // taken those away.
    want += line_of({r.exhibit, r.message, guarded ? "'" + subject : subject, r.attachment, r.file, r.bytes,
                     r.sha256, r.in_report});
  }
  EXPECT_EQ(run->stdout_text, want);
}

}  // namespace
}  // namespace halvoren::report
