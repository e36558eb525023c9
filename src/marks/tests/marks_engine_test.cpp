// The marks engine: marks files (bytes, strict reading, the write protocol,
// the folder scan), mark stores (pending requests, binding, one write per
// change), identities and loose ids, the loose-message store and parked
// marks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "src/marks/identity.hpp"
#include "src/marks/loose_mark_store.hpp"
#include "src/marks/marks_file.hpp"
#include "src/marks/parked_marks.hpp"

namespace halvoren::marks {
namespace {

namespace fs = std::filesystem;
const std::string kSha(64, 'a'), kOther(64, 'b');

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void write_text(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}
std::size_t file_count(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}
MarkStore store_in(const fs::path& dir) {
  MarkStore s = new_mark_store();
  s.marks_dir = dir;
  return s;
}

TEST(MarksFile, BytesAreTheIndentedLayout) {
  MarksFile f{kSha, "C:\\cases\\a \"b\".pst", {7, 4294967295u}, {{7, 1700000000}}};
  EXPECT_EQ(serialize_marks_file(f), "{\n  \"source_sha256\": \"" + kSha +
                                         "\",\n  \"source_path\": \"C:\\\\cases\\\\a \\\"b\\\".pst\",\n"
                                         "  \"marked_node_ids\": [\n    7,\n    4294967295\n  ],\n"
                                         "  \"marked_at\": {\n    \"7\": 1700000000\n  }\n}");
  MarksFile empty{kSha, "", {}, {}};
  EXPECT_EQ(serialize_marks_file(empty), "{\n  \"source_sha256\": \"" + kSha +
                                             "\",\n  \"source_path\": \"\",\n  \"marked_node_ids\": [],\n"
                                             "  \"marked_at\": {}\n}");
}

TEST(MarksFile, StrictReadingTable) {
  const std::string head = "{\"source_sha256\":\"" + kSha + "\",\"source_path\":\"p\",";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {head + "\"marked_node_ids\":[1,2],\"marked_at\":{\"1\":5}}", true},
      {head + "\"marked_node_ids\":[1]}", true},                            // no marked_at
      {head + "\"marked_node_ids\":[1],\"extra\":[true]}", true},           // unknown member
      {head + "\"marked_node_ids\":[-1]}", false},
      {head + "\"marked_node_ids\":[4294967296]}", false},
      {head + "\"marked_node_ids\":[1.5]}", false},
      {head + "\"marked_node_ids\":[\"1\"]}", false},
      {head + "\"marked_node_ids\":[1],\"marked_node_ids\":[2]}", false},  // member twice
      {head + "\"marked_node_ids\":[1],\"marked_at\":{\"x1\":5}}", false},
      {head + "\"marked_node_ids\":[1],\"marked_at\":{\"4294967296\":5}}", false},
      {head + "\"marked_node_ids\":[1],\"marked_at\":{\"1\":9223372036854775808}}", false},
      {head + "\"marked_node_ids\":[1],\"marked_at\":{\"1\":-9223372036854775808}}", true},
      {head + "\"marked_node_ids\":[1],\"marked_at\":{\"1\":5,\"1\":6}}", false},
      {"{\"source_path\":\"p\",\"marked_node_ids\":[]}", false},  // no identity
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_marks_file(c.text).has_value(), c.ok) << c.text;
}

// Python writes the same bytes from what it reads of the file, and reads it
// under a hook that refuses a member given twice.
TEST(MarksFile, PythonJsonWritesTheSameBytes) {
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  testing::TempDir tmp;
  MarksFile f{kSha, "/cases/\xc5\x81\xc3\xb3""d\xc5\xba/\xe4\xbd\xa0\xe5\xa5\xbd \x01\t\"q\"\\.pst",
              {1, 2097188, 4294967295u, 0}, {{1, 0}, {2097188, 1766000000}, {0, -5}}};
  ASSERT_TRUE(write_marks_file(tmp.path(), f).has_value());
  platform::ProcessSpec spec;
  spec.program = python;
  spec.args = {"-c",
               "import json,sys\n"
               "def once(pairs):\n"
               "    keys=[k for k,_ in pairs]\n"
               "    assert len(keys)==len(set(keys)), 'duplicate'\n"
               "    return dict(pairs)\n"
               "raw=open(sys.argv[1],'rb').read()\n"
               "obj=json.loads(raw.decode('utf-8'),object_pairs_hook=once)\n"
               "sys.stdout.buffer.write(json.dumps(obj,indent=2,ensure_ascii=False).encode('utf-8'))\n",
               marks_file_in(tmp.path(), kSha).string()};
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  ASSERT_TRUE(run->success()) << run->stderr_text;
  EXPECT_EQ(run->stdout_text, read_text(marks_file_in(tmp.path(), kSha)));
}

TEST(MarksFile, AFailedSaveLeavesNoTemporaryFileAndTheNextChangeTriesAgain) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "marks";
  // The folder cannot be written: read-only for a user, or (for root, who
  // writes anywhere) a file standing where the folder should be.
  const bool root = ::geteuid() == 0;
  MarkStore s = store_in(dir);
  bind_marks_to_archive(s, kSha, "/a.pst");
  EXPECT_FALSE(s.status_text);
  if (root) {
    write_text(dir, "in the way");
  } else {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0500);
  }
  EXPECT_TRUE(set_mark_and_save(s, 5, true));
  ASSERT_TRUE(s.status_text);
  EXPECT_TRUE(is_marked(s, 5));
  if (!root) EXPECT_EQ(file_count(dir), 0u);
  EXPECT_EQ(file_count(tmp.path()), 1u);
  // The folder becomes writable: the next change writes both marks.
  if (root) {
    fs::remove(dir);
  } else {
    ::chmod(dir.c_str(), 0700);
  }
  EXPECT_TRUE(set_mark_and_save(s, 6, true));
  EXPECT_FALSE(s.status_text);
  auto back = parse_marks_file(read_text(marks_file_in(dir, kSha)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->marked_node_ids, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(file_count(dir), 1u);
}

TEST(MarksFile, FolderScanListsOnlyFilesWithMarks) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_marks_file(tmp.path(), MarksFile{kSha, "/cases/one.pst", {3}, {}}));
  ASSERT_TRUE(write_marks_file(tmp.path(), MarksFile{kOther, "/cases/empty.pst", {}, {}}));
  write_text(tmp / "notes.txt", "not json");
  fs::create_directories(tmp / "sub.json");
  const auto paths = scan_marks_folder(tmp.path());
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], fs::path("/cases/one.pst"));
  EXPECT_TRUE(scan_marks_folder(tmp / "missing").empty());
}

