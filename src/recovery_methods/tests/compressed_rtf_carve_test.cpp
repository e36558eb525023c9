// The compressed-RTF carve over the evidence descriptor: candidates and
// their headers (a table of hand-made files), grading by the preview, the
// encodings of a store's header, resume cursors, the item cap, cancel, a
// damaged stream that must not hide the sound one inside it, and the real
// archives' stored RTF streams against python3-pypff's reading of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <cstring>
#include <fstream>
#include <set>

#include "lib/testing/testing.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/layout.hpp"
#include "src/bodies/compressed_rtf.hpp"
#include "src/recovery_methods/compressed_rtf_carve.hpp"
#include "src/recovery_methods/raw_read.hpp"
#include "src/recovery_methods/tests/rtf_peer.hpp"

using namespace halvoren;
using namespace halvoren::recovery_methods;
using recovery::Confidence;
using recovery::RecoveredKind;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes mela(std::string_view rtf) {
  return bodies::wrap_uncompressed_rtf(std::span(reinterpret_cast<const std::uint8_t*>(rtf.data()), rtf.size()));
}
void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

fs::path write_file(const fs::path& dir, const std::string& name, const Bytes& b) {
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

recovery::MethodRun carve(const fs::path& p, recovery::CarveLimits limits = recovery::limits_for(2),
                          std::uint64_t cursor = 0, recovery::RecoveredItemList prior = {},
                          const platform::CancelFlag* cancel = nullptr, std::uint64_t* bytes_done = nullptr) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << p;
  std::atomic<std::uint64_t> done{0};
  recovery::MethodContext ctx;
  ctx.fd = fd;
  ctx.file_size = fs::file_size(p);
  ctx.bytes_done = &done;
  ctx.resume_cursor = cursor;
  ctx.prior_items = std::move(prior);
  ctx.cancel = cancel;
  auto r = carve_compressed_rtf(limits, ctx);
  ::close(fd);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (bytes_done) *bytes_done = done.load();
  return r ? std::move(*r) : recovery::MethodRun{};
}

recovery::RecoveredItemList found(const recovery::MethodRun& r) {
  recovery::RecoveredItemList out;
  for (const auto& i : r.items)
    if (i.kind == RecoveredKind::Email) out.push_back(i);
  return out;
}
std::vector<std::string> diagnostics(const recovery::MethodRun& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items)
    if (i.kind == RecoveredKind::Diagnostic) out.push_back(i.note.value_or(""));
  return out;
}

}  // namespace

TEST(CompressedRtfCarve, CandidatesNeedAHeaderInsideTheFileAndPlausibleSizes) {
  halvoren::testing::TempDir tmp;
  const Bytes good = mela("{\\rtf1 Plain words of a body}");
  auto with_sizes = [&](std::uint32_t compsize, std::uint32_t rawsize) {
    Bytes b = good;
    ndb::put32(b.data(), compsize);
    ndb::put32(b.data() + 4, rawsize);
    return b;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::size_t items;
  };
  std::vector<Case> cases{
      {"a sound stream at offset 0 (magic at 8)", good, 1},
      {"COMPSIZE 15", with_sizes(15, 17), 0},
      {"RAWSIZE 0", with_sizes(static_cast<std::uint32_t>(good.size() - 4), 0), 0},
      {"COMPSIZE above 4 MiB", with_sizes(4194305, 17), 0},
      {"a stream running past the end of the file", with_sizes(static_cast<std::uint32_t>(good.size()), 17), 0},
  };
  // A magic at offsets 0 to 7: its header would start before the file.
  for (std::size_t at = 0; at < 8; ++at) {
    Bytes cut(good.begin() + static_cast<std::ptrdiff_t>(8 - at), good.end());
    cases.push_back({"magic at offset " + std::to_string(at), cut, 0});
  }
  for (const Case& c : cases) {
    const auto r = carve(write_file(tmp.path(), "c.bin", c.bytes));
    EXPECT_EQ(found(r).size(), c.items) << c.name;
    EXPECT_TRUE(diagnostics(r).empty()) << c.name << ::testing::PrintToString(diagnostics(r));
    EXPECT_FALSE(r.stopped_early) << c.name;
    EXPECT_EQ(r.bytes_scanned, c.bytes.size()) << c.name;
  }
  const auto item = found(carve(write_file(tmp.path(), "g.bin", good)));
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(item[0].source_offset, 0u);
  EXPECT_EQ(item[0].source_size, good.size());
  EXPECT_EQ(item[0].fields.body_preview, "Plain words of a body");
  EXPECT_EQ(item[0].note, "LZFu blob (0.0 KB compressed -> 0.0 KB RTF; recovered 0.0 KB plain text preview)");

  // Files too small to hold a stream.
  const auto empty = carve(write_file(tmp.path(), "0.bin", {}));
  EXPECT_EQ(diagnostics(empty), std::vector<std::string>{"Compressed-RTF carve DID NOT RUN: source file is zero bytes."});
  EXPECT_TRUE(empty.stopped_early);
  EXPECT_EQ(empty.bytes_scanned, 0u);
  const auto ten = carve(write_file(tmp.path(), "10.bin", Bytes(10, 'x')));
  EXPECT_TRUE(ten.items.empty());
  EXPECT_FALSE(ten.stopped_early);
  EXPECT_EQ(ten.bytes_scanned, 10u);
}

