// Folders, contents rows, the message index and counts; messages,
// recipients and attachments.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/modern_ost/modern_ost.hpp"
#include "src/modern_ost/tests/ost_builder.hpp"

namespace halvoren::modern_ost {
namespace {

using namespace halvoren::modern_ost::testing;

// Cells are keyed by property id, so a test can erase or replace one afterwards to shape a special
// case. Passing 0 as `nid` gives a row whose id cell is present but zero.
Row mail_row(std::uint32_t nid, const std::string& subject, const std::string& sender = "Ann") {
  return {{0x67F2, c_val(nid)},
          {0x0037, c_text(subject)},
          {0x0C1A, c_text(sender)},
          {0x0E04, c_text("Bob")},
          {0x0E06, c_val(0x01D7000000000000ull)},
          {0x0E1B, c_val(1)}};
}

// For images that are expected to open: a failure is reported with the reader's own error text,
// and the value is then moved out of the result.
ModernOst open(const OstBuilder& b) {
  auto o = open_modern_ost_bytes(b.build());
  EXPECT_TRUE(o) << (o ? "" : modern_ost_error_text(o.error()));
  return std::move(*o);
}

TEST(ModernOstFolders, NamesAndTree) {
  OstBuilder b;
  b.add_folder(0x122, 0x122, std::nullopt);           // the root: its own parent, no name
  b.add_folder(0x8022, 0x122, "inbox", std::vector<Row>{mail_row(0x200024, "Hi")});
  b.add_folder(0x8042, 0x122, "Archive");
  b.add_folder(0x8062, 0x8022, "Sub");
  b.add_folder(0x8082, 0x9999, "Lost parent");
  b.add_folder(0x80A2, 0x80C2, "Loop A");             // two folders, each other's parent
  b.add_folder(0x80C2, 0x80A2, "Loop B");
  // The low five bits of a node id give its type: 0x80E3 ends in 3, a search folder, while 0x8022
  // and the other folders here end in 2.
  b.add_folder(0x80E3, 0x122, "Search");              // a search folder
  // The repeated entry gives no second row in the tree, but the count goes by node entries: seven
  // different normal folders plus this one make 8.
  b.add_folder(0x8042, 0x122, "Archive");             // duplicate node entry
  auto o = open(b);
  EXPECT_EQ(modern_ost_folder_name(o, *o.find_node(0x122)), "0x00000122");
  auto tree = modern_ost_folder_tree(o);
  std::vector<std::string> lines;
  for (const auto& f : tree)
    lines.push_back(std::string(f.depth * 2, ' ') + f.name + " " + std::to_string(f.message_count));
  // The folder with an unknown parent is a top row; the self-parented root
  // and the two-folder loop, below no top row, follow as tops of their own.
  const std::vector<std::string> want{"Lost parent 0", "0x00000122 0", "  Archive 0", "  inbox 1",
                                      "    Sub 0",     "  Search 0",   "Loop A 0",    "  Loop B 0"};
  // Siblings sort without regard to case: "inbox" stands between "Archive" and "Search", where a
  // plain byte comparison would put it last.
  EXPECT_EQ(lines, want);
  auto counts = modern_ost_counts(o);
  EXPECT_EQ(counts.normal_folders, 8u);  // the duplicate counts
  EXPECT_EQ(counts.search_folders, 1u);
  EXPECT_EQ(counts.folders_with_contents, 1u);
  EXPECT_EQ(counts.contents_rows, 1u);
}

TEST(ModernOstFolders, SelfParentRootOnly) {
  OstBuilder b;
  b.add_folder(0x22, 0x22, "zeta");
  b.add_folder(0x42, 0x42, "Alpha");
  // The opened store is a temporary that is gone after this statement, so the tree has to hold its
  // own names. Both folders are their own parent, and they come back by name, not in the order
  // added.
  auto tree = modern_ost_folder_tree(open(b));
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].name, "Alpha");
  EXPECT_EQ(tree[1].name, "zeta");
}

