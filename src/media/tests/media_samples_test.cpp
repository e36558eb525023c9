// The media index of real archives, as the gallery's job builds it through
// the evidence source, against an independent reader (pffexport for stores,
// Python's email package for a folder of loose messages; libpff for stores): the same
// attachments by name, size and SHA-256, each occurrence its own item.
#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/features/loose/core/loose_session.hpp"
#include "src/media/media_index_job.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::media {
namespace {

namespace fs = std::filesystem;
using Entry = std::tuple<std::string, std::uint64_t, std::string>;  // name, size, sha256

std::optional<std::multiset<Entry>> peer(const fs::path& evidence) {
  std::ifstream in(halvoren::testing::source_dir() / "src/media/tests/peer_media.py");
  std::stringstream script;
  script << in.rdbuf();
  auto j = halvoren::testing::python_json(script.str(), {evidence.string()});
  if (!j) return std::nullopt;
  std::multiset<Entry> out;
  for (const auto& e : *j) out.emplace(e["name"].get<std::string>(), e["size"].get<std::uint64_t>(), e["sha256"].get<std::string>());
  return out;
}

// The index of one sample as the gallery's job builds it.
MediaIndex index_of(const fs::path& path) {
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  context.open(path);
  if (context.loose().pending_email_folder) loose::start_email_folder_scan(context.loose(), true);
  evidence::testing_support::settle(context);
  EXPECT_TRUE(context.kind()) << path;
  MediaIndexJob job;
  job.start(context, &board, nullptr, {{}, false});
  for (int i = 0; i < 120000 && job.indexing(); ++i) {
    job.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(job.index()) << path << ": " << job.status().text();
  return job.index().value_or(MediaIndex{});
}

TEST(MediaSamples, IndexEqualsThePeer) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  halvoren::testing::TempDir appdata;
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", appdata.path().string());
  struct Case {
    std::string sample;
    std::size_t items;
    std::map<std::string, std::size_t> names;  // some names and how often they occur
  };
  const Case cases[] = {
      {"pst/aspose/Outlook.pst", 28, {{"Sunset.jpg", 2}, {"Blue hills.jpg", 2}, {"image001.png", 2}}},
      {"pst/npm-pst-extractor/enron.pst", 0, {}},
      {"ost/aspose/SampleOstFile.ost", 0, {{"image001.jpg", 2}}},
      {"ost/npm-pst-extractor/mtnman1965@outlook.com.ost", 0, {{"rickroll.jpg", 3}}},
      {"eml/hunnysoft", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const fs::path path = *dir / c.sample;
    if (!fs::exists(path)) {
      ADD_FAILURE() << "sample missing";
      continue;
    }
    const auto snap = fs::is_regular_file(path) ? std::optional(halvoren::testing::EvidenceSnapshot::take(path)) : std::nullopt;
    const MediaIndex index = index_of(path);
    const auto want = peer(path);
    if (!want) GTEST_SKIP() << "python3 or the peer reader is missing";
    std::multiset<Entry> got;
    std::map<std::string, std::size_t> names;
    for (const MediaItem& i : index.items) {
      got.emplace(i.filename, i.bytes, i.sha256.value_or(""));
      ++names[i.filename];
    }
    // What only one side has, named (empty when the two agree).
    std::vector<Entry> only_ours, only_peer;
    std::set_difference(got.begin(), got.end(), want->begin(), want->end(), std::back_inserter(only_ours));
    std::set_difference(want->begin(), want->end(), got.begin(), got.end(), std::back_inserter(only_peer));
    auto names_of = [](const std::vector<Entry>& v) {
      std::string out;
      for (const auto& [n, size, sha] : v) out += n + " (" + std::to_string(size) + " bytes, " + sha.substr(0, 12) + ") ";
      return out;
    };
    EXPECT_TRUE(only_ours.empty()) << "only the index: " << names_of(only_ours);
    EXPECT_TRUE(only_peer.empty()) << "only the peer: " << names_of(only_peer);
    EXPECT_EQ(got.size(), want->size());
    EXPECT_FALSE(index.items.empty());
    if (c.items) EXPECT_EQ(index.items.size(), c.items);
    for (const auto& [name, n] : c.names) EXPECT_EQ(names[name], n) << name;
    if (snap) {
      EXPECT_TRUE(index.unreadable.empty()) << index.unreadable.front();
      snap->expect_unchanged();
    }
  }
}

// The loose folder's pictures include, byte for byte, the files kept
// beside its messages.
TEST(MediaSamples, LooseFolderPicturesEqualTheFilesBesideThem) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path folder = *dir / "eml/hunnysoft";
  const MediaIndex index = index_of(folder);
  std::map<std::string, std::string> files;
  for (const char* n : {"redball.png", "greenball.png", "blueball.png"})
    files[n] = halvoren::testing::sha256_hex_of_file(folder / "files" / n);
  for (const auto& [name, sha] : files) {
    std::size_t same = 0;
    for (const MediaItem& i : index.items) same += i.filename == name && i.sha256 == sha;
    EXPECT_GE(same, 1u) << name;
  }
}

}  // namespace
}  // namespace halvoren::media
