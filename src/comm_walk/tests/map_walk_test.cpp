// The walk over an evidence source: the sender rules on the columns of a
// contents table, the records of real PSTs compared with libpff's
// (python3-pypff) record for record, and a loose folder's left-out count.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/comm_walk/contact_graph.hpp"
#include "src/comm_walk/map_walk.hpp"
#include "src/comm_walk/time_bins.hpp"
#include "src/comm_walk/timeline_scan.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
using namespace halvoren::comm_walk;
namespace fs = std::filesystem;

namespace {

// The smtp column stays optional because the sender rules tell an absent column (nullopt) from an
// empty one (""): the first lets later sources of the address be tried, the second ends the search
// with no address.
evidence::SourceRow row(std::string name, std::optional<std::string> smtp, std::string email) {
  evidence::SourceRow r;
  r.sent_representing_name = std::move(name);
  r.smtp_address = std::move(smtp);
  r.sender_email_address = std::move(email);
  return r;
}

// Keeps a record on one line with its fields apart: a raw tab in a subject would read as a field
// separator and a raw newline would split the record. The backslash is doubled as well, so that a
// typed backslash followed by n stays distinct from a real newline. The Python script has to
// escape in the same way, or equal records would compare as different.
std::string esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Gives one line per record, its sender, recipients, subject and date joined by tabs. Sorting
// takes the order of the walk out of the comparison; repeated lines stay, so a record taken twice
// still shows as a difference.
std::vector<std::string> lines_of(const MetaList& m) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < m.size(); ++i)
    out.push_back(esc(m.from(i)) + "\t" + esc(m.to(i)) + "\t" + esc(m.subject(i)) + "\t" + std::to_string(m.date(i)));
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the peer script on the PST and returns its output lines, sorted like those of lines_of. No
// python3, a run that cannot be made and an unsuccessful exit all give nullopt, on which the
// callers skip their test. With `times` the lines are numbers, but they are still sorted as text,
// so the caller may not count on numeric order.
std::optional<std::vector<std::string>> pypff_lines(const fs::path& pst, bool times = false) {
  auto python = platform::system_tool_path("python3");
  if (!python) return std::nullopt;
  const fs::path script = halvoren::testing::source_dir() / "src/comm_walk/tests/pypff_records.py";
  std::vector<std::string> args = {script.string(), pst.string()};
  if (times) args.push_back("--times");
  // The limit of 120000 ms gives the script two minutes for an archive.
  auto r = platform::run_process({*python, args, std::nullopt, true, true,
                                  std::chrono::milliseconds(120000), {}, {}});
  if (!r || !r->success()) return std::nullopt;
  std::vector<std::string> out;
  std::istringstream in(r->stdout_text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// An evidence file opened as the window opens it, and sources of it.
struct Opened {
  // Declared before the context, which is handed a pointer to it: members are destroyed in reverse
  // order, so the board outlives the context.
  shell::JobBoard board;
  evidence::EvidenceContext context;
  explicit Opened(const fs::path& p) {
    context.set_job_board(&board);
    context.open(p);
    // Settling belongs to construction, so source() can only be called on a context that has been
    // through it.
    evidence::testing_support::settle(context);
  }
  // Opens a new source at each call. A failure is recorded against the running test and comes back
  // as null, so the caller has to test the pointer before it walks.
  std::unique_ptr<evidence::EvidenceSource> source() {
    auto s = context.source_opener()();
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }
};

// When no source opens, the result is an empty walk, and the test has already failed inside
// source(). The source is declared after `opened` and so is destroyed before the context it came
// from.
MapWalk walk_path(const fs::path& p) {
  Opened opened(p);
  auto source = opened.source();
  if (!source) return {};
  return walk_comm_map(*source, platform::CancelFlag());
}

}  // namespace

TEST(MapWalk, SenderFromTheTableColumnsAndTheOpenedMessage) {
  int opened = 0;
  // Builds the callback that stands for opening the message. The counter is captured by reference
  // so that the test sees the calls; the address is captured by copy, because the parameter is
  // gone once this lambda returns.
  auto open_gives = [&](std::optional<std::string> a) {
    return [&opened, a] {
      ++opened;
      return a;
    };
  };
  struct Case {
    const char* name;
    evidence::SourceRow row;
    std::optional<std::string> opened_address;
    std::string want;
    int opens;
  };
  // The cases follow the order of the rules: the smtp column if present, then the sender address
  // if it is an internet one, then the opened message. `opens` checks that the last, costly step
  // is taken only when the columns do not settle the address. For "Ann" with no smtp column and
  // "/O=ORG", the message is opened once, gives no address, and the name alone remains.
  const Case cases[] = {
      {"name and smtp column", row("Ann", "ann@x", ""), {}, "Ann <ann@x>", 0},
      {"smtp column used untested, even empty", row("Ann", "", "ann@x"), {}, "Ann", 0},
      {"internet sender address", row("", std::nullopt, "bob@y"), {}, "bob@y", 0},
      {"exchange name: the message is opened", row("", std::nullopt, "/O=ORG/CN=ANN"), "ann@x", "ann@x", 1},
      {"opened message without one", row("Ann", std::nullopt, "/O=ORG"), std::nullopt, "Ann", 1},
      {"nothing", row("", std::nullopt, ""), std::nullopt, "", 1},
  };
  for (const Case& c : cases) {
    // Reset for each case, since the one counter is shared by all the callbacks.
    opened = 0;
    EXPECT_EQ(store_row_sender(c.row, open_gives(c.opened_address)), c.want) << c.name;
    EXPECT_EQ(opened, c.opens) << c.name;
  }
  // Of the opened message's properties only the first present one counts.
  reading_pane::MessageSource m;
  // 0x5D01 is present but holds no at sign, and the result is no address at all: the lookup does
  // not fall back to the usable one in 0x0C1F.
  m.props.set_text(0x5D01, "no-at-sign").set_text(0x0C1F, "ann@x");
  EXPECT_EQ(message_sender_address(m), std::nullopt);
  reading_pane::MessageSource m2;
  // With 0x5D01 absent the lookup goes on, and 0x5D02 is taken ahead of 0x0065.
  m2.props.set_text(0x5D02, "rep@x").set_text(0x0065, "other@x");
  EXPECT_EQ(message_sender_address(m2), "rep@x");
}

// Follows three messages in a folder and its subfolder through the walk and then into the graph,
// so that the counts of messages seen, left out and mapped can be checked against one another.
TEST(MapWalk, WriterBuiltStoreEveryFolderOnce) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  const auto sub = fx.folder("Projects", inbox);
  fx.message(inbox, {.subject = "One", .sender_name = "Ann", .sender_email = "ann@x", .display_to = "Bob <bob@y>",
                     .delivery_time = 133000000000000000});
  fx.message(sub, {.subject = "", .sender_name = "Bob", .sender_email = "bob@y", .display_to = "Ann"});
  fx.message(sub, {.subject = "Nobody"});  // neither sender nor recipients: no record
  fx.save(dir / "walk.pst");
  const MapWalk w = walk_path(dir / "walk.pst");
  // `messages` counts the rows seen, whether or not they become records: 3 seen less 1 left out
  // gives the 2 records.
  EXPECT_EQ(w.messages, 3u);
  EXPECT_EQ(w.left_out, 1u);
  ASSERT_EQ(w.metas.size(), 2u);
  // Index 0 has to be the Inbox message: the parent folder's record is expected ahead of the one
  // from its subfolder.
  EXPECT_EQ(w.metas.to(0), "Bob <bob@y>");
  EXPECT_EQ(w.metas.subject(0), "One");
  EXPECT_EQ(w.metas.date(0), 133000000000000000);
  EXPECT_EQ(w.metas.subject(1), "");  // no subject: empty, not the placeholder
  EXPECT_TRUE(w.skipped_folders.empty());
  EXPECT_FALSE(w.cancelled);
  // Both remaining records name a contact on each side, so the graph maps both of them.
  const auto g = build_comm_map(w.metas);
  EXPECT_EQ(g.messages_mapped, 2u);
}

