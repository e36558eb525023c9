// The method contract's shared pieces: the feed's ring and total, the
// headline of an item, the stand-ins of a build without the methods.
#include <gtest/gtest.h>

#include <string>

#include "src/recovery/contract.hpp"

using namespace halvoren::recovery;

namespace {
RecoveredItem with_subject(std::string s, std::uint64_t offset = 0) {
  RecoveredItem i;
  i.fields.subject = std::move(s);
  i.source_offset = offset;
  return i;
}
}  // namespace

TEST(RecoveryFeed, KeepsTheLatest500PostsAndCountsEveryOne) {
  RecoveryFeed feed(500);
  for (int i = 1; i <= 501; ++i) feed.push(with_subject("post " + std::to_string(i), static_cast<std::uint64_t>(i)));
  const auto [ring, total] = feed.snapshot();
  EXPECT_EQ(total, 501u);
  ASSERT_EQ(ring.size(), 500u);
  EXPECT_EQ(ring.front().headline, "post 2");
  EXPECT_EQ(ring.front().source_offset, 2u);
  EXPECT_EQ(ring.back().headline, "post 501");
}

TEST(RecoveredItemHeadline, TakesTheFirstFieldWithTextElseTheFallback) {
  RecoveredItem a;
  a.fields.subject = "";
  a.fields.from_smtp = "\x01\x02  \t ";
  a.fields.from_display = "Front desk";
  EXPECT_EQ(recovered_item_headline(a), "Front desk");

  RecoveredItem b;
  b.kind = RecoveredKind::Email;
  b.source_size = 120;
  EXPECT_EQ(recovered_item_headline(b), "(Email fragment, 120 bytes)");

  const std::string hundred(100, 'x');
  EXPECT_EQ(recovered_item_headline(with_subject(hundred)), std::string(72, 'x'));
  // Characters, not bytes: 72 two-byte letters.
  std::string polish;
  for (int i = 0; i < 80; ++i) polish += "ą";
  EXPECT_EQ(recovered_item_headline(with_subject(polish)).size(), 72u * 2);

  RecoveredItem c;
  c.fields.attachment_filenames = {"invoice.pdf"};
  EXPECT_EQ(recovered_item_headline(c), "invoice.pdf");
}

TEST(MethodsNotInThisBuild, SayTheyDidNotRunAndStopEarly) {
  const MethodTable table = built_in_methods();
  ASSERT_EQ(table.size(), kMethodCount);
  RecoveryFeed feed;
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    MethodContext ctx;
    ctx.feed = &feed;
    auto run = table[i].run(limits_for(i), ctx);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->stopped_early);
    EXPECT_EQ(run->bytes_scanned, 0u);
    ASSERT_EQ(run->items.size(), 1u);
    EXPECT_EQ(run->items[0].kind, RecoveredKind::Diagnostic);
    EXPECT_EQ(*run->items[0].note, std::string(method_name(i)) + " DID NOT RUN: this method is not in this build.");
  }
  EXPECT_EQ(feed.total(), kMethodCount);
  EXPECT_EQ(method_name(1), "Heap-on-node carving");
  EXPECT_EQ(method_label(RecoveryMethod::HeapOnNodeCarving), "Heap-on-Node carving");
}

TEST(CarveLimits, AreTheFixedBoundsOfEachMethod) {
  EXPECT_EQ(limits_for(0).method_bound, 4096u);
  EXPECT_EQ(limits_for(0).checkpoint_every_bytes, 536870912u);
  EXPECT_EQ(limits_for(1).method_bound, 64u);
  EXPECT_EQ(limits_for(2).method_bound, 4194304u);
  EXPECT_EQ(limits_for(2).max_file_bytes, 68719476736u);
  EXPECT_EQ(limits_for(3).max_items, 0u);
}
