// The message list's own rules without a window: header clicks, positions
// of the filtered list and the sender address shown in the FROM column.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/list_navigation.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/shell/job_board.hpp"
#include "src/evidence/model/pst_store.hpp"
#include "src/features/store/core/sender_lookup.hpp"

using namespace halvoren::browser;
namespace fs = std::filesystem;
namespace ltp = halvoren::ltp;

namespace {

// Sets subject_lower together with subject, because the two must agree; a row built by hand has no
// reader to fill it. Fields not named here keep their defaults.
MessageRow row(std::string subject, std::int64_t received, std::uint32_t node) {
  MessageRow r;
  r.subject = std::move(subject);
  r.subject_lower = lower_text(r.subject);
  r.received = received;
  r.node_id = node;
  return r;
}

// Reads message_rows in their stored order, so the sort checks below see that header_click_sort
// rearranges the rows themselves.
std::vector<std::string> subjects(const FolderView& v) {
  std::vector<std::string> out;
  for (const auto& r : v.message_rows) out.push_back(r.subject);
  return out;
}

// Widens each char to one UTF-16 unit, which is right for ASCII only: a two-byte UTF-8 letter
// would become two wrong units.
ltp::PropertyValue utf16(std::string_view ascii) { return ltp::PropertyValue::unicode(std::u16string(ascii.begin(), ascii.end())); }

}  // namespace

