// The whole method table against the peer on every sample archive where
// `pffexport -m recovered` finds items (as the samples' reference counts
// list them): each subject the peer recovers is carried by our items at
// least as often (or is a known difference with its reason), and an
// artefact table lists each of our items with its method, offset,
// confidence and subject, and whether the peer recovered that subject too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "lib/testing/testing.hpp"
#include "src/recovery_methods/methods.hpp"
#include "src/recovery_methods/tests/heap_peer.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// The sample files (relative to the samples) whose reference row counts
// items pffexport recovers.
std::vector<std::string> files_the_peer_recovers_from(const fs::path& samples) {
  std::vector<std::string> out;
  std::ifstream in(samples / "reference/pst-ost-peer-counts.tsv");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> head;
  auto split = [](const std::string& l) {
    std::vector<std::string> cols;
    for (std::size_t a = 0, b; a <= l.size(); a = b + 1) {
      b = l.find('\t', a);
      if (b == std::string::npos) b = l.size();
      cols.push_back(l.substr(a, b - a));
    }
    return cols;
  };
  head = split(line);
  const auto at = std::find(head.begin(), head.end(), "pffexport_recovered");
  if (at == head.end()) return out;
  const std::size_t col = static_cast<std::size_t>(at - head.begin());
  while (std::getline(in, line)) {
    const auto cols = split(line);
    if (cols.size() > col && !cols[col].empty() && cols[col] != "0") out.push_back(cols[0]);
  }
  return out;
}

}  // namespace

TEST(PeerArtefacts, EveryMethodAgainstPffexportRecoveredOnTheSamples) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto files = files_the_peer_recovers_from(*samples);
  if (files.empty()) GTEST_SKIP() << "reference/pst-ost-peer-counts.tsv is not in the samples";
  halvoren::testing::TempDir tmp;
  const auto table = recovery_methods::carving_methods();
  std::string artefacts = "file\tmethod\toffset\tconfidence\tsubject\tpffexport\n";
  std::size_t compared = 0;
  for (const auto& f : files) {
    const fs::path path = *samples / f;
    if (!fs::exists(path)) continue;
    const auto peer = recovery_methods::testing::pffexport_recovered_subjects(path, tmp.path());
    ASSERT_TRUE(peer) << "pffexport did not run on " << f;
    std::set<std::string> peer_tidy;
    for (const auto& s : *peer) peer_tidy.insert(checkpoints::tidy_recovered_text(s));
    std::multiset<std::string> ours;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    for (std::size_t i = 0; i < table.size(); ++i) {
      recovery::MethodContext ctx;
      ctx.fd = fd;
      ctx.file_size = fs::file_size(path);
      const auto run = table[i].run(recovery::limits_for(i), ctx);
      ASSERT_TRUE(run) << f << ": " << run.error();
      for (const auto& item : run->items) {
        if (item.kind == recovery::RecoveredKind::Diagnostic) continue;
        const std::string subject = checkpoints::tidy_recovered_text(item.fields.subject.value_or(""));
        if (item.fields.subject) ours.insert(std::string(*item.fields.subject));
        char offset[24];
        std::snprintf(offset, sizeof offset, "0x%010llx", static_cast<unsigned long long>(item.source_offset));
        std::string cell = subject;
        for (char& c : cell)
          if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        artefacts += f + "\t" + std::string(recovery::method_label(item.method)) + "\t" + offset + "\t" +
                     std::string(recovery::confidence_label(item.confidence)) + "\t" + cell + "\t" +
                     (subject.empty() ? "-" : peer_tidy.contains(subject) ? "recovered too" : "not recovered") + "\n";
      }
    }
    ::close(fd);
    for (const auto& miss : recovery_methods::testing::subject_shortfalls(f, *peer, ours)) ADD_FAILURE() << miss;
    compared += !peer->empty();
  }
  std::ofstream(halvoren::testing::artifacts_dir() / "recovery-peer-artefacts.tsv") << artefacts;
  std::cout << "artefact table: " << halvoren::testing::artifacts_dir() / "recovery-peer-artefacts.tsv" << "\n";
  EXPECT_GT(compared, 0u);
}
