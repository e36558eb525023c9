// The OLM salvage carve over the evidence descriptor: local headers and
// names (a table of hand-made members), carved elements, and damaged copies
// of the real SampleOLM.olm made here with Python's zipfile (directory cut,
// a member cut short, a deflated member), each against zipfile's reading of
// the intact archive. What a salvaged message's attachments read is checked
// through the evidence source (the context's salvaged-archive test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "pst/ndb/layout.hpp"
#include "src/recovery_methods/olm_salvage.hpp"
#include "src/recovery_methods/tests/olm_zip_builder.hpp"

using namespace halvoren;
using namespace halvoren::recovery_methods;
namespace fs = std::filesystem;

namespace {

using Bytes = recovery_methods::testing::ZipBytes;
using recovery_methods::testing::cat;
using recovery_methods::testing::member;
using recovery_methods::testing::text;
using recovery_methods::testing::write_file;

// One complete element with no line break after it, so a carve that takes exactly the element's
// bytes has the same SHA-256 as this string. The subject inside is checked by value further down.
const std::string kXml =
    "<emails xml:space=\"preserve\" elementCount=\"1\"><email xml:space=\"preserve\">"
    "<OPFMessageCopySubject xml:space=\"preserve\">Carved one</OPFMessageCopySubject></email></emails>";

// Runs the carve over one file and closes the descriptor before looking at the outcome, so each
// call stands alone and a failing case leaks nothing into the next.
OlmSalvageResult salvage(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_GE(fd, 0);
  auto r = salvage_olm_members(fd, fs::file_size(p), p.string());
  ::close(fd);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  // A failed carve has been reported by the check above; the empty result lets the caller's own
  // comparisons run on without reading an error as a value.
  return r ? std::move(*r) : OlmSalvageResult{};
}

// What a carve found, boiled down to five numbers. The order of the fields matters: the tables
// below fill them by position, so {0, 1, 0, 1, 0} is one carved message and one member cut short.
struct Counts {
  std::size_t located = 0, carved = 0;
  std::uint64_t other = 0, cut = 0, unreadable = 0;
  // Compares all five fields, so a case fails on a count it did not expect as well as on one that
  // is missing.
  bool operator==(const Counts&) const = default;
};
// The last three numbers are copied from the result; the first two come from going through the
// messages, each adding to either carved or located by its flag.
Counts counts(const OlmSalvageResult& r) {
  Counts c{0, 0, r.other_members, r.cut_short, r.unreadable};
  for (const auto& m : r.messages) (m.carved ? c.carved : c.located)++;
  return c;
}
// gtest finds this by argument-dependent lookup and prints the counts by name when a comparison
// fails, instead of the raw bytes of the struct.
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{located " << c.located << ", carved " << c.carved << ", other " << c.other << ", cut " << c.cut
      << ", unreadable " << c.unreadable << "}";
}

}  // namespace

// Only the part after the last slash counts, with case significant and the ending exact. Digits
// are not required (message_.xml passes), and a trailing slash leaves an empty last part, which
// fails.
TEST(OlmSalvage, MessageNamesAreTheirLastPart) {
  for (const auto& [name, yes] : std::vector<std::pair<std::string, bool>>{{"Accounts/x/message_00042.xml", true},
                                                                           {"message_00042.xml", true},
                                                                           {"message_00042.xml.bak", false},
                                                                           {"Message_1.xml", false},
                                                                           {"a/message_.xml", true},
                                                                           {"message_", false},
                                                                           {"a/message_1.xml/", false}})
    EXPECT_EQ(is_olm_message_name(name), yes) << name;
}

