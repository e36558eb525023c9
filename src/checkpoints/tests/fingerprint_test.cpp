/*
 * Checks how evidence is identified and where its cached data is kept. A fingerprint combines
 * size, modification time in milliseconds and a hash over three samples, and the tests compare it
 * with a hash worked out separately from the bytes in memory. From there they cover the key made
 * from a fingerprint, its JSON form, the comparison that decides whether two fingerprints mean the
 * same evidence, and the cache paths built from the key under a redirected per-user folder.
 */
#include "src/checkpoints/fingerprint.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"

namespace halvoren::checkpoints {
namespace {
namespace fs = std::filesystem;

// The first term repeats every 256 bytes and the second changes every 2048, so neighbouring blocks
// of 2048 bytes differ.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
  return b;
}

// Recomputes the expected hash from the bytes. Samples start at 0, d/2 and d, where d is the last
// place a full sample fits. For three sample lengths the starts are 0, 1 and 2 lengths, so they
// meet without overlap. For 10 bytes d is 0 and the same 10 bytes go in three times.
std::string sample_hash_of(const std::vector<std::uint8_t>& b) {
  const std::size_t mib = kSampleBytes;
  std::size_t d = b.size() < mib ? 0 : b.size() - mib;
  std::string sample;
  for (std::size_t off : {std::size_t{0}, d / 2, d}) {
    // Clips the sample at the end of the data, which matters when the whole input is shorter than
    // one sample.
    std::size_t end = std::min(b.size(), off + mib);
    sample.append(reinterpret_cast<const char*>(b.data()) + off, end - off);
  }
  return integrity::sha256_hex(sample);
}

TEST(EvidenceFingerprint, SamplesStartMiddleAndEnd) {
  testing::TempDir dir;
  // The sizes cover an empty file, both sides of the one-sample limit, samples that just touch,
  // and a length that is no multiple of the sample.
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{kSampleBytes - 1},
                           std::size_t{kSampleBytes}, std::size_t{3 * kSampleBytes},
                           std::size_t{5 * kSampleBytes + 12345}}) {
    auto bytes = pattern(size);
    auto p = dir / "evidence.bin";
    testing::write_file_bytes(p, bytes);
    auto snap = testing::EvidenceSnapshot::take(p);
    auto fp = evidence_fingerprint(p);
    ASSERT_TRUE(fp.has_value()) << size;
    EXPECT_EQ(fp->size, size);
    EXPECT_EQ(fp->sample_sha256, sample_hash_of(bytes)) << size;
    // The full hash is left unset, not filled in from the samples.
    EXPECT_FALSE(fp->sha256.has_value());
    // The file's bytes already in memory give the same fingerprint; bytes
    // that are not the file's length are not taken for them.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(evidence_fingerprint(fd, bytes), fp) << size;
    // An empty vector has no last byte to leave off, so the shorter copy is made just for other
    // sizes.
    if (size > 0) {
      const std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - 1);
      // One byte short, yet the result still equals the file's own fingerprint, so the descriptor
      // was read instead of the buffer.
      EXPECT_EQ(evidence_fingerprint(fd, shorter), fp) << size;
    }
    ::close(fd);
    snap.expect_unchanged();
  }
  // A small file is hashed three times over, whole.
  auto p = dir / "abc";
  testing::write_file_bytes(p, {'a', 'b', 'c'});
  EXPECT_EQ(evidence_fingerprint(p)->sample_sha256, integrity::sha256_hex(std::string_view("abcabcabc")));
}

