// Row matching: subject keys, agreement, the person rule and the decision
// of each row, and what adding to MARKED and the report make of it.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/marks/marks_file.hpp"
#include "src/review_import/marking.hpp"
#include "src/review_import/matching.hpp"

using namespace halvoren;
using namespace halvoren::review_import;

namespace {

// This instant falls on a whole minute, so T + 30 stays within the same minute while T - 60 and T
// + 60 land exactly on its neighbours.
constexpr std::int64_t T = 1705313700;  // 2024-01-15 10:15:00 UTC

// Fills only the sent time and leaves the received time unset, so each time agreement in these
// tests starts from the sent column. `from` and `attachments` are raw cell text, and an empty
// string means the row names none.
ReviewRow row(std::string subject, std::optional<SheetTime> sent, std::string from = "", std::string attachments = "") {
  ReviewRow r;
  r.sheet_row = 2;
  r.subject = std::move(subject);
  r.sent = sent;
  r.sent_text = sent ? "sheet time" : "";
  r.from = std::move(from);
  r.attachment_names = std::move(attachments);
  return r;
}

// Sets only the received time; passing 0 gives a message without one. The default `attachments` is
// a present but empty list, which differs from names not read yet: tests that want the reader to
// be asked reset the optional afterwards.
ReviewMessage message(std::uint32_t node, std::string subject, std::int64_t received, std::string sender = "",
                      std::vector<std::string> attachments = {}) {
  ReviewMessage m;
  m.node_id = node;
  m.subject = std::move(subject);
  m.received_secs = received;
  m.sender_name = std::move(sender);
  m.attachment_names = std::move(attachments);
  m.folder = "Inbox";
  return m;
}

}  // namespace

// Reply and forward prefixes are removed repeatedly, with or without a space after the colon, and
// the rest is lower-cased. The colon must follow the prefix directly, so "Re : Budget" keeps its
// prefix and a bare "fw" is an ordinary subject, while "RE:" leaves an empty key.
TEST(ReviewMatching, SubjectKeysAndPeople) {
  for (auto [in, want] : {std::pair{"RE: FW: Budget", "budget"}, {"re: fw: re: budget", "budget"}, {"FWD:Budget", "budget"},
                          {"Re : Budget", "re : budget"}, {"aw: budget", "aw: budget"}, {"RE:", ""}, {"fw", "fw"}})
    EXPECT_EQ(normalize_subject(in), want) << in;
  struct P {
    const char* row;
    const char* value;
    bool want;
  };
  // Word order and the value's letter case do not matter, and an address inside the row's angle
  // brackets is enough. Equal text alone is not: "jo" is refused against "Jo", though "alice"
  // agrees with "Alice". An empty row value agrees with nobody.
  const P people[] = {
      {"smith, john", "John Smith", true},  {"john smith", "J. Smith", false}, {"jo", "Jo", false},
      {"john smith <js@x.org>", "js@x.org", true}, {"alice", "Alice", true}, {"", "Alice", false},
      {"bob", "Alice Example", false},
  };
  for (const auto& p : people) EXPECT_EQ(party_matches(p.row, p.value), p.want) << p.row << " / " << p.value;
}

