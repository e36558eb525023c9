#include <gtest/gtest.h>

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

const MessagingError* messaging_of(const IoError& e) { return ltp::messaging_error_of(e); }

template <class T>
void expect_messaging(const Result<T>& r, MessagingErrorKind kind) {
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(messaging_of(r.error()), nullptr) << r.error().message();
  EXPECT_EQ(messaging_of(r.error())->kind(), kind) << r.error().message();
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
}

template <class T>
void expect_eof(const Result<T>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
}

constexpr std::uint32_t kInbox = 0x8022;
constexpr std::uint32_t kSearch = 0x8043;
constexpr std::uint32_t kMessage = 0x200024;

void add_store(MiniPst& pst, Props store = Props()) {
  store.binary(0x0FF9, testing::record_key_bytes())
      .unicode(0x3001, "Personal Folders")
      .binary(0x35E0, testing::entry_id_bytes(0x8022));
  pst.node(0x21, store.build());
}

// A store with a root folder (hierarchy table listing the Inbox), the
// Inbox (its stored PidTagFolderType and PidTagEntryId are overwritten on
// opening; no contents table) and a search folder.
std::shared_ptr<PstStore> sample_store(bool with_root_hierarchy = true) {
  MiniPst pst;
  add_store(pst);
  pst.node(0x122, Props().unicode(0x3001, "").build());
  if (with_root_hierarchy) pst.node(0x12D, testing::table_of({kInbox}));
  pst.node(kInbox, Props()
                       .unicode(0x3001, "Inbox")
                       .int32(0x3602, 3)
                       .int32(0x360A, 1)
                       .int32(kPidTagFolderType, 7)
                       .binary(kPidTagEntryId, Bytes{1, 2, 3})
                       .build(),
           0, 0x122);
  pst.node(kSearch, Props().string8(0x3001, Bytes{'C', 0xE9}).build());
  return opened(pst);
}

TEST(EntryIds, ByteFormAndParse) {
  const auto bytes = entry_id_to_bytes(id_of(0x8022));
  const Bytes expected = testing::entry_id_bytes(0x8022);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(bytes[20], 0x22);
  EXPECT_EQ(bytes[21], 0x80);

  Bytes long_form = expected;
  long_form.resize(30, 0xAA);
  auto parsed = parse_entry_id(long_form);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, id_of(0x8022));

  for (std::size_t n : {3u, 20u, 23u}) {
    Bytes cut(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(n));
    expect_eof(parse_entry_id(cut));
  }
  Bytes flagged(10, 0);
  flagged[0] = 1;
  auto bad = parse_entry_id(flagged);
  expect_messaging(bad, MessagingErrorKind::InvalidEntryIdFlags);
  EXPECT_EQ(messaging_of(bad.error())->value(), 1);
  EXPECT_EQ(bad.error().message(), "Invalid EntryID rgbFlags: 0x00000001");
}

TEST(StoreProperties, RecordKeyDisplayNameAndSubtree) {
  PropertyMap props;
  props[0x0FF9] = PropertyValue::binary(Bytes(15, 0));
  auto short_key = store_record_key(props);
  expect_messaging(short_key, MessagingErrorKind::InvalidStoreRecordKeySize);
  EXPECT_EQ(short_key.error().message(), "Invalid PidTagRecordKey size on store: 0xF");
  props[0x0FF9] = PropertyValue::binary(Bytes(17, 0));
  EXPECT_EQ(messaging_of(store_record_key(props).error())->value(), 17);
  props[0x0FF9] = PropertyValue::unicode(u"key");
  auto typed = store_record_key(props);
  expect_messaging(typed, MessagingErrorKind::InvalidStoreRecordKey);
  EXPECT_EQ(messaging_of(typed.error())->prop_type(), PropertyType::Unicode);
  expect_messaging(store_record_key(PropertyMap{}), MessagingErrorKind::StoreRecordKeyNotFound);
  expect_messaging(make_store_entry_id(PropertyMap{}, NodeId{0x122}), MessagingErrorKind::StoreRecordKeyNotFound);

  PropertyMap names;
  expect_messaging(store_display_name(names), MessagingErrorKind::StoreDisplayNameNotFound);
  names[0x3001] = PropertyValue::string8(Bytes{0xE9});
  EXPECT_EQ(*store_display_name(names), "\xC3\xA9");
  names[0x3001] = PropertyValue::integer32(1);
  expect_messaging(store_display_name(names), MessagingErrorKind::InvalidStoreDisplayName);

  PropertyMap subtree;
  expect_messaging(ipm_sub_tree_entry_id(subtree), MessagingErrorKind::StoreIpmSubTreeEntryIdNotFound);
  subtree[0x35E0] = PropertyValue::integer32(1);
  expect_messaging(ipm_sub_tree_entry_id(subtree), MessagingErrorKind::InvalidStoreIpmSubTreeEntryId);
  subtree[0x35E0] = PropertyValue::binary(Bytes(22, 0));
  expect_eof(ipm_sub_tree_entry_id(subtree));
}

