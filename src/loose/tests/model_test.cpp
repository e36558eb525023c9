/*
 * Checks helpers that tidy a parsed mail: moving an HTML body out of the text slot, ordering
 * attachments, converting times and reading transport headers. Inputs are built in memory, so no
 * mail file is needed. The promotion tests check both body slots after the call, because either
 * can change.
 */
#include "src/loose/model.hpp"

#include <gtest/gtest.h>

#include "src/mail_headers/block.hpp"

using namespace halvoren::loose;

TEST(PromoteHtml, HtmlSentAsTextMovesToHtmlSlot) {
  std::optional<std::string> text = "<html><body>Hi</body></html>", html;
  promote_html_text_body(text, html);
  EXPECT_FALSE(text);
  EXPECT_EQ(html, "<html><body>Hi</body></html>");
}

TEST(PromoteHtml, RealHtmlBodyWins) {
  // Both slots hold HTML: the non-blank html is kept and the text is dropped, not merged.
  std::optional<std::string> text = "<body>copy</body>", html = "<p>real</p>";
  promote_html_text_body(text, html);
  EXPECT_FALSE(text);
  EXPECT_EQ(html, "<p>real</p>");
}

TEST(PromoteHtml, BlankHtmlBodyIsReplaced) {
  // Whitespace alone counts as no HTML body. The byte order mark and spaces before the doctype do
  // not hide it, and they move along unchanged.
  std::optional<std::string> text = "\xEF\xBB\xBF  <!DOCTYPE html><p>x</p>", html = " \r\n\t ";
  promote_html_text_body(text, html);
  EXPECT_FALSE(text);
  EXPECT_EQ(html, "\xEF\xBB\xBF  <!DOCTYPE html><p>x</p>");
}

TEST(PromoteHtml, PlainTextStays) {
  std::optional<std::string> text = "Dear <name>, see <html> tags", html;
  promote_html_text_body(text, html);
  EXPECT_TRUE(text);
  EXPECT_FALSE(html);
}

TEST(LooksLikeHtml, Rules) {
  EXPECT_TRUE(looks_like_html("<HTML>"));
  EXPECT_TRUE(looks_like_html("<div><BODY>"));
  EXPECT_TRUE(looks_like_html("  <head>"));
  EXPECT_FALSE(looks_like_html(""));
  EXPECT_FALSE(looks_like_html("text <html>"));
  EXPECT_FALSE(looks_like_html("<div>only</div>"));
}

TEST(AttachmentOrder, CaseInsensitiveStableAndPrefixFirst) {
  std::vector<LooseAttachment> a(3);
  a[0].name = "b.txt";
  a[1].name = "A.txt";
  a[2].name = "a.txt";
  sort_attachments_by_name(a);
  EXPECT_EQ(a[0].name, "A.txt");
  EXPECT_EQ(a[1].name, "a.txt");
  EXPECT_EQ(a[2].name, "b.txt");
  std::vector<LooseAttachment> b(2);
  b[0].name = "report (2)";
  b[1].name = "Report";
  sort_attachments_by_name(b);
  EXPECT_EQ(b[0].name, "Report");
  // Full Unicode lower-casing: "É" sorts with "é".
  std::vector<LooseAttachment> c(3);
  c[0].name = "\xC3\xA9t\xC3\xA9";  // été
  c[1].name = "z";
  // Split in two because the letter a would otherwise be read as another hex digit of the escape
  // before it.
  c[2].name = "\xC3\x89" "a";  // Éa
  sort_attachments_by_name(c);
  EXPECT_EQ(c[0].name, "z");
  EXPECT_EQ(c[1].name, "\xC3\x89" "a");
}

TEST(Filetime, FromUnixSaturates) {
  EXPECT_EQ(unix_to_filetime(0), 116444736000000000LL);
  // Adding the 1601-to-1970 offset would overflow here, so the result stops at the maximum.
  EXPECT_EQ(unix_to_filetime(INT64_MAX), INT64_MAX);
}

TEST(Headers, ValuesHopsAndAuthentication) {
  using namespace halvoren::mail_headers;
  std::string raw =
      "Received: from mx.example.org (mx.example.org [203.0.113.9]) by inbound.local\r\n"
      "Received: from sender.example.com (unknown [198.51.100.7])\r\n"
      "\tby mx.example.org with ESMTP\r\n"
      "Subject: \r\n"
      "Subject: second\r\n"
      "Authentication-Results: mx; spf=pass smtp.mailfrom=a@b; dkim=fail; dmarc=none\r\n";
  // The blank first Subject is skipped, and the name matches without regard to case.
  EXPECT_EQ(header_values(raw, "subject"), "second");
  EXPECT_FALSE(header_values(raw, "x-missing"));
  auto [ip, host] = received_from_host(raw);
  // The lowest Received line is the earliest hop, so its address wins over 203.0.113.9.
  EXPECT_EQ(ip, "198.51.100.7");
  EXPECT_EQ(host, "sender.example.com");
  auto hops = received_hops(raw);
  ASSERT_EQ(hops.size(), 2u);
  // Hops run oldest first, the reverse of the header order; "by" is found on the folded line.
  EXPECT_EQ(hops[0].from, "sender.example.com");
  EXPECT_EQ(hops[0].by, "mx.example.org");
  auto v = explain_authentication(raw);
  ASSERT_EQ(v.results.size(), 3u);
  EXPECT_EQ(v.results[0].result, AuthResult::Pass);
  EXPECT_EQ(v.results[1].result, AuthResult::Fail);
  EXPECT_EQ(v.results[2].result, AuthResult::None);
  EXPECT_TRUE(explain_authentication("Subject: x\r\n").empty());
}
