// Every file an export writes has its SHA-256 in the custody log, held
// against sha256sum of the file on disk, as one table over the export
// kinds: the MBOX with its report, its list of unexported messages and its
// verifiable container; the PST with its report; the EML files under their
// hash manifest.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "lib/integrity/custody_key.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/export/tests/export_test_support.hpp"

namespace halvoren::exports {
namespace {

namespace fs = std::filesystem;
using namespace exports::testing;

std::string sha256sum(const fs::path& p) {
  auto r = platform::run_process({"/usr/bin/sha256sum", {p.string()}, std::nullopt, true, true,
                                  std::chrono::milliseconds(60000), {}, {}});
  if (!r || r->exit_code != 0) return "sha256sum failed: " + p.string();
  return r->stdout_text.substr(0, 64);
}

// The files a custody line's hash words name: the word, and the file of it.
fs::path file_of(const std::string& action, const std::string& word, const fs::path& target,
                 const std::optional<fs::path>& manifest) {
  const auto beside = [&](std::string_view suffix) {
    fs::path p = target;
    p += suffix;
    return p;
  };
  if (action == "BUILD_VERIFIABLE_CONTAINER" && word == "sha256") return target;
  if (action == "EXPORT" && word == "output_sha256") return target;
  if (action == "EXPORT" && word == "report_sha256") return beside(".report.txt");
  if (action == "EXPORT" && word == "unexported_sha256") return beside(".unexported.csv");
  if (action == "EXPORT" && word == "manifest_sha256" && manifest) return *manifest;
  return {};
}

TEST(ExportOutputHashes, EveryFileWrittenHasItsSha256InCustody) {
  struct Case {
    const char* name;
    ExportFormat format;
    const char* destination;  // under the output folder
    bool container;
    std::size_t files_hashed;
  };
  for (const Case& c : {Case{"mbox", ExportFormat::Mbox, "case.mbox", true, 4},
                        Case{"pst", ExportFormat::Pst, "case.pst", false, 3},
                        Case{"eml", ExportFormat::Eml, "files", false, 1}}) {
    SCOPED_TRACE(c.name);
    halvoren::testing::TempDir dir;
    halvoren::testing::ScopedEnv appdata{"APPDATA", dir.path().string()};
    halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
    ASSERT_TRUE(integrity::load_or_create_custody_signing_key().has_value());
    evidence::CustodySink sink("0123456789abcdef", "examiner");
    const std::string key(64, 'e');
    ASSERT_TRUE(sink.bind(1, key, "/cases/a.pst"));
    FakeFolder inbox{"Inbox", {}, false};
    inbox.messages.push_back(fake_message(0x2004, "First", "ann@example.org", 133000000000000000LL));
    FakeMessage lost = fake_message(0x2024, "Lost", "", 133000000000000000LL);
    lost.fails = true;
    inbox.messages.push_back(lost);
    inbox.messages.push_back(fake_message(0x2044, "Third", "bob@example.org", 133000100000000000LL));
    ExportContext ctx;
    ctx.opener = fake_opener({inbox});
    ctx.generation = 1;
    ctx.evidence_path = "/cases/a.pst";
    ctx.session_id = "0123456789abcdef";
    ctx.source_sha256 = key;
    ctx.under_examination.evidence_file = "/cases/a.pst";
    ctx.custody = &sink;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    ExportJob job{.folder_keys = {0}, .destination = out / c.destination, .expected_count = 3, .format = c.format,
                  .verifiable_container = c.container};
    const JobRun run = run_on_board(ctx, job);
    ASSERT_TRUE(run.done.summary || run.done.manifest) << run.done.status_line.text();
    sink.flush();

    // Every hash word of the export's lines against sha256sum of its file.
    std::set<fs::path> hashed;
    for (const auto& l : lines_of(slurp(dir / "Halvoren" / "chain-of-custody" / (key + ".log")))) {
      std::vector<std::string> f;
      std::size_t start = 0;
      for (;;) {
        const auto t = l.find('\t', start);
        f.push_back(l.substr(start, t == std::string::npos ? std::string::npos : t - start));
        if (t == std::string::npos) break;
        start = t + 1;
      }
      if (f.size() != 8) continue;
      std::istringstream words(f[7]);
      for (std::string w; words >> w;) {
        const auto eq = w.find('=');
        if (eq == std::string::npos || !w.substr(0, eq).ends_with("sha256")) continue;
        const fs::path file = file_of(f[2], w.substr(0, eq), f[6], run.done.manifest);
        ASSERT_FALSE(file.empty()) << "a hash of no file: " << l;
        EXPECT_EQ(w.substr(eq + 1), sha256sum(file)) << l;
        hashed.insert(file);
      }
    }
    // Every file written is hashed in custody, itself or as a line of a
    // hashed manifest.
    std::set<std::string> listed;
    if (run.done.manifest)
      for (const auto& m : lines_of(slurp(*run.done.manifest)))
        if (m.size() > 66) listed.insert(m.substr(66));  // "{hash}  {name}" or "{hash} *{name}"
    std::vector<std::string> unhashed;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (!e.is_regular_file() || hashed.count(e.path())) continue;
      if (listed.count(e.path().filename().string())) continue;
      unhashed.push_back(e.path().filename().string());
    }
    EXPECT_EQ(unhashed, std::vector<std::string>{});
    EXPECT_EQ(hashed.size(), c.files_hashed);
  }
}

}  // namespace
}  // namespace halvoren::exports
