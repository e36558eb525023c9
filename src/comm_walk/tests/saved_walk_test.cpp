// The saved walk: written compactly under the fingerprint's key in the
// per-user cache folder, read back, kept for a copy with a new time,
// deleted for other evidence or another version, left in place when it
// does not parse.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/comm_walk/saved_walk.hpp"

using namespace halvoren;
using namespace halvoren::comm_walk;
namespace fs = std::filesystem;

namespace {

struct CacheEnv {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (dir.path() / "local").string()};
};

checkpoints::EvidenceFingerprint fp(std::uint64_t size = 1000, char digit = 'a') {
  return {size, 5, std::string(64, digit), std::nullopt};
}

CommMapCache cache_of(const checkpoints::EvidenceFingerprint& f) {
  CommMapCache c;
  c.fingerprint = f;
  c.source_path = "/evidence/a.pst";
  c.updated_at_ms = 42;
  c.metas.add("Ann <a@x>", "Bob", "Hello \"you\"", 133000000000000000);
  c.metas.add("", "b@y", "", -5);
  c.skipped_folders = {"Inbox/Broken"};
  return c;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(SavedWalk, WrittenCompactlyInOrderAndReadBack) {
  CacheEnv env;
  const auto f = fp();
  ASSERT_TRUE(save_comm_map_cache(cache_of(f)));
  const auto path = checkpoints::comm_map_cache_path(f);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename().string(), "00000000000003e8-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.json");
  struct stat st{};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = *checkpoints::read_state_file(*path);
  EXPECT_EQ(text,
            "{\"format_version\":2,\"fingerprint\":{\"size\":1000,\"mtime_ms\":5,\"sample_sha256\":\"" +
                std::string(64, 'a') +
                "\"},\"source_path\":\"/evidence/a.pst\",\"updated_at_ms\":42,\"metas\":[{\"from_display\":\"Ann "
                "<a@x>\",\"to_display\":\"Bob\",\"subject\":\"Hello \\\"you\\\"\",\"date_filetime\":"
                "133000000000000000},{\"from_display\":\"\",\"to_display\":\"b@y\",\"subject\":\"\",\"date_"
                "filetime\":-5}],\"skipped_folders\":[\"Inbox/Broken\"]}");
  EXPECT_FALSE(fs::exists(path->string() + ".tmp"));
  // A copy with another modification time finds it.
  auto copy = f;
  copy.mtime_ms = 99;
  auto loaded = load_comm_map_cache(copy);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->metas.size(), 2u);
  EXPECT_EQ(loaded->metas.at(0), (StoredMeta{"Ann <a@x>", "Bob", "Hello \"you\"", 133000000000000000}));
  EXPECT_EQ(loaded->metas.at(1).date_filetime, -5);
  EXPECT_EQ(loaded->skipped_folders, std::vector<std::string>{"Inbox/Broken"});
}

