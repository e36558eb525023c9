// The reconstructed-archive viewer's rules without a window: the search
// (trimmed, lowered, every word within one text), the visible rows
// (search, then filter, then folder), row texts, folder labels and rows,
// the list keys, and the save of an attachment that survived whole.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/salvage/core/reconstructed_view.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"

namespace halvoren::salvage_feature {
namespace {

namespace fs = std::filesystem;
using salvage::ReconstructedFolder;

// Builds an item in memory from the three things most tests look at; the rest keeps its defaults,
// so it has no contact, attachments or node id until a test sets them. Complete is the default
// survival, so a call names a state only when it differs.
ReconstructedItem message(std::string subject, std::string sender, ItemSurvival s = ItemSurvival::Complete) {
  ReconstructedItem it;
  it.subject = std::move(subject);
  it.sender = std::move(sender);
  it.survival = s;
  return it;
}

// Inbox (own record), a lost folder 0x8062, and two unfiled items.
ReconstructedStore sample_store() {
  // The tests below rely on the exact mix: folder 0 holds two complete items and a partial one,
  // folder 1 one complete item, and the unfiled list a contact and a block-scan message. Adding or
  // reordering an item changes the expected rows, counts and indexes.
  ReconstructedStore s;
  ReconstructedFolder inbox;
  inbox.name = "Inbox";
  inbox.has_own_record = true;
  inbox.nid = 0x8022;
  inbox.items = {message("Budget 2019", "John SMITH"), message("Lunch", "Ann", ItemSurvival::Partial)};
  ReconstructedItem with_att = message("Contract", "ÉLODIE Durand");
  // The attachment is named before the item goes into the folder, because push_back stores a copy
  // and a later change to with_att would not reach it.
  with_att.attachments.push_back({});
  with_att.attachments.back().name = "Invoice-77.pdf";
  inbox.items.push_back(with_att);
  ReconstructedFolder lost;
  lost.nid = 0x8062;
  lost.items = {message("Smith report", "Bob")};
  s.folders = {inbox, lost};
  ReconstructedItem contact;
  // This item does not come from message(), so its survival is set by hand. It has no subject
  // either, which is why subjects() shows it as "-1:-".
  contact.survival = ItemSurvival::Complete;
  contact.contact = salvage::ReconstructedContact{};
  contact.contact->phones = {{"Mobile", "+1 555 0100"}};
  contact.contact->company = "Acme";
  ReconstructedItem found = message("2019 smith", "Zed");
  // This flag outweighs the survival value: the item is Complete by default, yet the Complete
  // filter leaves it out and survival_counts puts it in a class of its own.
  found.from_block_scan = true;
  s.unfiled = {contact, found};
  return s;
}

// Flattens each row to "folder:subject" so that one comparison checks membership, order and
// origin. Unfiled items carry folder -1 and a missing subject becomes "-". The subject is read
// through r.item, so the store has to be alive while the rows are used.
std::vector<std::string> subjects(const std::vector<VisibleRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(std::to_string(r.folder) + ":" + r.item->subject.value_or("-"));
  return out;
}

TEST(ReconstructedView, SearchEveryWordWithinOneText) {
  const ReconstructedStore s = sample_store();
  const struct {
    std::string query;
    std::vector<std::string> hits;
  } cases[] = {
      {"smith 2019", {"0:Budget 2019", "-1:2019 smith"}},  // words in any order, in one text each
      {"  SMITH  ", {"0:Budget 2019", "1:Smith report", "-1:2019 smith"}},
      {"budget john", {"0:Budget 2019"}},                   // each word in a text of its own
      {"2019john", {}},                                     // no word across two texts
      {"invoice-77", {"0:Contract"}},                       // an attachment name
      {"élodie", {"0:Contract"}},                           // upper case outside ASCII
      {"mobile", {}},                                       // a phone label is not searched
      {"0100", {"-1:-"}},                                   // a phone number is
  };
  // Each query gets a fresh view, so no cached key carries over from the case before. The refresh
  // has to come before the rows are asked for, since it is what turns search_text into a search. A
  // fresh view stands on folder 0, yet hits arrive from folder 1 and the unfiled list: a search
  // looks past the selected folder.
  for (const auto& c : cases) {
    ReconstructedView v;
    v.search_text = c.query;
    refresh_recovered_search(v, &s);
    ASSERT_TRUE(search_shown(v)) << c.query;
    EXPECT_EQ(subjects(reconstructed_visible_rows(&s, v)), c.hits) << c.query;
  }
  // The key is trimmed and lowered: the same key recomputes nothing (the
  // selected row stays); white space alone ends the search.
  ReconstructedView v;
  v.search_text = " Smith ";
  refresh_recovered_search(v, &s);
  EXPECT_EQ(v.search_cached->first, "smith");
  // The row serves as a marker. " Smith " and "smith" both reduce to the key "smith", so the
  // second refresh leaves row 1 alone; "lunch" is a new key and clears it, because an old row
  // number would point into a different list.
  v.row = 1;
  v.search_text = "smith";
  refresh_recovered_search(v, &s);
  EXPECT_EQ(v.row, 1u);
  v.search_text = "lunch";
  refresh_recovered_search(v, &s);
  EXPECT_FALSE(v.row);
  v.search_text = "  \t ";
  refresh_recovered_search(v, &s);
  EXPECT_FALSE(search_shown(v));
  EXPECT_TRUE(v.search_index);  // the index stays
  // Without a store nothing changes.
  ReconstructedView none;
  // With a null store the refresh returns without caching a key, even though there is text to
  // search for.
  none.search_text = "x";
  refresh_recovered_search(none, nullptr);
  EXPECT_FALSE(none.search_cached);
  // Each text is lowered and closed by a line break. That break is what keeps "2019john" from
  // matching an item whose subject ends in 2019 and whose sender starts with John.
  EXPECT_NE(item_search_text(s.folders[0].items[0]).find("john smith\n"), std::string::npos);
}

TEST(ReconstructedView, RowsFollowSearchThenFilterThenFolder) {
  const ReconstructedStore s = sample_store();
  ReconstructedView v;  // folder 0 at first
  EXPECT_EQ(subjects(reconstructed_visible_rows(&s, v)), (std::vector<std::string>{"0:Budget 2019", "0:Lunch", "0:Contract"}));
  // A filter replaces the folder choice rather than narrowing it: folder 0 is still selected, but
  // complete items from folder 1 and the unfiled list appear too. Lunch drops out as partial and
  // "2019 smith" as a block-scan find.
  click_legend(v, ItemSurvival::Complete);
  EXPECT_EQ(subjects(reconstructed_visible_rows(&s, v)),
            (std::vector<std::string>{"0:Budget 2019", "0:Contract", "1:Smith report", "-1:-"}));
  // Search and filter combine. "smith" alone has three hits, as the search test shows; the
  // Complete filter, still on, removes the block-scan one and leaves two.
  v.search_text = "smith";
  refresh_recovered_search(v, &s);
  EXPECT_EQ(subjects(reconstructed_visible_rows(&s, v)), (std::vector<std::string>{"0:Budget 2019", "1:Smith report"}));
  // The number passed is the count of rows visible at that moment: 2 here, 2 again for the unfiled
  // list, and 0 once the filter matches nothing.
  const ListHeading h = list_heading(s, v, 2);
  EXPECT_EQ(h.title, "Search results");
  EXPECT_EQ(h.scope, "Every folder, for \"smith\", complete only.");
  click_legend(v, ItemSurvival::Complete);  // again: the filter goes
  EXPECT_EQ(v.filter, SurvivalFilter::None);
  // Choosing a folder clears the typed text as well as the search itself; if the text stayed, the
  // next refresh would bring the search back. Here -1 is a real choice, the unfiled items, and not
  // an error value.
  click_folder(v, -1);  // the search ends too
  EXPECT_FALSE(search_shown(v));
  EXPECT_TRUE(v.search_text.empty());
  EXPECT_EQ(subjects(reconstructed_visible_rows(&s, v)), (std::vector<std::string>{"-1:-", "-1:2019 smith"}));
  EXPECT_EQ(list_heading(s, v, 2).title, "No folder");
  EXPECT_FALSE(list_heading(s, v, 2).scope);
  // A filter with no match, a folder past the end, and a store without folders.
  click_legend(v, ItemSurvival::ContentLost);
  // No item in the sample store is ContentLost, so the list is empty because of the filter and not
  // because of the folder.
  EXPECT_TRUE(reconstructed_visible_rows(&s, v).empty());
  EXPECT_EQ(empty_list_text(v), "No recovered item matches");
  EXPECT_EQ(list_heading(s, v, 0).scope, "Every folder.");
  click_folder(v, 9);
  EXPECT_TRUE(reconstructed_visible_rows(&s, v).empty());
  const ReconstructedStore empty;
  ReconstructedView fresh;
  // A fresh view points at folder 0 even when the store has no folders, so the index has to be
  // checked before it is used.
  EXPECT_TRUE(reconstructed_visible_rows(&empty, fresh).empty());
  EXPECT_EQ(empty_list_text(fresh), "Nothing here matches the filter");
  // Having no folder selected differs from having selected an empty one, and the viewer words the
  // two differently.
  fresh.folder.reset();
  EXPECT_EQ(empty_list_text(fresh), "Select a folder");
}

TEST(ReconstructedView, FolderLabelsRowsAndCounts) {
  // The store is not const here because the test adds a folder and later empties the unfiled list.
  // The added folder has an inferred name and no record of its own, which gives one folder for
  // each way a label is found: own record, nothing at all, inferred.
  ReconstructedStore s = sample_store();
  ReconstructedFolder notes;
  notes.nid = 0x8042;
  notes.inferred_name = "Notes";
  notes.items = {message("n", "x", ItemSurvival::ContentLost)};
  s.folders.push_back(notes);
  const auto rows = folder_row_specs(s);
  // Three folders and one closing row for the unfiled items. It is an ASSERT because the lines
  // below index up to rows[3].
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].label, "Inbox");
  EXPECT_FALSE(rows[0].badge);
  EXPECT_EQ(rows[1].label, "Unnamed folder");
  EXPECT_EQ(rows[1].badge, "0x8062");
  EXPECT_TRUE(rows[1].muted);
  EXPECT_EQ(rows[2].label, "Notes");
  EXPECT_EQ(rows[2].badge, "name inferred");
  EXPECT_EQ(rows[2].glyph, 0xE34C);
  // "Node 0x8042." is 12 characters long, so this compares only the tooltip's ending. The tooltip
  // has to be present and at least that long, or the subtraction wraps and substr throws.
  EXPECT_EQ(rows[2].tooltip->substr(rows[2].tooltip->size() - 12), "Node 0x8042.");
  EXPECT_EQ(rows[3].folder, -1);
  EXPECT_EQ(rows[3].label, "No folder");
  EXPECT_EQ(rows[3].count, 2u);
  EXPECT_EQ(reconstructed_folder_label(s, std::nullopt), "");
  // An index past the last folder gives an empty label, the same as no selection, while -1 is
  // valid and has a label.
  EXPECT_EQ(reconstructed_folder_label(s, 7), "");
  EXPECT_EQ(reconstructed_folder_label(s, -1), "No folder");
  // The seven items split as follows: Budget, Contract, Smith report and the contact are complete
  // (4), Lunch is partial, "n" has lost its content, and the block-scan message counts as having
  // no index entry. Each item is counted once.
  EXPECT_EQ(survival_counts(s), (std::array<std::uint64_t, 4>{4, 1, 1, 1}));
  s.unfiled.clear();
  EXPECT_EQ(folder_row_specs(s).size(), 3u);  // no "No folder" row
}