TEST(MapWalk, CancelledBeforeTheFirstFolderReadsNothing) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  fx.message(fx.folder("Inbox"), {.subject = "One", .sender_email = "a@x", .display_to = "b@y"});
  fx.save(dir / "c.pst");
  Opened opened(dir / "c.pst");
  auto source = opened.source();
  ASSERT_TRUE(source);
  platform::CancelFlag cancel;
  // Set before the walk starts, so the outcome does not depend on timing. The message in the store
  // would make a record if the walk went on, which is what gives the check for empty records its
  // meaning.
  cancel.cancel();
  const MapWalk w = walk_comm_map(*source, cancel);
  EXPECT_TRUE(w.cancelled);
  EXPECT_TRUE(w.metas.empty());
}

namespace {

// A source that hands every call to the store source it wraps; the test
// sources below change what they need of it.
class Forwarding : public evidence::EvidenceSource {
 public:
  explicit Forwarding(std::unique_ptr<evidence::EvidenceSource> inner) : inner_(std::move(inner)) {}
  evidence::SourceKind kind() const override { return inner_->kind(); }
  const evidence::SourceTop& top_folder() const override { return inner_->top_folder(); }
  const std::vector<evidence::SourceFolder>& folders() const override { return inner_->folders(); }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t f) override { return inner_->rows(f); }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t id) override {
    return inner_->open_message(id);
  }
  std::expected<ltp::PropertyMap, evidence::EvidenceError> message_properties(std::uint64_t id) override {
    return inner_->message_properties(id);
  }
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t m,
                                                                                     std::size_t i) override {
    return inner_->open_attachment(m, i);
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t m,
                                                                                          std::size_t i) override {
    return inner_->open_attached_message(m, i);
  }

 protected:
  // Owned here, so the folder list and top folder handed out by reference last as long as the
  // wrapper does. It is protected because the derived sources call it directly, past their own
  // overrides.
  std::unique_ptr<evidence::EvidenceSource> inner_;
};