TEST(MarkStore, WithoutIdentityNothingIsWrittenAndNoFolderMade) {
  testing::TempDir tmp;
  MarkStore s = store_in(tmp / "marks");
  EXPECT_TRUE(set_mark_and_save(s, 1, true));
  EXPECT_FALSE(fs::exists(tmp / "marks"));
  EXPECT_EQ(s.pending.at(1), true);
}

TEST(MarkStore, MarkingTwiceKeepsTheFirstTimeAndWritesOnce) {
  testing::TempDir tmp;
  MarkStore s = store_in(tmp.path());
  bind_marks_to_archive(s, kSha, "/a.pst");
  const std::uint64_t before = s.change_count;
  EXPECT_TRUE(set_mark_and_save(s, 9, true));
  s.marked_at[9] = 42;  // a time the second call must keep
  fs::remove(marks_file_in(tmp.path(), kSha));
  EXPECT_FALSE(set_mark_and_save(s, 9, true));
  EXPECT_EQ(s.marked_at.at(9), 42);
  EXPECT_EQ(s.change_count, before + 1);
  EXPECT_FALSE(fs::exists(marks_file_in(tmp.path(), kSha)));  // nothing written
  EXPECT_FALSE(set_mark_and_save(s, 10, false));
}

TEST(MarkStore, TenIdsThreeChangesOneWrite) {
  testing::TempDir tmp;
  MarkStore s = store_in(tmp.path());
  bind_marks_to_archive(s, kSha, "/a.pst");
  for (std::uint32_t i = 1; i <= 7; ++i) set_mark(s, i, true);
  save_marks(s);
  const auto mtime_before = fs::last_write_time(marks_file_in(tmp.path(), kSha));
  fs::remove(marks_file_in(tmp.path(), kSha));
  const std::uint64_t before = s.change_count;
  EXPECT_EQ(set_marks_many(s, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true), 3u);
  EXPECT_EQ(s.change_count, before + 1);
  auto back = parse_marks_file(read_text(marks_file_in(tmp.path(), kSha)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->marked_node_ids.size(), 10u);
  (void)mtime_before;
  EXPECT_EQ(set_marks_many(s, {}, true), 0u);
  EXPECT_EQ(s.change_count, before + 1);
}

// Binding replays what was asked before the identity came over the saved
// marks: new marks join, a saved mark asked again keeps its saved time, a
// mark made and taken back ends unmarked, and the file is written once.
TEST(MarkStore, BindingReplaysPendingRequestsOverTheSavedMarks) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_marks_file(tmp.path(), MarksFile{kSha, "/a.pst", {1, 2, 3}, {{1, 100}, {2, 200}}}));
  MarkStore s = store_in(tmp.path());
  set_mark_and_save(s, 1, true);   // saved already: keeps 100
  set_mark_and_save(s, 4, true);   // new
  set_mark_and_save(s, 2, true);
  set_mark_and_save(s, 2, false);  // taken back: 2 ends unmarked
  const std::int64_t t4 = s.marked_at.at(4);
  bind_marks_to_archive(s, kSha, "/a.pst");
  EXPECT_EQ(s.marked, (std::set<std::uint32_t>{1, 3, 4}));
  EXPECT_EQ(s.marked_at.at(1), 100);
  EXPECT_EQ(s.marked_at.at(4), t4);
  EXPECT_FALSE(s.marked_at.count(2));
  EXPECT_TRUE(s.pending.empty());
  auto back = parse_marks_file(read_text(marks_file_in(tmp.path(), kSha)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->marked_node_ids, (std::vector<std::uint32_t>{1, 3, 4}));
}

