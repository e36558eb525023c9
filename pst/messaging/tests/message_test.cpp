#include <gtest/gtest.h>

#include <algorithm>

#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/messaging/tests/mini_pst.hpp"

namespace halvoren::messaging {
namespace {

using testing::Bytes;
using testing::MiniPst;
using testing::Props;
using testing::id_of;
using testing::opened;
using ndb::testing::SlEntry;

template <class T>
void expect_messaging(const Result<T>& r, MessagingErrorKind kind) {
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(ltp::messaging_error_of(r.error()), nullptr) << r.error().message();
  EXPECT_EQ(ltp::messaging_error_of(r.error())->kind(), kind) << r.error().message();
}

constexpr std::uint32_t kMessage = 0x200024;
constexpr std::uint32_t kBare = 0x200044;      // no sub-node tree
constexpr std::uint32_t kTwoTables = 0x200064;  // two recipient tables
constexpr std::uint32_t kBroken = 0x200084;     // damaged recipient table
constexpr std::uint32_t kAttachmentNode = 0x200105;
constexpr std::uint32_t kRecipients = 0x692;
constexpr std::uint32_t kAttachments = 0x671;
constexpr std::uint32_t kFileAttachment = 0x8025;
constexpr std::uint32_t kEmbeddedAttachment = 0x8045;
constexpr std::uint32_t kLostAttachment = 0x8065;
constexpr std::uint32_t kStorageAttachment = 0x8085;
constexpr std::uint32_t kEmbeddedMessage = 0x80A4;
constexpr std::uint32_t kStorageData = 0x80C1;

std::shared_ptr<PstStore> message_store() {
  MiniPst pst;
  pst.node(0x21, Props().binary(0x0FF9, testing::record_key_bytes()).build());

  // The embedded message's own sub-node tree is empty; it sits in the
  // embedded attachment's sub-node tree, as Outlook writes it.
  const std::uint64_t embedded_data = pst.data(Props().unicode(0x0037, "inner").build());
  const std::uint64_t embedded_attachment_subs = pst.sub_tree({{kEmbeddedMessage, embedded_data, 0}});
  const std::uint64_t storage = pst.data(Bytes{'O', 'L', 'E'});
  const std::uint64_t storage_subs = pst.sub_tree({{kStorageData, storage, 0}});

  const std::uint64_t subs = pst.sub_tree({
      {kAttachments, pst.data(testing::table_of({kFileAttachment, kEmbeddedAttachment})), 0},
      {kRecipients, pst.data(testing::table_of({1, 2, 3})), 0},
      {kFileAttachment, pst.data(Props().int32(kPidTagAttachMethod, 1).binary(0x3701, Bytes{9, 8, 7}).build()), 0},
      {kEmbeddedAttachment,
       pst.data(Props().int32(kPidTagAttachMethod, 5).object(0x3701, kEmbeddedMessage).build()),
       embedded_attachment_subs},
      {kLostAttachment, pst.data(Props().int32(kPidTagAttachMethod, 5).object(0x3701, 0x9999A4).build()), 0},
      {kStorageAttachment, pst.data(Props().int32(kPidTagAttachMethod, 6).object(0x3701, kStorageData).build()),
       storage_subs},
  });
  // 0x1000 holds a heap id that leads nowhere: its value cannot be read.
  const Bytes message = Props()
                            .unicode(0x0037, "Hello")
                            .unicode(0x0C1A, "Ann")
                            .raw(0x1000, 0x0102, 0x0000FFE0)
                            .build();
  pst.node(kMessage, message, subs);
  pst.node(kAttachmentNode, Props().unicode(0x0037, "as message").build());
  pst.node(kBare, Props().unicode(0x0037, "bare").build());
  return opened(pst);
}

// Messages whose recipient table is doubled or damaged (a leaf page of the
// block tree holds 20 blocks, so these live in a store of their own).
std::shared_ptr<PstStore> damaged_table_store() {
  MiniPst pst;
  pst.node(0x21, Props().binary(0x0FF9, testing::record_key_bytes()).build());
  const std::uint64_t two = pst.sub_tree({{0x692, pst.data(testing::table_of({1})), 0},
                                         {0x6B2, pst.data(testing::table_of({2})), 0}});
  pst.node(kTwoTables, Props().unicode(0x0037, "two").build(), two);
  const std::uint64_t broken = pst.sub_tree({{0x692, pst.data(Props().int32(1, 1).build()), 0},
                                            {kAttachments, pst.data(testing::table_of({})), 0}});
  pst.node(kBroken, Props().unicode(0x0037, "broken").build(), broken);
  return opened(pst);
}

std::string subject_of(const PstMessage& m) {
  const PropertyValue* v = ltp::find_property(m.message_properties(), 0x0037);
  return v ? value_text(*v).value_or("") : "";
}

TEST(Messages, FilteredReadSkipsUnrequestedValues) {
  auto store = message_store();
  auto all = store->store_open_message(id_of(kMessage));
  ASSERT_FALSE(all.has_value()) << "the damaged value stops a full read";
  EXPECT_NE(ltp::ltp_error_of(all.error()), nullptr) << all.error().message();

  auto some = store->store_open_message(id_of(kMessage), std::vector<std::uint16_t>{0x0037, 0x0037, 0x4242});
  ASSERT_TRUE(some.has_value()) << some.error().message();
  EXPECT_EQ((*some)->message_properties().size(), 1u);
  EXPECT_EQ(subject_of(**some), "Hello");

  auto none = store->store_open_message(id_of(kMessage), std::vector<std::uint16_t>{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE((*none)->message_properties().empty());
  ASSERT_NE((*none)->message_recipient_table(), nullptr);
  EXPECT_EQ((*none)->message_recipient_table()->rows().size(), 3u);
  ASSERT_NE((*none)->message_attachment_table(), nullptr);
  EXPECT_EQ((*none)->message_attachment_table()->rows().size(), 2u);
  EXPECT_EQ((*none)->message_sub_nodes().size(), 6u);
}

TEST(Messages, NodeTypes) {
  auto store = message_store();
  auto bare = store->store_open_message(id_of(kBare));
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ((*bare)->message_recipient_table(), nullptr);
  EXPECT_EQ((*bare)->message_attachment_table(), nullptr);
  EXPECT_EQ((*bare)->message_recipient_table_error(), nullptr);
  EXPECT_TRUE((*bare)->message_sub_nodes().empty());

  auto as_attachment = store->store_open_message(id_of(kAttachmentNode));
  ASSERT_TRUE(as_attachment.has_value()) << as_attachment.error().message();
  EXPECT_EQ(subject_of(**as_attachment), "as message");

  auto folder = store->store_open_message(id_of(0x8022));
  expect_messaging(folder, MessagingErrorKind::InvalidMessageEntryIdType);
  EXPECT_EQ(folder.error().message(), "Invalid message EntryID NID_TYPE: NormalFolder");
  EntryId other = id_of(kBare);
  other.record_key[0] = 0xFF;
  expect_messaging(store->store_open_message(other), MessagingErrorKind::EntryIdWrongStore);
}

TEST(Messages, DamagedTablesDoNotHideTheMessage) {
  auto store = damaged_table_store();
  auto two = store->store_open_message(id_of(kTwoTables));
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(subject_of(**two), "two");
  EXPECT_EQ((*two)->message_recipient_table(), nullptr);
  ASSERT_NE((*two)->message_recipient_table_error(), nullptr);
  EXPECT_EQ((*two)->message_recipient_table_error()->message(),
            "Multiple NID_TYPE_RECIPIENT_TABLE sub-nodes on message");

  auto broken = store->store_open_message(id_of(kBroken));
  ASSERT_TRUE(broken.has_value()) << broken.error().message();
  EXPECT_EQ(subject_of(**broken), "broken");
  EXPECT_EQ((*broken)->message_recipient_table(), nullptr);
  ASSERT_NE((*broken)->message_recipient_table_error(), nullptr);
  ASSERT_NE((*broken)->message_attachment_table(), nullptr) << "the other table is still read";
  EXPECT_TRUE((*broken)->message_attachment_table()->rows().empty());
}

TEST(Messages, UnreadableSubNodeTreeKeepsTheMessage) {
  MiniPst pst;
  pst.node(0x21, Props().binary(0x0FF9, testing::record_key_bytes()).build());
  pst.node(kBare, Props().unicode(0x0037, "lost tree").build(), 0xDEAD0);  // bidSub names no block
  auto store = opened(pst);
  auto m = store->store_open_message(id_of(kBare));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(subject_of(**m), "lost tree");
  ASSERT_NE((*m)->message_recipient_table_error(), nullptr);
  ASSERT_NE((*m)->message_attachment_table_error(), nullptr);
  EXPECT_NE((*m)->message_recipient_table_error()->ndb_error(), nullptr);
  EXPECT_TRUE((*m)->message_sub_nodes().empty());
}

TEST(Messages, AnsiStoreFolderAndMessage) {
  MiniPst pst(ndb::PstFormat::Ansi);
  pst.node(0x21, Props().binary(0x0FF9, testing::record_key_bytes()).string8(0x3001, Bytes{'A', 0xE9}).build());
  pst.node(0x8022, Props().string8(0x3001, Bytes{'I', 'n'}).int32(0x3602, 0).build());
  pst.node(kBare, Props().string8(0x0037, Bytes{'h', 'i'}).build());
  auto file = pst.open();
  ASSERT_EQ(file->format(), ndb::PstFormat::Ansi);
  EXPECT_EQ(open_unicode_store(file).error().kind(), IoErrorKind::InvalidInput);
  auto store = open_ansi_store(file);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->format(), ndb::PstFormat::Ansi);
  EXPECT_EQ((*store)->store_header_unique(), 0x2Bu);
  EXPECT_EQ(*store_display_name((*store)->store_properties()), "A\xC3\xA9");
  auto folder = (*store)->store_open_folder(id_of(0x8022));
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_EQ(*folder_display_name((*folder)->folder_properties()), "In");
  EXPECT_EQ((*folder)->folder_contents_table(), nullptr);
  EXPECT_EQ((*folder)->folder_table_error(FolderTable::Contents), nullptr);
  auto m = (*store)->store_open_message(id_of(kBare));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(subject_of(**m), "hi");
  EXPECT_EQ(open_unicode_attachment(*m, kFileAttachment).error().kind(), IoErrorKind::InvalidInput);
}

TEST(Attachments, ContentByMethod) {
  auto store = message_store();
  auto message = *store->store_open_message(id_of(kMessage), std::vector<std::uint16_t>{0x0037});

  auto file = open_attachment(message, kFileAttachment);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(std::ranges::equal(std::get<PstAttachment::ByteView>((*file)->attachment_data()), Bytes{9, 8, 7}));
  const ltp::Bytes* stored =
      ltp::find_property((*file)->attachment_properties(), kPidTagAttachDataBinary)->get<ltp::Bytes>();
  EXPECT_EQ(std::get<PstAttachment::ByteView>((*file)->attachment_data()).data(), stored->data())
      << "a file attachment's bytes are viewed where its property list holds them, not copied";
  EXPECT_EQ((*file)->message(), message);

  auto embedded = open_attachment(message, kEmbeddedAttachment);
  ASSERT_TRUE(embedded.has_value()) << embedded.error().message();
  const auto& inner = std::get<std::shared_ptr<PstMessage>>((*embedded)->attachment_data());
  EXPECT_EQ(subject_of(*inner), "inner");
  EXPECT_TRUE(store->file()->lock_stream().has_value()) << "the file lock is free again";

  auto storage = open_attachment(message, kStorageAttachment);
  ASSERT_TRUE(storage.has_value()) << storage.error().message();
  EXPECT_TRUE(std::ranges::equal(std::get<PstAttachment::ByteView>((*storage)->attachment_data()), Bytes{'O', 'L', 'E'}));

  auto lost = open_attachment(message, kLostAttachment);
  expect_messaging(lost, MessagingErrorKind::AttachmentSubNodeNotFound);
  EXPECT_EQ(lost.error().message(), "Missing attachment Sub-Node on message: NodeId { NormalMessage: 0x4CCCD }");

  auto missing = open_attachment(message, 0x7777725);
  expect_messaging(missing, MessagingErrorKind::AttachmentSubNodeNotFound);
}

TEST(Attachments, NodeTypeIsCheckedBeforeTheLock) {
  auto store = message_store();
  auto message = *store->store_open_message(id_of(kBare));
  auto guard = store->file()->lock_stream();
  auto wrong = open_attachment(message, 0x8024);
  expect_messaging(wrong, MessagingErrorKind::InvalidAttachmentNodeIdType);
  EXPECT_EQ(wrong.error().message(), "Invalid attachment Sub-Node NID_TYPE: NormalMessage");
  auto invalid = open_attachment(message, 0x8029);
  ASSERT_NE(invalid.error().ndb_error(), nullptr);
  EXPECT_EQ(invalid.error().ndb_error()->kind, ndb::NdbErrorKind::InvalidNodeIdType);
  EXPECT_EQ(open_ansi_attachment(message, kFileAttachment).error().kind(), IoErrorKind::InvalidInput);
}

TEST(Attachments, MethodDecision) {
  using K = AttachmentContentKind;
  auto with = [](std::optional<PropertyValue> method, std::optional<PropertyValue> data) {
    PropertyMap m;
    if (method) m[kPidTagAttachMethod] = *method;
    if (data) m[kPidTagAttachDataBinary] = *data;
    return m;
  };
  const auto i32 = [](std::int32_t v) { return PropertyValue::integer32(v); };
  const auto bin = PropertyValue::binary(Bytes{1});
  const auto obj = PropertyValue::object({0x8045, 0});
  struct Case {
    PropertyMap props;
    std::optional<K> kind;
    std::int64_t unknown;
  } cases[] = {
      {with(std::nullopt, bin), K::Binary, 0},
      {with(std::nullopt, obj), K::EmbeddedMessage, 0},
      {with(std::nullopt, std::nullopt), K::None, 0},
      {with(std::nullopt, PropertyValue::integer32(1)), K::None, 0},
      {with(i32(0), std::nullopt), K::None, 0},
      {with(i32(1), bin), K::Binary, 0},
      {with(i32(2), std::nullopt), K::None, 0},
      {with(i32(4), std::nullopt), K::None, 0},
      {with(i32(5), obj), K::EmbeddedMessage, 0},
      {with(i32(6), obj), K::Storage, 0},
      {with(i32(7), std::nullopt), K::None, 0},
      {with(i32(3), std::nullopt), std::nullopt, 3},
      {with(i32(8), std::nullopt), std::nullopt, 8},
      {with(i32(-1), std::nullopt), std::nullopt, -1},
  };
  for (const auto& c : cases) {
    auto k = attachment_content_kind(c.props);
    if (c.kind) {
      ASSERT_TRUE(k.has_value()) << k.error().message();
      EXPECT_EQ(*k, *c.kind);
    } else {
      expect_messaging(k, MessagingErrorKind::UnknownAttachmentMethod);
      EXPECT_EQ(ltp::messaging_error_of(k.error())->value(), c.unknown);
    }
  }
  auto minus = attachment_content_kind(with(i32(-1), std::nullopt));
  EXPECT_EQ(minus.error().message(), "Unrecognized PidTagAttachMethod on attachment: 0xFFFFFFFF");
  auto typed = attachment_method(with(PropertyValue::integer16(1), std::nullopt));
  expect_messaging(typed, MessagingErrorKind::InvalidAttachmentMethod);
  expect_messaging(attachment_method(PropertyMap{}), MessagingErrorKind::AttachmentMethodNotFound);
}

TEST(Attachments, WrongDataTypes) {
  MiniPst pst;
  pst.node(0x21, Props().binary(0x0FF9, testing::record_key_bytes()).build());
  const std::uint64_t subs = pst.sub_tree({
      {0x8025, pst.data(Props().int32(kPidTagAttachMethod, 1).object(0x3701, 0x80A4).build()), 0},
      {0x8045, pst.data(Props().int32(kPidTagAttachMethod, 5).binary(0x3701, Bytes{1}).build()), 0},
      {0x8065, pst.data(Props().int32(kPidTagAttachMethod, 6).build()), 0},
      {0x8085, pst.data(Props().int32(kPidTagAttachMethod, 1).build()), 0},
      {0x80A5, pst.data(Props().int32(kPidTagAttachMethod, 2).unicode(0x3704, "x.txt").build()), 0},
  });
  pst.node(kMessage, Props().build(), subs);
  auto store = opened(pst);
  auto message = *store->store_open_message(id_of(kMessage));
  auto by_value = open_attachment(message, 0x8025);
  expect_messaging(by_value, MessagingErrorKind::InvalidAttachmentFileBinaryData);
  EXPECT_EQ(by_value.error().message(), "Invalid PidTagAttachDataBinary on afByValue attachment: Object");
  expect_messaging(open_attachment(message, 0x8045), MessagingErrorKind::InvalidMessageObjectData);
  expect_messaging(open_attachment(message, 0x8065), MessagingErrorKind::AttachmentStorageObjectDataNotFound);
  expect_messaging(open_attachment(message, 0x8085), MessagingErrorKind::AttachmentFileBinaryDataNotFound);
  auto by_reference = open_attachment(message, 0x80A5);
  ASSERT_TRUE(by_reference.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*by_reference)->attachment_data()));
  EXPECT_EQ((*by_reference)->attachment_properties().size(), 2u);
}

}  // namespace
}  // namespace halvoren::messaging
