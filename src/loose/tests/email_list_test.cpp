/*
 * Checks the message list built from parsed emails: search texts, the folder tree, filtering with
 * body snippets, keyboard moves, and the lists of people and review candidates. Messages are made
 * in memory by entry(), turned into rows by loose_filter_texts, and filtered by
 * update_email_visible, which leaves its results in an EmailFilterState. The visible list holds
 * indexes into the entries. Several tests keep one state or filter string through many steps, so
 * the order of those steps matters.
 */
#include "src/loose/email_list.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace halvoren::loose;

namespace {

EmailEntry entry(std::string rel, std::string subject, LooseMessageKind kind = LooseMessageKind::Eml,
                 std::int64_t date = 0, std::optional<std::string> text = std::nullopt,
                 std::optional<std::string> html = std::nullopt) {
  EmailEntry e;
  e.rel_path = std::move(rel);
  e.kind = kind;
  e.parsed.subject = std::move(subject);
  e.parsed.from_name = "Ann";
  e.parsed.from_address = "ann@example.com";
  e.parsed.date = date;
  e.parsed.text_body = std::move(text);
  e.parsed.html_body = std::move(html);
  return e;
}

// The rows are rebuilt on each call while the state stays with the caller, so a test can change
// one filter field, call again, and then read s.snippets from the same run.
std::vector<std::size_t> visible_for(EmailFilterState& s, const std::vector<EmailEntry>& entries) {
  auto rows = loose_filter_texts(entries);
  update_email_visible(s, rows, entries);
  return s.visible;
}

}  // namespace

TEST(EmailRows, SearchTextAndMeta) {
  // This FILETIME counts 100 ns steps from 1601: 13222407845 seconds, less the 11644473600 up to
  // 1970, is 1577934245, or 2020-01-02 03:04:05 UTC.
  auto e = entry("2024/Q1/a.eml", "Annual Report", LooseMessageKind::Msg, 132224078450000000LL);
  e.parsed.attachments.resize(2);
  auto r = loose_message_search_text(e);
  EXPECT_EQ(r.sender, "Ann <ann@example.com>");
  EXPECT_EQ(r.meta, "[MSG] 2020-01-02 03:04:05 UTC  \xC2\xB7  2024/Q1/a.eml");
  // Subject, sender, kind and path are lower-cased but the date text is not, which is why "UTC"
  // stands in capitals.
  EXPECT_EQ(r.search_text, "annual report ann <ann@example.com> 2020-01-02 03:04:05 UTC msg 2024/q1/a.eml");
  EXPECT_EQ(r.attachment_count, 2u);
  auto blank = loose_message_search_text(entry("x.eml", ""));
  EXPECT_EQ(blank.subject, "(no subject)");
  // Without a date its text and the zone both drop out, while the spaces around them stay, hence
  // three spaces before the dot.
  EXPECT_EQ(blank.meta, "[EML]   \xC2\xB7  x.eml");
  EXPECT_EQ(format_person("", "a@b"), "a@b");
  EXPECT_EQ(format_person("", ""), "");
  EXPECT_EQ(format_people({{"A", ""}, {"", "b@c"}}), "A; b@c");
  EXPECT_EQ(filetime_utc_text(0), "");
  EXPECT_EQ(filetime_to_unix(132224078450000000LL), 1577934245);
  // A time before 1601 gives 0, the value for no time, and not a negative Unix time.
  EXPECT_EQ(filetime_to_unix(-5), 0);
}