TEST(ModernOstFolders, SelfParentRootWithChildren) {
  // No top row by the parent rule: every folder is a top, sorted by name,
  // and each is listed once.
  OstBuilder b;
  // Unlike NamesAndTree, no folder here has an unknown parent, so there is no top row to start
  // from. The result is then flat: Archive has Inbox as its parent and is still listed at depth 0.
  b.add_folder(0x122, 0x122, "Root");
  b.add_folder(0x8022, 0x122, "Inbox");
  b.add_folder(0x8042, 0x8022, "Archive");
  auto tree = modern_ost_folder_tree(open(b));
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& f : tree) got.emplace_back(f.name, f.depth);
  const std::vector<std::pair<std::string, std::uint64_t>> want{{"Archive", 0}, {"Inbox", 0}, {"Root", 0}};
  EXPECT_EQ(got, want);
}

TEST(ModernOstFolders, ContentsRows) {
  OstBuilder b;
  // Five rows go into the Inbox table and three come out. The row with no 0x67F2 cell and the row
  // whose id is 0 name no message, so both are left out.
  Row no_id = mail_row(0, "no id");
  no_id.erase(0x67F2);
  Row bad_text = mail_row(0x200044, "");
  // Raw cell bytes in place of encoded text: four UTF-16LE units, 0xD801 to 0xD804, each a high
  // surrogate without its partner. Each decodes to one U+FFFD, which is why the expected subject
  // is EF BF BD four times.
  bad_text[0x0037] = {std::nullopt, Bytes{0x01, 0xD8, 0x02, 0xD8, 0x03, 0xD8, 0x04, 0xD8}, std::nullopt};
  // With 0x0C1A gone, the sender name has to come from 0x0042.
  bad_text.erase(0x0C1A);
  bad_text[0x0042] = c_text("Representing");
  b.add_folder(0x22, 0x22, "Inbox",
               std::vector<Row>{mail_row(0x200024, "\x01\x05RE: Hello"), no_id, mail_row(0, "zero"),
                                bad_text, mail_row(0x200064, "Привет, мир", "Иван Петров")});
  b.add_folder(0x42, 0x22, "No table");
  auto o = open(b);
  auto rows = modern_ost_folder_rows(o, 0x22);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].subject, "RE: Hello");
  EXPECT_EQ((*rows)[0].sender_name, "Ann");
  EXPECT_EQ((*rows)[0].display_to, "Bob");
  EXPECT_EQ((*rows)[0].delivery_time, 0x01D7000000000000ull);
  EXPECT_TRUE((*rows)[0].has_attachments);
  // Text that fails the plausible-text rule is kept and flagged, not dropped.
  EXPECT_EQ((*rows)[1].subject, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE((*rows)[1].suspect_text);
  EXPECT_FALSE((*rows)[0].suspect_text);
  EXPECT_EQ((*rows)[1].sender_name, "Representing");
  // Non-Latin text is kept.
  EXPECT_EQ((*rows)[2].subject, "Привет, мир");
  EXPECT_EQ((*rows)[2].sender_name, "Иван Петров");
  // A folder without a contents table gives no value, which callers can tell apart from a table
  // that was read and had no usable rows. The tree shows 0 messages for it.
  EXPECT_FALSE(modern_ost_folder_rows(o, 0x42));
  auto tree = modern_ost_folder_tree(o);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].message_count, 3u);
  EXPECT_EQ(tree[1].message_count, 0u);
}

TEST(ModernOstFolders, HasAttachmentsFromMessageFlags) {
  // Without a PR_HASATTACH column the flag comes from PR_MESSAGE_FLAGS.
  OstBuilder b;
  b.add_folder(0x22, 0x22, "F");
  const std::vector<Col> cols{{0x67F2, 0x0003}, {0x0E07, 0x0003}};
  // The contents table is added by hand because its columns differ from the usual ones. Its node
  // id keeps the folder's index and swaps the type bits: 0x22 becomes 0x20 | 0x0E = 0x2E. In the
  // flags, 0x11 has the attachment bit 0x10 set and 0x01 has not.
  b.add_node(0x2E, b.add_block(tc_heap(cols, {{{0x67F2, c_val(0x24)}, {0x0E07, c_val(0x11)}},
                                              {{0x67F2, c_val(0x44)}, {0x0E07, c_val(0x01)}}})),
             0, 0x22);
  auto rows = modern_ost_folder_rows(open(b), 0x22);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].has_attachments);
  EXPECT_FALSE((*rows)[1].has_attachments);
}

