// The method contract's shared pieces: the feed's ring and total, the
// headline of an item, the stand-ins of a build without the methods, the
// file's bytes shared by a run's methods.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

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

// The file's bytes shared by a run's methods: the whole file, or none for
// a file over the limit or already shorter than the run's length; a file
// that shrinks under the mapping reads as zeros past its new end and is
// marked cut instead of faulting.
TEST(SharedFileBytes, TheWholeFileOnceNoneWhenShortAndZerosWhenCutUnderIt) {
  char name[] = "/tmp/shared-bytes-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> content(3 * 4096 + 100);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  {
    SharedFileBytes whole(fd, content.size());
    const auto b = whole.bytes();
    ASSERT_EQ(b.size(), content.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), content.begin()));
    EXPECT_EQ(whole.bytes().data(), b.data());  // one read, however often asked
    EXPECT_FALSE(whole.cut());
    // Given back once no method reads them: none are left (and the
    // destructor gives back nothing twice).
    whole.release();
    EXPECT_TRUE(whole.bytes().empty());
    EXPECT_FALSE(whole.cut());
  }
  {
    SharedFileBytes longer(fd, content.size() + 1);  // the file is already short of it
    EXPECT_TRUE(longer.bytes().empty());
    SharedFileBytes over(fd, kSharedReadMax + 1);
    EXPECT_TRUE(over.bytes().empty());
  }
  {
    SharedFileBytes cut(fd, content.size());
    const auto b = cut.bytes();
    ASSERT_EQ(b.size(), content.size());
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    // Past the new end the bytes read as zeros; before it, as they are.
    std::uint64_t past = 0;
    for (std::size_t i = 4096; i < b.size(); ++i) past += b[i];
    EXPECT_EQ(past, 0u);
    EXPECT_EQ(b[4095], content[4095]);
    EXPECT_TRUE(cut.cut());
  }
  ::close(fd);
  ::unlink(name);
}
