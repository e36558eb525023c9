// Stores written by the writer, read back through our own reader (the
// messaging layer): every property the writer was given comes back equal.
#include <gtest/gtest.h>

#include <map>

#include "lib/platform/utf.hpp"
#include "lib/testing/testing.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/writer/fixture.hpp"
#include "pst/writer/tests/nested_message.hpp"

using namespace halvoren::writer;
namespace msg = halvoren::messaging;
namespace ltp = halvoren::ltp;

namespace {

// A missing property and one that is not text each get their own marker instead of an error, so a
// failed comparison shows which it was and a test can expect "<absent>" outright. An empty text
// comes back as "", which is different from both markers.
std::string text(const ltp::PropertyMap& props, std::uint16_t id) {
  const ltp::PropertyValue* v = ltp::find_property(props, id);
  if (!v) return "<absent>";
  auto t = msg::value_text(*v);
  return t ? *t : "<not text>";
}

// Widens the 32-bit, 64-bit and boolean types to one signed 64-bit number, so callers need not
// know which width was stored. Nullopt stands for both a missing property and one of another type;
// it equals no number, so comparing it with an expected value fails.
std::optional<std::int64_t> int_of(const ltp::PropertyMap& props, std::uint16_t id) {
  const ltp::PropertyValue* v = ltp::find_property(props, id);
  if (!v) return std::nullopt;
  if (auto* i = v->get<std::int32_t>()) return *i;
  if (auto* i = v->get<std::int64_t>()) return *i;
  if (auto* b = v->get<bool>()) return *b ? 1 : 0;
  return std::nullopt;
}

// An absent property, one of another type and a present but empty one all give the same empty
// result, so only a comparison with non-empty bytes proves that the property was there.
Bytes bytes_of(const ltp::PropertyMap& props, std::uint16_t id) {
  const ltp::PropertyValue* v = ltp::find_property(props, id);
  if (!v) return {};
  if (auto* b = v->get<ltp::Bytes>()) return Bytes(b->begin(), b->end());
  return {};
}

// One column of one row, as a property value.
std::optional<ltp::PropertyValue> cell(const ltp::TableContext& t, const ltp::TableRow& row, std::uint16_t prop) {
  // The column's index in the table description is also its index in the row's values, so this one
  // lookup serves both the cell and its type below.
  auto col = ltp::find_column(t.info(), prop);
  auto values = ltp::read_row_values(row, t.info());
  // Three misses end here: the table declares no such column, the row's values could not be read,
  // or this row has nothing in that cell. The first two must be tested before the values are
  // indexed.
  if (!col || !values || !(*values)[*col]) return std::nullopt;
  // The raw cell is turned into a value with the column's declared type. A cell that fails to read
  // gives nullopt as well, so callers see it as absent.
  auto v = t.read_column(*(*values)[*col], t.info().columns[*col].type);
  if (!v) return std::nullopt;
  return *v;
}

// Uses the same two markers as text(), so cells and properties can be compared with expected
// strings in the same way.
std::string cell_text(const ltp::TableContext& t, const ltp::TableRow& row, std::uint16_t prop) {
  auto v = cell(t, row, prop);
  if (!v) return "<absent>";
  auto s = msg::value_text(*v);
  return s ? *s : "<not text>";
}

// The contents rows of every top folder of the store at `path`: the cells
// `props` of each row, joined by "|".
std::vector<std::string> contents_rows(const std::filesystem::path& path, const std::vector<std::uint16_t>& props) {
  // Google Test's ASSERT macros need a function returning void, so failures are recorded with
  // EXPECT and the rows gathered so far are returned; the caller's comparison then fails too.
  std::vector<std::string> got;
  auto opened = msg::open_store_at(path);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return got;
  auto root = msg::ipm_sub_tree_entry_id((*opened)->store_properties());
  auto top = (*opened)->store_open_folder(*root);
  EXPECT_TRUE(top);
  if (!top) return got;
  for (const auto& frow : (*top)->folder_hierarchy_table()->rows()) {
    // A hierarchy row carries only the node id of its folder. The record key is taken from the
    // root's entry id, as both lie in the same store.
    auto folder = (*opened)->store_open_folder(msg::EntryId{root->record_key, msg::NodeId{frow.id}});
    EXPECT_TRUE(folder);
    if (!folder) continue;
    auto contents = (*folder)->folder_contents_table();
    // A folder without a contents table adds no rows and reports nothing here; rows that should
    // have been there show up as missing in the caller's comparison.
    if (!contents) continue;
    for (const auto& row : contents->rows()) {
      std::string line;
      // The separator goes before each cell except the first, so {0x0037} gives the bare subject
      // and {0x0037, 0x0042} gives "Row 0|Sender 0". A missing cell still takes its place, as
      // "<absent>".
      for (std::size_t i = 0; i < props.size(); ++i) line += (i ? "|" : "") + cell_text(*contents, row, props[i]);
      got.push_back(line);
    }
  }
  return got;
}

// Reuses the writer's own recipient and attachment types, so what was read can be compared field
// by field with what was given. walk() fills in only the names, addresses, recipient types and
// attachment bytes.
struct ReadMessage {
  ltp::PropertyMap props;
  std::vector<RecipientSpec> recipients;
  std::vector<AttachmentSpec> attachments;
};

// folder path -> messages, walking from the IPM subtree.
void walk(msg::PstStore& store, const msg::EntryId& id, const std::string& path,
          std::map<std::string, std::vector<ReadMessage>>& out, int depth) {
  // Stops the recursion should the hierarchy lead back to itself; depths 0 to 15 are walked. Each
  // ASSERT in here leaves only the current call: the calls above go on with their next folder, and
  // the test is marked as failed.
  ASSERT_LT(depth, 16);
  auto folder = store.store_open_folder(id);
  ASSERT_TRUE(folder) << folder.error().message();
  if (auto contents = (*folder)->folder_contents_table()) {
    for (const auto& row : contents->rows()) {
      auto m = store.store_open_message(msg::EntryId{id.record_key, msg::NodeId{row.id}});
      ASSERT_TRUE(m) << m.error().message();
      ReadMessage r;
      r.props = (*m)->message_properties();
      if (auto rt = (*m)->message_recipient_table()) {
        for (const auto& rr : rt->rows()) {
          // A recipient type that is missing or not a 32-bit number is stored as 0. The tests that
          // use walk() write only 1, 2 and 3, so such a loss shows as a mismatch.
          auto type = cell(*rt, rr, 0x0C15);
          r.recipients.push_back({cell_text(*rt, rr, 0x3001), cell_text(*rt, rr, 0x3003),
                                  type && type->get<std::int32_t>() ? std::uint32_t(*type->get<std::int32_t>()) : 0});
        }
      }
      if (auto at = (*m)->message_attachment_table()) {
        for (const auto& ar : at->rows()) {
          auto a = msg::open_attachment(*m, ar.id);
          ASSERT_TRUE(a) << a.error().message();
          Bytes data;
          // Data stays empty unless the attachment holds plain bytes. An attached message would
          // therefore look like an empty file here; read_tree() is the one that goes down into
          // those.
          if (auto* b = std::get_if<msg::PstAttachment::ByteView>(&(*a)->attachment_data())) data.assign(b->begin(), b->end());
          r.attachments.push_back({text((*a)->attachment_properties(), 0x3707), data});
        }
      }
      // The map entry is made with the folder's first message, so a folder without messages has
      // none. Messages keep the order of their table rows.
      out[path].push_back(std::move(r));
    }
  } else {
    // No table is acceptable only when the folder has none; if there was one that could not be
    // read, the stored error makes this fail.
    EXPECT_EQ((*folder)->folder_table_error(msg::FolderTable::Contents), nullptr) << path;
  }
  if (auto sub = (*folder)->folder_hierarchy_table()) {
    for (const auto& row : sub->rows()) {
      auto child = store.store_open_folder(msg::EntryId{id.record_key, msg::NodeId{row.id}});
      ASSERT_TRUE(child);
      // The child is opened here just for its name, and walk() opens it again by id. As the root's
      // path is "", the paths read "/Inbox" and "/Inbox/Проекты"; a folder without a name becomes
      // "?".
      auto name = msg::folder_display_name((*child)->folder_properties());
      walk(store, msg::EntryId{id.record_key, msg::NodeId{row.id}}, path + "/" + (name ? *name : "?"), out,
           depth + 1);
    }
  }
}

// A message as our reader shows it, with its attached messages below it.
struct ReadTree {
  std::string subject, body;
  std::vector<RecipientSpec> recipients;
  // Name and bytes of each attachment that is not a message. Files and attached messages are kept
  // in separate lists, each in table order; `methods` is what ties them together again.
  std::vector<std::pair<std::string, Bytes>> files;
  std::vector<ReadTree> embedded;
  // One entry for each attachment of either kind, in table order, or -1 where the property is
  // missing. A file followed by an attached message gives {1, 5}.
  std::vector<std::int64_t> methods;
};

void read_tree(const std::shared_ptr<msg::PstMessage>& m, ReadTree& out, int depth) {
  ASSERT_LT(depth, 16);
  out.subject = text(m->message_properties(), 0x0037);
  out.body = text(m->message_properties(), 0x1000);
  if (auto rt = m->message_recipient_table()) {
    for (const auto& rr : rt->rows()) {
      auto type = cell(*rt, rr, 0x0C15);
      out.recipients.push_back({cell_text(*rt, rr, 0x3001), cell_text(*rt, rr, 0x3003),
                                type && type->get<std::int32_t>() ? std::uint32_t(*type->get<std::int32_t>()) : 0});
    }
  }
  if (auto at = m->message_attachment_table()) {
    for (const auto& ar : at->rows()) {
      auto a = msg::open_attachment(m, ar.id);
      ASSERT_TRUE(a) << a.error().message();
      // Recorded before the branch below, so the list has as many entries as `files` and
      // `embedded` together.
      out.methods.push_back(int_of((*a)->attachment_properties(), 0x3705).value_or(-1));
      if (auto* inner = std::get_if<std::shared_ptr<msg::PstMessage>>(&(*a)->attachment_data())) {
        // The new element is filled in place. The reference to it stays valid because the nested
        // call adds only to that element's own lists, never to this one.
        out.embedded.emplace_back();
        read_tree(*inner, out.embedded.back(), depth + 1);
      } else {
        Bytes data;
        if (auto* b = std::get_if<msg::PstAttachment::ByteView>(&(*a)->attachment_data())) data.assign(b->begin(), b->end());
        out.files.emplace_back(text((*a)->attachment_properties(), 0x3707), data);
      }
    }
  }
}

// Walks the wanted attachments in order with one cursor for each list of the tree. For a file, a
// message and a file, the cursors end at file = 2 and embedded = 1.
void expect_tree(const ReadTree& got, const MessageSpec& want, const std::string& where) {
  EXPECT_EQ(got.subject, want.subject) << where;
  EXPECT_EQ(got.body, want.body_text) << where;
  // Has to be an ASSERT, since the loop below indexes the read recipients by the wanted count.
  ASSERT_EQ(got.recipients.size(), want.recipients.size()) << where;
  for (std::size_t i = 0; i < want.recipients.size(); ++i) {
    EXPECT_EQ(got.recipients[i].display_name, want.recipients[i].display_name) << where;
    EXPECT_EQ(got.recipients[i].email_address, want.recipients[i].email_address) << where;
    EXPECT_EQ(got.recipients[i].recipient_type, want.recipients[i].recipient_type) << where;
  }
  std::size_t file = 0, embedded = 0;
  for (std::size_t i = 0; i < want.attachments.size(); ++i) {
    const AttachmentSpec& a = want.attachments[i];
    ASSERT_LT(i, got.methods.size()) << where;
    // The method must agree with the kind of attachment: 5 for an attached message, 1 for one
    // given as bytes.
    EXPECT_EQ(got.methods[i], a.message ? 5 : 1) << where;
    if (a.message) {
      ASSERT_LT(embedded, got.embedded.size()) << where;
      // The subject is appended to `where`, so a failure deep down names the whole chain of
      // messages leading to it.
      expect_tree(got.embedded[embedded++], *a.message, where + " > " + a.message->subject);
    } else {
      ASSERT_LT(file, got.files.size()) << where;
      EXPECT_EQ(got.files[file].first, a.file_name) << where;
      // The cursor moves on in this last use; the name check above has to read the same element
      // first.
      EXPECT_EQ(got.files[file++].second, a.data) << where << " " << a.file_name;
    }
  }
  // The loop looks only as far as the wanted attachments, so this is what catches extra ones in
  // the file.
  EXPECT_EQ(file + embedded, got.methods.size()) << where;
}

}  // namespace