TEST(ModernOstFolders, MalformedTablesAreNotReadAndCounted) {
  OstBuilder b;
  // All cells 2 bytes wide (the row id keeps 4) ...
  const auto cols = OstBuilder::contents_columns();
  auto heap = tc_heap(cols, {mail_row(0x200024, "x")}, std::nullopt, nullptr, 2);
  b.add_folder(0x22, 0x22, "F");
  b.add_node(0x2E, b.add_block(heap), 0, 0x22);
  // ... and one table whose row-id column is only 2 bytes wide.
  std::vector<Col> short_id{{0x67F2, 0x0002}};
  // The stored value 0x24 would fit in two bytes and look like a message id, so it is the column's
  // width that rules the row out, not its value.
  Bytes h2 = tc_heap(short_id, {{{0x67F2, c_val(0x24)}}});
  b.add_folder(0x42, 0x22, "G");
  b.add_node(0x4E, b.add_block(h2), 0, 0x42);
  auto o = open(b);
  // A table the format does not allow is not read, and counted so.
  EXPECT_FALSE(modern_ost_folder_rows(o, 0x22));
  // Only folder F counts here. G's table does read, and it merely yields no rows, so it is not
  // among the folders not read.
  EXPECT_EQ(modern_ost_counts(o).folders_not_read, 1u);
  // A row id too narrow to hold one: the row is skipped.
  auto rows2 = modern_ost_folder_rows(o, 0x42);
  ASSERT_TRUE(rows2);
  EXPECT_TRUE(rows2->empty());
}

TEST(ModernOstIndex, FoldersOrphansAssociated) {
  OstBuilder b;
  // Message 0x200024 has a row in both folders. The index lists it once, under the first, while
  // `contents_rows` counts both rows: 1 + 2 = 3 rows for 2 distinct ids.
  b.add_folder(0x22, 0x22, "First", std::vector<Row>{mail_row(0x200024, "Shared")});
  b.add_folder(0x42, 0x22, "Second",
               std::vector<Row>{mail_row(0x200024, "Shared"), mail_row(0x200044, "Own")});
  b.add_node(0x200024, b.add_block(pc_heap({p_text(0x0037, "Shared")})), 0, 0x22);
  b.add_node(0x200044, b.add_block(pc_heap({p_text(0x0037, "Own")})), 0, 0x42);
  // This node names folder 0x22 as its parent, yet it is an orphan because no contents table has a
  // row for it. Its subject and sender must therefore come from its own properties.
  b.add_node(0x200064, b.add_block(pc_heap({p_text(0x0037, "\x01\x03Lost"), p_text(0x0042, "Rep")})), 0, 0x22);
  // Three bytes are too few for a heap, so no property can be read. The message still gets an
  // index entry, with "(no subject)", and still counts as an orphan.
  b.add_node(0x200084, b.add_block(Bytes{1, 2, 3}), 0, 0x22);  // unreadable orphan
  // Type bits 8 mark an associated message: it is indexed apart from the orphans and left out of
  // the four normal messages.
  b.add_node(0x100008, b.add_block(pc_heap({p_text(0x0037, "Config")})), 0, 0x22);
  auto o = open(b);
  auto idx = modern_ost_message_index(o);
  ASSERT_EQ(idx.size(), 5u);
  EXPECT_EQ(idx[0].folder, "First");
  EXPECT_EQ(idx[0].folder_id, 0x22u);
  EXPECT_EQ(idx[1].folder, "Second");
  EXPECT_EQ(idx[1].subject, "Own");
  EXPECT_EQ(idx[2].folder, "(orphan)");
  EXPECT_EQ(idx[2].subject, "Lost");
  EXPECT_EQ(idx[2].sender_name, "Rep");
  EXPECT_EQ(idx[2].folder_id, 0u);
  EXPECT_EQ(idx[3].subject, "(no subject)");
  EXPECT_EQ(idx[4].folder, "(associated)");
  auto c = modern_ost_counts(o);
  EXPECT_EQ(c.normal_messages, 4u);
  EXPECT_EQ(c.assoc_messages, 1u);
  EXPECT_EQ(c.contents_rows, 3u);
  EXPECT_EQ(c.distinct_message_ids, 2u);
  // Sorted first so that the check does not depend on the order in which the orphans are reported.
  std::sort(c.orphan_message_ids.begin(), c.orphan_message_ids.end());
  // The parentheses around the braced list are needed: without them the macro would take its comma
  // as the start of another argument.
  EXPECT_EQ(c.orphan_message_ids, (std::vector<std::uint32_t>{0x200064, 0x200084}));
  EXPECT_EQ(c.nodes_by_type.at(4), 4u);
  EXPECT_EQ(c.nodes_by_type.at(2), 2u);
}

