/*
 * Runs analyse_attachment_bytes over attachments built in memory and pins the wording, order and
 * location of its findings. A result has two shapes: examined with a list of findings, which may
 * be empty, or not examined with a reason. When something was already found but the contents
 * cannot be read, the reason becomes the last finding instead. Limits are tested on both sides, at
 * the last value that passes and the first that does not. The expected texts are exact, so a
 * change of wording in the analysis has to be repeated here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/office_threat/analysis.hpp"
#include "src/office_threat/tests/hostile_fixtures.hpp"

namespace halvoren::office_threat {
namespace {

using namespace fixtures;

TEST(ContentAnalysis, NothingToExamineAndUnknownBytes) {
  auto r = analyse_attachment_bytes("whatever.zip", {});
  EXPECT_FALSE(r.examined);
  EXPECT_EQ(r.reason, "attachment has zero bytes - there was nothing to examine");
  // Nine bytes go in but the reason quotes eight: the final 08 is left out.
  const Blob nine = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  r = analyse_attachment_bytes("data.bin", nine);
  EXPECT_FALSE(r.examined);
  EXPECT_EQ(r.reason, "no recognised container signature in the first bytes (00 01 02 03 04 05 06 07) - the attachment could NOT be examined");
  EXPECT_EQ(first_bytes_hex(blob("MZ\x90")), "4d 5a 90");
  // An examined attachment with nothing flagged is examined, not skipped.
  r = analyse_attachment_bytes("clean.zip", zip_of({{"notes.txt", blob("hello")}}));
  EXPECT_TRUE(r.examined);
  EXPECT_TRUE(r.findings.empty());
}

// OLE bytes clash with .docx but are accepted for .ppsx and .xlsb. Bytes without a known signature
// raise no mismatch, even when named .doc.
TEST(ContentAnalysis, ExtensionMismatchTable) {
  const Blob ole = ole_of({{"WordDocument", blob("x")}});
  struct Case {
    const char* name;
    Blob bytes;
    const char* detail;  // null: no mismatch finding
  };
  const Case cases[] = {
      {"report.pdf", zip_of({{"a.txt", blob("x")}}), "named .pdf (which implies PDF document) but the bytes are a ZIP container"},
      {"letter.docx", ole, "named .docx (which implies ZIP container) but the bytes are an OLE compound file"},
      {"show.ppsx", ole, nullptr},
      {"book.xlsb", ole, nullptr},
      {"setup.exe", zip_of({{"a.txt", blob("x")}}), "named .exe (which implies Windows executable (MZ/PE)) but the bytes are a ZIP container"},
      {"notes.doc", blob("plain text, no signature"), nullptr},
  };
  for (const auto& c : cases) {
    auto r = analyse_attachment_bytes(c.name, c.bytes);
    const auto* m = first(r.findings, "Content does not match extension");
    if (!c.detail) {
      EXPECT_EQ(m, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(m, nullptr) << c.name;
    // Compares addresses, not contents: the mismatch must be the very element at the front of the
    // list.
    EXPECT_EQ(&r.findings.front(), m) << c.name;
    EXPECT_EQ(m->detail, c.detail);
    EXPECT_EQ(m->location, c.name);
    EXPECT_EQ(m->severity, ThreatSeverity::Critical);
  }
}

TEST(ContentAnalysis, PolyglotWindowAndPdfRouting) {
  // A ZIP signature starting at 4092 ends at 4095, the last byte of the first 4096, so both
  // headers are seen. Starting at 4093, its last byte falls outside the window and the file is
  // treated as a plain PDF.
  for (std::size_t at : {std::size_t{4092}, std::size_t{4093}}) {
    Blob b(5000, ' ');
    std::copy_n("%PDF-", 5, b.begin());
    std::copy_n("PK\x03\x04", 4, b.begin() + static_cast<std::ptrdiff_t>(at));
    auto r = analyse_attachment_bytes("x.pdf", b);
    if (at == 4092) {
      ASSERT_TRUE(r.examined);
      ASSERT_GE(r.findings.size(), 2u);
      EXPECT_EQ(r.findings[0].title, "Polyglot file");
      EXPECT_EQ(r.findings[0].detail, "the first 4 KB contain both a PDF header (%PDF-) and a ZIP local file header");
      // Inspected as a ZIP: no directory here, so the reason closes the list.
      EXPECT_EQ(r.findings.back().title, "Container NOT fully examined");
      EXPECT_EQ(r.findings.back().detail,
                "the ZIP central directory could not be read (no end-of-central-directory record) - contents NOT examined");
    } else {
      EXPECT_FALSE(r.examined);
      EXPECT_EQ(r.reason, "this attachment is a PDF; it belongs to the PDF analyser and was NOT examined here");
    }
  }
  // The same refusal of a PDF as above, but here the name mismatch is already a finding. The
  // attachment therefore counts as examined, and the refusal closes the list instead of going into
  // reason.
  auto r = analyse_attachment_bytes("x.docx", blob("%PDF-1.7 body"));
  ASSERT_TRUE(r.examined);
  EXPECT_EQ(titles(r.findings), (std::vector<std::string>{"Content does not match extension", "Container NOT fully examined"}));
  EXPECT_EQ(r.findings[1].detail, "this attachment is a PDF; it belongs to the PDF analyser and was NOT examined here");
  EXPECT_EQ(r.findings[1].location, "x.docx");
  EXPECT_EQ(r.findings[1].explanation, (std::vector<std::string>{"the findings above are partial",
                                                                 "the rest of this attachment was NOT examined and is NOT a clean result"}));
}

// Titles are compared as a whole list, while detail covers the first finding and is skipped when
// null. The .img text is 12 characters long, hence the 12 raw bytes in its message. The VHD row
// has its marker at offset 512 of 1024, the start of the last 512 bytes, and only zeros at the
// front.
TEST(ContentAnalysis, DispatchByKindAndExtension) {
  struct Case {
    const char* name;
    Blob bytes;
    std::vector<std::string> titles;
    const char* detail;  // of the first finding
  };
  Case cases[] = {
      {"run.bat", blob("schtasks /create /tn x"), {"Script establishes persistence"}, "run.bat writes a run key, startup entry or scheduled task"},
      {"disk.img", blob("no signature"), {"Disk image attachment"},
       "the attachment is a disk image (format not identified). Its FILESYSTEM WAS NOT PARSED - only the first 12 raw bytes were scanned for executable-looking names, so the absence of findings below is NOT evidence the image is empty or safe."},
      {"a.bz2", blob("BZh91AY&SY"), {"Archive contents NOT EXAMINED"},
       "identified as a bzip2 stream from its signature, but this build cannot enumerate its members. Its CONTENTS WERE NOT EXAMINED - this is an unexamined result, NOT a clean one."},
      {"a.xz", Blob{0xFD, '7', 'z', 'X', 'Z', 0, 1}, {"Archive contents NOT EXAMINED"}, nullptr},
      {"tool.bin", blob("MZ\x90"), {"Executable attachment"}, "the attachment itself is a Windows executable image (MZ/PE header)"},
      {"x.vhd", [] { Blob b(1024, 0); std::copy_n("conectix", 8, b.end() - 512); return b; }(), {"Disk image attachment"}, nullptr},
  };
  for (auto& c : cases) {
    auto r = analyse_attachment_bytes(c.name, c.bytes);
    EXPECT_TRUE(r.examined) << c.name;
    EXPECT_EQ(titles(r.findings), c.titles) << c.name;
    if (c.detail && !r.findings.empty()) {
      EXPECT_EQ(r.findings[0].detail, c.detail) << c.name;
    }
  }
  auto xz = analyse_attachment_bytes("a.xz", Blob{0xFD, '7', 'z', 'X', 'Z', 0, 1});
  EXPECT_NE(xz.findings[0].detail.find("identified as an xz stream"), std::string::npos);
  // Index 5 is the x.vhd row, so adding or moving rows before it means changing this index.
  auto vhd = analyse_attachment_bytes("x.vhd", cases[5].bytes);
  EXPECT_EQ(vhd.findings[0].detail.rfind("the attachment is a VHD disk image.", 0), 0u);
}

// The five findings are two macro storages, one package and two auto-run names. Both names sit in
// WordDocument and share a title and location, so has() proves only one of them and the count
// covers the other.
TEST(CompoundFile, MacroStoragesStreamsAndPaths) {
  const Blob doc = ole_of({{"Macros/", {}},
                           {"_VBA_PROJECT_CUR/VBA/dir", blob("x")},
                           {"ObjectPool/_1/\x01Ole10Native", [] {
                              // Six bytes come before the name and a zero ends it; the z after
                              // that must not leak into the reported filename.
                              Blob b = {0x20, 0, 0, 0, 2, 0};
                              for (char c : std::string_view("invoice.pdf.exe")) b.push_back(static_cast<std::uint8_t>(c));
                              b.push_back(0);
                              b.push_back('z');
                              return b;
                            }()},
                           {"WordDocument", blob("Sub AutoOpen()\nSub Workbook_Open()")}});
  auto r = analyse_attachment_bytes("a.doc", doc);
  ASSERT_TRUE(r.examined);
  std::vector<std::string> got;
  for (const auto& f : r.findings) got.push_back(f.title + " @ " + f.location);
  EXPECT_EQ(got.size(), 5u);
  auto has = [&](const std::string& s) { return std::find(got.begin(), got.end(), s) != got.end(); };
  EXPECT_TRUE(has("VBA macro project @ /Macros"));
  EXPECT_TRUE(has("VBA macro project @ /_VBA_PROJECT_CUR"));
  // The control byte 0x01 in the stream name is shown as a middle dot in the location.
  EXPECT_TRUE(has("Embedded OLE package @ /ObjectPool/_1/\u00b7Ole10Native"));
  EXPECT_TRUE(has("VBA auto-run entry point @ /WordDocument"));
  const auto* pkg = first(r.findings, "Embedded OLE package");
  ASSERT_NE(pkg, nullptr);
  EXPECT_EQ(pkg->severity, ThreatSeverity::Critical);
  EXPECT_EQ(pkg->detail, "packaged object, original filename 'invoice.pdf.exe'");
  // The two storages come before any stream finding.
  EXPECT_EQ(r.findings[0].title, "VBA macro project");
  EXPECT_EQ(r.findings[1].title, "VBA macro project");

  const std::string long_name(31, 's');
  std::string path;
  // Ten levels of 32 characters make 320, well past the cut. The expected location keeps 200
  // characters before the dots: the leading slash, six full levels (192) and 7 characters of the
  // seventh.
  for (int i = 0; i < 10; ++i) path += long_name + "/";
  auto deep = analyse_attachment_bytes("deep.doc", ole_of({{path + "Macros/", {}}}));
  const auto* vba = first(deep.findings, "VBA macro project");
  ASSERT_NE(vba, nullptr);
  EXPECT_EQ(vba->location, ("/" + path).substr(0, 200) + "...");
}

// The root counts as an entry, so 2000 streams make 2001 entries and trigger the notice.
TEST(CompoundFile, EntryLimitAtNAndNPlusOne) {
  for (int streams : {1999, 2000}) {
    std::vector<std::pair<std::string, Blob>> s;
    for (int i = 0; i < streams; ++i) s.emplace_back(fmt::format("s{}", i), Blob{});
    auto r = analyse_attachment_bytes("many.doc", ole_of(s));
    ASSERT_TRUE(r.examined);
    if (streams == 1999) {
      EXPECT_TRUE(r.findings.empty());  // with the root, exactly 2000 entries
    } else {
      ASSERT_EQ(titles(r.findings), (std::vector<std::string>{"Enumeration incomplete"}));
      EXPECT_EQ(r.findings[0].detail, "the directory has more than 2000 entries; enumeration stopped there");
    }
  }
}

TEST(CompoundFile, ReadBudgetStopsAtTheSixtyFifthStream) {
  std::vector<std::pair<std::string, Blob>> s;
  Blob mib(1u << 20, 'a');
  // The first 64 streams of 1048576 bytes use up the 67108864-byte budget exactly. Zero-padded
  // names keep s64 last in name order as well as in insertion order.
  for (int i = 0; i < 65; ++i) s.emplace_back(fmt::format("s{:02}", i), mib);
  // The MZ start is bait: a finding about it would show that reading went on past the budget.
  s.back().second = blob("MZ late");
  auto r = analyse_attachment_bytes("big.xls", ole_of(s));
  ASSERT_TRUE(r.examined);
  ASSERT_EQ(titles(r.findings), (std::vector<std::string>{"Enumeration incomplete"}));
  EXPECT_EQ(r.findings[0].detail,
            "the 67108864-byte read budget for one attachment was exhausted; the remaining streams were NOT examined");
}

TEST(CompoundFile, UnopenableFileIsNotExamined) {
  Blob bad = ole_of({{"WordDocument", blob("x")}});
  // The first 8 bytes, the OLE signature, stay intact, so the file is still recognised as a
  // compound file and fails only when it is opened.
  std::fill(bad.begin() + 8, bad.end(), 0xEE);
  auto r = analyse_attachment_bytes("bad.doc", bad);
  EXPECT_FALSE(r.examined);
  // The text inside the brackets is left open; only the wording around it is pinned.
  EXPECT_EQ(r.reason.rfind("the OLE compound file could not be opened (", 0), 0u) << r.reason;
  EXPECT_NE(r.reason.find(") - contents NOT examined"), std::string::npos);
}

}  // namespace
}  // namespace halvoren::office_threat
