// The name an attachment is written under when the stored one is missing
// or does not fit its kind: the fallbacks built from the message id, the
// ".bin" of a storage attachment, and an attached message named after its
// subject, cut to 96 bytes between two characters.
#include <gtest/gtest.h>

#include "src/evidence/attachment/attachment_content.hpp"

namespace halvoren::attachments_feature {
namespace {

TEST(ResolvedFileName, FallbacksAndTheSubjectCut) {
  const std::string a95(95, 'a'), a94(94, 'a'), a93(93, 'a');
  struct Case {
    ContentKind kind;
    std::string stored;
    std::optional<std::int32_t> method;
    std::uint64_t message;
    std::string subject, expected;
  } cases[] = {
      // Bytes: the stored name, else the message's id as 8 hex digits.
      {ContentKind::Bytes, "", 1, 0x2200A4, "", "attachment-002200a4.bin"},
      {ContentKind::Bytes, "", std::nullopt, 0xABCDEF12, "", "attachment-abcdef12.bin"},
      {ContentKind::Bytes, "", 6, 0x21, "", "attachment-00000021.bin"},  // has a dot already
      {ContentKind::Bytes, "report.pdf", 1, 0x21, "", "report.pdf"},
      {ContentKind::Bytes, "data", 1, 0x21, "", "data"},  // by value: kept without a dot
      {ContentKind::Bytes, "data", 6, 0x21, "", "data.bin"},
      {ContentKind::Bytes, "a.b.c", 6, 0x21, "", "a.b.c"},
      {ContentKind::Bytes, ".profile", 6, 0x21, "", ".profile"},
      // No bytes: the placeholder's own fallback.
      {ContentKind::NoBytes, "", 2, 0x2200A4, "", "attachment-002200a4.url.txt"},
      {ContentKind::NoBytes, "plan.docx", 7, 0x21, "", "plan.docx"},
      // An attached message: a stored ".eml" name as it is, else its subject.
      {ContentKind::EmbeddedMessage, "Minutes.EML", 5, 0x21, "Other", "Minutes.EML"},
      {ContentKind::EmbeddedMessage, "Minutes.msg", 5, 0x21, "  Re: Q1/Q2  ", "Re_ Q1_Q2.eml"},
      {ContentKind::EmbeddedMessage, "", 5, 0x21, "\tline\x01one\n", "line_one.eml"},
      {ContentKind::EmbeddedMessage, "", 5, 0x2200A4, "", "embedded-002200a4.eml"},
      {ContentKind::EmbeddedMessage, "", 5, 0x2200A4, " \t\xE3\x80\x80 ", "embedded-002200a4.eml"},  // U+3000
      // Nothing left between two characters within 96 bytes.
      {ContentKind::EmbeddedMessage, "", 5, 0x21, std::string(100, '\x80'), "embedded.eml"},
      // The 96-byte cut, never inside a character.
      {ContentKind::EmbeddedMessage, "", 5, 0x21, std::string(96, 'a') + "b", std::string(96, 'a') + ".eml"},
      {ContentKind::EmbeddedMessage, "", 5, 0x21, a95 + "\xC3\xA9", a95 + ".eml"},
      {ContentKind::EmbeddedMessage, "", 5, 0x21, a94 + "\xC3\xA9" + "z", a94 + "\xC3\xA9.eml"},
      {ContentKind::EmbeddedMessage, "", 5, 0x21, a93 + "\xE2\x82\xAC", a93 + "\xE2\x82\xAC.eml"},
      {ContentKind::EmbeddedMessage, "", 5, 0x21, a94 + "\xE2\x82\xAC", a94 + ".eml"},
      {ContentKind::EmbeddedMessage, "", 5, 0x21, a95 + "\xF0\x9F\x98\x80", a95 + ".eml"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolved_file_name(c.kind, c.stored, c.method, c.message, c.subject), c.expected)
        << static_cast<int>(c.kind) << " '" << c.stored << "' '" << c.subject << "'";
}

}  // namespace
}  // namespace halvoren::attachments_feature