TEST(SavedWalk, LoadAndDeleteRules) {
  CacheEnv env;
  const auto f = fp();
  const auto path = *checkpoints::comm_map_cache_path(f);
  const std::string good = serialize_comm_map_cache(cache_of(f));
  struct Case {
    const char* name;
    std::string text;
    checkpoints::EvidenceFingerprint current;
    bool loads, kept;
  };
  std::string v1 = good, noversion = good;
  v1.replace(v1.find("\"format_version\":2"), 18, "\"format_version\":1");
  noversion.erase(noversion.find("\"format_version\":2,"), 19);
  std::string doubled = good;
  doubled.insert(1, "\"source_path\":\"x\",");
  std::string reordered = good;
  reordered.insert(1, "\"extra\":[1,2],");
  // The records are read one by one as the file streams in: their own
  // rules hold as the whole record's do.
  std::string record_doubled = good, record_short = good, bad_utf8 = good, too_deep = good;
  record_doubled.replace(record_doubled.find("\"subject\":\"\""), 12, "\"subject\":\"\",\"subject\":\"\"");
  record_short.replace(record_short.find(",\"date_filetime\":-5"), 19, "");
  bad_utf8.replace(bad_utf8.find("Bob"), 3, "B\xff\xfe");
  too_deep.insert(1, "\"extra\":" + std::string(200, '[') + std::string(200, ']') + ",");
  std::string as_arrays = good;
  const std::string second = "{\"from_display\":\"\",\"to_display\":\"b@y\",\"subject\":\"\",\"date_filetime\":-5}";
  as_arrays.replace(as_arrays.find(second), second.size(), "[\"\",\"b@y\",\"\",-5]");
  auto other_hash = f;
  other_hash.sample_sha256 = std::string(64, 'b');
  auto full_differs = f;
  full_differs.sha256 = std::string(64, 'c');
  auto with_full = cache_of(f);
  with_full.fingerprint.sha256 = std::string(64, 'd');
  const Case cases[] = {
      {"matching", good, f, true, true},
      {"unknown member", reordered, f, true, true},
      {"version 1", v1, f, false, false},
      {"no version", noversion, f, false, false},
      {"other size", good, fp(1001), false, false},
      {"other sample hash", good, other_hash, false, false},
      {"other full hash", serialize_comm_map_cache(with_full), full_differs, false, false},
      {"truncated", good.substr(0, good.size() / 2), f, false, true},
      {"member twice", doubled, f, false, true},
      {"record member twice", record_doubled, f, false, true},
      {"record without its date", record_short, f, false, true},
      {"records as arrays of their values", as_arrays, f, true, true},
      {"text after the record", good + " x", f, false, true},
      {"invalid UTF-8 in a record", bad_utf8, f, false, true},
      {"nested too deep", too_deep, f, false, true},
  };
  for (const Case& c : cases) {
    // The file is named by the key of the current fingerprint's size.
    const auto at = *checkpoints::comm_map_cache_path(c.current);
    write(at, c.text);
    EXPECT_EQ(load_comm_map_cache(c.current).has_value(), c.loads) << c.name;
    EXPECT_EQ(fs::exists(at), c.kept) << c.name;
    fs::remove(at);
  }
  // An empty walk is saved and loads as one with no records.
  CommMapCache empty;
  empty.fingerprint = f;
  ASSERT_TRUE(save_comm_map_cache(empty));
  auto e = load_comm_map_cache(f);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->metas.empty());
  discard_comm_map_cache(f);
  EXPECT_FALSE(fs::exists(path));
  discard_comm_map_cache(f);  // nothing there: nothing happens
}

TEST(SavedWalk, ALargeWalkIsWrittenAndReadInPiecesRecordForRecord) {
  CacheEnv env;
  CommMapCache c;
  c.fingerprint = fp(77);
  for (int i = 0; i < 30000; ++i)
    c.metas.add("P" + std::to_string(i % 97) + " <p" + std::to_string(i % 97) + "@x>", "Q" + std::to_string(i),
                "Subject \u00e9 " + std::to_string(i), static_cast<std::int64_t>(i) * 1000 - 7);
  c.skipped_folders = {"A", "B/C"};
  ASSERT_TRUE(save_comm_map_cache(c));
  const auto path = *checkpoints::comm_map_cache_path(c.fingerprint);
  const std::string text = *checkpoints::read_state_file(path);
  ASSERT_GT(text.size(), 2u << 20);  // more than one piece
  EXPECT_EQ(text, serialize_comm_map_cache(c));
  auto back = load_comm_map_cache(c.fingerprint);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->metas.size(), c.metas.size());
  for (std::size_t i = 0; i < c.metas.size(); ++i) ASSERT_EQ(back->metas.at(i), c.metas.at(i)) << i;
  EXPECT_EQ(back->metas.people_count(), c.metas.people_count());
  EXPECT_EQ(back->skipped_folders, c.skipped_folders);
}

TEST(SavedWalk, WithoutLocalAppDataNothingIsSavedOrFound) {
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
  halvoren::testing::ScopedEnv home{"HOME", std::nullopt};
  if (checkpoints::comm_map_cache_dir()) GTEST_SKIP() << "a cache folder is found without LOCALAPPDATA here";
  auto r = save_comm_map_cache(cache_of(fp()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "LOCALAPPDATA not set");
  EXPECT_FALSE(load_comm_map_cache(fp()));
}