// A message with recipients and attachments in its sub-node tree.
struct MessageFixture {
  OstBuilder b;
  // The node that the next `build` writes. `build` does not advance it, so a test that wants
  // several messages in one image sets a new id between calls.
  std::uint32_t nid = 0x200024;
  // Works from the leaves up, since each block must exist before its id can be stored: first the
  // recipient tables and attachments, then the list of sub-nodes, and last the message node that
  // points to both its properties and that list. `extra` adds sub-nodes the caller has already
  // built, and `with_table` set to false leaves out the attachment table.
  void build(std::vector<Prop> props, std::vector<std::vector<Row>> recipient_tables,
             std::vector<std::pair<std::uint32_t, std::vector<Prop>>> attachments, bool with_table = true,
             std::vector<SlEntry> extra = {}) {
    std::vector<SlEntry> subs = std::move(extra);
    std::uint32_t rnid = 0x692;
    for (const auto& rows : recipient_tables) {
      const std::vector<Col> cols{{0x3001, 0x001F}, {0x39FE, 0x001F}, {0x3003, 0x001F}, {0x0C15, 0x0003}};
      subs.push_back({rnid, b.add_block(tc_heap(cols, rows))});
      // Steps to the next index and keeps the type bits: 0x692 and 0x6B2 both end in 0x12, so each
      // is still a recipient table.
      rnid += 0x20;
    }
    std::vector<Row> att_rows;
    for (const auto& [anid, aprops] : attachments) {
      subs.push_back({anid, b.add_block(pc_heap(aprops))});
      att_rows.push_back({{0x67F2, c_val(anid)}});
    }
    if (with_table && !attachments.empty())
      subs.push_back({0x671, b.add_block(tc_heap({{0x67F2, 0x0003}}, att_rows))});
    // Block id 0 stands for a message without a sub-node tree.
    const auto sub = subs.empty() ? 0 : b.add_block(slblock(subs), true);
    b.add_node(nid, b.add_block(pc_heap(std::move(props))), sub, 0x22);
  }
};

TEST(ModernOstMessage, HeaderFields) {
  MessageFixture f;
  // The subject literal is split after \x04 because F is a hex digit: in one piece, the escape
  // would run on and swallow the F of "FW".
  f.build({p_text(0x001A, "IPM.Note"), p_text(0x0037, "\x01\x04" "FW: Report"),
           p_text(0x0C1A, "Ann Smith"), p_text(0x0C1F, "/o=Org/ou=Exchange/cn=ann"),
           p_text(0x0E04, "Bob"), p_text(0x0E03, "Carol"), p_time(0x0E06, 0x01D8000000000000ull),
           p_time(0x0060, 0), p_time(0x0061, 0x01D8000000000001ull),
           p_text(0x007D, "Received: x\r\n"),
           {0x1013, 0x0102, 0, ascii("<html>\n  <b>Hello</b>\t\tworld  </html>")}},
          {}, {});
  auto o = open(f.b);
  auto m = modern_ost_read_message(o, f.nid);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_class, "IPM.Note");
  EXPECT_EQ(m->subject, "FW: Report");
  EXPECT_EQ(m->sender_name, "Ann Smith");
  EXPECT_EQ(m->sender_email, "");  // X.500 address refused
  EXPECT_EQ(m->display_to, "Bob");
  EXPECT_EQ(m->display_cc, "Carol");
  EXPECT_EQ(m->display_bcc, "");
  EXPECT_EQ(m->delivery_time, 0x01D8000000000000ull);
  // A stored time of 0 means no time is set, so it comes back as absent instead of as a date.
  EXPECT_FALSE(m->start_time);
  EXPECT_EQ(*m->end_time, 0x01D8000000000001ull);
  EXPECT_EQ(*m->transport_headers, "Received: x\r\n");
  // The only body given is HTML. Tags go, each run of whitespace becomes one space, leading space
  // is dropped and a single trailing one stays.
  EXPECT_EQ(m->body, "Hello world ");
  EXPECT_TRUE(m->fields.empty());
  EXPECT_FALSE(modern_ost_read_message(o, 0x999984));
}

