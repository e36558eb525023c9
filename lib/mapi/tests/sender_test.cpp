// The one sender-address rule: its order, the tests on the last two
// properties, and the FROM column text built from it.
#include "lib/mapi/sender.hpp"

#include <gtest/gtest.h>

#include <map>

#include "lib/mapi/property_tags.hpp"

using namespace halvoren::mapi;

namespace {
std::optional<std::string> choose(const std::map<std::uint16_t, std::string>& props) {
  return sender_address([&](std::uint16_t id) -> std::optional<std::string> {
    auto it = props.find(id);
    if (it == props.end()) return std::nullopt;
    return it->second;
  });
}
}  // namespace

TEST(SenderAddress, OrderAndTests) {
  using namespace prop;
  struct Case {
    std::map<std::uint16_t, std::string> props;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{kSenderSmtpAddress, "smtp@x.test"}, {kSentRepresentingSmtpAddress, "rep@x.test"}}, "smtp@x.test"},
      {{{kSentRepresentingSmtpAddress, "rep@x.test"}, {kSenderEmailAddress, "s@x.test"}}, "rep@x.test"},
      // A present but empty (or blank) SMTP address does not win.
      {{{kSenderSmtpAddress, ""}, {kSentRepresentingSmtpAddress, " "}, {kSenderEmailAddress, "s@x.test"}},
       "s@x.test"},
      // 0x0065 before 0x0C1F, each only as an Internet address.
      {{{kSentRepresentingEmailAddress, "rep@x.test"}, {kSenderEmailAddress, "s@x.test"}}, "rep@x.test"},
      {{{kSentRepresentingEmailAddress, "/o=Org/cn=A@B"}, {kSenderEmailAddress, "s@x.test"}}, "s@x.test"},
      {{{kSenderEmailAddress, "/O=ORG/OU=SITE/CN=ALICE"}}, std::nullopt},
      {{{kSenderEmailAddress, "no-at-sign"}}, std::nullopt},
      {{{kSenderEmailAddress, "  padded@x.test \t"}}, "padded@x.test"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.props), c.want) << (c.props.empty() ? "" : c.props.begin()->second);
}

TEST(SenderAddress, FromColumnText) {
  EXPECT_EQ(sender_with_address("Alice", std::string("a@x.test")), "Alice <a@x.test>");
  EXPECT_EQ(sender_with_address("a@x.test", std::string("a@x.test")), "a@x.test");
  EXPECT_EQ(sender_with_address("", std::string("a@x.test")), "a@x.test");
  EXPECT_EQ(sender_with_address("Alice", std::nullopt), "Alice");
  EXPECT_EQ(sender_with_address("Alice", std::string()), "Alice");
}
