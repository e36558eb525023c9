// The one attachment-name rule: long file name, then display name, then
// the 8.3 short name; a blank one does not hide the next.
#include "lib/mapi/attachment_name.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace halvoren::mapi;

TEST(AttachmentName, OrderAndBlankNames) {
  struct Case {
    std::map<std::uint16_t, std::string> props;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{0x3707, "OBA_27602_Citizens.doc"}, {0x3001, "Citizens"}, {0x3704, "OBA_2760.doc"}}, "OBA_27602_Citizens.doc"},
      {{{0x3001, "report final.pdf"}, {0x3704, "REPORT~1.PDF"}}, "report final.pdf"},
      {{{0x3001, "Invoice March.pdf"}, {0x3704, "INVOICE.PDF"}}, "Invoice March.pdf"},
      {{{0x3707, " "}, {0x3001, ""}, {0x3704, "A.TXT"}}, "A.TXT"},
      {{{0x3704, "A.TXT"}}, "A.TXT"},
      {{{0x3707, ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = attachment_name([&](std::uint16_t id) -> std::optional<std::string> {
      auto it = c.props.find(id);
      if (it == c.props.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want);
  }
}