TEST(StoreProperties, TextThroughTheDeclaredCodePage) {
  PropertyMap props;
  EXPECT_EQ(declared_codepage(props), std::nullopt);
  props[0x3FDE] = PropertyValue::integer32(1252);
  EXPECT_EQ(declared_codepage(props), 1252u);
  props[0x3FFD] = PropertyValue::integer32(1251);
  EXPECT_EQ(declared_codepage(props), 1251u) << "PidTagMessageCodepage first";
  const auto cyrillic = PropertyValue::string8(Bytes{0xC0});
  EXPECT_EQ(value_text(cyrillic, declared_codepage(props)), "\xD0\x90");
  EXPECT_EQ(value_text(cyrillic), "\xC3\x80") << "Windows-1252 when nothing is declared";
  EXPECT_EQ(value_text(PropertyValue::unicode(u"ok")), "ok");
  EXPECT_EQ(value_text(PropertyValue::integer32(1)), std::nullopt);
}

TEST(Store, OpensAndReadsItsIdentity) {
  auto store = sample_store();
  EXPECT_EQ(store->format(), ndb::PstFormat::Unicode);
  EXPECT_EQ(store->store_header_unique(), 0x2Au);
  EXPECT_EQ(*store_display_name(store->store_properties()), "Personal Folders");
  auto root = ipm_sub_tree_entry_id(store->store_properties());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->node_id, NodeId{0x8022});
  auto table = store->store_root_hierarchy_table();
  ASSERT_TRUE(table.has_value()) << table.error().message();
  ASSERT_EQ((*table)->rows().size(), 1u);
  EXPECT_EQ((*table)->rows()[0].id, kInbox);
  EXPECT_EQ(store->store_root_hierarchy_table()->get(), table->get()) << "read once";
  // The wrong layout is refused.
  EXPECT_EQ(open_ansi_store(store->file()).error().kind(), IoErrorKind::InvalidInput);
}

TEST(Store, MissingRootHierarchyFailsEveryCallWithTheFirstError) {
  auto store = sample_store(false);
  auto first = store->store_root_hierarchy_table();
  expect_messaging(first, MessagingErrorKind::StoreRootHierarchyTableFailed);
  EXPECT_EQ(first.error().message(),
            "Failed to read root hierarchy table: Custom { kind: InvalidData, error: \"BTENTRY not found: 0x12D\" }");
  auto again = store->store_root_hierarchy_table();
  EXPECT_EQ(again.error().message(), first.error().message());
  // The store stays usable.
  EXPECT_TRUE(store->store_open_folder(id_of(kInbox)).has_value());
}

TEST(Store, MissingStoreNodeIsTheNodeDatabaseError) {
  MiniPst pst;
  pst.node(0x122, Props().build());
  auto store = open_store(pst.open());
  ASSERT_FALSE(store.has_value());
  ASSERT_NE(store.error().ndb_error(), nullptr);
  EXPECT_EQ(store.error().ndb_error()->kind, ndb::NdbErrorKind::BTreePageNotFound);
}

TEST(Store, ChildrenKeepTheStoreAlive) {
  std::shared_ptr<PstFolder> folder;
  std::weak_ptr<PstStore> weak;
  {
    auto store = sample_store();
    weak = store;
    folder = *store->store_open_folder(id_of(kInbox));
  }
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(folder->folder_store(), weak.lock());
  folder.reset();
  EXPECT_TRUE(weak.expired()) << "the store holds no strong handle to itself";
}

TEST(Folders, ComputedPropertiesReplaceStoredOnes) {
  auto store = sample_store();
  auto inbox = store->store_open_folder(id_of(kInbox));
  ASSERT_TRUE(inbox.has_value()) << inbox.error().message();
  const auto& props = (*inbox)->folder_properties();
  EXPECT_EQ(*ltp::find_property(props, kPidTagFolderType), PropertyValue::integer32(1));
  const auto bytes = entry_id_to_bytes(id_of(kInbox));
  EXPECT_EQ(*ltp::find_property(props, kPidTagEntryId), PropertyValue::binary(Bytes(bytes.begin(), bytes.end())));
  EXPECT_EQ(*folder_display_name(props), "Inbox");
  EXPECT_EQ(*folder_content_count(props), 3);
  auto sub = folder_has_subfolders(props);
  expect_messaging(sub, MessagingErrorKind::InvalidFolderHasSubfolders);
  EXPECT_EQ(messaging_of(sub.error())->prop_type(), PropertyType::Integer32);

  auto root = store->store_open_folder(id_of(0x122));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*ltp::find_property((*root)->folder_properties(), kPidTagFolderType), PropertyValue::integer32(0));
  auto search = store->store_open_folder(id_of(kSearch));
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(*ltp::find_property((*search)->folder_properties(), kPidTagFolderType), PropertyValue::integer32(2));
  EXPECT_EQ(*folder_display_name((*search)->folder_properties()), "C\xC3\xA9");
}

