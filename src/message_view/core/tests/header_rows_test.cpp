/*
 * Checks how parsed mail headers become the rows and cards of the pane: the delay between
 * transport hops, the text and tone of an authentication verdict, and the short list of key
 * headers. The inputs are built in the tests, so no message is opened.
 */
#include <gtest/gtest.h>

#include "src/message_view/core/header_rows.hpp"

using namespace halvoren;
using namespace halvoren::reading_pane;
using mail_headers::MethodVerdict;
using mail_headers::TransportHop;

// A hop's delay is its time minus that of the last dated hop before it, so the first hop has none.
TEST(HeaderRows, DelaysBetweenDatedHops) {
  struct Case {
    std::int64_t d;
    std::string text;
    bool warns;
  };
  // The edges: 119 seconds stay seconds and 120 turn into minutes; exactly one hour does not warn
  // but one second more does; any negative delay warns as clock skew.
  const Case cases[] = {{119, "119s", false}, {120, "2m 0s", false}, {3600, "60m 0s", false},
                        {3601, "60m 1s", true}, {-42, "-42s (clock skew)", true}, {0, "0s", false}};
  for (const Case& c : cases) {
    const std::int64_t t0 = 1751364000;
    const auto cells = hop_cells({TransportHop{t0, "a", "b", "SMTP", "r"}, TransportHop{t0 + c.d, "b", "c", "", "r"}});
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0].delay, "");
    EXPECT_EQ(cells[1].delay, c.text) << c.d;
    EXPECT_EQ(cells[1].delay_warns, c.warns) << c.d;
  }
  // Dated, undated, dated: the third is measured from the first.
  const auto cells = hop_cells({TransportHop{1000, {}, {}, {}, {}}, TransportHop{std::nullopt, {}, {}, {}, {}},
                                TransportHop{1130, {}, {}, {}, {}}});
  EXPECT_EQ(cells[0].received, "1970-01-01 00:16:40");
  EXPECT_EQ(cells[1].received, "unreadable");
  EXPECT_EQ(cells[1].delay, "");
  // 1130 - 1000 = 130 seconds, which is 2m 10s; the undated hop between them does not break the
  // chain.
  EXPECT_EQ(cells[2].delay, "2m 10s");
}

TEST(HeaderRows, VerdictCards) {
  struct Case {
    std::optional<std::string> word;
    std::string text;
    Tone tone;
  };
  // A missing verdict and the recorded word "none" share the neutral tone but keep different
  // texts. A word without a tone of its own, such as "bestguesspass", is shown in capitals and
  // stays neutral.
  const Case cases[] = {{std::nullopt, "NOT RECORDED", Tone::Neutral}, {"pass", "PASS", Tone::Success},
                        {"softfail", "SOFTFAIL", Tone::Warning},      {"none", "NONE", Tone::Neutral},
                        {"hardfail", "HARDFAIL", Tone::Danger},       {"policy", "POLICY", Tone::Warning},
                        {"bestguesspass", "BESTGUESSPASS", Tone::Neutral}};
  for (const Case& c : cases) {
    const VerdictCard card = verdict_card(MethodVerdict{"SPF", c.word, ""});
    EXPECT_EQ(card.text, c.text);
    EXPECT_EQ(card.tone, c.tone) << c.text;
  }
}

TEST(HeaderRows, KeyHeaderRowsInListOrder) {
  // The headers come in another order than the expected rows, with a repeated Reply-To, a blank Cc
  // and an upper-case FROM. The rows follow the fixed list order, take the first of the repeats,
  // leave out the blank one and match names without regard to case.
  const auto s = mail_headers::authentication_findings(
      "X-Mailer: m\r\nReply-To: first@x\r\nReply-To: second@x\r\nFROM: a@x\r\nCc:    \r\nDate: d\r\n");
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(key_header_rows(s), (Rows{{"From", "a@x"}, {"Reply-To", "first@x"}, {"Date", "d"}, {"X-Mailer", "m"}}));
  EXPECT_EQ(first_field(s, "reply-to"), "first@x");
}
