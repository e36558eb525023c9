// A message of a store written by the PST writer, read through the
// messaging layer and turned into a message source: its texts, its
// recipients by type and its attachments listed without their bytes
// (each read later through its stream, the hash taken from the blocks),
// ending in the record the reading pane draws.
#include <gtest/gtest.h>

#include "lib/codepage/tests/suspect_cases.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/testing/testing.hpp"
#include "pst/ltp/property_value.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/writer/fixture.hpp"
#include "src/bodies/digest.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/evidence/message/pst_source.hpp"

namespace msg = halvoren::messaging;
using namespace halvoren;

namespace {

// The first message of the IPM sub-tree's folder "Inbox".
std::shared_ptr<msg::PstMessage> first_message(const std::shared_ptr<msg::PstStore>& store) {
  auto root_id = msg::ipm_sub_tree_entry_id(store->store_properties());
  if (!root_id) return nullptr;
  auto root = store->store_open_folder(*root_id);
  if (!root) return nullptr;
  auto sub = (*root)->folder_hierarchy_table();
  if (!sub) return nullptr;
  std::shared_ptr<msg::PstFolder> inbox;
  for (const auto& row : sub->rows()) {
    auto f = store->store_open_folder(msg::EntryId{root_id->record_key, msg::NodeId{row.id}});
    if (!f) continue;
    auto name = msg::folder_display_name((*f)->folder_properties());
    if (name && *name == "Inbox") inbox = *f;
  }
  if (!inbox) return nullptr;
  auto* folder = &inbox;
  auto contents = (*folder)->folder_contents_table();
  if (!contents || contents->rows().empty()) return nullptr;
  auto m = store->store_open_message(msg::EntryId{root_id->record_key, msg::NodeId{contents->rows()[0].id}});
  return m ? *m : nullptr;
}

}  // namespace