TEST(Folders, EntryIdChecks) {
  auto store = sample_store();
  auto message = store->store_open_folder(id_of(0x8024));
  expect_messaging(message, MessagingErrorKind::InvalidFolderEntryIdType);
  EXPECT_EQ(message.error().message(), "Invalid folder EntryID NID_TYPE: NormalMessage");
  auto invalid = store->store_open_folder(id_of(0x8029));
  ASSERT_FALSE(invalid.has_value());
  ASSERT_NE(invalid.error().ndb_error(), nullptr);
  EXPECT_EQ(invalid.error().ndb_error()->kind, ndb::NdbErrorKind::InvalidNodeIdType);
  EXPECT_EQ(invalid.error().message(), "Invalid nidType: 0x09");

  EntryId other = id_of(kInbox);
  other.record_key[15] ^= 1;
  // Refused before the file is touched: even with the lock held.
  auto guard = store->file()->lock_stream();
  ASSERT_TRUE(guard.has_value());
  auto wrong = store->store_open_folder(other);
  expect_messaging(wrong, MessagingErrorKind::EntryIdWrongStore);
  EXPECT_EQ(wrong.error().message(), "EntryID in wrong store");
}

TEST(Folders, BusyLockIsTheLockError) {
  auto store = sample_store();
  auto guard = store->file()->lock_stream();
  ASSERT_TRUE(guard.has_value());
  auto folder = store->store_open_folder(id_of(kInbox));
  expect_messaging(folder, MessagingErrorKind::FailedToLockFile);
  EXPECT_EQ(folder.error().message(), "Failed to lock PST file");
}

TEST(Folders, AbsentTableIsNoneAndUnreadableTableKeepsItsError) {
  MiniPst pst;
  add_store(pst);
  pst.node(kInbox, Props().unicode(0x3001, "Inbox").build());
  // Hierarchy table node present but not a table (a property context).
  pst.node(0x802D, Props().int32(0x3602, 1).build());
  pst.node(0x802E, testing::table_of({kMessage}));
  auto store = *open_store(pst.open());
  auto folder = *store->store_open_folder(id_of(kInbox));

  EXPECT_EQ(folder->folder_associated_contents_table(), nullptr);
  EXPECT_EQ(folder->folder_table_error(FolderTable::AssociatedContents), nullptr) << "absent, not unreadable";
  EXPECT_EQ(folder->folder_associated_contents_table(), nullptr);

  EXPECT_EQ(folder->folder_hierarchy_table(), nullptr);
  const IoError* why = folder->folder_table_error(FolderTable::Hierarchy);
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->message(), "Invalid TCINFO bType: Tree");

  auto contents = folder->folder_contents_table();
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(contents->rows().size(), 1u);
  EXPECT_EQ(folder->folder_table(FolderTable::Contents), contents) << "read once";
}

TEST(Folders, AContentsTableIsHeldByItsReadersAndReadAgainOnceLetGo) {
  MiniPst pst;
  add_store(pst);
  pst.node(kInbox, Props().unicode(0x3001, "Inbox").build());
  pst.node(0x802E, testing::table_of({kMessage}));
  auto store = *open_store(pst.open());
  auto folder = *store->store_open_folder(id_of(kInbox));
  auto contents = folder->folder_contents_table();
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(folder->folder_contents_table(), contents) << "the same table while it is held";
  std::weak_ptr<const ltp::TableContext> gone = contents;
  contents.reset();
  EXPECT_TRUE(gone.expired()) << "the folder does not keep a contents table";
  auto again = folder->folder_contents_table();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->rows().size(), 1u);
  EXPECT_EQ(folder->folder_table_error(FolderTable::Contents), nullptr);
}

TEST(Folders, TableUnderBusyLockIsNoneWithTheLockError) {
  auto store = sample_store();
  auto folder = *store->store_open_folder(id_of(0x122));
  auto guard = store->file()->lock_stream();
  EXPECT_EQ(folder->folder_hierarchy_table(), nullptr);
  ASSERT_NE(folder->folder_table_error(FolderTable::Hierarchy), nullptr);
  EXPECT_EQ(folder->folder_table_error(FolderTable::Hierarchy)->message(), "Failed to lock PST file");
}

}  // namespace
}  // namespace halvoren::messaging
