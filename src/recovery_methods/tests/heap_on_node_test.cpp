// The heap-on-node carve: hand-made heaps through the structural checks
// (a table: kinds, grades, bounds, TC heaps, block indexes, index levels,
// empty strings), the run's chunks, workers, cap and notes on hand-made
// files, a writer-built store's messages found by subject, sender and time
// (also once its folder is left out of the index, and in a cyclic
// re-encoded copy), and the real archives' recovered messages against
// pffexport -m recovered, and their carved senders against pypff's
// reading of the live messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "lib/platform/utf.hpp"
#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/layout.hpp"
#include "pst/writer/fixture.hpp"
#include "src/recovery_methods/btree_zombies.hpp"
#include "src/recovery_methods/heap_on_node.hpp"
#include "src/recovery_methods/unallocated_scrape.hpp"
#include "src/checkpoints/recovered_item.hpp"
#include "src/recovery_methods/tests/heap_peer.hpp"

using namespace halvoren;
using namespace halvoren::recovery_methods;
using recovery::Confidence;
using recovery::RecoveredKind;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes u16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
Bytes u32(std::uint32_t v) { Bytes b(4); ndb::put32(b.data(), v); return b; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes utf16(std::string_view s) {
  const std::string b = platform::utf8_to_utf16le(s);
  return Bytes(b.begin(), b.end());
}
constexpr std::uint32_t hid(std::size_t index) { return static_cast<std::uint32_t>(index << 5); }

// A property context heap: allocation 1 the BTH header, 2 the records, 3..
// the values, in the order given.
struct Prop {
  std::uint16_t id, type;
  Bytes value;  // stored in an allocation of its own
};
struct HeapSpec {
  std::vector<Prop> props;
  std::uint8_t client = 0xBC;
  std::uint8_t levels = 0;
  std::uint32_t user_root = hid(1);
};
Bytes build_heap(const HeapSpec& s) {
  std::vector<Bytes> allocs;
  Bytes records;
  for (std::size_t i = 0; i < s.props.size(); ++i)
    records = cat({records, u16(s.props[i].id), u16(s.props[i].type), u32(hid(3 + i))});
  allocs.push_back(cat({{0xB5, 2, 6, s.levels}, u32(hid(2))}));
  allocs.push_back(records);
  for (const auto& p : s.props) allocs.push_back(p.value);
  Bytes heap(12);
  std::vector<std::uint16_t> offsets{12};
  for (const auto& a : allocs) {
    heap.insert(heap.end(), a.begin(), a.end());
    offsets.push_back(static_cast<std::uint16_t>(heap.size()));
  }
  if (heap.size() % 2) heap.push_back(0);
  const std::uint16_t ib_hnpm = static_cast<std::uint16_t>(heap.size());
  ndb::put16(heap.data(), ib_hnpm);
  heap[2] = 0xEC;
  heap[3] = s.client;
  ndb::put32(heap.data() + 4, s.user_root);
  heap = cat({heap, u16(static_cast<std::uint16_t>(allocs.size())), u16(0)});
  for (auto o : offsets) heap = cat({heap, u16(o)});
  return heap;
}
std::uint64_t extent(const Bytes& heap) {
  const std::size_t m = ndb::le16(heap.data());
  return m + 2 * ndb::le16(heap.data() + m) + 6;
}

fs::path write_file(const fs::path& dir, const std::string& name, const Bytes& b) {
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}
fs::path sparse_file(const fs::path& dir, const std::string& name, std::uint64_t size,
                     const std::vector<std::pair<std::uint64_t, Bytes>>& parts) {
  const fs::path p = dir / name;
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, size);
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [at, b] : parts) {
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  return p;
}

recovery::MethodRun carve(const fs::path& p, recovery::CarveLimits limits = recovery::limits_for(1),
                          unsigned parallelism = 1, const platform::CancelFlag* cancel = nullptr) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << p;
  recovery::MethodContext ctx;
  ctx.fd = fd;
  ctx.file_size = fs::file_size(p);
  ctx.cancel = cancel;
  auto r = carve_heap_on_node(limits, ctx, parallelism);
  ::close(fd);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? std::move(*r) : recovery::MethodRun{};
}

