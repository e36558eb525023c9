// Salvage of a large damaged PST: sweep MB/s against reading the file with
// /bin/cat (warm cache), rebuild seconds and peak RSS (goal: at most
// 256 MB). The input is a PST written by pst_write_bench; a copy cut at 70 %
// is made beside the output path, streamed, so the copy costs no memory.
// Each further argument (the damaged samples) is salvaged as it is.
//
//   pst_write_bench big.pst 10000 100000
//   salvage_bench big.pst WORK_DIR [damaged.pst ...]
//   pst_walk big.pst                                 # the intact walk, for comparison
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/evidence/evidence_file.hpp"
#include "src/salvage/store.hpp"
#include "src/salvage/sweep.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace halvoren::salvage;
using Clock = std::chrono::steady_clock;

namespace {

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// /bin/cat FILE > /dev/null, timed.
double cat_seconds(const fs::path& file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "/bin/cat", arg1 = file.string();
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const auto t = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return seconds_since(t);
}

bool copy_prefix(const fs::path& from, const fs::path& to, std::uint64_t n) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) return false;
  std::vector<char> buf(std::size_t{1} << 20);
  while (n > 0) {
    const ssize_t r = ::read(in, buf.data(), std::min<std::uint64_t>(n, buf.size()));
    if (r <= 0 || ::write(out, buf.data(), static_cast<std::size_t>(r)) != r) return false;
    n -= static_cast<std::uint64_t>(r);
  }
  ::close(in);
  ::close(out);
  return true;
}

void salvage(const fs::path& file) {
  const double size_mb = static_cast<double>(fs::file_size(file)) / (1 << 20);
  cat_seconds(file);  // warm the cache
  const double cat = cat_seconds(file);
  // Read as the program reads it: through a handle on the opened evidence file.
  auto opened = halvoren::evidence::EvidenceFile::open(file);
  auto raw = opened ? open_raw_file(**opened) : std::unexpected(std::string("cannot open"));
  if (!raw) {
    std::printf("%s: not salvaged (%s)\n", file.c_str(), raw.error().c_str());
    return;
  }
  const auto t0 = Clock::now();
  auto swept = sweep_damaged_pst(std::move(*raw), nullptr, halvoren::platform::CancelFlag{});
  const double sweep = seconds_since(t0);
  auto* scan = std::get_if<SalvageScan>(&swept);
  if (!scan) {
    std::printf("%s: not salvaged\n", file.c_str());
    return;
  }
  const auto t1 = Clock::now();
  const ReconstructedStore store = reconstruct_store(*scan);
  const double rebuild = seconds_since(t1);
  std::printf("%s: %.1f MB\n", file.filename().c_str(), size_mb);
  std::printf("  cat (warm): %.3f s, %.0f MB/s\n", cat, size_mb / cat);
  std::printf("  sweep:      %.3f s, %.0f MB/s (%.2f x cat's time); %zu nodes, %zu blocks\n", sweep,
              size_mb / sweep, sweep / cat, scan->nodes.size(), scan->blocks.size());
  std::printf("  rebuild:    %.3f s; %zu folders, %llu full, %llu partial, %llu stub, %llu block scan\n", rebuild,
              store.folders.size(), static_cast<unsigned long long>(store.full),
              static_cast<unsigned long long>(store.partial), static_cast<unsigned long long>(store.stub),
              static_cast<unsigned long long>(store.block_scan));
  std::printf("  peak RSS so far: %.0f MB (goal 256 MB)\n", peak_rss_mb());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BIG.pst WORK_DIR [damaged.pst ...]\n", argv[0]);
    return 2;
  }
  const fs::path big = argv[1], work = argv[2];
  const fs::path cut = work / (big.stem().string() + "-cut70.pst");
  if (!copy_prefix(big, cut, fs::file_size(big) * 7 / 10)) {
    std::fprintf(stderr, "could not write %s\n", cut.c_str());
    return 1;
  }
  salvage(cut);
  fs::remove(cut);
  for (int i = 3; i < argc; ++i) salvage(argv[i]);
  return 0;
}
