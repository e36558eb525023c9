// The B-tree zombie hunt over the evidence descriptor: header failures and
// damaged pages as notes (a table of hand-made files), a writer-built
// store whose folder entry is lost (its messages become orphans), and the
// real archives of every page layout walked entry for entry as the node
// database reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <cstring>
#include <fstream>
#include <set>

#include "lib/testing/testing.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/writer/fixture.hpp"
#include "src/recovery_methods/btree_zombies.hpp"
#include "src/recovery_methods/methods.hpp"

using namespace halvoren;
using namespace halvoren::recovery_methods;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t at, std::uint16_t v) { ndb::put16(b.data() + at, v); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { ndb::put32(b.data() + at, v); }
void put64(Bytes& b, std::size_t at, std::uint64_t v) { ndb::put64(b.data() + at, v); }

// A hand-made file: a Unicode (wVer 23) or ANSI (wVer 14) header whose
// node B-tree root is at `nbt_ib`, followed by pages added with `page`.
struct HandMade {
  Bytes bytes;
  bool ansi = false;
  explicit HandMade(std::uint64_t nbt_ib, bool ansi_layout = false, std::uint16_t version = 0) : bytes(0x4400), ansi(ansi_layout) {
    std::memcpy(bytes.data(), "!BDN", 4);
    put16(bytes, 10, version ? version : (ansi ? 14 : 23));
    if (ansi) put32(bytes, 188, static_cast<std::uint32_t>(nbt_ib));
    else put64(bytes, 224, nbt_ib);
  }
  // A page at `ib`: entries (each `cb` bytes, written by `fill(i, p)`),
  // counts and type.
  void page(std::uint64_t ib, std::size_t count, std::size_t cb, unsigned level, std::uint8_t ptype,
            const std::function<void(std::size_t, std::uint8_t*)>& fill = {}) {
    if (bytes.size() < ib + 512) bytes.resize(ib + 512);
    const std::size_t meta = ansi ? 496 : 488, trailer = ansi ? 500 : 496;
    if (fill)
      for (std::size_t i = 0; i < count && (i + 1) * cb <= meta; ++i) fill(i, bytes.data() + ib + i * cb);
    bytes[ib + meta] = static_cast<std::uint8_t>(count);
    bytes[ib + meta + 1] = static_cast<std::uint8_t>(count);
    bytes[ib + meta + 2] = static_cast<std::uint8_t>(cb);
    bytes[ib + meta + 3] = static_cast<std::uint8_t>(level);
    bytes[ib + trailer] = ptype;
    bytes[ib + trailer + 1] = ptype;
  }
  // A Unicode leaf of nodes (nid, parent).
  void leaf(std::uint64_t ib, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& nodes) {
    page(ib, nodes.size(), 32, 0, 0x81, [&](std::size_t i, std::uint8_t* e) {
      Bytes entry(32);
      put32(entry, 0, nodes[i].first);
      put64(entry, 8, 0x40 + 4 * i);
      put32(entry, 24, nodes[i].second);
      std::memcpy(e, entry.data(), 32);
    });
  }
  // A Unicode intermediate page listing children at `children`.
  void inner(std::uint64_t ib, const std::vector<std::uint64_t>& children) {
    page(ib, children.size(), 24, 1, 0x81, [&](std::size_t i, std::uint8_t* e) {
      Bytes entry(24);
      put64(entry, 16, children[i]);
      std::memcpy(e, entry.data(), 24);
    });
  }
};

struct Opened {
  int fd = -1;
  std::uint64_t size = 0;
  explicit Opened(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)), size(fs::file_size(p)) {}
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

recovery::MethodRun hunt(const fs::path& p) {
  Opened f(p);
  recovery::MethodContext ctx;
  ctx.fd = f.fd;
  ctx.file_size = f.size;
  return hunt_btree_zombies(ctx);
}

fs::path write_file(const fs::path& dir, const std::string& name, const Bytes& b) {
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

std::vector<std::string> notes(const recovery::MethodRun& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.note.value_or(""));
  return out;
}

}  // namespace