// Rows of another SourceRows, each batch changed by `change`.
struct ChangedRows final : evidence::SourceRows {
  std::unique_ptr<evidence::SourceRows> inner;
  // Called once for each batch, in reading order and also for the last one, so it may carry state
  // from one batch to the next. It must be set before next() is called: an empty std::function
  // throws when called.
  std::function<void(evidence::SourceRowBatch&)> change;
  evidence::SourceRowBatch next(std::size_t n) override {
    auto b = inner->next(n);
    change(b);
    return b;
  }
};

// A store source whose folder `bare` has a contents table without the
// delivery-time column, as its rows then say.
class NoDeliveryColumn final : public Forwarding {
 public:
  // `bare` is compared with the folder's own name, not its path, so any folder of that name is
  // affected.
  NoDeliveryColumn(std::unique_ptr<evidence::EvidenceSource> inner, std::string bare)
      : Forwarding(std::move(inner)), bare_(std::move(bare)) {}
  std::unique_ptr<evidence::SourceRows> rows(std::size_t f) override {
    auto rows = inner_->rows(f);
    // The range check comes first because the name test indexes the folder list. An index out of
    // range is left to the wrapped source to answer.
    if (f >= folders().size() || folders()[f].name != bare_) return rows;
    auto out = std::make_unique<ChangedRows>();
    out->inner = std::move(rows);
    // `first` lives inside the lambda, which therefore has to be mutable. Each call of rows()
    // makes a new lambda, so the flag starts afresh for every reading of the table.
    out->change = [first = true](evidence::SourceRowBatch& b) mutable {
      EXPECT_FALSE(b.no_delivery_time_column);  // the writer's tables have the column
      // Yields true for the first batch and false for later ones, so the missing column is
      // announced once per table.
      b.no_delivery_time_column = std::exchange(first, false);
      // Rows of a table without the column can hold no time. Zero is the value that the timeline
      // scan counts as undated.
      for (auto& r : b.rows) r.received = 0;
    };
    return out;
  }

 private:
  std::string bare_;
};

