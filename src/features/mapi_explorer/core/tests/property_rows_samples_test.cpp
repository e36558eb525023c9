// The explorer's rows of every message of sample archives, read the way
// the window reads them (the message's stored properties from a source of
// the open evidence, then `mapi_property_rows`), against pypff's record
// set of the same message: every property it lists (named ones too) and no
// other, and the same Int32 and text values.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/features/mapi_explorer/core/property_rows.hpp"
#include "lib/testing/pypff_record_set.hpp"
#include "src/evidence/model/pst_store.hpp"

namespace fs = std::filesystem;
using namespace halvoren;

namespace {

// node id -> {"ids": [...], "values": {id: text}} of every message pypff lists.
std::optional<nlohmann::json> pypff_record_sets(const fs::path& archive, const std::vector<std::uint16_t>& known) {
  const std::string script = std::string(halvoren::testing::kPypffRecordSet) + R"PY(
import sys, json
try:
    import pypff
except ImportError:
    print(json.dumps(None)); sys.exit(0)
f = pypff.file(); f.open(sys.argv[1])
known = known_ids(sys.argv[2])
out = {}
def walk(folder):
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        if m.number_of_record_sets == 0: continue
        out[str(m.identifier)] = record_set(m, known)
    for i in range(folder.number_of_sub_folders):
        walk(folder.get_sub_folder(i))
walk(f.get_root_folder())
print(json.dumps(out))
)PY";
  std::string ids = known.empty() ? "all" : "";
  for (auto id : known) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  return halvoren::testing::python_json(script, {archive.string(), ids});
}

}  // namespace

TEST(PropertyRowsSamples, EveryMessageOfSampleArchivesMatchesPypff) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  // Every property pypff lists, the known tags and all others.
  const std::vector<std::uint16_t> known;
  std::size_t messages = 0, values = 0;
  for (const char* rel : {"pst/npm-pst-extractor/enron.pst", "pst/tika/testPST.pst", "pst/aspose/Outlook.pst",
                          "pst/aspose/passwordprotectedPST.pst", "ost/aspose/SampleOstFile.ost"}) {
    const fs::path archive = *dir / rel;
    if (!fs::exists(archive)) continue;
    SCOPED_TRACE(rel);
    const auto peer = pypff_record_sets(archive, known);
    if (!peer || peer->is_null()) GTEST_SKIP() << "python3 with pypff is not available";
    const auto snap = halvoren::testing::EvidenceSnapshot::take(archive);
    auto source = evidence::open_store_source([archive] { return browser::open_pst_store(archive); });
    ASSERT_TRUE(source);
    std::size_t here = 0;
    const platform::CancelFlag cancel;
    evidence::walk_messages(**source, [&](std::size_t, const evidence::SourceRow& row) {
      const std::string key = std::to_string(row.id);
      if (!peer->contains(key)) return;
      SCOPED_TRACE(key + " " + row.subject);
      auto props = (*source)->message_properties(row.id);
      ASSERT_TRUE(props) << "the message's properties were not read";
      const auto names = (*source)->named_property_names();
      const auto rows = mapi_explorer::mapi_property_rows(*props, evidence::EvidenceSource::text_codepage(*props),
                                                          names ? &*names : nullptr);
      const auto& want = (*peer)[key];
      std::vector<int> ids;
      for (const auto& r : rows) ids.push_back(r.property_id);
      EXPECT_EQ(ids, want["ids"].get<std::vector<int>>());
      for (const auto& r : rows) {
        const std::string id = std::to_string(r.property_id);
        if (!want["values"].contains(id)) continue;
        EXPECT_EQ(r.value_text, want["values"][id].get<std::string>()) << mapi_explorer::id_text(r.property_id);
        ++values;
      }
      ++here;
    }, cancel, evidence::WalkFrom::Root);
    EXPECT_EQ(here, peer->size()) << "messages pypff lists that the walk did not reach";
    messages += here;
    snap.expect_unchanged();
  }
  EXPECT_GT(messages, 100u);
  EXPECT_GT(values, 1000u);
  std::cout << messages << " messages, " << values << " Int32 and text values compared\n";
}