TEST(CompressedRtfCarve, TheGradeFollowsTheDecodedLengthAndThePreviewsCharacters) {
  halvoren::testing::TempDir tmp;
  struct Case {
    std::string name;
    Bytes stream;
    Confidence grade;
    std::string preview;
  };
  const std::string s51(51, 'w'), s50(50, 'w');
  Bytes cut = mela("{\\rtf1 " + s51 + "}");
  ndb::put32(cut.data() + 4, ndb::le32(cut.data() + 4) + 1);  // one byte more than it holds
  const Case cases[] = {
      {"51 characters of plain text", mela("{\\rtf1 " + s51 + "}"), Confidence::High, s51},
      {"50 characters", mela("{\\rtf1 " + s50 + "}"), Confidence::Medium, s50},
      {"decoded shorter than RAWSIZE", cut, Confidence::Low, s51},
      {"nothing but control words", mela("{\\rtf1\\ansi\\deff0}"), Confidence::Low, ""},
      {"escapes, breaks and code page",
       mela("{\\rtf1\\ansi\\ansicpg1251 \\'c0\\'e1\\par x\\tab y\\{\\}\\\\\r\nz\\'4}"), Confidence::Medium,
       // "\\'4}": not two hexadecimal digits, so only the two bytes go.
       "\xd0\x90\xd0\xb1\nx\ty{}\\ z4"},
  };
  for (const Case& c : cases) {
    Bytes file(16, ' ');
    append(file, c.stream);
    const auto r = found(carve(write_file(tmp.path(), "g.bin", file)));
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].confidence, c.grade) << c.name;
    EXPECT_EQ(r[0].fields.body_preview, c.preview) << c.name;
    EXPECT_EQ(r[0].source_offset, 16u) << c.name;
  }
}

TEST(CompressedRtfCarve, AStreamTheStrictDecoderRefusesDoesNotHideTheOnesInside) {
  halvoren::testing::TempDir tmp;
  // An outer stream whose span covers a sound inner one, with a RAWSIZE one
  // byte more than it holds: its item is Low and the scan goes on one byte
  // after its magic, so the inner stream is found too.
  const Bytes inner = mela("{\\rtf1 The inner body}");
  std::string outer_text = "{\\rtf1 Outer ";
  outer_text.append(reinterpret_cast<const char*>(inner.data()), inner.size());
  outer_text += "}";
  Bytes outer = mela(outer_text);
  ndb::put32(outer.data() + 4, ndb::le32(outer.data() + 4) + 1);
  const auto r = found(carve(write_file(tmp.path(), "o.bin", outer)));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].source_offset, 0u);
  EXPECT_EQ(r[0].confidence, Confidence::Low);
  EXPECT_EQ(r[1].source_offset, 16u + 13u);
  EXPECT_EQ(r[1].fields.body_preview, "The inner body");
  // A sound outer stream is jumped past whole: the inner one is part of it.
  const auto sound = found(carve(write_file(tmp.path(), "s.bin", mela(outer_text))));
  EXPECT_EQ(sound.size(), 1u);
}