// A message with an attached message that has a file and an attached
// message of its own: every level comes back with its subject, body,
// recipients and attachment bytes.
TEST(WriterReadBack, AttachedMessagesComeBackNested) {
  MessageSpec outer = halvoren::writer::testing::nested_message();

  FixtureStore store;
  auto inbox = store.folder("Inbox");
  store.message(inbox, outer);
  halvoren::testing::TempDir t;
  store.save(t / "nested.pst");
  auto messages = halvoren::writer::testing::top_folder_messages(t / "nested.pst");
  // One row is expected although the message has others attached: those must not be listed as
  // messages of the folder.
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  ReadTree got;
  read_tree(m, got, 0);
  expect_tree(got, outer, outer.subject);
}

// A subject too long for the contents table's heap goes to a sub-node of
// the table; 40 rows put the row matrix in blocks of its own.
TEST(WriterReadBack, ContentsRowsWithLongSubjects) {
  FixtureStore store;
  auto inbox = store.folder("Inbox");
  std::vector<std::string> subjects;
  for (int i = 0; i < 40; ++i) {
    // Rows 3, 13, 23 and 33 get subjects of 2003, 2013, 2023 and 2033 characters. As the lengths
    // differ, a long subject read for the wrong row would not compare equal.
    subjects.push_back(i % 10 == 3 ? std::string(2000 + i, 'L') : "Short " + std::to_string(i));
    MessageSpec m;
    m.subject = subjects.back();
    store.message(inbox, m);
  }
  halvoren::testing::TempDir t;
  store.save(t / "long.pst");
  EXPECT_EQ(contents_rows(t / "long.pst", {0x0037}), subjects);
}

