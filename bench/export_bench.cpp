// The folder export on a writer-built archive: attachments of 100 KB to
// 20 MB (log-uniform, streamed) until SIZE_MB, and one folder of N small
// messages. The archive is opened as the window opens it and exported by
// the export job on a job board, as MBOX and as a new PST. Printed: each
// rate in MB/s of archive read, against `cat` copying the archive into the
// same folder, the MBOX against readpst's own mbox output, and the peak
// resident memory (goal: at most 256 MB and flat whatever the size).
//
//   export_bench WORKDIR SIZE_MB [N]     N defaults to 20000
//
// Everything written under WORKDIR is deleted at the end.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "pst/writer/image.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/export/folder_export.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

static writer::ByteSource generated(std::uint64_t size, std::uint32_t seed) {
  auto at = std::make_shared<std::uint64_t>(0);
  return [=]() -> writer::IoResult<writer::Bytes> {
    const std::uint64_t n = std::min<std::uint64_t>(1u << 20, size - *at);
    writer::Bytes b(n);
    for (std::uint64_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((*at + i) * 131 + seed + ((*at + i) >> 9));
    *at += n;
    return b;
  };
}

static double run_seconds(const fs::path& program, std::vector<std::string> args) {
  const auto t = Clock::now();
  auto r = platform::run_process({program, std::move(args), std::nullopt, false, false, std::nullopt, {}, {}});
  if (!r || r->exit_code != 0) return -1;
  return seconds_since(t);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: export_bench WORKDIR SIZE_MB [N]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::uint64_t size_mb = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t small = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000;
  fs::create_directories(dir);
  const fs::path archive = dir / "export_bench_source.pst";
  const fs::path mbox = dir / "export_bench.mbox";
  const fs::path pst = dir / "export_bench.pst";
  const auto clean = [&] {
    std::error_code ec;
    for (const fs::path& p : {archive, mbox, pst, fs::path(mbox.string() + ".report.txt"),
                              fs::path(pst.string() + ".report.txt"), dir / "export_bench_cat.bin"})
      fs::remove(p, ec);
    fs::remove_all(dir / "export_bench_readpst", ec);
  };
  clean();

  // The archive.
  {
    writer::PstWriter w(archive);
    auto files = w.add_folder({.display_name = "Attachments"});
    auto many = w.add_folder({.display_name = "Many"});
    if (!files || !many) return 1;
    std::uint64_t total = 0;
    std::uint32_t seed = 1;
    std::uint64_t state = 12345;
    while (total < size_mb * 1000000) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
      const auto size = static_cast<std::uint64_t>(std::exp(std::log(100e3) + u * (std::log(20e6) - std::log(100e3))));
      writer::MessageSpec m{.subject = "Attachment " + std::to_string(seed), .sender_name = "Ann",
                            .sender_email = "ann@example.org", .display_to = "Bob", .body_text = "See attached."};
      m.attachments.push_back({"file" + std::to_string(seed) + ".bin", {}, generated(size, seed), nullptr});
      if (auto r = w.add_message(*files, m); !r) {
        std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
        return 1;
      }
      total += size;
      ++seed;
    }
    for (std::uint64_t i = 0; i < small; ++i) {
      writer::MessageSpec m{.subject = "Note " + std::to_string(i), .sender_name = "Carl",
                            .sender_email = "carl@example.org", .display_to = "Dan",
                            .body_text = "From here on, a short note " + std::to_string(i)};
      if (auto r = w.add_message(*many, m); !r) return 1;
    }
    if (auto r = writer::commit_pst_file(std::move(w).take_writer_parts()); !r) {
      std::fprintf(stderr, "commit: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  const double archive_mb = static_cast<double>(fs::file_size(archive)) / 1e6;
  std::printf("archive: %.1f MB, %llu small messages; peak RSS after writing it %.1f MB\n", archive_mb,
              static_cast<unsigned long long>(small), peak_rss_mb());

  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  context.open(archive);
  for (int i = 0; i < 600000 && !context.kind(); ++i) {
    context.update_store();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!context.kind()) {
    std::fprintf(stderr, "the archive did not open\n");
    return 1;
  }
  auto source = context.source_opener()();
  if (!source) return 1;
  std::printf("peak RSS with the archive open: %.1f MB\n", peak_rss_mb());
  exports::ExportJob job;
  for (std::size_t i = 0; i < (*source)->folders().size(); ++i) job.folder_keys.push_back(i);
  job.uncounted_count = job.folder_keys.size();
  exports::ExportContext ctx;
  ctx.opener = context.source_opener();
  ctx.generation = context.generation();
  ctx.evidence_path = archive;
  ctx.session_id = "0123456789abcdef";
  ctx.under_examination.evidence_file = archive;
  std::uint64_t exported = 0;
  const auto run = [&](exports::ExportFormat format, const fs::path& out) -> double {
    job.format = format;
    job.destination = out;
    const auto t = Clock::now();
    auto j = exports::start_folder_export(shell::JobPlace{&board, ctx.generation, "export"}, ctx, job);
    for (;;) {
      auto r = j.events.try_recv();
      if (r.closed()) return -1;
      if (!r.has_value()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (std::holds_alternative<platform::JobFailed>(*r.value)) return -1;
      auto& e = std::get<exports::ExportEvent>(*r.value);
      if (auto* d = std::get_if<exports::ExportDone>(&e)) {
        if (!d->summary) {
          std::fprintf(stderr, "export: %s\n", d->status_line.text().c_str());
          return -1;
        }
        exported = d->summary->messages;
        return seconds_since(t);
      }
    }
  };

  const double cat_s = run_seconds("/usr/bin/sh", {"-c", "cat '" + archive.string() + "' > '" +
                                                             (dir / "export_bench_cat.bin").string() + "' && sync"});
  const double mbox_s = run(exports::ExportFormat::Mbox, mbox);
  std::printf("peak RSS after the MBOX export: %.1f MB\n", peak_rss_mb());
  const double pst_s = run(exports::ExportFormat::Pst, pst);
  std::printf("peak RSS after the PST export: %.1f MB\n", peak_rss_mb());
  double readpst_s = -1;
  if (auto tool = platform::system_tool_path("readpst")) {
    fs::create_directories(dir / "export_bench_readpst");
    readpst_s = run_seconds(*tool, {"-q", "-o", (dir / "export_bench_readpst").string(), archive.string()});
  }
  // The exported PST read back by readpst: every message in its one folder.
  if (auto tool = platform::system_tool_path("readpst"); tool && pst_s > 0) {
    fs::remove_all(dir / "export_bench_readpst");
    fs::create_directories(dir / "export_bench_readpst");
    auto r = platform::run_process({*tool, {"-o", (dir / "export_bench_readpst").string(), pst.string()}, std::nullopt,
                                    true, false, std::nullopt, {}, {}});
    std::uint64_t items = 0;
    if (r && r->exit_code == 0) {
      const std::string& out = r->stdout_text;
      for (std::size_t at = out.find(" items done"); at != std::string::npos; at = out.find(" items done", at + 1)) {
        std::size_t from = out.rfind(' ', at - 1);
        items += std::strtoull(out.c_str() + from + 1, nullptr, 10);
      }
    }
    std::printf("readpst reads %llu messages from the exported PST's folder (expected %llu)\n",
                static_cast<unsigned long long>(items), static_cast<unsigned long long>(exported));
  }
  {
    const auto t = Clock::now();
    const std::size_t max = writer::max_folder_messages();
    std::printf("one PST folder holds at most %zu messages (found in %.2f s)\n", max, seconds_since(t));
  }
  const double cat_rate = cat_s > 0 ? archive_mb / cat_s : 0;
  std::printf("cat into the same folder: %.1f MB/s\n", cat_rate);
  if (mbox_s > 0)
    std::printf("MBOX export: %.1f s, %.1f MB/s, %.2f of cat%s\n", mbox_s, archive_mb / mbox_s,
                cat_rate > 0 ? archive_mb / mbox_s / cat_rate : 0.0,
                readpst_s > 0 ? (", " + std::to_string(readpst_s / mbox_s).substr(0, 4) + "x the speed of readpst -o").c_str()
                              : "");
  if (pst_s > 0)
    std::printf("PST export: %.1f s, %.1f MB/s, %.2f of cat\n", pst_s, archive_mb / pst_s,
                cat_rate > 0 ? archive_mb / pst_s / cat_rate : 0.0);
  std::printf("peak RSS: %.1f MB (goal <= 256 MB)\n", peak_rss_mb());
  board.wait_all(std::chrono::milliseconds(60000));
  clean();
  return mbox_s > 0 && pst_s > 0 ? 0 : 1;
}
