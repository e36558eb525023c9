// Writer-built stores of known content, damaged by the tests, rebuilt by
// salvage: every item is counted against what was there, nothing is
// invented, and every attachment said to be complete has its source's
// SHA-256.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "pst/messaging/store.hpp"
#include "pst/writer/fixture.hpp"
#include "src/salvage/store.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"

namespace halvoren::salvage {
namespace {

using halvoren::testing::TempDir;
using halvoren::testing::sha256_hex_of;
using Bytes = std::vector<std::uint8_t>;

// What the writer was given for one message, kept apart from the store so that rebuilt items can
// be compared with it. `folder` is the nid of the folder it was filed in.
struct SourceMessage {
  std::string subject, sender, body;
  std::uint32_t folder = 0;
  std::map<std::string, std::string> attachment_sha;  // name -> SHA-256
};

// Both maps are keyed by the nids the writer returned, which is how indexed finds are matched to
// their source.
struct Source {
  Bytes image;
  std::map<std::uint32_t, std::string> folders;  // nid -> name
  std::map<std::uint32_t, SourceMessage> messages;
};

// An xorshift generator: the same size and seed give the same bytes on every run. The added 1
// makes seed 0 start from x = 1, since a state of zero would produce nothing but zeros.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

// 10 folders, 200 messages, attachments of 1 byte to 5 MB, long bodies in
// sub-nodes. Built once for the whole program.
const Source& source() {
  // The static local is filled on the first call and shared by the tests after that, so they must
  // copy the image before damaging it.
  static const Source s = [] {
    Source src;
    writer::FixtureStore store;
    std::vector<std::uint32_t> folders;
    for (int i = 0; i < 10; ++i) {
      const std::string name = "Folder " + std::to_string(i);
      folders.push_back(store.folder(name));
      src.folders[folders.back()] = name;
    }
    const std::size_t sizes[] = {1, 100, 5000, 70000, 300000};
    for (int i = 0; i < 200; ++i) {
      writer::MessageSpec m;
      m.subject = "Message " + std::to_string(i);
      m.sender_name = "Sender " + std::to_string(i % 13);
      m.sender_email = "s" + std::to_string(i % 13) + "@example.com";
      m.body_text = "Body of message " + std::to_string(i) + ".";
      // Every fourth message gets 9490 more characters, so both short and long bodies are tested.
      if (i % 4 == 0)
        for (int k = 0; k < 400; ++k) m.body_text += " line " + std::to_string(k) + " of a long body";
      m.delivery_time = writer::kDefaultTime + static_cast<std::uint64_t>(i) * 10'000'000ULL;
      SourceMessage sm{m.subject, m.sender_name, m.body_text, folders[static_cast<std::size_t>(i) % 10], {}};
      if (i % 5 == 0) {
        // Message 0 takes the 5 MiB size; the others cycle through `sizes`. Message 5 gets 100
        // bytes, message 25 gets 1 byte. One message in five has an attachment, 40 in all.
        const std::size_t n = i == 0 ? (std::size_t{5} << 20) : sizes[(i / 5) % 5];
        writer::AttachmentSpec a{"att-" + std::to_string(i) + ".bin", pattern(n, static_cast<std::uint32_t>(i))};
        // The hash must be taken before the attachment is moved into the message below.
        sm.attachment_sha[a.file_name] = sha256_hex_of(a.data.data(), a.data.size());
        m.attachments.push_back(std::move(a));
      }
      const std::uint32_t nid = store.message(folders[static_cast<std::size_t>(i) % 10], m);
      src.messages[nid] = std::move(sm);
    }
    TempDir dir;
    store.save(dir / "source.pst");
    src.image = halvoren::testing::read_file_bytes(dir / "source.pst");
    return src;
  }();
  return s;
}

// Keeps the damaged file's directory together with its scan and store, so a test can still open
// the file by path after the rebuild.
struct Rebuilt {
  TempDir dir;
  std::optional<SalvageScan> scan;
  ReconstructedStore store;
};

std::unique_ptr<Rebuilt> rebuild(const Bytes& bytes) {
  auto r = std::make_unique<Rebuilt>();
  const auto path = r->dir / "damaged.pst";
  halvoren::testing::write_file_bytes(path, bytes);
  // Taken after the damaged file is written and checked after the store is rebuilt, so a write to
  // the evidence by either the sweep or the rebuild fails the test.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  r->scan.emplace(testing::sweep_file(path));
  r->store = reconstruct_store(*r->scan);
  snap.expect_unchanged();
  return r;
}

// The pointers lead into `s`, which must outlive them and stay unchanged. Unfiled items follow the
// filed ones.
std::vector<const ReconstructedItem*> all_items(const ReconstructedStore& s) {
  std::vector<const ReconstructedItem*> out;
  for (const auto& f : s.folders)
    for (const auto& it : f.items) out.push_back(&it);
  for (const auto& it : s.unfiled) out.push_back(&it);
  return out;
}

// Nothing invented: every item is a source message (by its node id, or for
// a block-scan find by its subject), every field read equals the source,
// every complete attachment carries its bytes.
void expect_nothing_invented(const Rebuilt& r) {
  const Source& src = source();
  // Subjects can serve as keys because the source numbers them, so no two are equal.
  std::map<std::string, const SourceMessage*> by_subject;
  for (const auto& [nid, m] : src.messages) by_subject[m.subject] = &m;
  const auto items = all_items(r.store);
  // Each item must be counted under exactly one of the three totals.
  EXPECT_EQ(r.store.full + r.store.partial + r.store.stub, items.size());
  for (const ReconstructedItem* it : items) {
    const SourceMessage* m = nullptr;
    if (it->from_block_scan) {
      // The assertions in this helper end the helper, not the calling test; this one keeps the
      // next line from reading an empty subject.
      ASSERT_TRUE(it->subject);
      ASSERT_TRUE(by_subject.contains(*it->subject)) << *it->subject;
      m = by_subject.at(*it->subject);
    } else {
      ASSERT_TRUE(src.messages.contains(it->nid)) << it->nid;
      m = &src.messages.at(it->nid);
      // Must hold even when the folder's own record is gone, since the parent comes with the
      // message's index entry.
      EXPECT_EQ(it->parent_nid, m->folder);
    }
    SCOPED_TRACE(m->subject);
    if (it->subject) {
      EXPECT_EQ(*it->subject, m->subject);
    }
    if (it->sender) {
      EXPECT_EQ(*it->sender, m->sender);
    }
    if (it->body && !it->body_partial) {
      EXPECT_TRUE(*it->body == m->body);
    }
    // A partial body is checked only for being shorter than the source; its text is not compared.
    if (it->body && it->body_partial) {
      EXPECT_LT(it->body->size(), m->body.size());
    }
    // A missing body has to be admitted in the state, never reported as present.
    if (!it->body) {
      EXPECT_NE(it->body_state, BodyState::Present);
    }
    // The checks above skip absent fields. Here an absent subject or sender fails, because an
    // empty optional is unequal to the source string. A missing body is accepted only if its state
    // is Lost.
    if (it->survival == ItemSurvival::Complete) {
      EXPECT_EQ(it->subject, m->subject);
      EXPECT_EQ(it->sender, m->sender);
      EXPECT_TRUE(it->body || it->body_state == BodyState::Lost);
    }
    for (const auto& a : it->attachments) {
      if (a.availability.kind != AttachmentAvailability::Kind::Complete) continue;
      ASSERT_TRUE(a.name);
      const auto data = read_attachment_data(*r.scan, a);
      ASSERT_TRUE(data) << *a.name;
      EXPECT_TRUE(data->second);
      // `at` throws for a name this message never had, so an attachment given to the wrong message
      // fails the test as well.
      EXPECT_EQ(sha256_hex_of(data->first.data(), data->first.size()), m->attachment_sha.at(*a.name)) << *a.name;
    }
  }
}

// The survival each surviving index entry should get, worked out from the
// intact file and which of its blocks are still there.
std::map<std::uint32_t, ItemSurvival> expected_survival(const SalvageScan& intact, const SalvageScan& damaged,
                                                        const std::function<bool(std::uint64_t)>& present) {
  // Only entries the damaged scan still has are judged, while their block trees are walked in the
  // intact scan, where no branch is missing. `present` says which blocks outlived the damage.
  std::map<std::uint32_t, ItemSurvival> out;
  for (const auto& [nid, n] : damaged.nodes) {
    // The low five bits of a nid are its type, and 4 is a normal message: 0x200024 & 0x1F is 4.
    // Folders and other nodes are passed over.
    if ((nid & 0x1F) != 0x04) continue;
    std::vector<TreePiece> pieces;
    std::size_t here = 0;
    bool tree_lost = false;
    // If the top block is internal and gone, nothing leads to the data blocks any more, so the
    // content is lost even where those blocks survive.
    if ((n.bid_data & 2) != 0 && !present(n.bid_data)) {
      tree_lost = true;
    } else {
      collect_tree_pieces(intact, n.bid_data, pieces);
      for (const TreePiece& p : pieces) here += present(p.bid) ? 1 : 0;
    }
    // Only lost sub-node index blocks count against the message. Lost data blocks below a
    // sub-node, such as those of a long body or an attachment, do not change the expected
    // survival.
    bool sub_ok = true;
    if (n.bid_sub != 0) {
      std::unordered_set<std::uint64_t> sub_tree;
      mark_reachable_blocks(intact, n.bid_sub, sub_tree, 2);  // the SL/SI blocks themselves
      for (const std::uint64_t b : sub_tree)
        if ((b & 2) != 0 && intact.blocks.contains(b) && !present(b)) {
          // Read from the intact scan, since the damaged one cannot supply this block. A first
          // byte of 2 marks an SLBLOCK or SIBLOCK; a lost XBLOCK, which starts with 1, is ignored.
          auto raw = read_salvaged_block(intact, b);
          if (std::get<Bytes>(raw)[0] == 0x02) sub_ok = false;
        }
    }
    // With three pieces, none left means ContentLost, two left means Partial, and three left means
    // Complete unless a sub-node index block is missing.
    if (tree_lost || here == 0)
      out[nid] = ItemSurvival::ContentLost;
    else if (here < pieces.size() || !sub_ok)
      out[nid] = ItemSurvival::Partial;
    else
      out[nid] = ItemSurvival::Complete;
  }
  return out;
}

void expect_survival(const Rebuilt& r, const std::map<std::uint32_t, ItemSurvival>& expected) {
  std::map<std::uint32_t, ItemSurvival> got;
  for (const ReconstructedItem* it : all_items(r.store))
    if (!it->from_block_scan) got[it->nid] = it->survival;
  // Comparing whole maps catches an indexed message that is missing and one too many, as well as a
  // wrong survival.
  EXPECT_EQ(got, expected);
  std::uint64_t full = 0, partial = 0, stub = 0;
  // The nested choice picks which counter to increment.
  for (const auto& [nid, s] : expected) (s == ItemSurvival::Complete ? full : s == ItemSurvival::Partial ? partial : stub)++;
  EXPECT_EQ(r.store.full, full);
  // Block-scan finds have no entry in `expected` but are counted as partial: 3 indexed partial
  // messages and 2 such finds must give 5.
  EXPECT_EQ(r.store.partial, partial + r.store.block_scan);
  EXPECT_EQ(r.store.stub, stub);
}

// The undamaged rebuild, made once on first use. Later tests take block positions and trees from
// its scan, and references into it stay valid until the program ends.
const Rebuilt& intact() {
  static const auto r = rebuild(source().image);
  return *r;
}

// The baseline for the damage tests: 200 messages spread evenly as 20 in each of 10 folders, with
// 40 attachments.
TEST(WriterDamage, IntactStoreComesBackWhole) {
  const Rebuilt& r = intact();
  expect_nothing_invented(r);
  EXPECT_EQ(r.store.full, 200u);
  // The counters are unsigned, so a sum of zero means that each one is zero.
  EXPECT_EQ(r.store.partial + r.store.stub + r.store.orphaned + r.store.block_scan, 0u);
  ASSERT_EQ(r.store.folders.size(), 10u);
  std::size_t attachments = 0;
  for (const auto& f : r.store.folders) {
    EXPECT_TRUE(f.has_own_record);
    EXPECT_EQ(f.name, source().folders.at(f.nid));
    EXPECT_EQ(f.items.size(), 20u);
    for (const auto& it : f.items) {
      EXPECT_EQ(it.body_state, BodyState::Present);
      for (const auto& a : it.attachments) {
        EXPECT_EQ(a.availability.kind, AttachmentAvailability::Kind::Complete);
        ++attachments;
      }
    }
  }
  EXPECT_EQ(attachments, 40u);
  EXPECT_EQ(r.store.block_scan_stale_copies, 0u);
}

TEST(WriterDamage, LostRootsAndShiftedHeaderReferences) {
  const Bytes& image = source().image;
  // These are the file offsets inside the header's two root references; the block id of each
  // reference lies in the 8 bytes before.
  const std::uint64_t nbt_root = ndb::le64(image.data() + 224), bbt_root = ndb::le64(image.data() + 240);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"NBT root zeroed", [&](Bytes& b) { std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(nbt_root), 512, 0); }},
      {"both roots zeroed",
       [&](Bytes& b) {
         std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(nbt_root), 512, 0);
         std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(bbt_root), 512, 0);
       }},
      {"header BREFs shifted",
       [&](Bytes& b) {
         // Both shifts are multiples of 512, so the references still look like page offsets but
         // lead to the wrong place. The pages themselves are untouched.
         ndb::put64(b.data() + 224, nbt_root + 512);
         ndb::put64(b.data() + 240, bbt_root + 4096);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so damage does not add up between cases.
    Bytes b = image;
    c.damage(b);
    const auto r = rebuild(b);
    // An ordinary open must fail; otherwise the case would not show that salvage manages without
    // the roots.
    EXPECT_FALSE(messaging::open_store_at(r->dir / "damaged.pst").has_value());
    expect_nothing_invented(*r);
    // A leaf page holds at most 15 nodes and the store has over 200, so the zeroed root is an
    // index page and no message entry is lost with it.
    EXPECT_EQ(r->store.full, 200u);
    EXPECT_EQ(r->store.folders.size(), 10u);
    EXPECT_EQ(r->store.orphaned, 0u);
  }
}