TEST(ReviewMatching, TimeWindows) {
  // 10:15 with 60 s: 10:14:00 and 10:16:00 agree, 10:16:01 does not;
  // 10:15:30 with 2 s: 10:15:28 and :32 agree, :33 does not.
  const ReviewRow minute = row("x", SheetTime{T, 60});
  // The subjects "x" and "y" differ on purpose, so the time agreement is shown to be judged
  // independently of the subject.
  for (auto [dt, want] : {std::pair{-60, true}, {60, true}, {61, false}})
    EXPECT_EQ(evaluate_candidate(minute, message(1, "y", T + dt)).time_match, want) << dt;
  const ReviewRow second = row("x", SheetTime{T + 30, 2});
  // The offsets count from T, not from the row's own time: 28, 32 and 33 are 2 seconds before, 2
  // seconds after and 3 seconds after 10:15:30.
  for (auto [dt, want] : {std::pair{28, true}, {32, true}, {33, false}})
    EXPECT_EQ(evaluate_candidate(second, message(1, "y", T + dt)).time_match, want) << dt;
  // A sent time agrees with a received time, and a message without times never.
  ReviewMessage sent_only = message(1, "y", 0);
  // With the received time at 0, only this field can make the message agree.
  sent_only.sent_secs = T;
  EXPECT_TRUE(evaluate_candidate(minute, sent_only).time_match);
  EXPECT_FALSE(evaluate_candidate(minute, message(1, "x", 0)).time_match);
  // A time before 1970 looks in the minute below.
  std::vector<ReviewMessage> old = {message(5, "old", -30)};
  // The empty subject leaves time as the only way to this message, so one candidate proves the
  // lookup by time works. Rounded down, -30 seconds belongs to minute -1; division that truncates
  // toward zero would give minute 0.
  auto r = match_rows({row("", SheetTime{-30, 2})}, old);
  ASSERT_EQ(r[0].candidates.size(), 1u);
}

TEST(ReviewMatching, Decisions) {
  struct Case {
    const char* what;
    ReviewRow row;
    std::vector<ReviewMessage> messages;
    MatchOutcome outcome;
    std::string reason;
    std::vector<std::uint32_t> nodes;  // candidates in order
    // Runs parallel to `nodes`, one flag per candidate, and is empty when there are none.
    std::vector<bool> ticked;
  };
  const SheetTime at{T, 60};
  // A row is Confident when exactly one message agrees on subject and time and, if the row names a
  // sender or attachments, at least one of those agrees too. Only that message is ticked;
  // Ambiguous rows list candidates with no tick. Equal candidates are ordered by node id: the two
  // copies go in as 9, 4 and come out as 4, 9.
  const Case cases[] = {
      {"confirmed by sender", row("RE: Budget", at, "Smith, John"), {message(7, "Budget", T, "John Smith")},
       MatchOutcome::Confident, "Matched on subject + time + sender.", {7}, {true}},
      {"no From in the row", row("Budget", at), {message(7, "Budget", T + 30)}, MatchOutcome::Confident,
       "Matched on subject + time.", {7}, {true}},
      {"sender disagrees", row("Budget", at, "Alice Example"), {message(7, "Budget", T, "Bob Sample")},
       MatchOutcome::Ambiguous, "Subject and time match, but neither the sender nor an attachment name agrees.", {7},
       {false}},
      {"two copies", row("Budget", at, "John Smith"),
       {message(9, "Budget", T, "John Smith"), message(4, "Budget", T, "John Smith")}, MatchOutcome::Ambiguous,
       "2 messages match subject, time and the same other details (copies in different folders?).", {4, 9},
       {false, false}},
      {"subject only", row("Budget", at), {message(3, "Budget", T + 3600)}, MatchOutcome::Ambiguous,
       "No message matches both subject and time. Closest candidates shown.", {3}, {false}},
      {"nothing by subject or time", row("Budget", at), {message(3, "Other", T + 7200)}, MatchOutcome::Unmatched,
       "No message matches this subject or time.", {}, {}},
      {"no time and an unknown subject", row("Budget", std::nullopt), {message(3, "Other", T)}, MatchOutcome::Unmatched,
       "No message has this subject, and the row has no readable time.", {}, {}},
      {"empty subject, a time agrees", row("", at), {message(3, "Other", T)}, MatchOutcome::Ambiguous,
       "No message matches both subject and time. Closest candidates shown.", {3}, {false}},
      {"a prefix-only subject finds an empty one by time", row("RE:", at), {message(3, "", T)}, MatchOutcome::Confident,
       "Matched on subject + time.", {3}, {true}},
      {"attachment names confirm", row("Budget", at, "Nobody Here", "budget.xlsx; notes.pdf"),
       {message(6, "Budget", T, "Someone Else", {"budget.xlsx", "notes.pdf", "x"})}, MatchOutcome::Confident,
       "Matched on subject + time + 2 attachment name(s).", {6}, {true}},
      // The deciding candidate (subject + time + sender: 8 + 2) is ticked and
      // first, though a subject-only candidate with the sender and three
      // attachment names scores higher (4 + 2 + 6).
      {"the deciding candidate is the ticked one", row("Budget", at, "John Smith", "a.pdf b.pdf c.pdf"),
       {message(2, "Budget", T + 7200, "John Smith", {"a.pdf", "b.pdf", "c.pdf"}), message(8, "Budget", T, "John Smith")},
       MatchOutcome::Confident, "Matched on subject + time + sender.", {8, 2}, {true, false}},
  };
  for (const auto& c : cases) {
    // The cases are const, so each run works on its own copy of the messages.
    std::vector<ReviewMessage> ms = c.messages;
    auto r = match_rows({c.row}, ms);
    ASSERT_EQ(r.size(), 1u) << c.what;
    EXPECT_EQ(r[0].outcome, c.outcome) << c.what;
    EXPECT_EQ(r[0].reason, c.reason) << c.what;
    std::vector<std::uint32_t> nodes;
    // Comparing the ids as a list checks which candidates were kept and also their order.
    for (const auto& cand : r[0].candidates) nodes.push_back(cand.message->node_id);
    EXPECT_EQ(nodes, c.nodes) << c.what;
    EXPECT_EQ(r[0].ticked, c.ticked) << c.what;
  }
}