// A damaged store as a walk may meet it: every folder is listed a second
// time under another parent (marked as a repeat of its first listing), each
// contents table lists each of its rows twice, and the last folder's table
// also lists the first folder's rows again. Counts the stored-properties
// reads.
class ListedTwice final : public Forwarding {
 public:
  // Appends a copy of every folder behind the originals, so entry n + i repeats entry i. With
  // three folders, entries 3, 4 and 5 name 0, 1 and 2 as their first listing. `n` is taken before
  // the loop because the list grows inside it.
  explicit ListedTwice(std::unique_ptr<evidence::EvidenceSource> inner) : Forwarding(std::move(inner)) {
    folders_ = inner_->folders();
    const std::size_t n = folders_.size();
    for (std::size_t i = 0; i < n; ++i) {
      evidence::SourceFolder again = folders_[i];
      again.first_listing = i;
      folders_.push_back(again);
    }
  }
  const std::vector<evidence::SourceFolder>& folders() const override { return folders_; }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t f) override {
    // Counted before any return, so that asking for a repeat listing leaves a trace the test can
    // find.
    ++rows_asked[f];
    const std::size_t n = folders_.size() / 2;
    if (f >= n) return inner_->rows(f);  // a repeat listing: the walk must not ask
    std::vector<evidence::SourceRow> extra;
    // Only the last original folder gets the extra rows. They are read from the wrapped source and
    // not through this override, which would count a second request for folder 0 and double its
    // rows.
    if (f + 1 == n) {
      auto first = inner_->rows(0);
      // An empty batch ends the loop as well as `done`, so a table that never reports its end
      // cannot keep it running.
      for (bool done = false; !done;) {
        auto b = first->next(1000);
        extra.insert(extra.end(), b.rows.begin(), b.rows.end());
        done = b.done || b.rows.empty();
      }
    }
    auto out = std::make_unique<ChangedRows>();
    out->inner = inner_->rows(f);
    out->change = [extra](evidence::SourceRowBatch& b) mutable {
      std::vector<evidence::SourceRow> twice;
      // The doubled rows go to a separate vector, because inserting into b.rows while looping over
      // it would invalidate the loop's iterators.
      for (const auto& r : b.rows) twice.insert(twice.end(), {r, r});
      // The extra rows join the final batch only. They are cleared at once, so a further call of
      // next() after the end does not hand them out again.
      if (b.done || b.rows.empty()) {
        twice.insert(twice.end(), extra.begin(), extra.end());
        extra.clear();
      }
      b.rows = std::move(twice);
    };
    return out;
  }
  std::expected<ltp::PropertyMap, evidence::EvidenceError> message_properties(std::uint64_t id) override {
    // Counts by message id, whichever folder or row led to the read; that is how a second read for
    // a repeated row shows up.
    ++properties_read[id];
    return inner_->message_properties(id);
  }
  // An entry appears only when a folder's rows are asked for, so the map's size is the number of
  // different folders asked.
  std::map<std::size_t, int> rows_asked;
  std::map<std::uint64_t, int> properties_read;

 private:
  std::vector<evidence::SourceFolder> folders_;
};

}  // namespace

