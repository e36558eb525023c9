// Hashes one file (1 GiB is the goal's size) the way the evidence hash does
// (pread into one buffer, SHA-256 of each read) with read sizes from 8 KiB to
// 1 MiB, then with integrity::sha256_fd_hex itself, and against
// `openssl dgst -sha256` on the same file, all from the page cache (the file
// is read once first). Prints each rate (best of RUNS, default 5), the ratio
// of the evidence hash to openssl (goal: at least 0.95) and the peak RSS.
//
//   evidence_hash_bench FILE       e.g. head -c 1G /dev/urandom > /work/big/hash-1g.bin
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/process.hpp"

namespace integrity = halvoren::integrity;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The evidence hash's loop with another read size.
std::string hash_with_reads(int fd, std::size_t size) {
  std::vector<std::uint8_t> buffer(size);
  integrity::Sha256 h;
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n <= 0) break;
    at += n;
    h.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return h.finish_hex();
}

template <class F>
double best_of(int runs, const F& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 5;
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  const double mb = static_cast<double>(size) / 1e6;
  const std::string reference = hash_with_reads(fd, 1 << 20);  // also fills the page cache

  std::printf("file %.1f MB, best of %d runs\n", mb, runs);
  for (std::size_t kib : {8, 16, 32, 64, 128, 256, 512, 1024}) {
    std::string got;
    const double s = best_of(runs, [&] { got = hash_with_reads(fd, kib << 10); });
    std::printf("reads of %5zu KiB: %7.1f MB/s%s\n", kib, mb / s, got == reference ? "" : "  (hash differs!)");
  }
  std::string ours;
  const double ours_s = best_of(runs, [&] { ours = integrity::sha256_fd_hex(fd).value_or(""); });
  std::string theirs;
  const double openssl_s = best_of(runs, [&] {
    auto r = halvoren::platform::run_process({.program = "/usr/bin/openssl", .args = {"dgst", "-sha256", "-r", argv[1]}});
    theirs = r && r->success() ? r->stdout_text.substr(0, 64) : "";
  });
  ::close(fd);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("sha256_fd_hex (%zu KiB reads): %.1f MB/s; openssl dgst -sha256: %.1f MB/s\n",
              integrity::kHashReadBuffer >> 10, mb / ours_s, mb / openssl_s);
  std::printf("evidence hash at %.2f of openssl (goal 0.95); digests %s; peak RSS %.1f MB (limit 256)\n",
              openssl_s / ours_s, ours == theirs && ours == reference ? "equal" : "DIFFER", ru.ru_maxrss / 1024.0);
  return ours == theirs ? 0 : 1;
}
