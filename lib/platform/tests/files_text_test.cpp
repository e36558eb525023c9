#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/csv.hpp"
#include "lib/platform/folders.hpp"
#include "lib/platform/utf.hpp"
#include "lib/platform/quote.hpp"
#include "lib/testing/testing.hpp"

using namespace halvoren::platform;
using halvoren::testing::ScopedEnv;
using halvoren::testing::TempDir;
namespace fs = std::filesystem;

TEST(Folders, MappingOrderAndPrivateMode) {
  TempDir t;
  {
    ScopedEnv a("LOCALAPPDATA", (t / "local").string());
    ScopedEnv b("XDG_DATA_HOME", (t / "xdg").string());
    EXPECT_EQ(local_appdata_dir(), t / "local");
  }
  {
    ScopedEnv a("LOCALAPPDATA", "relative/path");
    ScopedEnv b("XDG_DATA_HOME", (t / "xdg").string());
    EXPECT_EQ(local_appdata_dir(), t / "xdg") << "a relative LOCALAPPDATA is ignored";
  }
  {
    ScopedEnv a("LOCALAPPDATA", std::nullopt);
    ScopedEnv b("XDG_DATA_HOME", std::nullopt);
    ScopedEnv h("HOME", t.path().string());
    EXPECT_EQ(local_appdata_dir(), t / ".local" / "share");
    ScopedEnv c("APPDATA", std::nullopt);
    ScopedEnv d("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(roaming_appdata_dir(), t / ".config");
    auto sub = roaming_subdir(fs::path("Halvoren") / "marks");
    ASSERT_TRUE(sub);
    struct stat st {};
    ASSERT_EQ(::stat(sub->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((t / ".config" / "Halvoren").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "parents made by us are private too";
  }
  {
    ScopedEnv a("LOCALAPPDATA", std::nullopt);
    ScopedEnv b("XDG_DATA_HOME", std::nullopt);
    ScopedEnv h("HOME", std::nullopt);
    EXPECT_FALSE(local_appdata_dir());
    EXPECT_FALSE(local_subdir("x")) << "never falls back to the current directory";
  }
  auto tmp = make_private_temp_dir("halvoren-unit");
  ASSERT_TRUE(tmp);
  struct stat st {};
  ASSERT_EQ(::stat(tmp->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(*tmp);
}

TEST(AtomicFile, FailedWriteLeavesOldTargetByteForByte) {
  TempDir t;
  auto target = t / "report.csv";
  ASSERT_TRUE(write_file_atomic(target, "old contents\n"));
  {
    auto w = AtomicFileWriter::open(target);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(std::string(100000, 'n')));
    // The writer is dropped midway, as when a later write fails.
  }
  EXPECT_EQ(halvoren::testing::read_file_bytes(target),
            (std::vector<std::uint8_t>{'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't',
                                       's', '\n'}));
  int entries = 0;
  for (auto& e : fs::directory_iterator(t.path())) { (void)e; ++entries; }
  EXPECT_EQ(entries, 1) << "the temporary file is removed";

  // A rename that cannot happen (the target is a non-empty folder) fails
  // and leaves that folder alone.
  fs::create_directory(t / "dir");
  halvoren::testing::write_file_bytes(t / "dir" / "keep", {'k'});
  auto r = write_file_atomic(t / "dir", "x");
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::exists(t / "dir" / "keep"));
  // Commit replaces.
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(halvoren::testing::read_file_bytes(target).size(), 3u);
  EXPECT_FALSE(write_file_atomic(t / "missing-folder" / "x", "x"));
  // So does a cache's commit without the flush to disk, whole and with no
  // temporary file left; the writer is done after it.
  auto w = AtomicFileWriter::open(target);
  ASSERT_TRUE(w && w->write(std::string(70000, 'c')));
  ASSERT_TRUE(w->commit_unflushed());
  EXPECT_EQ(halvoren::testing::read_file_bytes(target), std::vector<std::uint8_t>(70000, 'c'));
  EXPECT_FALSE(w->commit_unflushed());
  EXPECT_FALSE(w->write(std::string("x")));
  entries = 0;
  for (auto& e : fs::directory_iterator(t.path())) { (void)e; ++entries; }
  EXPECT_EQ(entries, 2) << "the target and the folder only";
}

TEST(AtomicFile, NeverReplaceCommitKeepsTheExistingFile) {
  TempDir t;
  const auto target = t / "a.bin";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  auto w = AtomicFileWriter::open(target);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(std::string_view("second")));
  const auto r = w->commit_no_replace();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().exists);
  EXPECT_EQ(halvoren::testing::read_file_bytes(target).size(), 5u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(t.path())) { (void)e; ++entries; }
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
  auto fresh = AtomicFileWriter::open(t / "b.bin");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write(std::string_view("new")));
  ASSERT_TRUE(fresh->commit_no_replace());
  EXPECT_EQ(halvoren::testing::read_file_bytes(t / "b.bin").size(), 3u);
}

// A file written and flushed ahead (a helper's), then committed under the
// name its turn gives it: never over an existing file, the temporary file
// gone either way, and bytes written after the flush flushed again.
TEST(AtomicFile, FlushedAheadAndCommittedUnderAnotherName) {
  TempDir t;
  ASSERT_TRUE(write_file_atomic(t / "taken.eml", "first"));
  auto w = AtomicFileWriter::open(t / "draft.eml");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(std::string_view("hello")));
  ASSERT_TRUE(w->flush_to_disk());
  ASSERT_TRUE(w->write(std::string_view(" world")));
  const auto refused = w->commit_no_replace_as(t / "taken.eml", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().exists);
  EXPECT_NE(refused.error().text.find("taken.eml"), std::string::npos) << refused.error().text;
  EXPECT_EQ(halvoren::testing::read_file_bytes(t / "taken.eml").size(), 5u);

  auto v = AtomicFileWriter::open(t / "draft.eml");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->write(std::string_view("hello world")));
  ASSERT_TRUE(v->flush_to_disk());
  ASSERT_TRUE(v->commit_no_replace_as(t / "00002__Hello.eml", false));
  EXPECT_EQ(halvoren::testing::read_file_bytes(t / "00002__Hello.eml").size(), 11u);
  EXPECT_FALSE(fs::exists(t / "draft.eml"));
  int entries = 0;
  for (auto& e : fs::directory_iterator(t.path())) { (void)e; ++entries; }
  EXPECT_EQ(entries, 2) << "no temporary file is left";
}

