// Ground truth for the carving methods: a writer-built store of 200
// messages of which 50 were deleted (their blocks written but named by no
// B-tree and no contents table, the space free), and a folder left out of
// the index. Each method of the run's table is run over it; per method the
// deleted messages it brings back, matched by subject, sender and time, are
// counted against the 50 and printed as a table, and what each must find is
// asserted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <tuple>

#include "lib/testing/testing.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/writer/fixture.hpp"
#include "src/recovery_methods/methods.hpp"

using namespace halvoren;
using recovery::RecoveredKind;
using recovery::RecoveryMethod;
namespace fs = std::filesystem;

namespace {

using Truth = std::tuple<std::string, std::string, std::uint64_t>;  // subject, sender, delivery time

struct Store {
  fs::path path;
  std::set<Truth> deleted, live;
  std::set<std::string> deleted_subjects;
  std::uint32_t lost = 0;
};

Store ground_truth_store(const fs::path& dir) {
  Store s;
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  for (int i = 0; i < 200; ++i) {
    const bool gone = i % 4 == 3;
    const std::string subject = (gone ? "Deleted message " : "Kept message ") + std::to_string(i);
    const std::string sender = "Sender " + std::to_string(i % 9);
    const std::uint64_t when = 132500000000000000ull + 600000000ull * static_cast<std::uint64_t>(i);
    const std::string address = "sender" + std::to_string(i % 9) + "@example.org";
    // Internet mail keeps its header block beside the message.
    const std::string headers = "Date: Mon, 1 Nov 2021 10:" + std::to_string(10 + i % 50) +
                                ":00 +0000\r\nFrom: " + sender + " <" + address + ">\r\nSubject: " + subject +
                                "\r\nMessage-ID: <m" + std::to_string(i) + "@example.org>\r\n\r\n";
    const writer::MessageSpec spec{.subject = subject,
                                   .sender_name = sender,
                                   .sender_email = address,
                                   .body_text = "Body of " + subject,
                                   .transport_headers = headers,
                                   .delivery_time = when};
    if (gone) {
      fx.deleted_message(inbox, spec);
      s.deleted.insert({subject, sender, when});
      s.deleted_subjects.insert(subject);
    } else {
      fx.message(inbox, spec);
      s.live.insert({subject, sender, when});
    }
  }
  s.lost = fx.folder("Lost");
  for (int i = 0; i < 4; ++i) fx.message(s.lost, {.subject = "Below the lost folder " + std::to_string(i)});
  fx.leave_out_of_index(s.lost);
  s.path = dir / "ground-truth.pst";
  fx.save(s.path);
  return s;
}

recovery::MethodRun run_method(const recovery::MethodEntry& m, std::size_t index, const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  recovery::MethodContext ctx;
  ctx.fd = fd;
  ctx.file_size = fs::file_size(p);
  auto r = m.run(recovery::limits_for(index), ctx);
  ::close(fd);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? std::move(*r) : recovery::MethodRun{};
}

}  // namespace

TEST(GroundTruth, DeletedMessagesOfAWriterBuiltStoreAreFoundPerMethod) {
  halvoren::testing::TempDir tmp;
  const Store store = ground_truth_store(tmp.path());
  // The store as its reader sees it: the deleted messages are not in it.
  {
    auto f = ndb::open_pst_file(store.path);
    ASSERT_TRUE(f) << f.error().message();
    std::size_t nodes = 0;
    ASSERT_TRUE((*f)->walk_btrees([&](const ndb::NodeBTreeEntry&) -> ndb::IoResult<void> { ++nodes; return {}; },
                                  [](const ndb::BlockBTreeEntry&) -> ndb::IoResult<void> { return {}; }));
    EXPECT_GT(nodes, 150u);
  }
  struct Tally {
    std::size_t by_subject = 0, by_subject_sender_time = 0, live_seen = 0;
    std::size_t orphans = 0, items = 0;
  };
  std::map<RecoveryMethod, Tally> tally;
  const auto table = recovery_methods::carving_methods();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto run = run_method(table[i], i, store.path);
    std::set<std::string> subjects;
    std::set<Truth> full;
    Tally& t = tally[table[i].method];
    for (const auto& item : run.items) {
      if (item.kind == RecoveredKind::Diagnostic) continue;
      ++t.items;
      if (item.note && item.note->starts_with("Orphan NBT node")) ++t.orphans;
      if (!item.fields.subject) continue;
      const std::string subject(*item.fields.subject);
      if (store.deleted_subjects.contains(subject)) subjects.insert(subject);
      const Truth key{subject, item.fields.from_display.value_or(""),
                      static_cast<std::uint64_t>(item.fields.received_filetime.value_or(0))};
      if (store.deleted.contains(key)) full.insert(key);
      if (store.live.contains(key)) ++t.live_seen;
    }
    t.by_subject = subjects.size();
    t.by_subject_sender_time = full.size();
  }
  // The table of what each method recovered of the 50 deleted messages.
  for (const auto& [method, t] : tally)
    std::cout << recovery::method_label(method) << ": " << t.by_subject << "/50 by subject, "
              << t.by_subject_sender_time << "/50 by subject, sender and time, " << t.orphans << " orphan nodes\n";
  // The heap carve reads each deleted message's property context whole.
  EXPECT_EQ(tally[RecoveryMethod::HeapOnNodeCarving].by_subject_sender_time, 50u);
  // The scrape reads the raw bytes for ASCII header blocks and tags with
  // their value beside them; a Unicode store's heaps keep neither (the
  // headers are UTF-16, a tag's value lies elsewhere in its heap): it finds
  // tags, not these subjects.
  EXPECT_GT(tally[RecoveryMethod::UnallocatedSpaceScrape].items, 0u);
  // A deleted message is named by no node: the hunt finds the lost
  // folder's messages (and their tables), nothing of the deleted ones.
  EXPECT_EQ(tally[RecoveryMethod::BTreeZombieHunt].orphans, 4u);
  // The writer stores no RTF body: nothing for that carve.
  EXPECT_EQ(tally[RecoveryMethod::CompressedRtfCarving].by_subject, 0u);
  EXPECT_EQ(tally[RecoveryMethod::BTreeZombieHunt].by_subject, 0u);
}