TEST(OlmSalvage, LocalHeadersAndCarvedElementsAreCountedAsTheyAre) {
  halvoren::testing::TempDir tmp;
  // 20 bytes are the 2-byte id, the 2-byte length and two 8-byte sizes. The length field says 16
  // because it leaves out its own 4-byte header.
  Bytes zip64_300(20);  // id 1, 16 bytes: uncompressed then compressed size
  ndb::put16(zip64_300.data(), 1);
  ndb::put16(zip64_300.data() + 2, 16);
  ndb::put64(zip64_300.data() + 4, 300ull << 20);
  ndb::put64(zip64_300.data() + 12, 300ull << 20);
  const std::string xml2 = "<emails><email><OPFMessageCopySubject>Second</OPFMessageCopySubject></email></emails>";
  // One file's bytes and the counts they must give. A single member may add to two counts: the
  // stored one with a wrong CRC-32 is unreadable as a member, yet its element is carved from the
  // same bytes.
  struct Case {
    std::string name;
    Bytes bytes;
    Counts want;
  } cases[] = {
      {"an empty file", {}, {}},
      {"a stored message member", member("a/message_00001.xml", kXml), {1, 0, 0, 0, 0}},
      {"a deflated one", member("a/message_00001.xml", "\x78\x9c\x01\x02 deflated bytes", 8), {0, 0, 0, 0, 1}},
      {"a deflated one that inflates", recovery_methods::testing::deflated("a/message_00001.xml", kXml), {1, 0, 0, 0, 0}},
      // Its text is still there to carve.
      {"a stored one whose CRC-32 is wrong", member("a/message_00001.xml", kXml, 0, {}, {}, 0, {}, 0x1234u),
       {0, 1, 0, 0, 1}},
      {"another member", member("a/Categories.xml", "<categories/>"), {0, 0, 1, 0, 0}},
      {"a name of 4,096 bytes", member(std::string(4096, 'n'), "x"), {0, 0, 1, 0, 0}},
      {"a name length of 4,097", member(std::string(4097, 'n'), "x", 0, {}, {}, 0, 4097), {0, 0, 0, 0, 0}},
      {"a ZIP64 size of 300 MiB", member("a/message_00002.xml", "x", 0, 0xFFFFFFFFu, zip64_300), {0, 0, 0, 0, 0}},
      // Passed over in the first pass; its element is carved in the second.
      {"sizes in a data descriptor", member("a/message_00003.xml", kXml, 0, {}, {}, 8), {0, 1, 0, 0, 0}},
      {"a member cut short, its element closed", cat({member("a/message_00004.xml", kXml + "\n", 0, 4000)}),
       {0, 1, 0, 1, 0}},
      {"two elements outside any member", text("junk" + kXml + "more" + xml2), {0, 2, 0, 0, 0}},
      {"an element that gives no message", text("<emails>not xml</emails>"), {0, 0, 0, 0, 1}},
      {"an unclosed element", text("<emails><email>"), {0, 0, 0, 0, 0}},
  };
  // Each case overwrites the same t.olm. The file is truncated on opening, so no bytes of a longer
  // earlier case are left behind the new ones.
  for (const Case& c : cases) {
    const auto r = salvage(write_file(tmp.path(), "t.olm", c.bytes));
    EXPECT_EQ(counts(r), c.want) << c.name;
  }
  // In file order, with the bytes parsed hashed.
  const Bytes two = text("junk" + kXml + "more" + xml2);
  const auto r = salvage(write_file(tmp.path(), "two.olm", two));
  // Stops here on a wrong number, since the lines below index both messages.
  ASSERT_EQ(r.messages.size(), 2u);
  // The four bytes of "junk" come first, so the element starts at offset 4.
  EXPECT_EQ(r.messages[0].offset, 4u);
  EXPECT_EQ(r.messages[0].message.subject, "Carved one");
  EXPECT_EQ(r.messages[0].sha256, integrity::sha256_hex(std::string_view(kXml)));
  EXPECT_EQ(r.messages[1].message.subject, "Second");
  // An element found outside any member has no name to report.
  EXPECT_FALSE(r.messages[1].member_name);
}