TEST(MarkStore, AFileOfAnotherIdentityIsNeverOverwritten) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_marks_file(tmp.path(), MarksFile{kOther, "/b.pst", {1}, {}}));
  fs::rename(marks_file_in(tmp.path(), kOther), marks_file_in(tmp.path(), kSha));
  const std::string before = read_text(marks_file_in(tmp.path(), kSha));
  MarkStore s = store_in(tmp.path());
  set_mark(s, 8, true);
  bind_marks_to_archive(s, kSha, "/a.pst");
  ASSERT_TRUE(s.status_text);
  EXPECT_EQ(s.marked, (std::set<std::uint32_t>{8}));
  set_mark_and_save(s, 9, true);
  EXPECT_EQ(read_text(marks_file_in(tmp.path(), kSha)), before);
  EXPECT_EQ(file_count(tmp.path()), 1u);
}

TEST(MarkStore, BindingWithNothingPendingWritesNothing) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_marks_file(tmp.path(), MarksFile{kSha, "/a.pst", {1}, {}}));
  fs::remove(tmp / (kSha + ".json"));
  MarkStore s = store_in(tmp.path());
  bind_marks_to_archive(s, kSha, "/a.pst");
  EXPECT_FALSE(fs::exists(marks_file_in(tmp.path(), kSha)));
}