// All twelve messages share the subject but lie two hours from the first row's time, so they are
// candidates by subject alone and the row stays Ambiguous. The second row has no time and reaches
// the same twelve by subject.
TEST(ReviewMatching, TwelveCandidatesKeepTenAndNamesAreReadOnce) {
  std::vector<ReviewMessage> ms;
  for (std::uint32_t i = 0; i < 12; ++i) {
    ms.push_back(message(100 + i, "Budget", T + 7200));
    // An absent list means the names are not known yet, which is what makes the matcher call the
    // reader.
    ms.back().attachment_names.reset();
  }
  int reads = 0;
  AttachmentNamesReader reader = [&](std::uint64_t, std::uint32_t) -> std::optional<std::vector<std::string>> {
    ++reads;
    return std::vector<std::string>{"plan.pdf"};
  };
  auto r = match_rows({row("Budget", SheetTime{T, 60}, "", "plan.pdf"), row("Budget", std::nullopt, "", "plan.pdf")}, ms,
                      reader);
  EXPECT_EQ(r[0].candidates.size(), 10u);
  EXPECT_EQ(r[0].outcome, MatchOutcome::Ambiguous);
  EXPECT_EQ(r[0].candidates[0].attachment_matches, 1u);
  // Twelve and not ten: the names count towards the ranking, so they are read before the list is
  // cut to ten.
  EXPECT_EQ(reads, 12);  // once per message, not again for the second row
  EXPECT_EQ(agreement_details(r[0].candidates[0]), "subject + 1 attachment name(s)");
}

// Thousands of messages in one minute, named by many rows: each row keeps
// room for its ten candidates only, and the rows share one copy of each
// message (with the attachment names a later row read).
TEST(ReviewMatching, BusyMinuteRowsShareTheirCandidates) {
  // Every message has the same time but its own subject. A row therefore agrees with one message
  // on subject and time, and with the other 2,999 on time alone.
  std::vector<ReviewMessage> ms;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ms.push_back(message(i + 1, "Note " + std::to_string(i), T));
    ms.back().attachment_names.reset();
  }
  std::vector<ReviewRow> rows;
  // Only the last row lists an attachment, so it alone gives a reason to read names.
  for (int i = 0; i < 40; ++i) rows.push_back(row("Note " + std::to_string(i), SheetTime{T, 60}, "", i == 39 ? "a.pdf" : ""));
  AttachmentNamesReader reader = [](std::uint64_t, std::uint32_t) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{"a.pdf"};
  };
  auto r = match_rows(rows, ms, reader);
  ASSERT_EQ(r.size(), rows.size());
  for (const auto& m : r) {
    EXPECT_EQ(m.candidates.size(), kMaxCandidates);
    // The size alone would not reveal a list that grew to 3,000 entries and was then cut; the
    // capacity shows that the memory was never kept.
    EXPECT_LE(m.candidates.capacity(), kMaxCandidates);
  }
  EXPECT_EQ(r[0].outcome, MatchOutcome::Confident);
  EXPECT_EQ(r[0].candidates[0].message->node_id, 1u);
  // Row 1's candidates after its own come by node id: message 1 is row 0's.
  ASSERT_EQ(r[1].candidates[1].message->node_id, 1u);
  // Compares the pointers, not the contents: both rows must hold the very same object, as equal
  // copies would multiply memory by the number of rows.
  EXPECT_EQ(r[1].candidates[1].message.get(), r[0].candidates[0].message.get());
  ASSERT_TRUE(r[0].candidates[0].message->attachment_names.has_value());
  // Row 0 lists no attachment itself. It sees these names because the read made for row 39 is
  // visible through the shared message.
  EXPECT_EQ(*r[0].candidates[0].message->attachment_names, std::vector<std::string>{"a.pdf"});
}

