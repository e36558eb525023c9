// R-IRI Search over several archives through the product's own path: the
// quick metadata index of each archive (opened once, read only through
// its file), one quick search over all the indexes, then the full-message
// search archive after archive; against the single-archive search of the
// first archive, with the process's peak resident memory.
//
//   cross_archive_search ARCHIVE... -- TERM...
//       (archives made with `pst_write_bench OUT.pst 700 --keep`). Prints
//       index rows/s, the quick search's time, the full search's MB/s,
//       the single-archive search's MB/s of the first archive and their
//       ratio, and VmHWM in MB.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/pst_access.hpp"
#include "src/archive_search/quick_index.hpp"
#include "src/archive_search/quick_search.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/features/cross_search/core/full_scan.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/evidence/model/pst_store.hpp"

using namespace halvoren;
namespace as = archive_search;
using Clock = std::chrono::steady_clock;

namespace {

long vm_hwm_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double file_mb(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return static_cast<double>(st.st_size) / 1048576.0;
}

struct Opened {
  std::shared_ptr<const evidence::EvidenceFile> file;
  browser::StoreKind kind{};
  as::CrossArchive index;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> terms;
  bool after = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) after = true;
    else if (after) terms.emplace_back(argv[i]);
    else paths.emplace_back(argv[i]);
  }
  if (paths.empty() || terms.empty())
    return std::fprintf(stderr, "usage: cross_archive_search ARCHIVE... -- TERM...\n"), 2;
  // The quick indexes, one archive after the other.
  std::vector<Opened> opened;
  std::size_t rows = 0;
  double mb = 0;
  const auto index_start = Clock::now();
  for (const auto& p : paths) {
    auto file = evidence::EvidenceFile::open(p);
    if (!file) return std::fprintf(stderr, "%s: %s\n", p.c_str(), evidence::evidence_error_text(file.error()).c_str()), 1;
    std::shared_ptr<const evidence::EvidenceFile> shared = *file;
    auto probe = browser::open_pst_store(*shared);
    if (!probe) return std::fprintf(stderr, "%s: %s\n", p.c_str(), probe.error().text.c_str()), 1;
    Opened o{shared, probe->kind, {}};
    const browser::StoreOpener opener = browser::worker_store_opener(shared, probe->kind);
    std::string failed;
    as::build_quick_index(
        p, [opener] { return evidence::open_store_source(opener); },
        [&](as::QuickIndexEvent e) {
          if (auto* a = std::get_if<as::CrossArchive>(&e)) o.index = std::move(*a);
          if (auto* f = std::get_if<as::QuickIndexError>(&e)) failed = f->text();
        },
        platform::CancelFlag());
    if (!failed.empty()) return std::fprintf(stderr, "%s: %s\n", p.c_str(), failed.c_str()), 1;
    rows += o.index.entries.size();
    mb += file_mb(p);
    opened.push_back(std::move(o));
  }
  const double index_secs = seconds_since(index_start);
  // One quick search over every index.
  std::vector<as::CrossArchive> archives;
  for (const auto& o : opened) archives.push_back(o.index);
  const auto quick_start = Clock::now();
  auto quick = as::run_quick_search(archives, {}, {terms, as::QuerySyntax::Keywords, false});
  const double quick_secs = seconds_since(quick_start);
  if (!quick) return std::fprintf(stderr, "quick search: %s\n", quick.error().c_str()), 1;
  // The full-message search, archive after archive, as the window runs it.
  cross_search::ScanInput in;
  for (std::size_t i = 0; i < opened.size(); ++i)
    in.archives.push_back({paths[i], opened[i].index.name, as::pst_archive_access(opened[i].file, opened[i].kind)});
  in.terms = terms;
  auto [tx, rx] = platform::make_channel<cross_search::CrossScanEvent>();
  in.events = std::move(tx);
  std::size_t full_hits = 0;
  std::uint64_t checked = 0;
  const auto full_start = Clock::now();
  std::thread worker([in = std::move(in)]() mutable { cross_search::scan_archives_full(std::move(in)); });
  for (bool done = false; !done;) {
    auto r = rx.try_recv();
    if (r.closed()) break;
    if (!r.has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (auto* h = std::get_if<cross_search::ScanHits>(&*r.value)) full_hits += h->hits.size();
    if (auto* d = std::get_if<cross_search::ScanAllDone>(&*r.value)) {
      checked = d->checked;
      done = true;
    }
  }
  worker.join();
  const double full_secs = seconds_since(full_start);
  // The single-archive search of the first archive, for the ratio.
  auto [stx, srx] = platform::make_channel<as::SearchEvent>();
  as::SearchRequest one;
  one.events = std::move(stx);
  one.archive = as::pst_archive_access(opened[0].file, opened[0].kind);
  one.terms = terms;
  const auto one_start = Clock::now();
  std::thread one_drain([rx = std::move(srx)]() mutable {
    while (!rx.try_recv().closed()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  as::run_archive_search(std::move(one));
  const double one_secs = seconds_since(one_start);
  one_drain.join();
  const double full_mb_s = mb / full_secs, one_mb_s = file_mb(paths[0]) / one_secs;
  std::printf(
      "archives=%zu index_rows=%zu index_seconds=%.3f index_rows_per_s=%.0f quick_hits=%zu quick_seconds=%.4f "
      "full_hits=%zu full_checked=%llu full_seconds=%.3f full_mb_per_s=%.1f single_mb_per_s=%.1f ratio=%.2f "
      "vmhwm_mb=%.1f\n",
      paths.size(), rows, index_secs, static_cast<double>(rows) / index_secs, quick->size(), quick_secs, full_hits,
      static_cast<unsigned long long>(checked), full_secs, full_mb_s, one_mb_s, full_mb_s / one_mb_s,
      vm_hwm_kb() / 1024.0);
  return 0;
}