TEST(ReconstructedView, RowTextsAndListKeys) {
  ReconstructedItem lost;
  // The same item without a subject gets two titles: lost content is named first, and only
  // otherwise is the subject reported missing.
  lost.survival = ItemSurvival::ContentLost;
  EXPECT_EQ(item_row_texts(lost, "UTC").title, "(content lost)");
  lost.survival = ItemSurvival::Partial;
  EXPECT_EQ(item_row_texts(lost, "UTC").title, "(no subject)");
  ReconstructedItem contact;
  contact.contact = salvage::ReconstructedContact{};
  EXPECT_EQ(item_row_texts(contact, "UTC").title, "(name lost)");
  contact.contact->company = "Acme";
  // Two addresses go in and only the first comes out in the subtitle. The phone number is shown
  // without its label.
  contact.contact->email_addresses = {"a@acme.example", "b@acme.example"};
  contact.contact->phones = {{"Business", "555"}};
  EXPECT_EQ(item_row_texts(contact, "UTC").subtitle, "Acme  ·  a@acme.example  ·  555");
  EXPECT_EQ(item_row_texts(contact, "UTC").date, "");

  // Each case gives the starting row, the key, the number of rows and the expected row, with a
  // page of 2. From row 3 of 5, PageDown would reach 5 and stops at 4, while PageUp gives 1; from
  // row 1, PageUp stops at 0. With nothing selected, Down and Up both pick the first row.
  const struct {
    std::optional<std::size_t> from;
    ListKey key;
    std::size_t n;
    std::size_t to;
  } cases[] = {
      {std::nullopt, ListKey::Down, 5, 0}, {std::nullopt, ListKey::Up, 5, 0},   {std::nullopt, ListKey::End, 5, 4},
      {0, ListKey::Up, 5, 0},              {3, ListKey::PageDown, 5, 4},        {3, ListKey::PageUp, 5, 1},
      {1, ListKey::PageUp, 5, 0},          {std::nullopt, ListKey::Home, 1, 0}, {std::nullopt, ListKey::End, 1, 0},
  };
  for (const auto& c : cases) {
    ReconstructedView v;
    v.row = c.from;
    list_key(v, c.key, c.n, 2);
    EXPECT_EQ(v.row, c.to) << static_cast<int>(c.key);
  }
  ReconstructedView v;
  // An empty list has no row to select, so the selection stays unset; a last row worked out as n -
  // 1 would wrap around for an unsigned count.
  list_key(v, ListKey::Down, 0, 2);
  EXPECT_FALSE(v.row);
}