TEST(ReviewMarking, AddsOnlyAndSaysWhere) {
  halvoren::testing::TempDir dir;
  std::vector<RowMatch> results(3);
  // Slot and node id together identify a message, so the same node id in two slots would be two
  // different messages.
  auto cand = [](std::uint64_t slot, std::uint32_t node) {
    ReviewMessage m;
    m.archive_slot = slot;
    m.node_id = node;
    MatchCandidate c;
    c.message = std::make_shared<const ReviewMessage>(m);
    return c;
  };
  results[0].candidates = {cand(0, 10), cand(0, 11)};
  results[0].ticked = {true, false};
  results[1].candidates = {cand(0, 10), cand(1, 20)};  // 10 ticked again in another row
  results[1].ticked = {true, true};
  results[2].candidates = {cand(2, 30)};  // slot 2 has no archive in this run
  results[2].ticked = {true};
  // Distinct messages are counted, not ticks: node 10 is ticked in two rows but counts once, and
  // node 11 is not ticked. That leaves nodes 10, 20 and 30.
  EXPECT_EQ(collect_ticked_emails(results).size(), 3u);
  marks::MarkStore open = marks::new_mark_store();
  open.marks_dir = dir.path();
  // Binding gives the open store its archive identity, so its marks go straight into `marked`. The
  // parked store below is never bound and collects its marks in `pending`.
  marks::bind_marks_to_archive(open, std::string(64, 'a'), "/ev/open.pst");
  // Marked beforehand, so that ticking node 10 later adds nothing new.
  marks::set_mark(open, 10, true);
  std::map<std::filesystem::path, marks::MarkStore> parked;
  // Slot 0 is the open archive and slot 1 the first further one, so node 20 belongs to more.pst.
  RunArchives archives{std::filesystem::path("/ev/open.pst"), {"/ev/more.pst"}};
  auto added = add_ticked_to_marked(results, archives, "/cases/review.xlsx", open,
                                    [&](const std::filesystem::path& p) -> marks::MarkStore& { return parked[p]; });
  EXPECT_EQ(added.outcome.selected, 3u);
  EXPECT_EQ(added.outcome.added, 1u);
  EXPECT_EQ(added.notice,
            "Added 1 emails to MARKED (2 were already marked), in 2 archives: open.pst 1, more.pst 1. Existing marks are "
            "unchanged. more.pst is still being identified; its marks are saved when that finishes, so keep the viewer "
            "open until MARKED shows it as ready.");
  // The figure beside each archive counts its ticked messages, not the new ones: open.pst shows 1
  // although node 10 was marked before.
  EXPECT_EQ(custody_detail(added.outcome), "selected=3 added=1 archives=[/ev/open.pst=1; /ev/more.pst=1]");
  EXPECT_TRUE(open.marked.count(10) && open.marked.count(11) == 0);
  EXPECT_EQ(parked["/ev/more.pst"].pending.at(20), true);
  // Nothing new: the one-archive sentence with 0 added; a failed save is told.
  std::vector<RowMatch> again(1);
  again[0].candidates = {cand(0, 10), cand(0, 12)};
  again[0].ticked = {true, false};
  auto same = add_ticked_to_marked(again, archives, "", open, [&](const std::filesystem::path& p) -> marks::MarkStore& {
    return parked[p];
  });
  EXPECT_EQ(same.notice, "Added 0 emails to MARKED (1 were already marked). Existing marks are unchanged.");
  // A regular file at this path makes the save fail. The parent folder has to be created first, or
  // the file could not be written.
  open.marks_dir = dir / "missing" / "deeper";
  std::filesystem::create_directories(dir.path() / "missing");
  std::ofstream(dir / "missing" / "deeper") << "a file where the folder should be";
  again[0].ticked = {false, true};
  auto failed = add_ticked_to_marked(again, archives, "", open, [&](const std::filesystem::path& p) -> marks::MarkStore& {
    return parked[p];
  });
  EXPECT_TRUE(failed.notice.starts_with(
      "Added 1 emails to MARKED (0 were already marked). Existing marks are unchanged. Saving the marks of open.pst "
      "failed: "))
      << failed.notice;
  EXPECT_TRUE(failed.notice.ends_with(". They are kept until the next save.")) << failed.notice;
  // A failed save does not undo the mark in memory, so a later save can still write it.
  EXPECT_TRUE(open.marked.count(12));
}

