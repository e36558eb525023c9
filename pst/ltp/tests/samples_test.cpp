// Every property context and table context of the sample archives opens,
// or fails with the error listed for that file.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "pst/ltp/prop_context.hpp"
#include "pst/ltp/pst_node_source.hpp"
#include "pst/ltp/table_context.hpp"
#include "pst/ltp/tests/paged_table_check.hpp"

namespace halvoren::ltp {
namespace {

namespace fs = std::filesystem;

struct SampleNode {
  std::uint32_t node_id = 0;
  NodeIdType type = NodeIdType::HeapNode;
  std::shared_ptr<NodeSource> source;
};

bool is_property_node(NodeIdType t);
bool is_table_node(NodeIdType t);

NodeIdType type_of(std::uint32_t nid) {
  return node_id_type_of(nid).value_or(NodeIdType::ListsTablesProperties);
}

// The nodes of one archive whose contexts are checked: folders, messages,
// attachments (as sub-nodes of their message) and hierarchy, contents,
// associated contents, recipient and attachment tables. Nothing when the
// file does not open or its node B-tree cannot be walked.
std::optional<std::vector<SampleNode>> sample_nodes(const fs::path& path) {
  auto file = ndb::open_pst_file(path);
  if (!file) return std::nullopt;
  // The walk holds the file's lock: collect the entries, read after it.
  std::vector<ndb::NodeBTreeEntry> entries;
  auto walked = (*file)->walk_btrees(
      [&](const ndb::NodeBTreeEntry& e) -> ndb::IoResult<void> {
        entries.push_back(e);
        return {};
      },
      [](const ndb::BlockBTreeEntry&) -> ndb::IoResult<void> { return {}; });
  std::vector<SampleNode> out;
  for (const auto& e : entries) {
    const NodeIdType t = type_of(e.nid.value);
    auto source = PstNodeSource::from_entry(*file, e);
    if (is_property_node(t) || is_table_node(t)) out.push_back({e.nid.value, t, source});
    if (t != NodeIdType::NormalMessage && t != NodeIdType::AssociatedMessage) continue;
    auto subs = source->sub_node_entries();
    if (!subs) continue;  // the message's own property context is checked above
    for (const auto& sub : *subs) {
      const NodeIdType st = type_of(sub.node_id().value);
      if (st == NodeIdType::Attachment || st == NodeIdType::RecipientTable ||
          st == NodeIdType::AttachmentTable)
        out.push_back({sub.node_id().value, st, PstNodeSource::from_entry(*file, sub)});
    }
  }
  if (!walked) return std::nullopt;
  return out;
}

bool is_property_node(NodeIdType t) {
  return t == NodeIdType::NormalFolder || t == NodeIdType::NormalMessage ||
         t == NodeIdType::AssociatedMessage || t == NodeIdType::Attachment;
}

bool is_table_node(NodeIdType t) {
  return t == NodeIdType::HierarchyTable || t == NodeIdType::ContentsTable ||
         t == NodeIdType::AssociatedContentsTable || t == NodeIdType::RecipientTable ||
         t == NodeIdType::AttachmentTable;
}

// File (relative to samples/pst) -> error text its damage explains, for the
// archives whose contexts do not all open.
const std::map<std::string, std::string> kExpectedFailures = {};

TEST(Samples, EveryContextOpens) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  ASSERT_TRUE(sample_nodes(*dir / "pst" / "pstsdk" / "sample1.pst")) << "a known-good sample must open";
  for (const auto& entry : fs::recursive_directory_iterator(*dir / "pst")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".pst") continue;
    const std::string name = fs::relative(entry.path(), *dir / "pst").string();
    SCOPED_TRACE(name);
    auto snapshot = halvoren::testing::EvidenceSnapshot::take(entry.path());
    auto nodes = sample_nodes(entry.path());
    if (!nodes) continue;
    std::string first_failure;
    for (const auto& n : *nodes) {
      std::optional<IoError> err;
      if (is_property_node(n.type)) {
        auto map = read_node_properties(*n.source);
        if (!map) err = map.error();
      } else if (is_table_node(n.type)) {
        auto tc = read_table_context(n.source);
        if (!tc) {
          err = tc.error();
        } else {
          for (const auto& row : (*tc)->rows()) {
            auto cells = read_row_values(row, (*tc)->info());
            if (!cells) {
              err = cells.error();
              break;
            }
          }
        }
      }
      if (err && first_failure.empty()) first_failure = err->message();
      // A contents table read block by block, as a folder's rows are listed.
      if (n.type == NodeIdType::ContentsTable) testing::expect_paged_reads_as_whole(n.source);
    }
    auto expected = kExpectedFailures.find(name);
    if (expected == kExpectedFailures.end())
      EXPECT_EQ(first_failure, "") << "a context failed";
    else
      EXPECT_EQ(first_failure, expected->second);
    snapshot.expect_unchanged();
  }
}

}  // namespace
}  // namespace halvoren::ltp
