/*
 * Builds tar archives in memory, compresses them and unpacks them into temporary folders, then
 * compares the files written or the error message. Members go through tar_of for the block layout
 * and gzip for the wrapper, and the result is handed to unpack_tar_safely. Path rules and the
 * inflation limit are also tested on their own. A last test uses archives made by python3 and tar,
 * and is skipped when making either one fails.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "src/attachments/gzip_inflate.hpp"
#include "src/attachments/safe_untar.hpp"
#include "src/attachments/tar_reader.hpp"

namespace halvoren::attachments {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One archive member as a test case describes it. A size_field that is not empty is written as it
// stands, so the header can disagree with the data that follows.
struct Member {
  std::string name;
  char type = '0';
  std::string data;
  std::string link;
  std::string size_field;  // empty: the octal size
};

// Copies without a bounds check: the text must fit between `at` and the end of the header.
void put(Bytes& h, std::size_t at, std::string_view s) { std::copy(s.begin(), s.end(), h.begin() + static_cast<long>(at)); }

// Writes for each member a 512-byte header, its data and zero padding. The checksum field stays
// zero, which the reader accepts because it does not read it.
Bytes tar_of(const std::vector<Member>& members, bool end_blocks = true) {
  Bytes out;
  for (const Member& m : members) {
    Bytes h(512, 0);
    // The name field holds 100 bytes; a longer name needs an "L" member before this one.
    put(h, 0, m.name.substr(0, 100));
    put(h, 100, "0000644");
    // Eleven octal digits leave the last byte of the 12-byte field as NUL: one byte of data gives
    // 00000000001.
    put(h, 124, m.size_field.empty() ? fmt::format("{:011o}", m.data.size()) : m.size_field);
    h[156] = static_cast<std::uint8_t>(m.type);
    put(h, 157, m.link);
    put(h, 257, "ustar");
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), m.data.begin(), m.data.end());
    // Rounds up to a whole block. After a header and one byte, (513 + 511) / 512 * 512 = 1024; a
    // length that is already a multiple of 512 stays.
    out.resize((out.size() + 511) / 512 * 512, 0);
  }
  // Two zero blocks mark the end of an archive.
  if (end_blocks) out.resize(out.size() + 1024, 0);
  return out;
}

Bytes gzip(const Bytes& raw) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the whole result, so the single Z_FINISH call below can complete
  // without a loop.
  Bytes out(deflateBound(&z, raw.size()) + 64);
  // Without ZLIB_CONST, zlib declares next_in as a pointer to non-const, though it does not write
  // to the input.
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string read_text(const fs::path& p) {
  const Bytes b = testing::read_file_bytes(p);
  return {b.begin(), b.end()};
}

// Backslashes separate parts just as slashes do, and "." and empty parts drop out. `strip` removes
// leading parts: with 1, model/sub/b.bin becomes sub/b.bin, while model/ has nothing left and is
// skipped. C:\x counts as absolute, but C:x has its own error.
TEST(SafeTarPaths, Rules) {
  struct Case {
    std::string_view name;
    std::uint64_t strip;
    std::string_view result;  // "skip", a path, or the error message
  } cases[] = {
      {"../x", 0, "parent traversal: ../x"},   {"a/../x", 0, "parent traversal: a/../x"},
      {"a\\..\\x", 0, "parent traversal: a\\..\\x"}, {"..", 0, "parent traversal: .."},
      {"./a/./b", 0, "a/b"},                   {"/etc/x", 0, "absolute path: /etc/x"},
      {"\\x", 0, "absolute path: \\x"},        {"C:\\x", 0, "absolute path: C:\\x"},
      {"C:/x", 0, "absolute path: C:/x"},      {"C:x", 0, "drive-qualified path: C:x"},
      {"///", 0, "skip"},                      {"model/", 1, "skip"},
      {"model/sub/b.bin", 1, "sub/b.bin"},     {"a//b/", 0, "a/b"},
  };
  for (const Case& c : cases) {
    const auto r = safe_entry_path(c.name, c.strip);
    // Three outcomes are folded into one text: an error gives its message, a path gives itself,
    // and success without a path means the entry is skipped.
    const std::string got = !r ? r.error().message : *r ? (*r)->generic_string() : "skip";
    EXPECT_EQ(got, c.result) << c.name;
  }
}

// Links may come before their targets, even in a chain such as l2 to l1 to f, so they can only be
// made once the files are there. A symlink target is taken from the link's own folder, a hard link
// target from the archive root. A size of "   12" ends at its first space and so reads as 0. The
// size 77777 is octal for 32767, far more than the 1536 bytes of that archive.
TEST(SafeTarUnpack, Cases) {
  // Only the header claims this size and no data follows, so the error expected below is the one
  // for running past the end.
  const std::string big_size = fmt::format("{:011o}", kUntarFileCeiling + 1);
  struct Case {
    std::string_view what;
    std::vector<Member> members;
    std::uint64_t strip;
    std::string_view error;  // empty: success
    std::vector<std::pair<std::string, std::string>> files;  // expected below the destination
  } cases[] = {
      {"strip one",
       {{"model/", '5'}, {"model/a.bin", '0', "A"}, {"model/sub/b.bin", '0', "B"}},
       1, "", {{"a.bin", "A"}, {"sub/b.bin", "B"}}},
      {"device", {{"dev", '3'}}, 0, "archive contains a special entry (type 3)", {}},
      {"fifo", {{"p", '6'}}, 0, "archive contains a special entry (type 6)", {}},
      {"extended header not applied",
       {{"pax", 'x', "30 path=very/long/name.bin\n"}, {"short.bin", '0', "S"}}, 0, "", {{"short.bin", "S"}}},
      {"long name", {{"././@LongLink", 'L', std::string(150, 'n') + ".bin"}, {"cut", '0', "L"}}, 0, "",
       {{std::string(150, 'n') + ".bin", "L"}}},
      {"symlink after its target",
       {{"dir/l", '2', "", "f"}, {"dir/f", '0', "F"}}, 0, "", {{"dir/f", "F"}, {"dir/l", "F"}}},
      {"symlink out", {{"dir/l", '2', "", "../f"}}, 0, "parent traversal: dir/../f", {}},
      {"hard link to a folder", {{"d/", '5'}, {"h", '1', "", "d"}}, 0, "h links to d, which this archive did not write", {}},
      {"hard link to nothing", {{"h", '1', "", "missing"}}, 0, "h links to missing, which this archive did not write", {}},
      {"chain of links", {{"l2", '1', "", "l1"}, {"l1", '1', "", "f"}, {"f", '0', "F"}}, 0, "",
       {{"f", "F"}, {"l1", "F"}, {"l2", "F"}}},
      {"size with leading spaces", {{"s", '0', "", "", "   12"}}, 0, "", {{"s", ""}}},
      {"bad size digit", {{"s", '0', "", "", "00000000009"}}, 0, "unreadable size field", {}},
      {"lone sign", {{"s", '0', "", "", "+"}}, 0, "unreadable size field", {}},
      {"runs past the end", {{"s", '0', "", "", "77777"}}, 0, "entry runs past the end", {}},
      {"file past the ceiling", {{"huge", '0', "", "", big_size}}, 0, "entry runs past the end", {}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const auto r = unpack_tar_safely(gzip(tar_of(c.members)), dir.path(), c.strip);
    if (c.error.empty()) {
      // The result lists files and not folders: "strip one" has three members but expects two.
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_EQ(r->size(), c.files.size()) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
    // Failing cases name no files, so the loop does nothing for them.
    for (const auto& [name, text] : c.files) EXPECT_EQ(read_text(dir.path() / name), text) << c.what << " " << name;
  }
}

// The archive is 1024 bytes, a header block and a data block, plus 100 more. The walk then finds
// fewer than 512 bytes left and ends without an error.
TEST(SafeTarUnpack, NoEndBlocksAndShortTail) {
  testing::TempDir dir;
  Bytes raw = tar_of({{"a", '0', "A"}}, false);
  raw.resize(raw.size() + 100, 0);  // fewer than 512 trailing bytes
  const auto r = unpack_tar_safely(gzip(raw), dir.path(), 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_text(dir.path() / "a"), "A");
}

// A plain tar is refused before even the destination folder is made.
TEST(SafeTarUnpack, NotGzipWritesNothing) {
  testing::TempDir dir;
  const auto r = unpack_tar_safely(tar_of({{"a", '0', "A"}}), dir.path() / "out", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UntarError::Kind::NotGzip);
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  Bytes cut = gzip(tar_of({{"a", '0', "A"}}));
  // Half a stream still starts with a valid gzip header but ends early, and is reported as the
  // same kind of error.
  cut.resize(cut.size() / 2);
  EXPECT_EQ(unpack_tar_safely(cut, dir.path() / "out", 0).error().kind, UntarError::Kind::NotGzip);
}

TEST(SafeTarUnpack, InflationStopsPastTheCeiling) {
  // A stream inflating to more than the limit is refused while inflating.
  EXPECT_FALSE(inflate_gzip(gzip(Bytes(5000, 0)), 4096));
  // The limit itself is allowed: 4096 bytes pass where 5000 are refused.
  EXPECT_TRUE(inflate_gzip(gzip(Bytes(4096, 0)), 4096));
}

// Archives made by Python's tarfile and by GNU tar unpack to what `tar xzf`
// gives, links as copies.
TEST(SafeTarUnpack, ArchivesOfRealTools) {
  testing::TempDir dir;
  const fs::path src = dir.path() / "src";
  // A folder name of 120 characters cannot fit in the 100-byte name field, so the tools have to
  // store the path in a longer form.
  fs::create_directories(src / "model" / "deep" / std::string(120, 'd'));
  std::ofstream(src / "model" / "weights.bin") << std::string(70000, 'w');
  std::ofstream(src / "model" / "deep" / std::string(120, 'd') / "long.txt") << "long path";
  fs::create_symlink("weights.bin", src / "model" / "alias.bin");
  const fs::path py = dir.path() / "py.tar.gz", gnu = dir.path() / "gnu.tar.gz";
  const std::string cmd_py = fmt::format(
      "cd '{}' && python3 -c \"import tarfile; t=tarfile.open('{}','w:gz', format=tarfile.GNU_FORMAT); t.add('model'); t.close()\"",
      src.string(), py.string());
  const std::string cmd_gnu = fmt::format("cd '{}' && tar czf '{}' model", src.string(), gnu.string());
  if (std::system(cmd_py.c_str()) != 0 || std::system(cmd_gnu.c_str()) != 0) GTEST_SKIP() << "python3 or tar missing";
  for (const fs::path& archive : {py, gnu}) {
    // Taking the stem twice removes .gz and then .tar, so py.tar.gz unpacks into out-py and the
    // two archives do not share a folder.
    const fs::path out = dir.path() / ("out-" + archive.stem().stem().string());
    const auto r = unpack_tar_safely(testing::read_file_bytes(archive), out, 1);
    ASSERT_TRUE(r) << archive << ": " << r.error().message;
    EXPECT_EQ(read_text(out / "weights.bin"), std::string(70000, 'w'));
    EXPECT_EQ(read_text(out / "alias.bin"), std::string(70000, 'w'));
    EXPECT_FALSE(fs::is_symlink(out / "alias.bin"));
    EXPECT_EQ(read_text(out / "deep" / std::string(120, 'd') / "long.txt"), "long path");
    // weights.bin, alias.bin and long.txt; the folders are not counted.
    EXPECT_EQ(r->size(), 3u);
  }
}

}  // namespace
}  // namespace halvoren::attachments
