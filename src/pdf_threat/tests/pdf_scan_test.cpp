/*
 * Exercises the PDF scan end to end: most tests write a small file in memory with the builder,
 * scan it, and look findings up by their location text. The location strings are therefore part of
 * the tested contract, along with titles, details, severities and explanation lines. Other tests
 * call the nesting counter, the script preview and the text decoder directly. The encryption test
 * is the one that leaves the process, running the qpdf tool on a temporary directory. In the
 * builder the page tree has to be made before the catalog, whose text embeds the page tree's
 * object number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "src/pdf_threat/pdf_threat.hpp"
#include "src/pdf_threat/tests/pdf_builder.hpp"

namespace halvoren::pdf_threat {
namespace {

using testing::bytes_of;
using testing::PdfBuilder;
using threat_findings::ThreatSeverity;
using Items = std::vector<ThreatFindingItem>;

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
// result. A refused scan is reported with its joined chain and then yields an empty list, so the
// calling test goes on and should check size or null before it dereferences.
Items scan_ok(const std::string& pdf) {
  auto r = scan_pdf_threats(bytes_of(pdf));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().joined());
  return r ? *r : Items{};
}

// Gives the first finding with exactly this location, or nullptr. The pointer aims into the
// caller's vector, so that vector must be a named local that outlives it; passing the result of
// scan_ok directly would leave it dangling.
const ThreatFindingItem* at(const Items& items, std::string_view location) {
  for (const auto& i : items) {
    if (i.location == location) return &i;
  }
  return nullptr;
}

// One page, a catalog with `catalog_extra`, the page with `page_extra`.
std::string one_page(const std::string& catalog_extra, const std::string& page_extra = "") {
  PdfBuilder b;
  // Must run before catalog(), which formats the current page tree number into its text; in the
  // other order the catalog would point at object 0.
  b.pages({page_extra});
  return b.build_with_catalog(b.catalog(catalog_extra));
}

TEST(PdfNesting, DepthCountsBracketsOutsideStreams) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  // Single angle brackets do not count, and a closer without an opener must not push the depth
  // below zero: "]]]][" still gives 1. After "stream" and a line end, everything up to "endstream"
  // is skipped, or up to the end of the input if that word never comes, which is why the unclosed
  // case stays at 1.
  const std::vector<Case> cases = {
      {"[[<<>>]]", 3}, {"<a> < >", 0}, {">> [", 1}, {"stream\n[[[[[[[[[[\nendstream [", 1},
      {"[ stream\n[[[[[[[[[[[[[", 1}, {"[stream", 1}, {"]]]][", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_nesting_depth(bytes_of(c.text)), c.depth) << c.text;
}

TEST(PdfScan, NestingPastSixtyFourIsRefusedBeforeParsing) {
  auto deep = [](int n) {
    PdfBuilder b;
    b.pages({""});
    // Nothing refers to this array, yet it decides the result: the limit applies to the raw bytes
    // before parsing, not just to objects the walk can reach.
    b.add(std::string(n, '[') + std::string(n, ']'));
    return b.build_with_catalog(b.catalog());
  };
  // The page tree itself nests one level ([...] of /Kids inside << >>).
  const auto r = scan_pdf_threats(bytes_of(deep(65)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().joined(),
            "parse PDF: this file nests arrays or dictionaries 65 deep, and this refuses to parse past 64. Parsing "
            "it would end the process rather than fail");
  // The limit itself is still accepted: 64 levels pass and 65 are refused, so the comparison has
  // to be "greater than".
  EXPECT_TRUE(scan_pdf_threats(bytes_of(deep(64))).has_value());
}

TEST(PdfScan, UnloadableBytesFailUnderTheLoadContext) {
  const std::string junk = "%PDF-1.4\nnothing here at all";
  const auto r = scan_pdf_threats(bytes_of(junk));
  ASSERT_FALSE(r);
  // The third entry is the reader's own text. Its wording belongs to qpdf, so only its presence is
  // checked.
  ASSERT_GE(r.error().chain.size(), 3u);
  EXPECT_EQ(r.error().chain[0], "parse PDF");
  EXPECT_EQ(r.error().chain[1], "load PDF (qpdf)");
  // Empty input takes the same path as junk and fails under the same two contexts.
  EXPECT_TRUE(scan_pdf_threats({}).error().joined().starts_with("parse PDF: load PDF (qpdf): "));
}

// The same URL is placed in an open action and behind a link on the third page. The URL has no
// risk label, so the difference between Warning and Info comes from firing without a click alone.
TEST(PdfScan, OpenActionUriAutoFiresAndAnnotationUriCarriesItsRect) {
  PdfBuilder b;
  const int uri = b.add("<< /S /URI /URI (https://example.com/) >>");
  b.pages({"", "", fmt::format("/Annots [{} 0 R]", b.add("<< /Type /Annot /Subtype /Link /Rect [72 700 200 720.5] "
                                                       "/A << /S /URI /URI (https://example.com/) >> >>"))});
  const auto items = scan_ok(b.build_with_catalog(b.catalog(fmt::format("/OpenAction {} 0 R", uri))));
  const auto* open = at(items, "Catalog /OpenAction");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->title, "External URL");
  EXPECT_EQ(open->detail, "https://example.com/");
  EXPECT_EQ(open->explanation, std::vector<std::string>{"auto-fires when PDF is opened (no user click)"});
  EXPECT_EQ(open->severity, ThreatSeverity::Warning);
  EXPECT_FALSE(open->anchor);
  const auto* link = at(items, "Page 3 annot 1");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->explanation.empty());
  EXPECT_EQ(link->severity, ThreatSeverity::Info);
  ASSERT_TRUE(link->anchor);
  // Locations count pages from 1 while anchors count from 0, so "Page 3" goes with index 2.
  EXPECT_EQ(link->anchor->page, 2);
  ASSERT_TRUE(link->anchor->rect_pt);
  // Exact float comparison works here because 720.5 and the whole numbers have exact binary forms;
  // a value such as 720.1 would need the same rounding on both sides.
  EXPECT_EQ(*link->anchor->rect_pt, (std::array<float, 4>{72, 700, 200, 720.5f}));
}

TEST(PdfScan, UnusableRectLeavesOnlyThePage) {
  // Five numbers, a name among the numbers, and no array at all. Each spoils only the rectangle:
  // the finding stays and keeps its page. The annotation also has no /Type or /Subtype, so neither
  // is required for it to be examined.
  for (const char* rect : {"[1 2 3 4 5]", "[1 2 /X 4]", "7"}) {
    SCOPED_TRACE(rect);
    PdfBuilder b;
    const int a = b.add(fmt::format("<< /Rect {} /A << /S /Launch /F (x.exe) >> >>", rect));
    b.pages({fmt::format("/Annots [{} 0 R]", a)});
    const auto items = scan_ok(b.build_with_catalog(b.catalog()));
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0].anchor);
    EXPECT_EQ(items[0].anchor->page, 0);
    EXPECT_FALSE(items[0].anchor->rect_pt);
  }
}

TEST(PdfScan, InlineAnnotationsAreExaminedAndNumberedByPosition) {
  PdfBuilder b;
  const int first = b.add("<< /A << /S /Launch /F (first.exe) >> >>");
  const int third = b.add("<< /A << /S /Launch /F (third.exe) >> >>");
  const int not_dict = b.add("(text)");
  // The second entry is written inline and the third refers to a string. The number in the
  // location is the position in /Annots, so the skipped string still uses up 3 and the last entry
  // is annot 4.
  b.pages({fmt::format("/Annots [{} 0 R << /A << /S /Launch /F (inline.exe) >> >> {} 0 R {} 0 R]", first, not_dict,
                       third)});
  const auto items = scan_ok(b.build_with_catalog(b.catalog()));
  ASSERT_NE(at(items, "Page 1 annot 1"), nullptr);
  EXPECT_EQ(at(items, "Page 1 annot 1")->detail, "first.exe");
  ASSERT_NE(at(items, "Page 1 annot 2"), nullptr);
  EXPECT_EQ(at(items, "Page 1 annot 2")->detail, "inline.exe");
  EXPECT_EQ(at(items, "Page 1 annot 3"), nullptr);  // a string: nothing to examine
  ASSERT_NE(at(items, "Page 1 annot 4"), nullptr);
  EXPECT_EQ(at(items, "Page 1 annot 4")->detail, "third.exe");
}

TEST(PdfScan, NextChainsFollowAndKeepTheAutoFirePrefix) {
  // An array under /Next adds an index to the location, "next[0]", while a single dictionary adds
  // plain "next". Each step is appended to the parent's location, so a chained action still starts
  // with "Catalog /OpenAction" and still counts as firing on open.
  const auto items = scan_ok(one_page(
      "/OpenAction << /S /Named /N /NextPage /Next [<< /S /URI /URI (http://a.test/) >> << /S /GoToR /F (b.pdf) "
      "/Next << /S /Launch /F (c.exe) >> >>] >>"));
  const auto* a = at(items, "Catalog /OpenAction \u2192 next[0]");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->explanation, (std::vector<std::string>{"auto-fires when PDF is opened (no user click)", "non-HTTPS"}));
  EXPECT_EQ(a->severity, ThreatSeverity::Warning);
  ASSERT_NE(at(items, "Catalog /OpenAction \u2192 next[1]"), nullptr);
  const auto* c = at(items, "Catalog /OpenAction \u2192 next[1] \u2192 next");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->title, "Launch action");
}

TEST(PdfScan, CyclesEnd) {
  // A self-linked /Next, a /Next loop of two, a name-tree /Kids loop and a
  // page tree whose kid is its own parent.
  PdfBuilder b;
  // The number is reserved first because the body has to contain its own object number; add()
  // would reveal it only after the text was written.
  const int self = b.reserve();
  b.set(self, fmt::format("<< /S /URI /URI (https://self.test/) /Next {} 0 R >>", self));
  const int x = b.reserve(), y = b.reserve();
  b.set(x, fmt::format("<< /S /Launch /F (x.exe) /Next {} 0 R >>", y));
  b.set(y, fmt::format("<< /S /Launch /F (y.exe) /Next [{} 0 R] >>", x));
  const int kids = b.reserve();
  b.set(kids, fmt::format("<< /Names [(k) << /S /JavaScript /JS (1) >>] /Kids [{} 0 R] >>", kids));
  b.pages({fmt::format("/AA << /O {} 0 R /C {} 0 R >>", self, x)});
  const std::string pdf = b.build_with_catalog(b.catalog(fmt::format("/Names << /JavaScript {} 0 R >>", kids)));
  const auto items = scan_ok(pdf);
  // Exact counts show that a loop neither repeats a finding nor loses one: the self-linked URL
  // counts once, x and y once each, and the script in the looping name tree once.
  const auto count = [&](std::string_view title) {
    return std::count_if(items.begin(), items.end(), [&](const auto& i) { return i.title == title; });
  };
  EXPECT_EQ(count("External URL"), 1);
  EXPECT_EQ(count("Launch action"), 2);
  EXPECT_EQ(count("JavaScript"), 1);
  EXPECT_NE(at(items, "Page 1 /AA /C \u2192 next"), nullptr);

  PdfBuilder loop;
  const int node = loop.reserve();
  loop.set(node, fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", node));
  const int cat = loop.add(fmt::format("<< /Type /Catalog /Pages {} 0 R >>", node));
  // Either outcome is accepted for the looping page tree, findings or an error with a cause. What
  // matters is that the call returns at all.
  EXPECT_TRUE(scan_pdf_threats(bytes_of(loop.build_with_catalog(cat))).has_value() ||
              !scan_pdf_threats(bytes_of(loop.build_with_catalog(cat))).error().chain.empty());
}

TEST(PdfScan, LongChainsAndManyActionsStopWithACoverageFinding) {
  {
    // /Next 70 deep: the first 65 are examined, the walk says it stopped.
    PdfBuilder b;
    b.pages({""});
    int next = b.add("<< /S /Launch /F (end.exe) >>");
    // The chain is built from its tail: each new action points at the previous one, so after the
    // loop `next` is the head, 69.exe. Depths 0 to 64 are examined, which is 65 actions ending at
    // 5.exe; the remaining six, 4.exe down to end.exe, are not reached.
    for (int i = 0; i < 70; ++i) next = b.add(fmt::format("<< /S /Launch /F ({}.exe) /Next {} 0 R >>", i, next));
    const auto items = scan_ok(b.build_with_catalog(b.catalog(fmt::format("/OpenAction {} 0 R", next))));
    const auto launches = std::count_if(items.begin(), items.end(), [](const auto& i) { return i.title == "Launch action"; });
    EXPECT_EQ(launches, 65);
    const auto* cov = at(items, "whole file");
    ASSERT_NE(cov, nullptr);
    EXPECT_EQ(cov->title, "PDF structure NOT fully examined");
    EXPECT_EQ(cov->severity, ThreatSeverity::Warning);
  }
  {
    // A fan-out that would take 4^20 visits ends at the visit budget.
    PdfBuilder b;
    b.pages({""});
    int level = b.add("<< /S /GoToR /F (leaf.pdf) >>");
    for (int i = 0; i < 20; ++i) {
      // Only 21 objects exist, but each level names the one below four times. The visit limit is
      // reached because a shared object is visited again on each path; a walk that remembered
      // objects for the whole file would finish early and this test would fail.
      level = b.add(fmt::format("<< /S /Named /N /X /Next [{0} 0 R {0} 0 R {0} 0 R {0} 0 R] >>", level));
    }
    const auto items = scan_ok(b.build_with_catalog(b.catalog(fmt::format("/OpenAction {} 0 R", level))));
    const auto* cov = at(items, "whole file");
    ASSERT_NE(cov, nullptr);
    EXPECT_NE(cov->detail.find("20000"), std::string::npos);
    // Allows at most one finding per visit, plus the coverage finding itself.
    EXPECT_LE(items.size(), kWalkVisitLimit + 1);
  }
}

TEST(PdfScan, FilespecTexts) {
  struct Case {
    std::string f;
    std::string detail;
  };
  // /UF wins over /F when both are present, and a hex string with a UTF-16 mark is decoded: 0061
  // 002E 0065 0078 0065 becomes "a.exe". With only /Win the target stays empty, but the launch is
  // still reported as Critical.
  const std::vector<Case> cases = {
      {"/F (calc.exe)", "calc.exe"},
      {"/F << /Type /Filespec /F (plain.exe) /UF (unicode.exe) >>", "unicode.exe"},
      {"/F << /Type /Filespec /F (plain.exe) >>", "plain.exe"},
      {"/F << /Type /Filespec /UF <FEFF0061002E006500780065> >>", "a.exe"},
      {"/Win << /F (cmd.exe) >>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    const auto items = scan_ok(one_page(fmt::format("/OpenAction << /S /Launch {} >>", c.f)));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "Launch action");
    EXPECT_EQ(items[0].severity, ThreatSeverity::Critical);
    EXPECT_EQ(items[0].detail, c.detail);
    EXPECT_EQ(items[0].explanation, std::vector<std::string>{"runs an external program/file when triggered"});
  }
}

TEST(PdfScan, JavaScriptDetailsAndGrades) {
  {
    // A script action without /JS is still reported, with an empty detail and the lowest grade.
    const auto items = scan_ok(one_page("/OpenAction << /S /JavaScript >>"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "JavaScript");
    EXPECT_EQ(items[0].detail, "");
    EXPECT_EQ(items[0].severity, ThreatSeverity::Info);
  }
  EXPECT_EQ(javascript_detail(std::string(250, 'a')), std::string(200, 'a') + "\u2026");
  // The ellipsis is one character but three bytes in UTF-8, and size() counts bytes.
  EXPECT_EQ(javascript_detail(std::string(1000, 'b')).size(), 200 + 3);
  // Ten printable characters out of thirty is a third, below one half, so the binary notice comes
  // first and each control byte is then shown as a middle dot.
  const std::string binary = std::string(10, 'x') + std::string(20, '\x01');
  EXPECT_EQ(javascript_detail(binary),
            "(binary content, ~30 chars; not human-readable)\n" + std::string(10, 'x') + [] {
              std::string s;
              for (int i = 0; i < 20; ++i) s += "\u00b7";
              return s;
            }());
  EXPECT_EQ(javascript_detail(std::string(20, '\x01')).find("binary"), std::string::npos);  // under 21 characters

  {
    // The Adobe hook lowers a harmless script to Info, never a Critical one.
    const auto hook = scan_ok(one_page("/OpenAction << /S /JavaScript /JS (app.alert\\('x'\\); // !ADBE::0100) >>"));
    ASSERT_EQ(hook.size(), 1u);
    EXPECT_EQ(hook[0].severity, ThreatSeverity::Info);
    EXPECT_EQ(hook[0].explanation.front(),
              "Adobe Reader internal hook (!ADBE:: namespace, ships with every Adobe-targeted form - not user JS)");
    const auto bad = scan_ok(one_page("/OpenAction << /S /JavaScript /JS (app.launchURL\\(u\\); // !ADBE::0100) >>"));
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].severity, ThreatSeverity::Critical);
    // The hook adds its own line in front of the launchURL one instead of replacing it, so a
    // script cannot lower its grade by carrying the marker.
    EXPECT_EQ(bad[0].explanation.size(), 2u);
    EXPECT_EQ(bad[0].explanation.front().substr(0, 22), "Adobe Reader internal ");
  }
}

TEST(PdfScan, JavaScriptStreamsAreReadUnderTheirLimit) {
  PdfBuilder b;
  const int flate = b.add_stream(testing::zlib_compress("this.submitForm('https://x.test')"), "/Filter /FlateDecode");
  const int hex = b.add_stream("6170702E6C61756E636855524C2827782729>", "/Filter /ASCIIHexDecode");
  // One byte past the limit, while the compressed form stays tiny because the script is a single
  // repeated character.
  const int bomb = b.add_stream(testing::zlib_compress(std::string(kJavaScriptStreamLimit + 1, ' ')),
                                "/Filter /FlateDecode");
  // Deflated twice: the outer layer is small, the inner one past the limit.
  const int twice = b.add_stream(testing::zlib_compress(testing::zlib_compress(std::string(kJavaScriptStreamLimit + 10, 'a'))),
                                 "/Filter [/FlateDecode /FlateDecode]");
  b.pages({""});
  // All four scripts share one name tree, so the two oversized ones must not stop the scan or hide
  // the readable ones; each location ends in the entry's key.
  const std::string names =
      fmt::format("/Names << /JavaScript << /Names [(a) << /S /JavaScript /JS {} 0 R >> (b) << /S /JavaScript /JS {} 0 R "
                  ">> (c) << /S /JavaScript /JS {} 0 R >> (d) << /S /JavaScript /JS {} 0 R >>] >> >>",
                  flate, hex, bomb, twice);
  const auto items = scan_ok(b.build_with_catalog(b.catalog(names)));
  const auto* a = at(items, "Names /JavaScript /a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->detail, "this.submitForm('https://x.test')");
  EXPECT_EQ(a->severity, ThreatSeverity::Critical);
  const auto* h = at(items, "Names /JavaScript /b");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->detail, "app.launchURL('x')");
  EXPECT_EQ(h->severity, ThreatSeverity::Critical);
  for (const char* loc : {"Names /JavaScript /c", "Names /JavaScript /d"}) {
    SCOPED_TRACE(loc);
    const auto* c = at(items, loc);
    ASSERT_NE(c, nullptr);
    // The refusal text takes the place of the script preview, and the finding stays in the list at
    // Info.
    EXPECT_EQ(c->detail,
              "this stream expands past 16777216 bytes, which this refuses to allocate for a file to choose");
    EXPECT_EQ(c->severity, ThreatSeverity::Info);
  }
  EXPECT_EQ(at(items, "Catalog /OpenAction"), nullptr);
}

TEST(PdfScan, EmbeddedFilesAndOrder) {
  PdfBuilder b;
  b.pages({""});
  // k2 shows that a bare "EXE" counts as an executable extension, in upper case and without a dot.
  // k4 has no file name and falls back to its key. k5 does too: a /UF that is not a string does
  // not lead back to /F.
  const std::string names =
      "/Names << /EmbeddedFiles << /Names [(k1) << /Type /Filespec /F (invoice.pdf.exe) >> (k2) << /UF (EXE) >> "
      "(k3) << /F (report.docx) >> (k4) << /Type /Filespec >> (k5) << /UF 5 /F (ignored.exe) >>] >> >> "
      "/OpenAction << /S /GoToR /F (other.pdf) /Next << /S /Launch /F (run.exe) >> >>";
  const auto items = scan_ok(b.build_with_catalog(b.catalog(names)));
  struct Want {
    std::string location, title, detail;
    ThreatSeverity severity;
  };
  const std::vector<Want> want = {
      {"Catalog /OpenAction \u2192 next", "Launch action", "run.exe", ThreatSeverity::Critical},
      {"Names /EmbeddedFiles /k1", "Embedded file", "invoice.pdf.exe", ThreatSeverity::Critical},
      {"Names /EmbeddedFiles /k2", "Embedded file", "EXE", ThreatSeverity::Critical},
      {"Catalog /OpenAction", "GoToR (remote)", "other.pdf", ThreatSeverity::Warning},
      {"Names /EmbeddedFiles /k3", "Embedded file", "report.docx", ThreatSeverity::Warning},
      {"Names /EmbeddedFiles /k4", "Embedded file", "k4", ThreatSeverity::Warning},
      {"Names /EmbeddedFiles /k5", "Embedded file", "k5", ThreatSeverity::Warning},
  };
  // With seven distinct locations wanted, an equal count means the lookups below cover the whole
  // list and no extra finding slips in.
  ASSERT_EQ(items.size(), want.size());
  // Critical first; at equal severity by title, then in the order found.
  const std::vector<std::string> order = {"Embedded file", "Embedded file", "Launch action", "Embedded file",
                                          "Embedded file", "Embedded file", "GoToR (remote)"};
  std::vector<std::string> got;
  for (const auto& i : items) got.push_back(i.title);
  EXPECT_EQ(got, order);
  for (const auto& w : want) {
    SCOPED_TRACE(w.location);
    const auto* f = at(items, w.location);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->title, w.title);
    EXPECT_EQ(f->detail, w.detail);
    EXPECT_EQ(f->severity, w.severity);
  }
  EXPECT_EQ(at(items, "Names /EmbeddedFiles /k1")->explanation,
            (std::vector<std::string>{"Embedded file in PDF", "executable extension"}));
}

TEST(PdfScan, CatalogFormsAndPageActions) {
  // The /XFA array is malformed on purpose, since its presence is enough for a finding. The submit
  // target is a file specification holding a URL, and its labels are compared in order.
  const auto items = scan_ok(one_page(
      "/AcroForm << /XFA [(x) 1] >> /AA << /WC << /S /SubmitForm /F << /FS /URL /F (http://203.0.113.9/login) >> >> >>",
      "/AA << /O << /S /ImportData /F (data.fdf) >> >>"));
  const auto* xfa = at(items, "Catalog /AcroForm /XFA");
  ASSERT_NE(xfa, nullptr);
  EXPECT_EQ(xfa->title, "XFA form");
  EXPECT_EQ(xfa->detail, "Adobe XFA form (XML/HTML/JS payload)");
  const auto* submit = at(items, "Catalog /AA /WC");
  ASSERT_NE(submit, nullptr);
  EXPECT_EQ(submit->severity, ThreatSeverity::Critical);
  EXPECT_EQ(submit->detail, "http://203.0.113.9/login");
  EXPECT_EQ(submit->explanation,
            (std::vector<std::string>{"form submission to URL", "non-HTTPS", "IP-address host (no domain)",
                                      "path looks like a credential portal (matched 'login')"}));
  const auto* page = at(items, "Page 1 /AA /O");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->title, "ImportData");
  ASSERT_TRUE(page->anchor);
  EXPECT_EQ(page->anchor->page, 0);
  EXPECT_FALSE(page->anchor->rect_pt);
  EXPECT_TRUE(is_auto_trigger_location("Page 1 /AA /O"));
  EXPECT_FALSE(is_auto_trigger_location("Page 1 annot 2"));
  EXPECT_FALSE(is_auto_trigger_location("Names /JavaScript /x"));
}

TEST(PdfScan, DirectRootGivesNoCatalogFindingsButPagesAreExamined) {
  PdfBuilder b;
  b.pages({"/AA << /O << /S /Launch /F (p.exe) >> >>"});
  // The catalog is written straight into the trailer instead of as a numbered object. Its open
  // action then gives no finding, while the page tree it names is still walked.
  const std::string root =
      fmt::format("<< /Type /Catalog /Pages {} 0 R /OpenAction << /S /Launch /F (c.exe) >> >>", b.pages_node());
  const auto items = scan_ok(b.build(root));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].location, "Page 1 /AA /O");
}

TEST(PdfScan, PasswordsAreTriedEmptyOnly) {
  PdfBuilder b;
  b.pages({""});
  const std::string plain = b.build_with_catalog(b.catalog("/OpenAction << /S /Launch /F (x.exe) >>"));
  const halvoren::testing::TempDir dir;
  const auto in = dir.path() / "plain.pdf";
  {
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before qpdf reads it.
    std::ofstream(in, std::ios::binary) << plain;
  }
  auto encrypt = [&](const std::string& user, const std::string& name) -> std::string {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/qpdf";
    const auto out = dir.path() / name;
    // The arguments are the user password, the owner password and the key length; "--" ends the
    // encryption options before the two paths.
    spec.args = {"--encrypt", user, "owner-secret", "256", "--", in.string(), out.string()};
    auto r = platform::run_process(spec);
    if (!r || !r->success()) return {};
    std::ifstream f(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string locked = encrypt("user-secret", "locked.pdf");
  const std::string owner_only = encrypt("", "owner.pdf");
  // An empty string stands for a failed tool run, so a machine without a working qpdf program
  // skips the test instead of failing it.
  if (locked.empty() || owner_only.empty()) GTEST_SKIP() << "/usr/bin/qpdf could not encrypt the fixture";
  const auto r = scan_pdf_threats(bytes_of(locked));
  ASSERT_FALSE(r);
  ASSERT_GE(r.error().chain.size(), 2u);
  EXPECT_EQ(r.error().chain[0], "parse PDF");
  // The run of spaces is part of the compared text, so tidying it here alone breaks the match.
  EXPECT_EQ(r.error().chain[1],
            "decrypt PDF: empty user password failed; the document is password              protected and could "
            "not be examined");
  // An empty user password opens the file without the owner password, and the scan then finds the
  // same action as in the plain file.
  const auto open = scan_ok(owner_only);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].detail, "x.exe");
}

TEST(PdfText, DecodesByByteOrderMark) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes; as a plain literal the text would end at the first one.
  // D83D and DE00 join as 10000 + 3D × 400 + 200 = 1F600, all in hex.
  EXPECT_EQ(decode_pdf_text("\xfe\xff\x00\x41\xd8\x3d\xde\x00\x00"sv), "A\U0001F600");  // odd last byte ignored
  EXPECT_EQ(decode_pdf_text("\xff\xfe\x41\x00"sv), "A");
  // Only the lone surrogate is replaced; the unit after it is not swallowed and still decodes to
  // "A".
  EXPECT_EQ(decode_pdf_text("\xfe\xff\xd8\x00\x00\x41"sv), "\ufffdA");
  // One byte is too short for a byte order mark, so it is read as UTF-8, where FE is never valid.
  EXPECT_EQ(decode_pdf_text("\xfe"), "\ufffd");
  EXPECT_EQ(decode_pdf_text("caf\xc3\xa9"), "caf\u00e9");
}

}  // namespace
}  // namespace halvoren::pdf_threat
