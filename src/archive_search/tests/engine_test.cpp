/*
 * Tests the archive search from its input to its results: terms and term lists, matching and
 * snippets, queries, worker planning, the searches themselves, export and preview jobs, kept hits
 * and text folding. The search tests build a fake archive or loose items in memory, run the
 * search, then gather the events from the channel into one Outcome to check. Faults such as
 * unreadable messages, failed opens and cancelling are set on the fake archive or the request
 * beforehand. Where a fast routine is tested, a plain slow version gives the expected answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <fstream>

#include "lib/platform/utf.hpp"
#include "lib/testing/testing.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/hit_list.hpp"
#include "src/archive_search/jobs.hpp"
#include "src/archive_search/keyword_input.hpp"
#include "src/archive_search/loaded_search.hpp"
#include "src/archive_search/message_tables.hpp"
#include "src/archive_search/message_test.hpp"
#include "src/archive_search/modern_ost_search.hpp"
#include "src/archive_search/person_texts.hpp"
#include "src/loose/email_list.hpp"
#include "src/archive_search/tests/fake_archive.hpp"
#include "src/archive_search/text_fold.hpp"

namespace halvoren::archive_search {
namespace {

using test::drain;
using test::FakeAccess;
using test::FakeArchive;
using test::FakeMessage;
using test::FakeMessageView;

// ---- term input and lists ----

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Commas and white space part the terms, the three-byte em space between c and d included, and
// empty pieces are dropped. That literal is split in two because a d right after \x83 would be
// read as another hex digit. With true the trimmed text stays one term.
TEST(KeywordInput, SplitCollectAndSummary) {
  EXPECT_EQ(split_search_terms(" a, B  b,,c\xE2\x80\x83" "d ", false), (std::vector<std::string>{"a", "B", "c", "d"}));
  EXPECT_EQ(split_search_terms("  two words  ", true), std::vector<std::string>{"two words"});
  EXPECT_TRUE(split_search_terms("   ", true).empty());
  KeywordInput in;
  in.text = "ALPHA, beta";
  in.term_list = TermList{"list.txt", {"alpha", "Alpha", "gamma, delta"}};
  // The typed "ALPHA" comes first and swallows "alpha" and "Alpha" of the list, since duplicates
  // are found without regard to case. A list entry is one term even with a comma in it. The
  // summary below still counts all 3 entries of the list.
  EXPECT_EQ(collect_search_terms(in), (std::vector<std::string>{"ALPHA", "beta", "gamma, delta"}));
  EXPECT_EQ(term_list_summary(in), "ALPHA, beta + 3 terms from list.txt");
  in.text = "  ";
  EXPECT_EQ(term_list_summary(in), "3 terms from list.txt");
  // In the advanced syntax the loaded list plays no part, although it is still there: summary and
  // terms are the trimmed text alone.
  in.syntax = QuerySyntax::Advanced;
  in.text = " from:x ";
  EXPECT_EQ(term_list_summary(in), "from:x");
  EXPECT_EQ(collect_search_terms(in), std::vector<std::string>{"from:x"});
  // The match mode is one choice kept in two fields, so setting it must change both: all words
  // means the keyword syntax with the flag on, and going to regular expressions turns the flag off
  // again.
  set_match_mode(in, MatchMode::AllWords);
  EXPECT_EQ(in.syntax, QuerySyntax::Keywords);
  EXPECT_TRUE(in.all_words);
  set_match_mode(in, MatchMode::RegularExpression);
  EXPECT_FALSE(in.all_words);
  EXPECT_EQ(match_mode(in), MatchMode::RegularExpression);
}

TEST(KeywordInput, TermListFiles) {
  testing::TempDir dir;
  KeywordInput in;
  // Exactly 8 MiB loads; one byte more is refused with the size in MB.
  std::string big(kMaxTermListBytes, ' ');
  // Five characters replace five, so the file keeps exactly the greatest size allowed. The blanks
  // after the first line make no entry.
  big.replace(0, 5, "term\n");
  write_file(dir / "big.txt", big);
  load_term_list(in, dir / "big.txt");
  ASSERT_TRUE(in.term_list);
  EXPECT_EQ(in.term_list->entries, std::vector<std::string>{"term"});
  write_file(dir / "bigger.txt", big + " ");
  load_term_list(in, dir / "bigger.txt");
  // A refused file also clears the list loaded before it, so a search cannot go on with terms the
  // user believes replaced.
  EXPECT_FALSE(in.term_list);
  EXPECT_EQ(in.list_error, "bigger.txt is 8 MB; a term list is read up to 8 MB.");
  // Blank lines and lines whose first visible character is # are no terms, so this file counts as
  // empty.
  write_file(dir / "empty.txt", "\n# note\n   # indented\n\r\n");
  load_term_list(in, dir / "empty.txt");
  EXPECT_EQ(in.list_error, "empty.txt has no terms in it.");
  write_file(dir / "t.txt", "one, two\r\nCase\ncase\n case \n");
  load_term_list(in, dir / "t.txt");
  ASSERT_TRUE(in.term_list);
  EXPECT_FALSE(in.list_error);
  // Entries are trimmed and only exact repeats are dropped, so "Case" and "case" both stay and "
  // case " does not. Collecting the terms is looser: the typed "CASE" below covers both of them.
  EXPECT_EQ(in.term_list->entries, (std::vector<std::string>{"one, two", "Case", "case"}));
  in.text = "CASE";
  EXPECT_EQ(collect_search_terms(in), (std::vector<std::string>{"CASE", "one, two"}));
  load_term_list(in, dir / "missing.txt");
  EXPECT_FALSE(in.term_list);
  EXPECT_TRUE(in.list_error && !in.list_error->empty());
}

TEST(KeywordInput, DecodesMarksAndWindows1252) {
  // The odd byte after the last whole UTF-16 unit is dropped. In the next sample the lone high
  // half D800 becomes the replacement character.
  const std::vector<std::uint8_t> utf16le = {0xFF, 0xFE, 'a', 0, 'b', 0, 'c'};
  EXPECT_EQ(decode_term_list_bytes(utf16le), "ab");
  const std::vector<std::uint8_t> utf16be = {0xFE, 0xFF, 0, 'a', 0xD8, 0x00};
  EXPECT_EQ(decode_term_list_bytes(utf16be), "a\xEF\xBF\xBD");
  // A UTF-8 mark settles the encoding, so the bad byte FF after it is replaced and not read as
  // Windows-1252. Without a mark, as in the last sample, bytes that are not valid UTF-8 are read
  // as Windows-1252: E9 is é and 80 is the euro sign.
  const std::vector<std::uint8_t> bom = {0xEF, 0xBB, 0xBF, 'x', 0xFF};
  EXPECT_EQ(decode_term_list_bytes(bom), "x\xEF\xBF\xBD");
  const std::vector<std::uint8_t> cp1252 = {'c', 'a', 'f', 0xE9, ' ', 0x80};
  EXPECT_EQ(decode_term_list_bytes(cp1252), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST(KeywordInput, RegexCheckNamesTheListLine) {
  KeywordInput in;
  in.syntax = QuerySyntax::Regex;
  in.text = "ok+";
  in.term_list = TermList{"p.txt", {"a", "b", "(c"}};
  // The typed pattern and the first two of the list are valid, so the message must point at the
  // third entry and its file. Once that entry is gone there is no error, and a bad typed pattern
  // is then named without a file.
  EXPECT_EQ(check_regex_input(in), "pattern 3 of p.txt: missing ): (c");
  in.term_list->entries.pop_back();
  EXPECT_FALSE(check_regex_input(in));
  in.text = "[";
  EXPECT_EQ(check_regex_input(in), "missing ]: [");
}

// ---- field matching, snippets, HTML ----

TEST(FieldMatching, SnippetCuts) {
  std::string body;
  for (int i = 0; i < 500; ++i) body.push_back(static_cast<char>('a' + i % 26));
  // A match at character 100 with a 5-character term: characters 60..145.
  EXPECT_EQ(context_snippet(body, 100, 5), "..." + body.substr(60, 85) + "...");
  // Forty characters of context fit exactly before a match at 40, so the cut starts at the text's
  // start with no dots. At 41 one character is left out and the dots appear.
  EXPECT_EQ(context_snippet(body, 40, 5).substr(0, 3), "abc");
  EXPECT_EQ(context_snippet(body, 41, 5).substr(0, 3), "...");
  // A run of white space, line breaks included, shrinks to one space; a control character becomes
  // a space too.
  EXPECT_EQ(context_snippet("a\tb\r\n  c", 2, 1), "a b c");
  EXPECT_EQ(context_snippet("x\x01y", 0, 1), "x y");
  std::string subject(200, 's');
  // Only the end is cut here: 10 characters before the match, 3 of the term and 40 after it make
  // 53.
  EXPECT_EQ(context_snippet(subject, 10, 3), std::string(53, 's') + "...");
  // A position inside a character moves back to its start.
  EXPECT_EQ(context_snippet("\xC3\xA9t\xC3\xA9", 1, 1), "\xC3\xA9t\xC3\xA9");
}

// The snippet is cut from the text around the match without decoding the
// whole text; it equals the cut made from the whole text decoded, for
// every position, valid or not (long ASCII runs, multi-byte characters,
// broken sequences at the window's edges).
TEST(FieldMatching, SnippetEqualsTheCutOfTheWholeDecodedText) {
  // The slow version the real one is held against. It steps back from a continuation byte to the
  // start of its character, decodes the whole text and counts the window in characters, not bytes,
  // so a multi-byte character before the match moves k by one only.
  const auto reference = [](std::string_view text, std::size_t offset, std::size_t term_chars) {
    std::size_t pos = std::min(offset, text.size());
    while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    const std::u32string all = platform::utf8_to_utf32(text);
    const std::size_t k = platform::utf8_to_utf32(text.substr(0, pos)).size();
    const std::size_t from = k > 40 ? k - 40 : 0, to = std::min(all.size(), k + term_chars + 40);
    std::u32string piece;
    bool pending_space = false;
    for (std::size_t i = from; i < to; ++i) {
      const char32_t c = all[i];
      if (uicore::is_unicode_white_space(c)) {
        // A space is only remembered here and written before the next visible character. White
        // space at either end of the piece therefore vanishes and a run inside it gives one space.
        pending_space = !piece.empty();
        continue;
      }
      if (pending_space) piece.push_back(U' ');
      pending_space = false;
      piece.push_back((c <= 0x1F || (c >= 0x7F && c <= 0x9F)) ? U' ' : c);
    }
    return (k > 40 ? std::string("...") : std::string()) + platform::utf32_to_utf8(piece) +
           (k + term_chars + 40 < all.size() ? "..." : "");
  };
  // The fixed seed gives the same texts on every run, so the round and position in a failure
  // message can be reproduced. The pieces mix whole characters with cut ones, stray continuation
  // bytes and an encoded surrogate, and joining them can complete or break a sequence.
  std::mt19937 rng(5);
  const std::vector<std::string> pieces = {"abcdefgh", "a", " ", "\t\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                           "\xE2\x82", "\xFF", "\x80", "\xC3", "\xED\xA0\x80", "\x01", "\xC2\x85"};
  for (int round = 0; round < 400; ++round) {
    std::string t;
    for (int i = 0, n = static_cast<int>(rng() % 80); i < n; ++i) t += pieces[rng() % pieces.size()];
    // The positions run to one past the text's end, where the offset has to be pulled back to the
    // size. The term length is random and need not fit the text.
    for (std::size_t at = 0; at <= t.size() + 1; ++at) {
      const std::size_t term = rng() % 12;
      ASSERT_EQ(context_snippet(t, at, term), reference(t, at, term)) << "round " << round << " at " << at;
    }
  }
}

TEST(FieldMatching, HtmlToSearchText) {
  // Entities are decoded once only: &amp;lt; gives the text &lt; and not a < sign. Each of the two
  // tags leaves a space, which keeps words on either side of a tag apart.
  EXPECT_EQ(html_to_search_text("<p>a&amp;lt;b</p>"), " a&lt;b ");
  // A script goes away with its content, whatever the case of its tag, and leaves one space. The
  // name must match in full, so styleX is an ordinary tag and its text is kept.
  EXPECT_EQ(html_to_search_text("<SCRIPT>x</script>y"), " y");
  EXPECT_EQ(html_to_search_text("<styleX>kept</styleX>"), " kept ");
  // A style element that is never closed keeps its text, so a damaged page does not lose
  // everything after it. A tag that is never closed, as in the next line, drops what follows the <
  // sign.
  EXPECT_EQ(html_to_search_text("a<style>body{}"), "a body{}");
  EXPECT_EQ(html_to_search_text("a<b"), "a");
  EXPECT_EQ(html_to_search_text("&nbsp;&quot;&#39;&gt;"), " \"'>");
  EXPECT_EQ(html_to_search_text("\xFF<i>x"), "\xEF\xBF\xBD x");
}

FakeMessage message(std::string subject, std::string body = {}, std::vector<std::string> attachments = {}) {
  FakeMessage m;
  m.subject = std::move(subject);
  m.body = std::move(body);
  m.attachments = std::move(attachments);
  return m;
}

// Matches one message against terms, with no archive search around it. The matcher is built for
// the syntax in the options, so a test picks the syntax through o.mode. ASSERT_TRUE cannot be used
// here because it returns without a value, which a function with a result does not allow.
std::optional<MessageMatch> run_test(const FakeMessage& m, const std::vector<std::string>& terms, bool all,
                                     SearchOptions o = {}) {
  FakeArchive a;
  FakeMessageView v(m, a, "Inbox");
  auto matcher = build_matcher_for_syntax(terms, o.mode);
  EXPECT_TRUE(matcher);
  return test_search_message(v, all, o, *matcher);
}

TEST(FieldMatching, AnyAndAllWords) {
  auto m = run_test(message("Budget review", "the budget is here"), {"budget"}, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->badge, HitBadge::Subject);
  EXPECT_EQ(m->snippet, "Budget review");
  auto all = run_test(message("alpha here", "", {"Beta.pdf"}), {"alpha", "beta"}, true);
  ASSERT_TRUE(all);
  // The two words are in different fields, alpha in the subject and beta in the attachment's name,
  // and together they satisfy the all-words test. The hit is credited to the subject and its term.
  EXPECT_EQ(all->badge, HitBadge::Subject);
  EXPECT_EQ(all->term, "alpha");
  EXPECT_FALSE(run_test(message("alpha here", "nothing"), {"alpha", "beta"}, true));
  auto att = run_test(message("x", "", {"Report FINAL.PDF"}), {"final"}, false);
  ASSERT_TRUE(att);
  EXPECT_EQ(att->badge, HitBadge::Attach);
  // The snippet shows the name in its own spelling, although the match was made on folded text.
  EXPECT_EQ(att->snippet, "attachment: Report FINAL.PDF");
  // Keywords always fold case, whatever the option says.
  SearchOptions no_fold;
  no_fold.ignore_case = false;
  EXPECT_TRUE(run_test(message("INVOICE"), {"invoice"}, false, no_fold));
  SearchOptions phrase;
  phrase.mode = QuerySyntax::Phrase;
  phrase.ignore_case = false;
  // The blanks around the phrase are trimmed before matching, and the credited term is the trimmed
  // phrase.
  auto p = run_test(message("x", "See the Quarterly Report now"), {" quarterly report "}, false, phrase);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->badge, HitBadge::Body);
  EXPECT_EQ(p->term, "quarterly report");
}

// ---- query evaluation ----

struct QueryCase {
  std::string query;
  bool want;
};

TEST(QueryEvaluation, FieldsReadOnceAndShortCircuit) {
  FakeMessage m = message("Monthly plan", "Please pay the INVOICE", {"scan.pdf"});
  m.to = "Alice";
  m.received = 132223104000000000;  // 2020-01-01 00:00 UTC
  FakeArchive a;
  SearchOptions o;
  o.attach = false;
  o.from_to = false;
  // Attachments and people are switched off, which limits bare terms only: a query that names a
  // field still reads it, so "scan" fails while "attachment:scan" matches. The quoted phrase fails
  // because "plan" ends the subject and "Please" begins the body, and a phrase does not run across
  // fields.
  const std::vector<QueryCase> cases = {
      {"invoice", true},
      {"scan", false},  // attachment is not a searched field
      {"attachment:scan", true},
      {"NOT has:attachment", false},
      {"has:attachment", true},
      {"date:[2020-01-01 TO 2020-01-31]", true},
      {"date:[2019-01-01 TO 2019-12-31]", false},
      {"date:*", true},
      {"pl?n AND subject:weekly", false},
      {"pl?n", true},
      {"subject:mon* to:alice", true},
      {"folder:inbox", true},
      {"\"plan please\"", false},
  };
  for (const auto& c : cases) {
    auto q = parse_advanced_query(c.query);
    ASSERT_TRUE(q) << c.query << ": " << q.error();
    FakeMessageView v(m, a, "Inbox");
    FieldTextCache cache(v);
    EXPECT_EQ(message_matches_query(*q, fields_from_search_options(o), cache), c.want) << c.query;
  }
  // Each field is gathered once however many leaves name it; the right side
  // of a failed AND is never read.
  auto q = parse_advanced_query("body:invoice body:pay body:the");
  // The empty field set does not matter to this query, since each of its three leaves names the
  // body itself.
  FakeMessageView v(m, a, "Inbox");
  FieldTextCache cache(v);
  EXPECT_TRUE(message_matches_query(*q, {}, cache));
  EXPECT_EQ(cache.reads(QueryField::Body), 1u);
  EXPECT_EQ(v.body_reads, 1);
  auto sc = parse_advanced_query("subject:nothing AND body:invoice");
  FakeMessageView v2(m, a, "Inbox");
  FieldTextCache cache2(v2);
  EXPECT_FALSE(message_matches_query(*sc, {}, cache2));
  EXPECT_EQ(v2.body_reads, 0);
  // With no searched fields a bare term never matches.
  auto bare = parse_advanced_query("invoice");
  FakeMessageView v3(m, a, "Inbox");
  FieldTextCache cache3(v3);
  EXPECT_FALSE(message_matches_query(*bare, {}, cache3));
  // A time of 0 means no date and gives an empty text. One tick of 100 nanoseconds before midnight
  // still belongs to the day before.
  EXPECT_EQ(filetime_to_ymd(0), "");
  EXPECT_EQ(filetime_to_ymd(132223104000000000 - 1), "2019-12-31");
}

// ---- coordinator planning ----

TEST(Coordinator, ThreadCountAndSlices) {
  // The thread count does not simply follow the processors: 16 give 8 threads, one gives 2, and an
  // unknown count of 0 gives a single thread.
  EXPECT_EQ(search_thread_count(16), 8u);
  EXPECT_EQ(search_thread_count(1), 2u);
  EXPECT_EQ(search_thread_count(0), 1u);
  auto s5 = plan_worker_slices(5, 8);
  // With fewer items than threads each item gets its own slice, so no worker starts with nothing
  // to do.
  EXPECT_EQ(s5.size(), 5u);
  auto s9 = plan_worker_slices(9, 8);
  std::vector<std::size_t> lengths;
  for (auto& s : s9) lengths.push_back(s.end - s.begin);
  // The slice length is rounded up: 9 items for 8 threads make slices of 2, which need only five
  // workers, the last with one item.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{2, 2, 2, 2, 1}));
  EXPECT_EQ(plan_worker_slices(7, 1).size(), 1u);
  EXPECT_TRUE(plan_worker_slices(0, 8).empty());
}

// Builds an archive with a single folder of n readable messages. Ids go up by 32, so message 1 has
// 0x200024, and subjects end in the message's number. The archive is shared, so a test can still
// damage single messages or make opens fail after this call.
std::shared_ptr<FakeArchive> archive_of(std::size_t n, const std::string& subject_of_each) {
  auto a = std::make_shared<FakeArchive>();
  a->folders.push_back({"Inbox", {}});
  for (std::size_t i = 0; i < n; ++i) {
    FakeMessage m = message(subject_of_each + " " + std::to_string(i), "body text");
    m.node_id = static_cast<std::uint32_t>(0x200004 + i * 32);
    a->folders[0].messages.push_back(m);
  }
  return a;
}

// What a search sent, gathered for checking. finals counts finished and failed events together, so
// a test can tell that a search ended exactly once.
struct Outcome {
  std::vector<SearchHit> hits;
  std::vector<std::size_t> batch_sizes;
  std::optional<SearchFinished> finished;
  std::optional<std::string> failed;
  std::optional<SearchFailed::Kind> failed_kind;
  std::size_t finals = 0;
};

// Joins the hits of all batches in the order they arrived and keeps the batch sizes beside them.
// Progress events are passed over, so a test about progress has to read the channel itself.
Outcome collect(std::vector<SearchEvent> events) {
  Outcome o;
  for (auto& e : events) {
    if (auto* b = std::get_if<SearchBatch>(&e)) {
      o.batch_sizes.push_back(b->hits.size());
      for (auto& h : b->hits) o.hits.push_back(h);
    } else if (auto* f = std::get_if<SearchFinished>(&e)) {
      o.finished = *f;
      ++o.finals;
    } else if (auto* x = std::get_if<SearchFailed>(&e)) {
      o.failed = x->text;
      o.failed_kind = x->kind;
      ++o.finals;
    }
  }
  return o;
}

// Runs a whole search over the fake archive and returns what it reported. The tweak comes after
// the defaults, so it can replace any of them. The local sender is reset before draining, so this
// helper holds none while the events are read.
Outcome run_fake(std::shared_ptr<FakeArchive> a, std::vector<std::string> terms, QuerySyntax mode = QuerySyntax::Keywords,
                 unsigned processors = 8, std::function<void(SearchRequest&)> tweak = {}) {
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  SearchRequest r;
  r.options.mode = mode;
  r.events = tx;
  r.terms = std::move(terms);
  r.archive = std::make_shared<FakeAccess>(std::move(a));
  r.processors = processors;
  if (tweak) tweak(r);
  run_archive_search(std::move(r));
  tx.reset();
  return collect(drain(rx));
}

// Declared ahead of its definition because the coordinator tests also run the newer layout's
// worker. The default for tweak may stand here only, as C++ does not allow it to be given again at
// the definition.
Outcome run_modern(std::shared_ptr<FakeArchive> a, std::vector<std::string> terms,
                   std::function<void(ModernOstSearchRequest&)> tweak = {});

TEST(Coordinator, EdgeCasesOfTheRequest) {
  auto a = archive_of(10, "Hello");
  // No keywords, or a phrase of blanks only, is a search that finishes with nothing checked. An
  // empty pattern or an empty advanced query is refused with a failed event instead.
  auto none = run_fake(a, {}, QuerySyntax::Keywords);
  ASSERT_TRUE(none.finished);
  EXPECT_EQ(none.finished->checked, 0u);
  auto blank = run_fake(a, {"  "}, QuerySyntax::Phrase);
  ASSERT_TRUE(blank.finished);
  EXPECT_EQ(blank.finished->hits, 0u);
  auto regex = run_fake(a, {" "}, QuerySyntax::Regex);
  EXPECT_EQ(regex.failed, "invalid search query - NOTHING was searched: empty pattern");
  auto adv = run_fake(a, {}, QuerySyntax::Advanced);
  EXPECT_EQ(adv.failed, "invalid search query - NOTHING was searched: Enter a query.");
  // A refused input is told from a failed archive by its kind, never its text.
  EXPECT_EQ(regex.failed_kind, SearchFailed::Kind::QueryRejected);
  EXPECT_EQ(adv.failed_kind, SearchFailed::Kind::QueryRejected);
  auto scope = run_fake(a, {"hello"}, QuerySyntax::Keywords, 8, [](SearchRequest& r) { r.options.scope = 7; });
  // The archive has one folder, so ordinal 7 names none: the search finishes with nothing checked
  // and does not fall back to the whole archive.
  ASSERT_TRUE(scope.finished);
  EXPECT_EQ(scope.finished->checked, 0u);
  auto cancelled = run_fake(a, {"hello"}, QuerySyntax::Keywords, 8, [](SearchRequest& r) { r.cancel.cancel(); });
  // Even a search cancelled before it starts sends its one final event, a finished one, so whoever
  // waits for the end is not left waiting.
  EXPECT_EQ(cancelled.finals, 1u);
  ASSERT_TRUE(cancelled.finished);
  // The archive is shared by the runs above, so this has to stay last: from here on no open
  // succeeds.
  a->open_fails = [](int) { return true; };
  auto closed = run_fake(a, {"hello"});
  EXPECT_EQ(closed.failed, "open failed: cannot open");
  EXPECT_EQ(closed.failed_kind, SearchFailed::Kind::ArchiveFailed);
}

TEST(Coordinator, UnreadMessagesAndUnreadableFolders) {
  auto a = archive_of(20, "Hello");
  a->folders[0].messages[3].unreadable = true;
  a->folders[0].messages[9].unreadable = true;
  a->folders.push_back({"Broken", {}, true});
  auto o = run_fake(a, {"hello"});
  ASSERT_TRUE(o.finished);
  // Two of the 20 messages cannot be read, which leaves 18 for both counts. They appear under
  // unread only, and the folder that could not be listed is named without a message count.
  EXPECT_EQ(o.finished->hits, 18u);
  EXPECT_EQ(o.finished->checked, 18u);
  EXPECT_EQ(o.finished->unread, 2u);
  EXPECT_EQ(o.finished->skipped_folders, std::vector<std::string>{"Broken"});
  // Each is named with the reader's reason.
  std::vector<UnreadMessage> named = o.finished->unread_messages;
  // Several workers may meet the damaged messages in either order, so the list is sorted by node
  // id before comparing.
  std::sort(named.begin(), named.end(), [](const auto& x, const auto& y) { return x.node_id < y.node_id; });
  EXPECT_EQ(named, (std::vector<UnreadMessage>{{a->folders[0].messages[3].node_id, "Inbox", "block damaged"},
                                               {a->folders[0].messages[9].node_id, "Inbox", "block damaged"}}));
  // The newer layout's worker counts them the same way once their body is
  // needed: not read with the reason, never checked.
  auto modern = run_modern(a, {"absent"});
  ASSERT_TRUE(modern.finished);
  EXPECT_EQ(modern.finished->checked, 18u);
  EXPECT_EQ(modern.finished->unread, 2u);
  ASSERT_EQ(modern.finished->unread_messages.size(), 2u);
  EXPECT_EQ(modern.finished->unread_messages[0].reason, "block damaged");
}

// A pattern list whose set does not fit its budget stops every search with
// the one named text, and nothing is reported as searched.
TEST(Coordinator, PatternSetOverItsBudgetStopsTheSearch) {
  auto a = archive_of(20, "Hello");
  // Each pattern compiles alone; the set of all 300 does not fit 1 MiB.
  std::vector<std::string> patterns;
  // The number at the end makes all 300 patterns different, so none can be dropped as a repeat.
  for (int i = 0; i < 300; ++i) patterns.push_back("[a-z]{1,40}\\d{2,9}q" + std::to_string(i));
  constexpr std::int64_t kBudget = 1 << 20;
  // One pattern alone fits the very same budget, which shows that the refusal below comes from the
  // size of the set and not from a pattern.
  ASSERT_TRUE(build_regex_matcher({patterns.front()}, kBudget));
  const std::string want =
      "This search is too large to run at once (300 patterns). Split it into smaller searches.";
  auto o = run_fake(a, patterns, QuerySyntax::Regex, 8, [=](SearchRequest& r) { r.pattern_set_budget = kBudget; });
  EXPECT_EQ(o.failed, want);
  EXPECT_FALSE(o.finished);
  EXPECT_EQ(o.finals, 1u);
  EXPECT_TRUE(o.hits.empty());
  auto modern = run_modern(a, patterns, [=](ModernOstSearchRequest& r) {
    r.options.mode = QuerySyntax::Regex;
    r.pattern_set_budget = kBudget;
  });
  EXPECT_EQ(modern.failed, want);
  EXPECT_FALSE(modern.finished);
  // Under the ordinary budget the same list runs.
  auto fits = run_fake(a, patterns, QuerySyntax::Regex);
  ASSERT_TRUE(fits.finished);
  // The whole archive counts as checked even though no message holds the q each pattern asks for.
  EXPECT_EQ(fits.finished->checked, 20u);
}

TEST(Coordinator, WorkersThatCannotOpenAreScannedByTheCoordinator) {
  // With 0 processors one thread is planned, so only open 1 is made to fail; with 2 and 8, opens 1
  // and 2 both fail. In each case the items of the failed workers must be searched by someone
  // else.
  for (unsigned processors : {0u, 2u, 8u}) {
    auto a = archive_of(100, "Hello");
    // Open 0 is the walk; workers open next; the coordinator's rescans after.
    a->open_fails = [processors](int n) { return n == 1 || (processors > 0 && n == 2); };
    auto o = run_fake(a, {"hello"}, QuerySyntax::Keywords, processors);
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.finished->hits, 100u);
    EXPECT_EQ(o.finished->checked, 100u);
    // The hits received are counted as well as the reported total, so an item that is lost or
    // searched twice shows up as a difference.
    EXPECT_EQ(o.hits.size(), 100u);
    EXPECT_TRUE(o.finished->skipped_folders.empty());
  }
  // Nothing opens after the walk: every item is reported as not searched.
  auto a = archive_of(30, "Hello");
  a->open_fails = [](int n) { return n > 0; };
  auto o = run_fake(a, {"hello"});
  ASSERT_TRUE(o.finished);
  // The search still ends as finished, not failed. That nothing was searched can be seen only from
  // the zero count and the folder text.
  EXPECT_EQ(o.finished->checked, 0u);
  EXPECT_EQ(o.finished->skipped_folders, std::vector<std::string>{"Inbox (30 messages not searched)"});
}

// ---- messages held in memory ----

Outcome run_loaded(std::size_t n, std::uint64_t cap, std::function<void(LoadedSearchRequest&)> tweak = {}) {
  // Searches n loose items in memory with the term "match", which is in every subject, so each
  // item is a hit unless the cap or a tweak stops the search. The items are numbered from 0 by
  // loose_id.
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  LoadedSearchRequest r;
  r.events = tx;
  r.terms = {"match"};
  r.hit_cap = cap;
  for (std::size_t i = 0; i < n; ++i) {
    LooseSearchItem it;
    it.subject = "Match " + std::to_string(i);
    it.loose_id = static_cast<std::uint32_t>(i);
    r.items.push_back(it);
  }
  if (tweak) tweak(r);
  search_loaded_messages(std::move(r));
  tx.reset();
  return collect(drain(rx));
}

TEST(LoadedSearch, BatchesCapAndStop) {
  auto o = run_loaded(120, kDefaultHitCap);
  // Batches are sent when they hold 50 hits, and the remaining 20 go out at the end.
  EXPECT_EQ(o.batch_sizes, (std::vector<std::size_t>{50, 50, 20}));
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.finished->hits, 120u);
  auto empty = run_loaded(0, kDefaultHitCap);
  EXPECT_EQ(empty.finals, 1u);
  EXPECT_EQ(empty.finished->checked, 0u);
  auto capped = run_loaded(130, 100);
  EXPECT_TRUE(capped.finished->limit_reached);
  EXPECT_EQ(capped.hits.size(), 100u);
  // The search stops with the hit that reaches the cap, so the last 30 of the 130 items are not
  // counted as checked.
  EXPECT_EQ(capped.finished->checked, 100u);
  auto stopped = run_loaded(10, kDefaultHitCap, [](LoadedSearchRequest& r) { r.cancel.cancel(); });
  EXPECT_EQ(stopped.finished->checked, 0u);
}

TEST(LoadedSearch, LooseItemsAndBodies) {
  loose::EmailEntry e;
  e.rel_path = "Inbox/sub/a.eml";
  e.parsed.subject = "Hi";
  e.parsed.from_name = "Ann";
  e.parsed.from_address = "ann@x.org";
  // The middle recipient has neither name nor address. It still keeps its place in the joined
  // line, hence the "; ;" expected below.
  e.parsed.to = {{"Bob", "bob@x.org"}, {"", ""}, {"", "c@x.org"}};
  e.parsed.html_body = "<p>Quarterly <b>numbers</b></p>";
  // A plain body of blanks counts as no body, so the text to search has to come from the HTML.
  e.parsed.text_body = "   ";
  e.parsed.sent_time = 5;
  e.parsed.attachments.push_back({"Scan.PDF", "application/pdf", std::nullopt, 0, false});
  LooseSearchItem it = loose_search_item(e, 7);
  EXPECT_EQ(it.folder, "Inbox/sub");
  EXPECT_EQ(it.from, "Ann <ann@x.org>");
  EXPECT_EQ(it.to, "Bob <bob@x.org>; ; c@x.org");
  EXPECT_EQ(it.time, 5);
  EXPECT_NE(loose_body_text(it).find("Quarterly"), std::string::npos);
  // A path without a folder part, with or without a leading slash, gets the label for the top of
  // the opened folder.
  EXPECT_EQ(loose_folder_label("a.eml"), "(top of folder)");
  EXPECT_EQ(loose_folder_label("/a.eml"), "(top of folder)");
  auto m = build_term_matcher({"numbers"});
  auto r = match_loose_message(it, false, {}, *m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->badge, HitBadge::Body);
  auto q = build_query_matcher("from:ann@x.org has:attachment");
  auto rq = match_loose_message(it, false, {}, *q);
  ASSERT_TRUE(rq);
  // A query may match through several fields, here the sender's address and the attachment, so the
  // hit carries the Query badge and a fixed sentence as its snippet, not a piece of one field.
  EXPECT_EQ(rq->badge, HitBadge::Query);
  EXPECT_EQ(rq->snippet, "Matches advanced query");
}

// ---- the newer layout's worker ----

Outcome run_modern(std::shared_ptr<FakeArchive> a, std::vector<std::string> terms,
                   std::function<void(ModernOstSearchRequest&)> tweak) {
  // The worker runs to its end on the calling thread, and the events are gathered afterwards as in
  // run_fake. The default tweak comes from the declaration further up.
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  ModernOstSearchRequest r;
  r.events = tx;
  r.terms = std::move(terms);
  r.archive = std::make_shared<FakeAccess>(std::move(a));
  if (tweak) tweak(r);
  modern_ost_search_worker(std::move(r));
  tx.reset();
  return collect(drain(rx));
}

TEST(ModernOstSearch, CancelBeforeThe451stEntry) {
  auto a = archive_of(1000, "Nothing");
  platform::CancelFlag cancel;
  // Index 449 is the 450th message. "absent" is in no subject, so each message has its body read,
  // and the flag is set while this one's is. The message in hand is still finished and counted,
  // which gives 450, and the next one is not begun.
  const std::uint32_t nid_450 = a->folders[0].messages[449].node_id;
  a->on_body = [&](std::uint32_t nid) {
    if (nid == nid_450) cancel.cancel();
  };
  // The request receives a copy of the flag, so the test also depends on copies of a CancelFlag
  // sharing one state.
  auto o = run_modern(a, {"absent"}, [&](ModernOstSearchRequest& r) { r.cancel = cancel; });
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.finished->checked, 450u);
  EXPECT_FALSE(o.finished->limit_reached);
}

TEST(ModernOstSearch, ScopeErrorsAndBadges) {
  auto a = archive_of(5, "Hello");
  a->folders.push_back({"Empty", {}});
  auto scoped = run_modern(a, {"hello"}, [](ModernOstSearchRequest& r) { r.options.scope = 0x8020; });
  ASSERT_TRUE(scoped.finished);
  // 0x8020 is the second folder, 32 above the first one's 0x8000, and it holds no messages. The
  // five matching ones in the Inbox must stay out of the count.
  EXPECT_EQ(scoped.finished->checked, 0u);
  auto bad = run_modern(a, {}, [](ModernOstSearchRequest& r) { r.options.mode = QuerySyntax::Keywords; });
  // No terms at all is a refused input for this worker, whereas run_archive_search finishes with
  // nothing checked in the same case.
  EXPECT_EQ(bad.failed, "Invalid search query: ");
  EXPECT_EQ(bad.failed_kind, SearchFailed::Kind::QueryRejected);
  a->folders[0].messages[0].sender = "hello sender";
  auto one = run_modern(a, {"hello"});
  // The first message now has the word in both subject and sender, yet it gives one hit only,
  // credited to the subject.
  ASSERT_EQ(one.hits.size(), 5u);
  EXPECT_EQ(one.hits[0].badge, HitBadge::Subject);
  EXPECT_EQ(one.hits[0].folder_ref, 0x8000u);
  a->open_fails = [](int) { return true; };
  EXPECT_EQ(run_modern(a, {"x"}).failed, "open modern OST: cannot open");
}

TEST(ModernOstSearch, EmptyScopedFolderSendsTotalZeroThenFinished) {
  auto a = archive_of(3, "Hello");
  a->folders.push_back({"Empty", {}});
  // The channel is read by hand here because Outcome leaves out progress events, and this test is
  // about one of them.
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  ModernOstSearchRequest r;
  r.events = tx;
  r.terms = {"hello"};
  r.archive = std::make_shared<FakeAccess>(a);
  r.options.scope = 0x8000 + 32;  // the empty folder's node id
  modern_ost_search_worker(std::move(r));
  tx.reset();
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<SearchProgress>(events[0]).total, 0u);
  EXPECT_EQ(std::get<SearchFinished>(events[1]).checked, 0u);
}

// Hostile texts: nothing the parser, the snippet cutter, the HTML converter
// or the term-list reader is given makes them fail or read out of bounds.
TEST(HostileInput, RandomTextsNeverBreakTheReaders) {
  // A fixed seed keeps a failing round repeatable.
  std::mt19937 rng(11);
  const std::string alphabet = "ab ()\"[]:*?-!&|~^{}ANDORNOT\t\n\x01\xC3\xA9\xFF\xE2\x82";
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    // Bytes are drawn one at a time, so operators, quotes and halves of multi-byte characters land
    // next to each other and much of the text is not valid UTF-8. The results are thrown away: the
    // test fails only when a call crashes or throws. Snippet offsets go up to two past the end.
    for (int i = 0, n = static_cast<int>(rng() % 60); i < n; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    (void)parse_advanced_query(t);
    (void)split_search_terms(t, round % 2 == 0);
    (void)context_snippet(t, rng() % (t.size() + 3), rng() % 5);
    (void)html_to_search_text("<" + t + ">" + t);
    (void)term_list_entries(decode_term_list_bytes(std::vector<std::uint8_t>(t.begin(), t.end())));
  }
  SUCCEED();
}

// ---- jobs ----

TEST(Jobs, ExportFrameSendsStartProgressAndOneFinal) {
  // The same job runs once to success and once to failure. Both give five events: the start, three
  // of progress and one final.
  for (bool ok : {true, false}) {
    auto [tx, rx] = platform::make_channel<ExportEvent>();
    int repaints = 0;
    ExportJob job;
    job.total = 3;
    job.destination = "/tmp/out";
    job.events = tx;
    job.window = [&] { ++repaints; };
    job.routine = [ok](const ExportContext& c) -> std::expected<std::uint64_t, std::string> {
      for (std::uint64_t i = 1; i <= 3; ++i) c.events.send(ExportProgress{i}), c.progress = i;
      // The routine fails by throwing, not by returning an error. run_export_job must turn the
      // exception into the failed event and add the destination to its text.
      if (!ok) throw std::runtime_error("disk full");
      return 3;
    };
    run_export_job(std::move(job));
    tx.reset();
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(std::get<ExportStarted>(events[0]).total, 3u);
    EXPECT_TRUE(std::holds_alternative<ExportProgress>(events[1]));
    if (ok) {
      EXPECT_EQ(std::get<ExportDone>(events[4]).exported, 3u);
    } else {
      EXPECT_EQ(std::get<ExportFailed>(events[4]).error, "disk full (/tmp/out)");
    }
    // The number of repaints is the same for both outcomes and does not grow with the three
    // progress events the routine sends.
    EXPECT_EQ(repaints, 2);
  }
}

TEST(Jobs, PreviewFromMemoryOrNone) {
  auto items = std::make_shared<std::map<std::uint32_t, LooseSearchItem>>();
  LooseSearchItem it;
  it.from = "Ann";
  it.to = "Bob";
  it.cc = "Cy";
  it.text_body = "line1\nline2";
  it.loose_id = 4;
  (*items)[4] = it;
  auto [tx, rx] = platform::make_channel<std::optional<HitPreview>>();
  load_hit_preview_job({4, items, nullptr, tx, {}});
  // No item has id 5, and there is no archive to ask. An empty preview is sent all the same, so
  // each request gets its one answer.
  load_hit_preview_job({5, items, nullptr, tx, {}});
  tx.reset();
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->to_line, "Bob; cc: Cy");
  // The line break in the body becomes a space, as the preview shows the text on one line.
  EXPECT_EQ(got[0]->body_text, "line1 line2");
  EXPECT_FALSE(got[1]);
}

// ---- person texts, attachment pairs, arcs, attachment row names ----

TEST(PersonTexts, FormsAndRows) {
  loose::ParsedEmail e;
  e.from_name = "Ann";
  EXPECT_EQ(loose::format_person(e.from_name, e.from_address), "Ann");
  e.from_address = "a@x";
  EXPECT_EQ(loose::format_person(e.from_name, e.from_address), "Ann <a@x>");
  e.from_name = "  ";
  // A name of two blanks still counts as a name and is not trimmed: its two blanks and the
  // separating one stand before the address. Only a truly empty name leaves the address on its
  // own.
  EXPECT_EQ(loose::format_person(e.from_name, e.from_address), "   <a@x>");
  e.from_name.clear();
  EXPECT_EQ(loose::format_person(e.from_name, e.from_address), "a@x");
  EXPECT_EQ(loose::format_people({{"A", ""}, {"", ""}, {"", "c@x"}}), "A; ; c@x");
  EXPECT_EQ(loose::format_people({{"A", "a@x"}}), "A <a@x>");
  std::vector<loose::EmailEntry> entries(3);
  entries[0].parsed.from_name = "Ann";
  entries[1].parsed.from_name = "Bob";
  entries[1].parsed.to = {{"Cy", ""}};
  std::size_t next = 0;
  auto row = next_person_row(entries, next);
  ASSERT_TRUE(row);
  // The first entry has a sender but no recipient and is skipped. next then stands past the row
  // that was found, so the second call goes on from there, meets only the blank third entry and
  // returns nothing.
  EXPECT_EQ(row->sender_text, "Bob");
  EXPECT_FALSE(next_person_row(entries, next));
  std::vector<loose::LooseAttachment> atts(2);
  atts[0].name = "a.bin";
  atts[1].name = "b.bin";
  atts[1].data = std::vector<std::uint8_t>{1, 2};
  auto pairs = attachments_with_bytes(atts);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "b.bin");
  // The bytes are moved out, not copied: afterwards the attachment in the source list has none, so
  // a second call would not find it. The attachment without bytes was left out of the pairs.
  EXPECT_FALSE(atts[1].data);
  auto pts = arc_points(0, 1, {0, 0}, {10, 20}, 5, 0, 24);
  ASSERT_EQ(pts.size(), 24u);
  // The angle is measured from (5, 10), the middle of the box from (0, 0) to (10, 20). The first
  // point lies at angle 0, so its x is 5 plus the radius 5, and the last of the 24 lies at 0.92,
  // short of the end angle 1.
  EXPECT_NEAR(std::atan2(pts[23].y - 10, pts[23].x - 5), 0.92, 1e-5);
  EXPECT_FLOAT_EQ(pts[0].x, 10);
  // The same number for start and end of the range asks for no points.
  EXPECT_TRUE(arc_points(0, 1, {0, 0}, {1, 1}, 1, 5, 5).empty());
}

TEST(AttachmentNames, RowRule) {
  int asked = 0;
  auto object = [&](std::optional<std::string> n) {
    return [&asked, n] {
      ++asked;
      return n;
    };
  };
  EXPECT_EQ(attachment_row_name("report final.pdf", "REPORTF~1.PDF", object("x")), "report final.pdf");
  // A long name in the row settles the matter without opening the object. The counts further down
  // show one lookup for each row that lacks it.
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(attachment_row_name(std::nullopt, "REPORTF~1.PDF", object("report final.pdf")), "report final.pdf");
  EXPECT_EQ(attachment_row_name(std::nullopt, "REPORTF~1.PDF", object(std::nullopt)), "REPORTF~1.PDF");
  EXPECT_EQ(asked, 2);
  // An 8.3 name without "~" is still short: the object's long name wins.
  EXPECT_EQ(attachment_row_name(std::nullopt, "OBA_2760.doc", object("OBA_27602_Citizens.doc")),
            "OBA_27602_Citizens.doc");
  EXPECT_EQ(asked, 3);
  // A blank long name is no name.
  EXPECT_EQ(attachment_row_name("", "A~1", object(std::nullopt)), "A~1");
  EXPECT_FALSE(attachment_row_name(std::nullopt, std::nullopt, object(std::nullopt)));
  // Blank texts are treated like missing ones, for the short name too, so the row ends up with no
  // name at all.
  EXPECT_FALSE(attachment_row_name(" ", "", object(std::nullopt)));
}

TEST(Records, BadgeLabels) {
  EXPECT_EQ(hit_badge_label(HitBadge::FromTo), "FROM/TO");
  EXPECT_EQ(hit_badge_label(HitBadge::Query), "QUERY");
  // The window's results and a kept recent search share one list.
  auto list = std::make_shared<HitList>();
  // The list is filled while it can still be changed; SharedHits points to a const list, so
  // nothing can be added through it afterwards.
  list->add(std::vector<SearchHit>(3));
  SharedHits hits = list;
  RecentSearch r;
  r.hits = hits;
  EXPECT_EQ(r.hits.get(), hits.get());
}

}  // namespace
}  // namespace halvoren::archive_search

namespace halvoren::archive_search {
namespace {

// A reader for which no message opens: a hit then keeps only what the list
// holds.
class NoMessages final : public HitReader {
 public:
  std::expected<std::unique_ptr<SearchMessage>, std::string> open_hit(const CompactHit& hit, std::string_view,
                                                                      std::uint64_t folder_ref) override {
    // Each request is noted before it fails, so the test can see which hits were read again and
    // with which folder.
    asked.emplace_back(hit.node_id, folder_ref);
    return std::unexpected(std::string("gone"));
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> asked;
};

// Two folders of one name stay two; a SPOKEN hit (its texts are its
// transcript's) comes back whole and is not read again; a subset keeps
// every field of the hits it takes.
TEST(HitListKept, FoldersSpokenHitsAndSubsets) {
  auto hit = [](std::uint32_t node, std::string folder, std::uint64_t ref, HitBadge badge) {
    SearchHit h;
    h.node_id = node;
    h.folder = std::move(folder);
    h.folder_ref = ref;
    h.badge = badge;
    // Time and offset are made from the node id, so a field that ends up on the wrong hit shows in
    // the comparison.
    h.received = 100 + node;
    h.subject = "subject " + std::to_string(node);
    h.snippet = "snippet";
    h.term = "w";
    h.term_index = 0;
    h.match_offset = node;
    return h;
  };
  HitList list;
  list.add({hit(1, "Inbox", 3, HitBadge::Subject), hit(2, "Inbox", 7, HitBadge::Body),
            hit(3, "(message not in the loaded tree)", UINT64_MAX, HitBadge::Spoken)});
  // Both folders are called "Inbox" and differ in their refs 3 and 7 only, so merging them by name
  // would send the second hit to the wrong folder.
  EXPECT_EQ(list.folder_ref(0), 3u);
  EXPECT_EQ(list.folder_ref(1), 7u);
  EXPECT_EQ(list.folder_label(list[1]), "Inbox");
  NoMessages reader;
  const auto again = list.hits(0, 3, reader);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(reader.asked, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 3}, {2, 7}}));
  EXPECT_EQ(again[2], hit(3, "(message not in the loaded tree)", UINT64_MAX, HitBadge::Spoken));
  // The message did not open, so its subject stays empty. The time 102, which is 100 plus the node
  // id 2, the term and the offset are kept in the list itself and survive.
  EXPECT_EQ(again[1].subject, "");
  EXPECT_EQ(again[1].received, 102);
  EXPECT_EQ(again[1].term, "w");
  EXPECT_EQ(again[1].match_offset, 2u);
  const HitList some = list.subset({2, 1});
  ASSERT_EQ(some.size(), 2u);
  // A subset follows the order of the indexes it is given, so its first hit is the list's third.
  EXPECT_EQ(some.kept_fields(0), list.kept_fields(2));
  EXPECT_EQ(some.kept_fields(1), list.kept_fields(1));
}

}  // namespace
}  // namespace halvoren::archive_search

namespace halvoren::archive_search {
namespace {

// ASCII text is lower-cased eight bytes at a time: every byte below 0x80,
// at every place of an eight-byte step and in the tail, as one at a time.
TEST(TextFold, AsciiEightAtATimeEqualsByteByByte) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  for (std::size_t shift = 0; shift < 8; ++shift)
    for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 127u, 128u}) {
      // The Qs in front push the ASCII run to each of the eight places within a step. With length
      // 128 the text holds every byte below 0x80 once, and the shorter lengths end just before, at
      // and just after a step.
      std::string text = (std::string(shift, 'Q') + all + all).substr(0, len + shift);
      std::string want = text;
      // The expected text changes A to Z only. The neighbours of that range, such as @ and [, have
      // to come through untouched.
      for (char& ch : want)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      EXPECT_EQ(fold_text(text), want) << shift << "/" << len;
    }
  // Letters outside ASCII are folded too, so such text cannot go through the eight-byte way alone.
  EXPECT_EQ(fold_text("ÄRGER Über"), "ärger über");
}

// A body's UTF-16 is converted as the one converter does it, its ASCII run
// packed a step at a time: one unit of each kind (ASCII, two- and three-byte,
// a pair, lone halves) at every place around the step, and random mixes.
TEST(TextFold, BodyConversionEqualsTheConverterAndTellsAscii) {
  // The last entry, 0x7F, is plain ASCII, the highest such value. It is the only one after which
  // the text still counts as ASCII, which the check on the flag relies on.
  const std::vector<std::u16string> odd = {u"\u00e9", u"\u20ac", u"\U0001F600", std::u16string(1, char16_t(0xD800)),
                                           std::u16string(1, char16_t(0xDC00)), u"\x7f"};
  // The lengths lie just below, at and just above 32 and 64, and the odd unit is put in at every
  // place, so it falls on either side of each boundary.
  for (std::size_t len : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u})
    for (std::size_t at = 0; at <= len; ++at)
      for (const auto& o : odd) {
        std::u16string u(len, u'a');
        for (std::size_t i = 0; i < len; ++i) u[i] = static_cast<char16_t>(u'A' + i % 26);
        u.insert(at, o);
        bool ascii = false;
        ASSERT_EQ(utf16_to_utf8_text(u, ascii), platform::utf16_to_utf8(u)) << len << "/" << at;
        EXPECT_EQ(ascii, o == u"\x7f") << len << "/" << at;
        const std::u16string plain(len, u'z');
        // The flag may still be false from the call before, so this also shows that it is set anew
        // each time, for the empty text as well.
        EXPECT_EQ(utf16_to_utf8_text(plain, ascii), std::string(len, 'z'));
        EXPECT_TRUE(ascii);
      }
  std::mt19937 rng(9);
  for (int round = 0; round < 300; ++round) {
    std::u16string u;
    // About seven in eight units are ASCII, from the space up to y, so runs of some length remain
    // between the odd ones. Two lone halves can also fall side by side and form a valid pair.
    for (int i = 0, n = static_cast<int>(rng() % 200); i < n; ++i)
      u += rng() % 8 ? std::u16string(1, static_cast<char16_t>(u' ' + rng() % 90)) : odd[rng() % odd.size()];
    bool ascii = false;
    ASSERT_EQ(utf16_to_utf8_text(u, ascii), platform::utf16_to_utf8(u)) << round;
  }
}

}  // namespace
}  // namespace halvoren::archive_search