TEST(Identity, LooseIdsTable) {
  struct Case {
    std::string a, b;
    std::uint32_t sa, sb;
    bool equal;
  } cases[] = {
      {"sub/a.eml", "sub\\a.eml", 0, 0, true},
      {"sub/a.eml", "sub/a.eml", 0, 1, false},
      {"a.eml", "b.eml", 0, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(loose_file_id(c.a, c.sa) == loose_file_id(c.b, c.sb), c.equal) << c.a;
  for (std::uint32_t salt = 0; salt < 2000; ++salt) {
    const std::uint32_t id = loose_file_id("k", salt);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(id & 0x80000000u, 0u);
  }
  // The value itself: SHA-256 of the key, first four bytes, top bit off.
  const auto d = integrity::sha256_hex(std::string_view("x/y.msg"));
  const std::uint32_t want = static_cast<std::uint32_t>(std::stoul(d.substr(0, 8), nullptr, 16)) & 0x7FFFFFFFu;
  EXPECT_EQ(loose_file_id("x\\y.msg", 0), want == 0 ? 1 : want);
}

TEST(Identity, LooseFolderIdentityHashesPrefixLineFeedAndCanonicalPath) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");
  const auto [id, text] = loose_folder_identity(tmp / "real");
  EXPECT_EQ(id, integrity::sha256_hex(std::string_view("halvoren-loose-folder\n" + text)));
  EXPECT_EQ(kLooseIdentityPrefix.size(), 22u);  // 21 bytes and the line feed
  EXPECT_EQ(loose_folder_identity(tmp / "link").first, id);
  EXPECT_EQ(loose_folder_identity(tmp / "real" / ".." / "real").first, id);
  // A path that cannot be made canonical is taken as given.
  const auto gone = loose_folder_identity("/no/such/folder");
  EXPECT_EQ(gone.second, "/no/such/folder");
}

loose::EmailEntry entry(std::string rel) {
  loose::EmailEntry e;
  e.rel_path = std::move(rel);
  e.path = "/src/" + e.rel_path;
  return e;
}

// The salt-0 ids of two keys collide: a key is found whose salt-0 id is
// another registered key's; the second key takes salt 1.
TEST(LooseMarkStore, CollidingKeysGetDifferentIds) {
  testing::TempDir tmp;
  LooseMarkStore s = bind_loose_folder_marks(tmp.path(), tmp / "marks");
  const std::uint32_t first = loose_file_mark_id(s, entry("first.eml"));
  // A key whose id collides is not to be found by search in a test; put
  // the colliding id under another key by hand.
  s.id_by_key.erase("first.eml");
  s.key_by_id.erase(first);
  s.file_by_id.erase(first);
  s.file_by_id[loose_file_id("second.eml", 0)] = LooseFileRef{"/x", "other.eml", std::nullopt, {}};
  s.key_by_id[loose_file_id("second.eml", 0)] = "other.eml";
  EXPECT_EQ(loose_file_mark_id(s, entry("second.eml")), loose_file_id("second.eml", 1));
  // Marking a key without a file checks both maps too.
  s.key_by_id[loose_file_id("third.eml", 0)] = "someone-else.eml";
  EXPECT_TRUE(mark_loose_file(s, "third.eml"));
  EXPECT_EQ(*loose_id_of(s, "third.eml"), loose_file_id("third.eml", 1));
}

TEST(LooseMarkStore, MarkTwiceWritesOnceAndKeysCompareAsText) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "marks";
  LooseMarkStore s = bind_loose_folder_marks(tmp.path(), dir);
  loose_file_mark_id(s, entry("sub/a.eml"));
  EXPECT_TRUE(mark_loose_file(s, "sub/a.eml"));
  const auto path = marks_file_in(dir, *s.store.source_sha256);
  ASSERT_TRUE(fs::exists(path));
  fs::remove(path);
  EXPECT_FALSE(mark_loose_file(s, "sub/a.eml"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(is_loose_file_marked(s, "sub/a.eml"));
  EXPECT_FALSE(is_loose_file_marked(s, "sub\\a.eml"));
  EXPECT_FALSE(unmark_loose_file(s, "never.eml"));
  EXPECT_EQ(loose_key_folder(s.file_by_id.begin()->second), "sub");
}

// A listing whose order changes which key takes which salt moves a mark to
// its new id: still marked, and the file was written twice (off, then on).
TEST(LooseMarkStore, AMovedMarkIsWrittenTwiceAndStaysMarked) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "marks";
  LooseMarkStore s = bind_loose_folder_marks(tmp.path(), dir);
  // "b.eml" was given salt 1 by an earlier listing (its salt-0 id was
  // taken); the new listing has it alone, so it gets salt 0.
  const std::uint32_t old_id = loose_file_id("b.eml", 1);
  s.id_by_key["b.eml"] = old_id;
  s.key_by_id[old_id] = "b.eml";
  set_mark_and_save(s.store, old_id, true);
  const std::uint64_t before = s.store.change_count;
  adopt_loose_listing(s, {entry("b.eml")});
  EXPECT_TRUE(is_loose_file_marked(s, "b.eml"));
  EXPECT_EQ(*loose_id_of(s, "b.eml"), loose_file_id("b.eml", 0));
  EXPECT_FALSE(is_marked(s.store, old_id));
  EXPECT_EQ(s.store.change_count, before + 2);
  // Reading the same listing again changes nothing.
  adopt_loose_listing(s, {entry("b.eml")});
  EXPECT_EQ(s.store.change_count, before + 2);
  auto snap = loose_marks_snapshot(s);
  EXPECT_EQ(loose_marks_snapshot(s), snap);
  loose_file_mark_id(s, entry("c.eml"));
  EXPECT_NE(loose_marks_snapshot(s), snap);
}

TEST(ParkedMarks, ParkTakeAndIdentityJobs) {
  testing::TempDir tmp;
  ParkedMarks reg;
  reg.marks_dir = tmp.path();
  // Nothing to keep: dropped.
  park_marks(reg, "/a.pst", new_mark_store());
  EXPECT_TRUE(reg.entries.empty());
  MarkStore s = store_in(tmp.path());
  set_mark(s, 4, true);
  set_mark(s, 5, false);
  park_marks(reg, "/cases//a.pst/", s, true);
  EXPECT_EQ(reg.entries.size(), 1u);
  EXPECT_TRUE(any_identifying(reg));
  // The identity arrives: bound and saved.
  deliver_identity(reg, "/cases/a.pst", std::expected<std::string, std::string>(kSha));
  EXPECT_FALSE(any_identifying(reg));
  EXPECT_TRUE(fs::exists(marks_file_in(tmp.path(), kSha)));
  EXPECT_EQ(marks_in_other_archives(reg, fs::path("/cases/a.pst")), 0u);
  EXPECT_EQ(marks_in_other_archives(reg, std::nullopt), 1u);
  auto back = take_parked_marks(reg, "/cases/a.pst");
  ASSERT_TRUE(back);
  EXPECT_TRUE(reg.entries.empty());
  // One identity job for two calls.
  int jobs = 0;
  auto start = [&](const fs::path&) { ++jobs; };
  parked_marks_for_path(reg, "/b.pst", start);
  parked_marks_for_path(reg, "/b.pst", start);
  EXPECT_EQ(jobs, 1);
  deliver_identity(reg, "/b.pst", std::unexpected(std::string("No such file or directory")));
  ASSERT_TRUE(reg.entries.begin()->second.identify_error);
}

// A store taken back carries its marking times and its pending unmarks.
TEST(ParkedMarks, TakenMarksKeepTimesAndPendingUnmarks) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_marks_file(tmp.path(), MarksFile{kSha, "/a.pst", {1, 2}, {{1, 10}, {2, 20}}}));
  MarkStore parked = store_in(tmp.path());
  set_mark(parked, 3, true);
  parked.marked_at[3] = 33;
  set_mark(parked, 2, false);
  MarkStore fresh = store_in(tmp.path());
  adopt_parked_store(fresh, parked);
  EXPECT_EQ(fresh.marked_at.at(3), 33);
  bind_marks_to_archive(fresh, kSha, "/a.pst");
  EXPECT_EQ(fresh.marked, (std::set<std::uint32_t>{1, 3}));
  EXPECT_EQ(fresh.marked_at.at(3), 33);
}

