#include <gtest/gtest.h>

#include "src/features/loose/core/transport_analysis.hpp"

using namespace halvoren;
using namespace halvoren::browser_views;

TEST(TransportAnalysis, AnomalyRules) {
  struct Case {
    std::string sender;
    std::optional<std::string> message_id, headers, message_class;
    std::vector<std::string> want;
  };
  const std::string internal =
      "Only an X.500 directory name is present and no Received headers were retained. That is typical of mail that "
      "stayed inside one Exchange organisation, but missing headers do not prove the route. SPF, DKIM and DMARC were "
      "not evaluated.";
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
  failed.from_address = "a@x.example";
  failed.auth_verdicts.results = {{"SPF", mail_headers::AuthResult::PermError, "", std::nullopt},
                                  {"DKIM", mail_headers::AuthResult::SoftFail, "", std::nullopt},
                                  {"DMARC", mail_headers::AuthResult::Fail, "", std::nullopt}};
  EXPECT_EQ(sender_transport_anomalies(failed),
            (std::vector<std::string>{"SPF verdict = PermError", "DMARC verdict = Fail"}));
}

TEST(TransportAnalysis, Summary) {
  mail_headers::ReceivedHop only;
  only.from_ip = "192.0.2.1";
  EXPECT_EQ(transport_summary({only}), "Summary:  192.0.2.1  →  ?");
  mail_headers::ReceivedHop a, b;
  a.from = "origin.example";
  b.by = "mx.example";
  EXPECT_EQ(transport_summary({a, b}), "Summary:  origin.example  →  mx.example");
  EXPECT_EQ(transport_summary({}), "Summary:  ?  →  ?");
}
