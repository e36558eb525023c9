/*
 * Pins the exact wording, order and conditions of the offline transport rules. Messages are built
 * by hand with just the fields a rule reads, so an unset optional stands for a field that was
 * absent. Whole vectors are compared, which makes an extra line, a missing line or a changed order
 * fail as well.
 */
#include <gtest/gtest.h>

#include "src/features/loose/core/transport_analysis.hpp"

using namespace halvoren;
using namespace halvoren::browser_views;

// The cases cover the sender, S/MIME and Message-ID rules. An X.500 sender picks one of two texts,
// depending on a Message-ID or a Received header; "RECEIVED:" in capitals must count too.
TEST(TransportAnalysis, AnomalyRules) {
  struct Case {
    std::string sender;
    std::optional<std::string> message_id, headers, message_class;
    std::vector<std::string> want;
  };
  // Expected when the X.500 case has neither a Message-ID nor Received headers.
  const std::string internal =
      "Only an X.500 directory name is present and no Received headers were retained. That is typical of mail that "
      "stayed inside one Exchange organisation, but missing headers do not prove the route. SPF, DKIM and DMARC were "
      "not evaluated.";
  // A subdomain of the sender's domain is accepted: "mail.corp.example" ends in ".corp.example".
  // That suffix is compared with case, so the sender "CORP.example" is reported. An identifier
  // without "@" is taken whole as its domain.
  const Case cases[] = {
      {"(X.500) /o=Org/cn=Ann", std::nullopt, std::nullopt, std::nullopt, {internal}},
      {"(X.500) /o=Org/cn=Ann", std::nullopt, "RECEIVED: from a by b\r\n", std::nullopt,
       {"Sender is stored as an X.500 DN rather than an SMTP address. The message still traversed SMTP (Message-ID / "
        "Received headers present) - this saved .msg captured the sender the way Outlook/Exchange tracked it "
        "internally, before SMTP rewrite. Inspect the Received chain for the external route."}},
      {"", "<a@x.example>", std::nullopt, "IPM.Note.SMIME",
       {"No sender address recoverable from message.",
        "Signed/encrypted S/MIME message - this viewer does not verify signatures."}},
      {"ann@corp.example", "<1@mail.corp.example>", std::nullopt, std::nullopt, {}},
      {"ann@CORP.example", "<1@mail.corp.example>", std::nullopt, std::nullopt,
       {"Message-ID domain (mail.corp.example) differs from sender domain (CORP.example)."}},
      {"Ann <ann@corp.example>", "<1@corp.example>", std::nullopt, std::nullopt, {}},
      {"ann@corp.example", "no-at-sign", std::nullopt, std::nullopt,
       {"Message-ID domain (no-at-sign) differs from sender domain (corp.example)."}},
  };
  for (const Case& c : cases) {
    loose::ParsedEmail m;
    m.from_address = c.sender;
    m.message_id = c.message_id;
    m.raw_headers = c.headers;
    m.message_class = c.message_class;
    EXPECT_EQ(sender_transport_anomalies(m), c.want) << c.sender;
  }
  loose::ParsedEmail failed;
  // A sender is set so that the line about a missing address stays out of the expected result.
  failed.from_address = "a@x.example";
  failed.auth_verdicts.results = {{"SPF", mail_headers::AuthResult::PermError, "", std::nullopt},
                                  {"DKIM", mail_headers::AuthResult::SoftFail, "", std::nullopt},
                                  {"DMARC", mail_headers::AuthResult::Fail, "", std::nullopt}};
  // SoftFail leaves no line; Fail and PermError do, in the order of the verdicts.
  EXPECT_EQ(sender_transport_anomalies(failed),
            (std::vector<std::string>{"SPF verdict = PermError", "DMARC verdict = Fail"}));
}

TEST(TransportAnalysis, Summary) {
  mail_headers::ReceivedHop only;
  // With one hop the same element is first and last: its address gives the origin, and its missing
  // `by` gives "?".
  only.from_ip = "192.0.2.1";
  EXPECT_EQ(transport_summary({only}), "Summary:  192.0.2.1  →  ?");
  mail_headers::ReceivedHop a, b;
  a.from = "origin.example";
  b.by = "mx.example";
  // The origin comes from the first hop and the final host from the last.
  EXPECT_EQ(transport_summary({a, b}), "Summary:  origin.example  →  mx.example");
  EXPECT_EQ(transport_summary({}), "Summary:  ?  →  ?");
}

// The evidence rows: each only when it has a value, in their order; a
// time of 0 or less has no row; an empty but present source address keeps
// its row; a host follows the address in brackets.
TEST(TransportAnalysis, ForensicDetailRows) {
  using Look = ForensicRow::Look;
  // Shows the raw number, so the test depends on no time zone or date format.
  const loose::DateTextFn when = [](std::int64_t ft) { return "t" + std::to_string(ft); };
  struct Case {
    const char* what;
    loose::ParsedEmail m;
    std::vector<ForensicRow> want;
  };
  loose::ParsedEmail eml;
  eml.received_time = 133'000'000'000'000'000;
  eml.message_id = "<1@x.example>";
  eml.return_path = "<bounce@x.example>";
  eml.origin_ip = "192.0.2.7";
  // Mixes edge values: times of 1 and 2 give rows, 0 and -5 do not. The empty address with a host
  // gives "  (mx.example)", the separator and brackets alone.
  loose::ParsedEmail msg;
  msg.message_class = "IPM.Note";
  msg.unicode = true;
  msg.sent_time = 1;
  msg.received_time = 0;
  msg.created_time = -5;
  msg.modified_time = 2;
  msg.origin_ip = "";
  msg.origin_host = "mx.example";
  // Here the empty optionals differ in effect: an empty Message-ID drops its row, while an empty
  // host just leaves the brackets off the address.
  loose::ParsedEmail ansi;
  ansi.unicode = false;
  ansi.message_id = "";
  ansi.origin_ip = "192.0.2.9";
  ansi.origin_host = "";
  loose::ParsedEmail hosted;
  hosted.origin_ip = "192.0.2.7";
  hosted.origin_host = "relay.example";
  const Case cases[] = {
      {"eml", eml,
       {{"Delivery time", "t133000000000000000", Look::Time},
        {"Message-ID", "<1@x.example>", Look::Id},
        {"Return-Path", "<bounce@x.example>", Look::Text},
        {"Source IP", "192.0.2.7", Look::Address}}},
      {"unicode msg", msg,
       {{"Message class", "IPM.Note  ·  standard mail note", Look::Text},
        {"MSG encoding", "Unicode (PT_UNICODE streams)", Look::Text},
        {"Submit time", "t1", Look::Time},
        {"Modified (MAPI)", "t2", Look::Time},
        {"Source IP", "  (mx.example)", Look::Address}}},
      {"ansi msg", ansi, {{"MSG encoding", "ANSI (PT_STRING8 streams)", Look::Text}, {"Source IP", "192.0.2.9", Look::Address}}},
      {"host", hosted, {{"Source IP", "192.0.2.7  (relay.example)", Look::Address}}},
      {"nothing", loose::ParsedEmail{}, {}},
  };
  // The case name identifies the failing message, as all the cases share this one check.
  for (const auto& c : cases) EXPECT_EQ(forensic_detail_rows(c.m, when), c.want) << c.what;
}
