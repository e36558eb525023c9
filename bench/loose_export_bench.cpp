// The export of a folder of loose messages: N generated EML files (default
// 10,000, a few KB each, every tenth with an attachment) in WORKDIR/in,
// opened as the window opens a folder (recursive scan), then exported by
// the export job on a job board as one new PST, and copied as the MSG
// output copies (byte for byte, hashed and checked). Printed: messages/s
// and MB/s of each, the copy against `cp -r` of the same folder, and the
// peak resident memory (goal: at most 256 MB).
//
//   loose_export_bench WORKDIR [N]
//
// Everything written under WORKDIR is deleted at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "bench/peak_memory.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/export/folder_export.hpp"
#include "src/features/export/core/loose_copy.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

static std::uint64_t write_messages(const fs::path& dir, int n) {
  std::uint64_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    const fs::path sub = dir / fmt::format("box{:02}", i % 20);
    if (i < 20) fs::create_directories(sub);
    std::string m = fmt::format(
        "From: Sender {0} <s{0}@example.com>\r\nTo: Team <team@example.com>\r\nSubject: Weekly note {0}\r\n"
        "Date: Mon, 2 Oct 2023 10:{1:02}:00 +0000\r\nMessage-ID: <{0}@example.com>\r\nMIME-Version: 1.0\r\n",
        i, i % 60);
    std::string body;
    for (int k = 0; k < 30; ++k) body += fmt::format("Line {} of the weekly note number {}, nothing more.\r\n", k, i);
    if (i % 10 == 0) {
      m += "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" + body +
           "--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n";
      for (int k = 0; k < 40; ++k) m += std::string(76, 'Q') + "\r\n";
      m += "--b--\r\n";
    } else {
      m += "Content-Type: text/plain\r\n\r\n" + body;
    }
    std::ofstream(sub / fmt::format("m{:05}.eml", i), std::ios::binary) << m;
    bytes += m.size();
  }
  return bytes;
}

int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: loose_export_bench WORKDIR [N]\n"), 2;
  const fs::path work = fs::path(argv[1]) / "loose_export_bench";
  const int n = argc > 2 ? std::atoi(argv[2]) : 10000;
  fs::remove_all(work);
  fs::create_directories(work / "in");
  const std::uint64_t bytes = write_messages(work / "in", n);
  const double mb = static_cast<double>(bytes) / 1e6;

  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  context.open(work / "in");
  loose::start_email_folder_scan(context.loose(), true);
  const auto scan_start = Clock::now();
  for (int i = 0; i < 600000; ++i) {
    context.update_loose();
    if (context.loose().folder && context.loose().folder->done && context.source_opener()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double scan_s = seconds_since(scan_start);
  if (!context.loose().folder || !context.loose().folder->done) return std::fprintf(stderr, "the folder did not open\n"), 1;
  const auto& entries = context.loose().folder->entries;
  const auto source = context.source_opener()();
  if (!source) return std::fprintf(stderr, "no source\n"), 1;

  // PST through the export job, every folder of the source.
  exports::ExportContext ctx;
  ctx.opener = context.source_opener();
  ctx.generation = context.generation();
  exports::ExportJob job;
  for (std::size_t f = 0; f < (*source)->folders().size(); ++f) job.folder_keys.push_back(f);
  job.destination = work / "out.pst";
  job.format = exports::ExportFormat::Pst;
  job.uncounted_count = 1;
  const auto pst_start = Clock::now();
  auto running = exports::start_folder_export(shell::JobPlace{&board, context.generation(), "export"}, ctx, job);
  std::optional<exports::ExportDone> done;
  while (!done) {
    auto r = running.events.try_recv();
    if (!r.has_value()) {
      if (r.closed()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (auto* e = std::get_if<exports::ExportEvent>(&*r.value))
      if (auto* d = std::get_if<exports::ExportDone>(e)) done = std::move(*d);
  }
  const double pst_s = seconds_since(pst_start);
  if (!done || !done->summary) return std::fprintf(stderr, "the PST export failed: %s\n", done ? done->status_line.text().c_str() : "?"), 1;

  // The copies, as the MSG output of a loose folder makes them.
  std::vector<export_feature::LooseCopyItem> items;
  for (const auto& e : entries) items.push_back({e.path, e.rel_path, e.sha256});
  const auto copy_start = Clock::now();
  const auto copied = export_feature::copy_loose_messages(items, work / "copies", platform::CancelFlag());
  const double copy_s = seconds_since(copy_start);
  const auto cp_start = Clock::now();
  const std::string cp = fmt::format("/bin/cp -r '{}' '{}'", (work / "in").string(), (work / "cp").string());
  if (std::system(cp.c_str()) != 0) return std::fprintf(stderr, "cp -r failed\n"), 1;
  const double cp_s = seconds_since(cp_start);

  std::printf("loose folder: %d EML files, %.1f MB (scan %.2f s)\n", n, mb, scan_s);
  std::printf("PST export : %llu messages in %.2f s = %.0f messages/s, %.1f MB/s\n",
              static_cast<unsigned long long>(done->summary->messages), pst_s, done->summary->messages / pst_s, mb / pst_s);
  std::printf("copies     : %llu of %llu in %.2f s = %.0f messages/s, %.1f MB/s; cp -r %.2f s (copies/cp = %.2f)\n",
              static_cast<unsigned long long>(copied.copied), static_cast<unsigned long long>(copied.total), copy_s,
              copied.copied / copy_s, mb / copy_s, cp_s, copy_s / cp_s);
  std::printf("peak RSS   : %.1f MB (goal <= 256 MB)\n", bench::peak_rss_mb());
  fs::remove_all(work);
  return copied.failures.empty() ? 0 : 1;
}