TEST(EmailFolders, AncestorsCountsAndByteOrder) {
  auto rows = loose_filter_texts({entry("2019/a.msg", "a"), entry("2019/q1/b.msg", "b"), entry("top.eml", "t")});
  auto f = build_email_folder_rows(rows);
  // The count covers messages directly in a folder: "2019" has 1 although its subfolder holds
  // another. A message at the top makes no row.
  EXPECT_EQ(f, (std::vector<EmailFolderRow>{{"2019", "2019", 0, 1}, {"2019/q1", "q1", 1, 1}}));
  auto deep = build_email_folder_rows(loose_filter_texts({entry("x/y/z/c.eml", "c")}));
  // Folders that hold no message themselves still get a row with count 0, so that the deeper one
  // has its parents.
  EXPECT_EQ(deep, (std::vector<EmailFolderRow>{{"x", "x", 0, 0}, {"x/y", "y", 1, 0}, {"x/y/z", "z", 2, 1}}));
  auto order = build_email_folder_rows(loose_filter_texts({entry("a/b/1.eml", "1"), entry("a-c/2.eml", "2"), entry("a b/3.eml", "3")}));
  std::vector<std::string> paths;
  for (auto& r : order) paths.push_back(r.path);
  // Paths sort as bytes: space (0x20) and "-" (0x2D) come before "/" (0x2F), so "a b" and "a-c"
  // stand between "a" and its child "a/b".
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a b", "a-c", "a/b"}));
  EXPECT_TRUE(build_email_folder_rows(loose_filter_texts({entry("a.eml", "a")})).empty());
  std::string filter = "gone";
  keep_folder_filter_valid(filter, f);
  EXPECT_EQ(filter, "");
  filter = "2019/q1";
  keep_folder_filter_valid(filter, f);
  EXPECT_EQ(filter, "2019/q1");
}

TEST(EmailFilter, QueryTrimmedKindYearAndCase) {
  std::vector<EmailEntry> es = {entry("a.eml", "Annual report"), entry("b.msg", "Annual  report", LooseMessageKind::Msg),
                                entry("2024/c.msg", "other", LooseMessageKind::Msg, 132224078450000000LL)};
  EmailFilterState s;
  // The outer spaces are trimmed but inner ones are not folded: the second entry, with two spaces
  // between its words, must not match.
  s.filter_text = "  annual report ";
  EXPECT_EQ(visible_for(s, es), (std::vector<std::size_t>{0}));
  s.filter_text = "EML";
  EXPECT_EQ(visible_for(s, es), (std::vector<std::size_t>{0}));
  // The third entry matches through its path; its date is in 2020.
  s.filter_text = "2024";
  EXPECT_EQ(visible_for(s, es), (std::vector<std::size_t>{2}));
  s.filter_text = "2020";  // the date text
  EXPECT_EQ(visible_for(s, es), (std::vector<std::size_t>{2}));
  s.filter_text = "utc";  // the zone keeps its case
  EXPECT_TRUE(visible_for(s, es).empty());
  s.filter_text = "";
  EXPECT_EQ(visible_for(s, es).size(), 3u);
}

TEST(EmailFilter, FolderFilterCoversSubfoldersOnly) {
  // "20190" starts with the same four characters as the filter, so a plain prefix test would
  // wrongly let it in.
  std::vector<EmailEntry> es = {entry("2019/a.msg", "a"), entry("2019/q1/b.msg", "b"), entry("20190/c.msg", "c")};
  EmailFilterState s;
  s.folder_filter = "2019";
  EXPECT_EQ(visible_for(s, es), (std::vector<std::size_t>{0, 1}));
}

