// Reconstructed items and the reconstructed store on hand-made files.
#include <algorithm>

#include <gtest/gtest.h>

#include "src/bodies/compressed_rtf.hpp"
#include "src/salvage/items.hpp"
#include "src/salvage/store.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"

namespace halvoren::salvage {
namespace {

using namespace halvoren::salvage::testing;
using halvoren::testing::TempDir;

// Hands out block ids: data blocks with bit 1 clear, internal ones with it set.
struct Ids {
  // Starts at a multiple of four and moves in steps of four, so the two low bits of the counter
  // stay clear; the first id data() gives is 0x104.
  std::uint64_t next = 0x100;
  std::uint64_t data() { return next += 4; }
  // The 2 goes into the returned id only, not into the counter. From 0x100 this gives 0x106, and
  // the next data() gives 0x108, so the two kinds never share an id.
  std::uint64_t internal() { return (next += 4) | 2; }
};

// A test PST under construction. Blocks go into the image as they are added, node entries wait in
// nbt, and sweep() turns both into a saved file and its scan, so everything the scan should see
// must be added before sweep().
struct File {
  SyntheticPst pst;
  Ids ids;
  std::vector<NbtEntry> nbt;
  TempDir dir;
  std::optional<SalvageScan> scan;

  // A property context in one block (or several under an XBLOCK); its bid.
  std::uint64_t pc(const std::vector<Prop>& props) {
    // Stores the first page alone, so the properties must fit in one page.
    // AnXXBlockRootClaimsItsChildren builds its two-page context by hand.
    const auto pages = property_context(props);
    const std::uint64_t bid = ids.data();
    pst.add_block(bid, pages[0]);
    return bid;
  }
  // Stores the block and returns its id. Where a test calls ids.data() directly, the id has no
  // block behind it, which is how lost records and lost blocks are made here.
  std::uint64_t data(const Bytes& b) {
    const std::uint64_t bid = ids.data();
    pst.add_block(bid, b);
    return bid;
  }
  // Each entry is a sub-node id, the id of its data and the id of its own nested sub-node block, 0
  // for none.
  std::uint64_t sub(const std::vector<SlEntry>& es) {
    const std::uint64_t bid = ids.internal();
    pst.add_block(bid, slblock(es));
    return bid;
  }
  // Only queues the entry; it reaches the file when sweep() writes the leaf pages.
  void node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t parent) {
    nbt.push_back({nid, bid_data, bid_sub, parent});
  }
  const SalvageScan& sweep() {
    // Splits the entries into leaf pages of at most 15, each with its own page id: 16 entries give
    // page 0x10000 with 15 and page 0x1000F with one. With no entries, no page is written. The
    // list is not cleared, so a second sweep() would add the same pages again.
    for (std::size_t i = 0; i < nbt.size(); i += 15)
      pst.add_nbt_leaf(0x10000 + i, std::vector<NbtEntry>(nbt.begin() + i, nbt.begin() + std::min(nbt.size(), i + 15)));
    // The scan lives in the fixture and callers get a reference, so the File must outlive its use.
    // It is declared after dir and is therefore destroyed, with the file handle it keeps, before
    // the directory object.
    scan.emplace(sweep_file(pst.save(dir / "f.pst")));
    return *scan;
  }
};

// Builds one item without the store: reads the node, then its properties, then the item. An
// indexed item gets node id 0x24 and a block-scan item gets 0. The flag matters for a body that
// cannot be found, which is Lost for the first and Unmatched for the second.
ReconstructedItem item_of(const SalvageScan& scan, std::uint64_t bid_data, std::uint64_t bid_sub = 0,
                          bool block_scan = false) {
  const SalvagedNodeData node = read_salvaged_node(scan, bid_data, bid_sub);
  // Stays a local because the builder takes a pointer to it; a record that cannot be read is
  // passed as null.
  const auto props = read_salvaged_properties(node);
  return build_reconstructed_item(scan, block_scan ? 0 : 0x24, 0, &node, props ? &*props : nullptr, node.survival,
                                  block_scan, 0);
}

// Each fallback is forced by giving the preferred property the wrong type, so a property that is
// present but unusable must not stop the search.
TEST(ReconstructedItem, HeaderFieldsAndSubjectMarkers) {
  File f;
  // The subject starts with a two-character marker, 0x01 and one more character, which must be
  // cut. 0x0C1A and 0x0E06 are integers here, not the text and time the item needs.
  const auto a = f.pc({text_prop(0x0037, "\x01\x05RE: Hello"), text_prop(0x001A, "IPM.Note"),
                       int_prop(0x0C1A, 5), text_prop(0x0042, "Sent As"), text_prop(0x5D01, "a@b.c"),
                       text_prop(0x0E04, "To list"), text_prop(0x1035, "<id@x>"), int_prop(0x0E06, 1),
                       time_prop(0x0039, 777)});
  // A lone 0x01 has no second character, so it is no marker and stays in the subject. Here 0x0E06
  // is a real time and wins over 0x0039.
  const auto b = f.pc({text_prop(0x0037, "\x01"), time_prop(0x0E06, 999), time_prop(0x0039, 777)});
  // Nothing but the marker: once it is cut, no subject is left.
  const auto c = f.pc({text_prop(0x0037, "\x01\x05")});
  const SalvageScan& scan = f.sweep();
  const ReconstructedItem ia = item_of(scan, a);
  EXPECT_EQ(ia.subject, "RE: Hello");
  EXPECT_EQ(ia.sender, "Sent As");  // 0x0C1A is present but not text
  EXPECT_EQ(ia.message_class, "IPM.Note");
  EXPECT_EQ(ia.display_to, "To list");
  EXPECT_EQ(ia.message_id, "<id@x>");
  // The integer in 0x0E06 is passed over and the date comes from 0x0039.
  EXPECT_EQ(ia.date, 777u);
  // The record has no body property at all, which counts as Empty and not as Lost.
  EXPECT_EQ(ia.body_state, BodyState::Empty);
  const ReconstructedItem ib = item_of(scan, b);
  EXPECT_EQ(ib.subject, "\x01");
  EXPECT_EQ(ib.date, 999u);
  EXPECT_FALSE(ib.sender);
  EXPECT_FALSE(item_of(scan, c).subject);
}

TEST(ReconstructedItem, BodyChoicesAndTheReasonsForNone) {
  File f;
  // Body in a sub-node over three blocks, the middle one lost.
  const auto b1 = f.data(utf16("one ")), b3 = f.data(utf16("three"));
  const auto xb = f.ids.internal();
  // The middle id has no block in the file, so reading the body yields the first and third pieces
  // only.
  f.pst.add_block(xb, xblock(1, {b1, f.ids.data(), b3}));
  // The property holds no text, only the sub-node id 0x1F, which must be looked up in the item's
  // sub-node tree.
  const auto partial = f.pc({subnode_prop(0x1000, 0x001F, 0x1F)});
  const auto partial_sub = f.sub({{0x1F, xb, 0}});
  // Empty plain body, readable HTML.
  const auto html = f.pc({text_prop(0x1000, "   "), heap_prop(0x1013, 0x0102, text_bytes("<p>Hello <b>html</b></p>"))});
  // A blank body held whole in a sub-node, nothing else.
  const auto blank = f.pc({subnode_prop(0x1000, 0x001F, 0x1F)});
  // Every block of this body can be read and it holds two spaces, so it is known to be blank and
  // must not be reported as lost.
  const auto blank_sub = f.sub({{0x1F, f.data(utf16("  ")), 0}});
  // A body whose sub-node is gone.
  const auto lost = f.pc({subnode_prop(0x1000, 0x001F, 0x1F)});
  // An RTF body.
  const std::string rtf = "{\\rtf1\\ansi\\ansicpg1252 {\\fonttbl\\f0\\fswiss Arial;}\\f0 Hello from RTF text\\par}";
  // The RTF goes into its usual wrapper uncompressed, so the test needs no compressor.
  const auto rtf_pc = f.pc({heap_prop(0x1009, 0x0102, bodies::wrap_uncompressed_rtf(text_bytes(rtf)))});
  const SalvageScan& scan = f.sweep();

  const ReconstructedItem p = item_of(scan, partial, partial_sub);
  // "one " and "three" are joined across the gap. The item still counts as Present, and only
  // body_partial tells that text is missing.
  EXPECT_EQ(p.body, "one three");
  EXPECT_TRUE(p.body_partial);
  EXPECT_EQ(p.body_state, BodyState::Present);
  // The plain body is only spaces, so the choice moves on to the HTML, whose tags are gone from
  // the text.
  const ReconstructedItem h = item_of(scan, html);
  EXPECT_EQ(h.body_state, BodyState::Present);
  EXPECT_NE(h.body->find("Hello html"), std::string::npos);
  EXPECT_EQ(item_of(scan, blank, blank_sub).body_state, BodyState::Empty);
  // The sub-node tree is absent (id 0), so 0x1F cannot be found.
  EXPECT_EQ(item_of(scan, lost).body_state, BodyState::Lost);
  // The same record as a block-scan item: no index entry tied a sub-node tree to it, so the body
  // is unmatched and not known to be lost.
  EXPECT_EQ(item_of(scan, lost, 0, true).body_state, BodyState::Unmatched);
  const ReconstructedItem r = item_of(scan, rtf_pc);
  EXPECT_EQ(r.body_state, BodyState::Present);
  EXPECT_NE(r.body->find("Hello from RTF text"), std::string::npos);
  EXPECT_FALSE(r.body_partial);
}

// The attachments differ in where their data is, or why there is none. They come out in the order
// of their sub-node ids, which the indexes a[0] to a[5] rely on.
TEST(ReconstructedItem, AttachmentsByAvailability) {
  File f;
  // The data sits in the property itself. There is no 0x3705, and the item still reports method 1.
  const auto inline_pc = f.pc({text_prop(0x3707, "inline.txt"), heap_prop(0x3701, 0x0102, text_bytes("abc")),
                               int_prop(0x0E20, 124), text_prop(0x370E, "")});
  // The long name 0x3707 is blank, so the short name 0x3704 is used. The data lies one level
  // deeper, in sub-node 0x5F of the attachment's own tree.
  const auto whole_pc = f.pc({text_prop(0x3707, "  "), text_prop(0x3704, "SHORT.TXT"), subnode_prop(0x3701, 0x0102, 0x5F)});
  const auto whole_sub = f.sub({{0x5F, f.data(text_bytes("sub-node data")), 0}});
  // Method 4 without data: the file never held the content, so this is NotStored and not Lost.
  const auto ref_pc = f.pc({text_prop(0x3001, "by reference"), int_prop(0x3705, 4)});
  // Method 1 says the data should be in the file, so its absence means Lost.
  const auto value_pc = f.pc({text_prop(0x3001, "by value"), int_prop(0x3705, 1)});
  // Here 0x3701 has the object type 0x000D, which is reported as NotStored.
  const auto object_pc = f.pc({text_prop(0x3001, "object"), subnode_prop(0x3701, 0x000D, 0x7F)});
  // The flags say there are no attachments; had_attachments must still be true because the
  // sub-node tree holds some.
  const auto msg_pc = f.pc({int_prop(0x0E07, 0)});
  // The low five bits of a sub-node id give its kind: 0x25, 0x45, 0x65, 0x85, 0xA5 and 0xC5 all
  // end in 5 and are attachments, while 0x1F is not. So seven entries give six attachments, the
  // last one without a readable record.
  const auto msg_sub = f.sub({{0x25, inline_pc, 0}, {0x45, whole_pc, whole_sub}, {0x65, ref_pc, 0}, {0x85, value_pc, 0},
                              {0xA5, object_pc, 0}, {0xC5, f.ids.data(), 0}, {0x1F, msg_pc, 0}});
  // A message whose own record is gone while its sub-node tree survives.
  const auto lost_record_sub = f.sub({{0x25, inline_pc, 0}});
  const SalvageScan& scan = f.sweep();

  const ReconstructedItem m = item_of(scan, msg_pc, msg_sub);
  // Must stop the test on a mismatch, since the lines below index up to a[5].
  ASSERT_EQ(m.attachments.size(), 6u);
  EXPECT_TRUE(m.had_attachments);
  using K = AttachmentAvailability::Kind;
  const auto& a = m.attachments;
  EXPECT_EQ(a[0].availability.kind, K::Complete);
  EXPECT_EQ(a[0].name, "inline.txt");
  EXPECT_EQ(a[0].size, 3u);  // the data's size, not PR_ATTACH_SIZE (the whole attachment object)
  EXPECT_EQ(a[0].mime_type, "");
  EXPECT_EQ(a[0].attach_method, 1u);
  EXPECT_EQ(a[1].availability.kind, K::Complete);
  EXPECT_EQ(a[1].name, "SHORT.TXT");
  EXPECT_EQ(read_attachment_data(scan, a[1])->first, text_bytes("sub-node data"));
  // The length of "sub-node data", taken from the data because this record has no size property.
  EXPECT_EQ(a[1].size, 13u);
  EXPECT_EQ(read_attachment_data(scan, a[0])->first, text_bytes("abc"));
  EXPECT_EQ(a[2].availability.kind, K::NotStored);
  EXPECT_EQ(a[2].attach_method, 4u);
  EXPECT_EQ(a[3].availability.kind, K::Lost);
  EXPECT_EQ(a[4].availability.kind, K::NotStored);
  EXPECT_EQ(a[5].availability.kind, K::Lost);
  // With the record lost there is nothing to take a method or a name from, but the attachment is
  // still listed.
  EXPECT_EQ(a[5].attach_method, 0u);
  EXPECT_FALSE(a[5].name);

  // A fresh id, taken after the sweep, is certain not to be in the scan, so the message's record
  // is lost while its sub-node tree can be read.
  const SalvagedNodeData gone = read_salvaged_node(scan, f.ids.data(), lost_record_sub);
  const ReconstructedItem g = build_reconstructed_item(scan, 0x44, 0x22, &gone, nullptr, gone.survival, false, 0);
  EXPECT_EQ(g.survival, ItemSurvival::ContentLost);
  // RecordLost differs from Lost: without the record it is not even known whether there was a
  // body.
  EXPECT_EQ(g.body_state, BodyState::RecordLost);
  ASSERT_EQ(g.attachments.size(), 1u);
  EXPECT_EQ(g.attachments[0].availability.kind, K::Complete);
}

// None of these messages has an attachment in the file, so the answer comes from the properties
// alone. Bit 0x10 of 0x0E07 decides where that property exists; the boolean 0x0E1B counts only
// where it does not.
TEST(ReconstructedItem, HadAttachmentsFromTheMessageFlags) {
  File f;
  const auto flags = f.pc({int_prop(0x0E07, 0x10)});
  const auto has = f.pc({int_prop(0x0E1B, 1, 0x000B)});
  // 0x0E07 is present without bit 0x10, so it overrules the boolean that says yes.
  const auto none = f.pc({int_prop(0x0E07, 0x01), int_prop(0x0E1B, 1, 0x000B)});
  const SalvageScan& scan = f.sweep();
  EXPECT_TRUE(item_of(scan, flags).had_attachments);
  EXPECT_TRUE(item_of(scan, has).had_attachments);
  EXPECT_FALSE(item_of(scan, none).had_attachments);
}

// The message class decides whether an item has a contact; the note below has a given name too and
// gets none.
TEST(ReconstructedItem, Contacts) {
  File f;
  // There is no display name, so it is joined from 0x3A06 and 0x3A11. 0x8005 holds one address
  // twice in different case, and 0x8011 is an integer that the address search must pass over.
  const auto c = f.pc({text_prop(0x001A, "IPM.Contact"), text_prop(0x3A06, "Ann"), text_prop(0x3A11, "Lee"),
                       text_prop(0x3A08, " 555-1 "), text_prop(0x3A24, "555-4"), text_prop(0x3A16, "Acme"),
                       text_prop(0x8005, "Ann <ann@example.com>; ANN@EXAMPLE.COM"), text_prop(0x8010, "mailto:b@x.org"),
                       int_prop(0x8011, 3)});
  // A distribution list without name properties takes its display name from the subject.
  const auto dl = f.pc({text_prop(0x001A, "IPM.DistList"), text_prop(0x0037, "Team")});
  const auto note = f.pc({text_prop(0x001A, "IPM.Note"), text_prop(0x3A06, "Ann")});
  const SalvageScan& scan = f.sweep();
  const ReconstructedItem ic = item_of(scan, c);
  ASSERT_TRUE(ic.contact);
  EXPECT_EQ(ic.contact->display_name, "Ann Lee");
  EXPECT_EQ(ic.contact->phones,
            (std::vector<std::pair<std::string, std::string>>{{"Business", "555-1"}, {"Business fax", "555-4"}}));
  // The second spelling of Ann's address is dropped as a duplicate whatever its case, the first
  // one is kept as written, and the mailto: prefix is cut.
  EXPECT_EQ(ic.contact->email_addresses, (std::vector<std::string>{"ann@example.com", "b@x.org"}));
  EXPECT_EQ(ic.contact->company, "Acme");
  EXPECT_FALSE(ic.contact->is_distribution_list);
  const ReconstructedItem idl = item_of(scan, dl);
  ASSERT_TRUE(idl.contact);
  EXPECT_TRUE(idl.contact->is_distribution_list);
  EXPECT_EQ(idl.contact->display_name, "Team");
  EXPECT_FALSE(item_of(scan, note).contact);
}

TEST(AddressTokens, NormalisedTokens) {
  struct Case {
    const char* token;
    // Empty where the token must be refused.
    std::optional<std::string> expected;
  } cases[] = {
      {"MAILTO:Ann.Lee@Example.com", "Ann.Lee@Example.com"},
      {"smtp:b@c.de", "b@c.de"},
      {"@example.com", std::nullopt},
      {"a/b@example.com", std::nullopt},
      {"a@localhost", std::nullopt},
      {"a@.example.com", std::nullopt},
      {"a@example.com.", std::nullopt},
      {"a@b@example.com", std::nullopt},
      {"", std::nullopt},
  };
  // A scheme prefix is cut whatever its case, and the address keeps its own. Refused are an empty
  // local part, a slash, a domain with no dot or with one at either end, a second @, and an empty
  // token.
  for (const Case& c : cases) EXPECT_EQ(normalise_address_token(c.token), c.expected) << c.token;
  // The no-break space separates words like a plain one, and brackets, quotes and punctuation
  // around an address are trimmed. Words without an @ give nothing.
  EXPECT_EQ(scan_address_tokens("Write to Ann <ann@example.com>, or (bob@x.org);\u00A0'c@d.io' [e@f.gh]"),
            (std::vector<std::string>{"ann@example.com", "bob@x.org", "c@d.io", "e@f.gh"}));
}

// ---- The store ----

TEST(ReconstructedStore, FoldersNamesAndFiling) {
  File f;
  const auto inbox = f.pc({text_prop(0x3001, "Inbox")});
  // The root names itself as its parent, so walking up the parents must not go round for ever. It
  // has no items of its own here and is left out of the result.
  f.node(0x122, f.pc({text_prop(0x3001, "Root")}), 0, 0x122);
  f.node(0x8022, inbox, 0, 0x122);
  // Has a record but no items, so it must not appear in the list.
  f.node(0x8042, f.pc({text_prop(0x3001, "Empty folder")}), 0, 0x122);
  f.node(0x80A2, f.ids.data(), 0, 0x122);  // its record is lost
  f.node(0x80C2, f.ids.data(), 0, 0x122);  // lost too; holds a note among appointments
  auto msg = [&](std::uint32_t nid, std::uint32_t parent, const char* cls, std::uint64_t date) {
    std::vector<Prop> props{text_prop(0x0037, "subject " + std::to_string(nid)), text_prop(0x001A, cls)};
    // Date 0 means the property is left out, which gives an undated message.
    if (date) props.push_back(time_prop(0x0E06, date));
    f.node(nid, f.pc(props), 0, parent);
  };
  msg(0x204, 0x8022, "IPM.Note", 5);
  msg(0x224, 0x8022, "IPM.Note", 0);
  msg(0x244, 0x8022, "IPM.Note", 9);
  msg(0x264, 0x80A2, "IPM.Appointment", 1);
  msg(0x284, 0x80A2, "IPM.Schedule.Meeting.Request", 2);
  // Has no class, so it must not spoil the "Calendar" inferred from the other two items of this
  // folder.
  f.node(0x2A4, f.pc({text_prop(0x0037, "no class")}), 0, 0x80A2);
  msg(0x2C4, 0x80C2, "IPM.Appointment", 1);
  msg(0x2E4, 0x80C2, "IPM.StickyNote", 1);
  msg(0x304, 0x8102, "IPM.Note", 1);  // the parent's entry is lost
  msg(0x324, 0, "IPM.Note", 1);       // the parent is not a folder
  f.node(0x344, f.ids.data(), 0, 0x8022);  // only the entry survives
  const ReconstructedStore s = reconstruct_store(f.sweep());

  std::vector<std::pair<std::string, std::size_t>> folders;
  for (const auto& fo : s.folders) folders.emplace_back(fo.name, fo.items.size());
  // 0x80A2 and 0x80C2 have entries but no readable record, and 0x8102 not even an entry; all three
  // are named after their node id.
  EXPECT_EQ(folders, (std::vector<std::pair<std::string, std::size_t>>{
                         {"Inbox", 4}, {"(folder 0x80A2)", 3}, {"(folder 0x80C2)", 2}, {"(folder 0x8102)", 1}}));
  EXPECT_EQ(s.folders[1].inferred_name, "Calendar");
  // An appointment and a sticky note point to different kinds, so no name is inferred.
  EXPECT_FALSE(s.folders[2].inferred_name);
  EXPECT_FALSE(s.folders[3].has_own_record);
  std::vector<std::uint32_t> order;
  for (const auto& it : s.folders[0].items) order.push_back(it.nid);
  // Newest first (9, then 5), then the undated items.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0x244, 0x204, 0x224, 0x344}));
  ASSERT_EQ(s.unfiled.size(), 1u);
  EXPECT_EQ(s.unfiled[0].nid, 0x324u);
  EXPECT_EQ(s.orphaned, 1u);
  // Ten messages have a readable record; 0x344 has only its entry and is the one stub. That makes
  // 11, the sum of 4, 3, 2 and 1 filed items and 1 unfiled.
  EXPECT_EQ(s.full, 10u);
  EXPECT_EQ(s.stub, 1u);
  EXPECT_EQ(s.partial, 0u);
  std::size_t items = s.unfiled.size();
  for (const auto& fo : s.folders) items += fo.items.size();
  EXPECT_EQ(s.full + s.partial + s.stub, items);
}

// By name "Inbox" would come before "Root". The root is listed here because message 0x44 lies
// directly in it.
TEST(ReconstructedStore, TheRootFolderComesFirst) {
  File f;
  f.node(0x122, f.pc({text_prop(0x3001, "Root")}), 0, 0x122);
  f.node(0x8022, f.pc({text_prop(0x3001, "Inbox")}), 0, 0x122);
  f.node(0x24, f.pc({text_prop(0x0037, "a")}), 0, 0x8022);
  f.node(0x44, f.pc({text_prop(0x0037, "b")}), 0, 0x122);
  const ReconstructedStore s = reconstruct_store(f.sweep());
  ASSERT_EQ(s.folders.size(), 2u);
  EXPECT_EQ(s.folders[0].name, "Root");
  EXPECT_EQ(s.folders[1].name, "Inbox");
}

// Only one message has a node entry. The others are found as loose blocks, and each tests one
// reason to keep or drop such a find.
TEST(ReconstructedStore, BlockScanItemsCopiesAndClasses) {
  File f;
  const std::vector<Prop> indexed{text_prop(0x0037, "Hello"), text_prop(0x001A, "IPM.Note"), text_prop(0x0C1A, "Ann"),
                                  time_prop(0x0E06, 100), text_prop(0x1000, "body one")};
  f.node(0x8022, f.pc({text_prop(0x3001, "Inbox")}), 0, 0x122);
  f.node(0x24, f.pc(indexed), 0, 0x8022);
  f.pc(indexed);  // a stale copy no index reaches
  auto other_body = indexed;
  // Relies on the body being the last property in the list.
  other_body.back() = text_prop(0x1000, "body two");
  f.pc(other_body);  // same header, another body: not a copy
  // Rule and configuration messages are not mail, so neither this one nor the next may turn up
  // among the unfiled items.
  f.pc({text_prop(0x0037, "Rule"), text_prop(0x001A, "IPM.Rule.Version2.Message")});
  f.pc({text_prop(0x0037, "Config"), text_prop(0x001A, "IPM.Configuration.Autocomplete")});
  f.pc({text_prop(0x0037, "Undeliverable"), text_prop(0x001A, "REPORT.IPM.Note.NDR")});
  f.pc({text_prop(0x001A, "IPM.Note")});  // nothing worth keeping
  // A block-scan item whose body sits in a sub-node tree no index reaches.
  f.pc({text_prop(0x0037, "Matched"), text_prop(0x001A, "IPM.Note"), subnode_prop(0x1000, 0x001F, 0x3F)});
  // The only tree in the file with sub-node 0x3F, so it can be given to "Matched" without doubt.
  // No tree has the 0x7F that "Unmatched" needs.
  f.sub({{0x3F, f.data(utf16("found body")), 0}});
  f.pc({text_prop(0x0037, "Unmatched"), text_prop(0x001A, "IPM.Note"), subnode_prop(0x1000, 0x001F, 0x7F)});
  const ReconstructedStore s = reconstruct_store(f.sweep());
  std::vector<std::string> subjects;
  for (const auto& it : s.unfiled) {
    EXPECT_TRUE(it.from_block_scan);
    EXPECT_EQ(it.shown_survival(), ItemSurvival::NoIndexEntry);
    subjects.push_back(it.subject.value_or("?") + "|" + it.body.value_or("-"));
  }
  // Sorted so that the test does not depend on the order in which the blocks are found.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Hello|body two", "Matched|found body", "Undeliverable|-",
                                                "Unmatched|-"}));
  for (const auto& it : s.unfiled)
    if (it.subject == "Unmatched") {
      EXPECT_EQ(it.body_state, BodyState::Unmatched);
    }
  EXPECT_EQ(s.block_scan, 4u);
  EXPECT_EQ(s.block_scan_stale_copies, 1u);
  EXPECT_EQ(s.orphaned, 4u);
  EXPECT_EQ(s.full, 1u);
  // Block-scan items count as partial even when their body was found whole; the one full item is
  // the indexed message.
  EXPECT_EQ(s.partial, 4u);
}