// Subject is made the sort column first, so the first click on Received is a change of column and
// not a second click on the same one.
TEST(MessageList, HeaderClicksSortAsAnExaminerExpects) {
  FolderView v;
  v.message_rows = {row("beta", 200, 1), row("Alpha", 100, 2), row("gamma", 300, 3)};
  set_sort(v, SortColumn::Subject, true);
  // Received while sorted by subject: newest first; again: oldest first.
  header_click_sort(v, SortColumn::Received);
  // By subject the rows stood as Alpha, beta, gamma, received at 100, 200 and 300. Newest first
  // turns that round to 300, 200, 100.
  EXPECT_EQ(subjects(v), (std::vector<std::string>{"gamma", "beta", "Alpha"}));
  EXPECT_FALSE(v.sort_ascending);
  header_click_sort(v, SortColumn::Received);
  EXPECT_EQ(subjects(v), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  // Another column starts ascending (A to Z, case folded).
  header_click_sort(v, SortColumn::Subject);
  EXPECT_TRUE(v.sort_ascending);
  // Subject order and time order are the same for these three rows, so the list stays as it was
  // and sort_ascending shows the direction.
  EXPECT_EQ(subjects(v), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  header_click_sort(v, SortColumn::Subject);
  EXPECT_EQ(subjects(v), (std::vector<std::string>{"gamma", "beta", "Alpha"}));
}

TEST(MessageList, PositionsOfTheFilteredList) {
  FolderView v;
  v.message_rows = {row("Invoice 1", 1, 10), row("Lunch", 2, 11), row("old invoice", 3, 12), row("Notes", 4, 13)};
  ShownRows shown;
  // The upper-case filter finds "Invoice 1" and "old invoice": case does not count, and the match
  // may lie inside the subject. Rows 0 and 2 remain.
  update_shown_rows(shown, v, "INVOICE", false, 0, [](std::uint32_t) { return false; });
  EXPECT_EQ(shown_count(shown, v), 2u);
  // shown_row turns a position in the filtered list into a row index, and shown_position goes the
  // other way: position 1 is row 2, and row 2 is at position 1.
  EXPECT_EQ(shown_row(shown, 1), 2u);
  EXPECT_EQ(shown_position(shown, v, 2), std::optional<std::size_t>(1));
  EXPECT_EQ(shown_position(shown, v, 1), std::nullopt);  // filtered out
  EXPECT_EQ(shown_position(shown, v, 9), std::nullopt);  // no such row
  update_shown_rows(shown, v, "", false, 0, [](std::uint32_t) { return false; });
  // With all four rows shown, a row's position equals its index, so row 3 is at position 3.
  EXPECT_EQ(shown_count(shown, v), 4u);
  EXPECT_EQ(shown_position(shown, v, 3), std::optional<std::size_t>(3));
}

TEST(SenderAddress, ChoiceAndFromColumn) {
  struct Case {
    std::vector<std::pair<std::uint16_t, std::string>> props;
    std::optional<std::string> want;
  };
  // Each case leaves out or spoils the property that won before it, which shows the order of
  // choice. The value under 0x0065 that begins with "/O=" contains an @ and is still passed over,
  // so an @ alone does not make an address.
  const Case cases[] = {
      {{{0x5D01, "smtp@example.com"}, {0x5D02, "rep@example.com"}, {0x0C1F, "x@example.com"}}, "smtp@example.com"},
      {{{0x5D02, "rep@example.com"}, {0x0C1F, "x@example.com"}}, "rep@example.com"},
      {{{0x0065, "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=A@B"}, {0x0C1F, "sender@example.com"}}, "sender@example.com"},
      {{{0x0065, "rep2@example.com"}, {0x0C1F, "sender@example.com"}}, "rep2@example.com"},
      {{{0x0C1F, "/O=ORG/OU=SITE/CN=ALICE"}}, std::nullopt},  // a distinguished name, no mail address
      {{{0x0C1F, "no-at-sign"}}, std::nullopt},
      {{{0x5D01, ""}, {0x0C1F, "late@example.com"}}, "late@example.com"},  // empty does not hide a later one
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    ltp::PropertyMap props;
    for (const auto& [id, text] : c.props) props[id] = utf16(text);
    EXPECT_EQ(sender_smtp_address(props), c.want) << (c.props.empty() ? "(none)" : c.props.front().second);
  }
  // The address is added in angle brackets only when it tells more than the name: a name equal to
  // it, or an empty one, gives the address alone, and no address gives the name alone.
  EXPECT_EQ(sender_with_address("Alice", std::string("a@example.com")), "Alice <a@example.com>");
  EXPECT_EQ(sender_with_address("a@example.com", std::string("a@example.com")), "a@example.com");
  EXPECT_EQ(sender_with_address("", std::string("a@example.com")), "a@example.com");
  EXPECT_EQ(sender_with_address("Alice", std::nullopt), "Alice");
}

// There are 61 messages and a pass takes 48, so the lookup needs a second pass for the other 13.
TEST(SenderAddress, LookedUpOnAWorkerOncePerMessage) {
  halvoren::testing::TempDir dir;
  halvoren::writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  // Subject and address carry the same number, so the expected address can be worked out from the
  // row alone.
  for (int i = 0; i < 60; ++i)
    fx.message(inbox, {.subject = fmt::format("M{}", i), .sender_name = "Alice",
                       .sender_email = fmt::format("alice{}@example.com", i)});
  fx.message(inbox, {.subject = "no address", .sender_name = "Nobody"});
  const fs::path path = dir.path() / "s.pst";
  fx.save(path);
  // Taken before the store is opened and compared after it is closed, so a write to the file at
  // any point between fails the test.
  auto snap = halvoren::testing::EvidenceSnapshot::take(path);

  // Declared before ev, which holds a pointer to it, so the board is destroyed after ev.
  halvoren::shell::JobBoard board;

  OpenEvidence ev;

  ev.jobs = &board;
  open_evidence_path(ev, path, nullptr);
  wait_for_open(ev, nullptr);
  ASSERT_EQ(ev.state, PstOpenState::StoreOpen);
  std::optional<std::size_t> inbox_i;
  for (std::size_t i = 0; i < ev.folders.size(); ++i)
    if (ev.folders[i].name == "Inbox") inbox_i = i;
  ASSERT_TRUE(inbox_i);
  open_evidence_folder(ev, inbox_i, nullptr);
  wait_for_rows(ev, nullptr);
  ASSERT_EQ(ev.view.message_rows.size(), 61u);
  auto entry_of = [](const MessageRow& r) { return row_entry_id(r); };
  SenderLookup lookup;
  // Built from the file that is already open and the store's kind, not from the path.
  const StoreOpener opener = worker_store_opener(ev.file, ev.store->kind);
  for (const auto& r : ev.view.message_rows) lookup.wanted.push_back(entry_of(r));
  // The first pass takes 48; the next frame's rows ask for the rest.
  EXPECT_TRUE(pump_sender_lookup(lookup, opener, ev.job_place()));
  // This holds straight after the pass starts, without waiting for its job: rows that have been
  // asked for already count as cache entries.
  EXPECT_EQ(lookup.cache.size(), kSenderLookupsPerPass);
  // Each call to pump_sender_lookup can take in the job's result, as a frame would. The limit of
  // 2000 turns of 2 ms makes a stuck job fail the test after some four seconds instead of hanging
  // it.
  for (int i = 0; i < 2000 && lookup.job; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pump_sender_lookup(lookup, opener, ev.job_place());
  }
  // All 61 rows are asked for again; 48 are in the cache, so only the remaining 13 are looked up.
  for (const auto& r : ev.view.message_rows) lookup.wanted.push_back(entry_of(r));
  pump_sender_lookup(lookup, opener, ev.job_place());
  for (int i = 0; i < 2000 && lookup.job; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pump_sender_lookup(lookup, opener, ev.job_place());
  }
  ASSERT_EQ(lookup.cache.size(), 61u);
  std::size_t with_address = 0;
  for (const auto& r : ev.view.message_rows) {
    const auto& a = lookup.cache.at(r.node_id);
    if (r.subject == "no address") {
      // A message without an address has an entry holding nullopt, which differs from no entry: it
      // was looked up and is not asked for again.
      EXPECT_EQ(a, std::nullopt);
    } else {
      ASSERT_TRUE(a) << r.subject;
      EXPECT_EQ(*a, "alice" + r.subject.substr(1) + "@example.com");
      ++with_address;
    }
  }
  EXPECT_EQ(with_address, 60u);
  // Everything is known: a further frame starts nothing.
  for (const auto& r : ev.view.message_rows) lookup.wanted.push_back(entry_of(r));
  EXPECT_FALSE(pump_sender_lookup(lookup, opener, ev.job_place()));
  // A store that does not open gives no addresses, and no failure.
  const auto none = look_up_sender_addresses([&] { return open_pst_store(dir.path() / "missing.pst"); },
                                             {entry_of(ev.view.message_rows[0])});
  // Every id asked for gets an answer, even when the store cannot be opened.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].second, std::nullopt);
  close_evidence(ev);
  snap.expect_unchanged();
}

// The contents tables of the newer OST layout hold sender-name cells that
// point at other values of the table (an appointment's row names the
// subject of another row, or bytes that are no text at all); the FROM
// column takes the name from the message itself once it is looked up.
TEST(SenderAddress, FromColumnUsesTheMessagesOwnNameOnTheNewerOstLayout) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  halvoren::testing::TempDir tmp;
  // Code that looks up APPDATA during the test finds the temporary folder, not the user's own.
  halvoren::testing::ScopedEnv env("APPDATA", tmp.path().string());
  std::size_t rows = 0, stale = 0;
  for (const char* name : {"pstextractortest@outlook.com.ost", "mtnman1965@outlook.com.ost"}) {
    const fs::path ost = *dir / "ost/npm-pst-extractor" / name;
    // A skip leaves the whole test at once, so the totals at the end are checked only when both
    // samples are there.
    if (!fs::exists(ost)) GTEST_SKIP() << "sample missing: " << ost;
    halvoren::shell::JobBoard board;
    OpenEvidence ev;
    ev.jobs = &board;
    open_evidence_path(ev, ost, nullptr);
    wait_for_open(ev, nullptr);
    ASSERT_EQ(ev.state, PstOpenState::StoreOpen);
    for (std::size_t i = 0; i < ev.folders.size(); ++i) {
      open_evidence_folder(ev, i, nullptr);
      wait_for_rows(ev, nullptr);
      std::vector<halvoren::messaging::EntryId> ids;
      for (const auto& r : ev.view.message_rows) ids.push_back(row_entry_id(r));
      SenderLookup lookup;
      // Called directly on this thread instead of through pump_sender_lookup, so the two result
      // lists are put into the lookup by hand.
      auto pass = look_up_senders([&] { return open_pst_store(ost); }, ids);
      for (auto& [node, address] : pass.addresses) lookup.cache[node] = address;
      for (auto& [node, name] : pass.names) lookup.names[node] = name;
      for (const auto& r : ev.view.message_rows) {
        ++rows;
        const std::string from = from_column_text(lookup, r.node_id, r.sender);
        // These bytes are U+FFFD in UTF-8, the replacement character that stands in for bytes that
        // are no text.
        EXPECT_EQ(from.find("\xEF\xBF\xBD"), std::string::npos) << r.node_id << " " << from;
        const auto name = lookup.names.find(r.node_id);
        if (name == lookup.names.end()) continue;  // the message names no sender
        // Only the start is compared, since the column may add the address after the name.
        EXPECT_TRUE(from.starts_with(name->second)) << from;
        // Counts the rows whose table cell does not begin with the message's own sender name.
        stale += !r.sender.starts_with(name->second);
      }
    }
    close_evidence(ev);
  }
  EXPECT_GT(rows, 0u);
  EXPECT_GT(stale, 0u); // the samples have such rows: the test looks at them
}
