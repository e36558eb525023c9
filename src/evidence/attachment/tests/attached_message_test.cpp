// An attached message is written as its canonical EML pulled a piece at a
// time, each of its own attachments streamed from the evidence: on every
// attached message of the sample archives the bytes equal the whole form
// the reading pane builds.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/attachment/attachment_content.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/evidence/message/pst_source.hpp"

namespace halvoren::attachments_feature {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Every block of a content, joined.
std::expected<Bytes, std::string> drain(AttachmentContent& c) {
  Bytes out;
  for (;;) {
    auto b = c.next();
    if (!b) return std::unexpected(evidence::evidence_error_text(b.error()));
    if (b->empty()) return out;
    EXPECT_LE(b->size(), std::size_t{1} << 21);
    out.insert(out.end(), b->begin(), b->end());
  }
}

TEST(AttachedMessageEml, EveryAttachedMessageOfTheSamplesEqualsItsWholeForm) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::vector<fs::path> stores;
  for (const auto& e : fs::recursive_directory_iterator(*samples / "pst"))
    if (e.is_regular_file() && e.path().extension() == ".pst") stores.push_back(e.path());
  for (const auto& e : fs::recursive_directory_iterator(*samples / "msg"))
    if (e.is_regular_file() && e.path().extension() == ".msg") stores.push_back(e.path());
  std::sort(stores.begin(), stores.end());
  std::size_t compared = 0, with_attachments = 0;
  for (const fs::path& path : stores) {
    SCOPED_TRACE(path.string());
    evidence::testing_support::SettledEvidence ev(path);
    auto source = ev.source();
    if (!source) continue;
    for (std::size_t f = 0; f < source->folders().size(); ++f) {
      if (source->folders()[f].first_listing) continue;
      auto rows = source->rows(f);
      for (;;) {
        evidence::SourceRowBatch b = rows->next(500);
        for (const evidence::SourceRow& r : b.rows) {
          auto listed = source->open_message_listing(r.id);
          if (!listed) continue;
          for (std::size_t i = 0; i < listed->attachments.size(); ++i) {
            auto stream = source->open_attachment(r.id, i);
            if (!stream || !stream->is_message) continue;
            auto whole = source->open_attached_message(r.id, i);
            ASSERT_TRUE(whole) << r.subject;
            const bodies::EmlSerialization expected = reading_pane::canonical_eml(*whole);
            auto content = open_attachment_content(*source, r.id, i, {});
            ASSERT_TRUE(content) << content.error();
            EXPECT_EQ(content->kind, ContentKind::EmbeddedMessage);
            auto pulled = drain(*content);
            ASSERT_TRUE(pulled) << pulled.error();
            EXPECT_EQ(integrity::sha256_hex(*pulled), integrity::sha256_hex(expected.eml)) << r.subject;
            EXPECT_EQ(content->file_name, resolved_file_name(ContentKind::EmbeddedMessage, stream->name,
                                                             stream->method, r.id, expected.subject));
            ++compared;
            with_attachments += whole->attachments.empty() ? 0 : 1;
          }
        }
        if (b.done || b.not_read) break;
      }
    }
  }
  // msgInMsg.pst, Outlook.pst and the .msg samples hold attached messages,
  // some with attachments of their own.
  EXPECT_GE(compared, 3u);
  EXPECT_GE(with_attachments, 1u);
}

}  // namespace
}  // namespace halvoren::attachments_feature