TEST(ReconstructedStore, AnAmbiguousSubnodeTreeIsNotGuessed) {
  // Writers reuse sub-node ids in every message: with two trees that both
  // fit, neither is taken.
  File f;
  // Both trees below contain 0x3F, the one sub-node this message needs.
  f.pc({text_prop(0x0037, "Which body?"), text_prop(0x001A, "IPM.Note"), subnode_prop(0x1000, 0x001F, 0x3F)});
  f.sub({{0x3F, f.data(utf16("body of one message")), 0}});
  f.sub({{0x3F, f.data(utf16("body of another")), 0}});
  const ReconstructedStore s = reconstruct_store(f.sweep());
  ASSERT_EQ(s.unfiled.size(), 1u);
  EXPECT_FALSE(s.unfiled[0].body);
  EXPECT_EQ(s.unfiled[0].body_state, BodyState::Unmatched);
}

TEST(ReconstructedStore, ATreeTakenByOneItemIsNoLongerACandidateForTheNext) {
  // Message 1's ids fit only tree A; message 2's fit A and B. Message 1
  // takes A, which leaves B as the one unclaimed tree for message 2.
  File f;
  // Needs both 0x3F and 0x5F, so the tree that has only 0x3F does not fit.
  f.pc({text_prop(0x0037, "First"), text_prop(0x001A, "IPM.Note"), subnode_prop(0x1000, 0x001F, 0x3F),
        subnode_prop(0x1013, 0x0102, 0x5F)});
  f.pc({text_prop(0x0037, "Second"), text_prop(0x001A, "IPM.Note"), subnode_prop(0x1000, 0x001F, 0x3F)});
  f.sub({{0x3F, f.data(utf16("body of the first")), 0}, {0x5F, f.data(Bytes{'h', 't', 'm', 'l'}), 0}});
  f.sub({{0x3F, f.data(utf16("body of the second")), 0}});
  const ReconstructedStore s = reconstruct_store(f.sweep());
  std::vector<std::string> got;
  for (const auto& it : s.unfiled) got.push_back(it.subject.value_or("?") + "|" + it.body.value_or("-"));
  std::sort(got.begin(), got.end());
  // If "Second" were settled while both trees were still free, it would be as ambiguous as in the
  // test above and end without a body.
  EXPECT_EQ(got, (std::vector<std::string>{"First|body of the first", "Second|body of the second"}));
}

