// The quick metadata index over an archive's folder rows (a writer-built
// store and an in-memory source for the cap and the cancel boundary) and
// the quick search over several indexes: terms, modes, the field credited,
// the refused query fields, dates, excluded archives and the result limit.
#include <gtest/gtest.h>

#include <map>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/archive_search/keyword_input.hpp"
#include "src/archive_search/message_test.hpp"
#include "src/archive_search/quick_search.hpp"
#include "src/archive_search/text_fold.hpp"
#include "src/evidence/context/sources.hpp"

namespace halvoren::archive_search {
namespace {

namespace fs = std::filesystem;

// An archive of folders of rows held in memory; `on_row` sees every row
// handed out (the cancel test raises the flag there).
class RowsSource final : public evidence::EvidenceSource {
 public:
  RowsSource(std::vector<std::vector<evidence::SourceRow>> rows, std::function<void(std::size_t)> on_row = {})
      : rows_(std::move(rows)), on_row_(std::move(on_row)) {
    for (std::size_t i = 0; i < rows_.size(); ++i) folders_.push_back({"F" + std::to_string(i), 0, i});
  }
  evidence::SourceKind kind() const override { return evidence::SourceKind::PstStore; }
  const evidence::SourceTop& top_folder() const override { return top_; }
  const std::vector<evidence::SourceFolder>& folders() const override { return folders_; }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t folder) override {
    struct Rows final : evidence::SourceRows {
      RowsSource* self;
      std::size_t folder, at = 0;
      evidence::SourceRowBatch next(std::size_t max) override {
        evidence::SourceRowBatch b;
        const auto& all = self->rows_[folder];
        while (at < all.size() && b.rows.size() < max) {
          if (self->on_row_) self->on_row_(++self->handed_);
          b.rows.push_back(all[at++]);
        }
        b.done = at == all.size();
        return b;
      }
    };
    auto r = std::make_unique<Rows>();
    r->self = this;
    r->folder = folder;
    return r;
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t) override {
    return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "no"}}));
  }
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t,
                                                                                     std::size_t) override {
    return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "no"}}));
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t,
                                                                                            std::size_t) override {
    return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "no"}}));
  }

 private:
  std::vector<std::vector<evidence::SourceRow>> rows_;
  std::function<void(std::size_t)> on_row_;
  std::size_t handed_ = 0;
  evidence::SourceTop top_{"Top", 1};
  std::vector<evidence::SourceFolder> folders_;
};

std::vector<evidence::SourceRow> numbered_rows(std::size_t n, std::uint64_t first_id = 1) {
  std::vector<evidence::SourceRow> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].id = first_id + i;
    out[i].subject = "m" + std::to_string(i);
  }
  return out;
}

struct Built {
  std::vector<QuickIndexEvent> events;
  const CrossArchive* done() const {
    return events.empty() ? nullptr : std::get_if<CrossArchive>(&events.back());
  }
  std::string failure() const {
    const auto* e = events.empty() ? nullptr : std::get_if<QuickIndexError>(&events.back());
    return e ? e->text() : std::string();
  }
  std::vector<std::string> progress_texts() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (const auto* p = std::get_if<QuickIndexProgress>(&e)) out.push_back(p->text);
    return out;
  }
};
Built build(const fs::path& path, const evidence::SourceOpener& open, platform::CancelFlag cancel = {},
            std::size_t cap = kQuickIndexCap) {
  Built b;
  build_quick_index(path, open, [&b](QuickIndexEvent e) { b.events.push_back(std::move(e)); }, cancel, cap);
  return b;
}

evidence::SourceOpener opener(std::vector<std::vector<evidence::SourceRow>> rows,
                              std::function<void(std::size_t)> on_row = {}) {
  return [rows, on_row]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
    return std::make_unique<RowsSource>(rows, on_row);
  };
}

}  // namespace

