// Time and peak memory of the attachment content analysis on generated
// hostile attachments: gzip and zstd bombs, a tar.gz bomb in a ZIP in a
// ZIP, 2,000 members of 1 MiB, a 7z declaring 1 GB, a 7z header that would
// unpack past the header limit (the form a header listing millions of
// empty files takes), a 50 MiB ISO and 65 compound-file streams of 1 MiB.
// Each input is written to WORK_DIR first; each analysis then runs in its
// own child process, so its peak RSS is its own. Goal per case: at most
// 2 s and 256 MB. The inputs are deleted at the end.
//
//   attachment_checks WORK_DIR
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/office_threat/analysis.hpp"
#include "src/office_threat/tests/hostile_fixtures.hpp"

namespace fs = std::filesystem;
namespace fx = halvoren::office_threat::fixtures;
using fx::operator+;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  const char* label;
  const char* name;  // the attachment's name
  std::function<fx::Blob()> make;
};

void save(const fs::path& p, const fx::Blob& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

fx::Blob load(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return fx::Blob(std::istreambuf_iterator<char>(in), {});
}

// A 7z whose one member is `size` zero bytes, compressed as it is written.
fx::Blob sevenz_of_zeros(std::uint64_t size) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  archive_write_set_format_option(a, "7zip", "compression", "deflate");
  fx::Blob out(16 << 20);
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "disk.bin");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_write_header(a, e);
  const fx::Blob chunk(1 << 20, 0);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    archive_write_data(a, chunk.data(), n);
    left -= n;
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: attachment_checks WORK_DIR\n");
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "attachment-checks-bench";
  fs::create_directories(dir);
  const std::vector<Case> cases = {
      {"gzip bomb (68 MiB of zeros)", "a.gz", [] { return fx::gzip_of_zeros(68u << 20); }},
      {"zstd bomb (1 GiB of zeros)", "a.zst",
       [] {
         fx::Blob z(ZSTD_compressBound(1u << 20) + 64);
         // One frame whose content is 1 GiB of zeros, written in 1 MiB pieces.
         ZSTD_CCtx* c = ZSTD_createCCtx();
         ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
         ZSTD_CCtx_setPledgedSrcSize(c, 1ull << 30);
         fx::Blob out;
         const fx::Blob zeros(1 << 20, 0);
         for (int i = 0; i < 1024; ++i) {
           ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
           const auto mode = i == 1023 ? ZSTD_e_end : ZSTD_e_continue;
           for (bool done = false; !done;) {
             ZSTD_outBuffer o{z.data(), z.size(), 0};
             const std::size_t left = ZSTD_compressStream2(c, &o, &in, mode);
             out.insert(out.end(), z.data(), z.data() + o.pos);
             done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
           }
         }
         ZSTD_freeCCtx(c);
         return out;
       }},
      {"tar.gz bomb in a ZIP in a ZIP", "outer.zip",
       [] {
         // One tar member declaring 200 MiB of zeros, gzipped.
         fx::Blob header = fx::tar_of({{"disk.img", {}, std::string("1440000000")}}, false);
         const fx::Blob tar_gz = fx::gzip_of_zeros(200u << 20, header);
         return fx::zip_of({{"inner.zip", fx::zip_of({{"payload.tar.gz", tar_gz}})}});
       }},
      {"2,000 members of 1 MiB", "many.zip",
       [] {
         const fx::Blob mib = fx::raw_deflate(fx::Blob(1u << 20, 0));
         std::vector<fx::ZipMember> m;
         for (int i = 0; i < 2000; ++i) m.push_back({"m" + std::to_string(i) + ".bin", {}, 8, false, mib, 1u << 20});
         return fx::zip_of(m);
       }},
      {"7z declaring 1 GB", "big.7z", [] { return sevenz_of_zeros(1000000000ull); }},
      {"7z header that would unpack to 500 MB (10 million empty files)", "files.7z",
       [] { return fx::forged_7z(fx::Blob(64, 0x5D), fx::encoded_7z_header({0x03, 0x01, 0x01}, 500000000u, 64)); }},
      {"50 MiB ISO", "disk.iso",
       [] {
         fx::Blob iso(50u << 20, 0);
         std::copy_n("CD001", 5, iso.begin() + 32769);
         for (std::size_t at = 40000; at + 16 < iso.size(); at += 1u << 20) std::copy_n("|SETUP.EXE;1", 12, iso.begin() + static_cast<std::ptrdiff_t>(at));
         return iso;
       }},
      {"65 compound-file streams of 1 MiB", "big.xls",
       [] {
         std::vector<std::pair<std::string, fx::Blob>> s;
         const fx::Blob mib(1u << 20, 'a');
         for (int i = 0; i < 65; ++i) s.emplace_back("s" + std::to_string(100 + i), mib);
         return fx::ole_of(s);
       }},
  };
  std::printf("%-64s %12s %10s %10s %9s\n", "case", "input bytes", "seconds", "peak MB", "findings");
  bool ok = true;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = dir / ("case" + std::to_string(i));
    {
      // Made in a child, so the maker's memory does not count below.
      const pid_t maker = fork();
      if (maker == 0) {
        save(file, cases[i].make());
        _exit(0);
      }
      int st = 0;
      waitpid(maker, &st, 0);
    }
    const std::uint64_t input = fs::file_size(file);
    int pipefd[2];
    if (pipe(pipefd) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      close(pipefd[0]);
      const fx::Blob bytes = load(file);
      const auto t = Clock::now();
      const auto r = halvoren::office_threat::analyse_attachment_bytes(cases[i].name, bytes);
      const double secs = std::chrono::duration<double>(Clock::now() - t).count();
      const double counts[2] = {secs, static_cast<double>(r.examined ? r.findings.size() : 0)};
      (void)!write(pipefd[1], counts, sizeof counts);
      _exit(0);
    }
    close(pipefd[1]);
    double counts[2] = {0, 0};
    (void)!read(pipefd[0], counts, sizeof counts);
    close(pipefd[0]);
    int st = 0;
    rusage u{};
    wait4(child, &st, 0, &u);
    const double peak = u.ru_maxrss / 1024.0;
    const bool good = WIFEXITED(st) && WEXITSTATUS(st) == 0 && counts[0] <= 2.0 && peak <= 256.0;
    ok &= good;
    std::printf("%-64s %12llu %10.3f %10.1f %9.0f%s\n", cases[i].label, static_cast<unsigned long long>(input), counts[0], peak,
                counts[1], good ? "" : "  OVER");
    fs::remove(file);
  }
  fs::remove_all(dir);
  std::printf("%s\n", ok ? "every case within 2 s and 256 MB" : "some case over its limit");
  return ok ? 0 : 1;
}
