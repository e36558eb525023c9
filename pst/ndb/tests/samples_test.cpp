// Every PST and OST sample written by other programs: each opens and reads
// completely, or fails with the error its damage explains.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "lib/testing/testing.hpp"
#include "pst/ndb/ndb.hpp"

namespace halvoren::ndb {
namespace {

enum class Outcome {
  Reads,           // header, both B-trees, every node's blocks and sub-nodes
  HeaderRefused,   // open fails with the NdbError given
  TooShort,        // open fails with the end-of-data error
  PagesNotReadable // header passes; the first B-tree page fails (4 KB-page OST)
};

struct SampleCase {
  const char* path;
  Outcome outcome;
  PstFormat format = PstFormat::Unicode;
  std::uint16_t client = kMagicClientPst;
  std::size_t nodes = 0;
  std::size_t blocks = 0;
  NdbErrorKind error = NdbErrorKind::InvalidNodeIdType;
  std::uint64_t value = 0;
};

constexpr auto U = PstFormat::Unicode;
constexpr auto A = PstFormat::Ansi;

const SampleCase kSamples[] = {
    // A real Outlook OST of the 512-byte page layout: client magic "SO", wVerClient 12.
    {"ost/aspose/SampleOstFile.ost", Outcome::Reads, U, kMagicClientOst, 393, 1140},
    {"ost/aspose/test.ost", Outcome::Reads, U, kMagicClientPst, 73, 65},
    // The newer layout with 4 KB pages (wVer 36), compressed blocks.
    {"ost/npm-pst-extractor/mtnman1965@outlook.com.ost", Outcome::Reads, U, kMagicClientOst, 663, 1218},
    {"ost/npm-pst-extractor/pstextractortest@outlook.com.ost", Outcome::Reads, U, kMagicClientOst, 571, 1469},
    {"pst/aspose/MapiNoteToPST_out.pst", Outcome::Reads, U, kMagicClientPst, 37, 29},
    {"pst/aspose/Outlook-1.2MB.pst", Outcome::Reads, U, kMagicClientPst, 148, 441},
    {"pst/aspose/Outlook.pst", Outcome::Reads, U, kMagicClientPst, 160, 448},
    {"pst/aspose/Outlook_part2.pst", Outcome::Reads, U, kMagicClientPst, 81, 93},
    {"pst/aspose/Personal folders_part0.pst", Outcome::Reads, U, kMagicClientPst, 37, 160},
    {"pst/aspose/PersonalStorageFile1.pst", Outcome::Reads, U, kMagicClientPst, 127, 122},
    {"pst/aspose/SampleContacts.pst", Outcome::Reads, U, kMagicClientPst, 40, 32},
    // Damaged: the stored partial header CRC does not match.
    {"pst/aspose/damaged/AddingBulkMessagesWithImprovedPerformance.pst", Outcome::HeaderRefused, U, 0, 0, 0,
     NdbErrorKind::InvalidNdbHeaderPartialCrc, 0x424C6DB2},
    // Damaged: the ROOT's B-tree BREFs carry bids one lower than the pages'
    // own. Page trailer bids are not compared with the BREF, so the file
    // reads like its undamaged sibling.
    {"pst/aspose/damaged/Outlook-noroot.pst", Outcome::Reads, U, kMagicClientPst, 148, 441},
    {"pst/aspose/not-a-pst/Outlook1.pst", Outcome::HeaderRefused, U, 0, 0, 0, NdbErrorKind::InvalidNdbHeaderMagicValue,
     0x6D6F7246},
    {"pst/aspose/passwordprotectedPST.pst", Outcome::Reads, U, kMagicClientPst, 73, 248},
    {"pst/go-pst/32-bit.pst", Outcome::Reads, A, kMagicClientPst, 34, 26},
    {"pst/hiraoka-pst-extractor/contacts.pst", Outcome::Reads, U, kMagicClientPst, 57, 46},
    {"pst/hiraoka-pst-extractor/contacts97-2002.pst", Outcome::Reads, A, kMagicClientPst, 56, 45},
    {"pst/ingest-file/testPST.pst", Outcome::Reads, U, kMagicClientPst, 48, 90},
    {"pst/java-libpst/dist-list-2014.pst", Outcome::Reads, U, kMagicClientPst, 120, 123},
    {"pst/java-libpst/dist-list.pst", Outcome::Reads, U, kMagicClientPst, 128, 155},
    {"pst/java-libpst/passworded.pst", Outcome::Reads, U, kMagicClientPst, 130, 138},
    {"pst/npm-pst-extractor/enron.pst", Outcome::Reads, U, kMagicClientPst, 125, 2274},
    {"pst/pstreader/not-a-pst-file.txt", Outcome::HeaderRefused, U, 0, 0, 0, NdbErrorKind::InvalidNdbHeaderMagicValue,
     0x73696854},
    {"pst/pstreader/truncated-in-header.bin", Outcome::TooShort},
    {"pst/pstsdk/sample1.pst", Outcome::Reads, U, kMagicClientPst, 52, 61},
    {"pst/pstsdk/sample2.pst", Outcome::Reads, A, kMagicClientPst, 52, 60},
    {"pst/pstsdk/submessage.pst", Outcome::Reads, U, kMagicClientPst, 47, 50},
    {"pst/pstsdk/test_ansi.pst", Outcome::Reads, A, kMagicClientPst, 47, 38},
    {"pst/pstsdk/test_unicode.pst", Outcome::Reads, U, kMagicClientPst, 48, 41},
    {"pst/ruby-msg/200 recipients.pst", Outcome::Reads, U, kMagicClientPst, 44, 67},
    {"pst/ruby-msg/attachAndInline.pst", Outcome::Reads, U, kMagicClientPst, 44, 47},
    {"pst/ruby-msg/msgInMsg.pst", Outcome::Reads, U, kMagicClientPst, 44, 51},
    {"pst/tika/testPST.pst", Outcome::Reads, U, kMagicClientPst, 61, 118},
    {"pst/tika/testPST_variousBodyTypes.pst", Outcome::Reads, U, kMagicClientPst, 55, 71},
};

// Reads a block by its BBT entry: data and data-tree blocks with the block
// reader, sub-node tree blocks (btype 0x02) with the sub-node reader.
IoResult<void> read_any_block(PstFile& file, const BlockBTreeEntry& e) {
  auto block = file.read_block_at(e);
  if (block) return {};
  const NdbError* n = block.error().ndb_error();
  if (!n || n->kind != NdbErrorKind::InvalidInternalBlockType || n->value != 0x02) return std::unexpected(block.error());
  auto guard = file.lock_stream();
  if (!guard) return std::unexpected(guard.error());
  auto sub = read_sub_node_block(file.layout(), guard->stream(), e);
  if (!sub) return std::unexpected(sub.error());
  return {};
}

// Every block of a node: its data tree, and each sub-node's data tree and
// nested sub-node tree.
IoResult<void> read_node(PstFile& file, std::uint64_t bid_data, std::optional<std::uint64_t> bid_sub, int depth = 0) {
  if (bid_data != 0)
    if (auto d = file.read_data_blocks(bid_data); !d) return std::unexpected(d.error());
  if (!bid_sub) return {};
  auto subs = file.read_sub_nodes(*bid_sub);
  if (!subs) return std::unexpected(subs.error());
  for (const auto& s : *subs) {
    if (depth > 8) return std::unexpected(IoError(IoErrorKind::InvalidData, "sub-node trees nest too deep"));
    if (auto r = read_node(file, s.bid_data, s.bid_sub, depth + 1); !r) return r;
    if (auto found = file.find_sub_node(*bid_sub, s.node_id()); !found) return std::unexpected(found.error());
  }
  return {};
}

TEST(SampleArchives, EveryFileIsListed) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::set<std::string> listed;
  for (const auto& c : kSamples) listed.insert(c.path);
  for (const char* sub : {"pst", "ost"})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*dir / sub)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".pst" && ext != ".ost")) continue;
      const auto rel = std::filesystem::relative(entry.path(), *dir).generic_string();
      EXPECT_TRUE(listed.contains(rel)) << rel << " has no expected outcome in the table";
    }
}