// One message sets nearly every field and the other sets none, so the same checks cover both the
// given values and the writer's defaults. Each goes to a folder of its own, which lets the path
// identify it.
TEST(WriterReadBack, EveryWrittenPropertyComesBack) {
  FixtureStore store;
  store.display_name("Read-back store");
  auto inbox = store.folder("Inbox");
  auto sub = store.folder("Проекты", inbox);
  std::vector<std::pair<std::string, MessageSpec>> written;
  MessageSpec full;
  full.message_class = "IPM.Note.Custom";
  // The four escaped bytes are one UTF-8 character outside the basic plane, which takes two UTF-16
  // units, so the text conversion is tested with a surrogate pair as well.
  full.subject = "Все поля \xF0\x9F\x93\xA7 日本語";
  full.sender_name = "Ann Sender";
  full.sender_email = "ann@example.com";
  full.display_to = "Bob; Cy";
  full.display_cc = "Dee";
  full.body_text = std::string(9000, 'b');  // moved to a sub-node
  full.body_html = Bytes{'<', 'p', '>', 'h', 'i', '<', '/', 'p', '>'};
  full.transport_headers = "Received: from a by b\r\nSubject: x\r\n";
  // The three times differ from one another, so a value stored under the wrong property would be
  // noticed.
  full.delivery_time = 132000000000000000ULL;
  full.creation_time = 131000000000000000ULL;
  full.modification_time = 133000000000000000ULL;
  full.message_flags = 0x3;
  full.importance = 2;
  full.recipients = {{"Bob", "bob@example.com", 1}, {"Cy", "cy@example.com", 1}, {"Dee", "dee@example.com", 2},
                     {"Hidden", "hidden@example.com", 3}};
  full.attachments = {{"empty.txt", {}}, {"one.bin", {7}}, {"edge.bin", Bytes(8176, 3)},
                      {"отчёт.pdf", Bytes(100000, 9)}};
  store.message(sub, full);
  written.emplace_back("/Inbox/Проекты", full);
  MessageSpec minimal;
  store.message(inbox, minimal);
  written.emplace_back("/Inbox", minimal);

  halvoren::testing::TempDir t;
  store.save(t / "readback.pst");
  auto opened = msg::open_store_at(t / "readback.pst");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*msg::store_display_name((*opened)->store_properties()), "Read-back store");
  auto root = msg::ipm_sub_tree_entry_id((*opened)->store_properties());
  ASSERT_TRUE(root);
  std::map<std::string, std::vector<ReadMessage>> got;
  walk(**opened, *root, "", got, 0);

  for (const auto& [path, spec] : written) {
    ASSERT_EQ(got[path].size(), 1u) << path;
    const ReadMessage& r = got[path][0];
    const auto& p = r.props;
    EXPECT_EQ(text(p, 0x001A), spec.message_class.empty() ? "IPM.Note" : spec.message_class);
    // For the minimal message the expected text is "", not "<absent>", so an empty subject must
    // still be written as a property. The same holds for the topic and the body below.
    EXPECT_EQ(text(p, 0x0037), spec.subject);
    EXPECT_EQ(text(p, 0x0070), spec.subject) << "conversation topic";
    EXPECT_EQ(text(p, 0x1000), spec.body_text);
    if (spec.sender_name.empty()) {
      // Unlike the subject, an empty sender name must leave the property out altogether.
      EXPECT_EQ(text(p, 0x0C1A), "<absent>");
    } else {
      EXPECT_EQ(text(p, 0x0C1A), spec.sender_name);
      EXPECT_EQ(text(p, 0x0042), spec.sender_name);
    }
    if (!spec.sender_email.empty()) {
      EXPECT_EQ(text(p, 0x0C1F), spec.sender_email);
      EXPECT_EQ(text(p, 0x0C1E), "SMTP");
    }
    if (!spec.display_to.empty()) EXPECT_EQ(text(p, 0x0E04), spec.display_to);
    if (!spec.display_cc.empty()) EXPECT_EQ(text(p, 0x0E03), spec.display_cc);
    if (spec.body_html) EXPECT_EQ(bytes_of(p, 0x1013), *spec.body_html);
    if (spec.transport_headers) EXPECT_EQ(text(p, 0x007D), *spec.transport_headers);
    // Zero in the spec means that no time was given, and the writer is expected to store
    // kDefaultTime instead.
    auto t_or = [](std::uint64_t v) { return static_cast<std::int64_t>(v ? v : kDefaultTime); };
    EXPECT_EQ(int_of(p, 0x0E06), t_or(spec.delivery_time));
    EXPECT_EQ(int_of(p, 0x3007), t_or(spec.creation_time));
    EXPECT_EQ(int_of(p, 0x3008), t_or(spec.modification_time));
    // The full message has flags 0x3 and attachments, so 0x13 is expected; the minimal one has
    // neither and gets 1.
    EXPECT_EQ(int_of(p, 0x0E07), std::int64_t((spec.message_flags ? spec.message_flags : 1) |
                                              (spec.attachments.empty() ? 0 : 0x10)));
    EXPECT_EQ(int_of(p, 0x0017), std::int64_t(spec.importance ? spec.importance : 1));
    ASSERT_EQ(r.recipients.size(), spec.recipients.size());
    for (std::size_t i = 0; i < spec.recipients.size(); ++i) {
      EXPECT_EQ(r.recipients[i].display_name, spec.recipients[i].display_name);
      EXPECT_EQ(r.recipients[i].email_address, spec.recipients[i].email_address);
      EXPECT_EQ(r.recipients[i].recipient_type, spec.recipients[i].recipient_type);
    }
    ASSERT_EQ(r.attachments.size(), spec.attachments.size());
    for (std::size_t i = 0; i < spec.attachments.size(); ++i) {
      EXPECT_EQ(r.attachments[i].file_name, spec.attachments[i].file_name);
      EXPECT_EQ(r.attachments[i].data, spec.attachments[i].data) << spec.attachments[i].file_name;
    }
  }
}

