// Hits exported as numbered EML files: the name and cell rules, and an
// export of a writer-built store read back by sha256sum and Python's email
// package; a message that is gone gives a NOT EXPORTED row at its number,
// a stop keeps exactly the files written, a second export into the folder
// replaces the files and the manifest of the first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "lib/platform/channel.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/archive_search/hit_export.hpp"

namespace halvoren::archive_search {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Store {
  fs::path path;
  std::vector<std::uint32_t> nodes;
};
Store write_store(const fs::path& dir) {
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  Store s;
  const char* subjects[] = {"Re: a/b?", "Budget, \"final\"", "=cmd|' /C calc'!A0", "", "plain"};
  for (int i = 0; i < 5; ++i) {
    writer::MessageSpec m;
    m.subject = subjects[i];
    m.sender_name = "Alice Example";
    m.sender_email = "alice@example.com";
    m.display_to = "Carol Target";
    m.body_text = "Body " + std::to_string(i);
    m.delivery_time = 133000000000000000ull + static_cast<std::uint64_t>(i) * 36000000000ull;
    s.nodes.push_back(store.message(inbox, m));
  }
  s.path = dir / "hits.pst";
  store.save(s.path);
  return s;
}

browser::StoreOpener opener_of(const fs::path& p) {
  return [p] { return browser::open_pst_store(p); };
}

struct ExportRun {
  std::expected<HitFilesResult, std::string> result;
  std::uint64_t progress_events = 0;
};
ExportRun export_into(const Store& s, const std::vector<HitExportItem>& items, const fs::path& out) {
  auto [tx, rx] = platform::make_channel<ExportEvent>();
  platform::CancelFlag cancel;
  std::atomic<std::uint64_t> progress{0};
  ExportRun r;
  r.result = export_hits_as_files(opener_of(s.path), items, out, ExportContext{cancel, progress, tx});
  while (true) {
    auto v = rx.try_recv();
    if (!v.has_value()) break;
    if (std::holds_alternative<ExportProgress>(*v.value)) ++r.progress_events;
  }
  return r;
}

}  // namespace

TEST(HitExportNames, StemsAndNumbers) {
  struct Case {
    std::uint64_t index;
    std::string subject;
    std::string name;
  };
  const Case cases[] = {
      {1, "Re: a/b?", "0001 - Re_ a_b_.eml"},
      {3, "", "0003 - (no subject).eml"},
      {10000, "x", "10000 - x.eml"},
      {7, "  two   spaces\tand tab  ", "0007 - two spaces_and tab.eml"},
      {2, "q\"*<>|\\", "0002 - q______.eml"},
      {5, std::string(100, 'a'), "0005 - " + std::string(80, 'a') + ".eml"},
  };
  for (const auto& c : cases) EXPECT_EQ(hit_file_name(c.index, c.subject), c.name) << c.subject;
}

TEST(HitExportNames, ManifestCells) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@x", "'@x"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=a,b", "\"'=a,b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_cell(c.in), c.out) << c.in;
}