TEST(ReviewMarking, ReportBytes) {
  std::vector<RowMatch> results(2);
  results[0].row.sheet_row = 4;
  // A leading "=" would make a spreadsheet program evaluate the cell as a formula; the report puts
  // an apostrophe in front so it stays text.
  results[0].row.item_number = "=1+1";
  results[0].row.subject = "Budget, \"Q3\"";
  // The line break is written as the visible symbol U+2424, which keeps each record on one
  // physical line.
  results[0].row.from = "line\nbreak";
  results[0].outcome = MatchOutcome::Confident;
  results[0].reason = "Matched on subject + time.";
  ReviewMessage m;
  m.folder = "Inbox";
  m.subject = "Budget";
  m.sender_name = "John";
  m.sender_address = "j@x.org";
  m.received_secs = 1705313700;
  MatchCandidate c;
  c.message = std::make_shared<const ReviewMessage>(m);
  c.subject_match = c.time_match = true;
  results[0].candidates = {c, c};
  // Changing `m` here leaves the first candidate alone, since `make_shared` copied it earlier. The
  // second candidate gets a new copy whose time of 0 must appear as an empty field, not as 1970.
  m.received_secs = 0;
  results[0].candidates[1].message = std::make_shared<const ReviewMessage>(m);
  results[0].ticked = {true, false};
  results[1].row.sheet_row = 5;
  results[1].outcome = MatchOutcome::Unmatched;
  results[1].reason = "No message matches this subject or time.";
  const std::string csv = match_report_csv(results, RunArchives{std::filesystem::path("/ev/a.pst"), {}}, "");
  // The eight row columns repeat for each candidate, so a row with two candidates gives two lines
  // that differ only in the message columns.
  const std::string row0 = "\"4\",\"'=1+1\",\"Confident\",\"Matched on subject + time.\",\"Budget, \"\"Q3\"\"\",\"line\u2424break\",\"\",\"\"";
  // The comparison is byte for byte, including the CRLF endings. A row without candidates still
  // gets one line, its eight message columns left empty and unquoted, whereas empty values
  // elsewhere are written as quotes.
  EXPECT_EQ(csv,
            "sheet_row,item,status,reason,row_subject,row_from,row_sent,row_received,selected,archive,folder,message_"
            "subject,message_from,message_sent,message_received,evidence\r\n" +
                row0 +
                ",\"yes\",\"a.pst\",\"Inbox\",\"Budget\",\"John <j@x.org>\",\"\",\"2024-01-15 10:15:00 UTC\",\"subject + "
                "time\"\r\n" +
                row0 + ",\"no\",\"a.pst\",\"Inbox\",\"Budget\",\"John <j@x.org>\",\"\",\"\",\"subject + time\"\r\n" +
                "\"5\",\"\",\"Unmatched\",\"No message matches this subject or time.\",\"\",\"\",\"\",\"\",,,,,,,,\r\n");
}
