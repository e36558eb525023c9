// The header strip's evidence line: name, size and the first 16 hex digits
// of the SHA-256 once known, the share hashed before.
#include "src/shell/header_strip.hpp"

#include <gtest/gtest.h>

#include "lib/uicore/translate.hpp"

using namespace halvoren::shell;

TEST(HeaderStrip, EvidenceLineTexts) {
  halvoren::uicore::set_current_ui_language(0);
  const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    HeaderEvidence in;
    std::string tail;
  };
  const Case cases[] = {
      {{"a.pst", 1536, hash, std::nullopt}, " · 1.5 KB · SHA-256 0123456789abcdef…"},
      {{"a.pst", 1536, std::nullopt, 0.426}, " · 1.5 KB · hashing… 42%"},
      {{"a.pst", 1536, std::nullopt, std::nullopt}, " · 1.5 KB · hashing… 0%"},
      {{"a.pst", 1536, std::nullopt, 1.0}, " · 1.5 KB · hashing… 99%"},  // 100 only with the digest
      {{"b.msg", std::nullopt, hash, std::nullopt}, " · SHA-256 0123456789abcdef…"},
      {{"c.ost", 5ull << 30, hash, std::nullopt}, " · 5.00 GB · SHA-256 0123456789abcdef…"},
  };
  for (const auto& c : cases) {
    const HeaderEvidenceText t = header_evidence_text(c.in);
    EXPECT_EQ(t.name, c.in.file_name);
    EXPECT_EQ(t.tail, c.tail);
  }
}

TEST(HeaderStrip, StatusBarLabel) {
  struct Case {
    std::optional<std::uint64_t> count, size;
    std::string file, source;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {12, 1536, "a.pst", "Mailbox", "12 messages  \u00B7  1.5 KB  \u00B7  Mailbox"},
      {12, 1536, "a.pst", "", "12 messages  \u00B7  1.5 KB  \u00B7  a.pst"},  // no store name: the file's
      {0, 2048, "", "", "0 messages  \u00B7  2.0 KB"},                  // an empty loose archive still counts
      {1, 2048, "b.pst", "", "1 message  \u00B7  2.0 KB  \u00B7  b.pst"},   // one message, singular
      {std::nullopt, 1536, "a.pst", "Mailbox", std::nullopt},          // no folder chosen yet
      {12, std::nullopt, "a.pst", "Mailbox", std::nullopt},            // size not known
  };
  for (const auto& c : cases) {
    HeaderEvidence e;
    e.file_name = c.file;
    e.size = c.size;
    e.message_count = c.count;
    e.source_name = c.source;
    EXPECT_EQ(status_bar_label(e), c.want) << c.file << " " << c.source;
  }
  // The count is in the examiner's language.
  halvoren::uicore::set_current_ui_language(halvoren::uicore::language_row_from_code("ja"));
  HeaderEvidence e;
  e.file_name = "b.pst";
  e.size = 2048;
  e.message_count = 1;
  const auto ja = status_bar_label(e);
  halvoren::uicore::set_current_ui_language(0);
  ASSERT_TRUE(ja);
  EXPECT_TRUE(ja->starts_with("1 件のメッセージ  \u00B7  ")) << *ja;
}