TEST(SampleArchives, OpenAndReadOrFailAsTheirDamageExplains) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  for (const auto& c : kSamples) {
    SCOPED_TRACE(c.path);
    const auto path = *dir / c.path;
    ASSERT_TRUE(std::filesystem::exists(path));
    const auto snapshot = halvoren::testing::EvidenceSnapshot::take(path);
    {
      auto opened = open_pst_file(path);
      switch (c.outcome) {
        case Outcome::HeaderRefused: {
          ASSERT_FALSE(opened);
          ASSERT_NE(opened.error().ndb_error(), nullptr) << opened.error().debug();
          EXPECT_EQ(opened.error().ndb_error()->kind, c.error);
          EXPECT_EQ(opened.error().ndb_error()->value, c.value);
          break;
        }
        case Outcome::TooShort:
          ASSERT_FALSE(opened);
          EXPECT_EQ(opened.error().kind(), IoErrorKind::UnexpectedEof);
          break;
        case Outcome::PagesNotReadable: {
          ASSERT_TRUE(opened) << opened.error().message();
          PstFile& f = **opened;
          EXPECT_EQ(f.version(), 36);
          EXPECT_EQ(f.client_magic(), c.client);
          auto node = f.find_node(kNidMessageStore);
          ASSERT_FALSE(node);
          ASSERT_NE(node.error().ndb_error(), nullptr) << node.error().debug();
          EXPECT_EQ(node.error().ndb_error()->kind, c.error);
          EXPECT_EQ(node.error().ndb_error()->value, c.value);
          break;
        }
        case Outcome::Reads: {
          ASSERT_TRUE(opened) << opened.error().message();
          PstFile& f = **opened;
          EXPECT_EQ(f.format(), c.format);
          EXPECT_EQ(f.client_magic(), c.client);
          std::vector<NodeBTreeEntry> nodes;
          std::vector<BlockBTreeEntry> blocks;
          auto survey = f.walk_btrees(
              [&](const NodeBTreeEntry& n) -> IoResult<void> {
                nodes.push_back(n);
                return {};
              },
              [&](const BlockBTreeEntry& b) -> IoResult<void> {
                blocks.push_back(b);
                return {};
              });
          ASSERT_TRUE(survey) << survey.error().message();
          EXPECT_EQ(nodes.size(), c.nodes);
          EXPECT_EQ(blocks.size(), c.blocks);
          EXPECT_EQ(survey->node_tree.pages_repeated + survey->block_tree.pages_repeated, 0u);
          std::size_t failures = 0;
          for (const auto& n : nodes) {
            auto found = f.find_node(n.nid);
            if (!found || *found != n) ++failures;
            if (auto r = read_node(f, n.bid_data, n.bid_sub); !r) {
              ++failures;
              ADD_FAILURE() << n.nid.debug() << ": " << r.error().message();
            }
          }
          for (const auto& b : blocks)
            if (auto r = read_any_block(f, b); !r) {
              ++failures;
              ADD_FAILURE() << "block 0x" << std::hex << b.bref.bid << ": " << r.error().message();
            }
          EXPECT_EQ(failures, 0u);
          // The message store's data is a heap-on-node: decoded, its
          // signature byte 0xEC stands at offset 2.
          auto store = f.find_node(kNidMessageStore);
          ASSERT_TRUE(store) << store.error().message();
          auto data = f.read_data_blocks(store->bid_data);
          ASSERT_TRUE(data) << data.error().message();
          ASSERT_FALSE(data->empty());
          ASSERT_GE(data->front().data.size(), 3u);
          EXPECT_EQ(data->front().data[2], 0xEC);
          break;
        }
      }
    }
    snapshot.expect_unchanged();
  }
}

}  // namespace
}  // namespace halvoren::ndb