TEST(ParkedMarks, ArchivesWithSavedMarksAreParkedOnce) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_marks_file(tmp.path(), MarksFile{kSha, "/cases/one.pst", {3}, {}}));
  ASSERT_TRUE(write_marks_file(tmp.path(), MarksFile{kOther, "/cases/none.pst", {}, {}}));
  ParkedMarks reg;
  reg.marks_dir = tmp.path();
  int jobs = 0;
  auto start = [&](const fs::path&) { ++jobs; };
  for (int frame = 0; frame < 3; ++frame)
    load_all_marks_files(reg, {"/cases/one.pst", "/cases/none.pst", "/cases/one.pst", "/cases/other.pst"}, start);
  EXPECT_EQ(jobs, 1);
  EXPECT_EQ(reg.entries.size(), 1u);
}

TEST(ParkedMarks, PathEqualityAcrossSeparators) {
  EXPECT_TRUE(same_archive_path("/cases/a.pst", "/cases//a.pst"));
  EXPECT_TRUE(same_archive_path("/cases/dir/", "/cases/dir"));
  EXPECT_TRUE(same_archive_path("/cases/./a.pst", "/cases/a.pst"));
  EXPECT_FALSE(same_archive_path("/cases/a.pst", "/cases/A.pst"));
}

}  // namespace
}  // namespace halvoren::marks