TEST(ModernOstMessage, SubjectAndSenderFallbacks) {
  MessageFixture f;
  // With no 0x0037 at all, the subject becomes "(no subject)". The second message has the property
  // with empty text, and there the subject stays empty. Here both address properties are set and
  // 0x5D02 supplies the sender's address; the second message has only 0x0C1F, which is then used.
  f.build({p_text(0x0042, "Rep"), p_text(0x5D02, "rep@example.com"), p_text(0x0C1F, "x@y")}, {}, {});
  f.nid = 0x200044;
  f.build({p_text(0x0037, ""), p_text(0x0C1F, "ann@example.com")}, {}, {});
  f.b.add_node(0x200064, f.b.add_block(tc_heap({{0x67F2, 3}}, {})), 0, 0x22);  // not a PC
  auto o = open(f.b);
  auto a = modern_ost_read_message(o, 0x200024);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->subject, "(no subject)");
  EXPECT_EQ(a->sender_name, "Rep");
  EXPECT_EQ(a->sender_email, "rep@example.com");
  auto b = modern_ost_read_message(o, 0x200044);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->subject, "");
  EXPECT_EQ(b->sender_email, "ann@example.com");
  EXPECT_FALSE(modern_ost_read_message(o, 0x200064));
}

TEST(ModernOstMessage, ContactAndAppointmentFields) {
  MessageFixture f;
  // Values are trimmed, and one that is blank after trimming gets no field, so 0x3A16 is missing
  // from the expected list.
  f.build({p_text(0x001A, "IPM.Contact"), p_text(0x3001, " Jane Doe "), p_text(0x3A16, "   "),
           p_text(0x3A17, "Engineer"), p_text(0x3A1C, "+1 555")},
          {}, {});
  f.nid = 0x200044;
  f.build({p_text(0x001A, "IPM.Appointment"), p_text(0x0E04, "  ")}, {}, {});
  f.nid = 0x200064;
  // For a meeting request, 0x0E04 is shown as "Attendees". The appointment above has only blanks
  // there and so ends up with no fields.
  f.build({p_text(0x001A, "IPM.Schedule.Meeting.Request"), p_text(0x0E04, "Ann; Bob")}, {}, {});
  auto o = open(f.b);
  auto c = modern_ost_read_message(o, 0x200024);
  using F = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(c->fields, (F{{"Name", "Jane Doe"}, {"Job title", "Engineer"}, {"Mobile", "+1 555"}}));
  EXPECT_TRUE(modern_ost_read_message(o, 0x200044)->fields.empty());
  EXPECT_EQ(modern_ost_read_message(o, 0x200064)->fields, (F{{"Attendees", "Ann; Bob"}}));
}

