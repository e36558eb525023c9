// Preview and safe view read an attachment into memory only up to the
// 256 MiB limit: a larger declared size is refused before any block is
// read; a smaller one is read whole, hashed as read.
#include <gtest/gtest.h>

#include "lib/integrity/hashing.hpp"
#include "src/attachments/safe_view_model.hpp"
#include "src/evidence/attachment/attachment_content.hpp"

namespace halvoren::attachments_feature {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One message (id 1) with one attachment: its declared size and its blocks.
class OneAttachment final : public evidence::EvidenceSource {
 public:
  OneAttachment(std::optional<std::uint64_t> declared, std::vector<Bytes> blocks)
      : declared_(declared), blocks_(std::move(blocks)) {}
  evidence::SourceKind kind() const override { return evidence::SourceKind::PstStore; }
  const evidence::SourceTop& top_folder() const override { return top_; }
  const std::vector<evidence::SourceFolder>& folders() const override { return folders_; }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t) override { return nullptr; }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t) override {
    return reading_pane::MessageSource{};
  }
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t,
                                                                                     std::size_t) override {
    evidence::AttachmentStream s;
    s.name = "a.bin";
    s.declared_size = declared_;
    s.method = 1;
    s.next = [this]() -> std::expected<Bytes, evidence::EvidenceError> {
      ++blocks_read;
      if (next_ >= blocks_.size()) return Bytes{};
      return blocks_[next_++];
    };
    return s;
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t,
                                                                                           std::size_t) override {
    return reading_pane::MessageSource{};
  }
  int blocks_read = 0;

 private:
  std::optional<std::uint64_t> declared_;
  std::vector<Bytes> blocks_;
  std::size_t next_ = 0;
  evidence::SourceTop top_;
  std::vector<evidence::SourceFolder> folders_;
};

TEST(Inspection, RefusedAboveTheInMemoryLimitBeforeAnyBlockAndReadWholeBelowIt) {
  const std::uint64_t above = attachments::kInMemoryLimit + 1;
  OneAttachment large(above, {Bytes(16, 1)});
  platform::CancelFlag cancel;
  auto refused = inspect_attachment(large, 1, 0, "a.bin", cancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "not read: attachment is 268435457 bytes, above the 256 MiB in-memory limit");
  EXPECT_EQ(large.blocks_read, 0);

  // No declared size: read block by block to its end.
  const std::vector<Bytes> blocks{Bytes(1000, 'x'), Bytes(24, 'y'), Bytes(3, 'z')};
  OneAttachment small(std::nullopt, blocks);
  auto read = inspect_attachment(small, 1, 0, "a.bin", cancel);
  ASSERT_TRUE(read.has_value()) << read.error();
  Bytes whole;
  for (const auto& b : blocks) whole.insert(whole.end(), b.begin(), b.end());
  EXPECT_EQ(read->payload, whole);
  EXPECT_EQ(read->sha256, integrity::sha256_hex(whole));
  EXPECT_EQ(read->file_name, "a.bin");
}

}  // namespace
}  // namespace halvoren::attachments_feature
