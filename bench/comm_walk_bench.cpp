// The Communication Map's walk and the Activity Timeline's scan of one
// archive through the product's own path (the evidence context's source
// opener), the saved walk written and read back, and the process's peak
// resident memory after each step.
//
//   comm_walk_bench make-store OUT.pst MESSAGES PEOPLE
//       writes a store with the PST writer: MESSAGES messages with short
//       bodies, senders and one to three recipients among PEOPLE
//       addresses, delivery times spread over three years
//   comm_walk_bench run FILE
//       opens FILE as the window does, walks it for the map, builds the
//       graph, saves the walk (under a temporary LOCALAPPDATA), loads it
//       again, scans the delivery times and bins them by day. One line a
//       step: seconds, records, VmRSS and VmHWM in MB.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <thread>

#include "pst/writer/image.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/comm_walk/contact_graph.hpp"
#include "src/comm_walk/map_walk.hpp"
#include "src/comm_walk/saved_walk.hpp"
#include "src/comm_walk/time_bins.hpp"
#include "src/comm_walk/timeline_scan.hpp"
#include "src/evidence/context/evidence_context.hpp"

using namespace halvoren;
using Clock = std::chrono::steady_clock;

static long status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10) / 1024;
  return 0;
}

static double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

static void step(const char* name, Clock::time_point t, std::uint64_t records) {
  std::printf("%-14s %8.3f s  %10llu records  VmRSS %ld MB  VmHWM %ld MB\n", name, since(t),
              static_cast<unsigned long long>(records), status_mb("VmRSS:"), status_mb("VmHWM:"));
  std::fflush(stdout);
}

static int make_store(const char* out, long messages, long people) {
  std::mt19937 rng(57);
  writer::PstWriter w(out);
  writer::IoResult<writer::FolderId> folder;
  const std::uint64_t start = 132223104000000000ull;               // 2020-01-01 00:00 UTC
  const std::uint64_t span = 3ull * 365 * 24 * 3600 * 10000000ull;  // three years
  auto who = [&](long k) { return "person" + std::to_string(k) + "@example.org"; };
  for (long i = 0; i < messages; ++i) {
    if (i % 50000 == 0) {  // a contents table's row index stays within what the writer builds
      folder = w.add_folder({.display_name = "Inbox " + std::to_string(i / 50000)});
      if (!folder) return std::fprintf(stderr, "%s\n", folder.error().message().c_str()), 1;
    }
    writer::MessageSpec m;
    const long from = static_cast<long>(rng() % static_cast<unsigned>(people));
    m.subject = "Status " + std::to_string(i);
    m.sender_name = "Person " + std::to_string(from);
    m.sender_email = who(from);
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int r = 0; r < n; ++r) {
      const long to = static_cast<long>(rng() % static_cast<unsigned>(people));
      m.recipients.push_back({"Person " + std::to_string(to), who(to), 1});
      m.display_to += (r ? "; Person " : "Person ") + std::to_string(to);
    }
    m.delivery_time = start + span / static_cast<std::uint64_t>(messages) * static_cast<std::uint64_t>(i);
    m.body_text = "Short body of message " + std::to_string(i) + ".\n";
    if (auto r = w.add_message(*folder, m); !r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
  }
  if (auto r = writer::commit_pst_file(std::move(w).take_writer_parts()); !r)
    return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
  return 0;
}

static int run(const char* file) {
  const std::filesystem::path appdata = std::filesystem::temp_directory_path() / ("comm_walk_bench." +
                                                                                  std::to_string(::getpid()));
  std::filesystem::create_directories(appdata);
  ::setenv("LOCALAPPDATA", appdata.c_str(), 1);
  auto t = Clock::now();
  evidence::EvidenceContext context;
  context.open(file);
  for (int i = 0; i < 600000; ++i) {  // the window's per-frame steps until the open ended
    const bool store = context.update_store();
    const auto& ev = context.store();
    if (!store && !ev.open_rx && !ev.view.loading) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto opener = context.source_opener();
  if (!opener) return std::fprintf(stderr, "%s did not open\n", file), 1;
  step("open", t, context.store().folders.size());

  t = Clock::now();
  auto source = opener();
  if (!source) return std::fprintf(stderr, "re-open failed\n"), 1;
  comm_walk::MapWalk walk = comm_walk::walk_comm_map(**source, platform::CancelFlag());
  step("map walk", t, walk.metas.size());
  if (std::getenv("BENCH_DROP_SOURCE")) {
    t = Clock::now();
    source->reset();
    ::malloc_trim(0);
    step("source closed", t, 0);
    source = opener();
  }

  t = Clock::now();
  const comm_walk::CommMapGraph graph = comm_walk::build_comm_map(walk.metas);
  step("graph", t, graph.messages_mapped);

  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::fprintf(stderr, "cannot open %s\n", file), 1;
  auto fp = checkpoints::evidence_fingerprint(fd);
  ::close(fd);
  if (!fp) return std::fprintf(stderr, "no fingerprint\n"), 1;
  t = Clock::now();
  {
    comm_walk::CommMapCache cache;
    cache.fingerprint = *fp;
    cache.source_path = file;
    cache.metas = std::move(walk.metas);
    if (auto saved = comm_walk::save_comm_map_cache(cache); !saved)
      return std::fprintf(stderr, "%s\n", saved.error().c_str()), 1;
    step("save walk", t, cache.metas.size());
  }
  walk = {};
  t = Clock::now();
  auto loaded = comm_walk::load_comm_map_cache(*fp);
  if (!loaded) return std::fprintf(stderr, "saved walk not read back\n"), 1;
  step("load walk", t, loaded->metas.size());
  loaded.reset();

  t = Clock::now();
  const comm_walk::TimelineScan scan = comm_walk::scan_timeline(**source, platform::CancelFlag());
  step("timeline scan", t, scan.filetimes.size());
  t = Clock::now();
  const auto bins = comm_walk::bucket_timestamps(std::span<const std::uint64_t>(scan.filetimes),
                                                 comm_walk::TimelineGrouping::Day);
  step("day bins", t, bins.bins.size());
  std::error_code ec;
  std::filesystem::remove_all(appdata, ec);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "make-store") == 0)
    return make_store(argv[2], std::atol(argv[3]), std::max(1L, std::atol(argv[4])));
  if (argc == 3 && std::strcmp(argv[1], "run") == 0) return run(argv[2]);
  std::fprintf(stderr, "usage: comm_walk_bench make-store OUT.pst MESSAGES PEOPLE | run FILE\n");
  return 2;
}