// A name as long as the file system takes (255 bytes) is written: the
// temporary file's name beside it is kept short enough.
TEST(AtomicFile, ANameOfTheLongestLengthIsWritten) {
  TempDir t;
  std::string name;
  for (int i = 0; i < 125; ++i) name += "\xC5\xBC";  // "ż", two bytes each
  name += "x.pdf";
  ASSERT_EQ(name.size(), 255u);
  ASSERT_TRUE(write_file_atomic(t / name, "whole"));
  EXPECT_EQ(halvoren::testing::read_file_bytes(t / name).size(), 5u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(t.path())) { (void)e; ++entries; }
  EXPECT_EQ(entries, 1);
}

TEST(Csv, FormulaGuardAndQuoting) {
  // `quoted`: the always-quoted cell, with the same guard inside the quotes.
  struct Case { const char* in; const char* out; const char* quoted; };
  const Case cases[] = {
      {"plain", "plain", "\"plain\""},
      {"", "", "\"\""},
      {"=1+1", "'=1+1", "\"'=1+1\""},
      {"+x", "'+x", "\"'+x\""},
      {"-2", "'-2", "\"'-2\""},
      {"@SUM(A1)", "'@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tx", " x", "\" x\""},  // TAB: one space
      {"\rx", "\u2424x", "\"\u2424x\""},  // a line break: its mark
      {" =1", " =1", "\" =1\""},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "line\u2424break", "\"line\u2424break\""},
      {"=a,b", "\"'=a,b\"", "\"'=a,b\""},
      {"x=1", "x=1", "\"x=1\""},
      {"=cmd|' /C calc'!A0.xls", "'=cmd|' /C calc'!A0.xls", "\"'=cmd|' /C calc'!A0.xls\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv_field(c.in), c.out) << c.in;
    EXPECT_EQ(csv_quoted_field(c.in), c.quoted) << c.in;
  }
  EXPECT_EQ(csv_row({"a", "b,c", "=d"}), "a,\"b,c\",'=d\r\n");
}

// The formula guard, one first character at a time: every byte value, and
// a few multi-byte characters that look like the four. Only "-", "=", "+"
// and "@" get the single quote; every cell writer goes through it.
TEST(Csv, FormulaGuardCellByCell) {
  for (int b = 0; b < 256; ++b) {
    const std::string text = std::string(1, static_cast<char>(b)) + "x";
    const bool guarded = b == '-' || b == '=' || b == '+' || b == '@';
    // A control character: one space (TAB), the line-break mark or its picture.
    std::string shown = text;
    if (b == '\t') shown = " x";
    else if (b == '\r' || b == '\n') shown = "\u2424x";
    else if (b < 0x20) shown = std::string("\xE2\x90") + static_cast<char>(0x80 + b) + "x";
    else if (b == 0x7f) shown = "\u2421x";
    EXPECT_EQ(csv_formula_guard(text), guarded ? "'" + text : shown) << "first byte " << b;
    const std::string cell = (guarded ? "'" : "") + shown;
    const std::string quoted = b == '"' ? "\"\"\"x\"" : "\"" + cell + "\"";
    EXPECT_EQ(csv_quoted_field(text), quoted) << "first byte " << b;
    const bool needs_quotes = b == ',' || b == '"';
    EXPECT_EQ(csv_field(text), needs_quotes ? quoted : cell) << "first byte " << b;
  }
  for (const char* text : {"\xEF\xBC\x9D" "1",  // fullwidth equals sign
                           "\xE2\x88\x92" "1",  // minus sign
                           "\xEF\xBC\x8B" "1",  // fullwidth plus sign
                           "\xEF\xBC\xA0" "x",  // fullwidth commercial at
                           "", "'=1", "1=1"})
    EXPECT_EQ(csv_formula_guard(text), text) << text;
}

