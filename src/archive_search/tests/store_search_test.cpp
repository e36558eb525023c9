// End-to-end searches of a store written by the PST writer, whose planted
// terms are known, through the product's own path (the coordinator over
// the store stack).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lib/testing/testing.hpp"
#include "pst/messaging/store.hpp"
#include "pst/writer/fixture.hpp"
#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/hit_list.hpp"
#include "src/archive_search/message_tables.hpp"
#include "src/archive_search/modern_ost_search.hpp"
#include "src/archive_search/pst_access.hpp"
#include "src/archive_search/tests/fake_archive.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::archive_search {
namespace {

using NodeSet = std::set<std::uint32_t>;

// 5,000 messages in two folders; the term "zebraword" planted by i % 50:
// 1 subject, 2 plain body ("the Zebraword Marker"), 3 HTML body only,
// 4 To line, 5 Cc line, 6 a Bcc recipient only, 7 an attachment name;
// "quokkaterm" in the subjects of 3 and 7.
struct PlantedStore {
  std::filesystem::path path;
  // Keyed by i % 50, so the keys run from 0 to 49 with 100 messages each; 60 of each hundred lie
  // in Inbox and 40 in Projects.
  std::map<int, NodeSet> by_kind;
  NodeSet all;
  // 150 messages: the 100 of kind 7, and the 50 where i % 100 is 8, whose attachment name lacks
  // the term.
  NodeSet with_attachments;
};

// Built on the first call and then shared by the tests, which must only read it. The directory is
// declared before the store data, so it is destroyed after it and the file stays on disk for as
// long as a test can ask for its path.
const PlantedStore& planted_store() {
  static testing::TempDir dir;
  static PlantedStore s = [] {
    PlantedStore p;
    p.path = dir / "planted.pst";
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    const auto sub = store.folder("Projects", inbox);
    for (int i = 0; i < 5000; ++i) {
      const int kind = i % 50;
      writer::MessageSpec m;
      m.subject = "Message " + std::to_string(i);
      m.sender_name = "Sender " + std::to_string(i % 7);
      m.sender_email = "sender@example.org";
      m.display_to = "Team";
      m.body_text = "ordinary words only";
      m.recipients.push_back({"Team", "team@example.org", 1});
      if (kind == 1) m.subject += " ZebraWord";
      if (kind == 2) m.body_text = "Hello,\nthis has the Zebraword Marker in it.";
      if (kind == 3) {
        // A filled plain body wins over the HTML one, so the default text has to go or the term in
        // the HTML would never be read.
        m.body_text.clear();
        // The space after \xE9 ends the hex escape. The lone byte is é in Windows-1252 but
        // malformed in UTF-8, which the snippet check relies on.
        const std::string html = "<html><body><p>caf\xE9 zebraword</p><style>x</style></body></html>";
        m.body_html = writer::Bytes(html.begin(), html.end());
      }
      // The comma keeps both assignments under the one if. The display line and the recipient row
      // are changed together, so no message has the term in just one of them.
      if (kind == 4) m.display_to = "zebraword Person", m.recipients[0].display_name = "zebraword Person";
      if (kind == 5) m.display_cc = "Zebraword Copy", m.recipients.push_back({"Zebraword Copy", "c@example.org", 2});
      // The last field is the recipient type: 1 for To, 2 for Cc, 3 for Bcc. No display line is
      // set here, so the term stands in the recipient row alone.
      if (kind == 6) m.recipients.push_back({"Hidden", "zebraword@example.org", 3});
      // The second condition gives some messages an attachment without the term, so that having an
      // attachment is not by itself enough for a hit.
      if (kind == 7 || i % 100 == 8) {
        writer::AttachmentSpec a;
        a.file_name = kind == 7 ? "Notes ZEBRAWORD.txt" : "plain.txt";
        a.data = {'x'};
        m.attachments.push_back(std::move(a));
      }
      if (kind == 3 || kind == 7) m.subject += " quokkaterm";
      // The first 3000 messages go to Inbox and the last 2000 to Projects; the scoped search
      // counts on that split.
      const std::uint32_t nid = store.message(i < 3000 ? inbox : sub, m);
      p.all.insert(nid);
      p.by_kind[kind].insert(nid);
      if (!m.attachments.empty()) p.with_attachments.insert(nid);
    }
    store.save(p.path);
    return p;
  }();
  return s;
}

// Joins the ids of several kinds. The kinds do not overlap, so kinds({3, 7}) holds 200 ids. An
// unknown kind throws from at() instead of quietly adding nothing.
NodeSet kinds(std::initializer_list<int> ks) {
  NodeSet out;
  for (int k : ks) out.insert(planted_store().by_kind.at(k).begin(), planted_store().by_kind.at(k).end());
  return out;
}

// What one run sent, with the hits in order of arrival. After a failed run, finished keeps its
// defaults and failed holds the text.
struct SearchRun {
  std::vector<SearchHit> hits;
  SearchFinished finished;
  std::vector<std::string> failed;
};

// Runs a whole search on the calling thread and reads its events only after it has returned. The
// tweak is applied last, so it can override any field set here, such as the scope or the per-item
// hook.
SearchRun search(const std::vector<std::string>& terms, QuerySyntax mode, unsigned processors, bool all_words = false,
           std::function<void(SearchRequest&)> tweak = {}) {
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  SearchRequest r;
  r.options.mode = mode;
  r.events = tx;
  r.terms = terms;
  r.all_words = all_words;
  r.archive = pst_archive_access_path(planted_store().path);
  r.processors = processors;
  if (tweak) tweak(r);
  run_archive_search(std::move(r));
  tx.reset();
  SearchRun out;
  // Finished and failed events are counted together: a run must end with exactly one of them,
  // whichever it is.
  int finals = 0;
  for (auto& e : test::drain(rx)) {
    if (auto* b = std::get_if<SearchBatch>(&e)) {
      EXPECT_LE(b->hits.size(), kBatchHits);
      out.hits.insert(out.hits.end(), b->hits.begin(), b->hits.end());
    } else if (auto* f = std::get_if<SearchFinished>(&e)) {
      out.finished = *f;
      ++finals;
    } else if (auto* x = std::get_if<SearchFailed>(&e)) {
      out.failed.push_back(x->text);
      ++finals;
    }
  }
  EXPECT_EQ(finals, 1);
  return out;
}

// Collects the ids and fails on a repeated one. A plain set would hide a message reported twice,
// for instance by a slice scanned again after its worker died.
NodeSet ids_of(const SearchRun& r) {
  NodeSet s;
  for (const auto& h : r.hits) EXPECT_TRUE(s.insert(h.node_id).second) << "hit twice: " << h.node_id;
  return s;
}

TEST(StoreSearch, EveryModeFindsExactlyThePlantedSet) {
  const PlantedStore& store = planted_store();
  // Taken before the first search and compared after the last one, so a change that any of the
  // runs makes to the store file shows up.
  testing::EvidenceSnapshot snap = testing::EvidenceSnapshot::take(store.path);
  NodeSet not_attached;
  std::set_difference(store.all.begin(), store.all.end(), store.with_attachments.begin(), store.with_attachments.end(),
                      std::inserter(not_attached, not_attached.end()));
  // Kind 6 is missing on purpose: a term found only in a Bcc recipient is no hit for a plain
  // search, only for a bcc: query.
  NodeSet zebra_any = kinds({1, 2, 3, 4, 5, 7});
  NodeSet zebra_no_attachment;
  // Leaves 500 of the 600 ids, since kind 7 is the only one of these kinds with attachments.
  std::set_intersection(zebra_any.begin(), zebra_any.end(), not_attached.begin(), not_attached.end(),
                        std::inserter(zebra_no_attachment, zebra_no_attachment.end()));
  struct Case {
    std::string name;
    std::vector<std::string> terms;
    QuerySyntax mode;
    bool all_words;
    NodeSet want;
  };
  // The "all" case shows that the words may stand in different parts of a message: kind 3 has one
  // in its HTML body and the other in its subject. The phrase case has outer spaces and another
  // letter case than the text, and neither may prevent the match.
  const std::vector<Case> cases = {
      {"any", {"zebraword"}, QuerySyntax::Keywords, false, zebra_any},
      {"all", {"ZEBRAWORD", "quokkaterm"}, QuerySyntax::Keywords, true, kinds({3, 7})},
      {"phrase", {" zebraword marker "}, QuerySyntax::Phrase, false, kinds({2})},
      {"regex", {"zebra\\w+d"}, QuerySyntax::Regex, false, zebra_any},
      {"query bcc", {"bcc:zebraword"}, QuerySyntax::Advanced, false, kinds({6})},
      {"query not", {"zebraword AND NOT has:attachment"}, QuerySyntax::Advanced, false, zebra_no_attachment},
      {"query fields", {"subject:zebraword OR attachment:zebraword"}, QuerySyntax::Advanced, false, kinds({1, 7})},
  };
  // The same expectations hold for each worker count, so splitting the work may change neither the
  // hits nor the totals.
  for (unsigned processors : {0u, 2u, 8u}) {
    for (const auto& c : cases) {
      SearchRun r = search(c.terms, c.mode, processors, c.all_words);
      EXPECT_TRUE(r.failed.empty()) << c.name;
      EXPECT_EQ(ids_of(r), c.want) << c.name << " with " << processors;
      EXPECT_EQ(r.finished.hits, c.want.size()) << c.name;
      // Counts messages read, not messages that matched, so it is the same for each query.
      EXPECT_EQ(r.finished.checked, 5000u) << c.name;
      EXPECT_EQ(r.finished.unread, 0u);
      EXPECT_FALSE(r.finished.limit_reached);
    }
  }
  // Badges, folders and snippets of the any-word search.
  SearchRun r = search({"zebraword"}, QuerySyntax::Keywords, 8);
  // The pointers lead into r.hits, so that vector must not change while the map is in use.
  std::map<std::uint32_t, const SearchHit*> by_id;
  for (const auto& h : r.hits) by_id[h.node_id] = &h;
  const std::pair<int, HitBadge> badge_of[] = {{1, HitBadge::Subject}, {2, HitBadge::Body}, {3, HitBadge::Body},
                                               {4, HitBadge::FromTo},  {5, HitBadge::FromTo}, {7, HitBadge::Attach}};
  // Uses ASSERT so that a wrong badge stops at the first message instead of repeating for
  // hundreds.
  for (auto [kind, badge] : badge_of)
    for (auto nid : store.by_kind.at(kind)) ASSERT_EQ(by_id.at(nid)->badge, badge) << kind;
  const SearchHit& body_hit = *by_id.at(*store.by_kind.at(2).begin());
  // The line break after "Hello," has become a space, so the snippet is a single line.
  EXPECT_EQ(body_hit.snippet, "Hello, this has the Zebraword Marker in it.");
  // The term is given as it was typed in the query, not as the message spells it.
  EXPECT_EQ(body_hit.term, "zebraword");
  EXPECT_EQ(body_hit.folder, "Inbox");
  const std::uint64_t inbox_ref = body_hit.folder_ref;
  EXPECT_EQ(by_id.at(*store.by_kind.at(7).begin())->snippet, "attachment: Notes ZEBRAWORD.txt");
  // The HTML bytes carry no code page: read as UTF-8, the byte 0xE9 is not one.
  EXPECT_EQ(by_id.at(*store.by_kind.at(3).begin())->snippet, "caf\xEF\xBF\xBD zebraword");
  // The largest id of kind 1 is taken as its last message, i = 4951, which is past 3000 and so in
  // Projects. This relies on the writer handing out rising ids.
  EXPECT_EQ(by_id.at(*store.by_kind.at(1).rbegin())->folder, "Projects");
  const std::uint64_t projects_ref = by_id.at(*store.by_kind.at(1).rbegin())->folder_ref;
  EXPECT_EQ(projects_ref, inbox_ref + 1);  // its sub-folder, next in the walk
  // Scope: only that folder.
  SearchRun scoped = search({"zebraword"}, QuerySyntax::Keywords, 8, false,
                            [&](SearchRequest& q) { q.options.scope = projects_ref; });
  EXPECT_EQ(scoped.finished.checked, 2000u);
  snap.expect_unchanged();
}

// The four modes and the query language over the planted store.
struct ModeCase {
  std::vector<std::string> terms;
  QuerySyntax mode;
  bool all_words;
};
// Shared by the two tests below, so that both cover the same queries. In the second regex, \d+7
// needs a digit before the 7: "Message 17" matches, "Message 7" does not.
const std::vector<ModeCase>& mode_cases() {
  static const std::vector<ModeCase> cases = {
      {{"zebraword", "quokkaterm"}, QuerySyntax::Keywords, false},
      {{"ZEBRAWORD", "quokkaterm"}, QuerySyntax::Keywords, true},
      {{" zebraword marker "}, QuerySyntax::Phrase, false},
      {{"zebra\\w+d", "mess\\w+ \\d+7"}, QuerySyntax::Regex, false},
      {{"(subject:zebraword OR body:marker) AND NOT folder:projects"}, QuerySyntax::Advanced, false},
      {{"to:zebraword OR cc:zebraword OR bcc:zebraword OR attachment:notes*"}, QuerySyntax::Advanced, false},
  };
  return cases;
}

// One worker and eight find the very same hit records in every mode and in
// the query language (the order of arrival aside).
TEST(StoreSearch, OneWorkerAndEightGiveTheSameHits) {
  const std::vector<ModeCase>& cases = mode_cases();
  // Takes its argument by value, so the run keeps its own order. Each message gives at most one
  // hit, so the node id alone settles the order.
  auto sorted = [](std::vector<SearchHit> hits) {
    std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.node_id < b.node_id; });
    return hits;
  };
  for (const auto& c : cases) {
    const SearchRun one = search(c.terms, c.mode, 0, c.all_words);
    const SearchRun eight = search(c.terms, c.mode, 8, c.all_words);
    // Without this, two searches that both found nothing would pass as equal.
    EXPECT_FALSE(one.hits.empty()) << c.terms.front();
    EXPECT_EQ(sorted(one.hits), sorted(eight.hits)) << c.terms.front();
    EXPECT_EQ(one.finished.checked, eight.finished.checked);
  }
}