TEST(CompressedRtfCarve, TheStoreHeaderDecidesTheEncodedSearchAndItsNotes) {
  halvoren::testing::TempDir tmp;
  const Bytes stream = mela("{\\rtf1 Hidden body}");
  Bytes hidden = stream;
  ndb::permute_encode(hidden);
  struct Case {
    std::string name;
    std::uint16_t version;
    std::size_t crypt_at;
    std::uint8_t crypt;
    bool decoded;
    std::optional<std::string> note;
  } cases[] = {
      {"Unicode permute", 23, 513, 1, true, std::nullopt},
      {"ANSI permute at 461", 14, 461, 1, true, std::nullopt},
      {"no encoding", 23, 513, 0, false, std::nullopt},
      {"cyclic", 23, 513, 2, false,
       "Compressed-RTF carve is BLIND on this store: bCryptMethod is 2 (cyclic), which is keyed per block AND "
       "position-dependent, so the LZFu/MELA magic has no fixed on-disk form to search for. Only unencrypted regions "
       "were scanned. A zero here is NOT a finding that the store holds no compressed RTF - use the heap-on-node "
       "carve, which walks the block B-tree and decodes block by block."},
      {"unknown 7", 23, 513, 7, false,
       "Compressed-RTF carve scanned RAW ONLY: bCryptMethod is 7, which this build does not recognise, so no "
       "decoding was applied. Any encrypted region was searched for bytes that would not appear there. Treat a low "
       "count as unverified rather than as an absence of artifacts."},
  };
  for (const Case& c : cases) {
    Bytes b(4096);
    std::memcpy(b.data(), "!BDN", 4);
    ndb::put16(b.data() + 10, c.version);
    b[c.crypt_at] = c.crypt;
    append(b, stream);  // a plain stream at 4096, found in every case
    append(b, hidden);  // an encoded one after it
    const auto r = carve(write_file(tmp.path(), "s.pst", b));
    const auto items = found(r);
    ASSERT_EQ(items.size(), c.decoded ? 2u : 1u) << c.name;
    EXPECT_EQ(items[0].source_offset, 4096u);
    if (c.decoded) {
      EXPECT_EQ(items[1].source_offset, 4096u + stream.size());
      EXPECT_EQ(items[1].fields.body_preview, "Hidden body");
    }
    EXPECT_EQ(diagnostics(r), c.note ? std::vector<std::string>{*c.note} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(r.stopped_early, c.note.has_value()) << c.name;
  }
}

TEST(CompressedRtfCarve, ResumeCursorsTheItemCapAndCancel) {
  halvoren::testing::TempDir tmp;
  Bytes b = mela("{\\rtf1 First}");
  append(b, Bytes(100, ' '));
  append(b, mela("{\\rtf1 Second}"));
  const fs::path p = write_file(tmp.path(), "two.bin", b);
  // Cursors of 5 and beyond size - 4 restart at 8; a cursor past the first
  // stream starts there and counts the part before as done.
  struct Case {
    std::uint64_t cursor;
    std::size_t items;
  } cases[] = {{5, 2}, {b.size() - 3, 2}, {40, 1}};
  for (const Case& c : cases) {
    std::uint64_t done = 0;
    const auto r = carve(p, recovery::limits_for(2), c.cursor, {}, nullptr, &done);
    EXPECT_EQ(found(r).size(), c.items) << c.cursor;
    EXPECT_EQ(done, b.size()) << c.cursor;
  }
  // max_items 3 with 2 prior items: one new item, then the note naming 3.
  recovery::RecoveredItem prior;
  prior.method = recovery::RecoveryMethod::CompressedRtfCarving;
  recovery::CarveLimits three = recovery::limits_for(2);
  three.max_items = 3;
  const auto capped = carve(p, three, 0, {prior, prior});
  EXPECT_EQ(capped.items.size(), 4u);
  EXPECT_EQ(capped.items[2].fields.body_preview, "First");
  EXPECT_EQ(diagnostics(capped), std::vector<std::string>{"Compressed-RTF carve STOPPED EARLY at the 3 item cap. The file "
                                                          "was NOT scanned to the end and further artifacts almost "
                                                          "certainly remain. Re-run with a higher max_items."});
  EXPECT_TRUE(capped.stopped_early);
  EXPECT_EQ(capped.method_counts.front().second, 3u);
  platform::CancelFlag cancel;
  cancel.cancel();
  const auto stopped = carve(p, recovery::limits_for(2), 0, {}, &cancel);
  EXPECT_EQ(diagnostics(stopped),
            std::vector<std::string>{"Compressed-RTF carve STOPPED EARLY at byte 8 of " + std::to_string(b.size()) +
                                     ": the run was cancelled - the rest of the file was NOT examined."});
  EXPECT_TRUE(stopped.stopped_early);
}

// Every PR_RTF_COMPRESSED value of the live messages of every sample PST
// and OST (the damaged ones aside) is found, its bytes as python3-pypff
// reads them: one that lies in one data block read back from the item's
// offset, a longer one (stored in several blocks) as joined through the
// block B-tree, with an item at its first block and of its length. On a
// 4 KB store a stream kept only in a compressed block is not among the
// file's raw bytes, and the run's RAW ONLY note says so.
TEST(CompressedRtfCarve, RealArchivesStoredStreamsAreFoundAsPypffReadsThem) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << "no sample archives";
  halvoren::testing::TempDir tmp;
  int checked = 0;
  std::vector<std::string> files;
  for (const char* kind : {"pst", "ost"}) {
    if (!fs::is_directory(*samples / kind)) continue;
    for (const auto& e : fs::recursive_directory_iterator(*samples / kind)) {
      const std::string rel = fs::relative(e.path(), *samples).string();
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".pst" || ext == ".ost") && rel.find("/damaged/") == std::string::npos && rel.find("/not-a-pst/") == std::string::npos)
        files.push_back(rel);
    }
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    const fs::path path = *samples / f;
    const auto peer = recovery_methods::testing::pypff_rtf_streams(path, tmp.path());
    ASSERT_TRUE(peer) << "python3-pypff did not read " << f;
    const auto run = carve(path);
    const auto ours = recovery_methods::testing::carved_streams(path, run.items);
    const auto joined = recovery_methods::testing::joined_streams(path);
    // A 4 KB store's data blocks may be compressed: a stream stored so is
    // not among the file's raw bytes, and the run says it scanned RAW ONLY.
    const bool raw_only = std::ranges::any_of(diagnostics(run), [](const std::string& d) {
      return d.find("scanned RAW ONLY where blocks are compressed") != std::string::npos;
    });
    std::string raw;
    if (raw_only) {
      std::ifstream in(path, std::ios::binary);
      raw.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t single_block = 0, multi_block = 0, compressed = 0;
    for (const auto& want : *peer) {
      if (want.size() <= recovery_methods::testing::kSingleBlockStream) {
        ++single_block;
        if (ours.contains(want)) continue;
        const std::string_view bytes(reinterpret_cast<const char*>(want.data()), want.size());
        EXPECT_TRUE(raw_only && raw.find(bytes) == std::string::npos)
            << f << ": a stream of " << want.size() << " bytes is not found";
        ++compressed;
        continue;
      }
      ++multi_block;
      const auto it = joined.find(want);
      ASSERT_NE(it, joined.end()) << f << ": a stream of " << want.size() << " bytes in several blocks is not joined";
      EXPECT_TRUE(recovery_methods::testing::has_joined_item(run.items, it->second, want.size()))
          << f << ": no item of " << want.size() << " bytes at the joined stream's first block";
    }
    std::cout << f << ": " << single_block << " single-block and " << multi_block << " multi-block streams, "
              << compressed << " of them only in compressed blocks\n";
    checked += single_block + multi_block > 0;
  }
  if (checked == 0) GTEST_SKIP() << "no sample archive with compressed RTF";
}