// The detail pane's texts: the title's fall-backs, each attachment state's
// status line with the size first only when it is known and above zero,
// and the two wordings for attachments that cannot be read.
TEST(ReconstructedView, DetailTitleAttachmentStatusAndUnreadableAttachments) {
  using Kind = salvage::AttachmentAvailability::Kind;
  ReconstructedItem item;
  EXPECT_EQ(detail_title(item), "(subject lost)");
  item.subject = "Quarterly figures";
  EXPECT_EQ(detail_title(item), "Quarterly figures");
  item.contact.emplace();
  EXPECT_EQ(detail_title(item), "Quarterly figures");  // a contact without its name keeps the subject
  item.contact->display_name = "Ada Byron";
  EXPECT_EQ(detail_title(item), "Ada Byron");

  // The columns present and total matter only for Partial, and method only for NotStored, where 5
  // and 2 choose between two wordings. The other rows fill these columns with values that do not
  // show in their line.
  struct Case {
    Kind kind;
    std::uint32_t present, total, method;
    std::optional<std::uint32_t> size;
    std::string line;
  } cases[] = {
      {Kind::Complete, 0, 0, 1, 2048, "2.0 KB  \u00b7  Complete"},
      {Kind::Complete, 0, 0, 1, std::nullopt, "Complete"},
      {Kind::Complete, 0, 0, 1, 0, "Complete"},  // a stated size of 0 shows the status alone
      {Kind::Partial, 3, 7, 1, 100, "100 B  \u00b7  3 of 7 blocks survive; cannot be saved whole"},
      {Kind::Partial, 1234, 5000, 1, std::nullopt, "1234 of 5000 blocks survive; cannot be saved whole"},
      {Kind::Lost, 0, 0, 1, std::nullopt, "Data lost"},
      {Kind::NotStored, 0, 0, 5, std::nullopt, "Embedded message; not extracted"},
      {Kind::NotStored, 0, 0, 2, 10, "10 B  \u00b7  Link to a file outside the archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    salvage::ReconstructedAttachment a;
    a.availability = {c.kind, c.present, c.total};
    a.attach_method = c.method;
    a.size = c.size;
    EXPECT_EQ(attachment_status_text(a), c.line);
  }

  item.from_block_scan = true;
  EXPECT_EQ(attachments_unreadable_text(item),
            "This message had attachments, but with no index entry its attachment records cannot be located.");
  item.from_block_scan = false;
  EXPECT_EQ(attachments_unreadable_text(item),
            "This message had attachments, but their records are in the missing part of the file.");
  EXPECT_EQ(detail_banner_key(ItemSurvival::Complete), "Complete. Every block of this item survived.");
  // Only the start or the end of the longer banners is compared, so their middle can be reworded
  // without touching this test.
  EXPECT_TRUE(detail_banner_key(ItemSurvival::NoIndexEntry).starts_with("No index entry. The block scan found"));
  EXPECT_TRUE(detail_banner_key(ItemSurvival::ContentLost).ends_with("are in the missing part of the file."));
  EXPECT_TRUE(detail_banner_key(ItemSurvival::Partial).starts_with("Partial. Some of this item's blocks are gone"));

  // Both ids are set from the start, so the flag alone decides which one is shown: the node id for
  // an item placed through the index, the block id for one found by the scan.
  ReconstructedItem placed;
  placed.nid = 0x2224;
  placed.root_bid = 0xAB0;
  EXPECT_EQ(item_place_row(placed), (std::pair<std::string, std::string>{"Node", "0x2224"}));
  placed.from_block_scan = true;
  EXPECT_EQ(item_place_row(placed), (std::pair<std::string, std::string>{"Found at block", "0xAB0"}));
  // Only a count of 1 takes the singular, 0 does not, and large counts are written without digit
  // grouping.
  EXPECT_EQ(stated_count_text(1), "stated 1 item");
  EXPECT_EQ(stated_count_text(0), "stated 0 items");
  EXPECT_EQ(stated_count_text(12000), "stated 12000 items");
}

TEST(ReconstructedView, OnlyAWholeAttachmentIsSavedAndItsBytesAreTheSources) {
  halvoren::testing::TempDir dir;
  const fs::path pst = dir / "source.pst";
  // The zero byte after "report" matters: code that treated the data as a C string would stop at 6
  // bytes instead of 9.
  const std::vector<std::uint8_t> data{'r', 'e', 'p', 'o', 'r', 't', 0, 1, 2};
  {
    writer::FixtureStore fx;
    writer::MessageSpec m;
    m.subject = "With files";
    m.attachments.push_back(writer::AttachmentSpec{"a:b?.txt", data});
    m.attachments.push_back(writer::AttachmentSpec{"empty.bin", {}});
    fx.message(fx.folder("Inbox"), m);
    fx.save(pst);
  }
  // Taken after the fixture is written and before the sweep, so the final comparison covers the
  // reading as well as every save.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const salvage::SalvageScan scan = salvage::testing::sweep_file(pst);
  const ReconstructedStore store = salvage::reconstruct_store(scan);
  // These point into store, so the loops below bind by reference and store must stay alive and
  // unmodified. A copy in any loop would leave them dangling.
  const salvage::ReconstructedAttachment* named = nullptr;
  const salvage::ReconstructedAttachment* empty = nullptr;
  for (const auto& f : store.folders)
    for (const auto& it : f.items)
      for (const auto& a : it.attachments) {
        if (a.name == "a:b?.txt") named = &a;
        if (a.name == "empty.bin") empty = &a;
      }
  ASSERT_TRUE(named && empty);
  // The colon and the question mark each become an underscore, so "a:b?.txt" turns into
  // "a_b_.txt". An attachment without a name gets a fixed one.
  EXPECT_EQ(salvaged_attachment_file_name(*named), "a_b_.txt");
  EXPECT_EQ(salvaged_attachment_file_name(salvage::ReconstructedAttachment{}), "attachment.bin");

  const auto out = save_salvaged_attachment(scan, *named, dir / "a_b_.txt", pst);
  EXPECT_FALSE(out.unreadable);
  // The message dereferences write_error only when the assertion fails, which is exactly when it
  // holds a text.
  ASSERT_FALSE(out.write_error) << *out.write_error;
  EXPECT_EQ(out.bytes, data.size());
  EXPECT_EQ(halvoren::testing::read_file_bytes(dir / "a_b_.txt"), data);
  EXPECT_EQ(out.sha256, integrity::sha256_hex(std::span<const std::uint8_t>(data)));
  // The detail is built from its arguments alone, so "x" need not exist and 9 is simply the size
  // passed in.
  EXPECT_EQ(salvage_save_custody_detail(0x8025, dir / "x", 9, out.sha256),
            "attach_nid=0x8025 dst=" + (dir / "x").string() + " bytes=9 sha256=" + out.sha256);

  // An empty whole attachment: an empty file and the hash of nothing.
  const auto e = save_salvaged_attachment(scan, *empty, dir / "empty.bin", pst);
  ASSERT_FALSE(e.unreadable);
  EXPECT_EQ(e.bytes, 0u);
  EXPECT_TRUE(fs::exists(dir / "empty.bin"));
  EXPECT_EQ(fs::file_size(dir / "empty.bin"), 0u);
  EXPECT_EQ(e.sha256, integrity::sha256_hex(std::string_view()));

  // Anything but a whole attachment is never written.
  for (const auto kind : {salvage::AttachmentAvailability::Kind::Partial, salvage::AttachmentAvailability::Kind::Lost,
                          salvage::AttachmentAvailability::Kind::NotStored}) {
    // A copy of the attachment that was just saved, with only its kind changed. Its data can still
    // be read, so the refusal has to come from the kind. No file may appear, not even an empty
    // one.
    salvage::ReconstructedAttachment part = *named;
    part.availability.kind = kind;
    const auto p = save_salvaged_attachment(scan, part, dir / "part.bin", pst);
    EXPECT_TRUE(p.unreadable);
    EXPECT_FALSE(fs::exists(dir / "part.bin"));
  }
  // Never over the evidence.
  EXPECT_TRUE(save_salvaged_attachment(scan, *named, pst, pst).write_error);
  // Stays last, so that it also covers the attempt just above to save onto the source.
  snap.expect_unchanged();
}

}  // namespace
}  // namespace halvoren::salvage_feature