TEST(BTreeZombieHunt, HeaderFailuresAndDamagedTreesAreNotesNeverZeroOrphans) {
  halvoren::testing::TempDir tmp;
  const std::string could_not = "B-tree zombie hunt DID NOT RUN: could not parse the PST header (";
  const std::string no_nodes = "B-tree zombie hunt FOUND NO NODES: the header parsed and the node B-tree walk "
                               "succeeded but returned zero entries, so no orphan detection was possible. This is "
                               "not a finding of zero orphans.";
  auto partial = [](int total, int unreadable, int malformed, int depth) {
    return "B-tree zombie hunt walked a PARTIAL tree: " + std::to_string(total) + " page(s) skipped (" +
           std::to_string(unreadable) + " unreadable, " + std::to_string(malformed) + " malformed, " +
           std::to_string(depth) +
           " past the depth limit). Orphan detection compares parents against the nodes found, so results below "
           "may both miss real orphans and report false ones.";
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::vector<std::string> want;  // the notes (then orphans), in order
  };
  std::vector<Case> cases;
  {
    Bytes b(600, 'x');
    cases.push_back({"bad magic", b,
                     {could_not + "bad magic (not a PST)). No B-tree was walked - this is not a finding of zero orphans."}});
  }
  {
    Bytes b(20, 0);
    std::memcpy(b.data(), "!BDN", 4);
    cases.push_back({"20 bytes", b,
                     {could_not + "corrupt: header truncated: got 20 bytes). No B-tree was walked - this is not a "
                                  "finding of zero orphans."}});
  }
  cases.push_back({"wVer 19", HandMade(0x4400, false, 19).bytes,
                   {could_not + "unsupported PST version 0x0013). No B-tree was walked - this is not a finding of "
                                "zero orphans."}});
  // The root at offset 0, then past the end: one unreadable page, no nodes.
  cases.push_back({"root at 0", HandMade(0).bytes, {no_nodes}});
  cases.push_back({"root past the end", HandMade(0x100000).bytes, {no_nodes}});
  {
    // A page that lists itself and the leaf twice: walked once each.
    HandMade h(0x4400);
    h.inner(0x4400, {0x4400, 0x4600, 0x4600});
    h.leaf(0x4600, {{0x21, 0x122}, {0x122, 0x122}, {0x8022, 0x0}});
    cases.push_back({"self-listing page", h.bytes, {}});
  }
  {
    // 34 pages in a chain: the leaf at depth 33 is not read, so no node
    // is found.
    HandMade h(0x4400);
    for (std::uint64_t d = 0; d < 33; ++d) h.inner(0x4400 + 512 * d, {0x4400 + 512 * (d + 1)});
    h.leaf(0x4400 + 512 * 33, {{0x122, 0x122}});
    cases.push_back({"depth 33", h.bytes, {no_nodes}});
  }
  {
    // Malformed pages: cEnt 3 with cbEnt 0, ptype 0x82; the good leaf
    // beside them holds a node whose parent was in one of them.
    HandMade h(0x4400);
    h.inner(0x4400, {0x4600, 0x4800, 0x4A00});
    h.page(0x4600, 3, 0, 0, 0x81);
    h.page(0x4800, 1, 32, 0, 0x82);
    h.leaf(0x4A00, {{0x122, 0x122}, {0x200024, 0x8062}});
    cases.push_back({"malformed pages", h.bytes,
                     {partial(2, 0, 2, 0), "Orphan NBT node (NID 0x00200024, parent NID 0x00008062 not in tree)"}});
  }
  {
    // ANSI: counts at 496, 16-byte leaf entries; cEnt 42 of 12 bytes (504
    // bytes) is malformed.
    HandMade h(0x4400, true);
    h.page(0x4400, 2, 12, 1, 0x81, [](std::size_t i, std::uint8_t* e) {
      const std::uint32_t child = i == 0 ? 0x4600 : 0x4800;
      std::memcpy(e + 8, &child, 4);
    });
    h.page(0x4600, 42, 12, 0, 0x81);
    h.page(0x4800, 2, 16, 0, 0x81, [](std::size_t i, std::uint8_t* e) {
      const std::uint32_t nid = i == 0 ? 0x122 : 0x2004, parent = i == 0 ? 0x122 : 0x3002;
      std::memcpy(e, &nid, 4);
      std::memcpy(e + 12, &parent, 4);
    });
    cases.push_back({"ANSI strides", h.bytes,
                     {partial(1, 0, 1, 0), "Orphan NBT node (NID 0x00002004, parent NID 0x00003002 not in tree)"}});
  }
  // What the walk itself counted, where no note names it.
  const std::map<std::string, std::array<std::uint64_t, 4>> skips = {  // unreadable, malformed, depth, revisited
      {"root at 0", {1, 0, 0, 0}},
      {"root past the end", {1, 0, 0, 0}},
      {"self-listing page", {0, 0, 0, 1}},
      {"depth 33", {0, 0, 1, 0}}};
  for (const Case& c : cases) {
    const auto run = hunt(write_file(tmp.path(), "case.pst", c.bytes));
    if (const auto want = skips.find(c.name); want != skips.end()) {
      Opened o(tmp.path() / "case.pst");
      const auto roots = read_pst_roots(o.fd, o.size);
      ASSERT_TRUE(roots) << c.name;
      const WalkSkips s = walk_node_btree(o.fd, *roots).skips;
      EXPECT_EQ((std::array<std::uint64_t, 4>{s.unreadable, s.malformed, s.past_depth_limit, s.revisited}), want->second)
          << c.name;
    }
    EXPECT_EQ(notes(run), c.want) << c.name;
    EXPECT_EQ(run.stopped_early, !c.want.empty() && !c.want[0].starts_with("Orphan")) << c.name;
    ASSERT_EQ(run.method_counts.size(), 1u) << c.name;
    EXPECT_EQ(run.method_counts[0].second, run.items.size()) << c.name;
    EXPECT_EQ(run.bytes_scanned, 0u) << c.name;
    for (const auto& i : run.items) {
      EXPECT_EQ(i.method, recovery::RecoveryMethod::BTreeZombieHunt);
      EXPECT_EQ(i.source_offset, 0u);
      const bool orphan = i.note && i.note->starts_with("Orphan");
      EXPECT_EQ(i.kind, orphan ? recovery::RecoveredKind::OrphanProperty : recovery::RecoveredKind::Diagnostic) << c.name;
      EXPECT_EQ(i.confidence, orphan ? recovery::Confidence::Medium : recovery::Confidence::Low) << c.name;
    }
  }
}