TEST(EmailFilter, BodyMatchesWithSnippets) {
  // The match lies 65 bytes in and has over 60 bytes after it, so the snippet is cut at both ends
  // and needs both ellipses.
  std::string long_body = std::string(60, 'a') + " the\tsecret\nphrase " + std::string(60, 'z');
  std::vector<EmailEntry> es = {entry("1.eml", "secret phrase in subject", LooseMessageKind::Eml, 0, "nothing"),
                                entry("2.eml", "plain", LooseMessageKind::Eml, 0, long_body),
                                entry("3.eml", "early", LooseMessageKind::Eml, 0, "Secret phrase first, then more text that runs on well past the window of forty six bytes"),
                                entry("4.eml", "html", LooseMessageKind::Eml, 0, "  ", "<p>Hidden <b>secret phrase</b> here</p>"),
                                entry("5.eml", "none")};
  EmailFilterState s;
  s.filter_text = "secret phrase";
  EXPECT_EQ(visible_for(s, es), (std::vector<std::size_t>{0}));
  s.filter_body = true;
  s.filter_text = "secret";
  auto v = visible_for(s, es);
  EXPECT_EQ(v, (std::vector<std::size_t>{0, 1, 2, 3}));
  // Visible is 0, 1, 2, 3 here, so an index into snippets is the same whether read as entry or as
  // place in the list.
  EXPECT_FALSE(s.snippets[0]);  // found through the subject: no snippet
  ASSERT_TRUE(s.snippets[1]);
  EXPECT_TRUE(s.snippets[1]->starts_with("\xE2\x80\xA6"));
  EXPECT_NE(s.snippets[1]->find(" the secret phrase "), std::string::npos);  // tab and line break as spaces
  EXPECT_TRUE(s.snippets[1]->ends_with("\xE2\x80\xA6"));
  ASSERT_TRUE(s.snippets[2]);
  // The body has "Secret" with a capital: snippets come from the lower-cased text.
  EXPECT_TRUE(s.snippets[2]->starts_with("secret phrase"));  // match in the first 46 bytes
  ASSERT_TRUE(s.snippets[3]);
  // The text body of this entry is blank, so its HTML is searched, with the tags taken out.
  EXPECT_NE(s.snippets[3]->find("hidden secret phrase here"), std::string::npos);
  // Unchanged inputs: nothing recomputed.
  auto rows = loose_filter_texts(es);
  // The rows are a new vector with equal texts, and the state still holds the last run's inputs;
  // the call must report no change.
  EXPECT_FALSE(update_email_visible(s, rows, es));
  // BODY toggled with an empty filter changes nothing in the list.
  s.filter_text = "";
  EXPECT_EQ(visible_for(s, es).size(), 5u);
  s.filter_body = false;
  EXPECT_EQ(visible_for(s, es).size(), 5u);
}

TEST(EmailFilter, SnippetNearTheEndHasNoTrailingEllipsis) {
  std::string body = std::string(100, 'x') + " needle end";
  auto snip = body_snippet(body, 101, 6);
  EXPECT_TRUE(snip.starts_with("\xE2\x80\xA6"));
  EXPECT_TRUE(snip.ends_with("needle end"));
  // A multi-byte character at the window edge is kept whole.
  std::string wide = "a\xC3\xA9" + std::string(45, 'b') + "needle";
  // The match is at byte 48, so a window of 46 bytes before it would start at byte 2, the second
  // byte of the two-byte character. The start moves back to byte 1, which drops the "a" alone.
  EXPECT_EQ(body_snippet(wide, 48, 6), "\xE2\x80\xA6\xC3\xA9" + std::string(45, 'b') + "needle");
}

TEST(ListNav, MovesMarksAndShiftRanges) {
  std::vector<EmailEntry> es;
  for (int i = 0; i < 30; ++i) es.push_back(entry("m" + std::to_string(i) + ".eml", "s"));
  auto rows = loose_filter_texts(es);
  std::vector<std::size_t> visible;
  // Visible maps each place to the same index, so the selections below can be read either way.
  for (std::size_t i = 0; i < 30; ++i) visible.push_back(i);
  auto none = [](const std::string&) { return false; };
  // With nothing selected, even Up lands on the first row.
  auto up = apply_list_nav(visible, rows, std::nullopt, {ListNav::Up}, false, 10, none);
  EXPECT_EQ(up.select, 0u);
  auto end = apply_list_nav(visible, rows, 0, {ListNav::End}, false, 10, none);
  EXPECT_EQ(end.select, 29u);
  auto pd = apply_list_nav(visible, rows, 3, {ListNav::PageDown}, false, 10, none);
  // One page is 10 rows: 3 + 10 = 13.
  EXPECT_EQ(pd.select, 13u);
  auto shift_home = apply_list_nav(visible, rows, 29, {ListNav::Home}, true, 10, none);
  EXPECT_EQ(shift_home.select, 0u);
  // The range takes in both ends, 0 to 29.
  EXPECT_EQ(shift_home.mark_requests.size(), 30u);
  // The callback says m4.eml is marked already, so Space asks for it to be unmarked and leaves the
  // selection alone.
  auto space = apply_list_nav(visible, rows, 4, {ListNav::Space}, false, 10, [](const std::string& r) { return r == "m4.eml"; });
  EXPECT_FALSE(space.select);
  ASSERT_EQ(space.mark_requests.size(), 1u);
  EXPECT_EQ(space.mark_requests[0], (std::pair<std::string, bool>{"m4.eml", false}));
  auto all = apply_list_nav(visible, rows, std::nullopt, {ListNav::SelectAll}, false, 10, none);
  EXPECT_EQ(all.mark_requests.size(), 30u);
  EXPECT_FALSE(all.select);
}