recovery::RecoveredItemList found(const recovery::MethodRun& r) {
  recovery::RecoveredItemList out;
  for (const auto& i : r.items)
    if (i.kind != RecoveredKind::Diagnostic) out.push_back(i);
  return out;
}
std::vector<std::string> diagnostics(const recovery::MethodRun& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items)
    if (i.kind == RecoveredKind::Diagnostic) out.push_back(i.note.value_or(""));
  return out;
}

const Prop kSubject{0x0037, 0x001F, utf16("Quarterly  numbers\tdue")};
const Prop kSender{0x0042, 0x001F, utf16("Ann Lee")};

}  // namespace

TEST(HeapOnNode, CandidatesPassTheStructuralChecksAsTheirHeapsSay) {
  Bytes time = cat({u32(0x89ABCDEF), u32(0x01D00000)});
  const Prop submit{0x0039, 0x0040, time};
  const Prop mid{0x1035, 0x001F, utf16("<m1@cd.example>")};
  struct Case {
    std::string name;
    HeapSpec spec;
    std::optional<RecoveredKind> kind;  // none: no item
    Confidence confidence = Confidence::Low;
    std::string note;
    std::optional<std::string> subject;
  } cases[] = {
      {"subject, sent-representing name and submit time",
       {{kSubject, kSender, submit}}, RecoveredKind::Email, Confidence::High, "HN_PC heap, 3 properties recovered",
       "Quarterly numbers due"},
      {"subject and message id", {{kSubject, mid}}, RecoveredKind::Email, Confidence::Medium,
       "HN_PC heap, 2 properties recovered", "Quarterly numbers due"},
      {"one property and no message class", {{kSender}}, RecoveredKind::OrphanProperty, Confidence::Low,
       "HN_PC heap, 1 property recovered", std::nullopt},
      {"a contact's message class", {{{0x001A, 0x001F, utf16("IPM.Contact.Company")}, kSender}},
       RecoveredKind::Contact, Confidence::Low, "HN_PC heap, 1 property recovered", std::nullopt},
      {"an appointment's", {{{0x001A, 0x001E, {'I', 'P', 'M', '.', 'A', 'p', 'p', 'o', 'i', 'n', 't', 'm', 'e', 'n', 't'}}}},
       RecoveredKind::CalendarItem, Confidence::Low, "HN_PC heap, 0 properties recovered", std::nullopt},
      {"a string8 of only NUL bytes is no value", {{{0x0037, 0x001E, {0, 0, 0}}, kSender}},
       RecoveredKind::OrphanProperty, Confidence::Low, "HN_PC heap, 1 property recovered", std::nullopt},
      {"a BTH with one index level", {{kSubject}, 0xBC, 1}, RecoveredKind::OrphanProperty, Confidence::Low,
       "HN_PC heap, BTH empty or unreadable", std::nullopt},
      {"a TC heap", {{kSubject}, 0x7C}, std::nullopt},
      {"a user root in block 1", {{kSubject}, 0xBC, 0, hid(1) | (1u << 16)}, std::nullopt},
      {"a user root past the allocations", {{kSubject}, 0xBC, 0, hid(9)}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Bytes heap = build_heap(c.spec);
    HeapFunnel funnel;
    // The bound has its own check below: some of these heaps are small.
    const auto item = parse_heap_candidate(heap, 0, funnel);
    ASSERT_EQ(item.has_value(), c.kind.has_value()) << c.name;
    EXPECT_EQ(funnel.hnhdr, 1u) << c.name;
    EXPECT_EQ(funnel.page_map, 1u) << c.name;
    if (!item) continue;
    EXPECT_EQ(item->kind, *c.kind) << c.name;
    EXPECT_EQ(item->confidence, c.confidence) << c.name;
    EXPECT_EQ(item->note, c.note) << c.name;
    EXPECT_EQ(item->fields.subject, c.subject) << c.name;
    EXPECT_EQ(item->source_size, extent(heap)) << c.name;
  }
  // The bound: a heap exactly as large as the bound gives its item, one
  // byte smaller does not.
  const Bytes heap = build_heap({{kSender}});
  HeapFunnel funnel;
  EXPECT_TRUE(parse_heap_candidate(heap, extent(heap), funnel));
  EXPECT_FALSE(parse_heap_candidate(heap, extent(heap) + 1, funnel));
  // Cut short, damaged counts: no item and no read past the bytes.
  for (std::size_t n = 0; n < heap.size(); ++n) {
    HeapFunnel f;
    EXPECT_FALSE(parse_heap_candidate(std::span(heap).first(n), 64, f)) << n;
  }
}

TEST(HeapOnNode, ChunksWorkersTheCapAndTheNotes) {
  halvoren::testing::TempDir tmp;
  constexpr std::uint64_t M = 1ull << 20;
  using Chunks = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(split_scan_chunks(20 * M, 8), (Chunks{{0, 20 * M}}));
  EXPECT_EQ(split_scan_chunks(64 * M, 1), (Chunks{{0, 64 * M}}));
  EXPECT_EQ(split_scan_chunks(64 * M, 4), (Chunks{{0, 16 * M}, {16 * M, 32 * M}, {32 * M, 48 * M}, {48 * M, 64 * M}}));
  EXPECT_EQ(split_scan_chunks(64 * M, 64).size(), 16u);
  EXPECT_EQ(split_scan_chunks(32 * M + 1, 2), (Chunks{{0, 16 * M + 1}, {16 * M + 1, 32 * M + 1}}));

  // Heaps in four chunks of a 40 MiB file: in file order with four workers
  // as with one.
  const Bytes heap = build_heap({{kSubject, kSender}});
  const std::vector<std::uint64_t> at{100, 11 * M, 21 * M - 5, 39 * M};
  std::vector<std::pair<std::uint64_t, Bytes>> parts;
  for (auto a : at) parts.push_back({a, heap});
  const fs::path big = sparse_file(tmp.path(), "big.bin", 40 * M, parts);
  for (unsigned workers : {1u, 4u}) {
    const auto r = carve(big, recovery::limits_for(1), workers);
    std::vector<std::uint64_t> offsets;
    for (const auto& i : found(r)) offsets.push_back(i.source_offset);
    EXPECT_EQ(offsets, at) << workers;
    EXPECT_FALSE(r.stopped_early) << workers;
    EXPECT_EQ(r.bytes_scanned, 40 * M);
    ASSERT_EQ(diagnostics(r).size(), 1u);
    EXPECT_EQ(diagnostics(r)[0], "Heap-on-Node candidate funnel over 41943040 bytes: 4 raw signature byte(s); 4 "
                                 "(100.0000%) had a valid client signature; 4 passed the HNHDR check; 4 parsed a page "
                                 "map; 4 produced an item. The structural checks are what keep a one-byte signature "
                                 "from flooding the results.");
  }
  // The workers share one cap.
  recovery::CarveLimits two = recovery::limits_for(1);
  two.max_items = 2;
  const auto capped = carve(big, two, 4);
  EXPECT_EQ(found(capped).size(), 2u);
  EXPECT_TRUE(capped.stopped_early);
  EXPECT_EQ(diagnostics(capped)[0], "Heap-on-Node carve TRUNCATED at the 2 item cap. More heaps were present than "
                                    "were reported; the results below are not the complete set. Re-run with a higher "
                                    "max_items to see the rest.");

  // Small files: nothing before offset 2 is parsed, nothing without 12
  // bytes after it is looked at; max_file_bytes 0 is no cap.
  recovery::CarveLimits no_cap = recovery::limits_for(1);
  no_cap.max_file_bytes = 0;
  Bytes start(12);
  start[0] = 0xEC;
  start[1] = 0xBC;
  const auto at_zero = carve(write_file(tmp.path(), "z.bin", start), no_cap);
  EXPECT_TRUE(found(at_zero).empty());
  EXPECT_EQ(diagnostics(at_zero)[0].substr(0, 120),
            std::string("Heap-on-Node candidate funnel over 12 bytes: 1 raw signature byte(s); 1 (100.0000%) had a "
                        "valid client signature; 0 passed the HNHDR check")
                .substr(0, 120));
  EXPECT_TRUE(carve(write_file(tmp.path(), "ten.bin", Bytes(10, 0xEC))).items.empty());
  EXPECT_EQ(diagnostics(carve(write_file(tmp.path(), "0.bin", {}))),
            std::vector<std::string>{"Heap-on-Node carve DID NOT RUN: source file is zero bytes."});
  platform::CancelFlag cancel;
  cancel.cancel();
  const auto stopped = carve(big, recovery::limits_for(1), 1, &cancel);
  EXPECT_EQ(diagnostics(stopped), std::vector<std::string>{"Heap-on-Node carve STOPPED EARLY at byte 0 of 41943040: "
                                                           "the run was cancelled - from there on the file was NOT "
                                                           "fully examined."});
  EXPECT_TRUE(stopped.stopped_early);
}

TEST(HeapOnNode, EncodedStoresAreSearchedAsTheirHeaderSays) {
  halvoren::testing::TempDir tmp;
  const Bytes heap = build_heap({{kSubject, kSender}});
  Bytes hidden = heap;
  ndb::permute_encode(hidden);
  const std::string permute_note =
      "Store is permute-encrypted (bCryptMethod=1). Permute is a fixed byte-substitution, so this carve searched for "
      "the ENCODED Heap-on-Node signature and decoded each candidate before parsing it - encrypted block bodies were "
      "fully visible to this scan.";
  for (auto [version, at] : {std::pair<std::uint16_t, std::size_t>{23, 513}, {14, 461}}) {
    Bytes b(4096);
    std::memcpy(b.data(), "!BDN", 4);
    ndb::put16(b.data() + 10, version);
    b[at] = 1;
    b.insert(b.end(), hidden.begin(), hidden.end());
    const auto r = carve(write_file(tmp.path(), "p.pst", b));
    ASSERT_EQ(found(r).size(), 1u) << version;
    EXPECT_EQ(found(r)[0].source_offset, 4096u);
    EXPECT_EQ(found(r)[0].fields.subject, "Quarterly numbers due");
    EXPECT_EQ(diagnostics(r).back(), permute_note);
    EXPECT_FALSE(r.stopped_early);
  }
  // A cyclic store whose block B-tree cannot be walked: its two notes.
  Bytes c(8192);
  std::memcpy(c.data(), "!BDN", 4);
  ndb::put16(c.data() + 10, 23);
  c[513] = 2;
  const auto r = carve(write_file(tmp.path(), "c.pst", c));
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(diagnostics(r)[0], "Cyclic store: block B-tree walk was PARTIAL - 1 page(s) skipped (1 unreadable, 0 "
                               "malformed). Blocks under those pages were never decoded or searched.");
  EXPECT_TRUE(diagnostics(r)[1].starts_with("Store is cyclic-encrypted (bCryptMethod=2)."));
  EXPECT_TRUE(r.stopped_early);
  EXPECT_EQ(r.bytes_scanned, c.size());
}

// Ground truth: every message a writer-built store holds is found by its
// subject, sender and time, in the permutation-encoded store as written and
// in a copy re-encoded with the cyclic encoding.
TEST(HeapOnNode, AWriterBuiltStoresMessagesAreFoundByTheirFields) {
  halvoren::testing::TempDir tmp;
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  const auto lost = fx.folder("Lost");
  std::multiset<std::tuple<std::string, std::string, std::uint64_t>> want;
  for (int i = 0; i < 30; ++i) {
    const std::string subject = "Heap message " + std::to_string(i);
    const std::string sender = "Sender " + std::to_string(i % 7);
    const std::uint64_t when = 132000000000000000ull + 10000000ull * static_cast<std::uint64_t>(i);
    fx.message(i % 3 ? inbox : lost, {.subject = subject, .sender_name = sender, .sender_email = "s@x.example",
                                      .delivery_time = when});
    want.insert({subject, sender, when});
  }
  const fs::path store = tmp.path() / "store.pst";
  fx.save(store);
  auto heap_messages = [](const recovery::MethodRun& r) {
    std::multiset<std::tuple<std::string, std::string, std::uint64_t>> got;
    for (const auto& i : found(r))
      if (i.fields.subject && i.fields.subject->starts_with("Heap message "))
        got.insert({std::string(*i.fields.subject), i.fields.from_display.value_or(""),
                    static_cast<std::uint64_t>(i.fields.received_filetime.value_or(0))});
    return got;
  };
  EXPECT_EQ(heap_messages(carve(store)), want);

  // The cyclic copy: every data block decoded and encoded again keyed by
  // its BID, and the header's bCryptMethod set to 2.
  std::ifstream in(store, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const fs::path cyclic = tmp.path() / "cyclic.pst";
  {
    const int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    const auto roots = read_pst_roots(fd, bytes.size());
    ASSERT_TRUE(roots);
    const auto blocks = walk_block_btree(fd, *roots);
    ::close(fd);
    ASSERT_EQ(bytes[513], 1);
    for (const auto& e : blocks.entries) {
      if ((e.bid & 2) != 0 || e.ib + e.cb > bytes.size()) continue;
      std::span<std::uint8_t> b(bytes.data() + e.ib, e.cb);
      ndb::permute_decode(b);
      ndb::cyclic_encode(b, static_cast<std::uint32_t>(e.bid) & ~std::uint32_t{3});
    }
    bytes[513] = 2;
    write_file(tmp.path(), "cyclic.pst", bytes);
  }
  const auto r = carve(cyclic);
  EXPECT_EQ(heap_messages(r), want);
  EXPECT_TRUE(r.stopped_early);
  EXPECT_TRUE(diagnostics(r)[0].starts_with("Store is cyclic-encrypted (bCryptMethod=2)."));
}

// The real archives: each subject of a message pffexport recovers is
// carried by our items at least as often. A stored subject keeps its
// leading prefix marker (U+0001 and a length character), which the peer
// drops: the subjects are compared as the window shows them (tidied).
TEST(HeapOnNode, RealArchivesRecoveredMessagesAreCarvedAtLeastAsOften) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << "no sample archives";
  halvoren::testing::TempDir tmp;
  int checked = 0;
  for (const char* f : {"ost/aspose/SampleOstFile.ost", "pst/aspose/Outlook.pst", "pst/aspose/passwordprotectedPST.pst",
                        "pst/tika/testPST.pst", "pst/pstsdk/sample1.pst", "pst/pstsdk/sample2.pst"}) {
    const fs::path path = *samples / f;
    if (!fs::exists(path)) continue;
    const auto peer_raw = recovery_methods::testing::pffexport_recovered_subjects(path, tmp.path());
    ASSERT_TRUE(peer_raw) << "pffexport did not run on " << f;
    std::multiset<std::string> ours;
    for (const auto& i : found(carve(path, recovery::limits_for(1), 0)))
      if (i.fields.subject) ours.insert(std::string(*i.fields.subject));
    for (const auto& miss : recovery_methods::testing::subject_shortfalls(f, *peer_raw, ours)) ADD_FAILURE() << miss;
    const auto& peer = *peer_raw;
    checked += !peer.empty();
  }
  if (checked == 0) GTEST_SKIP() << "no sample archive with recovered messages";
}

// A carved sender is chosen as a live message's is: the sender's SMTP
// address first, an e-mail address only when it is an internet address;
// 0x1046 is the original message id of a reply, kept as that.
TEST(HeapOnNode, TheSenderIsChosenAsTheLiveReaderChoosesIt) {
  halvoren::testing::TempDir tmp;
  const struct {
    const char* name;
    std::vector<Prop> props;
    std::optional<std::string> sender;
  } cases[] = {
      {"smtp first", {{0x0C1F, 0x001F, utf16("b@x.org")}, {0x5D01, 0x001F, utf16("a@x.org")}}, "a@x.org"},
      {"blank smtp", {{0x5D01, 0x001F, utf16("  ")}, {0x5D02, 0x001F, utf16("rep@x.org")}}, "rep@x.org"},
      {"exchange name", {{0x0C1F, 0x001F, utf16("/o=Corp/cn=jdoe")}}, std::nullopt},
      {"e-mail address", {{0x0065, 0x001F, utf16(" rep@x.org ")}, {0x0C1F, 0x001F, utf16("s@x.org")}}, "rep@x.org"},
      {"original message id", {{0x1046, 0x001F, utf16("<d839e7f7@ex2010.local>")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Prop> props = c.props;
    props.insert(props.begin(), kSubject);
    const auto items = found(carve(write_file(tmp.path(), "s.bin", cat({Bytes(16), build_heap({props})}))));
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].fields.from_smtp, c.sender) << c.name;
  }
  const auto reply = found(carve(write_file(
      tmp.path(), "r.bin", cat({Bytes(16), build_heap({{kSubject, {0x1046, 0x001F, utf16("<d839e7f7@ex2010.local>")}}})}))));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].fields.original_message_id, "<d839e7f7@ex2010.local>");
  EXPECT_EQ(reply[0].note, "HN_PC heap, 2 properties recovered");
}