// Recipient tables of other writers' files declare wider cells than their
// types need (a PT_LONG with cbData 8): the table is read, each value from
// its cell's first bytes, as readpst and pffexport read them. A column
// declared narrower than its type is that column's loss alone.
TEST(WriterReadBack, RecipientTableWithWiderDeclaredCellsIsRead) {
  const std::vector<RecipientSpec> recipients = {
      {"Bob", "bob@example.com", 1}, {"Dee", "dee@example.com", 2}, {"Hidden", "hidden@example.com", 3}};
  FixtureStore store;
  store.writer().declare_recipient_column_width(0x0C150003, 8);  // PR_RECIPIENT_TYPE at 24: fits
  store.writer().declare_recipient_column_width(0x39000003, 8);  // PR_DISPLAY_TYPE at 40: fits
  // No check reads this column. What matters is that declaring 2 bytes for a 4-byte type leaves
  // the table and its other columns readable.
  store.writer().declare_recipient_column_width(0x0FFE0003, 2);  // PR_OBJECT_TYPE: narrower
  auto inbox = store.folder("Inbox");
  MessageSpec m;
  m.subject = "Wide cells";
  m.recipients = recipients;
  store.message(inbox, m);
  halvoren::testing::TempDir t;
  store.save(t / "wide.pst");
  auto opened = msg::open_store_at(t / "wide.pst");
  ASSERT_TRUE(opened) << opened.error().message();
  auto root = msg::ipm_sub_tree_entry_id((*opened)->store_properties());
  ASSERT_TRUE(root);
  std::map<std::string, std::vector<ReadMessage>> got;
  walk(**opened, *root, "", got, 0);
  ASSERT_EQ(got["/Inbox"].size(), 1u);
  const ReadMessage& r = got["/Inbox"][0];
  ASSERT_EQ(r.recipients.size(), recipients.size());
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    EXPECT_EQ(r.recipients[i].display_name, recipients[i].display_name);
    EXPECT_EQ(r.recipients[i].email_address, recipients[i].email_address);
    // If the widened cell were not read, walk() would have stored 0 here instead of 1, 2 or 3.
    EXPECT_EQ(r.recipients[i].recipient_type, recipients[i].recipient_type);
  }
}