TEST(ReconstructedStore, TheBoardsFlagStopsTheRebuild) {
  File f;
  f.node(0x8022, f.pc({text_prop(0x3001, "Inbox")}), 0, 0x122);
  f.node(0x24, f.pc({text_prop(0x0037, "m"), text_prop(0x001A, "IPM.Note")}), 0, 0x8022);
  const SalvageScan& scan = f.sweep();
  platform::CancelFlag cancel;
  // First without a cancel, to show that the scan does give an item; the empty store below is then
  // due to the flag alone.
  EXPECT_EQ(reconstruct_store(scan, &cancel).full, 1u);
  cancel.cancel();
  const ReconstructedStore cut = reconstruct_store(scan, &cancel);
  EXPECT_EQ(cut.full + cut.partial + cut.stub, 0u);
  EXPECT_TRUE(cut.folders.empty());
}

TEST(ReconstructedStore, OrphanFolderNames) {
  File f;
  f.node(0x8022, f.pc({text_prop(0x3001, "Inbox")}), 0, 0x122);
  f.node(0x24, f.pc({text_prop(0x0037, "m")}), 0, 0x8022);
  // A folder of this name has a node entry, so the loose record adds nothing and is dropped.
  f.pc({text_prop(0x3001, "Inbox"), int_prop(0x3602, 4)});
  f.pc({text_prop(0x3001, "Projects"), int_prop(0x3602, 12)});
  // Two records with one name become one entry with the higher count, 7.
  f.pc({text_prop(0x3001, "Old"), int_prop(0x3602, 3)});
  f.pc({text_prop(0x3001, "Old"), int_prop(0x3602, 7)});
  f.pc({text_prop(0x3001, "Old")});  // no content count: not a folder record
  // The eight-byte 0x3602 still marks a folder record, but gives no count, so the name is listed
  // without one.
  f.pc({text_prop(0x3001, "Archive"), heap_prop(0x3602, 0x0014, Bytes(8))});
  f.pc({text_prop(0x3001, "Search Root"), int_prop(0x3602, 0)});
  f.pc({text_prop(0x3001, ""), int_prop(0x3602, 0)});
  const ReconstructedStore s = reconstruct_store(f.sweep());
  // Sorted by name, not by block order; "Search Root" and the empty name are left out.
  EXPECT_EQ(s.orphan_folder_names, (std::vector<OrphanFolderName>{{"Archive", std::nullopt}, {"Old", 7}, {"Projects", 12}}));
}

