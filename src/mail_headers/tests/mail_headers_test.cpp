/*
 * Feeds literal header text to the header readers and compares what comes back with hand-written
 * expectations, mostly as tables whose rows run through one loop. Two ways of reading a block are
 * kept apart: the header lookup goes on after a blank line, while the transport parser stops there
 * and reports its limits in notes. The analysis tests then turn a block, the sender fields and a
 * set of internal domains into findings. The last part repeats these calls with a translation
 * function and with one shared HeaderBlock, and demands the same answers as from plain text. Tests
 * that switch the interface language save it first and put it back.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/mail_headers/analysis.hpp"
#include "src/mail_headers/block.hpp"
#include "src/mail_headers/header_block.hpp"
#include "src/mail_headers/received.hpp"
#include "src/mail_headers/transport.hpp"

using namespace halvoren::mail_headers;

namespace {

// The pattern is itself a format string known only at run time, hence fmt::runtime. It gets one
// argument, the index, so "X-F{}: v" with n = 2 gives X-F0 and X-F1, each ended by CRLF. A pattern
// that needs the index twice must write {0}, because a second bare {} would ask for an argument
// that is not there and throw.
std::string repeat_fields(std::string_view line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{}\r\n", fmt::format(fmt::runtime(line), i));
  return out;
}

// Keeps the order of the findings, so comparing its result with a literal list checks the sorting
// as well as the set of titles.
std::vector<std::string> kinds(const std::vector<StoredItem>& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.kind);
  return out;
}

// Gives the first finding with that title, or null, which is how the tables assert that a finding
// is absent. The pointer points into the vector passed in.
const StoredItem* find_kind(const std::vector<StoredItem>& f, std::string_view kind) {
  for (const auto& x : f)
    if (x.kind == kind) return &x;
  return nullptr;
}

}  // namespace

// ---- the header block and the Received chain ----

TEST(HeaderBlock, UnfoldingAndLookup) {
  // Five lines must come out of this text: an empty Message-ID, a filled one, the Received field
  // with its two continuations joined, the indented line and X-After. The blank line is not
  // counted as a line of its own, yet it does break folding.
  const std::string raw =
      "Message-ID:\r\nMESSAGE-ID: <b@x>\r\nReceived: from a.example\r\n\tby mx.example\r\n  with ESMTP; Tue, 1 Jul 2025 10:00:00 +0000\r\n"
      "\r\n  indented after a gap\r\nX-After: kept";
  const auto lines = parse_header_block(raw);
  ASSERT_EQ(lines.size(), 5u);
  // Each line break and the white space after it shrink to one space, whether the continuation
  // began with a tab or with two blanks.
  EXPECT_EQ(lines[2], "Received: from a.example by mx.example with ESMTP; Tue, 1 Jul 2025 10:00:00 +0000");
  // White space at the start of a line normally marks a continuation, but here the blank line has
  // cut the link to Received. The text therefore stands as its own entry with its indent kept.
  EXPECT_EQ(lines[3], "  indented after a gap");
  // The name matches in either case, and the first, empty Message-ID adds nothing to the result:
  // there is no leading separator before the second one's value.
  EXPECT_EQ(header_values(raw, "message-id"), "<b@x>");
  // The lookup reads past the blank line. The transport parser tested further down ends at such a
  // line, so the two cannot replace each other.
  EXPECT_EQ(header_values(raw, "x-after"), "kept");
  EXPECT_FALSE(header_values(raw, "x-missing"));
}

TEST(HeaderBlock, ReceivedHopsTable) {
  struct Case {
    std::string line;
    // Written in the order raw, from, reverse-DNS name, address, by, with, date. The raw slot
    // stays empty in the table and is filled from the line in the loop.
    ReceivedHop want;
  };
  // The rows pin what counts as evidence. A reverse-DNS name keeps its trailing dot, the text
  // after the semicolon is kept as the date even when it is just "x", and a semicolon followed by
  // nothing but a blank gives no date at all.
  const Case cases[] = {
      {"Received: from a.example (rdns.example [192.0.2.1]) by mx.example with ESMTPS id 1; Tue, 1 Jul 2025 10:00:00 +0000",
       {"", "a.example", "rdns.example", "192.0.2.1", "mx.example", "ESMTPS", "Tue, 1 Jul 2025 10:00:00 +0000"}},
      {"Received: from a ([192.0.2.9]) by b", {"", "a", std::nullopt, "192.0.2.9", "b", std::nullopt, std::nullopt}},
      {"Received: from a (host.example. [192.0.2.9]) by b via HTTP; ", {"", "a", "host.example.", "192.0.2.9", "b", "HTTP", std::nullopt}},
      // An address after the date says nothing of the sending side.
      {"Received: by mx.example with SMTP; Tue, 1 Jul 2025 10:00:00 +0000 (10.0.0.1)",
       {"", std::nullopt, std::nullopt, std::nullopt, "mx.example", "SMTP", "Tue, 1 Jul 2025 10:00:00 +0000 (10.0.0.1)"}},
      // " by " inside a comment is part of the comment.
      {"Received: from a (authenticated by relay.example) by mx.example; x",
       {"", "a", std::nullopt, std::nullopt, "mx.example", std::nullopt, "x"}},
      // A comment of several words is no TCP-info; 300.1.2.3 and 01.2.3.4
      // are no addresses.
      {"Received: from a (300.1.2.3 01.2.3.4 1.2.3.4.5 198.51.100.4) by b",
       {"", "a", std::nullopt, std::nullopt, "b", std::nullopt, std::nullopt}},
      {"Received: from a (01.2.3.4) by b", {"", "a", std::nullopt, std::nullopt, "b", std::nullopt, std::nullopt}},
      {"Received: from a (198.51.100.4) by b", {"", "a", std::nullopt, "198.51.100.4", "b", std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto hops = received_hops(c.line);
    // An assertion, not an expectation, because the first element is read right after it.
    ASSERT_EQ(hops.size(), 1u) << c.line;
    ReceivedHop want = c.want;
    // The hop keeps the whole field line, name included, so the expected raw text is the input
    // itself.
    want.raw = c.line;
    EXPECT_EQ(hops[0], want) << c.line;
  }
}

TEST(HeaderBlock, OldestHopFirstAndOrigin) {
  // Relays put their Received field on top of the earlier ones, so the lowest field is the oldest.
  // The result is turned round against the text: "bottom.example" comes first and "top" last.
  const std::string raw = "Received: from top\r\nReceived: from middle\r\nReceived: from bottom.example (x [203.0.113.5])\r\n";
  const auto hops = received_hops(raw);
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0].from, "bottom.example");
  EXPECT_EQ(hops[2].from, "top");
  const OriginHost o = received_from_host(raw);
  EXPECT_EQ(o.ip, "203.0.113.5");
  // The host is the name given after "from", not the reverse-DNS name "x" inside the comment.
  EXPECT_EQ(o.host, "bottom.example");
  // Without a Received field both parts stay empty; no other field is used in its place.
  const OriginHost none = received_from_host("Subject: x\r\n");
  EXPECT_FALSE(none.ip || none.host);
}

TEST(Authentication, ExplainedTable) {
  struct Case {
    std::string value;
    std::vector<std::pair<std::string, AuthResult>> want;
    // Compared for the DKIM result alone; in rows without such a result it is never looked at.
    std::optional<std::string> dkim_domain;
  };
  // Mechanism names and results match in either case. Unknown words such as "hardfail" and empty
  // results are dropped, while "policy" is mapped to PermError. In the last row the fail replaces
  // the pass, but the domain given with the pass is kept: quotes and the text after them go, the
  // letter case stays.
  const Case cases[] = {
      {"mx; SPF=PASS smtp.mailfrom=x", {{"SPF", AuthResult::Pass}}, std::nullopt},
      {"mx; spf=hardfail; spf=", {}, std::nullopt},
      {"mx; dkim=policy", {{"DKIM", AuthResult::PermError}}, std::nullopt},
      {"mx; dkim=pass header.d=\"Example.COM\",x; dkim=fail; dmarc=none",
       {{"DKIM", AuthResult::Fail}, {"DMARC", AuthResult::None}}, "Example.COM"},
  };
  for (const Case& c : cases) {
    // A second field with spf=fail follows each row's own field, and no row expects it. This
    // proves that just the topmost field is read, even in the second row, where that field yields
    // no result and the expected list is empty.
    const auto v = explain_authentication("Authentication-Results: " + c.value + "\r\nAuthentication-Results: mx; spf=fail\r\n");
    ASSERT_EQ(v.results.size(), c.want.size()) << c.value;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(v.results[i].mechanism, c.want[i].first);
      EXPECT_EQ(v.results[i].result, c.want[i].second);
    }
    for (const auto& r : v.results)
      if (r.mechanism == "DKIM") EXPECT_EQ(r.domain, c.dkim_domain) << c.value;
  }
  // The failing entry names no domain itself, so b.example in the sentence below can only come
  // from the earlier passing entry.
  const auto d = explain_authentication("Authentication-Results: mx; dkim=pass header.d=b.example; dkim=fail");
  EXPECT_EQ(d.results[0].explanation,
            "A DKIM signature was present (purportedly from b.example) but did NOT verify. The body was altered in "
            "transit, or the signature was forged.");
  // With no header.d the sentence has no domain to name and must fall back on a general phrase
  // instead of leaving a gap.
  const auto none = explain_authentication("Authentication-Results: mx; dkim=pass");
  EXPECT_NE(none.results[0].explanation.find("signed by the sending domain"), std::string::npos);
  EXPECT_TRUE(explain_authentication("Subject: x\r\n").empty());
}

// ---- the transport block of the Headers tab ----

TEST(TransportHeaders, ParsingLimitsAndRules) {
  const TransportHeaders empty = parse_transport_headers("");
  EXPECT_TRUE(empty.fields.empty() && empty.notes.empty());
  // Five rules in one block. The leading " b" has no field to continue and is dropped, the line
  // without a colon is dropped, a name is lower-cased and ends at its first colon (so the value is
  // "a:b"), the folded Subject becomes "a b", and the empty line ends the block before After.
  const TransportHeaders t = parse_transport_headers(" b\r\nX-Test:a:b\r\nno colon here\r\nSubject: a\r\n b\r\n\r\nAfter: gap");
  ASSERT_EQ(t.fields.size(), 2u);
  EXPECT_EQ(t.fields[0], (std::pair<std::string, std::string>{"x-test", "a:b"}));
  EXPECT_EQ(t.fields[1], (std::pair<std::string, std::string>{"subject", "a b"}));
  // A folded line of only white space continues its field; the block goes on.
  const TransportHeaders folded = parse_transport_headers("To: a,\r\n\t b\r\n\t\r\nSubject: kept\r\n   \r\n\r\nAfter: gap");
  ASSERT_EQ(folded.fields.size(), 2u);
  // A tab and a blank before "b" become one space, and the white-space line after it leaves no
  // trailing blank behind.
  EXPECT_EQ(folded.fields[0].second, "a, b");
  EXPECT_EQ(folded.fields[1], (std::pair<std::string, std::string>{"subject", "kept"}));
  // The field name, colon and blank take 7 bytes, which brings the block to exactly 300000. The
  // note states that full size, not the 262144 bytes that were read.
  const std::string big = "X-Big: " + std::string(300'000 - 7, 'a');
  EXPECT_EQ(parse_transport_headers(big).notes,
            std::vector<std::string>{"Header block is 300000 bytes; only the first 262144 were parsed."});
  // 5000 fields pass the limit of 4096. The note speaks of the limit alone and does not give the
  // real count.
  const TransportHeaders many = parse_transport_headers(repeat_fields("X-F{}: v", 5000));
  EXPECT_EQ(many.fields.size(), 4096u);
  EXPECT_EQ(many.notes, std::vector<std::string>{"More than 4096+ header fields; the surplus was not parsed."});
}

TEST(TransportHeaders, SeventyReceivedFields) {
  // The limit applies before the order is reversed: h0 to h63 are kept from the top and h64 to
  // h69, the oldest ones, are left out. The note still counts all 70.
  const HeaderSummary s = authentication_findings(repeat_fields("Received: from h{} by mx", 70));
  ASSERT_EQ(s.hops.size(), 64u);
  EXPECT_EQ(s.hops.front().from, "h63");  // the top 64 fields, reversed
  EXPECT_EQ(s.hops.back().from, "h0");
  EXPECT_EQ(s.notes, std::vector<std::string>{
                         "70 Received hops present; only the first 64 were inspected for HELO / reverse-DNS agreement."});
}

TEST(TransportHeaders, MethodVerdictsTable) {
  struct Case {
    std::string block;
    // SPF, DKIM and DMARC have a row even when nothing was recorded, with an empty verdict. A
    // fourth row for ARC appears when the block holds an ARC field.
    std::vector<MethodVerdict> want;
  };
  // Unlike explain_authentication, this reader takes in repeated fields: fail stands over
  // softfail, softfail over temperror, and a Received-SPF fail over a recorded pass, whose
  // smtp.mailfrom detail is still shown. Details are joined by two blanks. "header.spf=pass" is a
  // property and not a verdict, so SPF stays empty there, while the ARC copy of the results does
  // supply the DMARC verdict.
  const Case cases[] = {
      {"",
       {{"SPF", std::nullopt, ""}, {"DKIM", std::nullopt, ""}, {"DMARC", std::nullopt, ""}}},
      {"Authentication-Results: mx; spf=pass smtp.mailfrom=b.example; dkim=fail header.d=b.example header.s=sel1\r\n",
       {{"SPF", "pass", "smtp.mailfrom=b.example"},
        {"DKIM", "fail", "header.d=b.example  header.s=sel1"},
        {"DMARC", std::nullopt, ""}}},
      {"Authentication-Results: mx; spf=softfail\r\nAuthentication-Results: mx; spf=fail\r\n",
       {{"SPF", "fail", ""}, {"DKIM", std::nullopt, ""}, {"DMARC", std::nullopt, ""}}},
      {"Authentication-Results: mx; spf=temperror\r\nAuthentication-Results: mx; spf=softfail\r\n",
       {{"SPF", "softfail", ""}, {"DKIM", std::nullopt, ""}, {"DMARC", std::nullopt, ""}}},
      {"Authentication-Results: mx; spf=pass (sender IP is 192.0.2.1) smtp.mailfrom=b.example\r\nReceived-SPF: Fail (x)\r\n",
       {{"SPF", "fail", "smtp.mailfrom=b.example"}, {"DKIM", std::nullopt, ""}, {"DMARC", std::nullopt, ""}}},
      // The leading run of letters and digits: "Pass (mailfrom)" and "Pass(mailfrom)" are both "pass".
      {"Received-SPF: Pass(mailfrom)\r\nARC-Seal: i=1\r\n",
       {{"SPF", "pass", ""}, {"DKIM", std::nullopt, ""}, {"DMARC", std::nullopt, ""}, {"ARC", std::nullopt, ""}}},
      {"Authentication-Results: mx; header.spf=pass\r\nARC-Authentication-Results: i=1; arc=pass; dmarc=none\r\n",
       {{"SPF", std::nullopt, ""}, {"DKIM", std::nullopt, ""}, {"DMARC", "none", ""}, {"ARC", "pass", ""}}},
  };
  // Compares the whole list, so the order of the rows and the absence of an ARC row are checked
  // too.
  for (const Case& c : cases) EXPECT_EQ(authentication_findings(c.block).methods, c.want) << c.block;
}

TEST(TransportHeaders, ReceivedHopAndSender) {
  const TransportHop h = parse_received_hop(
      "from a.example (b.example [192.0.2.1]) by mx.example with ESMTPS id 123; Tue, 1 Jul 2025 10:00:00 +0000");
  // This hop keeps the complete from clause with its comment, whereas a ReceivedHop splits the
  // same text into name, reverse-DNS name and address.
  EXPECT_EQ(h.from, "a.example (b.example [192.0.2.1])");
  EXPECT_EQ(h.by, "mx.example");
  EXPECT_EQ(h.with, "ESMTPS");
  // 1 July 2025, 10:00:00 UTC in seconds since 1970. The two dates below are the same instant:
  // 12:00 at +0200 is 10:00 UTC, and 02:00 PST, eight hours behind, is 10:00 UTC as well.
  EXPECT_EQ(h.date, 1751364000);
  // A date that cannot be read leaves the value empty, so it can't be taken for the start of 1970.
  EXPECT_FALSE(parse_received_hop("from a by b; not a date").date);
  EXPECT_EQ(parse_rfc5322_date("1 Jul 2025 12:00:00 +0200 (CEST)"), 1751364000);
  // The weekday is optional, the seconds may be missing, and the two-digit year 25 is read as
  // 2025.
  EXPECT_EQ(parse_rfc5322_date("Tue, 1 Jul 25 02:00 PST"), 1751364000);
  // An empty Sender must not win over a filled From. The second argument of sender_address is a
  // fallback for when the block names nobody, and if it is blank too, a fixed text is shown.
  const HeaderSummary s = authentication_findings("Sender: \r\nFrom: Jane <j@x.example>\r\n");
  EXPECT_EQ(sender_address(s, "f@y"), "Jane <j@x.example>");
  EXPECT_EQ(sender_address(authentication_findings(""), " "), "Address not recorded");
}

// ---- the offline analysis ----

TEST(HeaderAnalysis, AuthenticationFindings) {
  const InternalDomains none;
  {
    // With no headers and no sender data, exactly one finding remains, which says that nothing
    // could be judged. An empty list would look like a good result.
    const auto f = analyze_message_headers({"", "", "", "", ""}, none);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, "Authentication not evaluated");
    EXPECT_TRUE(f[0].detail.starts_with("No internet headers were retained for this message"));
  }
  {
    // Here headers do exist but none of them bears on authentication, so the title stays and the
    // detail changes: it gives the number of fields parsed, 12.
    const auto f = analyze_message_headers({repeat_fields("X-F{}: v", 12), "", "", "", ""}, none);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].detail.starts_with("12 header fields were parsed and none of Authentication-Results, Received-SPF "
                                        "or DKIM-Signature is among them."));
  }
  // A signature without a recorded result is a finding of its own and takes the place of
  // "Authentication not evaluated".
  EXPECT_EQ(kinds(analyze_message_headers({"DKIM-Signature: v=1; d=x\r\n", "", "", "", ""}, none)),
            std::vector<std::string>{"DKIM signature unverified"});
  {
    const auto f = analyze_message_headers({"Authentication-Results: mx; spf=pass; dkim=fail; dmarc=none\r\n", "", "", "", ""}, none);
    // The field lists spf, dkim, dmarc, but the failed DKIM check comes out first. Readers of the
    // list may count on the order, so it is compared as a whole.
    EXPECT_EQ(kinds(f), (std::vector<std::string>{"DKIM result", "DMARC result", "SPF result"}));
    EXPECT_EQ(severity_of(f[0]), ThreatSeverity::Critical);
  }
  {
    const auto f = analyze_message_headers({"Received-SPF: Pass (mailfrom)\r\n", "", "", "", ""}, none);
    ASSERT_EQ(f.size(), 1u);
    // The location names the field that supplied the verdict, here the fallback field and not
    // Authentication-Results.
    EXPECT_EQ(f[0].location, "Received-SPF");
    EXPECT_TRUE(f[0].detail.starts_with("Received-SPF recorded spf=pass.")) << f[0].detail;
  }
  {
    // An unknown verdict is kept as an Info finding with a flag, although its text ends in "pass".
    // explain_authentication differs: it drops words that it doesn't know.
    const auto f = analyze_message_headers({"Authentication-Results: mx; spf=bestguesspass\r\n", "", "", "", ""}, none);
    EXPECT_EQ(severity_of(*find_kind(f, "SPF result")), ThreatSeverity::Info);
    EXPECT_EQ(find_kind(f, "SPF result")->flags, std::vector<std::string>{"unrecognised verdict - read the raw header"});
  }
}

TEST(HeaderAnalysis, ReceivedChainTable) {
  struct Case {
    std::string block;
    std::optional<std::string> routing_detail_part;  // none: no "Mail routing" finding
  };
  // 20 hops are still accepted and 21 raise the finding. A HELO name agrees with a reverse-DNS
  // name that lies below it, and "unknown" or a missing name gives nothing to compare. Hops are
  // numbered from the top of the block, so the line after "by x" is hop 2. In that line the
  // claimed name stands in "helo=" and the name after "from" is the reverse-DNS one.
  const Case cases[] = {
      {repeat_fields("Received: from h{} by mx", 20), std::nullopt},
      {repeat_fields("Received: from h{} by mx", 21), "21 Received hops."},
      {"Received: from mail.example.net (relay.example.org [192.0.2.7]) by mx\r\n",
       "hop 1: claimed HELO 'mail.example.net' vs reverse-DNS 'relay.example.org'"},
      {"Received: from mail.example.net (a.mail.example.net [192.0.2.7]) by mx\r\n", std::nullopt},
      {"Received: from mail.example.net (unknown [192.0.2.7]) by mx\r\nReceived: from m.example.net ([192.0.2.7]) by mx\r\n",
       std::nullopt},
      {"Received: by x\r\nReceived: from relay.example.org ([192.0.2.7] helo=mail.example.net) by mx\r\n",
       "hop 2: claimed HELO 'mail.example.net' vs reverse-DNS 'relay.example.org'"},
      // Comments that are no TCP-info name no reverse-DNS host (enron's lines).
      {"Received: from mailman.enron.com (unverified) by corp.enron.com\r\n", std::nullopt},
      {"Received: from localhost (root@localhost)\r\n", std::nullopt},
      {"Received: from list2 (localhost) by list2.resdata.com (LSMTP for Windows NT v1.1b) with SMTP id x\r\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto f = analyze_message_headers({c.block, "", "", "", ""}, {});
    const StoredItem* r = find_kind(f, "Mail routing");
    // Checks for the routing finding alone, since these blocks also yield an authentication
    // finding.
    if (!c.routing_detail_part) {
      EXPECT_FALSE(r) << c.block;
      continue;
    }
    ASSERT_TRUE(r) << c.block;
    EXPECT_NE(r->detail.find(*c.routing_detail_part), std::string::npos) << r->detail;
  }
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += fmt::format("Received: from h{}.a.example (r.b{}.example [192.0.2.1]) by mx\r\n", i, i);
  const StoredItem* r = find_kind(analyze_message_headers({seven, "", "", "", ""}, {}), "Mail routing");
  ASSERT_TRUE(r);
  EXPECT_NE(r->detail.find("hop 5:"), std::string::npos);
  EXPECT_EQ(r->detail.find("hop 6:"), std::string::npos);
}

TEST(InternalDomainsInference, Table) {
  // Spells out counts as address lists: {"corp.example", 10} becomes u0 to u9 at that domain. The
  // addresses differ, so the counts don't depend on repeated ones.
  auto senders = [](std::initializer_list<std::pair<const char*, int>> spec) {
    std::vector<std::string> out;
    for (const auto& [d, n] : spec)
      for (int i = 0; i < n; ++i) out.push_back(fmt::format("u{}@{}", i, d));
    return out;
  };
  {
    // 10 senders against 4 and 4 make corp.example internal. All three domains are listed as
    // correspondents, and the display name is stored in lower case with its double blank reduced
    // to one, the form in which later names are compared.
    const auto a = senders({{"corp.example", 10}, {"gmail.com", 4}, {"partner.example", 4}});
    const InternalDomains in = infer_internal_domains(a, std::vector<std::string>(a.size(), "Jane  Doe"));
    EXPECT_EQ(in.domains, std::vector<std::string>{"corp.example"});
    EXPECT_EQ(in.correspondents, (std::vector<std::string>{"corp.example", "gmail.com", "partner.example"}));
    EXPECT_EQ(in.names, std::vector<std::string>{"jane doe"});
  }
  {
    // 10 against 6 is too close, so no domain is called internal. Without an internal domain no
    // names are collected either, but the correspondents are still listed.
    const auto a = senders({{"corp.example", 10}, {"partner.example", 6}});
    const InternalDomains in = infer_internal_domains(a, std::vector<std::string>(a.size(), "A"));
    EXPECT_TRUE(in.domains.empty() && in.names.empty());
    EXPECT_EQ(in.correspondents.size(), 2u);
  }
  // One message is too little to name an internal domain, though it makes up the whole sample.
  // Likewise, two messages from a domain do not yet make it a correspondent.
  EXPECT_TRUE(infer_internal_domains({"a@corp.example"}, {"A"}).domains.empty());
  EXPECT_TRUE(infer_internal_domains(senders({{"x.example", 2}}), {}).correspondents.empty());
}

TEST(SenderChecks, Table) {
  struct Case {
    std::string from_name, from_address, reply_to;
    InternalDomains internal;
    std::string want_kind;  // empty: none of the sender findings below
    std::string want_text;  // part of the detail or a flag
  };
  // Positional: the internal domains, the names seen there, and the correspondents that lookalikes
  // are measured against.
  const InternalDomains corp{{"corp.example"}, {"jane doe"}, {"example.com"}};
  // A name written "Last, First" is turned round before it is compared, and a subdomain of an
  // internal domain counts as internal. For lookalikes, "examp1e.com" and "example.com" share one
  // key because 1 and l both become i. "exanple" has one changed letter, distance 1, and "exampel"
  // has two swapped letters, which Levenshtein counts as 2.
  const Case cases[] = {
      {"Doe, Jane", "jd@gmail.example", "", corp, "Display-name impersonation", "'jane doe'"},
      {"Doe, Jane", "jd@mail.corp.example", "", corp, "", ""},
      {"Payroll Services", "p@pay.example", "", corp, "Display-name impersonation", "matched role token: 'payroll'"},
      {"Thread", "p@pay.example", "", corp, "", ""},
      {"boss@corp.example", "x@evil.example", "", {}, "Address in display name", "'boss@corp.example'"},
      {"Jane <J@X.example>", "j@x.example", "", {}, "", ""},
      {"", "a@xn--80ak6aa92e.com", "", {}, "Punycode domain", "'xn--80ak6aa92e'"},
      {"", "a@p\xD0\xB0ypal.example", "", {}, "Mixed-script domain", "non-Latin characters found in the label: \xD0\xB0"},
      {"", "a@\xD0\xBF\xD1\x80\xD0\xB8.example", "", {}, "Non-Latin domain", "entirely in a non-Latin script"},
      {"", "a@examp1e.com", "", corp, "Lookalike domain", "both normalise to 'exampie.com'"},
      {"", "a@exanple.com", "", corp, "Lookalike domain", "Levenshtein distance 1"},
      {"", "a@exampel.com", "", corp, "Lookalike domain", "within Levenshtein distance 2"},
      {"", "a@shop.example", "Sales <X@Vendor.example>", {}, "Reply-To domain mismatch", "'x@vendor.example' on domain 'vendor.example'"},
  };
  // Rows that expect nothing are checked against these titles and not against an empty list,
  // because the empty header block always adds a finding about authentication.
  const std::vector<std::string> sender_kinds = {"Display-name impersonation", "Address in display name", "Punycode domain",
                                                 "Mixed-script domain", "Non-Latin domain", "Lookalike domain",
                                                 "Reply-To domain mismatch"};
  for (const Case& c : cases) {
    const auto f = analyze_message_headers({"", c.from_name, c.from_address, c.reply_to, ""}, c.internal);
    if (c.want_kind.empty()) {
      for (const auto& k : sender_kinds) EXPECT_FALSE(find_kind(f, k)) << c.from_name << " " << c.from_address << ": " << k;
      continue;
    }
    const StoredItem* x = find_kind(f, c.want_kind);
    ASSERT_TRUE(x) << c.from_name << " " << c.from_address;
    // Some evidence is worded in the detail and some in a flag, so the expected text may be found
    // in either.
    bool seen = x->detail.find(c.want_text) != std::string::npos;
    for (const auto& fl : x->flags) seen = seen || fl.find(c.want_text) != std::string::npos;
    EXPECT_TRUE(seen) << x->detail;
  }
  // The Headers tab passes no internal domains: the scope note, never an impersonation.
  const auto tab = analyze_message_headers({"", "Payroll", "p@pay.example", "", ""}, {});
  EXPECT_TRUE(find_kind(tab, "Impersonation check limited"));
  EXPECT_FALSE(find_kind(tab, "Display-name impersonation"));
  EXPECT_EQ(lookalike_key("rnodern.example"), "modem.exampie");  // rn -> m twice, l -> i
}

// ---- the findings in the interface language ----

// The same message worded in German and in English: every title, detail,
// flag and parse note of the worded list is its English text's German
// entry filled with the same values, the order is the English record's,
// and a value that looks like a placeholder is never expanded.
TEST(HeaderAnalysis, WordedInTheInterfaceLanguage) {
  const std::string block =
      std::string(300'000 - 200, 'x').insert(0, "X-Pad: ") + "\r\n";  // cut at 262,144 bytes: a parse note
  // The padding goes last so that the size limit cuts into it and leaves the fields before it
  // whole. Put first, it would push them beyond the part that is parsed.
  const std::string headers =
      "Authentication-Results: mx; spf=pass; dkim=fail header.d=b.example; dmarc=none\r\n"
      "Received: from mail.example.net (relay.example.org [192.0.2.7]) by mx.example; Tue, 1 Jul 2025 10:00:00 +0000\r\n"
      "Reply-To: <x@{1}.example>\r\n" + block;
  // The braces are literal text of the message. If a filled-in sentence were formatted a second
  // time, {0} and {1} would be replaced or rejected.
  const HeaderAnalysisInput in{headers, "ceo@{0}.example", "jane@b.example", "<x@{1}.example>", ""};
  const InternalDomains none;
  const auto english_items = analyze_message_headers(in, none);
  // The language set here stays in force after the call, so the old value is saved and restored
  // before the first assertion. A failure below can then not leave later tests in German.
  const auto before = halvoren::uicore::current_ui_language();
  halvoren::uicore::set_current_ui_language(7);  // de
  const auto german = analyze_message_headers(in, none, &halvoren::uicore::translate);
  const auto german_notes = parse_transport_headers(headers, &halvoren::uicore::translate).notes;
  halvoren::uicore::set_current_ui_language(before);
  ASSERT_EQ(german.size(), english_items.size());
  // Guards the loop below: with few or no findings it would pass while comparing next to nothing.
  ASSERT_GE(english_items.size(), 6u);
  for (std::size_t i = 0; i < german.size(); ++i) {
    EXPECT_EQ(german[i].severity, english_items[i].severity) << i;
    EXPECT_EQ(german[i].location, english_items[i].location) << i;
    EXPECT_NE(german[i].kind, english_items[i].kind) << english_items[i].kind << " has no German title";
    EXPECT_NE(german[i].detail, english_items[i].detail) << english_items[i].kind << " has no German detail";
    ASSERT_EQ(german[i].flags.size(), english_items[i].flags.size());
    for (std::size_t f = 0; f < german[i].flags.size(); ++f) EXPECT_NE(german[i].flags[f], english_items[i].flags[f]);
  }
  // The English record as it always read.
  EXPECT_EQ(english_items[0].kind, "Address in display name");
  EXPECT_NE(english_items[0].detail.find("'ceo@{0}.example'"), std::string::npos) << english_items[0].detail;
  // German titles, values kept as they are (braces in the evidence stay braces).
  EXPECT_EQ(german[0].kind, "Adresse im Anzeigenamen");
  EXPECT_NE(german[0].detail.find("'ceo@{0}.example'"), std::string::npos) << german[0].detail;
  // Looked up by location, since that is not translated, while the title is. The address is
  // expected without its angle brackets.
  const StoredItem* reply = nullptr;
  for (const auto& f : german)
    if (f.location == "Reply-To") reply = &f;
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->detail.find("'x@{1}.example'"), std::string::npos) << reply->detail;
  ASSERT_EQ(german_notes.size(), 1u);
  EXPECT_EQ(german_notes[0], fmt::format("Der Header-Block ist {} Bytes groß; nur die ersten 262144 wurden gelesen.",
                                         headers.size()));
}

// One block shared by every reader, in either order, answers as each reader
// does from the text: Received values the two splittings give alike and
// unlike (a white-space continuation, trailing blanks), a line said twice,
// the hop, field and size limits, and the analysis worded (which reads the
// block twice, once for the English order).
TEST(HeaderBlock, SharedBlockAnswersAsTheText) {
  const std::string common =
      "Received: from mail.example.net (relay.example.org [192.0.2.7]) by mx.example with ESMTP; Tue, 1 Jul 2025 "
      "10:00:00 +0000\r\n";
  // The sizes are chosen to pass each limit: 70 hops against 64, 4100 fields against 4096, and
  // 270000 bytes against 262144. In the fifth block the shared Received line comes after the field
  // limit.
  const std::string blocks[] = {
      "",
      common + common + "Authentication-Results: mx; spf=pass; dkim=fail header.d=b.example; dmarc=none\r\n"
          "DKIM-Signature: v=1; d=b.example\r\nReply-To: <x@c.example>\r\nFrom: Jane <jane@b.example>\r\n",
      "Received: from a.example (b.example [192.0.2.1])  \r\n \r\n\tby mx.example  ; Tue, 1 Jul 2025 10:00:00 +0000 \r\n"
          "Received-SPF: softfail (x)\r\nARC-Seal: i=1\r\n\r\nReceived: from after.blank\r\n",
      repeat_fields("Received: from h{0}.example (helo=x{0}.test) by mx{0}.example; 1 Jul 2025 10:00:00 +0000", 70),
      repeat_fields("X-F{}: v", 4100) + common,
      common + "X-Pad: " + std::string(270'000, 'x') + "\r\n",
  };
  const InternalDomains internal = infer_internal_domains({"a@b.example", "c@b.example", "d@b.example"}, {"Jane", "", ""});
  // The size check stops this lambda before an index can run past the shorter list. It leaves the
  // lambda and not the test, so the loops go on and the language is still restored at the end.
  auto same_items = [](const std::vector<StoredItem>& a, const std::vector<StoredItem>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].kind, b[i].kind);
      EXPECT_EQ(a[i].severity, b[i].severity);
      EXPECT_EQ(a[i].location, b[i].location);
      EXPECT_EQ(a[i].detail, b[i].detail);
      EXPECT_EQ(a[i].flags, b[i].flags);
    }
  };
  auto same_summary = [](const HeaderSummary& a, const HeaderSummary& b) {
    EXPECT_EQ(a.fields, b.fields);
    EXPECT_EQ(a.hops, b.hops);
    EXPECT_EQ(a.methods, b.methods);
    EXPECT_EQ(a.notes, b.notes);
  };
  const auto before = halvoren::uicore::current_ui_language();
  halvoren::uicore::set_current_ui_language(7);  // de
  const Wording german = &halvoren::uicore::translate;
  for (const std::string& text : blocks) {
    SCOPED_TRACE(text.substr(0, 60));
    const HeaderAnalysisInput in{text, "Jane", "jane@b.example", "<x@c.example>", ""};
    // A block made once for each order, so that in one run the analysis is the first to read it
    // and in the other the summary is. Anything the first reader leaves in the block must suit the
    // next.
    for (const bool analysis_first : {true, false}) {
      const HeaderBlock block(text);
      if (analysis_first) {
        same_items(analyze_message_headers(block, in, internal, german), analyze_message_headers(in, internal, german));
        same_items(analyze_message_headers(block, in, {}), analyze_message_headers(in, {}));
      }
      // German first, then English on the same block: notes are worded text, so a list kept from
      // the first call would show up as a difference in the second.
      same_summary(authentication_findings(block, german), authentication_findings(text, german));
      same_summary(authentication_findings(block), authentication_findings(text));
      EXPECT_EQ(received_hops(block), received_hops(text));
      const OriginHost shared = received_from_host(block), own = received_from_host(text);
      EXPECT_EQ(shared.ip, own.ip);
      EXPECT_EQ(shared.host, own.host);
      EXPECT_EQ(explain_authentication(block).results, explain_authentication(text).results);
      EXPECT_EQ(split_header_block(block), split_header_block(text));
      // The names cover repeated fields, a name found in just one of the blocks and a name found
      // in none, where both sides must report the absence alike.
      for (const char* name : {"received", "authentication-results", "x-f3", "missing"})
        EXPECT_EQ(header_values(block, name), header_values(text, name));
      if (!analysis_first) {
        same_items(analyze_message_headers(block, in, internal, german), analyze_message_headers(in, internal, german));
        same_items(analyze_message_headers(block, in, {}), analyze_message_headers(in, {}));
      }
    }
  }
  // A block that reads its Received values through another block's (one
  // already read, with lines of its own and lines in common) answers the same.
  const HeaderBlock other(blocks[1] + blocks[3]);
  (void)authentication_findings(other);
  (void)received_hops(other);
  // The other block already holds the doubled line and the 70 hops, so these texts range from full
  // overlap to none. A value taken from it must match what this text would give on its own.
  for (const std::string& text : blocks) {
    SCOPED_TRACE(text.substr(0, 60));
    const HeaderAnalysisInput in{text, "Jane", "jane@b.example", "<x@c.example>", ""};
    const HeaderBlock block(text, other);
    same_items(analyze_message_headers(block, in, internal, german), analyze_message_headers(in, internal, german));
    same_summary(authentication_findings(block), authentication_findings(text));
    EXPECT_EQ(received_hops(block), received_hops(text));
    EXPECT_EQ(received_from_host(block).ip, received_from_host(text).ip);
  }
  halvoren::uicore::set_current_ui_language(before);
}

// The explanation of each recorded result exists in every wording, and a
// German one is not the English sentence.
TEST(Authentication, ExplanationWorded) {
  const auto before = halvoren::uicore::current_ui_language();
  // All 21 pairs of mechanism and result are tried. The English text is made without a wording,
  // and the language is French for the one call that needs it.
  for (const char* m : {"SPF", "DKIM", "DMARC"})
    for (AuthResult r : {AuthResult::Pass, AuthResult::Fail, AuthResult::SoftFail, AuthResult::Neutral, AuthResult::None,
                         AuthResult::TempError, AuthResult::PermError}) {
      const std::string en = auth_explanation(m, r, std::string("b.example"));
      halvoren::uicore::set_current_ui_language(4);  // fr
      const std::string fr = auth_explanation(m, r, std::string("b.example"), &halvoren::uicore::translate);
      halvoren::uicore::set_current_ui_language(before);
      EXPECT_FALSE(en.empty());
      EXPECT_NE(fr, en) << m << " " << static_cast<int>(r);
      // Both sentences must name the domain or both must leave it out, which catches a translation
      // that loses its placeholder.
      EXPECT_EQ(en.find("b.example") == std::string::npos, fr.find("b.example") == std::string::npos) << en;
    }
}

TEST(HeaderBlock, ReceivedOfHostileText) {
  // Unclosed comments, literals and quotes by the hundred thousand read in
  // one pass each.
  for (const char c : {'(', '[', '"'}) {
    // The semicolon lies behind the unclosed mark, so it cannot be relied on to end the clause.
    // The name before the mark must still be found.
    const std::string value = "from a " + std::string(200000, c) + "; x";
    const ReceivedStamp s = parse_received(value);
    ASSERT_TRUE(s.from);
    EXPECT_EQ(s.from->word, "a");
  }
  // The inner ")" closes just the inner comment, so "by x" is still inside the outer one and the
  // real by clause is "by y". A reader that stopped at the first ")" would answer "x".
  const ReceivedStamp closed = parse_received("from a (b (c) d by x) by y; z");
  ASSERT_TRUE(closed.by);
  EXPECT_EQ(closed.by->word, "y");
  EXPECT_EQ(closed.date, "z");
}
