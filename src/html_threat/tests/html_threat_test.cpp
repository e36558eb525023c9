/*
 * Feeds small HTML strings to scan_message_body and compares titles, severities and details of the
 * findings with literal text. Other tests call record_finding, scan_html_body, report_unc_paths
 * and the text helpers directly, which shows merging, caps and filtering without the final sort.
 * Tables hold the edge cases, and SCOPED_TRACE names the row that failed. Because wording is
 * compared literally, a changed title, flag or detail format in the scan has to be changed here as
 * well.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "src/html_threat/html_threat.hpp"

namespace halvoren::html_threat {
namespace {

using threat_findings::ThreatSeverity;
using Items = std::vector<ThreatFindingItem>;

// The pointer refers into items and is null when the title is missing. Tests that read fields
// through it therefore keep the scan result in a named variable; a temporary is passed only where
// the pointer is merely compared with null.
const ThreatFindingItem* find_title(const Items& items, std::string_view title) {
  for (const auto& i : items) {
    if (i.title == title) return &i;
  }
  return nullptr;
}

// Keeps the order of the findings, which is what the sorting test compares.
std::vector<std::string> titles(const Items& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

TEST(BodyPatterns, AllNineteenCompileOnceAndAreShared) {
  const auto& a = body_threat_patterns();
  const auto& b = body_threat_patterns();
  // Same address on both calls: the set is built once and shared, not copied per caller.
  EXPECT_EQ(&a, &b);
  // The enum values serve as indexes into the set, so a new BodyPattern needs a matching pattern
  // and a higher kBodyPatternCount.
  ASSERT_EQ(a.size(), kBodyPatternCount);
  // None of them is the never-matching stand-in of a pattern that failed.
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[static_cast<BodyPattern>(i)].pattern().find("10FFFF"), std::string::npos) << i;
  }
  // "\s" is White_Space: a no-break space separates an attribute from "=".
  EXPECT_TRUE(a[BodyPattern::EventAttribute].matches("<a\u00a0onclick\u3000=x>"));
  // The patterns carry their own flags: (?i) where they say so, and "."
  // crosses line breaks only under (?s).
  EXPECT_TRUE(a[BodyPattern::HttpHost].matches("HTTP://X"));
  EXPECT_TRUE(a[BodyPattern::ScriptTag].matches("<SCRIPT\ntype=x>"));
}

TEST(BodyScan, SizeLimitAndCharacterBoundary) {
  EXPECT_TRUE(scan_message_body("").empty());

  // A body of exactly 524288 bytes is examined whole and gets no notice; one more byte brings it.
  std::string exact(kBodyScanLimit, 'a');
  EXPECT_EQ(find_title(scan_message_body(exact), "Body too large to scan in full"), nullptr);

  std::string over(kBodyScanLimit + 1, 'a');
  const auto items = scan_message_body(over);
  const auto* big = find_title(items, "Body too large to scan in full");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->detail, "scanned the first 524288 bytes of 524289 - the remainder was NOT examined");
  EXPECT_EQ(big->severity, ThreatSeverity::Warning);
  EXPECT_EQ(big->location, "HTML body");

  // A script tag that starts before the cut but ends after it is not seen;
  // a three-byte character across the cut is dropped whole.
  for (std::size_t lead : {kBodyScanLimit - 1, kBodyScanLimit - 2}) {
    // With 524287 leading blanks one byte of the character lies before the limit, with 524286 two
    // bytes do. In both cases the script tag lies behind the cut and must not be reported, while
    // the size notice must be.
    std::string s(lead, ' ');
    s += "\u20ac";  // three bytes: 524288 falls inside it
    s += "<script>";
    const auto r = scan_message_body(s);
    EXPECT_EQ(find_title(r, "Script block"), nullptr);
    ASSERT_NE(find_title(r, "Body too large to scan in full"), nullptr);
  }
  // The tag is 8 bytes long, so it ends on the last examined byte and still has to be found.
  std::string tail(kBodyScanLimit - 8, ' ');
  tail += "<script>";
  EXPECT_NE(find_title(scan_message_body(tail), "Script block"), nullptr);
}

TEST(BodyScan, RemoteHostsAreCountedOnceInByteOrder) {
  {
    // The two spellings differ in case and in the trailing dot, and must count as one host.
    const auto r = scan_message_body("<a href='http://Example.COM./a'>x</a> https://example.com/b");
    const auto* hosts = find_title(r, "Remote hosts referenced by this body");
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(hosts->detail, "1 distinct remote host(s): example.com");
    // This finding has a location of its own, "message body", and not the "HTML body" of the
    // markup checks.
    EXPECT_EQ(hosts->location, "message body");
    EXPECT_EQ(hosts->severity, ThreatSeverity::Info);
  }
  {
    std::string body;
    // The hosts are written from m down to a, so the ascending list in the result shows that they
    // are sorted and not listed as they arrive. 13 hosts against a limit of 12 named leaves "(+1
    // more)".
    for (char c = 'm'; c >= 'a'; --c) body += fmt::format(" http://{}.test/", std::string(1, c));  // 13 hosts
    const auto r = scan_message_body(body);
    const auto* hosts = find_title(r, "Remote hosts referenced by this body");
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(hosts->detail,
              "13 distinct remote host(s): a.test, b.test, c.test, d.test, e.test, f.test, g.test, h.test, i.test, "
              "j.test, k.test, l.test (+1 more)");
  }
}

TEST(BodyScan, RepeatedFindingsMergeWithSamples) {
  {
    const auto r = scan_message_body("<script><script><script>");
    const auto* s = find_title(r, "Script block");
    ASSERT_NE(s, nullptr);
    // Three occurrences share one distinct detail. The number not shown is occurrences minus
    // samples, here 3 - 1 = 2, so it includes repeats of a detail that is shown.
    EXPECT_EQ(s->detail, "3 occurrence(s): <script> (+2 more not shown)");
    EXPECT_EQ(s->explanation, std::vector<std::string>{"Executable script in a mail body"});
  }
  {
    const auto r = scan_message_body("<script a><script b><script c><script d>");
    const auto* s = find_title(r, "Script block");
    ASSERT_NE(s, nullptr);
    // Four distinct details, of which the first three are kept: 4 - 3 = 1 not shown.
    EXPECT_EQ(s->detail, "4 occurrence(s): <script a>  |  <script b>  |  <script c> (+1 more not shown)");
  }
}

TEST(BodyScan, DetailNormalisation) {
  // The line break with its tab, and the no-break space with the ideographic space, each shrink to
  // one space. The control character at the end becomes a space too and is then trimmed away.
  EXPECT_EQ(normalise_detail(" a\r\n\tb\u00a0\u3000c \x01 "), "a b c");
  EXPECT_EQ(normalise_detail(std::string(200, 'x')), std::string(160, 'x') + "...");
  // The blanks are trimmed before the length is measured, so a text of 160 characters plus
  // trailing blanks is not cut and gets no "...".
  EXPECT_EQ(normalise_detail(std::string(160, 'x') + "   "), std::string(160, 'x'));
  EXPECT_EQ(truncate_detail(std::string(160, 'y')), std::string(160, 'y'));
  // Characters, not bytes, are counted; a stray byte becomes U+FFFD.
  std::string wide;
  // 161 characters of two bytes each: the first 160 are kept, which is 320 bytes.
  for (int i = 0; i < 161; ++i) wide += "\u00e9";
  EXPECT_EQ(truncate_detail(wide), wide.substr(0, 320) + "...");
  EXPECT_EQ(normalise_detail("a\xff"), "a\ufffd");
}

TEST(BodyScan, MatchContextKeepsWholeCharacters) {
  // MATCH starts at byte 41 and ends at 46. Going 40 back gives byte 1, within the character at 0
  // to 1; going 40 on gives byte 86, within the one at 84 to 86.
  const std::string text = "\u00e9" + std::string(39, 'a') + "MATCH" + std::string(38, 'b') + "\u20ac";
  const std::size_t start = text.find("MATCH");
  const auto ctx = match_context(text, start, start + 5);
  // 40 bytes back lands inside the two-byte e-acute, 40 bytes on inside the
  // euro sign: the slice widens to both whole characters.
  EXPECT_EQ(ctx, text);
  // Only 10 bytes precede this match, so the left side stops at 0, and the right side ends at 12 +
  // 40 = 52.
  EXPECT_EQ(match_context(text, 10, 12), text.substr(0, 52));
  EXPECT_EQ(match_context("xyz", 1, 2), "xyz");
}

TEST(BodyScan, AccumulatorCapsFindingTypes) {
  FindingAccumulator acc;
  // Fills all 24 places with different titles, so the next unknown title meets a full map.
  for (int i = 0; i < 24; ++i) record_finding(acc, fmt::format("t{:02}", i), ThreatSeverity::Info, "HTML body", "d", {});
  // A higher severity does not push out an entry that is already held. The same title refused
  // twice counts as 2, since refusals count findings and not kinds.
  record_finding(acc, "new", ThreatSeverity::Critical, "HTML body", "d", {});
  record_finding(acc, "new", ThreatSeverity::Critical, "HTML body", "d", {});
  // A title already held still merges when the map is full: it gains an occurrence, a detail and a
  // flag, and its severity rises from Info to Warning.
  record_finding(acc, "t00", ThreatSeverity::Warning, "HTML body", "e", {"f"});
  EXPECT_EQ(acc.refused, 2u);
  EXPECT_EQ(acc.entries.size(), 24u);
  const auto& t0 = acc.entries.at({"t00", "HTML body"});
  EXPECT_EQ(t0.occurrences, 2u);
  EXPECT_EQ(t0.severity, ThreatSeverity::Warning);
  EXPECT_EQ(t0.details, (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(t0.flags, std::vector<std::string>{"f"});
}

TEST(BodyScan, FinalOrderBySeverityThenTitle) {
  const auto r = scan_message_body(
      "<div onclick=x><script></script><form action='#'><img src='http://t.test/p.gif' width=1>");
  const auto t = titles(r);
  // Two Critical titles, then two Warning titles, then Info, alphabetical within each level. The
  // body has them in another order, with the script before the form and the image last.
  const std::vector<std::string> want = {"Event handler attribute", "Script block", "Form in message body",
                                         "Tracking pixel", "Remote hosts referenced by this body"};
  EXPECT_EQ(t, want);
}

// Rows are filled by position, and members left out keep their defaults: no detail means the
// detail is not compared. In a row with an empty title only absent is checked, and its severity is
// not used.
struct HtmlCase {
  const char* name;
  std::string html;
  std::string title;  // empty: the title must not appear
  ThreatSeverity severity = ThreatSeverity::Info;
  std::string detail;  // checked when not empty
  std::string absent;  // a title that must not appear
};

TEST(HtmlChecks, Table) {
  // Many rows come in pairs around a limit: 23 and 24 percent escapes, 21 and 22 characters of a
  // mixed token. If a limit in the patterns or in image_identifier moves, one row of such a pair
  // fails.
  const std::vector<HtmlCase> cases = {
      {"cid image skipped", "<img src=\"cid:logo\" width=1>", "", {}, "", "Tracking pixel"},
      {"relative image skipped", "<img src=\"/a.gif?utm_x=1\" width=0>", "", {}, "", "Tracking identifier in image URL"},
      {"width 1 no height", "<img src=\"http://h.test/a.gif\" width=\"1\">", "Tracking pixel", ThreatSeverity::Warning,
       "invisible by size (width=1, height=-): <img src=\"http://h.test/a.gif\" width=\"1\">"},
      {"1PX with a trailing blank", "<img src='http://h.test/a' width='1PX '>", "Tracking pixel", ThreatSeverity::Warning},
      {"100% and auto not tiny", "<img src='http://h.test/a' width='100%' height='auto'>", "", {}, "", "Tracking pixel"},
      {"display none by style", "<img src='https://h.test/a' style='Display : None'>", "Tracking pixel",
       ThreatSeverity::Warning, "invisible by style (display:none): <img src='https://h.test/a' style='Display : None'>"},
      {"opacity 0.5 counts", "<img src='https://h.test/a' style='opacity:0.5'>", "Tracking pixel", ThreatSeverity::Warning},
      {"marker wins over token", "<img src='https://h.test/a.gif?utm_source=x&t=0123456789abcdef0123'>",
       "Tracking identifier in image URL", ThreatSeverity::Warning,
       "tracking parameter 'utm_': https://h.test/a.gif?utm_source=x&t=0123456789abcdef0123"},
      {"hex token", "<img src='https://h.test/o.gif?0123456789abcdef0123456789abcdef'>",
       "Tracking identifier in image URL", ThreatSeverity::Info,
       "opaque 32-char identifier '0123456789abcdef0123456789abcdef': "
       "https://h.test/o.gif?0123456789abcdef0123456789abcdef"},
      {"id= joins the token", "<img src='https://h.test/o.gif?id=0123456789abcdef0123456789abcdef'>", "", {}, "",
       "Tracking identifier in image URL"},
      {"21 mixed not a token", "<img src='https://h.test/?aB3aB3aB3aB3aB3aB3aBz'>", "", {}, "",
       "Tracking identifier in image URL"},
      {"22 mixed is a token", "<img src='https://h.test/?aB3aB3aB3aB3aB3aB3aBzz'>", "Tracking identifier in image URL",
       ThreatSeverity::Info},
      {"visible marker image", "<img src='https://h.test/a?mc_eid=1'>", "Tracking identifier in image URL",
       ThreatSeverity::Warning, "", "Tracking pixel"},
      {"alternate stylesheet", "<link rel='alternate stylesheet' href='https://c.test/a.css'>", "Remote stylesheet",
       ThreatSeverity::Warning},
      {"relative stylesheet", "<link rel=stylesheet href='/a.css'>", "", {}, "", "Remote stylesheet"},
      {"css import", "<style>@import url(\"https://c.test/x.css\");</style>", "Remote stylesheet",
       ThreatSeverity::Warning, "@import url(\"https://c.test/x.css"},
      {"ONCLICK", "<a ONCLICK=go()>", "Event handler attribute", ThreatSeverity::Critical, "onclick in <a ONCLICK=go()>"},
      {"onmousedown unknown", "<a onmousedown=go()>", "Unrecognised on* attribute", ThreatSeverity::Warning},
      {"javascript url", "<a href=\"JavaScript:alert(1)\">", "Script or data URL", ThreatSeverity::Critical},
      {"data text html", "<a href='data: text/html;base64,xx'>", "Script or data URL", ThreatSeverity::Critical},
      {"remote iframe", "<iframe src='https://e.test/'>", "Embedded frame or object", ThreatSeverity::Critical,
       "<iframe>: <iframe src='https://e.test/'>"},
      {"object without address", "<OBJECT classid='x'>", "Embedded frame or object", ThreatSeverity::Warning,
       "<object>: <OBJECT classid='x'>"},
      {"protocol-relative form", "<form action=\"//evil.test/post\">", "Form in message body", ThreatSeverity::Critical},
      {"hash form", "<form action=\"#\">", "Form in message body", ThreatSeverity::Warning},
      {"form without action", "<form method=post>", "Form in message body", ThreatSeverity::Warning},
      {"meta refresh", "<meta http-equiv=\"Refresh\" content=\"0;url=https://x.test\">", "Meta refresh redirect",
       ThreatSeverity::Warning},
      {"24 percent escapes", std::string("x=") + [] {
         // A run of 24 escapes without any decoder call, so Warning is expected and not Critical.
         std::string s;
         for (int i = 0; i < 24; ++i) s += "%4a";
         return s;
       }(), "Obfuscated content", ThreatSeverity::Warning},
      {"23 percent escapes", [] {
         // One escape fewer than the row above, and nothing may be reported.
         std::string s;
         for (int i = 0; i < 23; ++i) s += "%4a";
         return s;
       }(), "", {}, "", "Obfuscated content"},
      {"six unicode escapes", "\\u0041\\u0042\\u0043\\u0044\\u0045\\u0046", "Obfuscated content",
       ThreatSeverity::Critical, "\\u0041\\u0042\\u0043\\u0044\\u0045\\u0046", "JavaScript decoder call"},
      {"twenty entities", [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "&#104;";
         return s;
       }(), "Obfuscated content", ThreatSeverity::Warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = scan_message_body(c.html);
    if (!c.title.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after a missing title are not run. The
      // comparisons below it use EXPECT and let the loop go on.
      const auto* f = find_title(r, c.title);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->severity, c.severity);
      // Holds for all rows that name a title, because the table covers only checks that report at
      // "HTML body".
      EXPECT_EQ(f->location, "HTML body");
      if (!c.detail.empty()) EXPECT_EQ(f->detail, c.detail);
    }
    // A row may have both a title and an absent one: the visible image with a marker expects the
    // identifier finding and no tracking pixel.
    if (!c.absent.empty()) EXPECT_EQ(find_title(r, c.absent), nullptr);
  }
}

// Passing over the patterns that occur nowhere changes nothing.
Items html_pass(std::string_view html, const PatternPresence& present) {
  // Runs just the two steps that take a presence set, with no size limit, host list or final sort.
  // The findings come out in map order, by title and then location, so two runs can be compared
  // item by item.
  FindingAccumulator acc;
  scan_html_body(html, acc, present);
  report_unc_paths(html, "HTML body", acc, present);
  Items out;
  for (const auto& [key, a] : acc.entries) out.push_back(finding_from_aggregate(key, a));
  return out;
}

bool same_items(const Items& a, const Items& b) {
  // The sizes are compared first, so the index below is valid for both lists. Location is left out
  // of the comparison, as html_pass uses one location for both steps.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].title != b[i].title || a[i].detail != b[i].detail || a[i].severity != b[i].severity ||
        a[i].explanation != b[i].explanation) {
      return false;
    }
  }
  return true;
}

TEST(HtmlChecks, PresenceFilterChangesNothing) {
  PatternPresence all;
  // With all bits set no check is passed over, which gives the unfiltered result to compare with.
  all.set();
  // Together the bodies range from no match at all to several checks at once. A new check with its
  // own pattern is covered here only if some body contains a match for it.
  const std::vector<std::string> bodies = {
      "", "plain text only", "<img src=http://h/a width=1>", "<a onclick=x>", "\\\\srv\\s file://h/x",
      "<script>eval(atob('x'))</script>%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41",
      "<iframe src=https://e/></iframe><form action=//x><meta http-equiv=refresh content=0><link rel=stylesheet "
      "href=https://c/s.css>@import url(https://c/i.css)",
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    // Fails if present_in clears the bit of a pattern that does match, or if a check tests the
    // wrong bit.
    EXPECT_TRUE(same_items(html_pass(b, body_threat_patterns().present_in(b)), html_pass(b, all)));
  }
}

TEST(HtmlChecks, PercentRunWithDecoderIsCritical) {
  // The decoder call stands before the run and apart from it; its presence in the body is enough
  // to raise the run to Critical.
  std::string s = "<script>atob(x)</script>";
  for (int i = 0; i < 24; ++i) s += "%4A";
  const auto r = scan_message_body(s);
  const auto* o = find_title(r, "Obfuscated content");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->severity, ThreatSeverity::Critical);
  // Exactly one line is expected, so the plain percent text must not be added beside the decoder
  // one.
  EXPECT_EQ(o->explanation, std::vector<std::string>{"Signal: long %xx run WITH a decoder call present"});
  const auto* d = find_title(r, "JavaScript decoder call");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->explanation, std::vector<std::string>{"Signal: atob("});
  // "atob(" starts at byte 8, so the context begins at 0, and it ends at 8 + 5 + 40 = 53. That is
  // below the 160 characters of a detail, so it is not cut.
  EXPECT_EQ(d->detail, s.substr(0, std::min<std::size_t>(s.size(), s.find("atob(") + 5 + 40)));
}

TEST(HtmlChecks, AttributesAndDimensions) {
  // Upper case name, blanks around "=" and blanks inside the quotes: the lookup ignores the first
  // two and trims the third.
  EXPECT_EQ(tag_attribute("<img SRC = ' http://a ' alt=x>", "src"), "http://a");
  // The text src=bad is part of the quoted alt value and must not be taken for an attribute.
  EXPECT_EQ(tag_attribute("<img alt=\"src=bad\" src=good>", "src"), "good");
  // An attribute with an empty value and a missing attribute give different results, here an empty
  // string and none.
  EXPECT_EQ(tag_attribute("<img src=\"\">", "src"), "");
  EXPECT_EQ(tag_attribute("<img>", "src"), std::nullopt);
  EXPECT_TRUE(is_http_url("  HTTPS://x"));
  EXPECT_FALSE(is_http_url("ftp://x"));
  struct Dim {
    std::optional<std::string> v;
    bool tiny;
  };
  // The value 1 still counts as tiny. "100%" loses its sign and is read as 100, while "0x1" and
  // "inf" are not accepted as numbers at all.
  const std::vector<Dim> dims = {{"1", true},     {"0", true},     {"1px", true},   {"0%", true},   {"0.5", true},
                                 {" 1PXpx ", true}, {"1e0", true}, {"2", false},    {"100%", false}, {"auto", false},
                                 {"", false},     {std::nullopt, false}, {"0x1", false}, {"inf", false}};
  for (const auto& d : dims) EXPECT_EQ(is_tiny_dimension(d.v), d.tiny) << d.v.value_or("(absent)");
}

// The two numbers count merged findings and not links, so each is 0 or 1 however many hosts a row
// holds.
struct UncCase {
  std::string text;
  int critical;
  int info;
  std::string first_flag;  // of the first finding, when set
};

TEST(UncPaths, Table) {
  const std::vector<UncCase> cases = {
      {"\\\\203.0.113.5\\share", 1, 0, "Host: 203.0.113.5"},
      {"\\\\files.example.com\\x", 1, 0, ""},
      {"\\\\FILESRV01\\x \\\\10.1.2.3\\x \\\\192.168.0.5\\x \\\\172.20.0.1\\x \\\\169.254.1.1\\x \\\\127.0.0.1\\x", 0, 1, ""},
      {"\\\\172.32.0.1\\x", 1, 0, ""},
      {"\\\\198.51.100.7\\x", 1, 0, ""},
      {"\\\\nas.local\\x \\\\LOCALHOST\\x \\\\nas.local.\\x", 0, 1, ""},
      {"\\\\.\\pipe\\x", 0, 0, ""},
      {"file://./x", 0, 1, "Host: ."},
      {"file:///C:/x", 0, 0, ""},
      {"file://server/share", 0, 1, "Host: server"},
      {"\\\\10.1.2\\x", 1, 0, ""},
      {"\\\\10.300.1.1\\x", 0, 1, ""},
      {"\\\\300.1.1.1\\x", 1, 0, ""},
      {"\\\\" + std::string(65, 'h') + "\\x", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FindingAccumulator acc;
    report_unc_paths(c.text, "HTML body", acc);
    int critical = 0, info = 0;
    for (const auto& [key, a] : acc.entries) {
      // Adds 1 only if the severity fits the title, so a finding with the right title and the
      // wrong severity leaves the count at 0 and fails the row.
      if (key.first == "UNC path to external host (NTLM credential exposure)") critical += a.severity == ThreatSeverity::Critical;
      if (key.first == "UNC path to internal host") info += a.severity == ThreatSeverity::Info;
      // Checked on each entry of the row, so a row that sets first_flag should produce a single
      // finding.
      if (!c.first_flag.empty()) EXPECT_EQ(a.flags.front(), c.first_flag);
    }
    EXPECT_EQ(critical, c.critical);
    EXPECT_EQ(info, c.info);
  }
}

TEST(UncPaths, LongShareIsCutAndTwoExternalHostsMerge) {
  // The share name has 100 characters, and the expected detail keeps 80 of them with no "..."
  // behind.
  const std::string share(100, 's');
  const auto r = scan_message_body("<a href='\\\\203.0.113.5\\" + share + "'>a</a> \\\\198.51.100.7\\x");
  const auto* f = find_title(r, "UNC path to external host (NTLM credential exposure)");
  ASSERT_NE(f, nullptr);
  // Two occurrences with two different details, so both are shown and no "more not shown" follows.
  EXPECT_EQ(f->detail, "2 occurrence(s): \\\\203.0.113.5\\" + share.substr(0, 80) + "  |  \\\\198.51.100.7\\x");
  EXPECT_EQ(f->explanation.size(), 3u);  // both host lines and the explanation
  EXPECT_EQ(f->location, "HTML body");
}

TEST(HtmlBodyText, BinaryBodyDecodedByItsCodePage) {
  // In code page 1251 each of these bytes is one Cyrillic letter, while the expected UTF-8 text
  // takes two bytes for each.
  const std::vector<std::uint8_t> cp1251 = {0xcf, 0xf0, 0xe8, 0xe2, 0xe5, 0xf2};  // "Привет"
  EXPECT_EQ(html_body_text(cp1251, 1251), "\u041f\u0440\u0438\u0432\u0435\u0442");
  const std::string utf8 = "<b>\u00e9</b>";
  // Without a code page the bytes are read as UTF-8, so valid UTF-8 has to come back unchanged.
  EXPECT_EQ(html_body_text({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}, std::nullopt), utf8);
  // The byte 0xff cannot occur in UTF-8. It alone is replaced, and the letter before it is kept.
  const std::vector<std::uint8_t> bad = {'a', 0xff};
  EXPECT_EQ(html_body_text(bad, std::nullopt), "a\ufffd");
}

}  // namespace
}  // namespace halvoren::html_threat
