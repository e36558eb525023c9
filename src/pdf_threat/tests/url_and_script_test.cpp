/*
 * Feeds fixed URL and script texts to the PDF threat checks and compares the findings with
 * expected ones. Each URL is turned into labels, and those same labels are then graded, so
 * wording, order and severity are tested as one chain. Another test runs the brand table back
 * through the classifier and fixes the sizes of the lookup tables. Scripts are graded in a single
 * call, whose severity must match exactly while its lines need only begin as expected. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "src/pdf_threat/pdf_threat.hpp"

namespace halvoren::pdf_threat {
namespace {

using threat_findings::ThreatSeverity;
using Labels = std::vector<std::string>;

// The labels are the full texts in the order the classifier adds them, as the vectors are compared
// whole.
struct UrlCase {
  std::string url;
  Labels labels;
  ThreatSeverity severity;
};

TEST(PdfUrls, LabelsAndSeverity) {
  // Several rows come in pairs that mark a boundary. An '@' counts before the first slash but not
  // in "/a@b"; bit.ly is a shortener but x.bit.ly is not; "invoice.zip." ends in an empty last
  // label, so no TLD matches. A Cyrillic letter inside a Latin name is mixed, whereas a Cyrillic
  // host with a digit is not. Impersonation and a portal path are each a Warning alone and
  // Critical together. A host naming two brands gets one label, for Microsoft in this row.
  const std::vector<UrlCase> cases = {
      {"JavaScript:alert(1)", {"javascript: scheme"}, ThreatSeverity::Critical},
      {"data:anything", {"data: scheme - inline payload"}, ThreatSeverity::Critical},
      {"file:///etc/passwd", {"file: scheme - local-file access"}, ThreatSeverity::Critical},
      {"HTTP://example.org/", {"non-HTTPS"}, ThreatSeverity::Info},
      {"https://example.org/", {}, ThreatSeverity::Info},
      {"ftps://files.example.org/", {"ftp: scheme"}, ThreatSeverity::Warning},
      {"ftp:", {"ftp: scheme"}, ThreatSeverity::Warning},
      {"https://user:pw@good.example@evil.example/x",
       {"userinfo (foo@host) in URL - visual obfuscation trick"}, ThreatSeverity::Warning},
      {"https://example.org/a@b", {}, ThreatSeverity::Info},
      {"https://203.0.113.9:8443/", {"IP-address host (no domain)"}, ThreatSeverity::Warning},
      {"https://[2001:db8::1]:443/", {"IP-address host (no domain)"}, ThreatSeverity::Warning},
      {"https://[2001:db8::1]/", {"IP-address host (no domain)"}, ThreatSeverity::Warning},
      {"https://bit.ly/abc", {"URL shortener (bit.ly) - target hidden"}, ThreatSeverity::Warning},
      {"https://x.bit.ly/abc", {}, ThreatSeverity::Info},
      {"https://p\u0430ypal.com/", {"mixed-script host (homograph risk)"}, ThreatSeverity::Warning},
      {"https://\u043f\u0440\u0438\u043c\u0435\u04402.\u0440\u0444/", {}, ThreatSeverity::Info},
      {"https://xn--80ak6aa92e.com/", {"punycode IDN - verify visually"}, ThreatSeverity::Warning},
      {"https://paypal-secure.example/", {"possible PayPal impersonation (host not canonical)"}, ThreatSeverity::Warning},
      {"https://www.paypal.com/signin", {"path looks like a credential portal (matched 'signin')"},
       ThreatSeverity::Warning},
      {"https://paypal-secure.example/signin",
       {"possible PayPal impersonation (host not canonical)", "path looks like a credential portal (matched 'signin')"},
       ThreatSeverity::Critical},
      {"https://microsoft-paypal.example/",
       {"possible Microsoft / Office 365 impersonation (host not canonical)"}, ThreatSeverity::Warning},
      {"https://invoice.zip/", {"low-reputation TLD (.zip)"}, ThreatSeverity::Warning},
      {"https://invoice.zip./", {}, ThreatSeverity::Info},
      {"https://a.example/account/verify?x=1", {"path looks like a credential portal (matched 'verify')"},
       ThreatSeverity::Warning},
      {"https://a.example/session/login", {"path looks like a credential portal (matched 'login')"},
       ThreatSeverity::Warning},
      {"https://a.example/x?login", {}, ThreatSeverity::Info},
      {"", {}, ThreatSeverity::Info},
      {" \u00a0 ", {}, ThreatSeverity::Info},
      {"login/reset-password", {"path looks like a credential portal (matched 'reset-password')"},
       ThreatSeverity::Warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto labels = classify_pdf_url(c.url);
    EXPECT_EQ(labels, c.labels);
    // Grades the labels just produced, not the expected ones, so a wording change that the
    // severity check no longer recognises shows up here.
    EXPECT_EQ(url_label_severity(labels), c.severity);
  }
  // classify_pdf_url never produces this label, so it is graded by hand.
  Labels autofire = {"auto-fires when PDF is opened (no user click)"};
  EXPECT_EQ(url_label_severity(autofire), ThreatSeverity::Warning);
}

// Tries every canonical domain both bare and below "login.". It also guards against clashes
// between brands: a keyword that occurs in another brand's canonical domain would make that domain
// fail here.
TEST(PdfUrls, NoCanonicalDomainIsCalledAnImpersonation) {
  for (const auto& brand : brand_table()) {
    for (auto domain : brand.canonical_domains) {
      for (const std::string host : {std::string(domain), "login." + std::string(domain)}) {
        const auto labels = classify_pdf_url("https://" + host + "/");
        EXPECT_TRUE(std::none_of(labels.begin(), labels.end(),
                                 [](const std::string& l) { return l.find("impersonation") != std::string::npos; }))
            << host;
      }
    }
  }
  // The sizes are pinned, so adding or removing a table entry means changing the number here too.
  EXPECT_EQ(url_shortener_hosts().size(), 18u);
  EXPECT_EQ(low_reputation_tlds().size(), 31u);
  EXPECT_EQ(credential_portal_words().size(), 24u);
  EXPECT_EQ(brand_table().size(), 10u);
}

// One entry in starts is needed for each expected line, because the counts must agree.
struct ScriptCase {
  std::string script;
  ThreatSeverity severity;
  std::vector<std::string> starts;  // each line's first word(s), in order
};

TEST(PdfJavaScript, Grades) {
  const std::string silent = "this.print(";
  const std::vector<ScriptCase> cases = {
      {"", ThreatSeverity::Info, {"JavaScript present with no recognised API patterns."}},
      {"this.print({bUI: false});", ThreatSeverity::Warning, {"this.print with bSilent:true"}},
      {"this.print(true);", ThreatSeverity::Warning, {"this.print: opens the print dialog."}},
      {"this.print();" + std::string(400, ' ') + "bSilent: true", ThreatSeverity::Warning,
       {"this.print: opens the print dialog."}},
      {"eval(s)", ThreatSeverity::Critical, {"eval(): runs a string"}},
      {"x = eval(s)", ThreatSeverity::Critical, {"eval(): runs a string"}},
      {"doc.eval(s); myeval(s)", ThreatSeverity::Info, {"JavaScript present with no recognised API patterns."}},
      {"'\\x41\\x41\\x41'", ThreatSeverity::Info, {"JavaScript present with no recognised API patterns."}},
      {"'\\x41\\x41\\x41\\x41'", ThreatSeverity::Critical, {"Many hex / unicode escape sequences"}},
      {"'\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041'", ThreatSeverity::Critical,
       {"Many hex / unicode escape sequences"}},
      {"'\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041\\u0041'", ThreatSeverity::Info,
       {"JavaScript present with no recognised API patterns."}},
      {"new XMLHttpRequest()", ThreatSeverity::Critical, {"XMLHTTPRequest: AJAX-style"}},
      {"app.alert('x'); util.printf('%s')", ThreatSeverity::Critical, {"util.printf:", "app.alert:"}},
      {"getField('a').value", ThreatSeverity::Info, {"getField:"}},
      {"setField('a'); getField('b')", ThreatSeverity::Warning, {"setField:", "getField:"}},
      {"APP.LaunchURL('x')", ThreatSeverity::Critical, {"app.launchURL:"}},
      {"this.print(\u00e9\u00e9\u00e9" + std::string(298, 'x'), ThreatSeverity::Warning, {"this.print: opens"}},
  };
  for (const auto& c : cases) {
    // Cut to 60 bytes because some scripts are hundreds of characters long.
    SCOPED_TRACE(c.script.substr(0, 60));
    const auto v = check_pdf_javascript(c.script);
    EXPECT_EQ(v.severity, c.severity);
    // Stops this test on a mismatch, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(v.lines.size(), c.starts.size());
    for (std::size_t i = 0; i < c.starts.size(); ++i) EXPECT_TRUE(v.lines[i].starts_with(c.starts[i])) << v.lines[i];
  }
}

}  // namespace
}  // namespace halvoren::pdf_threat