TEST(DerivedLists, PersonRowsAndReviewCandidates) {
  auto a = entry("top.eml", "a", LooseMessageKind::Eml, 132224078450000000LL);
  a.parsed.to = {{"Bob", "bob@example.com"}};
  auto no_to = entry("x/no_to.eml", "b");
  auto no_sender = entry("x/no_sender.eml", "c");
  no_sender.parsed.from_name.clear();
  no_sender.parsed.from_address.clear();
  no_sender.parsed.to = {{"", "z@example.com"}};
  // The other two are left out: one has no recipient, the other no sender.
  auto rows = loose_person_rows({a, no_to, no_sender});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].to_display, "Bob <bob@example.com>");
  EXPECT_EQ(rows[0].date_filetime, 132224078450000000LL);

  no_to.parsed.sent_time = 132224078450000000LL;
  no_to.parsed.attachments.resize(1);
  no_to.parsed.attachments[0].name = "f.pdf";
  // The third message has no id here and gives no candidate, while the one without a recipient
  // still does.
  std::map<std::string, std::uint32_t> ids = {{"top.eml", 7}, {"x/no_to.eml", 9}};
  auto c = review_candidates({a, no_to, no_sender}, ids, [](std::string_view r) {
    auto p = r.rfind('/');
    return p == std::string_view::npos ? std::string("(top)") : std::string(r.substr(0, p));
  });
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].folder, "(top)");
  EXPECT_EQ(c[0].received_unix, 1577934245);  // from the date: no delivery time
  EXPECT_EQ(c[0].sent_unix, 0);
  EXPECT_EQ(c[0].loose_id, 7u);
  EXPECT_EQ(c[1].folder, "x");
  EXPECT_EQ(c[1].sent_unix, 1577934245);
  // A sent time is not carried over to the received time.
  EXPECT_EQ(c[1].received_unix, 0);
  EXPECT_EQ(c[1].attachment_names, (std::vector<std::string>{"f.pdf"}));
}

// People are joined by position: an empty person keeps its place whether it
// leads, sits in the middle or trails. The person row takes the first From
// person and is kept only when both of its texts are non-empty.
TEST(EmailPeople, JoinedByPositionAndOnePersonRowRule) {
  struct Case {
    std::vector<AddressEntry> people;
    const char* want;
  };
  const Case cases[] = {
      {{{"", ""}, {"", "c@x"}}, "; c@x"},
      {{{"A", ""}, {"", ""}, {"", "c@x"}}, "A; ; c@x"},
      {{{"A", "a@x"}, {"", ""}}, "A <a@x>; "},
      {{{"", ""}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_people(c.people), c.want);
  struct RowCase {
    std::string from_name, from_address;
    std::vector<AddressEntry> from_all, to;
    std::optional<std::string> sender;  // none: no row
  };
  // The last two differ in one point: a lone empty recipient joins to "" and gives no row, while
  // an empty one followed by Cy joins to "; Cy" and does.
  const RowCase rows[] = {
      {"Ann", "a@x", {{"Ann", "a@x"}, {"Bob", "b@x"}}, {{"Cy", ""}}, "Ann <a@x>"},
      {"", "", {}, {{"Cy", ""}}, std::nullopt},
      {"Ann", "", {}, {{"", ""}}, std::nullopt},
      {"Ann", "", {}, {{"", ""}, {"Cy", ""}}, "Ann"},
  };
  for (const RowCase& c : rows) {
    // entry() fills in Ann as sender, so both From fields are overwritten to make the empty cases
    // real.
    EmailEntry e = entry("m.eml", "s");
    e.parsed.from_name = c.from_name;
    e.parsed.from_address = c.from_address;
    e.parsed.from_all = c.from_all;
    e.parsed.to = c.to;
    const auto r = loose_person_row(e);
    ASSERT_EQ(r.has_value(), c.sender.has_value()) << c.from_name;
    if (r) {
      EXPECT_EQ(r->from_display, *c.sender);
    }
    // The list function must follow the same rule as the single one.
    EXPECT_EQ(loose_person_rows({e}).size(), r ? 1u : 0u);
  }
}