TEST(Utf, Utf16AndUtf8ConversionsReplaceBadInput) {
  // "Aé€😀" in UTF-16LE.
  std::vector<std::uint8_t> good = {0x41, 0, 0xE9, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(utf16le_to_utf8(good), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_to_utf16le("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            std::string(reinterpret_cast<const char*>(good.data()), good.size()));
  // Lone high surrogate, lone low surrogate, odd trailing byte.
  std::vector<std::uint8_t> bad = {0x3D, 0xD8, 0x41, 0, 0x00, 0xDE, 0x42};
  EXPECT_EQ(utf16le_to_utf8(bad), "\xEF\xBF\xBD" "A" "\xEF\xBF\xBD" "\xEF\xBF\xBD");
  EXPECT_EQ(sanitize_utf8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong form";
  EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD") << "encoded surrogate";
  EXPECT_EQ(utf8_to_utf16("\xFF"), std::u16string(1, u'\xFFFD'));
}

// Copying well-formed runs gives what decoding each code point and writing
// it again gives: every string of one and two bytes, and three- and
// four-byte strings of lead, continuation and ASCII bytes around the
// boundaries of each form, alone and between ASCII.
TEST(Utf, SanitizeUtf8EqualsCodePointByCodePoint) {
  auto by_code_point = [](std::string_view s) {
    std::string out;
    for (const char32_t c : utf8_to_utf32(s)) append_utf8(out, c);
    return out;
  };
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    ASSERT_EQ(sanitize_utf8(one), by_code_point(one)) << a;
    for (int b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(sanitize_utf8(two), by_code_point(two)) << a << ' ' << b;
    }
  }
  const unsigned char bytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (const unsigned char a : bytes)
    for (const unsigned char b : bytes)
      for (const unsigned char c : bytes)
        for (const unsigned char d : bytes) {
          const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
          const std::string four = three + static_cast<char>(d);
          for (const std::string& s : {three, four, "x" + four + "yz", four + four})
            ASSERT_EQ(sanitize_utf8(s), by_code_point(s)) << int(a) << ' ' << int(b) << ' ' << int(c) << ' ' << int(d);
        }
}

// The fast ASCII runs give what one unit at a time gives, at every length
// and wherever a non-ASCII unit (0x80, 0xFF, 0x100, a pair, a lone half)
// falls in or after a run.
TEST(Utf, Utf16RunsEqualUnitByUnit) {
  const auto reference = [](std::u16string_view u) {
    std::string out;
    for (std::size_t i = 0; i < u.size(); ++i) {
      char32_t c = u[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(u[i + 1]) - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      halvoren::platform::append_utf8(out, c);
    }
    return out;
  };
  const char16_t odd[] = {u'\x80', u'\xFF', u'\x100', u'\x7F', 0xD83D, 0xDE00, 0xDC00, u'\x20AC'};
  for (std::size_t len = 0; len < 40; ++len)
    for (std::size_t at = 0; at <= len; ++at)
      for (char16_t c : odd) {
        std::u16string u(len, u'a');
        if (at < len) u[at] = c;
        if (len > 2) u[len - 1] = u'\x7F';
        ASSERT_EQ(utf16_to_utf8(u), reference(u)) << len << " " << at << " " << int(c);
      }
}

// The one validity test: the same rule as the replacement above.
TEST(Utf, ValidUtf8) {
  using halvoren::platform::is_valid_utf8;
  for (const std::string_view ok : {"", "plain", "caf\xC3\xA9", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80"})
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  for (const std::string_view bad : {"a\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(QuotedForMessage, EscapesQuotesBackslashesAndControls) {
  using halvoren::platform::quoted_for_message;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"Inbox", "\"Inbox\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("n\0x", 3), "\"n\\0x\""},
      {"\x1b[31m\x7f", "\"\\u{1b}[31m\\u{7f}\""},
      {"Gr\xC3\xBC\xC3\x9F" "e", "\"Gr\xC3\xBC\xC3\x9F" "e\""},  // UTF-8 passes through
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_for_message(c.in), c.want);
}