TEST(BTreeZombieHunt, ACancelledWalkStopsEarlyNamingTheByteReached) {
  halvoren::testing::TempDir tmp;
  HandMade h(0x4400);
  h.leaf(0x4400, {{0x122, 0x122}});
  const fs::path p = write_file(tmp.path(), "c.pst", h.bytes);
  Opened f(p);
  platform::CancelFlag cancel;
  cancel.cancel();
  recovery::MethodContext ctx;
  ctx.fd = f.fd;
  ctx.file_size = f.size;
  ctx.cancel = &cancel;
  const auto run = hunt_btree_zombies(ctx);
  EXPECT_TRUE(run.stopped_early);
  ASSERT_FALSE(run.items.empty());
  EXPECT_TRUE(run.items[0].note->starts_with("B-tree zombie hunt STOPPED EARLY at byte 17408 of " +
                                             std::to_string(f.size) + ":"))
      << *run.items[0].note;
}

// The orphan cap: at the cap every orphan is listed and nothing is said;
// one past it, the first ones in walk order, the TRUNCATED note and an
// incomplete result. A parent of 0 or of the node itself is no orphan.
TEST(BTreeZombieHunt, OrphansPastTheCapAreCountedInTheTruncatedNote) {
  halvoren::testing::TempDir tmp;
  HandMade h(0x4400);
  h.leaf(0x4400, {{0x21, 0}, {0x122, 0x999}, {0x142, 0x21}, {0x162, 0x162}, {0x182, 0x888}, {0x1A2, 0x999}});
  const fs::path p = write_file(tmp.path(), "c.pst", h.bytes);
  Opened f(p);
  recovery::MethodContext ctx;
  ctx.fd = f.fd;
  ctx.file_size = f.size;
  const std::string first = "Orphan NBT node (NID 0x00000122, parent NID 0x00000999 not in tree)";
  const std::string second = "Orphan NBT node (NID 0x00000182, parent NID 0x00000888 not in tree)";
  const std::string third = "Orphan NBT node (NID 0x000001a2, parent NID 0x00000999 not in tree)";
  struct Case {
    std::uint64_t cap;
    std::vector<std::string> want;
    bool stopped_early;
  } cases[] = {
      {3, {first, second, third}, false},
      {2,
       {first, second,
        "B-tree zombie hunt TRUNCATED at 2 orphans: 3 orphan node(s) were found and only the first 2 in walk order "
        "are listed."},
       true},
  };
  for (const auto& c : cases) {
    const auto run = hunt_btree_zombies(ctx, c.cap);
    EXPECT_EQ(notes(run), c.want) << c.cap;
    EXPECT_EQ(run.stopped_early, c.stopped_early) << c.cap;
  }
  EXPECT_EQ(kMaxOrphans, 1000000u);
}

