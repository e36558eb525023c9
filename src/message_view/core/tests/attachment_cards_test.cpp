// The Attachments tab's rules without drawing: extensions, badges, the
// search match and the detail rows of one attachment.
#include <gtest/gtest.h>

#include "lib/uicore/translate.hpp"
#include "src/message_view/core/attachment_cards.hpp"

namespace halvoren::reading_pane {
namespace {

// The extension is what follows the last full stop of the file name, lower-cased; the badge is the
// same text in capitals, cut to four characters ("parquet" gives "PARQ"). No full stop, one only
// at the start or the end, one only in a folder part, or a name that is not valid UTF-8 gives both
// as empty.
TEST(AttachmentCards, ExtensionAndBadge) {
  struct Case {
    const char* name;
    const char* ext;
    const char* badge;
    std::uint32_t rgb;
  };
  // 0x64748B is the fallback colour: names without an extension get it, and so does "parquet",
  // which has a badge text but no colour of its own.
  const Case cases[] = {
      {"report.final.PDF", "pdf", "PDF", 0xDC2626},
      {"model.tar.gz", "gz", "GZ", 0xA16207},
      {"README", "", "", 0x64748B},
      {".profile", "", "", 0x64748B},
      {"dir.d/notes", "", "", 0x64748B},
      {"photo.JPEG", "jpeg", "JPEG", 0x9333EA},
      {"Invoice.docx", "docx", "DOCX", 0x2563EB},
      {"run.ps1", "ps1", "PS1", 0xB91C1C},
      {"data.parquet", "parquet", "PARQ", 0x64748B},
      {"clip.3gp", "3gp", "3GP", 0xDB2777},
      {"a.", "", "", 0x64748B},
      {"bad\xff.pdf", "", "", 0x64748B},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extension_lower(c.name), c.ext) << c.name;
    const FileBadge b = file_badge_for(c.name);
    EXPECT_EQ(b.text, c.badge) << c.name;
    EXPECT_EQ(b.rgb, c.rgb) << c.name;
  }
}

// attachment_query trims and lower-cases what was typed, beyond ASCII too, and attachment_matches
// expects that prepared form. The stored name is folded as well, so "über" finds "Übersicht.PDF".
TEST(AttachmentCards, SearchMatchesNameOrStoredTypeOnly) {
  AttachmentEntry pdf{.display_name = "Übersicht.PDF", .mime_type = "application/pdf"};
  AttachmentEntry jpg{.display_name = "IMG_1.JPG", .mime_type = ""};
  EXPECT_EQ(attachment_query("  ÜBER  "), "über");
  EXPECT_TRUE(attachment_matches(pdf, attachment_query("ÜBER")));
  EXPECT_TRUE(attachment_matches(pdf, attachment_query("application/")));
  EXPECT_TRUE(attachment_matches(jpg, attachment_query("img_")));
  // The inferred type is not searched: only what is stored.
  EXPECT_FALSE(attachment_matches(jpg, attachment_query("image/jpeg")));
  // Spaces alone trim to an empty query, which filters nothing out.
  EXPECT_TRUE(attachment_matches(jpg, attachment_query("   ")));
}

TEST(AttachmentCards, DetailRows) {
  // The expected labels below are English, so the UI language is set before any row is built.
  uicore::set_current_ui_language(0);
  AttachmentEntry e{.display_name = "ledger.xlsx", .size = 1234567, .mime_type = "", .row = 0};
  e.attachment_id = 255;
  e.created = 132539328000000000;  // 2021-01-01 00:00:00 UTC
  const auto rows = attachment_detail_rows(e, "UTC");
  // An assertion that stops the test, because the rows are read by fixed index from here on.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].label, "File name");
  EXPECT_EQ(rows[0].value, "ledger.xlsx");
  EXPECT_TRUE(rows[0].copyable);
  EXPECT_EQ(rows[1].style, AttachmentRowStyle::Secondary);  // inferred, not recorded
  EXPECT_NE(rows[2].value.find("(1,234,567 bytes)"), std::string::npos) << rows[2].value;
  EXPECT_EQ(rows[3].value, "2021-01-01 00:00:00 UTC");
  EXPECT_EQ(rows[4].value, "");  // not recorded
  // The id is written as eight hexadecimal digits: 255 is 0xFF, padded to 0x000000FF.
  EXPECT_EQ(rows[5].value, "0x000000FF");
  EXPECT_EQ(rows[5].style, AttachmentRowStyle::MonoAccent);
  EXPECT_EQ(rows[6].label, "Threat scan");
  EXPECT_EQ(rows[6].value, "Not scanned. Run SCAN THREATS from the rail.");
  EXPECT_EQ(rows[6].style, AttachmentRowStyle::Secondary);
  // A given ThreatLine replaces the "Not scanned" text, and its flag picks the style: true is
  // Danger, false is Success.
  const auto flagged = attachment_detail_rows(e, "UTC", ThreatLine{"found", true});
  EXPECT_EQ(flagged[6].value, "found");
  EXPECT_EQ(flagged[6].style, AttachmentRowStyle::Danger);
  EXPECT_EQ(attachment_detail_rows(e, "UTC", ThreatLine{"clean", false})[6].style, AttachmentRowStyle::Success);

  AttachmentEntry none{.display_name = "x", .size = 0};
  // Size 0 and id 0 both stand for a missing value: the size row says so in words, while the id
  // row stays but is blank.
  const auto blank = attachment_detail_rows(none, "UTC");
  EXPECT_EQ(blank[2].value, "Not recorded");
  EXPECT_EQ(blank[5].value, "");
  EXPECT_EQ(attachment_id_text(0), "");
}

}  // namespace
}  // namespace halvoren::reading_pane