// A kept list holds 32 bytes a hit; the SearchHits it gives for a range,
// made again from the messages, equal what the searches sent.
TEST(StoreSearch, KeptHitsAreMadeAgainEqual) {
  // A new or wider field in CompactHit stops the build here, before the memory cost of a long list
  // grows unnoticed.
  static_assert(sizeof(CompactHit) == 32);
  const PlantedStore& store = planted_store();
  const std::vector<ModeCase>& cases = mode_cases();
  for (const auto& c : cases) {
    const SearchRun run = search(c.terms, c.mode, 8, c.all_words);
    ASSERT_FALSE(run.hits.empty()) << c.terms.front();
    HitList list;
    list.add(run.hits);
    ASSERT_EQ(list.size(), run.hits.size());
    // The list gets a reader opened after the search has ended, which is then handed over to the
    // hit reader.
    auto reader = pst_archive_access_path(store.path)->open();
    ASSERT_TRUE(reader);
    auto again = archive_hit_reader(std::move(*reader));
    // Compared unsorted: the list must also keep the order in which the hits were added.
    EXPECT_EQ(list.hits(0, list.size(), *again), run.hits) << c.terms.front();
    // A range is the same slice.
    const std::size_t from = run.hits.size() / 3, to = from + 7;
    // The phrase case has the fewest hits, 100, so its slice is 33 to 40. The min keeps the
    // expected side within bounds should a case ever have fewer.
    EXPECT_EQ(list.hits(from, to, *again),
              std::vector<SearchHit>(run.hits.begin() + from, run.hits.begin() + std::min(to, run.hits.size())));
  }
  // The newer layout's worker: the texts of its rows.
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  ModernOstSearchRequest r;
  r.events = tx;
  r.terms = {"zebraword"};
  r.archive = pst_archive_access_path(store.path);
  modern_ost_search_worker(std::move(r));
  tx.reset();
  std::vector<SearchHit> sent;
  for (auto& e : test::drain(rx))
    if (auto* b = std::get_if<SearchBatch>(&e)) sent.insert(sent.end(), b->hits.begin(), b->hits.end());
  ASSERT_FALSE(sent.empty());
  HitList list;
  list.add(sent);
  auto reader = pst_archive_access_path(store.path)->open();
  ASSERT_TRUE(reader);
  // Hits of this worker need their own reader: its texts come from table rows, and
  // archive_hit_reader is used only for those of the coordinator.
  auto again = modern_hit_reader(std::move(*reader));
  EXPECT_EQ(list.hits(0, list.size(), *again), sent);
}