TEST(HitExport, FilesManifestAndSidecarsReadBackByThePeers) {
  halvoren::testing::TempDir dir;
  const Store s = write_store(dir.path());
  // Item 3 names a message that is not in the archive.
  std::vector<HitExportItem> items = {{"Inbox", s.nodes[0], "Re: a/b?"},
                                      {"Inbox", s.nodes[1], ""},
                                      {"Inbox", 0x7FFFFFE4u, "gone"},
                                      {"Inbox", s.nodes[2], ""},
                                      {"Inbox", s.nodes[3], ""}};
  const fs::path out = dir.path() / "out";
  const ExportRun r = export_into(s, items, out);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->written, 4u);
  EXPECT_EQ(r.result->not_exported, 1u);
  EXPECT_EQ(r.progress_events, 4u);
  const std::string manifest = read_all(out / "manifest.csv");
  EXPECT_EQ(manifest.find('\r'), std::string::npos);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = manifest.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(manifest.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "index,folder,subject,from,date,filename,sha256,bytes");
  EXPECT_TRUE(lines[1].starts_with("1,Inbox,Re: a/b?,Alice Example <alice@example.com>,2022-06-18T")) << lines[1];
  EXPECT_NE(lines[1].find(",0001 - Re_ a_b_.eml,"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("2,Inbox,\"Budget, \"\"final\"\"\",")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("3,Inbox,*** NOT EXPORTED - message 0x7FFFFFE4 ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(",,,,0")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("4,Inbox,'=cmd|' /C calc'!A0,")) << lines[4];
  EXPECT_NE(lines[5].find(",0005 - (no subject).eml,"), std::string::npos) << lines[5];
  EXPECT_FALSE(fs::exists(out / "0003 - gone.eml"));
  // The peers: every sidecar verifies, every file parses with its subject.
  const std::string check = "cd '" + out.string() + "' && /usr/bin/sha256sum -c --quiet *.sha256";
  EXPECT_EQ(std::system(check.c_str()), 0);
  const fs::path script = dir.path() / "subjects.py";
  {
    std::ofstream py(script);
    py << "import email, email.policy, glob, sys\n"
          "for p in sorted(glob.glob(sys.argv[1] + '/*.eml')):\n"
          "    m = email.message_from_binary_file(open(p, 'rb'), policy=email.policy.default)\n"
          "    print(p.rsplit('/', 1)[1] + '\\t' + str(m['subject'] or ''))\n";
  }
  const fs::path listing = dir.path() / "subjects.txt";
  ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + out.string() + "' > '" + listing.string() + "'").c_str()), 0);
  EXPECT_EQ(read_all(listing), "0001 - Re_ a_b_.eml\tRe: a/b?\n"
                               "0002 - Budget, _final_.eml\tBudget, \"final\"\n"
                               "0004 - =cmd_' _C calc'!A0.eml\t=cmd|' /C calc'!A0\n"
                               "0005 - (no subject).eml\t\n");
}

TEST(HitExport, AStopBeforeTheFirstItemAndASecondExportIntoTheFolderReplacingTheFirst) {
  halvoren::testing::TempDir dir;
  const Store s = write_store(dir.path());
  std::vector<HitExportItem> items;
  for (auto n : s.nodes) items.push_back({"Inbox", n, ""});
  const fs::path out = dir.path() / "out";
  // A stop seen before the first item: nothing but the header.
  {
    auto [tx, rx] = platform::make_channel<ExportEvent>();
    platform::CancelFlag cancel;
    cancel.cancel();
    std::atomic<std::uint64_t> progress{0};
    auto r = export_hits_as_files(opener_of(s.path), items, out, ExportContext{cancel, progress, tx});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->written, 0u);
    EXPECT_EQ(read_all(out / "manifest.csv"), "index,folder,subject,from,date,filename,sha256,bytes\n");
  }
  // Three of five, then all five into the same folder.
  const ExportRun three = export_into(s, std::vector<HitExportItem>(items.begin(), items.begin() + 3), out);
  ASSERT_TRUE(three.result);
  EXPECT_EQ(three.result->written, 3u);
  const std::string first_manifest = read_all(out / "manifest.csv");
  EXPECT_EQ(std::count(first_manifest.begin(), first_manifest.end(), '\n'), 4);
  const ExportRun all = export_into(s, items, out);
  ASSERT_TRUE(all.result);
  EXPECT_EQ(all.result->written, 5u);
  const std::string second = read_all(out / "manifest.csv");
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 6);
  std::size_t emls = 0, temps = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".eml") ++emls;
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++temps;
  }
  EXPECT_EQ(emls, 5u);
  EXPECT_EQ(temps, 0u);
}

TEST(HitExport, AnArchiveThatDoesNotOpenIsAnErrorAndWritesNoManifest) {
  halvoren::testing::TempDir dir;
  const fs::path bogus = dir.path() / "not.pst";
  std::ofstream(bogus) << "not a store";
  auto [tx, rx] = platform::make_channel<ExportEvent>();
  platform::CancelFlag cancel;
  std::atomic<std::uint64_t> progress{0};
  auto r = export_hits_as_files([bogus] { return browser::open_pst_store(bogus); }, {{"Inbox", 1, "x"}},
                                dir.path() / "out", ExportContext{cancel, progress, tx});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("open archive: ")) << r.error();
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "manifest.csv"));
}

}  // namespace halvoren::archive_search
