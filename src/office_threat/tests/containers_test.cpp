/*
 * Runs the container inspectors against small hostile files built in memory and pins down the
 * findings they append: titles, order, wording, location and severity. Each inspector appends to a
 * Findings list and returns a Note, an optional text. A set Note means the container as a whole
 * gave nothing to examine, while trouble with a part of it becomes a finding and leaves the Note
 * empty. The AttachmentBudget passed along is spent as data is unpacked, so tests that reuse one
 * depend on what earlier calls left in it. Expected texts are compared literally, so rewording a
 * message in the inspectors breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/office_threat/analysis.hpp"
#include "src/office_threat/containers.hpp"
#include "src/office_threat/stream_decoders.hpp"
#include "src/office_threat/tests/hostile_fixtures.hpp"

namespace halvoren::office_threat {
namespace {

using namespace fixtures;

// Counts exact title matches; each comparison adds 0 or 1. Used where a finding must appear
// exactly once whatever else surrounds it.
std::size_t count(const Findings& f, std::string_view title) {
  std::size_t n = 0;
  for (const auto& x : f) n += x.title == title;
  return n;
}

// Inspects one ZIP with a new, full budget, so separate calls cannot starve each other. Archives
// nested inside that ZIP do share the budget. Depth 0 stands for the attachment itself.
Note zip_findings(const Blob& zip, Findings& f, unsigned depth = 0) {
  AttachmentBudget budget;
  return inspect_zip_container(zip, depth, budget, f);
}

// ---------------------------------------------------------------- ZIP

TEST(ZipInspection, MemberNamesAndTheirFindings) {
  struct Case {
    std::string name;
    std::vector<std::string> titles;
    // Compared only when non-empty, so rows that repeat an earlier wording leave it blank.
    std::string detail;  // of the first finding
  };
  // The rows also fix some less obvious rules: the extension is reported in lower case (.PS1
  // becomes .ps1), one name can earn several findings, and for ZIP members two dots anywhere count
  // as traversal, so "a..b.txt" is flagged. The tar walk is looser on that last point, see
  // TraversalByBothPathForms.
  const Case cases[] = {
      {"invoice.pdf.exe", {"Double extension"}, "name ends .pdf.exe - it presents as a pdf and runs as a exe"},
      {"setup.exe", {"Executable in archive"}, "archive member with an executable extension (.exe)"},
      {"tools/run.PS1", {"Script in archive", "Script read, nothing flagged"}, "archive member with a script extension (.ps1)"},
      {"photo\u202egpj.exe", {"Right-to-left override in name", "Executable in archive"},
       "the member name contains a Unicode bidirectional override character"},
      {"/abs.txt", {"Path traversal in member name"},
       "the stored path is absolute or contains '..' - extracting it would write outside the target directory"},
      {"\\abs.txt", {"Path traversal in member name"}, ""},
      {"a/../b.txt", {"Path traversal in member name"}, ""},
      {"a..b.txt", {"Path traversal in member name"}, ""},
      {"C:x.txt", {"Path traversal in member name"}, ""},
      {"a/b/c.txt", {}, ""},
  };
  for (const auto& c : cases) {
    Findings f;
    EXPECT_FALSE(zip_findings(zip_of({{c.name, blob("hello")}}), f)) << c.name;
    EXPECT_EQ(titles(f), c.titles) << c.name;
    // EXPECT_EQ on the titles does not end the test, so f may still be empty here and f[0] would
    // read out of bounds.
    if (!c.detail.empty() && !f.empty()) {
      EXPECT_EQ(f[0].detail, c.detail) << c.name;
    }
  }
  // U+202E makes the rest of the name display right to left, so "photo", override, "gpj.exe" is
  // shown as "photoexe.jpg". The location must carry a visible middle dot in its place, or the
  // report itself would display the misleading name.
  Findings f;
  zip_findings(zip_of({{"photo\u202egpj.exe", blob("x")}}), f);
  EXPECT_EQ(f[0].location, "photo\u00b7gpj.exe");
  EXPECT_EQ(f[0].severity, ThreatSeverity::Critical);
  EXPECT_EQ(f[0].explanation,
            (std::vector<std::string>{"reverses how the rest of the name is DISPLAYED, so the extension the victim reads is not the extension that runs",
                                      "the location above shows the raw name with the override made visible"}));
}

// Findings come out in member order: vbaProject.bin gives f[0] and f[1], oleObject1.bin f[2],
// run.exe f[3] and f[4], and docs/inner.zip f[5]. The macro project is deflated (method 8), so its
// auto-run entry point can be found only after decompression. The content types part,
// word/media/inner.zip and the customXml part add nothing.
TEST(ZipInspection, OfficePackageParts) {
  Findings f;
  EXPECT_FALSE(zip_findings(zip_of({{"[Content_Types].xml", blob("<Types/>")},
                                    {"word/vbaProject.bin", blob("Attribute VB_Name Sub AutoOpen()"), 8},
                                    {"word/embeddings/oleObject1.bin", blob("ole")},
                                    {"word/embeddings/run.exe", blob("x")},
                                    {"word/media/inner.zip", zip_of({{"evil.exe", blob("MZ")}})},
                                    {"docs/inner.zip", zip_of({{"evil.exe", blob("MZ")}})},
                                    {"customXml/item1.xml", blob("<x/>")}}),
                            f));
  EXPECT_EQ(titles(f), (std::vector<std::string>{"VBA macro project", "VBA auto-run entry point", "Embedded object in Office package",
                                                 "Executable in archive", "Embedded object in Office package",
                                                 "Executable in archive"}));
  EXPECT_EQ(f[0].location, "word/vbaProject.bin");
  EXPECT_EQ(f[0].detail, "the Office package carries a VBA macro project (vbaProject.bin)");
  // The same title carries two severities: a plain embedded object is informational, one with an
  // executable extension is critical.
  EXPECT_EQ(f[2].severity, ThreatSeverity::Info);
  EXPECT_EQ(f[2].detail, "an embedded object (an OLE object stored inside the document)");
  EXPECT_EQ(f[4].severity, ThreatSeverity::Critical);
  EXPECT_EQ(f[4].detail, "an embedded object with an executable or script extension");
  // The nested ZIP at docs/ was opened (its member located through it);
  // the one under word/ was not. A program named as one in a plain archive
  // is the executable its name says, not one stored inside a document.
  EXPECT_EQ(f[5].location, "docs/inner.zip \u203a evil.exe");
}

// The fixture sets the encryption flag but leaves the bytes readable, so the flag alone must
// decide. Four entries carry it, but "e/" is a directory with no contents to miss: it is left out
// of the 3 encrypted members yet still counts among the 6 enumerated. The summary comes after the
// findings of the single members.
TEST(ZipInspection, EncryptedMembersAreReportedAndSummed) {
  Findings f;
  zip_findings(zip_of({{"a.txt", blob("x"), 0, true},
                       {"b.txt", blob("x")},
                       {"c.txt", blob("x"), 0, true},
                       {"d.js", blob("eval(x)")},
                       {"e/", {}, 0, true},
                       {"e.txt", blob("x"), 0, true}}),
               f);
  EXPECT_EQ(titles(f), (std::vector<std::string>{"Encrypted archive member", "Encrypted archive member", "Script in archive",
                                                 "Script executes dynamic content", "Encrypted archive member",
                                                 "Archive contents NOT EXAMINED"}));
  EXPECT_EQ(f.back().detail,
            "3 of 6 enumerated member(s) are encrypted and their contents were NOT examined. Any 'no threats found' for this attachment covers only the members that were readable.");
  EXPECT_EQ(f.back().location, "whole archive");
  EXPECT_EQ(f.back().severity, ThreatSeverity::Critical);
}

// The limit is inclusive: 2000 members are enumerated without complaint, one more is reported.
TEST(ZipInspection, MemberLimitAtNAndNPlusOne) {
  for (std::size_t n : {std::size_t{2000}, std::size_t{2001}}) {
    std::vector<ZipMember> members;
    for (std::size_t i = 0; i < n; ++i) members.push_back({fmt::format("m{}.txt", i), {}});
    // The last member is the only one that can cause a finding, so its presence or absence shows
    // whether the walk reached index n - 1.
    members.back().name = "last.exe";
    Findings f;
    zip_findings(zip_of(members), f);
    if (n == 2000) {
      EXPECT_EQ(titles(f), (std::vector<std::string>{"Executable in archive"}));
    } else {
      // Member 2001 (last.exe) is never looked at.
      ASSERT_EQ(titles(f), (std::vector<std::string>{"Enumeration incomplete"}));
      EXPECT_EQ(f[0].detail, "the archive declares 2001 members; only the first 2000 were enumerated and the rest were NOT examined");
      EXPECT_EQ(f[0].location, "whole file");
    }
  }
  // A count that the directory does not hold is a damaged directory.
  Findings f;
  EXPECT_EQ(zip_findings(zip_of({{"a.exe", {}}}, {.declared_count = 2500}), f),
            "the ZIP central directory could not be read (central directory record 1 is damaged) - contents NOT examined");
  EXPECT_TRUE(f.empty());
}

// Each member unpacks to 2 MiB but is charged for the 1 MiB that is read, so a 64 MiB budget
// covers 64 members, m0.exe to m63.exe. The next one, m64.exe, has its name checked before the
// budget is found empty, which gives 65 names but 64 partial reads.
TEST(ZipInspection, ReadBudgetStopsAtTheSixtyFifthMember) {
  // Compressed once and handed to each member through `compressed`, which spares deflating the
  // same 2 MiB seventy times. The declared size must be passed along, because zip_of would
  // otherwise write the size of the empty `data`.
  const Blob two_mib = raw_deflate(Blob(2u << 20, 0));
  std::vector<ZipMember> members;
  for (int i = 0; i < 70; ++i) members.push_back({fmt::format("m{}.exe", i), {}, 8, false, two_mib, 2u << 20});
  Findings f;
  zip_findings(zip_of(members), f);
  // 2 MiB of zeros inflates more than 1000 times: judged from the
  // directory first. Each member read is read only to its first MiB.
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].title, "Decompression bomb suspected");
  std::vector<std::string> names;
  std::size_t partly = 0;
  for (const auto& x : f) {
    if (x.title == "Executable in archive") names.push_back(x.location);
    if (x.title == "Archive member PARTLY EXAMINED") ++partly;
  }
  ASSERT_EQ(names.size(), 65u);
  EXPECT_EQ(names[64], "m64.exe");  // name-checked, then not read
  EXPECT_EQ(partly, 64u);
  EXPECT_EQ(f.back().title, "Enumeration incomplete");
  EXPECT_EQ(f.back().detail, "the 67108864-byte read budget was exhausted at member 'm64.exe'; this member and those after it were NOT examined");
}

// Three levels of failure: no directory gives a Note and no finding, an undecodable member gives a
// finding and no Note, and a bad local header costs that one member while the walk goes on.
TEST(ZipInspection, UnreadableArchivesAndMembers) {
  Findings f;
  EXPECT_EQ(zip_findings(blob("PK\x03\x04 no directory here"), f),
            "the ZIP central directory could not be read (no end-of-central-directory record) - contents NOT examined");
  EXPECT_TRUE(f.empty());

  Findings g;
  // Method 14 is refused by its number before any data is read. Method 93 is accepted and fails on
  // the bytes, so the second message differs.
  EXPECT_FALSE(zip_findings(zip_of({{"lzma.bin", blob("data"), 14}, {"broken.txt", blob("\xff\xff\xff\xff"), 93}}), g));
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].title, "Archive member NOT examined");
  EXPECT_EQ(g[0].detail, "the member could not be opened (compression method 14 is not supported)");
  EXPECT_EQ(g[0].explanation, (std::vector<std::string>{"its contents were NOT examined - this is not a clean result"}));
  // The text in the parentheses comes from the decoder, so only the fixed beginning is compared.
  EXPECT_EQ(g[1].detail.rfind("the member could not be decompressed (", 0), 0u) << g[1].detail;

  // A local header offset that points nowhere.
  auto z = zip_of({{"a.txt", blob("x")}, {"b.exe", blob("y")}});
  // Counts back from the end: 22 bytes of end record, then two directory records of 46 fixed bytes
  // plus a 5-character name. Here the archive has 196 bytes, so cd = 196 - 22 - 102 = 72. Both
  // names must stay 5 characters long for this to hold.
  const std::size_t cd = z.size() - 22 - (46 + 5) * 2;
  // The offset field was 0, so setting its low byte makes it 240, beyond the 196-byte archive.
  z[cd + 42] = 0xF0;  // first record's local header offset
  Findings h;
  zip_findings(z, h);
  ASSERT_EQ(titles(h), (std::vector<std::string>{"Archive member NOT examined", "Executable in archive"}));
  // The member is located by its index from zero instead of its name, and b.exe after it is still
  // reported.
  EXPECT_EQ(h[0].location, "member #0");
  EXPECT_EQ(h[0].detail.rfind("the member's header could not be read (", 0), 0u);
}

// The stored offsets count from the start of the archive, not of the file, so the reader has to
// work out the 3000 extra bytes and add them to find the directory and the member.
TEST(ZipInspection, BytesInFrontOfTheArchiveShiftEveryOffset) {
  Findings f;
  zip_findings(zip_of({{"setup.exe", blob("x")}}, {.prefix = Blob(3000, 'p')}), f);
  EXPECT_EQ(titles(f), (std::vector<std::string>{"Executable in archive"}));
}

TEST(Nesting, FiveZipsDeepStopAtLevelFour) {
  Blob inner = zip_of({{"payload.exe", blob("MZ")}});
  // Wraps from the inside out: payload.exe ends up in level4.zip, and the finished outer ZIP holds
  // level1.zip. The outer ZIP is depth 0 and levelN.zip would be opened at depth N, so levels 1 to
  // 3 are followed and level4.zip is refused.
  for (int level = 4; level >= 1; --level) inner = zip_of({{fmt::format("level{}.zip", level), inner}});
  Findings f;
  zip_findings(inner, f);
  const auto* deep = first(f, "Nested archive NOT EXAMINED");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->location, "level1.zip \u203a level2.zip \u203a level3.zip \u203a level4.zip");
  EXPECT_EQ(deep->detail,
            "this member is itself a ZIP container at nesting depth 4, which is the limit this build follows. NOTHING inside it was examined.");
  // The payload must not show up: a finding from inside level4.zip would contradict the claim that
  // nothing in it was examined.
  EXPECT_EQ(first(f, "Executable in archive"), nullptr);
}

// A nested container that cannot be opened must be reported, not passed over. The PDF raises
// nothing, which shows that an ordinary unpacked file is not mistaken for an archive.
TEST(Nesting, CutOffZipAndFormatsWithoutAnUnpacker) {
  Findings f;
  Blob cut = zip_of({{"a.txt", Blob(100, 'a')}});
  // Keeps the local header and 25 of the 100 data bytes. The signature still marks it as a ZIP,
  // but the end record is gone.
  cut.resize(60);
  zip_findings(zip_of({{"part.zip", cut}, {"x.rar", blob("Rar!\x1A\x07\x00 rest")}, {"y.pdf", blob("%PDF-1.7")}}), f);
  ASSERT_EQ(titles(f), (std::vector<std::string>{"Nested archive NOT EXAMINED", "Archive contents NOT EXAMINED"}));
  EXPECT_EQ(f[0].detail,
            "this member is a ZIP container and could not be opened: the ZIP central directory could not be read (no end-of-central-directory record) - contents NOT examined");
  EXPECT_EQ(f[1].location, "x.rar");  // the member, not the attachment
  EXPECT_EQ(f[1].severity, ThreatSeverity::Warning);
  EXPECT_EQ(f[1].detail.rfind("identified as a RAR archive from its signature", 0), 0u);
}

TEST(Nesting, CompoundFileInsideAZipIsWalked) {
  const Blob doc = ole_of({{"Macros/VBA/Module1", blob("Sub Document_Open()")}, {"WordDocument", blob("text")}});
  Blob broken = doc;
  // The first 8 bytes hold the compound file signature and stay intact, so the member is
  // recognised as OLE and then fails to open. Overwriting them too would test a different path.
  std::fill(broken.begin() + 8, broken.end(), 0xEE);
  Findings f;
  zip_findings(zip_of({{"letters/a.doc", doc}, {"b.doc", broken}}), f);
  ASSERT_EQ(titles(f), (std::vector<std::string>{"VBA macro project", "VBA auto-run entry point", "Nested archive NOT EXAMINED"}));
  // The location joins the member name and the path inside the compound file. The project finding
  // points at the storage, the entry point finding at the stream that contains it.
  EXPECT_EQ(f[0].location, "letters/a.doc /Macros");
  EXPECT_EQ(f[1].location, "letters/a.doc /Macros/VBA/Module1");
  EXPECT_EQ(f[2].location, "b.doc");
  EXPECT_EQ(f[2].detail.rfind("this member is an OLE compound file and could not be opened: the OLE compound file could not be opened (", 0), 0u)
      << f[2].detail;
}

// ---------------------------------------------------------------- gzip, zstd

TEST(Streams, GzipBombStopsAtTheLimitAndIsStillExamined) {
  // 68 MiB of zeros is 4 MiB over the limit. Stopping there is a finding, not a Note, because the
  // first 64 MiB were still examined.
  const Blob bomb = gzip_of_zeros(68u << 20);
  Findings f;
  AttachmentBudget budget;
  EXPECT_FALSE(inspect_gzip_stream(bomb, 0, budget, f));
  ASSERT_GE(f.size(), 1u);
  EXPECT_EQ(f[0].detail,
            fmt::format("{} compressed bytes expanded past the 64 MiB inspection limit (at least {}:1, and it had not finished). Decompression was STOPPED, so whatever lies past that point was NOT examined.",
                        bomb.size(), 67108864 / bomb.size()));
  EXPECT_EQ(f[0].severity, ThreatSeverity::Critical);
  EXPECT_EQ(budget.stream_left, 0u);
}

TEST(Streams, GzipEndsEarlyEmptyAndUndecodable) {
  Blob text(20000, 'a');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<std::uint8_t>('a' + i % 26);
  // Level 0 stores the text uncompressed, so the cut on the next line can be placed to the byte:
  // after 10 + 5 header bytes exactly 5000 bytes of text remain, the number the message must
  // report.
  Blob cut = gzip_of(text, 0);  // stored blocks: header 10 bytes, block header 5
  cut.resize(10 + 5 + 5000);
  Findings f;
  AttachmentBudget budget;
  EXPECT_FALSE(inspect_gzip_stream(cut, 0, budget, f));
  ASSERT_EQ(titles(f), (std::vector<std::string>{"Compressed stream ENDED EARLY"}));
  EXPECT_EQ(f[0].detail,
            "decompression failed partway through (the gzip stream ends early) after 5000 bytes. What came before was examined; the rest was NOT.");
  Findings g;
  // With no output at all there is nothing to examine, so both cases below return a Note and leave
  // g empty.
  EXPECT_EQ(inspect_gzip_stream(gzip_of({}), 0, budget, g), "gzip stream decompressed to nothing - NOT examined");
  // rfind(prefix, 0) returns 0 only if the text starts with the prefix. value_or("") turns a
  // missing Note into an empty string, which fails the comparison instead of crashing.
  EXPECT_EQ(inspect_gzip_stream(blob("\x1f\x8b\x08\x01garbage that is not deflate"), 0, budget, g).value_or("").rfind(
                "gzip stream could not be decompressed (", 0),
            0u);
  EXPECT_TRUE(g.empty());
}

// What comes out of a gzip stream is identified and walked in turn. The tar walk uses its own
// title, "Executable inside archive", where the ZIP walk says "Executable in archive".
TEST(Streams, TarGzAndZipGz) {
  Findings f;
  AttachmentBudget budget;
  EXPECT_FALSE(inspect_gzip_stream(gzip_of(tar_of({{"bin/setup.exe", blob("MZ\x90")}})), 0, budget, f));
  ASSERT_EQ(titles(f), (std::vector<std::string>{"Embedded executable", "Executable inside archive"}));
  EXPECT_EQ(f[0].location, "gzip -> tar / bin/setup.exe");
  EXPECT_EQ(f[1].detail, "bin/setup.exe runs native code when opened");
  // A ZIP in the stream is named and then opened (its members were hidden before).
  Findings g;
  EXPECT_FALSE(inspect_gzip_stream(gzip_of(zip_of({{"setup.exe", blob("x")}})), 0, budget, g));
  ASSERT_EQ(titles(g), (std::vector<std::string>{"Compressed payload identified", "Executable in archive"}));
  EXPECT_EQ(g[0].location, "gzip member");
  EXPECT_EQ(g[0].detail, "the gzip stream contains a ZIP container");
  EXPECT_EQ(g[0].severity, ThreatSeverity::Info);
  EXPECT_TRUE(g[0].explanation.empty());
}

TEST(Streams, OneBudgetAcrossNestingLevels) {
  const Blob gz = gzip_of_zeros(3u << 20);
  Findings f;
  // Starts with 2 MiB in place of the default, as if outer levels had spent the rest. The message
  // must then name the 2 MiB that applied, not the usual 64.
  AttachmentBudget budget{2u << 20};
  EXPECT_FALSE(inspect_gzip_stream(gz, 1, budget, f));
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].detail,
            fmt::format("{} compressed bytes expanded past the 2 MiB inspection limit (at least {}:1, and it had not finished). Decompression was STOPPED, so whatever lies past that point was NOT examined.",
                        gz.size(), (2u << 20) / gz.size()));
  EXPECT_EQ(budget.stream_left, 0u);
  // Below 1 MiB left, an inner stream is not opened at all.
  Findings g;
  // One byte under the 1 MiB minimum, so the refusal is tested right at its edge.
  AttachmentBudget low{(1u << 20) - 1};
  inspect_nested_member(gz, "inner.gz", 1, low, g);
  ASSERT_EQ(titles(g), (std::vector<std::string>{"Nested archive NOT EXAMINED"}));
  EXPECT_EQ(g[0].detail, "this member is a gzip stream and could not be opened: the 64 MiB decompression budget is spent");
  // Two bombs in one ZIP share the budget: the second is not decoded.
  Findings h;
  // Each stream holds 65 MiB, so the first alone uses up the 64 MiB and is reported as a bomb. The
  // second finds nothing left and is reported as not examined, so neither passes silently.
  zip_findings(zip_of({{"a.gz", gzip_of_zeros(65u << 20)}, {"b.gz", gzip_of_zeros(65u << 20)}}), h);
  EXPECT_EQ(count(h, "Decompression bomb suspected"), 1u);
  EXPECT_EQ(count(h, "Nested archive NOT EXAMINED"), 1u);
}

TEST(Streams, ZstdBombEndedEarlyAndBadFrame) {
  Blob zeros(65u << 20, 0);
  const Blob bomb = zstd_of(zeros, 3);
  zeros = {};
  Findings f;
  AttachmentBudget budget;
  EXPECT_FALSE(inspect_zstd_stream(bomb, 0, budget, f));
  ASSERT_GE(f.size(), 1u);
  EXPECT_EQ(f[0].detail,
            fmt::format("{} compressed bytes expanded past the 64 MiB inspection limit (at least {}:1). Decompression was STOPPED and the remainder was NOT examined.",
                        bomb.size(), 67108864 / bomb.size()));
  EXPECT_EQ(f[0].explanation, (std::vector<std::string>{"zstd reaches very high ratios cheaply, which is what makes it a good bomb"}));

  Blob text(300000);
  std::uint32_t x = 1;
  // Takes the top byte of a 32-bit linear congruential generator; the unsigned arithmetic wraps by
  // design. Bytes like these hardly compress, so the frame stays near 300000 bytes and half of it
  // still contains a complete block of at most 128 KiB. Repetitive text would shrink to a frame
  // whose first half might decode to nothing.
  for (auto& c : text) c = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  Blob cut = zstd_of(text, 1);
  cut.resize(cut.size() / 2);
  // Decodes the same cut frame directly to learn the error text and byte count, which depend on
  // the zstd library. The inspector must report those same values. The two assertions confirm that
  // the cut gives both an error and some output, as the case needs.
  const auto decoded = decode_zstd(cut, kDecompressedLimit);
  ASSERT_TRUE(decoded.error.has_value());
  ASSERT_FALSE(decoded.bytes.empty());
  Findings g;
  AttachmentBudget b2;
  EXPECT_FALSE(inspect_zstd_stream(cut, 0, b2, g));
  ASSERT_EQ(titles(g), (std::vector<std::string>{"Compressed stream ENDED EARLY"}));
  EXPECT_EQ(g[0].detail, fmt::format("decompression failed partway through ({}) after {} bytes. What came before was examined; the rest was NOT.",
                                     *decoded.error, decoded.bytes.size()));
  Findings h;
  // Four magic bytes without a frame header cannot be read, whereas a valid frame of zero bytes
  // can be read but yields nothing. The two Notes keep these apart.
  EXPECT_EQ(inspect_zstd_stream(blob("\x28\xb5\x2f\xfd"), 0, b2, h).value_or("").rfind("zstd frame could not be read (", 0), 0u);
  EXPECT_EQ(inspect_zstd_stream(zstd_of({}), 0, b2, h), "zstd frame decompressed to nothing - NOT examined");
  EXPECT_TRUE(h.empty());
}

// ---------------------------------------------------------------- tar

Note tar_findings(const Blob& tar, Findings& f) {
  // Full budget per call, at depth 0. The label "tar" becomes the start of each location, as in
  // "tar / big.bin".
  AttachmentBudget budget;
  return walk_tar_members(tar, "tar", 0, budget, f);
}

// Unix and Windows forms both count: parent steps and leading separators with either slash, and
// drive letters with or without a separator. That makes six of the eight names, folded into one
// finding that quotes the first. "a..b" passes here because its dots are not a path component of
// their own.
TEST(TarWalk, TraversalByBothPathForms) {
  Findings f;
  tar_findings(tar_of({{"../evil.exe", {}}, {"/etc/x", {}}, {"..\\x", {}}, {"\\x", {}}, {"C:/x", {}}, {"C:x", {}},
                       {"a..b", {}}, {"ok/file.txt", {}}}),
               f);
  // Looked up by title because the .exe member may add findings of its own.
  const auto* esc = first(f, "Member paths ESCAPE the archive");
  ASSERT_NE(esc, nullptr);
  EXPECT_EQ(esc->detail, "6 member path(s) traverse outside the extraction directory, e.g. ../evil.exe");
  EXPECT_EQ(esc->location, "tar");
}

TEST(TarWalk, StructureLimitsAndCutOffData) {
  Findings f;
  Blob bad = tar_of({{"one.txt", blob("1")}, {"two.txt", blob("2")}}, false);
  // The first member takes a 512-byte header and one byte of data padded to 512, so the second
  // header starts at 1024. Its magic lies 257 bytes in. One member was read by then, hence a
  // finding and no Note.
  std::memcpy(bad.data() + 1024 + 257, "xxxxx", 5);
  EXPECT_FALSE(tar_findings(bad, f));
  ASSERT_EQ(titles(f), (std::vector<std::string>{"Archive structure NOT UNDERSTOOD"}));
  EXPECT_EQ(f[0].detail,
            "the header at offset 1024 is not a tar header; enumeration stopped after 1 member(s) and the remainder was NOT examined");
  // The size decides where the next header lies, so the walk must stop when it cannot be read. A
  // sign without digits, a negative number, trailing letters and a hex prefix are all refused,
  // while "+1" below is accepted as one byte. The tab in the name must come out as a visible dot.
  for (const char* field : {"-1", "+", "12x", "0x10"}) {
    Findings g;
    tar_findings(tar_of({{"odd\tname.txt", blob("x"), std::string(field)}}), g);
    ASSERT_EQ(titles(g), (std::vector<std::string>{"Archive structure NOT UNDERSTOOD"})) << field;
    EXPECT_EQ(g[0].detail, "member odd\u00b7name.txt has an unreadable size field; enumeration stopped");
  }
  Findings g;
  EXPECT_EQ(tar_findings(tar_of({{"a.txt", blob("x"), std::string("+1")}}), g), std::nullopt);
  EXPECT_TRUE(g.empty());
  // Two zero blocks are the regular end of a tar, so this is a well-formed archive without
  // members.
  EXPECT_EQ(tar_findings(Blob(1024, 0), g), "tar contained no readable members - NOT examined");

  Blob cut = tar_of({{"big.bin", Blob(5000, 'b')}}, false);
  // Keeps the header and 3000 of the 5000 declared bytes. The partial data is not examined, and
  // the finding says so.
  cut.resize(512 + 3000);
  Findings h;
  tar_findings(cut, h);
  ASSERT_EQ(titles(h), (std::vector<std::string>{"Archive member NOT examined"}));
  EXPECT_EQ(h[0].location, "tar / big.bin");
  EXPECT_EQ(h[0].detail, "the member's data runs past the end of the archive (5000 bytes declared) - its contents were NOT examined");
}

// Same boundary as for ZIP, but a tar declares no member count, so the message can only say "more
// than 2000".
TEST(TarWalk, MemberCountAtNAndNPlusOne) {
  for (std::size_t n : {std::size_t{2000}, std::size_t{2001}}) {
    std::vector<TarMember> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i].name = fmt::format("f{}", i);
    Findings f;
    tar_findings(tar_of(m), f);
    if (n == 2000) {
      EXPECT_TRUE(f.empty());
    } else {
      ASSERT_EQ(titles(f), (std::vector<std::string>{"Archive member count EXCEEDS LIMIT"}));
      EXPECT_EQ(f[0].detail, "more than 2000 members; enumeration stopped and the rest were NOT examined");
    }
  }
}

// Members are examined by content as well as by name: the RAR is reported as unopened, and the
// batch file gets one finding for its type and one for the command inside it.
TEST(TarWalk, NestedMembers) {
  Findings f;
  tar_findings(tar_of({{"x.rar", blob("Rar!\x1A\x07\x01 body")}, {"notes.bat", blob("schtasks /create")}}), f);
  EXPECT_EQ(titles(f), (std::vector<std::string>{"Archive contents NOT EXAMINED", "Script inside archive", "Script establishes persistence"}));
  EXPECT_EQ(f[1].location, "tar / notes.bat");
  EXPECT_EQ(f[1].detail, "notes.bat is an interpreted script");
}

// ---------------------------------------------------------------- disk images

TEST(DiskImages, FiftyMebibyteIsoIsScannedInItsFirstPart) {
  Blob iso(50u << 20, 0);
  // In ISO 9660 the first volume descriptor is sector 16, at 16 * 2048 = 32768, and this
  // identifier follows its type byte.
  std::memcpy(iso.data() + 32769, "CD001", 5);
  // The literal is split because "\x01A" would be read as one longer hex escape. The version
  // suffix ";1" must be dropped from the reported name, and AUTORUN.INF must not count as an
  // executable.
  std::memcpy(iso.data() + 40000, "\x01SETUP.EXE;1\x01" "AUTORUN.INF", 24);
  // 40 MiB lies beyond the 32 MiB that are scanned, so LATE.EXE must be missing from the count
  // below.
  std::memcpy(iso.data() + (40u << 20), "\x01LATE.EXE", 9);  // past the scan
  Findings f;
  inspect_disk_image(iso, "ISO 9660 disk image", f);
  ASSERT_EQ(titles(f), (std::vector<std::string>{"Disk image attachment", "Enumeration incomplete", "Executable names inside disk image"}));
  EXPECT_EQ(f[0].detail,
            "the attachment is an ISO 9660 disk image. Its FILESYSTEM WAS NOT PARSED - only the first 33554432 raw bytes were scanned for executable-looking names, so the absence of findings below is NOT evidence the image is empty or safe.");
  EXPECT_EQ(f[1].detail, "the image is 52428800 bytes; only the first 33554432 were scanned");
  EXPECT_EQ(f[2].detail, "1 executable/script filename(s) visible in the image bytes: SETUP.EXE");
  EXPECT_EQ(f[2].location, "raw byte scan");
}

TEST(DiskImages, NamesInEveryEncodingOnceEachAndTheShownLimit) {
  // Widens ASCII to UTF-16 with the low byte first; `be` puts the high byte first. Names on a disk
  // image may be stored in either form.
  auto le = [](std::string_view s) {
    std::string o;
    for (char c : s) {
      o += c;
      o += '\0';
    }
    return o;
  };
  auto be = [](std::string_view s) {
    std::string o;
    for (char c : s) {
      o += '\0';
      o += c;
    }
    return o;
  };
  // Invoice.pdf.exe appears once as UTF-16 and once as plain text and must be counted once. The
  // lone ".exe" has no stem and is not a name, and run.ps1 tests the big-endian form. That leaves
  // 2 names. The 0xFF pairs separate the pieces so that neighbouring bytes do not run into a name.
  std::string body = "vhdxfile" + std::string(100, '\0') + le("\\Invoice.pdf.exe") + std::string("\xff\xff", 2) +
                     ".exe|" + "|Invoice.pdf.exe|" + std::string("\xff\xff", 2) + be("run.ps1") + "|";
  Findings f;
  inspect_disk_image(blob(body), "VHDX disk image", f);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].detail, "2 executable/script filename(s) visible in the image bytes: Invoice.pdf.exe, run.ps1");
  // At most 20 names are listed. With 20 there is no ellipsis; with 30 the count still says 30,
  // but the list stops at tool19.exe and ends in ", ...".
  for (int n : {20, 30}) {
    std::string many;
    for (int i = 0; i < n; ++i) many += fmt::format("|tool{:02}.exe", i);
    Findings g;
    inspect_disk_image(blob(many), "disk image (format not identified)", g);
    std::string names;
    for (int i = 0; i < 20; ++i) names += fmt::format("{}tool{:02}.exe", i ? ", " : "", i);
    EXPECT_EQ(g[1].detail, fmt::format("{} executable/script filename(s) visible in the image bytes: {}{}", n, names, n > 20 ? ", ..." : ""));
  }
}

}  // namespace
}  // namespace halvoren::office_threat