// There are 1200 matching messages for a cap of 1000, so several workers together must stop at the
// cap without going over or falling short.
TEST(StoreSearch, CapStopsAtExactlyTheCap) {
  static testing::TempDir dir;
  const auto path = dir / "cap.pst";
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  for (int i = 0; i < 1200; ++i) store.message(inbox, {.subject = "capword " + std::to_string(i)});
  store.save(path);
  for (unsigned processors : {0u, 2u, 8u}) {
    auto [tx, rx] = platform::make_channel<SearchEvent>();
    SearchRequest r;
    r.events = tx;
    r.terms = {"capword"};
    r.archive = pst_archive_access_path(path);
    r.processors = processors;
    r.hit_cap = 1000;
    run_archive_search(std::move(r));
    tx.reset();
    std::set<std::uint32_t> ids;
    std::optional<SearchFinished> fin;
    for (auto& e : test::drain(rx)) {
      if (auto* b = std::get_if<SearchBatch>(&e)) {
        // The ids are checked for repeats, because a duplicate could otherwise fill the cap in
        // place of a real hit.
        for (auto& h : b->hits) EXPECT_TRUE(ids.insert(h.node_id).second);
      }
      if (auto* f = std::get_if<SearchFinished>(&e)) fin = *f;
    }
    ASSERT_TRUE(fin);
    EXPECT_EQ(ids.size(), 1000u) << processors;
    EXPECT_EQ(fin->hits, 1000u);
    EXPECT_TRUE(fin->limit_reached);
    // Only an upper bound: the test does not fix how many messages have been read when the cap is
    // reached.
    EXPECT_LE(fin->checked, 1200u);
  }
}

