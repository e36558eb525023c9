// The media index of real archives, as the gallery's job builds it through
// the evidence source, against independent readers (libpff and the files
// `pffexport -m all -f all` writes for stores, Python's email package for a
// folder of loose messages): the same attachments by name, size and
// SHA-256, each occurrence its own item, and the kinds of each sample.
#include <gtest/gtest.h>

#include <cctype>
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
#include "src/evidence/model/loose_session.hpp"
#include "src/media/media_index_job.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::media {
namespace {

namespace fs = std::filesystem;
using Entry = std::tuple<std::string, std::uint64_t, std::string>;  // name, size, sha256

// The peer's media attachments of the evidence: libpff or Python's email
// package, or with `pffexport` the files that program exports.
std::optional<std::multiset<Entry>> peer(const fs::path& evidence, bool pffexport = false) {
  std::ifstream in(halvoren::testing::source_dir() / "src/media/tests/peer_media.py");
  std::stringstream script;
  script << in.rdbuf();
  std::vector<std::string> args = {evidence.string()};
  if (pffexport) args.insert(args.begin(), "--pffexport");
  auto j = halvoren::testing::python_json(script.str(), args);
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
    std::map<MediaKind, std::size_t> kinds;    // items of each kind
  };
  const Case cases[] = {
      {"pst/aspose/Outlook.pst", 28, {{"Sunset.jpg", 2}, {"Blue hills.jpg", 2}, {"image001.png", 2}}, {{MediaKind::Image, 28}}},
      {"pst/npm-pst-extractor/enron.pst", 24, {{"B&W 72dpi.jpg", 1}}, {{MediaKind::Image, 24}}},
      {"ost/aspose/SampleOstFile.ost", 22, {{"image001.jpg", 2}}, {{MediaKind::Image, 22}}},
      {"ost/npm-pst-extractor/mtnman1965@outlook.com.ost", 9, {{"rickroll.jpg", 3}}, {{MediaKind::Image, 9}}},
      {"eml/hunnysoft", 68, {{"redball.png", 16}, {"greenball.png", 18}, {"blueball.png", 19}}, {{MediaKind::Image, 68}}},
  };
  // pffexport writes a name's characters that a file name may not hold
  // (and some more, such as "&") as "_".
  auto as_exported = [](std::multiset<Entry> entries) {
    std::multiset<Entry> out;
    for (auto [name, size, sha] : entries) {
      for (char& c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view(" .-_()").find(c) != std::string_view::npos) &&
            static_cast<unsigned char>(c) < 0x80)
          c = '_';
      out.emplace(std::move(name), size, std::move(sha));
    }
    return out;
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
    std::map<MediaKind, std::size_t> kinds;
    for (const MediaItem& i : index.items) {
      got.emplace(i.filename, i.bytes, i.sha256.value_or(""));
      ++names[i.filename];
      ++kinds[i.kind];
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
    EXPECT_EQ(kinds, c.kinds);
    // A store against pffexport's own export too.
    if (fs::is_regular_file(path) && fs::exists("/usr/bin/pffexport")) {
      const auto exported = peer(path, true);
      ASSERT_TRUE(exported);
      EXPECT_EQ(as_exported(got), as_exported(*exported));
    }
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