TEST(MapWalk, AFolderListedTwiceIsWalkedOnceAndAMessageTakenTwiceIsSkipped) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  const auto sub = fx.folder("Projects", inbox);
  const auto archive = fx.folder("Archive");
  // Exchange-style sender addresses: the message's stored properties are
  // read for an internet address.
  fx.message(inbox, {.subject = "One", .sender_name = "Ann", .sender_email = "/O=ORG/CN=ANN", .display_to = "Bob",
                     .delivery_time = 133000000000000000});
  fx.message(inbox, {.subject = "Two", .sender_name = "Bob", .sender_email = "bob@y", .display_to = "Ann",
                     .delivery_time = 133000000100000000});
  fx.message(sub, {.subject = "Three", .sender_name = "Cy", .sender_email = "/O=ORG/CN=CY", .display_to = "Ann",
                   .delivery_time = 133000000200000000});
  fx.message(archive, {.subject = "Four", .sender_email = "dee@z", .display_to = "Ann",
                       .delivery_time = 133000000300000000});
  fx.save(dir / "twice.pst");
  Opened opened(dir / "twice.pst");
  auto inner = opened.source();
  ASSERT_TRUE(inner);
  // Taken from the store and not assumed to be three, since the check below allows for more
  // folders than the test makes.
  const std::size_t listed = inner->folders().size();
  ASSERT_GE(listed, 3u);
  ListedTwice source(std::move(inner));
  ASSERT_EQ(source.folders().size(), 2 * listed);

  const MapWalk w = walk_comm_map(source, platform::CancelFlag());
  EXPECT_EQ(w.messages, 4u);
  EXPECT_EQ(w.folders, listed);
  // Four records from four messages, although the tables list each message at least twice and the
  // Inbox folder is itself listed again.
  ASSERT_EQ(w.metas.size(), 4u);
  // Sorted before comparing: the test is about which messages were taken, not about their order.
  std::vector<std::string> subjects;
  for (std::size_t i = 0; i < w.metas.size(); ++i) subjects.emplace_back(w.metas.subject(i));
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Four", "One", "Three", "Two"}));
  // Each folder's table was asked for once, the repeats never.
  for (const auto& [f, n] : source.rows_asked) {
    EXPECT_LT(f, listed) << f;
    EXPECT_EQ(n, 1) << f;
  }
  EXPECT_EQ(source.rows_asked.size(), listed);
  // A message whose row gives no internet sender address has its stored
  // properties read once, however often it is listed (the two
  // exchange-style senders at least).
  EXPECT_GE(source.properties_read.size(), 2u);
  EXPECT_LE(source.properties_read.size(), 4u);
  for (const auto& [id, n] : source.properties_read) EXPECT_EQ(n, 1) << id;
  EXPECT_TRUE(w.skipped_folders.empty());

  // Cleared so that the count at the end is that of the timeline scan alone. The scan has to skip
  // repeats by the same rules as the walk above.
  source.rows_asked.clear();
  const TimelineScan scan = scan_timeline(source, platform::CancelFlag());
  EXPECT_EQ(scan.messages, 4u);
  EXPECT_EQ(scan.folders, listed);
  std::vector<std::uint64_t> times = scan.filetimes;
  std::sort(times.begin(), times.end());
  EXPECT_EQ(times, (std::vector<std::uint64_t>{133000000000000000, 133000000100000000, 133000000200000000,
                                               133000000300000000}));
  // The map holds one entry per folder asked, so a request for a repeat in addition to the
  // originals would raise its size above `listed`.
  EXPECT_EQ(source.rows_asked.size(), listed);
}

TEST(TimelineScan, AFolderWithoutADeliveryTimeColumnIsNamedForIt) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  const auto sub = fx.folder("Projects", inbox);
  fx.message(inbox, {.subject = "One", .sender_email = "a@x", .display_to = "b@y", .delivery_time = 133000000000000000});
  fx.message(sub, {.subject = "Two", .sender_email = "a@x", .display_to = "b@y", .delivery_time = 133000000100000000});
  fx.save(dir / "t.pst");
  Opened opened(dir / "t.pst");
  auto inner = opened.source();
  ASSERT_TRUE(inner);
  NoDeliveryColumn source(std::move(inner), "Projects");
  const TimelineScan scan = scan_timeline(source, platform::CancelFlag());
  // Only the Inbox time is left. The Projects message was written with a time, but the wrapper
  // sets it to zero, so it is counted as undated instead.
  EXPECT_EQ(scan.filetimes, std::vector<std::uint64_t>{133000000000000000});
  EXPECT_EQ(scan.undated, 1u);
  // The entry gives the folder's path from its parent down, with the reason in brackets.
  EXPECT_EQ(scan.skipped_folders, std::vector<std::string>{"Inbox/Projects (no delivery-time column)"});
  // The map is not short of anything there: its records carry no date.
  EXPECT_TRUE(walk_comm_map(source, platform::CancelFlag()).skipped_folders.empty());
}

namespace {

// The sample PSTs compared with libpff, those that are there.
std::vector<std::pair<std::string, fs::path>> peer_samples() {
  // Gives each sample's relative path, used to label failures, with its full path. The list is
  // empty without a samples folder, and the callers then skip.
  std::vector<std::pair<std::string, fs::path>> out;
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) return out;
  for (const char* rel : {"pst/npm-pst-extractor/enron.pst", "pst/aspose/Outlook.pst"})
    if (fs::exists(*samples / rel)) out.emplace_back(rel, *samples / rel);
  return out;
}

}  // namespace