TEST(StoreSearch, AWorkerKilledMidwayLosesNothing) {
  const PlantedStore& store = planted_store();
  const NodeSet want = kinds({1, 2, 3, 4, 5, 7});
  for (unsigned processors : {2u, 8u}) {
    // Atomic because the hook is called from the workers. The exchange lets just one call throw,
    // even if the worker comes back for more items.
    std::atomic<bool> killed{false};
    SearchRun r = search({"zebraword"}, QuerySyntax::Keywords, processors, false, [&](SearchRequest& q) {
      q.before_item = [&killed](std::size_t worker, std::size_t item) {
        (void)item;
        // Worker 1 is the highest index that exists with two processors, so the same hook serves
        // both counts.
        if (worker == 1 && !killed.exchange(true)) throw std::runtime_error("worker killed");
      };
    });
    (void)store;
    // Shows that the throw did happen; otherwise the checks below would pass on an undisturbed
    // run.
    EXPECT_TRUE(killed.load());
    EXPECT_EQ(ids_of(r), want);
    // Work taken over from the dead worker is counted once, neither dropped nor added twice.
    EXPECT_EQ(r.finished.checked, 5000u);
    EXPECT_TRUE(r.finished.skipped_folders.empty());
  }
  // Killed at its 100th item: the rest of its slice is scanned after the join.
  std::atomic<int> seen{0};
  SearchRun r = search({"zebraword"}, QuerySyntax::Keywords, 8, false, [&](SearchRequest& q) {
    q.before_item = [&seen](std::size_t worker, std::size_t) {
      // fetch_add returns the old value, so 99 means the 100th item. The worker test comes first,
      // which keeps the items of other workers out of the count.
      if (worker == 3 && seen.fetch_add(1) == 99) throw std::runtime_error("worker killed");
    };
  });
  const NodeSet got = ids_of(r);
  std::vector<std::uint32_t> missing, extra;
  // Differences in both directions give two short counts on failure instead of two printed sets of
  // 600 ids. set_difference needs sorted input, which the sets provide.
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty() && extra.empty()) << missing.size() << " missing, " << extra.size() << " extra";
  EXPECT_EQ(r.finished.checked, 5000u);
}