TEST(WriterDamage, CutShort) {
  const Bytes& image = source().image;
  for (const int percent : {30, 60, 90}) {
    SCOPED_TRACE(percent);
    const std::size_t cut = image.size() * static_cast<std::size_t>(percent) / 100;
    const auto r = rebuild(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_TRUE(r->scan->diagnosis.truncated);
    expect_nothing_invented(*r);
    const SalvageScan& whole = *intact().scan;
    expect_survival(*r, expected_survival(whole, *r->scan, [&](std::uint64_t bid) {
                      const auto it = whole.blocks.find(bid);
                      // A block counts as present only if its whole extent lies before the cut;
                      // one that ends exactly at the cut is kept, one that straddles it is lost.
                      return it != whole.blocks.end() && *block_extent_end(it->second) <= cut;
                    }));
    // With no index entries the expected map above was empty, so that check came down to no full
    // items, no stubs, and as many partial items as block-scan finds.
    EXPECT_TRUE(r->scan->nodes.empty());
    // The index pages are written last, so every message comes back
    // through the block scan: exactly those whose records lie before the cut.
    std::set<std::string> expected, found;
    for (const auto& [nid, m] : source().messages) {
      const SalvagedNode& n = whole.nodes.at(nid);
      std::vector<TreePiece> pieces;
      collect_tree_pieces(whole, n.bid_data, pieces);
      const auto before_cut = [&](std::uint64_t bid) { return *block_extent_end(whole.blocks.at(bid)) <= cut; };
      // The block scan needs the top block and the first data piece, where the property heap
      // begins. Later pieces may be cut off and the message is still expected.
      if (before_cut(n.bid_data) && !pieces.empty() && before_cut(pieces[0].bid)) expected.insert(m.subject);
    }
    for (const ReconstructedItem* it : all_items(r->store))
      if (it->from_block_scan) found.insert(*it->subject);
    // Equality works both ways: a missed message fails, and so does one found from behind the cut.
    EXPECT_EQ(found, expected);
    std::printf("cut %d%%: nodes %zu blocks %zu full %llu partial %llu stub %llu block_scan %llu stale %llu orphaned %llu\n",
                percent, r->scan->nodes.size(), r->scan->blocks.size(), (unsigned long long)r->store.full,
                (unsigned long long)r->store.partial, (unsigned long long)r->store.stub,
                (unsigned long long)r->store.block_scan, (unsigned long long)r->store.block_scan_stale_copies,
                (unsigned long long)r->store.orphaned);
    // Prints -1 where the folder record states no count.
    for (const auto& o : r->store.orphan_folder_names) std::printf("  orphan name %s %d\n", o.name.c_str(), o.stated_count ? int(*o.stated_count) : -1);
  }
}

TEST(WriterDamage, TwentyBlocksWithFlippedBytes) {
  const SalvageScan& whole = *intact().scan;
  // Copied into a vector so that blocks can be picked by position.
  std::vector<std::pair<std::uint64_t, SalvagedBlock>> blocks(whole.blocks.begin(), whole.blocks.end());
  std::set<std::uint64_t> flipped;
  Bytes b = source().image;
  // Dividing by 23 rather than 20 leaves room for the start at 7: with 460 blocks the step is 20
  // and the picks run from 7 to 387. The store has well over 23 blocks, so the step is never zero.
  for (std::size_t i = 7; flipped.size() < 20 && i < blocks.size(); i += blocks.size() / 23) {
    const auto& [bid, blk] = blocks[i];
    // XOR with a nonzero value always changes the byte, and a CRC-32 detects any change confined
    // to one byte.
    b[blk.offset + blk.size / 2] ^= 0x5A;
    flipped.insert(bid);
  }
  ASSERT_EQ(flipped.size(), 20u);
  const auto r = rebuild(b);
  expect_nothing_invented(*r);
  for (const std::uint64_t bid : flipped) {
    // The block must be refused on reading, not handed back with its altered byte.
    auto read = read_salvaged_block(*r->scan, bid);
    EXPECT_TRUE(std::holds_alternative<BlockReadError>(read)) << bid;
  }
  expect_survival(*r, expected_survival(whole, *r->scan, [&](std::uint64_t bid) {
                    return whole.blocks.contains(bid) && !flipped.contains(bid);
                  }));
  std::printf("20 flipped blocks: full %llu partial %llu stub %llu block_scan %llu stale %llu\n",
              (unsigned long long)r->store.full, (unsigned long long)r->store.partial,
              (unsigned long long)r->store.stub, (unsigned long long)r->store.block_scan,
              (unsigned long long)r->store.block_scan_stale_copies);
}

TEST(WriterDamage, AFolderWhoseRecordIsLost) {
  const SalvageScan& whole = *intact().scan;
  const std::uint32_t lost = source().folders.begin()->first;
  const SalvagedBlock& blk = whole.blocks.at(whole.nodes.at(lost).bid_data);
  Bytes b = source().image;
  // Only the folder's data block is wiped. Its index entry and those of its messages survive,
  // which is why all 200 messages must still be full and filed under it.
  std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(blk.offset), blk.size, 0);
  const auto r = rebuild(b);
  expect_nothing_invented(*r);
  EXPECT_EQ(r->store.full, 200u);
  ASSERT_EQ(r->store.folders.size(), 10u);
  for (const auto& f : r->store.folders) {
    EXPECT_EQ(f.items.size(), 20u);
    if (f.nid == lost) {
      EXPECT_FALSE(f.has_own_record);
      // The folder keeps its place under a name made from its nid.
      EXPECT_EQ(f.name, unnamed_folder_name(lost));
      EXPECT_FALSE(f.inferred_name);  // all notes
    } else {
      EXPECT_EQ(f.name, source().folders.at(f.nid));
    }
  }
}

}  // namespace
}  // namespace halvoren::salvage