// Damaged copies of the real archive, made by Python's zipfile from the
// intact one, against zipfile's own reading of it.
TEST(OlmSalvage, DamagedCopiesOfTheSampleArchive) {
  const auto samples = halvoren::testing::samples_dir();
  const fs::path olm = samples ? *samples / "olm/aspose/SampleOLM.olm" : fs::path();
  // A missing sample skips the test. The samples directory is tested first, as the path is empty
  // without it.
  if (!samples || !fs::exists(olm)) GTEST_SKIP() << "olm/aspose/SampleOLM.olm is not in the samples";
  halvoren::testing::TempDir tmp;
  const fs::path script = tmp.path() / "copies.py";
  // The stream is a temporary that closes at the end of this statement, so the whole script is on
  // disk before Python is started.
  std::ofstream(script) << R"(import zipfile, hashlib, sys, warnings
warnings.simplefilter("ignore")
src, out = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(src)
msgs = [i for i in z.infolist() if i.filename.split('/')[-1].startswith('message_') and i.filename.endswith('.xml')]
with open(out + '/members.txt', 'w') as f:
    for i in msgs:
        f.write('%s\t%s\n' % (i.filename, hashlib.sha256(z.read(i)).hexdigest()))
data = open(src, 'rb').read()
open(out + '/dircut.olm', 'wb').write(data[:z.start_dir])
# the last message member: its size one byte past the end of the directory-cut copy
# (cut short, its element closed), and the copy cut in the middle of it
last = max(msgs, key=lambda i: i.header_offset)
h = last.header_offset
cut = bytearray(data[:z.start_dir])
name_len = int.from_bytes(cut[h + 26:h + 28], 'little')
extra_len = int.from_bytes(cut[h + 28:h + 30], 'little')
size = last.compress_size
end = h + 30 + name_len + extra_len + size
if int.from_bytes(cut[h + 18:h + 22], 'little') == 0xFFFFFFFF:
    # the size is in the ZIP64 record of the extra field
    at = h + 30 + name_len
    while at + 4 <= h + 30 + name_len + extra_len:
        rid = int.from_bytes(cut[at:at + 2], 'little'); rlen = int.from_bytes(cut[at + 2:at + 4], 'little')
        if rid == 1:
            off = at + 4 + (8 if int.from_bytes(cut[h + 22:h + 26], 'little') == 0xFFFFFFFF else 0)
            cut[off:off + 8] = (size + 1).to_bytes(8, 'little')
            break
        at += 4 + rlen
else:
    cut[h + 18:h + 22] = (size + 1).to_bytes(4, 'little')
open(out + '/membercut.olm', 'wb').write(bytes(cut[:end]))
open(out + '/midcut.olm', 'wb').write(data[:end - size // 2])
with open(out + '/membercut.txt', 'w') as f: f.write(last.filename)
# the first message member deflated, the directory cut
first = min(msgs, key=lambda i: i.header_offset)
w = zipfile.ZipFile(out + '/deflated-full.olm', 'w')
for i in z.infolist():
    w.writestr(i, z.read(i), compress_type=zipfile.ZIP_DEFLATED if i.filename == first.filename else zipfile.ZIP_STORED)
w.close()
d = zipfile.ZipFile(out + '/deflated-full.olm')
open(out + '/deflated.olm', 'wb').write(open(out + '/deflated-full.olm', 'rb').read()[:d.start_dir])
)";
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + olm.string() + "' '" + tmp.path().string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::map<std::string, std::string> peer;  // member name -> SHA-256 of its bytes
  {
    std::ifstream in(tmp.path() / "members.txt");
    // Each line is a name, a tab and a hash, split at the first tab.
    for (std::string line; std::getline(in, line);) peer[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
  }
  // Fixes the number of message members in the sample, on which the 22 and 21 + 1 below rest. Two
  // members of one name would merge in the map and fail here.
  ASSERT_EQ(peer.size(), 22u);

  const auto dircut = salvage(tmp.path() / "dircut.olm");
  // The count of other members is compared with itself, so any number passes; the other four are
  // fixed.
  EXPECT_EQ(counts(dircut), (Counts{22, 0, dircut.other_members, 0, 0}));
  std::map<std::string, std::string> ours;
  // A message without a name would land under the empty key and make the maps differ.
  for (const auto& m : dircut.messages) ours[m.member_name.value_or("")] = m.sha256;
  EXPECT_EQ(ours, peer);
  // Offsets must rise strictly, so no member is reported twice.
  for (std::size_t i = 1; i < dircut.messages.size(); ++i)
    EXPECT_LT(dircut.messages[i - 1].offset, dircut.messages[i].offset);

  std::string cut_name;
  // The name was written without a line break; getline still gives it whole at the end of the
  // file.
  std::getline(std::ifstream(tmp.path() / "membercut.txt"), cut_name);
  const auto membercut = salvage(tmp.path() / "membercut.olm");
  // The file ends where the member's data ends but its header claims one byte more, so the member
  // counts as cut short while its closing tag is still there to carve.
  EXPECT_EQ(membercut.cut_short, 1u);
  ASSERT_FALSE(membercut.messages.empty());
  // The script cut the member with the highest header offset, and messages come in file order, so
  // its element must be the last one.
  EXPECT_TRUE(membercut.messages.back().carved);
  EXPECT_EQ(counts(membercut).located, 21u);
  EXPECT_EQ(counts(membercut).carved, 1u);
  // The carved element is the cut member's whole text.
  EXPECT_EQ(membercut.messages.back().sha256, peer.at(cut_name));

  // Cut in the middle of that member: cut short, its element not closed.
  const auto midcut = salvage(tmp.path() / "midcut.olm");
  EXPECT_EQ(midcut.cut_short, 1u);
  // The 21 members before the cut are untouched; the last one has lost the second half of its
  // data.
  EXPECT_EQ(counts(midcut).located, 21u);
  EXPECT_EQ(counts(midcut).carved, 0u);

  // A deflated member is inflated and checked against its CRC-32.
  const auto deflated = salvage(tmp.path() / "deflated.olm");
  EXPECT_EQ(deflated.unreadable, 0u);
  // 21 stored members and the one deflated.
  EXPECT_EQ(counts(deflated).located, 22u);
  EXPECT_EQ(counts(deflated).carved, 0u);
  std::map<std::string, std::string> inflated;
  for (const auto& m : deflated.messages) inflated[m.member_name.value_or("")] = m.sha256;
  // The hashes match those of the intact archive, so a deflated member is hashed after inflating,
  // not as stored.
  EXPECT_EQ(inflated, peer);
}
