/*
 * Checks the path from opening evidence to a navigable list: routing, the file probe, property
 * text, the folder tree, row loading, the open-time workers and keyboard moves. Folder tests build
 * a FakeTree, flatten it with walk_folder_tree, load a first batch with open_folder and then call
 * top_up_folder_rows as successive frames would. Probe and routing tests write small files into a
 * temporary folder. The interface language is shared by the whole process, so a test that changes
 * it has to set it back, or later tests would compare against the wrong texts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "lib/integrity/custody_log.hpp"
#include "src/evidence/custody_sink.hpp"
#include "lib/platform/utf.hpp"
#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/ndb/stream.hpp"
#include "src/evidence/model/evidence_names.hpp"
#include "src/evidence/model/evidence_route.hpp"
#include "src/evidence/model/folder_rows.hpp"
#include "src/evidence/model/folder_tree.hpp"
#include "src/evidence/model/list_navigation.hpp"
#include "src/evidence/model/open_workers.hpp"
#include "src/evidence/model/prop_text.hpp"
#include "src/evidence/model/pst_probe.hpp"
#include "src/features/store/core/tests/fakes.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren::browser;
using namespace halvoren::browser::testing;
namespace ltp = halvoren::ltp;

// ---------------------------------------------------------------- routing

TEST(EvidenceRoute, ByFolderAndExtension) {
  // The folder flag outranks the extension: mails.pst as a folder is an EmailFolder although its
  // extension still reads "pst". Only the part after the last dot counts, so archive.pst.bak is
  // refused as "bak".
  struct Case {
    const char* path;
    bool folder;
    EvidenceKind kind;
    const char* ext;
  } cases[] = {
      {"/x/EVIDENCE.PST", false, EvidenceKind::PstOrOst, "pst"},
      {"/x/box.Ost", false, EvidenceKind::PstOrOst, "ost"},
      {"/x/mail.Eml", false, EvidenceKind::EmlMessage, "eml"},
      {"/x/note.msg", false, EvidenceKind::MsgMessage, "msg"},
      {"/x/mac.OLM", false, EvidenceKind::OlmArchive, "olm"},
      {"/x/archive.pst.bak", false, EvidenceKind::UnsupportedType, "bak"},
      {"/x/README", false, EvidenceKind::UnsupportedType, ""},
      {"/x/mails.pst", true, EvidenceKind::EmailFolder, "pst"},
  };
  for (const auto& c : cases) {
    auto r = route_evidence(c.path, c.folder);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.extension, c.ext) << c.path;
  }
  // The dot belongs to the message and not to the extension, which is why the empty case below
  // reads ".(none)".
  EXPECT_EQ(unsupported_type_message("bak"), "Unsupported file type: .bak - expected .pst, .ost, .olm, .msg, or .eml");
  EXPECT_EQ(unsupported_type_message(""), "Unsupported file type: .(none) - expected .pst, .ost, .olm, .msg, or .eml");
  // An extension that is not valid UTF-8 counts as none; the custody target too.
  EXPECT_EQ(route_evidence("/x/a.\xFF", false).extension, "");
  // One bad byte empties the whole target, not just the part that holds it.
  EXPECT_EQ(custody_path_text("/x/\xFF.pst"), "");
}

// A path that does not exist is simply not a folder, so it is routed by its extension without an
// error. The missing file shows up only when something opens it, as the probe tests check with
// ENOENT.
TEST(EvidenceRoute, RealFolderIsAScanWithoutReading) {
  halvoren::testing::TempDir dir;
  EXPECT_EQ(route_evidence_path(dir.path()).kind, EvidenceKind::EmailFolder);
  EXPECT_EQ(route_evidence_path(dir.path() / "missing.pst").kind, EvidenceKind::PstOrOst);
}

TEST(EvidenceRoute, ByContentWhenTheExtensionDoesNotSay) {
  halvoren::testing::TempDir dir;
  auto put = [&](const char* name, const std::string& bytes) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  const std::string eml = "From: a@example.com\r\nSubject: s\r\n\r\nbody";
  // The explicit length of 12 is needed because the literal holds zero bytes; without it the
  // string would end after "!BDN". Bytes 10 and 11 hold the version, 0x17 or 23.
  const std::string pst = std::string("!BDN\0\0\0\0SM\x17\0", 12) + std::string(500, '\0');
  const std::string msg = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0');
  struct Case {
    std::filesystem::path path;
    EvidenceKind kind;
    // True only where the bytes decided the kind. A refused file and a believed extension both
    // leave it false, and an empty file is reported as such even when it is named .pst.
    bool by_content;
  } cases[] = {
      {put("mail.txt", eml), EvidenceKind::EmlMessage, true},
      {put("store.dat", pst), EvidenceKind::PstOrOst, true},
      {put("noext", msg), EvidenceKind::MsgMessage, true},
      {put("archive.pst.bak", "x"), EvidenceKind::UnsupportedType, false},
      {put("notes.txt", "just some notes"), EvidenceKind::UnsupportedType, false},
      // A known extension is believed: its own reader says what is wrong.
      {put("real.eml", pst), EvidenceKind::EmlMessage, false},
      {put("empty.txt", ""), EvidenceKind::EmptyFile, false},
      {put("empty.pst", ""), EvidenceKind::EmptyFile, false},
  };
  for (const auto& c : cases) {
    // Deciding by content means reading the evidence, so each file is compared before and after to
    // show that routing leaves it unchanged.
    auto snap = halvoren::testing::EvidenceSnapshot::take(c.path);
    const auto r = route_evidence_path(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.by_content, c.by_content) << c.path;
    snap.expect_unchanged();
  }
  EXPECT_EQ(evidence_error_text(evidence_error(EvidenceErrorKind::EmptyFile)), "empty file (0 bytes)");
}

// ---------------------------------------------------------------- probe

namespace {
// The temporary stream closes at the end of its statement, so the bytes are written out before the
// path is returned and can be probed in the same expression.
std::filesystem::path write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}
// Builds the first 12 bytes of a store: the magic, four zero bytes, then client magic and version
// with the low byte first. 0x4D53 is therefore written as 53 4D, and version 36 as 24 00.
std::string header(std::uint16_t magic_client, std::uint16_t wver) {
  std::string h = "!BDN";
  h += std::string(4, '\0');
  h += static_cast<char>(magic_client & 0xFF);
  h += static_cast<char>(magic_client >> 8);
  h += static_cast<char>(wver & 0xFF);
  h += static_cast<char>(wver >> 8);
  return h;
}
}  // namespace

TEST(PstProbe, ShortFileZipAndMissing) {
  halvoren::testing::TempDir dir;
  // 11 bytes, one fewer than header() makes. The magic is correct, so only the length can be the
  // reason for the refusal.
  auto s = probe_pst_file(write_bytes(dir.path() / "short.pst", "!BDN1234567"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, PstProbeErrorKind::ShortFile);
  EXPECT_EQ(s.error().text, "failed to fill whole buffer");
  // 24 bytes, long enough to pass the length check, so the probe gets as far as the magic and
  // quotes the first four bytes it found.
  auto z = probe_pst_file(write_bytes(dir.path() / "zip.pst", std::string("PK\x03\x04", 4) + std::string(20, '\0')));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind, PstProbeErrorKind::NotAPst);
  EXPECT_EQ(z.error().text, "not a PST/OST file (expected !BDN magic at offset 0, got 50 4B 03 04)");
  auto m = probe_pst_file(dir.path() / "missing.pst");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, PstProbeErrorKind::OpenFailed);
  // The system's error code is kept beside the text, so a caller can test for a missing file
  // without comparing translated or platform-dependent wording.
  EXPECT_EQ(m.error().os_error.value(), ENOENT);
  EXPECT_EQ(m.error().text, std::generic_category().message(ENOENT));
}

// The probe reads through the node database's streams: the same texts for an
// image in memory, read from its start whatever the stream's position.
TEST(PstProbe, ReadsThroughNodeDatabaseStreams) {
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  halvoren::ndb::MemoryStream short_image(bytes("!BDN1234567"));
  auto s = probe_pst_stream(short_image);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, PstProbeErrorKind::ShortFile);
  EXPECT_EQ(s.error().text, "failed to fill whole buffer");
  halvoren::ndb::MemoryStream zip(bytes(std::string("PK\x03\x04", 4) + std::string(20, '\0')));
  auto z = probe_pst_stream(zip);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text, "not a PST/OST file (expected !BDN magic at offset 0, got 50 4B 03 04)");
  halvoren::ndb::MemoryStream ost(bytes(header(0x4F53, 36) + std::string(20, '\0')));
  // Read from position 7, the first four bytes would be 00 53 4F 24 and the magic check would
  // fail; success shows that the probe starts at offset 0.
  ASSERT_TRUE(ost.seek(7));
  auto o = probe_pst_stream(ost);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->client_magic, 0x4F53);
  EXPECT_EQ(o->version, 36);
  EXPECT_EQ(o->route, PstReaderRoute::UnicodeOnly);
}

TEST(PstProbe, VersionRouting) {
  halvoren::testing::TempDir dir;
  // 19 stands for a version that does not settle the layout, so both readers are to be tried. The
  // 100 zero bytes added below only keep the file from being too short.
  for (auto [wver, route] : {std::pair{14, PstReaderRoute::AnsiOnly}, {15, PstReaderRoute::AnsiOnly},
                             {23, PstReaderRoute::UnicodeOnly}, {36, PstReaderRoute::UnicodeOnly},
                             {19, PstReaderRoute::UnicodeThenAnsi}}) {
    auto p = dir.path() / ("v" + std::to_string(wver) + ".pst");
    write_bytes(p, header(0x4D53, static_cast<std::uint16_t>(wver)) + std::string(100, '\0'));
    auto snap = halvoren::testing::EvidenceSnapshot::take(p);
    auto r = probe_pst_file(p);
    ASSERT_TRUE(r) << wver;
    EXPECT_EQ(r->version, wver);
    EXPECT_EQ(r->client_magic, 0x4D53);
    EXPECT_EQ(r->route, route) << wver;
    snap.expect_unchanged();
  }
}

TEST(PstProbe, OpenByRouteOrderAndReportedError) {
  using R = std::expected<std::string, std::string>;
  // Each fake reader notes its letter here, which shows which readers ran and in what order, not
  // just what came out.
  std::vector<std::string> calls;
  // ok is copied into the inner lambda because it is a parameter of the outer one and is gone when
  // the reader finally runs; calls is shared by reference.
  auto uni = [&](bool ok) { return [&, ok] { calls.push_back("u"); return ok ? R("U") : R(std::unexpected("uerr")); }; };
  auto ansi = [&](bool ok) { return [&, ok] { calls.push_back("a"); return ok ? R("A") : R(std::unexpected("aerr")); }; };
  EXPECT_EQ(*open_by_route(PstReaderRoute::AnsiOnly, uni(true), ansi(true)), "A");
  EXPECT_EQ(calls, std::vector<std::string>{"a"});
  calls.clear();
  // The ANSI reader would succeed here but must not be asked: a settled route has no fallback.
  EXPECT_EQ(open_by_route(PstReaderRoute::UnicodeOnly, uni(false), ansi(true)).error(), "uerr");
  EXPECT_EQ(calls, std::vector<std::string>{"u"});
  calls.clear();
  EXPECT_EQ(*open_by_route(PstReaderRoute::UnicodeThenAnsi, uni(false), ansi(true)), "A");
  // When both readers fail, the Unicode reader's error is the one reported, although the ANSI
  // reader failed last.
  EXPECT_EQ(open_by_route(PstReaderRoute::UnicodeThenAnsi, uni(false), ansi(false)).error(), "uerr");
}

// ---------------------------------------------------------------- property text

TEST(PropText, StringsAndOtherTypes) {
  // 0xE9 is é in Windows-1252 and becomes the two UTF-8 bytes C3 A9.
  auto s8 = ltp::PropertyValue::string8({0x48, 0xE9});
  EXPECT_EQ(prop_value_text(s8), "H\xC3\xA9");
  // Windows-1252 by default: 0x93/0x94 are quotes, not control characters.
  EXPECT_EQ(prop_value_text(ltp::PropertyValue::string8({0x93, 'q', 0x94})), "\xE2\x80\x9Cq\xE2\x80\x9D");
  // With code page 1251 the same kind of bytes are Cyrillic letters, so the argument must override
  // the default: CF becomes D0 9F.
  EXPECT_EQ(prop_value_text(ltp::PropertyValue::string8({0xCF, 0xF0, 0xE8}), 1251), "\xD0\x9F\xD1\x80\xD0\xB8");
  // 0xD800 is half of a surrogate pair with no partner. It becomes the replacement character EF BF
  // BD instead of making the whole text fail.
  EXPECT_EQ(prop_value_text(ltp::PropertyValue::unicode(u"a\xD800")), "a\xEF\xBF\xBD");
  // Values that are not text give none, which a caller can tell apart from an empty string.
  EXPECT_FALSE(prop_value_text(ltp::PropertyValue::integer32(5)));
  EXPECT_FALSE(prop_value_into_text(ltp::PropertyValue::binary({1, 2})));
  // The two leading control characters are a prefix stored with the subject and must not reach the
  // list.
  EXPECT_EQ(clean_subject("\x01\x04Visible"), "Visible");
  ltp::PropertyMap props;
  props[0x3FFD] = ltp::PropertyValue::integer32(1251);
  EXPECT_EQ(declared_codepage(props), 1251u);
  // The message code page comes before the internet code page.
  props[0x3FDE] = ltp::PropertyValue::integer32(65001);
  EXPECT_EQ(declared_codepage(props), 1251u);
  props.erase(0x3FFD);
  EXPECT_EQ(declared_codepage(props), 65001u);
  EXPECT_FALSE(declared_codepage({}));
}

// ---------------------------------------------------------------- folder tree

TEST(FolderTree, SortedByteOrderCyclesAndTwoParents) {
  // Names are compared as bytes, so "B" (0x42) comes before "a" (0x61) and "b" (0x62), although
  // the folders are added in another order. The root is not listed, because the walk starts at
  // depth 0 with its children.
  FakeTree t;
  auto root = t.add(0x122, "Top");
  auto b = t.add(0x8042, "b", root);
  auto B = t.add(0x8062, "B", root);
  auto a = t.add(0x8082, "a", root);
  auto shared = t.add(0x80A2, "Shared", b);
  a->kids.push_back(shared);     // reachable under a and b
  shared->kids.push_back(root);  // points back at the start folder
  shared->kids.push_back(a);     // and at an ancestor
  t.add(0x80C2, "Leaf", shared);

  std::vector<FolderEntry> out;
  walk_folder_tree(root, 0, out);
  std::vector<std::string> names;
  for (auto& e : out) names.push_back(std::string(e.depth, ' ') + e.name);
  // Each leading space is one level of depth. Shared appears under a and again under b, but Leaf
  // only under the first, and the links from Shared back to the root and to a add nothing, or the
  // walk would not end.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", " Shared", "  Leaf", "b", " Shared"}));
  // The second listing of Shared is not walked again.
  EXPECT_EQ(out[5].first_listing, 2u);
  // Two listings, one read: the second parent must not cost another pass over the same table.
  EXPECT_EQ(shared->subfolder_reads, 1);
}

// The root holds 3 messages of its own, so the start depth is 1 and the root is listed at depth 0
// with its children below it. An empty root gives 0 and stays out of the list, as the end of the
// test checks.
TEST(FolderTree, StartDepthOneListsRootAndNotReadMarks) {
  FakeTree t;
  auto root = t.add(0x122, std::nullopt, nullptr, 3);
  auto inbox = t.add(0x8042, "Inbox", root);
  inbox->unreadable_kids = 2;
  auto broken = t.add(0x8062, "Broken", root);
  broken->kids_not_read = "damaged table";
  EXPECT_EQ(start_depth_for_root(*root), 1u);
  std::vector<FolderEntry> out;
  walk_folder_tree(root, start_depth_for_root(*root), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "(unnamed)");
  EXPECT_EQ(out[0].depth, 0u);
  EXPECT_EQ(out[1].name, "Broken");
  EXPECT_EQ(out[1].not_read, "sub-folders not read: damaged table");
  // Two unreadable children do not hide the rest of Inbox: the number is kept and not_read is set
  // as well, so the gap can be shown.
  EXPECT_EQ(out[2].unreadable_subfolders, 2u);
  EXPECT_TRUE(out[2].not_read.has_value());
  auto empty_root = t.add(0x123, "r");
  empty_root->count = 0;
  EXPECT_EQ(start_depth_for_root(*empty_root), 0u);
}

// A chain of 400 folders runs past the limit. Each id differs, so it is the depth limit and not
// the check for repeated folders that ends the walk, and the last entry is marked so that the cut
// is not silent.
TEST(FolderTree, DepthLimitStopsAChain) {
  FakeTree t;
  auto root = t.add(0x122, "root");
  auto parent = root;
  for (std::uint32_t i = 0; i < 400; ++i) parent = t.add(0x10000 + i * 32, "d", parent);
  std::vector<FolderEntry> out;
  walk_folder_tree(root, 0, out);
  EXPECT_EQ(out.size(), kMaxFolderDepth);
  EXPECT_TRUE(out.back().not_read.has_value());
}

// Outer white space is ignored but case is not: " Sync Issues " matches and "Sync issues" does
// not. A longer name can match by its beginning, and a name of nothing but Unicode white space
// counts as internal.
TEST(FolderPane, InternalNames) {
  EXPECT_TRUE(is_internal_folder_name(" Sync Issues "));
  EXPECT_FALSE(is_internal_folder_name("Sync issues"));
  EXPECT_TRUE(is_internal_folder_name("Conversation Action Settings and more"));
  EXPECT_TRUE(is_internal_folder_name("\xE2\x80\x83 "));  // only white space
  EXPECT_TRUE(is_internal_folder_name("Files"));
  EXPECT_FALSE(is_internal_folder_name("Inbox"));
}

TEST(FolderPane, VisibleListExpansionAndCounts) {
  std::vector<FolderEntry> f(6);
  const char* names[] = {"Top", "Inbox", "Deep", "Deeper", "Files", "Sent"};
  std::size_t depths[] = {0, 1, 2, 3, 2, 0};
  for (int i = 0; i < 6; ++i) {
    f[i].name = names[i];
    f[i].depth = depths[i];
  }
  // At the start Top and Inbox are open while Deep is closed, which is why Deeper (3) is missing
  // until 2 is inserted by hand.
  auto expanded = initial_expanded_folders(f);
  auto vis = visible_folders(f, expanded);
  EXPECT_EQ(vis, (std::vector<std::size_t>{0, 1, 2, 5}));  // Deeper hidden, Files internal
  expanded.insert(2);
  EXPECT_EQ(visible_folders(f, expanded), (std::vector<std::size_t>{0, 1, 2, 3, 5}));
  EXPECT_EQ(internal_folders(f), std::vector<std::size_t>{4});
  // The result is a position in the list of shown folders, not a folder index. Deep has depth 2,
  // and the nearest earlier entry with a smaller depth is Inbox at position 1.
  EXPECT_EQ(parent_position({0, 1, 2}, f, 2), 1u);
  // An internal parent with folders below it stays in the tree in place; an
  // internal branch of internal folders goes to the group whole, its first
  // folder naming where it lies.
  std::vector<FolderEntry> ost(7);
  const char* ost_names[] = {"IPM_SUBTREE", "Inbox", "sub1", "Finder", "Reminders", "Yammer Root", "Feeds"};
  std::size_t ost_depths[] = {0, 1, 2, 0, 1, 0, 1};
  for (int i = 0; i < 7; ++i) {
    ost[i].name = ost_names[i];
    ost[i].depth = ost_depths[i];
  }
  std::set<std::size_t> all{0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(visible_folders(ost, all), (std::vector<std::size_t>{0, 1, 2, 5, 6}));
  // Reminders (4) is internal too, so it cannot hold Finder (3) in the tree and both move to the
  // group. Folders 5 and 6 stay, because 6 is an ordinary folder that needs its parent.
  EXPECT_EQ(internal_folders(ost), (std::vector<std::size_t>{3, 4}));
  const auto group = internal_group_rows(ost);
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[0].indent, 0u);
  EXPECT_EQ(group[0].parent_path, "");
  EXPECT_EQ(group[1].indent, 1u);
  // Moved one level down, the branch now starts inside IPM_SUBTREE, so its first row has to name
  // that folder; at the top level the path was empty.
  ost[3].depth = 1;  // Finder below Inbox's parent
  ost[4].depth = 2;
  const auto below = internal_group_rows(ost);
  EXPECT_EQ(below[0].parent_path, "IPM_SUBTREE");
  // Marked counts are shortened from 1000 on, while folder counts still show 9999 in full. 12345
  // becomes "12.3k", and neither zero nor an unknown count gets a badge.
  EXPECT_EQ(format_marked_badge(999), "999");
  EXPECT_EQ(format_marked_badge(1000), "1.0k");
  EXPECT_EQ(format_folder_count(9999), "9999");
  EXPECT_EQ(format_folder_count(12345), "12.3k");
  EXPECT_FALSE(format_folder_count(0));
  EXPECT_FALSE(format_folder_count(std::nullopt));
}

// ---------------------------------------------------------------- folder rows

namespace {
// A root with two folders, walked from depth 0, so index 0 is Inbox with the given rows and index
// 1 is Other. The rows are attached before the walk, and folder_node_ids is sized to the folder
// list because it is indexed by folder.
struct Loaded {
  FakeTree tree;
  std::vector<FolderEntry> folders;
  FolderView view;
  explicit Loaded(std::shared_ptr<RowSource> inbox_rows) {
    auto root = tree.add(0x122, "root");
    auto inbox = tree.add(0x8042, "Inbox", root);
    inbox->contents_.rows = std::move(inbox_rows);
    tree.add(0x8062, "Other", root, 10);
    walk_folder_tree(root, 0, folders);
    view.folder_node_ids.resize(folders.size());
  }
};
}  // namespace

TEST(FolderRows, FiveThousandRowsInThreeFramesSelectionKept) {
  Loaded l(std::make_shared<FakeRows>(5000));
  // Opening reads 2000 rows and each of the two later calls adds 1500, giving 3500 and 5000.
  // top_up_folder_rows returns true while rows remain and false from the call that finishes the
  // load.
  open_folder(l.view, l.folders, 0, {});
  EXPECT_EQ(l.view.message_rows.size(), 2000u);
  EXPECT_EQ(l.view.folder_status, "Inbox · loading 2000 of 5000 messages...");
  // Select a row; it must stay selected by node id as batches are merged.
  l.view.selected_message = 1234;
  // The node id is remembered because position 1234 will not hold the same message once newer rows
  // are merged in above it.
  const auto node = l.view.message_rows[1234].node_id;
  EXPECT_TRUE(top_up_folder_rows(l.view, l.folders));
  EXPECT_EQ(l.view.message_rows.size(), 3500u);
  ASSERT_TRUE(l.view.selected_message);
  EXPECT_EQ(l.view.message_rows[*l.view.selected_message].node_id, node);
  EXPECT_FALSE(top_up_folder_rows(l.view, l.folders));
  EXPECT_EQ(l.view.message_rows.size(), 5000u);
  EXPECT_EQ(l.view.message_rows[*l.view.selected_message].node_id, node);
  EXPECT_EQ(l.view.folder_status, "Inbox · 5000 messages");
  EXPECT_EQ(l.folders[0].message_count, 5000u);
  EXPECT_EQ(l.view.folder_node_ids[0].size(), 5000u);
  EXPECT_FALSE(l.view.loading);
  // Newest first, and equal to one stable sort of everything.
  auto all = l.view.message_rows;
  // Merging sorted batches must give the same order as sorting everything at once, ties included;
  // the loop stops at the first row that differs.
  sort_rows(all, SortColumn::Received, false);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].node_id, l.view.message_rows[i].node_id) << i;
}

// 10 rows less the unreadable 3 and 7 leave 8. The folder's count takes the 8 that can be shown,
// and the status line names the other 2.
TEST(FolderRows, UnreadableRowsAreCountedNotHidden) {
  Loaded l(std::make_shared<FakeRows>(10, std::set<std::uint64_t>{3, 7}));
  open_folder(l.view, l.folders, 0, {});
  EXPECT_EQ(l.view.message_rows.size(), 8u);
  EXPECT_EQ(l.view.folder_status, "Inbox · 8 messages, 2 unreadable");
  EXPECT_EQ(l.folders[0].message_count, 8u);
}

// The count in the status line takes the plural form of the interface
// language: English one/other, Polish and Russian one/few/many.
TEST(FolderRows, StatusCountTakesThePluralOfTheLanguage) {
  // The plural follows the readable rows and not the total: 4 Russian rows with one unreadable
  // take the form for 3. 21 takes the same form as 1, so a plain "more than one" test would not
  // do.
  struct Case {
    const char* lang;
    std::uint64_t rows;
    std::set<std::uint64_t> unreadable;
    const char* want;
  } cases[] = {
      {"en", 1, {}, "Inbox · 1 message"},
      {"en", 2, {}, "Inbox · 2 messages"},
      {"en", 2, {1}, "Inbox · 1 message, 1 unreadable"},
      {"pl", 1, {}, "Inbox · 1 wiadomość"},
      {"pl", 3, {}, "Inbox · 3 wiadomości"},
      {"ru", 1, {}, "Inbox · 1 сообщение"},
      {"ru", 3, {}, "Inbox · 3 сообщения"},
      {"ru", 5, {}, "Inbox · 5 сообщений"},
      {"ru", 21, {}, "Inbox · 21 сообщение"},
      {"ru", 4, {0}, "Inbox · 3 сообщения, нечитаемых: 1"},
      {"fr", 1, {}, "Inbox · 1 message"},
      {"de", 1, {}, "Inbox · 1 Nachricht"},
      {"de", 7, {}, "Inbox · 7 Nachrichten"},
  };
  // Saved first and set back below. The loop uses EXPECT, which carries on after a mismatch, so
  // the language is restored even when a case fails.
  const auto before = halvoren::uicore::current_ui_language();
  for (const auto& c : cases) {
    halvoren::uicore::set_current_ui_language(halvoren::uicore::language_row_from_code(c.lang));
    Loaded l(std::make_shared<FakeRows>(c.rows, c.unreadable));
    open_folder(l.view, l.folders, 0, {});
    EXPECT_EQ(l.view.folder_status, c.want) << c.lang << " " << c.rows;
  }
  halvoren::uicore::set_current_ui_language(halvoren::uicore::language_row_from_code("de"));
  Loaded loading(std::make_shared<FakeRows>(5000));
  open_folder(loading.view, loading.folders, 0, {});
  EXPECT_EQ(loading.view.folder_status, "Inbox · lade 2000 von 5000 Nachrichten...");
  halvoren::uicore::set_current_ui_language(before);

  // A folder name is shown as it is, placeholders and all.
  Loaded named(std::make_shared<FakeRows>(1));
  // The name is put into a text that has placeholders of its own, so it must not be scanned for
  // them again, or "{n}" would turn into the count.
  named.folders[0].name = "{n} {p1}";
  open_folder(named.view, named.folders, 0, {});
  EXPECT_EQ(named.view.folder_status, "{n} {p1} · 1 message");
}

// With a reason in not_read the count stays unset, so nobody reads the folder as empty. Once the
// reason is gone, the same missing rows count as a real 0.
TEST(FolderRows, UnreadableTableIsNotAnEmptyFolder) {
  Loaded l(nullptr);
  auto inbox = l.tree.all[0x8042];
  inbox->contents_.not_read = "damaged table";
  open_folder(l.view, l.folders, 0, {});
  EXPECT_EQ(l.view.folder_status, "Inbox · messages not read: damaged table");
  EXPECT_FALSE(l.folders[0].message_count);
  inbox->contents_.not_read.reset();
  open_folder(l.view, l.folders, 0, {});
  EXPECT_EQ(l.view.folder_status, "Inbox · 0 messages");
  EXPECT_EQ(l.folders[0].message_count, 0u);
}

TEST(FolderRows, EarlyStopSwitchAwayAndPending) {
  // The source announces 5000 rows but stops at 2500. The first top-up still brings 500 and
  // returns true; the next brings none and ends the load, which would otherwise go on for ever.
  Loaded l(std::make_shared<FakeRows>(5000, std::set<std::uint64_t>{}, 2500));
  open_folder(l.view, l.folders, 0, {});
  // The pending message can be declared missing only when the load is over, and the text then
  // names the 2500 rows that were read, not the 5000 announced.
  l.view.pending_message = 0x24;
  EXPECT_TRUE(top_up_folder_rows(l.view, l.folders));
  EXPECT_FALSE(top_up_folder_rows(l.view, l.folders));  // no progress ends the load
  EXPECT_EQ(l.view.folder_status,
            "Message 0x00000024 was not found in this folder after loading all 2500 message(s).");

  Loaded m(std::make_shared<FakeRows>(5000));
  open_folder(m.view, m.folders, 0, {});
  // The id of row 4000. Batches end at 2000, 3500 and 5000, so it arrives with the third one.
  const std::uint32_t third_batch_node = 0x200004 + 32 * 4000;
  // While rows are still arriving the message may yet turn up, so it is kept as pending and not
  // reported as missing.
  show_message_not_in_folder(m.view, third_batch_node);
  EXPECT_EQ(m.view.pending_message, third_batch_node);
  top_up_folder_rows(m.view, m.folders);
  EXPECT_FALSE(m.view.open_request);
  top_up_folder_rows(m.view, m.folders);
  // The request holds a position in the sorted rows, so the node id is looked up through it.
  ASSERT_TRUE(m.view.open_request);
  EXPECT_EQ(m.view.message_rows[*m.view.open_request].node_id, third_batch_node);

  Loaded s(std::make_shared<FakeRows>(5000));
  open_folder(s.view, s.folders, 0, {});
  // Choosing another folder ends the load: the top-up returns false and the 2000 rows stay as they
  // are. With nothing more to come, a message that is not there is reported at once.
  s.view.selected_folder = 1;
  EXPECT_FALSE(top_up_folder_rows(s.view, s.folders));
  EXPECT_EQ(s.view.message_rows.size(), 2000u);
  show_message_not_in_folder(s.view, 0x42);
  EXPECT_EQ(s.view.folder_status,
            "Message 0x00000042 is not in this folder - it may have been in a different one, or the archive "
            "changed since the result was produced.");
}

// Subjects are compared in lower case, giving nodes 1, 2, 0, 3. Sorting by attachment then puts 3
// and 1 first because they have one, and within each group the newer message leads: 3 (received
// 30) before 1 (10), then 2 (20).
TEST(FolderRows, SortOrders) {
  std::vector<MessageRow> rows(4);
  const char* subj[] = {"banana", "Apple", "apple", "cherry"};
  for (int i = 0; i < 4; ++i) {
    rows[i].subject = subj[i];
    rows[i].subject_lower = lower_text(subj[i]);
    rows[i].node_id = i;
    rows[i].received = i * 10;
    rows[i].has_attachment = (i % 2) == 1;
  }
  sort_rows(rows, SortColumn::Subject, true);
  EXPECT_EQ(rows[0].node_id, 1u);  // Apple and apple keep their order
  EXPECT_EQ(rows[1].node_id, 2u);
  sort_rows(rows, SortColumn::Attachment, true);
  EXPECT_EQ(rows[0].node_id, 3u);
  EXPECT_EQ(rows[1].node_id, 1u);
  EXPECT_EQ(rows[2].node_id, 2u);
  // Lower-casing goes beyond ASCII, so sorting and filtering also work for accented subjects.
  EXPECT_EQ(lower_text("ÉCOLE"), "école");
}

TEST(FolderRows, ViewFolderGoesToTheCustodyLog) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  std::vector<std::string> events;
  Loaded l(std::make_shared<FakeRows>(3));
  // The callback receives the action and its target, and the third argument is ignored here. One
  // opened folder must give exactly one event, however many rows it loads.
  open_folder(l.view, l.folders, 0, [&](std::string_view a, std::string_view t, std::string_view) {
    events.push_back(std::string(a) + " " + std::string(t));
  });
  EXPECT_EQ(events, std::vector<std::string>{"VIEW_FOLDER Inbox"});
}

// ---------------------------------------------------------------- open-time workers

TEST(OpenWorkers, SourceHashBindsCustodyLog) {
  // The expected digest is the well-known SHA-256 of "abc". The board is declared before the job
  // that runs on it, so it is destroyed after it.
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  auto p = write_bytes(dir.path() / "e.pst", "abc");
  auto file = EvidenceFile::open(p);
  ASSERT_TRUE(file);
  halvoren::shell::JobBoard board;
  halvoren::evidence::CustodySink log;
  auto job = start_source_hash(*file, {}, JobPlace{&board, 1, kStoreFeature});
  SourceHashOutcome out;
  while (!out.finished) out = poll_source_hash(job.events, p, &log, 1);
  EXPECT_EQ(out.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Flushed before the key is read, since the log has to have taken in the digest by then. The key
  // equals the digest, which ties the log to the contents of the evidence and not to its path.
  log.flush();
  EXPECT_EQ(log.log_key(), out.sha256);

  // A hash that failed: its reason, and no digest.
  auto [tx, rx] = halvoren::platform::make_channel<halvoren::platform::JobEvent<SourceHashResult>>();
  tx.send(SourceHashResult(std::unexpected(std::string("read failed"))));
  // Called without a log: polling must work with none, and a failure still has to come back as an
  // error.
  const SourceHashOutcome o2 = poll_source_hash(rx, p, nullptr);
  ASSERT_TRUE(o2.error);
  EXPECT_EQ(evidence_error_text(*o2.error), "source hash failed: read failed");
  EXPECT_FALSE(o2.sha256);
}

TEST(OpenWorkers, IndexKeyedByNodeIdOncePerFolder) {
  FakeTree t;
  auto root = t.add(0x122, "root");
  auto b = t.add(0x8042, "b", root, 4);
  auto a = t.add(0x8062, "a", root, 2);
  auto shared = t.add(0x8082, "s", a, 3);
  b->kids.push_back(shared);
  auto broken = t.add(0x80A2, "x", root);
  broken->contents_.not_read = "damaged";

  std::vector<FolderEntry> folders;
  walk_folder_tree(root, start_depth_for_root(*root), folders);
  // The walk lists a, s, b, s, x at indices 0 to 4, so s occurs twice with one node id. The checks
  // below rely on these positions.
  ASSERT_EQ(folders.size(), 5u);  // a, s, b, s, x
  std::vector<NodeIdSet> ids(folders.size());
  // A count already known stays.
  folders[0].message_count = 99;

  halvoren::shell::JobBoard board;
  auto job = start_message_id_index([&]() -> std::expected<std::shared_ptr<FolderHandle>, std::string> {
    return std::shared_ptr<FolderHandle>(root);
  }, {}, JobPlace{&board, 1, kStoreFeature});
  // Loops until the done marker has been taken; if the worker never sent one, the test would hang
  // here.
  while (!drain_folder_index(job.events, folders, ids)) {
  }
  // Folder a holds 2 messages and its id set gets both, but the count of 99 set beforehand is not
  // overwritten.
  EXPECT_EQ(folders[0].message_count, 99u);
  EXPECT_EQ(ids[0].size(), 2u);
  EXPECT_EQ(folders[1].message_count, 3u);
  EXPECT_EQ(folders[3].message_count, 3u);  // the second listing of s, same node
  EXPECT_EQ(ids[3].size(), 3u);
  EXPECT_EQ(folders[2].message_count, 4u);
  EXPECT_FALSE(folders[4].message_count);  // not read is not 0
  EXPECT_TRUE(folders[4].not_read.has_value());

  // Cancelled after the first folder: the walk stops there and sends no
  // done marker, so nothing claims the index is complete.
  std::vector<FolderIndexEvent> got;
  // The first two questions are answered with no and the third with yes, so the walk gets through
  // exactly one folder.
  int asked = 0;
  index_folder_message_ids([&]() -> std::expected<std::shared_ptr<FolderHandle>, std::string> {
    return std::shared_ptr<FolderHandle>(root);
  }, [&](FolderIndexEvent e) { got.push_back(std::move(e)); }, {}, [&] { return ++asked > 2; });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].folder.has_value());
}

// A store that does not open still sends one event without a folder, the done marker, so whoever
// drains the channel is not left waiting.
TEST(OpenWorkers, UnopenableStoreGivesOnlyDone) {
  std::vector<FolderIndexEvent> got;
  index_folder_message_ids([] { return std::expected<std::shared_ptr<FolderHandle>, std::string>(std::unexpected("x")); },
                           [&](FolderIndexEvent e) { got.push_back(std::move(e)); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].folder);
}

TEST(Translations, StatusTextsFollowTheInterfaceLanguage) {
  halvoren::uicore::set_current_ui_language(halvoren::uicore::language_row_from_code("pl"));
  EXPECT_EQ(unsupported_type_message(""), "Nieobsługiwany typ pliku: .(brak) - oczekiwano .pst, .ost, .olm, .msg lub .eml");
  // 10 rows less one unreadable leave 9, which takes the Polish plural for many.
  Loaded l(std::make_shared<FakeRows>(10, std::set<std::uint64_t>{3}));
  open_folder(l.view, l.folders, 0, {});
  EXPECT_EQ(l.view.folder_status, "Inbox · 9 wiadomości, nieczytelnych: 1");
  halvoren::uicore::set_current_ui_language(0);
}

TEST(FolderRows, LargeFolderSortsOffTheFrameAndKeepsOrderUntilDone) {
  // The 4000 extra rows leave some to load when the loop below stops just past kInlineSortRows +
  // 500. The sort is thus asked for while the list is too long to sort in place and still growing.
  Loaded l(std::make_shared<FakeRows>(kInlineSortRows + 4000));
  open_folder(l.view, l.folders, 0, {});
  while (top_up_folder_rows(l.view, l.folders) && l.view.message_rows.size() < kInlineSortRows + 500) {
  }
  ASSERT_TRUE(l.view.loading);  // rows still arriving
  l.view.selected_message = 42;
  const auto node = l.view.message_rows[42].node_id;
  const auto before = l.view.message_rows.front().node_id;
  set_sort(l.view, SortColumn::Subject, true);
  ASSERT_TRUE(l.view.sort_job);
  // The visible order is unchanged until the sorted order arrives.
  EXPECT_EQ(l.view.message_rows.front().node_id, before);
  // The rest of the rows arrive while the sort job may still be running. The final list must
  // contain them too, in subject order, and not only the rows the job was started with.
  while (top_up_folder_rows(l.view, l.folders)) {
  }
  while (poll_sort(l.view)) {
  }
  EXPECT_EQ(l.view.message_rows.size(), kInlineSortRows + 4000);
  auto all = l.view.message_rows;
  sort_rows(all, SortColumn::Subject, true);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].node_id, l.view.message_rows[i].node_id) << i;
  ASSERT_TRUE(l.view.selected_message);
  // The selection follows its message through both the late batches and the new order, since
  // position 42 now holds some other row or only by chance the same one.
  EXPECT_EQ(l.view.message_rows[*l.view.selected_message].node_id, node);
  EXPECT_EQ(l.view.folder_node_ids[0].size(), kInlineSortRows + 4000);
}

// ---------------------------------------------------------------- navigation

TEST(Navigation, CursorMoves) {
  // With no row selected, Down goes to the first one. Moves are clamped to the list: Down on row 9
  // of 10 stays, and PageUp from 3 by 5 stops at 0. An empty list has no row to give.
  EXPECT_EQ(move_cursor(std::nullopt, 10, ListKey::Down, 5), 0u);
  EXPECT_EQ(move_cursor(9, 10, ListKey::Down, 5), 9u);
  // A page is the view's height divided by the row's height, 140 / 28 = 5 rows.
  EXPECT_EQ(move_cursor(0, 10, ListKey::PageDown, 140 / 28), 5u);
  EXPECT_EQ(move_cursor(3, 10, ListKey::PageUp, 5), 0u);
  EXPECT_EQ(move_cursor(3, 10, ListKey::End, 5), 9u);
  EXPECT_FALSE(move_cursor(3, 0, ListKey::End, 5));
}

TEST(Navigation, FolderTreeKeys) {
  std::vector<FolderEntry> f(4);
  const char* names[] = {"Top", "Inbox", "Deep", "Deeper"};
  std::size_t depths[] = {0, 1, 2, 3};
  for (int i = 0; i < 4; ++i) {
    f[i].name = names[i];
    f[i].depth = depths[i];
  }
  auto expanded = initial_expanded_folders(f);
  // Down with nothing selected opens the first folder.
  EXPECT_EQ(apply_folder_keys(f, expanded, std::nullopt, {ListKey::Down}, false, false, 5).open_folder, 0u);
  // Right on a collapsed folder with children expands it and opens nothing.
  auto r = apply_folder_keys(f, expanded, 2, {}, true, false, 5);
  EXPECT_EQ(r.toggle, 2u);
  EXPECT_FALSE(r.open_folder);
  // Left on an expanded folder collapses it; on a leaf it moves to the parent.
  EXPECT_EQ(apply_folder_keys(f, expanded, 1, {}, false, true, 5).toggle, 1u);
  // Deep has a child but is collapsed, so Left has nothing to fold there and opens its parent,
  // Inbox at index 1.
  auto l = apply_folder_keys(f, expanded, 2, {}, false, true, 5);
  EXPECT_FALSE(l.toggle);
  EXPECT_EQ(l.open_folder, 1u);
}

TEST(Navigation, QuickFilterRebuildsOnlyOnChange) {
  FolderView v;
  const char* subj[] = {"Invoice March", "Lunch", "old INVOICE"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    MessageRow r;
    r.subject = subj[i];
    r.subject_lower = lower_text(r.subject);
    r.node_id = 100 + i;
    v.message_rows.push_back(r);
  }
  ShownRows shown;
  // Stands in for the examiner's marks; node 102 is the third row, at position 2.
  auto marked = [](std::uint32_t n) { return n == 102; };
  // The filter is trimmed and lower-cased before use, so "  Invoice " finds rows 0 and 2. The next
  // call passes "invoice", which is the same filter after that step, and must not rebuild the
  // list.
  EXPECT_TRUE(update_shown_rows(shown, v, "  Invoice ", false, 0, marked));
  EXPECT_EQ(shown.positions, (std::vector<std::size_t>{0, 2}));
  EXPECT_FALSE(update_shown_rows(shown, v, "invoice", false, 0, marked));
  // Text and mark have to hold together: rows 0 and 2 match the text, and only 2 is marked.
  EXPECT_TRUE(update_shown_rows(shown, v, "invoice", true, 0, marked));
  EXPECT_EQ(shown.positions, std::vector<std::size_t>{2});
  // Dropping both conditions is a change too, so the call returns true, and filtered turns false
  // to show that the whole list applies.
  EXPECT_TRUE(update_shown_rows(shown, v, "", false, 0, marked));
  EXPECT_FALSE(shown.filtered);
}