TEST(ModernOstMessage, Recipients) {
  MessageFixture f;
  // The middle row has neither a name nor a usable address, so it is dropped and three rows give
  // two recipients. The last row has no 0x39FE, and its address comes from 0x3003.
  std::vector<Row> first{{{0x3001, c_text("Ann")}, {0x39FE, c_text("ann@example.com")}, {0x0C15, c_val(1)}},
                         {{0x3003, c_text("/o=x/cn=garbage")}},
                         {{0x3001, c_text("Дмитрий")}, {0x3003, c_text("d@example.ru")}, {0x0C15, c_val(2)}}};
  // The first table already yields recipients, so this one must add nothing to the result.
  std::vector<Row> second{{{0x3001, c_text("Never read")}}};
  f.build({p_text(0x0037, "x")}, {first, second}, {});
  auto o = open(f.b);
  auto r = modern_ost_recipients(o, f.nid);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].display_name, "Ann");
  EXPECT_EQ(r[0].address, "ann@example.com");
  EXPECT_EQ(r[0].recipient_type, 1u);
  EXPECT_EQ(r[1].display_name, "Дмитрий");
  EXPECT_EQ(r[1].address, "d@example.ru");
  EXPECT_EQ(r[1].recipient_type, 2u);
  EXPECT_TRUE(modern_ost_recipients(o, 0x424242).empty());
}

TEST(ModernOstMessage, FirstRecipientTableWithRowsWins) {
  MessageFixture f;
  // This table does have a row, but nothing usable in it. What decides is whether a table yields a
  // recipient, not whether it holds rows, so reading moves on to the second.
  std::vector<Row> empty_rows{{{0x3003, c_text("/o=x")}}};
  std::vector<Row> second{{{0x3001, c_text("Second")}}};
  f.build({p_text(0x0037, "x")}, {empty_rows, second}, {});
  auto r = modern_ost_recipients(open(f.b), f.nid);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].display_name, "Second");
}

TEST(ModernOstMessage, AttachmentsAndBytes) {
  MessageFixture f;
  OstBuilder& b = f.b;
  // Added before `build` so that its block id can be passed in as an extra sub-node. Attachment
  // 0x8045 refers to it by 0x7A1: non-zero type bits make that a node id, not a place in the heap,
  // and it is found in the message's sub-node tree.
  const auto big = b.add_block(Bytes(5000, 'Z'));
  f.build({p_text(0x0037, "x")}, {},
          {{0x8025, {p_text(0x3707, "report.pdf"), p_text(0x3704, "REPORT.PDF"), p_text(0x370E, "application/pdf"),
                     p_u32(0x0E20, 1234), p_u32(0x3705, 1), {0x3701, 0x0102, 0, ascii("%PDF-1.4")}}},
           {0x8045, {p_text(0x3704, "short.txt"), p_u32(0x3701, 0x7A1, 0x0102)}},
           {0x8065, {p_u32(0x3705, 7)}},  // by reference: no data, no names
           {0x8085, {p_text(0x3707, "")}}},
          true, {{0x7A1, big}});
  auto o = open(b);
  auto atts = modern_ost_attachments(o, f.nid);
  ASSERT_EQ(atts.size(), 4u);
  EXPECT_EQ(atts[0].name, "report.pdf");
  EXPECT_EQ(atts[0].mime_type, "application/pdf");
  EXPECT_EQ(atts[0].size, 1234u);
  EXPECT_EQ(atts[0].method, 1u);
  EXPECT_EQ(atts[0].message_id, f.nid);
  EXPECT_EQ(atts[0].attachment_id, 0x8025u);
  EXPECT_EQ(atts[1].name, "short.txt");
  EXPECT_EQ(atts[2].name, "(unnamed)");
  EXPECT_EQ(atts[3].name, "(unnamed)");  // an empty long name is no name
  auto pdf = modern_ost_attachment_bytes(o, f.nid, 0x8025);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(std::string(pdf->begin(), pdf->end()), "%PDF-1.4");
  EXPECT_EQ(modern_ost_attachment_bytes(o, f.nid, 0x8045)->size(), 5000u);
  // An attachment without stored data gives no value, not an empty byte list; so does an id the
  // message does not have.
  EXPECT_FALSE(modern_ost_attachment_bytes(o, f.nid, 0x8065));
  EXPECT_FALSE(modern_ost_attachment_bytes(o, f.nid, 0x9999));
  auto c = modern_ost_counts(o);
  EXPECT_EQ(c.attachments, 4u);
  // The sum uses the declared size in 0x0E20, which only the first attachment has. The 5000 bytes
  // stored for 0x8045 do not enter it.
  EXPECT_EQ(c.attachment_bytes, 1234u);
}