// Every item the heap-on-node carve and the unallocated-space scrape find in
// the real archives that is also a live message (the same Internet message
// id, or without one the same subject and submit time) carries the sender
// pypff reads from that message, chosen the same way; where the live copies
// of one key disagree nothing is compared.
TEST(HeapOnNode, RealArchivesCarvedSendersEqualTheLiveMessagesAsPypffReadsThem) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::ifstream in(halvoren::testing::source_dir() / "src/recovery_methods/tests/peer_senders.py");
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t compared = 0;
  for (const char* f : {"ost/aspose/SampleOstFile.ost", "pst/aspose/Outlook.pst", "pst/tika/testPST.pst",
                        "pst/pstsdk/sample1.pst", "pst/pstsdk/sample2.pst", "pst/ruby-msg/msgInMsg.pst"}) {
    const fs::path path = *samples / f;
    if (!fs::exists(path)) continue;
    const auto peer = halvoren::testing::python_json(
        script, {path.string(), (halvoren::testing::source_dir() / "src/comm_walk/tests").string()});
    if (!peer) GTEST_SKIP() << "python3-pypff is not available; libpff cross-check skipped";
    std::map<std::string, std::set<std::string>> by_id, by_subject_time;
    for (const auto& m : *peer) {
      const std::string sender = m["sender"];
      if (const std::string id = m["message_id"]; !id.empty()) by_id[id].insert(sender);
      const std::string subject = checkpoints::tidy_recovered_text(m["subject"].get<std::string>());
      if (!subject.empty() && m["submit"].get<std::int64_t>() != 0)
        by_subject_time[subject + "@" + std::to_string(m["submit"].get<std::int64_t>())].insert(sender);
    }
    recovery::RecoveredItemList items = found(carve(path));
    {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      recovery::MethodContext ctx;
      ctx.fd = fd;
      ctx.file_size = fs::file_size(path);
      auto scraped = scrape_unallocated_space(recovery::limits_for(0), ctx);
      ::close(fd);
      ASSERT_TRUE(scraped) << f;
      for (auto& i : found(*scraped)) items.push_back(std::move(i));
    }
    for (const auto& i : items) {
      const std::set<std::string>* live = nullptr;
      if (i.fields.message_id) {
        const auto it = by_id.find(std::string(*i.fields.message_id));
        if (it != by_id.end()) live = &it->second;
      } else if (i.fields.subject && i.fields.sent_filetime) {
        const auto it = by_subject_time.find(checkpoints::tidy_recovered_text(*i.fields.subject) + "@" +
                                             std::to_string(*i.fields.sent_filetime));
        if (it != by_subject_time.end()) live = &it->second;
      }
      if (!live || live->size() != 1) continue;
      // A scrape finding holds what lay near it: only a sender it carved is compared.
      if (i.method == recovery::RecoveryMethod::UnallocatedSpaceScrape && !i.fields.from_smtp) continue;
      ++compared;
      EXPECT_EQ(std::string(i.fields.from_smtp.value_or("")), *live->begin())
          << f << " " << recovery::method_label(i.method) << " item at 0x" << std::hex << i.source_offset << ": "
          << i.fields.subject << " " << i.note;
    }
  }
  if (compared == 0) GTEST_SKIP() << "no carved item of the samples is also a live message";
  EXPECT_GT(compared, 10u);
}