// A writer-built store whose folder lost its own node entry: every node
// that hung below it (its messages, and its tables where they name it)
// is an orphan; nothing else is.
TEST(BTreeZombieHunt, AFolderLeftOutOfTheIndexMakesItsMessagesOrphans) {
  halvoren::testing::TempDir tmp;
  writer::FixtureStore fx;
  const auto kept = fx.folder("Kept");
  const auto lost = fx.folder("Lost");
  fx.message(kept, {.subject = "stays"});
  std::set<std::uint32_t> want;
  for (int i = 0; i < 5; ++i) want.insert(fx.message(lost, {.subject = "gone " + std::to_string(i)}));
  const fs::path path = tmp.path() / "store.pst";
  fx.save(path);
  {
    // Before: a healthy store has no orphan and no note.
    const auto run = hunt(path);
    EXPECT_TRUE(run.items.empty()) << ::testing::PrintToString(notes(run));
    EXPECT_FALSE(run.stopped_early);
  }
  // The nodes whose parent is the folder, as the node database reads them.
  std::set<std::uint32_t> below;
  {
    auto f = ndb::open_pst_file(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE((*f)->walk_btrees(
        [&](const ndb::NodeBTreeEntry& n) -> ndb::IoResult<void> {
          if (n.parent && n.parent->value == lost && n.nid.value != lost) below.insert(n.nid.value);
          return {};
        },
        [](const ndb::BlockBTreeEntry&) -> ndb::IoResult<void> { return {}; }));
  }
  for (std::uint32_t m : want) EXPECT_TRUE(below.contains(m)) << m;
  // The folder's leaf entry gets another node id: its node is gone from the tree.
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  int patched = 0;
  for (std::size_t page = 0x4400; page + 512 <= bytes.size(); page += 512) {
    if (bytes[page + 496] != 0x81 || bytes[page + 497] != 0x81 || bytes[page + 491] != 0) continue;
    for (std::size_t i = 0; i < bytes[page + 488]; ++i) {
      const std::size_t e = page + 32 * i;
      std::uint32_t nid = 0;
      std::memcpy(&nid, &bytes[e], 4);
      if (nid == lost) {
        put32(bytes, e, 0x7FFFFFE2);
        ++patched;
      }
    }
  }
  ASSERT_EQ(patched, 1);
  const auto run = hunt(write_file(tmp.path(), "lost.pst", bytes));
  std::set<std::string> got, expected;
  for (const auto& n : notes(run)) got.insert(n);
  char text[96];
  for (std::uint32_t n : below) {
    std::snprintf(text, sizeof text, "Orphan NBT node (NID 0x%08x, parent NID 0x%08x not in tree)", n, lost);
    expected.insert(text);
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(run.stopped_early);
}

// Real archives of the three page layouts: every node entry the node
// database reads is found (the 4 KB OSTs' too), and a store the peer finds
// no orphan items in has no orphan node.
TEST(BTreeZombieHunt, RealArchivesOfEveryLayoutAreWalkedWhole) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << "no sample archives";
  struct Case {
    std::string file;
    bool peer_no_orphans;  // python3-pypff finds no orphan item
  } cases[] = {{"ost/aspose/SampleOstFile.ost", true},
               {"pst/go-pst/32-bit.pst", true},
               {"pst/pstsdk/sample2.pst", true},
               {"ost/npm-pst-extractor/pstextractortest@outlook.com.ost", true},
               {"ost/npm-pst-extractor/mtnman1965@outlook.com.ost", false}};
  int checked = 0;
  for (const Case& c : cases) {
    const fs::path path = *samples / c.file;
    if (!fs::exists(path)) continue;
    ++checked;
    auto f = ndb::open_pst_file(path);
    ASSERT_TRUE(f) << c.file;
    std::set<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t>> want;
    ASSERT_TRUE((*f)->walk_btrees(
        [&](const ndb::NodeBTreeEntry& n) -> ndb::IoResult<void> {
          want.insert({n.nid.value, n.bid_data, n.bid_sub.value_or(0), n.parent ? n.parent->value : 0});
          return {};
        },
        [](const ndb::BlockBTreeEntry&) -> ndb::IoResult<void> { return {}; }))
        << c.file;
    Opened o(path);
    const auto roots = read_pst_roots(o.fd, o.size);
    ASSERT_TRUE(roots) << c.file;
    const auto walked = walk_node_btree(o.fd, *roots);
    std::set<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t>> got;
    for (const auto& e : walked.entries) got.insert({e.nid, e.bid_data & ~1ull, e.bid_sub & ~1ull, e.nid_parent});
    std::set<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t>> want_cleared;
    for (auto [n, d, s, p] : want) want_cleared.insert({n, d & ~1ull, s & ~1ull, p});
    EXPECT_EQ(got, want_cleared) << c.file;
    EXPECT_EQ(walked.skips.total(), 0u) << c.file;
    const auto run = hunt(path);
    EXPECT_FALSE(run.stopped_early) << c.file << ": " << ::testing::PrintToString(notes(run));
    if (c.peer_no_orphans) {
      EXPECT_TRUE(run.items.empty()) << c.file << ": " << ::testing::PrintToString(notes(run));
    }
  }
  if (checked == 0) GTEST_SKIP() << "the sample archives are absent";
}

TEST(BTreeZombieHunt, TheMethodTableRunsEveryMethodAndTheHuntFindsTheOrphan) {
  const auto t = carving_methods();
  ASSERT_EQ(t.size(), recovery::kMethodCount);
  halvoren::testing::TempDir tmp;
  HandMade h(0x4400);
  h.leaf(0x4400, {{0x122, 0x122}, {0x2004, 0x9999}});
  const fs::path p = write_file(tmp.path(), "t.pst", h.bytes);
  Opened f(p);
  for (std::size_t i = 0; i < t.size(); ++i) {
    recovery::MethodContext ctx;
    ctx.fd = f.fd;
    ctx.file_size = f.size;
    const auto r = t[i].run(recovery::limits_for(i), ctx);
    ASSERT_TRUE(r);
    const bool hunt_entry = t[i].method == recovery::RecoveryMethod::BTreeZombieHunt;
    // Every method of the table is built: none says it is not.
    for (const auto& item : r->items)
      EXPECT_FALSE(item.note && item.note->ends_with("DID NOT RUN: this method is not in this build.")) << i;
    if (hunt_entry) {
      EXPECT_EQ(*r->items[0].note, "Orphan NBT node (NID 0x00002004, parent NID 0x00009999 not in tree)");
    }
  }
}
