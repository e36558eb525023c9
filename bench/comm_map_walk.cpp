// The Communication Map's walk of one archive through the window's own
// path: the evidence opened as the window opens it, the walk started on the
// job board as COMM MAP starts it and drained as the frame step drains it,
// twice: first reading the archive (the walk saved under a private cache
// folder), then from the saved walk. Prints each run's seconds, its ratio to
// listing the same rows and to bench/pst_walk on the same file, and its peak
// resident memory (bound: 256 MB each; the second run's bound: 2 s).
//
//   comm_map_walk FILE
//
// The archive: pst_write_bench OUT.pst --uniform 1000000 2000 --people 5000 --keep
// (11 GB). The same million messages from the same 5,000 people in 3 GB, when
// the disk is short (the walk keeps nothing of bodies or attachments):
//   pst_write_bench OUT.pst --uniform 1000000 16 --people 5000 --body 16 --keep
#include <cstdio>
#include <filesystem>

#include "bench/feature_walk.hpp"
#include "src/comm_walk/saved_walk.hpp"
#include "src/features/comm_map/core/comm_map_state.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: comm_map_walk FILE\n");
    return 2;
  }
  bench::PrivateAppData appdata("comm_map_walk");
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  const auto base = bench::open_with_baselines(context, argv[0], argv[1]);
  if (!base) return 1;
  comm_map::CommMapFeature f;
  for (const char* name : {"walk (archive read)", "walk (saved walk)"}) {
    ::malloc_trim(0);
    bench::reset_peak();
    std::string failure;
    if (!comm_map::start_map_walk(f, &board, bench::job_inputs<comm_map::MapWalkInputs>(context), &failure))
      return std::fprintf(stderr, "not started: %s\n", failure.c_str()), 1;
    std::string status;
    double cpu = 0;
    const double s = bench::run_until_done([&] {
      if (auto t = comm_map::drain_map_walk(f, context.generation())) status = t->text();
      return comm_map::map_walk_running(f);
    }, &cpu);
    bench::print_step(name, s, cpu, base->listing, base->pst_walk, bench::peak_rss_mb());
    std::printf("  resident after the run: %.1f MB\n", bench::current_rss_mb());
    if (!f.window.graph) return std::fprintf(stderr, "no graph: %s\n", status.c_str()), 1;
    std::printf("  %s  (%zu contacts, %zu connections, %llu mapped, saved walk %s)\n", status.c_str(),
                f.window.graph->nodes.size(), f.window.graph->edges.size(),
                static_cast<unsigned long long>(f.window.graph->messages_mapped),
                f.window.from_saved_walk ? "used" : "not used");
  }
  // Reading the saved walk alone.
  std::optional<checkpoints::EvidenceFingerprint> fp;
  if (auto fd = context.worker_handle()) {
    if (auto f = checkpoints::evidence_fingerprint(*fd)) fp = std::move(*f);
    ::close(*fd);
  }
  if (fp) {
    fp->sha256 = context.sha256();
    auto t = bench::Clock::now();
    auto saved = comm_walk::load_comm_map_cache(*fp);
    const double read = bench::seconds_since(t);
    std::uintmax_t bytes = 0;
    if (auto path = checkpoints::comm_map_cache_path(*fp)) {
      std::error_code ec;
      bytes = std::filesystem::file_size(*path, ec);
    }
    std::printf("  of which: reading the saved walk %.2f s (%llu records, %zu contacts, %.1f KB)\n", read,
                saved ? static_cast<unsigned long long>(saved->records) : 0ULL, saved ? saved->graph.nodes.size() : 0,
                static_cast<double>(bytes) / 1024.0);
  }
  return 0;
}
