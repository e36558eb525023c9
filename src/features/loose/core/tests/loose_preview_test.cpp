// The loose preview's attachment names, evidence label and body view.
#include "src/features/loose/core/loose_preview.hpp"

#include <gtest/gtest.h>

using namespace halvoren::loose;

// The ending is compared with case: "NOTE.MSG" still gets the suffix, while an attachment that is
// not a message keeps its bare name.
TEST(LoosePreview, EmbeddedMessagesNamedWithExactCaseTest) {
  struct Case {
    const char* name;
    bool is_message;
    const char* shown;
  } cases[] = {
      {"note", true, "note [embedded message]"},
      {"note.msg", true, "note.msg"},
      {"NOTE.MSG", true, "NOTE.MSG [embedded message]"},
      {"note", false, "note"},
      {"(unnamed)", true, "(unnamed) [embedded message]"},
  };
  for (const Case& c : cases) {
    LooseAttachment a;
    a.name = c.name;
    a.is_message = c.is_message;
    // The stored name goes into the failure text, since one test runs several cases.
    EXPECT_EQ(loose_attachment_display_name(a), c.shown) << c.name;
  }
}

// The byte 0xFF cannot occur in UTF-8. In a file name it gives "(message)", in a folder path it
// becomes U+FFFD, the bytes EF BF BD.
TEST(LoosePreview, EvidenceLabel) {
  struct Case {
    const char* what;
    bool single;
    std::string path;
    std::string label;
  } cases[] = {
      {"single file", true, "/cases/a.eml", "a.eml"},
      {"folder", false, "/cases/mail folder", "/cases/mail folder"},
      {"single file, no last component", true, "/cases/", "(message)"},
      {"single file, name not valid text", true, "/cases/\xff.eml", "(message)"},
      {"folder, path not valid text", false, "/cases/\xff", "/cases/\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    LooseSession s;
    if (c.single) {
      s.single = SingleMessageSource{};
      s.single->path = c.path;
    } else {
      s.folder = EmailFolderState{};
      s.folder->root = c.path;
    }
    EXPECT_EQ(loose_folder_label(s), c.label) << c.what;
  }
  // With neither a single file nor a folder the label is empty.
  EXPECT_EQ(loose_folder_label(LooseSession{}), "");
}

// A stored Formatted is the one choice that can change; Raw passes through without HTML, and Text
// stays Text even when HTML is there.
TEST(LoosePreview, FormattedCountsAsTextWithoutHtml) {
  struct Case {
    std::optional<std::string> html;
    PreviewBodyView stored, shown;
  } cases[] = {
      {std::nullopt, PreviewBodyView::Formatted, PreviewBodyView::Text},
      {std::string(" \r\n\t"), PreviewBodyView::Formatted, PreviewBodyView::Text},
      {std::string("<p>x</p>"), PreviewBodyView::Formatted, PreviewBodyView::Formatted},
      {std::nullopt, PreviewBodyView::Raw, PreviewBodyView::Raw},
      {std::string("<p>x</p>"), PreviewBodyView::Text, PreviewBodyView::Text},
  };
  for (const Case& c : cases) {
    ParsedEmail m;
    // The white-space case has a value here, unlike the nullopt cases, yet must give the same
    // result.
    m.html_body = c.html;
    EXPECT_EQ(effective_body_view(c.stored, m), c.shown) << c.html.value_or("(none)");
  }
}