namespace halvoren::salvage {
namespace {

// Hostile bytes: random flips, runs of garbage and cuts of a small writer
// store, each swept, rebuilt and read back in full, never a crash.
TEST(WriterDamage, RandomDamageNeverBreaksTheRebuild) {
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  for (int i = 0; i < 12; ++i) {
    // Bodies run from 3000 to 12900 characters, and messages 0, 3, 6 and 9 carry attachments of
    // 20000 to 200000 bytes, so the damage can hit blocks of many kinds.
    writer::MessageSpec m{.subject = "M" + std::to_string(i), .sender_name = "S", .body_text = std::string(3000 + 900 * i, 'b')};
    if (i % 3 == 0) m.attachments.push_back({"a.bin", pattern(20000 * static_cast<std::size_t>(i + 1), i)});
    store.message(inbox, m);
  }
  const Bytes image = store.image();
  // The fixed start makes the same 150 rounds on every run, so a failing round can be repeated.
  std::uint32_t x = 12345;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int round = 0; round < 150; ++round) {
    Bytes b = image;
    const int flips = 1 + static_cast<int>(next() % 64);
    for (int k = 0; k < flips; ++k) {
      const std::size_t at = next() % b.size();
      // About one hit in four overwrites up to 64 bytes, stopping at the end of the image; the
      // others flip a single bit.
      if (next() % 4 == 0) {
        for (std::size_t j = at; j < std::min(b.size(), at + 64); ++j) b[j] = static_cast<std::uint8_t>(next());
      } else {
        b[at] ^= static_cast<std::uint8_t>(1u << (next() % 8));
      }
    }
    // Thirty of the 150 rounds also cut the image, to anything from 0 bytes to one less than its
    // full size.
    if (round % 5 == 0) b.resize(next() % b.size());
    auto swept = sweep_damaged_pst(RawFile::from_bytes(b), nullptr, {});
    auto* scan = std::get_if<SalvageScan>(&swept);
    // A sweep that gives no scan is an accepted outcome; the round then shows only that it
    // returned.
    if (!scan) continue;
    const ReconstructedStore s = reconstruct_store(*scan);
    std::size_t items = s.unfiled.size();
    for (const auto& f : s.folders) items += f.items.size();
    // The totals must match the items however the bytes were damaged, though the items' contents
    // are not compared here.
    EXPECT_EQ(s.full + s.partial + s.stub, items);
    // Tries every attachment, including those not marked complete, and drops the result: what
    // matters is that the read returns.
    for (const ReconstructedItem* it : all_items(s))
      for (const auto& a : it->attachments) (void)read_attachment_data(*scan, a);
  }
}

}  // namespace
}  // namespace halvoren::salvage