TEST(PstSource, MessageBecomesSource) {
  halvoren::testing::TempDir tmp;
  writer::FixtureStore fixture;
  const auto inbox = fixture.folder("Inbox");
  writer::MessageSpec spec;
  spec.subject = "Quarterly numbers";
  spec.sender_name = "Ann Sender";
  spec.sender_email = "ann@example.com";
  spec.display_to = "Bob";
  spec.body_text = "Plain text body";
  const std::string html = "<p>hi</p>";
  spec.body_html = writer::Bytes(html.begin(), html.end());
  spec.delivery_time = 132000000000000000ULL;
  spec.recipients = {{"Bob", "bob@example.com", 1}, {"Dee", "dee@example.com", 2}, {"Hid", "hid@example.com", 3}};
  spec.attachments = {{"notes.txt", {'a', 'b', 'c'}}, {"empty.bin", {}}};
  fixture.message(inbox, spec);
  const auto path = tmp.path() / "store.pst";
  fixture.save(path);

  auto store = msg::open_store_at(path);
  ASSERT_TRUE(store) << store.error().message();
  auto m = first_message(*store);
  ASSERT_TRUE(m);
  const reading_pane::MessageSource s = reading_pane::source_from_pst_message(m);
  ASSERT_TRUE(s.props.text(bodies::prop::kSubject));
  EXPECT_EQ(*s.props.text(bodies::prop::kSubject), "Quarterly numbers");
  ASSERT_TRUE(s.recipients);
  ASSERT_EQ(s.recipients->size(), 3u);
  EXPECT_EQ((*s.recipients)[1].name, "Dee");
  EXPECT_EQ((*s.recipients)[1].address, "dee@example.com");
  EXPECT_EQ((*s.recipients)[1].kind, 2);
  ASSERT_EQ(s.attachments.size(), 2u);
  EXPECT_EQ(s.attachments[0].name, "notes.txt");
  EXPECT_EQ(s.attachments[0].size, 3u);
  // Listed, not read: the bytes come through the attachment's stream.
  EXPECT_FALSE(s.attachments[0].data);
  reading_pane::MessageSource whole = s;
  reading_pane::read_pst_attachment_bytes(m, whole);
  ASSERT_TRUE(whole.attachments[0].data);
  EXPECT_EQ(*whole.attachments[0].data, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(s.attachments[1].size, 0u);

  const auto opened = reading_pane::build_opened_message(s, "");
  EXPECT_EQ(opened.subject, "Quarterly numbers");
  EXPECT_NE(opened.to.find("bob@example.com"), std::string::npos) << opened.to;
  EXPECT_NE(opened.cc.find("Dee"), std::string::npos) << opened.cc;
  EXPECT_NE(opened.bcc.find("Hid"), std::string::npos) << opened.bcc;
  EXPECT_NE(opened.body_text.find("Plain text body"), std::string::npos);
  EXPECT_NE(opened.html_body.find("hi"), std::string::npos);
  EXPECT_EQ(opened.attachment_count, 2u);
}

TEST(PstSource, NoMessageIsAnEmptySource) {
  const reading_pane::MessageSource s = reading_pane::source_from_pst_message(nullptr);
  EXPECT_FALSE(s.recipients);
  EXPECT_TRUE(s.attachments.empty());
}

// 8-bit text declared as UTF-8 whose bytes are not UTF-8 is read as
// Windows-1252 and marks the message "suspect text", up to the record the
// pane draws; text its declaration fits does not.
TEST(PstSource, String8DeclaredUtf8ButNotIsSuspect) {
  struct Case {
    std::string name;
    std::string subject;
    std::optional<std::int32_t> message_codepage, internet_codepage;
    std::string text;
    bool suspect;
  };
  std::vector<Case> cases = {
      {"not UTF-8, message code page 65001", "caf\xE9", 65001, std::nullopt, "caf\xC3\xA9", true},
      {"not UTF-8, internet code page 65001", "caf\xE9", std::nullopt, 65001, "caf\xC3\xA9", true},
      {"valid UTF-8 declared 65001", "caf\xC3\xA9", 65001, std::nullopt, "caf\xC3\xA9", false},
      {"declared 1252", "caf\xE9", 1252, 65001, "caf\xC3\xA9", false},
      {"nothing declared", "caf\xE9", std::nullopt, std::nullopt, "caf\xC3\xA9", false},
  };
  // The shared table of declared code pages, on the store's road (PST and
  // OST alike): the ISO-2022-JP family reads 8-bit bytes as Shift-JIS, and
  // every decoding that yields U+FFFD marks the message suspect.
  for (const auto& c : codepage::testing::suspect_cases())
    cases.push_back({c.name, c.bytes, c.message_codepage, c.internet_codepage, c.text, c.suspect});
  for (const auto& c : cases) {
    ltp::PropertyMap props;
    props.emplace(bodies::prop::kSubject,
                  ltp::PropertyValue::string8(std::vector<std::uint8_t>(c.subject.begin(), c.subject.end())));
    if (c.message_codepage) props.emplace(mapi::prop::kMessageCodepage, ltp::PropertyValue::integer32(*c.message_codepage));
    if (c.internet_codepage)
      props.emplace(mapi::prop::kInternetCodepage, ltp::PropertyValue::integer32(*c.internet_codepage));
    const reading_pane::MessageSource s = reading_pane::source_from_message_properties(props);
    ASSERT_TRUE(s.props.text(bodies::prop::kSubject)) << c.name;
    EXPECT_EQ(*s.props.text(bodies::prop::kSubject), c.text) << c.name;
    EXPECT_EQ(s.suspect_text, c.suspect) << c.name;
    EXPECT_EQ(reading_pane::build_opened_message(s, "").suspect_text, c.suspect) << c.name;
  }
}

// A writer-built store holds Unicode text only: never suspect. Its
// subject is shown as stored, trailing blanks included, up to the record
// the pane draws.
TEST(PstSource, UnicodeTextIsNeverSuspectAndKeptAsStored) {
  for (const std::string subject : {"caf\xC3\xA9", "Quarterly report ", "Quarterly report  "}) {
    halvoren::testing::TempDir tmp;
    writer::FixtureStore fixture;
    writer::MessageSpec spec;
    spec.subject = subject;
    fixture.message(fixture.folder("Inbox"), spec);
    const auto path = tmp.path() / "store.pst";
    fixture.save(path);
    auto store = msg::open_store_at(path);
    ASSERT_TRUE(store) << store.error().message();
    const auto s = reading_pane::source_from_pst_message(first_message(*store));
    EXPECT_FALSE(s.suspect_text);
    ASSERT_TRUE(s.props.text(bodies::prop::kSubject));
    EXPECT_EQ(*s.props.text(bodies::prop::kSubject), subject);
    const auto opened = reading_pane::build_opened_message(s, "");
    EXPECT_FALSE(opened.suspect_text);
    EXPECT_EQ(opened.subject, subject);
  }
}

// Attachments of every size the data trees take (in the attachment's heap,
// one data block, an XBLOCK, an XXBLOCK's worth): listed with the size
// their tree records and no bytes; each stream gives the bytes whole; the
// hash from the streamed blocks equals the hash of the whole message; the
// in-memory read keeps the bytes within its limits.
TEST(PstSource, AttachmentsListedWithoutBytesAndStreamedWhole) {
  halvoren::testing::TempDir tmp;
  writer::FixtureStore fixture;
  writer::MessageSpec spec;
  spec.subject = "Sizes";
  spec.body_text = "body";
  const std::vector<std::size_t> sizes = {0, 3, 3000, 8176, 20000, 5u << 20};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    writer::Bytes b(sizes[i]);
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * 31 + i);
    spec.attachments.push_back({"a" + std::to_string(i) + ".bin", b});
  }
  fixture.message(fixture.folder("Inbox"), spec);
  const auto path = tmp.path() / "store.pst";
  fixture.save(path);
  auto store = msg::open_store_at(path);
  ASSERT_TRUE(store) << store.error().message();
  auto m = first_message(*store);
  ASSERT_TRUE(m);
  const reading_pane::MessageSource listed = reading_pane::source_from_pst_message(m);
  ASSERT_EQ(listed.attachments.size(), sizes.size());
  reading_pane::MessageSource whole = listed;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const auto& a = listed.attachments[i];
    EXPECT_EQ(a.name, spec.attachments[i].file_name);
    EXPECT_EQ(a.size, sizes[i]);
    EXPECT_FALSE(a.data);
    EXPECT_FALSE(a.not_read);
    auto stream = reading_pane::open_pst_attachment_stream(m, i);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(stream->data_size, std::optional<std::uint64_t>(sizes[i]));
    writer::Bytes got;
    for (;;) {
      auto block = stream->next();
      ASSERT_TRUE(block) << block.error().message();
      if (block->empty()) break;
      EXPECT_LE(block->size(), 8192u) << "one data block at a time";
      got.insert(got.end(), block->begin(), block->end());
    }
    EXPECT_EQ(got, spec.attachments[i].data);
    whole.attachments[i].data = got;
  }
  const std::string want = bodies::sha256_hex(reading_pane::canonical_eml(whole).eml);
  auto streamed = reading_pane::canonical_eml_sha256(
      listed, [&](std::size_t i) -> std::expected<std::optional<reading_pane::AttachmentBlocks>, std::string> {
        auto stream = reading_pane::open_pst_attachment_stream(m, i);
        if (!stream) return std::unexpected(stream.error().message());
        return reading_pane::AttachmentBlocks(
            [next = stream->next]() -> std::expected<std::vector<std::uint8_t>, std::string> {
              auto b = next();
              if (!b) return std::unexpected(b.error().message());
              return std::move(*b);
            });
      });
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(*streamed, want);

  reading_pane::MessageSource in_memory = listed;
  reading_pane::read_pst_attachment_bytes(m, in_memory);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(in_memory.attachments[i].data) << sizes[i];
    EXPECT_EQ(*in_memory.attachments[i].data, spec.attachments[i].data);
  }
}

// A store message whose transport headers' From names two mailboxes: the
// record's From names both, as a loose message's does; one mailbox leaves
// the From to the sender properties.
TEST(PstSource, EveryMailboxOfTheTransportHeadersFromIsTheRecordsFrom) {
  const auto text = [](const std::string& s) {
    return ltp::PropertyValue::string8(std::vector<std::uint8_t>(s.begin(), s.end()));
  };
  const auto from_of = [&](const std::string& headers) {
    ltp::PropertyMap props;
    props.emplace(mapi::prop::kSenderName, text("Ann Example"));
    props.emplace(mapi::prop::kSenderEmailAddress, text("ann@a.example"));
    props.emplace(bodies::prop::kTransportMessageHeaders, text(headers));
    return reading_pane::build_opened_message(reading_pane::source_from_message_properties(props), "").from;
  };
  EXPECT_EQ(from_of("From: Ann Example <ann@a.example>, bob@b.example\r\nSubject: x\r\n"),
            "Ann Example <ann@a.example>, bob@b.example");
  EXPECT_EQ(from_of("From: Someone Else <s@e.example>\r\n"), "Ann Example <ann@a.example>");
  EXPECT_EQ(from_of("Subject: no sender\r\n"), "Ann Example <ann@a.example>");
}