// The evidence file's own descriptor backs the search (each reader over a
// duplicate of it), started as a job of the board for its evidence
// generation; the board lists it while it runs and cancels it with that
// evidence.
TEST(StoreSearch, OverTheOpenEvidenceFileAsABoardJob) {
  const PlantedStore& store = planted_store();
  auto file = evidence::EvidenceFile::open(store.path);
  ASSERT_TRUE(file);
  shell::JobBoard board;
  {
    // Cancelled by its evidence closing before it starts: it ends at once
    // with its final event and reads nothing.
    auto [tx, rx] = platform::make_channel<SearchEvent>();
    // Holds the workers at their first item until the cancel has been asked for, so the search
    // cannot finish first. The hook refers to this local, so the job must have ended before the
    // block does.
    std::atomic<bool> go{false};
    SearchRequest r;
    r.events = tx;
    r.terms = {"zebraword"};
    r.archive = pst_archive_access(*file, browser::StoreKind::Unicode);
    r.before_item = [&go](std::size_t, std::size_t) {
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    tx.reset();
    // The returned flag is the one the board sets, which is how cancelling generation 41 becomes
    // visible through it below.
    const platform::CancelFlag cancel = spawn_search_coordinator(board, 41, std::move(r));
    ASSERT_EQ(board.running().size(), 1u);
    EXPECT_EQ(board.running()[0].feature, "search");
    EXPECT_EQ(board.running()[0].generation, 41u);
    EXPECT_EQ(board.cancel_generation(41), 1u);
    EXPECT_TRUE(cancel.cancelled());
    // Opened only after the cancel, as a worker waiting in the hook could not end otherwise and
    // wait_all would run into its limit.
    go.store(true);
    ASSERT_TRUE(board.wait_all(std::chrono::seconds(60)));
    std::optional<SearchFinished> fin;
    for (auto& e : test::drain(rx))
      if (auto* f = std::get_if<SearchFinished>(&e)) fin = *f;
    // A cancelled search still owes its final event; a listener would otherwise wait for it in
    // vain.
    ASSERT_TRUE(fin);
    EXPECT_LT(fin->checked, 5000u);
  }
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  SearchRequest r;
  r.events = tx;
  r.terms = {"zebraword"};
  r.archive = pst_archive_access(*file, browser::StoreKind::Unicode);
  // Our own sender has to go before the loop below, which ends only when the channel is closed.
  tx.reset();
  // A new generation on the same board: the cancel of 41 must not reach this job.
  spawn_search_coordinator(board, 42, std::move(r));
  NodeSet ids;
  std::optional<SearchFinished> fin;
  // Polls while the job runs on another thread. Closed is tested before empty, because an ended
  // channel has no value either and would otherwise be waited on forever.
  while (true) {
    auto v = rx.try_recv();
    if (v.closed()) break;
    if (!v.has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (auto* b = std::get_if<SearchBatch>(&*v.value))
      for (auto& h : b->hits) ids.insert(h.node_id);
    if (auto* f = std::get_if<SearchFinished>(&*v.value)) fin = *f;
  }
  ASSERT_TRUE(fin);
  EXPECT_EQ(ids, kinds({1, 2, 3, 4, 5, 7}));
}

// Runs the worker directly, without the coordinator. Kind 7 is still found by its attachment name,
// while kind 6 stays out as in a plain search.
TEST(StoreSearch, NewerLayoutWorkerOverTheStoreStack) {
  const PlantedStore& store = planted_store();
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  ModernOstSearchRequest r;
  r.events = tx;
  r.terms = {"zebraword"};
  r.archive = pst_archive_access_path(store.path);
  modern_ost_search_worker(std::move(r));
  tx.reset();
  NodeSet ids;
  std::optional<SearchFinished> fin;
  for (auto& e : test::drain(rx)) {
    if (auto* b = std::get_if<SearchBatch>(&e))
      for (auto& h : b->hits) ids.insert(h.node_id);
    if (auto* f = std::get_if<SearchFinished>(&e)) fin = *f;
  }
  ASSERT_TRUE(fin);
  // The people tested are the sender and the To line (no Cc line).
  EXPECT_EQ(ids, kinds({1, 2, 3, 4, 7}));
  // Messages that cannot match, such as those of kind 5, still count as checked.
  EXPECT_EQ(fin->checked, 5000u);
}

TEST(SearchBodyText, SourcesAndCodePages) {
  using ltp::PropertyValue;
  // The entity is doubly escaped: decoded once, &amp;lt; gives the text &lt;, and a second
  // decoding would wrongly give a bare "<". Each tag leaves a space, hence the spaces at both ends
  // of the result.
  const std::string html = "<p>caf\xE9 &amp;lt;</p>";
  ltp::PropertyMap p;
  p.emplace(0x1013, PropertyValue::binary(ltp::Bytes(html.begin(), html.end())));
  p.emplace(0x3FDE, PropertyValue::integer32(1252));
  // With code page 1252 the byte 0xE9 is é, which is C3 A9 in UTF-8.
  EXPECT_EQ(search_body_text(p), " caf\xC3\xA9 &lt; ");
  p.erase(0x3FDE);  // no code page: the bytes are read as UTF-8
  EXPECT_EQ(search_body_text(p), " caf\xEF\xBF\xBD &lt; ");
  // An empty plain body gives way to the HTML one; a plain body wins.
  p.emplace(0x1000, PropertyValue::unicode(u""));
  EXPECT_EQ(search_body_text(p), " caf\xEF\xBF\xBD &lt; ");
  // The empty body is removed first, so that the next one can be put under the same key.
  p.erase(0x1000);
  // 8-bit text without a declared code page is Windows-1252: 0x80 is the euro sign.
  p.emplace(0x1000, PropertyValue::string8(ltp::Bytes{'1', '0', 0x80}));
  // The HTML body is still in the map, so this result also shows that a filled plain body is
  // preferred.
  EXPECT_EQ(search_body_text(p), "10\xE2\x82\xAC");
  EXPECT_EQ(search_body_text({}), "");
}

TEST(StoreSearch, AttachmentNamesAndRecipientTexts) {
  const PlantedStore& store = planted_store();
  auto opened = messaging::open_store_at(store.path);
  ASSERT_TRUE(opened);
  auto names = read_message_attachment_names(**opened, *store.by_kind.at(7).begin());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"Notes ZEBRAWORD.txt"});
  // A message without attachments is a success with an empty list, whereas the unknown node
  // further down is a failure; callers can tell the two apart.
  auto none = read_message_attachment_names(**opened, *store.by_kind.at(1).begin());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(read_message_attachment_names(**opened, 0x7FFFFFE4));
  // The message is opened by an entry id, built from the store's own properties and the node id.
  auto id = messaging::make_store_entry_id((*opened)->store_properties(), messaging::NodeId{*store.by_kind.at(6).begin()});
  auto m = (*opened)->store_open_message(*id);
  ASSERT_TRUE(m);
  // Asks for type 3, Bcc, and gets the name followed by the address. The To recipient "Team" of
  // the same message must not appear.
  auto bcc = collect_recipient_texts(**m, 3);
  EXPECT_EQ(bcc, (std::vector<std::string>{"Hidden", "zebraword@example.org"}));
  // The message has no Cc recipient, so asking for type 2 gives an empty list.
  EXPECT_EQ(collect_recipient_texts(**m, 2).size(), 0u);
}

}  // namespace
}  // namespace halvoren::archive_search