TEST(ModernOstMessage, AttachmentSubnodesWithoutTable) {
  MessageFixture f;
  // The final `false` leaves out the attachment table, so both attachments have to be found from
  // the sub-nodes themselves.
  f.build({p_text(0x0037, "x")}, {}, {{0x8025, {p_text(0x3704, "a.txt")}}, {0x8045, {p_text(0x3704, "b.txt")}}},
          false);
  auto atts = modern_ost_attachments(open(f.b), f.nid);
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0].name, "a.txt");
}

TEST(ModernOstMessage, UnreadableTableEntriesFallBackToSubnodes) {
  MessageFixture f;
  // The attachment table names 0x9995, which is not in the sub-node tree.
  const auto table = f.b.add_block(tc_heap({{0x67F2, 0x0003}}, {{{0x67F2, c_val(0x9995)}}}));
  // `build` must not write its own table here, or the tree would hold a second 0x671 next to the
  // one passed in.
  f.build({p_text(0x0037, "x")}, {}, {{0x8025, {p_text(0x3704, "a.txt")}}}, false, {{0x671, table}});
  auto atts = modern_ost_attachments(open(f.b), f.nid);
  ASSERT_EQ(atts.size(), 1u);
  EXPECT_EQ(atts[0].attachment_id, 0x8025u);
}

TEST(ModernOstMessage, StripHtml) {
  // Only the tags are removed: the entity is not decoded, and the text inside the style element
  // stays.
  EXPECT_EQ(modern_ost_strip_html_tags("  <p>a &amp;\n\n b</p><style>x{}</style>"), "a &amp; bx{}");
  EXPECT_EQ(modern_ost_strip_html_tags("<b>x</b>  "), "x ");
}

TEST(ModernOstHostile, RandomBytesNeverCrash) {
  // A valid image, then every byte after the header flipped in turn through
  // a few values: every operation must return, with a value or an error.
  MessageFixture f;
  f.build({p_text(0x0037, "Subject"), p_text(0x0C1A, "Sender")},
          {{{{0x3001, c_text("R")}, {0x39FE, c_text("r@x")}}}},
          {{0x8025, {p_text(0x3704, "a.txt"), {0x3701, 0x0102, 0, ascii("data")}}}});
  // Gives the message a contents row, so the folder and index code has a real table to read in the
  // damaged images.
  f.b.add_folder(0x22, 0x22, "Inbox", std::vector<Row>{mail_row(0x200024, "Subject")});
  const Bytes image = f.b.build();
  std::uint32_t seed = 12345;
  for (int round = 0; round < 400; ++round) {
    // Each round starts from the intact image, so damage does not pile up. At most eight bytes
    // change per round, since two draws can hit the same place.
    Bytes img = image;
    for (int k = 0; k < 8; ++k) {
      // The seed is fixed and unsigned overflow wraps, so each run damages the same bytes and a
      // failing round can be repeated.
      seed = seed * 1103515245u + 12345u;
      // The position runs from 564 to the last byte. It uses the higher bits of the seed, because
      // the low bits of such a generator repeat after a short cycle.
      const std::size_t at = 564 + (seed >> 8) % (img.size() - 564);
      img[at] = static_cast<std::uint8_t>(seed >> 3);
    }
    auto o = open_modern_ost_bytes(img);
    if (!o) continue;
    (void)modern_ost_folder_tree(*o);
    (void)modern_ost_message_index(*o);
    (void)modern_ost_counts(*o);
    // Folder and table nodes go through the message calls too, so these must cope with a node of
    // the wrong kind.
    for (const auto& n : o->node_entries) {
      (void)modern_ost_read_message(*o, n.nid);
      (void)modern_ost_recipients(*o, n.nid);
      for (const auto& a : modern_ost_attachments(*o, n.nid))
        (void)modern_ost_attachment_bytes(*o, n.nid, a.attachment_id);
    }
  }
  // There is no result to compare: getting here without a crash or an endless loop is the check.
  SUCCEED();
}

}  // namespace
}  // namespace halvoren::modern_ost