// A writer-built store: its four columns, the folder pane's folder
// positions, the prefix marker.
TEST(QuickIndex, AStoreIndexedFromItsFolderRows) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  const auto sent = store.folder("Sent");
  writer::MessageSpec a;
  a.subject = std::string("\x01\x05") + "Budget";
  a.sender_name = "Ann ÉCLAIR";
  a.display_to = "Bo Target";
  a.delivery_time = 133000000000000000ull;
  const auto a_id = store.message(inbox, a);
  writer::MessageSpec b;
  b.subject = "no time";
  const auto b_id = store.message(sent, b);
  store.save(dir / "a.pst");
  const fs::path p = dir / "a.pst";
  const Built built = build(p, [p] { return evidence::open_store_source([p] { return browser::open_pst_store(p); }); });
  ASSERT_TRUE(built.done()) << built.failure();
  const CrossArchive& ar = *built.done();
  EXPECT_EQ(ar.name, "a.pst");
  EXPECT_EQ(ar.path, p);
  EXPECT_GT(ar.indexed_at, 0);
  auto src = evidence::open_store_source([p] { return browser::open_pst_store(p); });
  ASSERT_TRUE(src);
  std::map<std::uint64_t, const QuickIndexEntry*> by_id;
  for (const auto& e : ar.entries) by_id[e.node_id] = &e;
  ASSERT_TRUE(by_id.contains(a_id) && by_id.contains(b_id));
  const QuickIndexEntry& ea = *by_id[a_id];
  EXPECT_EQ(ea.subject, "Budget");
  EXPECT_EQ(ea.subject_lower, "budget");
  EXPECT_EQ(ea.sender, "Ann ÉCLAIR");
  EXPECT_EQ(ea.sender_lower, "ann éclair");
  EXPECT_EQ(ea.display_to_lower, "bo target");
  EXPECT_EQ(ea.received, 133000000000000000);
  EXPECT_EQ(ea.folder, "Inbox");
  EXPECT_EQ((*src)->folders()[ea.folder_index].name, "Inbox");
  EXPECT_EQ((*src)->folders()[by_id[b_id]->folder_index].name, "Sent");
  EXPECT_TRUE(ar.skipped_folders.empty());
}

TEST(QuickIndex, NamesPrefixMarkersAndFailures) {
  EXPECT_EQ(cross_archive_name("/x/y/Box.ost"), "Box.ost");
  EXPECT_EQ(cross_archive_name("/"), "(unnamed pst)");
  EXPECT_EQ(cross_archive_name(fs::path("/x/\xff\xfe.pst")), "(unnamed pst)");
  EXPECT_EQ(without_prefix_marker("\x01\x05word"), "word");
  EXPECT_EQ(without_prefix_marker("\x01"), "");
  EXPECT_EQ(without_prefix_marker("plain"), "plain");
  const Built failed = build("/nowhere.pst", [] {
    return std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError>(std::unexpected(
        evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "bad header"}})));
  });
  EXPECT_EQ(failed.events.size(), 1u);
  EXPECT_TRUE(failed.failure().starts_with("open failed: ")) << failed.failure();
  const Built empty = build("/e.pst", opener({}));
  ASSERT_TRUE(empty.done());
  EXPECT_TRUE(empty.done()->entries.empty());
  EXPECT_TRUE(empty.done()->skipped_folders.empty());
}

// The cap reached exactly where a folder ends: the truncation text for
// that folder, no further folder, Done with the cap's entries.
TEST(QuickIndex, TheCapAtTheEndOfAFolderAndTheCancelBoundary) {
  const std::size_t cap = 3000;
  const Built capped = build("/c.pst", opener({numbered_rows(1000), numbered_rows(2000, 5000), numbered_rows(10, 9000)}),
                             {}, cap);
  ASSERT_TRUE(capped.done()) << capped.failure();
  EXPECT_EQ(capped.done()->entries.size(), cap);
  EXPECT_EQ(capped.done()->entries.back().received, 0);  // a row without a time
  const auto texts = capped.progress_texts();
  EXPECT_EQ(texts.back(), "F1 (truncated at 3000 msgs)");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "F2"), 0);
  // Count-driven progress: every 500 entries.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "F0"), 1 + 2);
  // The flag raised while the 10th row of the first folder is read: the
  // build goes on to the next multiple of 1,024 entries and ends there.
  platform::CancelFlag cancel;
  std::size_t rows_seen = 0;
  const Built stopped = build("/s.pst", opener({numbered_rows(5000)}, [&](std::size_t n) {
                                rows_seen = n;
                                if (n == 10) cancel.cancel();
                              }),
                              cancel);
  EXPECT_EQ(stopped.failure(), "cancelled");
  for (const auto& e : stopped.events) EXPECT_FALSE(std::holds_alternative<CrossArchive>(e));
  EXPECT_GE(rows_seen, 1024u);
  EXPECT_LE(rows_seen, 2048u);
}

namespace {

QuickIndexEntry entry(std::string subject, std::string sender, std::string to, std::int64_t received,
                      std::uint64_t id, std::string folder = "Inbox") {
  QuickIndexEntry e;
  e.folder = std::move(folder);
  e.subject = subject;
  e.sender = sender;
  e.subject_lower = fold_text(subject);
  e.sender_lower = fold_text(sender);
  e.display_to_lower = fold_text(to);
  e.received = received;
  e.node_id = id;
  return e;
}

CrossArchive archive_of(std::string name, std::vector<QuickIndexEntry> entries) {
  CrossArchive a;
  a.path = "/cases/" + name;
  a.name = name;
  a.entries = std::move(entries);
  return a;
}

QuickSearchInput input_of(std::string text, MatchMode mode) {
  KeywordInput k;
  k.text = std::move(text);
  set_match_mode(k, mode);
  return {collect_search_terms(k), k.syntax, k.all_words};
}

// 2025-01-31 23:59 UTC as a FILETIME.
constexpr std::int64_t kJan31Late = (1738367940ll + 11644473600ll) * 10000000ll;

}  // namespace