TEST(EvidenceFingerprint, ModificationTimeInMillisecondsAndErrors) {
  testing::TempDir dir;
  auto p = dir / "e";
  testing::write_file_bytes(p, {1, 2, 3});
  // The call takes the access time first and the modification time second; both are set alike.
  struct timespec times[2] = {{1700000000, 987654321}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  // The 987654321 nanoseconds become 987 milliseconds, with the remainder cut off and not rounded.
  EXPECT_EQ(evidence_fingerprint(p)->mtime_ms, 1700000000987ull);
  struct timespec before[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), before, 0), 0);
  // Five seconds before 1970 cannot be held in an unsigned count, so it is clamped to 0 instead of
  // wrapping to a huge value.
  EXPECT_EQ(evidence_fingerprint(p)->mtime_ms, 0u);
  auto missing = evidence_fingerprint(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(EvidenceFingerprint, CacheKeyText) {
  EvidenceFingerprint fp{1234567, 5, std::string(64, 'a') , std::nullopt};
  // Half the hash is made of a different letter, so any of the second 32 digits reaching the key
  // would show.
  fp.sample_sha256 = "0123456789abcdef0123456789abcdef" + std::string(32, 'f');
  auto key = cache_file_key(fp);
  // 1234567 is 12d687 in hex, padded to 16 digits. With the dash and the first 32 digits of the
  // hash that makes 49 characters.
  EXPECT_EQ(key, "000000000012d687-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(key.size(), 49u);
  fp.sample_sha256 = "abc";
  // A hash shorter than 32 digits is used whole, without padding or failure.
  EXPECT_EQ(cache_file_key(fp), "000000000012d687-abc");
  fp.sample_sha256.clear();
  EXPECT_EQ(cache_file_key(fp), "000000000012d687-");
  // A loose folder: its manifest's SHA-256, size and time 0; another
  // manifest is other evidence.
  const std::string manifest = "fedcba9876543210fedcba9876543210" + std::string(32, '1');
  const EvidenceFingerprint folder = folder_fingerprint(manifest);
  EXPECT_EQ(cache_file_key(folder), "0000000000000000-fedcba9876543210fedcba9876543210");
  EXPECT_EQ(folder.sha256, manifest);
  EXPECT_TRUE(same_evidence(folder, folder_fingerprint(manifest)));
  EXPECT_FALSE(same_evidence(folder, folder_fingerprint(std::string(32, 'f') + std::string(32, '1'))));
}

TEST(EvidenceFingerprint, JsonFormAndReadRules) {
  EvidenceFingerprint fp{1234567, 1700000000987, "ab" , std::nullopt};
  json::Writer w;
  write_fingerprint(w, fp);
  EXPECT_EQ(w.text(), "{\"size\":1234567,\"mtime_ms\":1700000000987,\"sample_sha256\":\"ab\"}");
  // Dereferences the parse result, so it takes well-formed JSON only; what it tests is reading the
  // record.
  auto read = [](const char* t) { return deserialize_evidence_fingerprint(*json::parse(t)); };
  EXPECT_EQ(*read(w.text().c_str()), fp);
  // The array form goes by position, so its values have to come in field order, while the object
  // form below takes keys in a different order and skips one it does not know.
  EXPECT_EQ(*read("[1234567,1700000000987,\"ab\"]"), fp);
  EXPECT_EQ(*read("{\"later\":[1,{}],\"sample_sha256\":\"ab\",\"mtime_ms\":1700000000987,\"size\":1234567}"), fp);
  EXPECT_FALSE(read("[1234567,1700000000987]").has_value());
  EXPECT_FALSE(read("{\"size\":1,\"mtime_ms\":2}").has_value());
  // Duplicate keys are refused by the JSON parser itself, before a record is read, which is why
  // this case does not go through the helper.
  EXPECT_FALSE(json::parse("{\"size\":1,\"size\":1,\"mtime_ms\":2,\"sample_sha256\":\"\"}").has_value());
  EXPECT_FALSE(read("{\"size\":-1,\"mtime_ms\":2,\"sample_sha256\":\"\"}").has_value());

  fp.sha256 = "ff";
  json::Writer w2;
  write_fingerprint(w2, fp);
  // The optional hash comes last and its key appears only when it is set.
  EXPECT_EQ(w2.text(),
            "{\"size\":1234567,\"mtime_ms\":1700000000987,\"sample_sha256\":\"ab\",\"sha256\":\"ff\"}");
  EXPECT_EQ(*read(w2.text().c_str()), fp);
}

TEST(EvidenceFingerprint, SameEvidenceIgnoresTimeButNotFullHash) {
  EvidenceFingerprint a{10, 1, "s", std::nullopt};
  EvidenceFingerprint b{10, 2, "s", std::nullopt};
  EXPECT_TRUE(same_evidence(a, b));
  b.size = 11;
  EXPECT_FALSE(same_evidence(a, b));
  b = {10, 2, "t", std::nullopt};
  EXPECT_FALSE(same_evidence(a, b));
  b = {10, 2, "s", std::string("h1")};
  EXPECT_TRUE(same_evidence(a, b));  // nothing to compare on one side
  // With a full hash on both sides the two are compared, and a difference outweighs equal size and
  // samples.
  a.sha256 = "h2";
  EXPECT_FALSE(same_evidence(a, b));
  a.sha256 = "h1";
  EXPECT_TRUE(same_evidence(a, b));
}

TEST(CacheFolders, FollowThePerUserDataFolder) {
  testing::TempDir dir;
  testing::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  EvidenceFingerprint fp{1234567, 0, std::string(64, 'c'), std::nullopt};
  const std::string key = cache_file_key(fp);
  const fs::path root = dir.path() / "Halvoren Zaruderor";
  EXPECT_EQ(*media_index_path(fp), root / "media-index" / (key + ".json"));
  EXPECT_EQ(*transcript_store_path(fp), root / "transcripts" / (key + ".json"));
  EXPECT_EQ(*comm_map_cache_path(fp), root / "comm-map-cache" / (key + ".json"));
  // Shares a folder and a key with the file above; the longer suffix keeps the two names apart.
  EXPECT_EQ(*timeline_cache_path(fp), root / "comm-map-cache" / (key + ".timeline.json"));
  EXPECT_EQ(*threat_checkpoint_path(fp), root / "threat-checkpoints" / (key + ".json"));
  // Has to come before the next line, because asking for the carve path creates its folder while
  // the lookups above create nothing.
  EXPECT_FALSE(fs::exists(root));  // nothing created so far
  EXPECT_EQ(*carve_checkpoint_path(fp), root / "carve-checkpoints" / (key + ".json"));
  struct stat st{};
  ASSERT_EQ(::stat((root / "carve-checkpoints").c_str(), &st), 0);
  // Only the owner may list, enter or write the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CacheFolders, NoPerUserFolderGivesNothing) {
  testing::ScopedEnv a("LOCALAPPDATA", std::nullopt);
  testing::ScopedEnv b("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv c("HOME", std::nullopt);
  EvidenceFingerprint fp{1, 0, "x", std::nullopt};
  // Each lookup reports the missing folder as an empty result, so a caller has to check before
  // using the path.
  EXPECT_FALSE(cache_root_dir().has_value());
  EXPECT_FALSE(threat_checkpoints_dir().has_value());
  EXPECT_FALSE(media_index_path(fp).has_value());
  EXPECT_FALSE(timeline_cache_path(fp).has_value());
  EXPECT_FALSE(carve_checkpoint_path(fp).has_value());
}

}  // namespace
}  // namespace halvoren::checkpoints