TEST(ReconstructedStore, AnXXBlockRootClaimsItsChildren) {
  File f;
  // The last argument of heap_prop puts the value on page 1, the second page, so it can be read
  // only through the whole tree.
  const auto pages = property_context({text_prop(0x0037, "Spread over two pages"), text_prop(0x001A, "IPM.Note"),
                                       heap_prop(0x0E04, 0x001F, utf16("To on page one"), 1)},
                                      2);
  const auto p0 = f.data(pages[0]), p1 = f.data(pages[1]);
  const auto x = f.ids.internal();
  f.pst.add_block(x, xblock(1, {p0, p1}));
  const auto xx = f.ids.internal();
  // A level 2 block over the level 1 block over the two pages; only this top block should count as
  // the root.
  f.pst.add_block(xx, xblock(2, {x}));
  const ReconstructedStore s = reconstruct_store(f.sweep());
  ASSERT_EQ(s.unfiled.size(), 1u);
  EXPECT_EQ(s.unfiled[0].root_bid, xx);
  // Shows that the second page was reached through both levels.
  EXPECT_EQ(s.unfiled[0].display_to, "To on page one");
  // The blocks below the root are parts of the item and must not be counted as copies of it.
  EXPECT_EQ(s.block_scan_stale_copies, 0u);
}