TEST(QuickSearch, ModesFieldsAndQueries) {
  EXPECT_EQ(split_search_terms("Smith, jones  smith", false), (std::vector<std::string>{"Smith", "jones"}));
  EXPECT_EQ(filetime_to_ymd(116444736000000000), "1970-01-01");
  EXPECT_EQ(filetime_to_ymd(0), "");
  const std::vector<CrossArchive> archives = {
      archive_of("a.pst", {entry("Budget for smith", "Smith Sender", "", 300, 1),
                           entry("Budget review", "Alice", "Carol", 200, 2),
                           entry("late one", "Zed", "", kJan31Late, 3),
                           entry("no time", "Zed", "", 0, 4, "Sent"),
                           entry("to only", "Zed", "Smithers", 100, 5)}),
      archive_of("b.pst", {entry("smith too", "x", "", 50, 7)})};
  struct Case {
    const char* text;
    MatchMode mode;
    std::vector<std::string> excluded;
    std::vector<std::string> want;  // "archive:node:FIELD:term", newest first
  };
  const std::vector<Case> cases = {
      // Subject and sender both hold the term: once, as SUBJ; the term as typed.
      {"SMITH", MatchMode::AnyWords, {}, {"a.pst:1:SUBJ:SMITH", "a.pst:5:TO:SMITH", "b.pst:7:SUBJ:SMITH"}},
      {"alice budget", MatchMode::AllWords, {}, {"a.pst:2:SUBJ:budget"}},
      {"smith", MatchMode::AnyWords, {"/cases/b.pst"}, {"a.pst:1:SUBJ:smith", "a.pst:5:TO:smith"}},
      {"from:alice", MatchMode::AdvancedQuery, {}, {"a.pst:2:QUERY:from:alice"}},
      {"date:[2025-01-01 TO 2025-01-31]", MatchMode::AdvancedQuery, {}, {"a.pst:3:QUERY:date:[2025-01-01 TO 2025-01-31]"}},
      {"folder:sent", MatchMode::AdvancedQuery, {}, {"a.pst:4:QUERY:folder:sent"}},
      {"review", MatchMode::ExactPhrase, {}, {"a.pst:2:SUBJ:review"}},
      {"^budget", MatchMode::RegularExpression, {}, {"a.pst:1:SUBJ:^budget", "a.pst:2:SUBJ:^budget"}},
      {"   ", MatchMode::AnyWords, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> excluded(c.excluded.begin(), c.excluded.end());
    auto r = run_quick_search(archives, excluded, input_of(c.text, c.mode));
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    std::vector<std::string> got;
    for (const auto& h : *r)
      got.push_back(h.archive_name + ":" + std::to_string(h.node_id) + ":" +
                    std::string(cross_match_label(h.matched_field)) + ":" + h.matched_term);
    EXPECT_EQ(got, c.want) << c.text;
  }
  // Fields the index has not are refused before anything is searched.
  for (const char* q : {"cc:alice", "body:x", "bcc:x", "attachment:x", "has:attachment"}) {
    auto r = run_quick_search(archives, {}, input_of(q, MatchMode::AdvancedQuery));
    ASSERT_FALSE(r) << q;
    EXPECT_TRUE(r.error().starts_with("Choose Search full messages for this query;")) << r.error();
  }
  auto bad = run_quick_search(archives, {}, input_of("(", MatchMode::RegularExpression));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid search query - NOTHING was searched: ")) << bad.error();
}

TEST(QuickSearch, SixThousandMatchesGiveTheNewestFiveThousand) {
  std::vector<QuickIndexEntry> many;
  for (std::uint64_t i = 0; i < 6000; ++i) many.push_back(entry("hit", "", "", static_cast<std::int64_t>(i * 7 % 6000), i));
  auto r = run_quick_search({archive_of("m.pst", many)}, {}, input_of("hit", MatchMode::AnyWords));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), kQuickSearchLimit);
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end(),
                             [](const CrossSearchHit& a, const CrossSearchHit& b) { return a.received > b.received; }));
  // The search stops at the 5,000th hit in index order, then sorts those.
  std::set<std::uint64_t> ids;
  for (const auto& h : *r) ids.insert(h.node_id);
  EXPECT_EQ(*ids.rbegin(), 4999u);
}

}  // namespace halvoren::archive_search