// The same folder as the readers see it: with the table's heap limited to 6
// pages, the contents rows past it read their subject, sender and preview
// from sub-nodes; at 3 pages the 1,001st message is refused before anything
// of it is written, and the 1,000 before it are saved and read.
TEST(WriterReadBack, ContentsCellsPastTheHeapsLastPageAndTheRefusal) {
  struct Case {
    // When `accepted` equals `messages`, no refusal is expected; otherwise the messages from index
    // `accepted` on must be refused.
    std::size_t page_limit, messages, accepted;
  };
  for (const Case c : {Case{6, 400, 400}, Case{3, 1001, 1000}}) {
    SCOPED_TRACE(::testing::Message() << c.page_limit << " pages");
    FixtureStore store;
    store.writer().set_heap_page_limit(c.page_limit);
    auto inbox = store.folder("Inbox");
    std::vector<std::string> want;
    for (std::size_t i = 0; i < c.messages; ++i) {
      MessageSpec m;
      m.subject = "Row " + std::to_string(i);
      m.sender_name = "Sender " + std::to_string(i % 9);
      m.body_text = "Preview " + std::string(100 + i % 40, 'p');
      if (i < c.accepted) {
        store.message(inbox, m);
        // The preview is expected to equal the whole body: with 108 to 147 characters it is short
        // enough to be kept uncut.
        want.push_back(m.subject + "|" + m.sender_name + "|" + m.body_text);
        continue;
      }
      // Calls the writer itself to get the result in hand. With the cases above this is reached
      // once, for i = 1000.
      auto refused = store.writer().add_message(inbox, m);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(is_folder_full(refused.error()));
      EXPECT_EQ(refused.error().message(), kTableFullText);
    }
    // Skipped for the 6-page case, where 400 is just the number tried and not the limit itself.
    if (c.accepted < c.messages) EXPECT_EQ(max_folder_messages(c.page_limit), c.accepted);
    // The same answer counted only as far as the messages asked about.
    EXPECT_TRUE(folder_holds(c.accepted, c.page_limit));
    if (c.accepted < c.messages) EXPECT_FALSE(folder_holds(c.accepted + 1, c.page_limit));
    halvoren::testing::TempDir t;
    store.save(t / "large.pst");
    // Only accepted messages are in `want`, so this also shows that the refused one left no row
    // behind.
    EXPECT_EQ(contents_rows(t / "large.pst", {0x0037, 0x0042, 0x6619}), want);
  }
}