TEST(ReconstructedStore, EmptyScanAndFolderKinds) {
  // No nodes and no blocks: the rebuild must give an empty store and no error.
  File f;
  const ReconstructedStore s = reconstruct_store(f.sweep());
  EXPECT_TRUE(s.folders.empty());
  EXPECT_TRUE(s.unfiled.empty());
  EXPECT_EQ(s.full + s.partial + s.stub + s.orphaned + s.block_scan + s.block_scan_stale_copies, 0u);
  EXPECT_EQ(folder_kind_for_class("IPM.DistList"), "Contacts");
  // The class is compared without regard to case.
  EXPECT_EQ(folder_kind_for_class("ipm.schedule.meeting.request"), "Calendar");
  EXPECT_EQ(folder_kind_for_class("IPM.StickyNote"), "Notes");
  EXPECT_EQ(folder_kind_for_class("IPM.Task"), "Tasks");
  EXPECT_EQ(folder_kind_for_class("IPM.Activity"), "Journal");
  // Ordinary mail names no special kind of folder.
  EXPECT_FALSE(folder_kind_for_class("IPM.Note"));
  EXPECT_EQ(unnamed_folder_name(0x8ABC2), "(folder 0x8ABC2)");
}

}  // namespace
}  // namespace halvoren::salvage