TEST(MapWalkSamples, RecordsEqualLibpffsOnRealArchives) {
  const auto list = peer_samples();
  if (list.empty()) GTEST_SKIP() << "neither sample PST is there";
  for (const auto& [rel, p] : list) {
    // Asked for before the walk, so that no time goes into an archive with nothing to compare it
    // to.
    auto peer = pypff_lines(p);
    if (!peer) GTEST_SKIP() << "python3-pypff is not available";
    const MapWalk w = walk_path(p);
    EXPECT_EQ(lines_of(w.metas), *peer) << rel;
    EXPECT_TRUE(w.skipped_folders.empty()) << rel;
    // The graph counts every record whose sender and recipients both name
    // a contact.
    std::uint64_t both = 0;
    // Adds one for a record only if both sides give a contact key; an empty key on either side
    // means that the record cannot form a connection.
    for (std::size_t i = 0; i < w.metas.size(); ++i)
      both += !contact_key(w.metas.from(i)).empty() && !contact_key(w.metas.to(i)).empty();
    EXPECT_EQ(build_comm_map(w.metas).messages_mapped, both) << rel;
  }
}

TEST(MapWalkSamples, LooseFolderCountsWhatItLeavesOut) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path root = *samples / "eml/hunnysoft";
  if (!fs::exists(root)) GTEST_SKIP() << "eml/hunnysoft is not among the samples";
  // Opened by hand and not through Opened, because the scan for emails has to be started between
  // the opening and the settling.
  shell::JobBoard board;
  evidence::EvidenceContext c;
  c.set_job_board(&board);
  c.open(root);
  // Opening the folder only leaves the email scan pending. Without the start on the next line
  // there would be no reason to expect messages in the source.
  ASSERT_TRUE(c.loose().pending_email_folder);
  loose::start_email_folder_scan(c.loose(), true);
  evidence::testing_support::settle(c);
  auto source = c.source_opener()();
  ASSERT_TRUE(source);
  const MapWalk w = walk_comm_map(**source, platform::CancelFlag());
  // Nothing may drop out silently: a message either gives a record or is counted as left out.
  EXPECT_EQ(w.metas.size() + w.left_out, w.messages);
  EXPECT_GT(w.metas.size(), 0u);
  for (std::size_t i = 0; i < w.metas.size(); ++i) {
    EXPECT_FALSE(w.metas.from(i).empty());
    EXPECT_FALSE(w.metas.to(i).empty());
  }
}

TEST(TimelineSamples, PerDayCountsEqualLibpffsDeliveryTimes) {
  const auto list = peer_samples();
  if (list.empty()) GTEST_SKIP() << "neither sample PST is there";
  for (const auto& [rel, p] : list) {
    auto peer = pypff_lines(p, true);
    if (!peer) GTEST_SKIP() << "python3-pypff is not available";
    std::vector<std::int64_t> peer_times;
    // With --times a line is one whole number. std::stoll throws on anything else, which fails the
    // test.
    for (const auto& l : *peer) peer_times.push_back(std::stoll(l));
    Opened opened(p);
    auto source = opened.source();
    ASSERT_TRUE(source);
    const TimelineScan scan = scan_timeline(*source, platform::CancelFlag());
    // Compared before grouping, so that a missing time is reported as such and not only as a
    // difference in some bin.
    EXPECT_EQ(scan.filetimes.size(), peer_times.size()) << rel;
    for (TimelineGrouping g : kGroupings) {
      // The scan's times are unsigned and the peer's signed; both go through the same grouping, so
      // a difference in the bins comes from the times themselves.
      const auto ours = bucket_timestamps(std::span<const std::uint64_t>(scan.filetimes), g);
      const auto theirs = bucket_timestamps(std::span<const std::int64_t>(peer_times), g);
      // An ASSERT and not an EXPECT, because the loop below indexes both lists by the size of one.
      ASSERT_EQ(ours.bins.size(), theirs.bins.size()) << rel << " " << grouping_name(g);
      for (std::size_t i = 0; i < ours.bins.size(); ++i) {
        EXPECT_EQ(ours.bins[i].label, theirs.bins[i].label) << rel;
        EXPECT_EQ(ours.bins[i].count, theirs.bins[i].count) << rel << " " << ours.bins[i].label;
      }
    }
  }
}
